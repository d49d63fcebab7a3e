// What the browser end-to-end tests share: a virtual X screen with a canvas that draws known colours
// and prints the input it receives, the development gateway with its viewer page, the agent enrolled
// against it, and headless Chromium on that page; with the means to wait, look at the picture and
// drive the input.
//
// The programs come in KELTO_DEVGW, KELTO_AGENT and KELTO_X_CANVAS. KELTO_TEST_KEEP=1 keeps the
// temporary folder with each program's output; KELTO_TEST_VERBOSE=1 echoes every line the programs print.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const kWidth = 1280;
export const kHeight = 720;
export const kToken = 'browser-test-viewer-token-0123456789';
export const kTolerance = 24;  // per colour channel, for what compression does to a flat colour
const kChromium = process.env.KELTO_CHROMIUM || '/usr/bin/chromium';

function programFromEnv(name) {
  const value = process.env[name];
  assert.ok(value && fs.existsSync(value), `${name} must name a built program (got ${value})`);
  return value;
}

// Looked up when first used, so that tests without a screen need no KELTO_X_CANVAS.
export const programs = {
  get devgw() { return programFromEnv('KELTO_DEVGW'); },
  get agent() { return programFromEnv('KELTO_AGENT'); },
  get canvas() { return programFromEnv('KELTO_X_CANVAS'); },
};

// ---- waiting, always with a deadline ----

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function poll(what, timeoutMs, check, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() >= deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await sleep(intervalMs);
  }
}

// ---- child processes, each in its own process group so that everything it starts ends with it ----

export class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.lines = [];  // what it printed, both streams, line by line (all but the canvas's "ok"s)
    this.waiters = new Set();
    this.stdinFd = options.stdinFd;
    this.proc = spawn(command, args, {
      env: options.env || process.env,
      stdio: options.stdio || [options.stdinFd ?? 'pipe', 'pipe', 'pipe'],
      detached: true,
    });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      if (!stream) continue;
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        partial += chunk;
        const lines = partial.split('\n');
        partial = lines.pop();
        for (const line of lines) this.onLine(line);
      });
    }
  }

  onLine(line) {
    if (line === 'ok' && this.ignoreOk) {
      this.oks = (this.oks || 0) + 1;
    } else {
      this.lines.push(line);
      if (process.env.KELTO_TEST_VERBOSE) console.log(`${this.name}: ${line}`);
    }
    for (const waiter of [...this.waiters]) waiter();
  }

  running() { return this.proc.exitCode === null && this.proc.signalCode === null; }

  write(line) {
    if (this.stdinFd !== undefined) fs.writeSync(this.stdinFd, line + '\n');
    else this.proc.stdin.write(line + '\n');
  }

  // The first line at or after index `from` that matches; its index and text.
  async waitLine(what, match, timeoutMs, from = 0) {
    const find = () => {
      for (let i = from; i < this.lines.length; i++) {
        const m = typeof match === 'string' ? this.lines[i].includes(match) && this.lines[i] : match(this.lines[i]);
        if (m) return { index: i, line: this.lines[i], match: m };
      }
      return null;
    };
    const found = find();
    if (found) return found;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`${this.name}: ${what}: not within ${timeoutMs} ms; last lines:\n${this.lines.slice(-15).join('\n')}`));
      }, timeoutMs);
      const check = () => {
        const hit = find();
        if (!hit) return;
        clearTimeout(timer);
        this.waiters.delete(check);
        resolve(hit);
      };
      this.waiters.add(check);
    });
  }

  async stop() {
    if (!this.running()) return;
    try {
      process.kill(-this.proc.pid, 'SIGTERM');
    } catch {
      return;
    }
    const ended = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (ended === null) {
      try {
        process.kill(-this.proc.pid, 'SIGKILL');
      } catch {}
      await Promise.race([this.exited, sleep(5000)]);
    }
  }
}

// ---- the world: screen, canvas, gateway, agent, browser ----

export const world = {
  tmp: '',
  display: '',
  xvfb: null,
  canvas: null,
  devgw: null,
  agent: null,
  browser: null,
  page: null,
  viewerUrl: '',
  deviceId: '',
};

// A virtual X screen of its own; the Child has the display's name in `display`.
export async function startXvfb(width = kWidth, height = kHeight) {
  const xvfb = new Child('Xvfb', 'Xvfb',
    ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  let number = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      xvfb.stop();
      reject(new Error('Xvfb did not report a display within 20 s'));
    }, 20000);
    xvfb.proc.stdio[3].setEncoding('utf8');
    xvfb.proc.stdio[3].on('data', (chunk) => {
      number += chunk;
      if (number.includes('\n')) {
        clearTimeout(timer);
        resolve();
      }
    });
    xvfb.proc.once('exit', () => reject(new Error(`Xvfb ended before it reported a display:\n${xvfb.lines.join('\n')}`)));
  });
  xvfb.display = `:${number.trim()}`;
  return xvfb;
}

export function draw(command) {
  world.canvas.write(command);
}

export async function drawAndWait(command) {
  const before = world.canvas.oks || 0;
  draw(command);
  await poll(`x_canvas draws "${command}"`, 10000, () => (world.canvas.oks || 0) > before, 5);
}

// Brings everything up, with the page open on the viewer. agentEnv, when given, turns the agent's
// environment (which shows it the test's screen in DISPLAY) into the one it runs with; world.tmp is
// there by then.
export async function startWorld({ agentEnv = (env) => env } = {}) {
  world.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-browser-'));
  world.xvfb = await startXvfb();
  world.display = world.xvfb.display;

  world.canvas = new Child('x_canvas', programs.canvas, [], { env: { ...process.env, DISPLAY: world.display } });
  await world.canvas.waitLine('ready', (l) => l === 'ready', 20000);
  world.canvas.ignoreOk = true;

  const gatewayDir = path.join(world.tmp, 'gateway');
  // The console reads a pipe or a terminal; node's own pipes are sockets, so a named pipe it is. Held
  // open for writing by this process, it does not end while the gateway runs.
  const consolePipe = path.join(world.tmp, 'console');
  execFileSync('mkfifo', [consolePipe]);
  world.consoleFd = fs.openSync(consolePipe, fs.constants.O_RDWR);
  world.devgw = new Child('kelto-devgw', programs.devgw,
    ['serve', '-data', gatewayDir, '-listen', '127.0.0.1:0', '-viewer-token', kToken], { stdinFd: world.consoleFd });
  const printed = await world.devgw.waitLine('viewer address',
    (l) => /^kelto-devgw: viewer at (https:\/\/\S+)#token=(\S+)$/.exec(l), 20000);
  world.viewerUrl = printed.match[1];
  assert.equal(printed.match[2], kToken);
  const base = world.viewerUrl.replace(/\/viewer$/, '');

  const enrollToken = execFileSync(programs.devgw, ['token', '-data', gatewayDir], { encoding: 'utf8' }).trim();
  const stateDir = path.join(world.tmp, 'agent-state');
  world.agent = new Child('kelto-agent', programs.agent, [], {
    env: agentEnv({
      ...process.env,
      DISPLAY: world.display,
      KELTO_ENROLL_URL: base,
      KELTO_ENROLL_TOKEN: enrollToken,
      KELTO_GATEWAY_URL: `wss://${base.replace(/^https:\/\//, '')}/agent/connect`,
      KELTO_GATEWAY_CA: path.join(gatewayDir, 'ca.crt'),
      KELTO_STATE_DIR: stateDir,
    }),
  });
  await world.devgw.waitLine('the agent authenticates', ' authenticated (role=', 30000);
  world.deviceId = fs.readFileSync(path.join(stateDir, 'device.id'), 'utf8');

  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  world.browser = await chromium.launch({ executablePath: kChromium, headless: true, args, timeout: 30000 });
  const context = await world.browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  world.page = await context.newPage();
  world.page.setDefaultTimeout(15000);
  world.page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await world.page.goto(`${world.viewerUrl}#token=${kToken}`);
  await installProbes(world.page);
}

export async function stopWorld() {
  if (world.browser) await Promise.race([world.browser.close().catch(() => {}), sleep(10000)]);
  // The agent first, so that it closes its session while the gateway still listens.
  for (const child of [world.agent, world.devgw, world.canvas, world.xvfb]) {
    if (child) await child.stop();
  }
  if (world.consoleFd !== undefined) fs.closeSync(world.consoleFd);
  if (!world.tmp) return;
  if (process.env.KELTO_TEST_KEEP) {
    // What each program said, for a look after a failure.
    for (const child of [world.agent, world.devgw, world.canvas, world.xvfb]) {
      if (child) fs.writeFileSync(path.join(world.tmp, `${child.name}.log`), child.lines.join('\n') + '\n');
    }
    console.log(`kept ${world.tmp}`);
  } else {
    fs.rmSync(world.tmp, { recursive: true, force: true });
  }
}

// ---- looking at the page ----

// Helpers in the page: sample the decoded picture, count frames, time a change of colour.
async function installProbes(page) {
  await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const video = document.getElementById('video');
    function sample(points) {
      if (!video.videoWidth) return null;
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      context.drawImage(video, 0, 0);
      return points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)));
    }
    const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
    let armed = null;
    window.keltoProbe = {
      sample,
      async inbound() {
        const pc = keltoViewer.state.session && keltoViewer.state.session.pc;
        if (!pc) return null;
        let found = null;
        (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') found = r; });
        return found && {
          framesDecoded: found.framesDecoded, jitterBufferDelay: found.jitterBufferDelay,
          jitterBufferEmittedCount: found.jitterBufferEmittedCount, timestamp: found.timestamp,
        };
      },
      // The video's RTP clock (90 kHz) against the page's clock, at the last frame received.
      mediaClock() {
        const pc = keltoViewer.state.session && keltoViewer.state.session.pc;
        const receiver = pc && pc.getReceivers().find((r) => r.track && r.track.kind === 'video');
        const [source] = receiver ? receiver.getSynchronizationSources() : [];
        return source ? { rtpTimestamp: source.rtpTimestamp, timestamp: source.timestamp } : null;
      },
      // Watches every new video frame until the point shows the colour; then keeps the time.
      arm(point, colour, tolerance) {
        armed = { seenAt: 0 };
        const mine = armed;
        const onFrame = (now, metadata) => {
          if (armed !== mine) return;
          const [pixel] = sample([point]);
          if (near(pixel, colour, tolerance)) {
            mine.seenAt = performance.timeOrigin + now;
            mine.receivedAt = metadata.receiveTime ? performance.timeOrigin + metadata.receiveTime : 0;
            return;
          }
          video.requestVideoFrameCallback(onFrame);
        };
        video.requestVideoFrameCallback(onFrame);
      },
      seen() { return armed && armed.seenAt ? { seenAt: armed.seenAt, receivedAt: armed.receivedAt } : null; },
    };
  });
}

export const session = () => world.page.evaluate(() => {
  const s = keltoViewer.state.session;
  if (!s) return null;
  return {
    id: s.id,
    offerSdp: s.offerSdp,
    connection: s.pc ? s.pc.connectionState : 'none',
    channel: s.channel ? s.channel.readyState : 'none',
    videoWidth: document.getElementById('video').videoWidth,
    videoHeight: document.getElementById('video').videoHeight,
    candidatesIn: s.candidatesIn,
    candidatesOut: s.candidatesOut,
  };
});

export const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= kTolerance);

// Waits until each screen point shows its colour in the decoded picture.
export async function expectPicture(what, expected, timeoutMs = 10000) {
  let seen = null;
  try {
    await poll(what, timeoutMs, async () => {
      seen = await world.page.evaluate((points) => keltoProbe.sample(points), expected.map((e) => e.at));
      return seen && seen.every((pixel, i) => near(pixel, expected[i].colour));
    });
  } catch (e) {
    throw new Error(`${e.message}: wanted ${JSON.stringify(expected)}, saw ${JSON.stringify(seen)}`);
  }
}

// Draws saturated colours (a converter and a decoder that disagree on the colour matrix shift them),
// checks the page shows them, then a change of the whole screen.
export async function expectDrawnPictures() {
  await drawAndWait('fill 200 40 60');
  await drawAndWait('rect 0 0 320 180 30 90 220');
  await drawAndWait('rect 960 540 320 180 30 200 30');
  await expectPicture('first picture', [
    { at: [640, 360], colour: [200, 40, 60] },
    { at: [160, 90], colour: [30, 90, 220] },
    { at: [1120, 630], colour: [30, 200, 30] },
    { at: [1200, 100], colour: [200, 40, 60] },
  ]);
  await drawAndWait('fill 20 170 90');
  await expectPicture('changed picture', [
    { at: [640, 360], colour: [20, 170, 90] },
    { at: [160, 90], colour: [20, 170, 90] },
  ]);
}

export async function framesDecoded() {
  const stats = await world.page.evaluate(() => keltoProbe.inbound());
  return stats ? stats.framesDecoded : 0;
}

// How fast the stream's media clock ran against real time between two readings: 1 when each picture
// is stamped with the time it was taken.
export function mediaClockRate(first, last) {
  const ticks = (last.rtpTimestamp - first.rtpTimestamp + 2 ** 32) % 2 ** 32;
  return (ticks / 90) / (last.timestamp - first.timestamp);
}

export async function mediaClock() {
  return world.page.evaluate(() => keltoProbe.mediaClock());
}

// Draws a small changing square in the corner, so that the agent has a new picture for every frame.
export function startTicker() {
  let n = 0;
  const timer = setInterval(() => {
    n++;
    draw(`rect ${kWidth - 40} ${kHeight - 40} 40 40 ${n % 2 ? 255 : 0} ${(n * 37) % 256} 0`);
  }, 30);
  return () => clearInterval(timer);
}

// Frames decoded a second over a few seconds of a changing screen.
export async function decodedRate() {
  const stopTicker = startTicker();
  try {
    await sleep(1000);  // let the rate settle
    const first = await world.page.evaluate(() => keltoProbe.inbound());
    await sleep(3000);
    const last = await world.page.evaluate(() => keltoProbe.inbound());
    return ((last.framesDecoded - first.framesDecoded) * 1000) / (last.timestamp - first.timestamp);
  } finally {
    stopTicker();
  }
}

// Where on the page a pixel of the remote screen is shown.
export async function pagePoint(x, y) {
  const box = await world.page.evaluate(() => {
    const v = document.getElementById('video');
    const r = v.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, w: v.videoWidth, h: v.videoHeight };
  });
  const scale = Math.min(box.width / box.w, box.height / box.h);
  const left = box.left + (box.width - box.w * scale) / 2;
  const top = box.top + (box.height - box.h * scale) / 2;
  return { x: left + (x + 0.5) * scale, y: top + (y + 0.5) * scale, scale };
}

export function canvasEvent(predicate) {
  return (line) => {
    if (!line.startsWith('{')) return false;
    try {
      const event = JSON.parse(line);
      return predicate(event) && event;
    } catch {
      return false;
    }
  };
}

export const close = (a, b, slack) => Math.abs(a - b) <= slack;
