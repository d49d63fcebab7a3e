// The remote desktop end to end, with headless Chromium as the viewer: a virtual X screen with a
// canvas that draws known colours and prints the input it receives, the development gateway with its
// viewer page, and the agent enrolled against it and capturing that screen.
//
// Run by CTest with the programs in KELTO_DEVGW, KELTO_AGENT and KELTO_X_CANVAS. KELTO_TEST_KEEP=1 keeps
// the temporary folder with each program's output; KELTO_SCREENSHOT=FILE saves the page with the
// remote screen in it; KELTO_TEST_VERBOSE=1 echoes every line the programs print.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const kWidth = 1280;
const kHeight = 720;
const kToken = 'browser-test-viewer-token-0123456789';
const kTolerance = 24;  // per colour channel, for what compression does to a flat colour
const kChromium = process.env.KELTO_CHROMIUM || '/usr/bin/chromium';

function programFromEnv(name) {
  const value = process.env[name];
  assert.ok(value && fs.existsSync(value), `${name} must name a built program (got ${value})`);
  return value;
}

const programs = {
  devgw: programFromEnv('KELTO_DEVGW'),
  agent: programFromEnv('KELTO_AGENT'),
  canvas: programFromEnv('KELTO_X_CANVAS'),
};

// ---- waiting, always with a deadline ----

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function poll(what, timeoutMs, check, intervalMs = 50) {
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

class Child {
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

const world = {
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

async function startXvfb() {
  const xvfb = new Child('Xvfb', 'Xvfb',
    ['-displayfd', '3', '-screen', '0', `${kWidth}x${kHeight}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  let number = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display within 20 s')), 20000);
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
  world.xvfb = xvfb;
  world.display = `:${number.trim()}`;
}

function draw(command) {
  world.canvas.write(command);
}

async function drawAndWait(command) {
  const before = world.canvas.oks || 0;
  draw(command);
  await poll(`x_canvas draws "${command}"`, 10000, () => (world.canvas.oks || 0) > before, 5);
}

before(async () => {
  world.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-browser-'));
  await startXvfb();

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
    env: {
      ...process.env,
      DISPLAY: world.display,
      KELTO_ENROLL_URL: base,
      KELTO_ENROLL_TOKEN: enrollToken,
      KELTO_GATEWAY_URL: `wss://${base.replace(/^https:\/\//, '')}/agent/connect`,
      KELTO_GATEWAY_CA: path.join(gatewayDir, 'ca.crt'),
      KELTO_STATE_DIR: stateDir,
    },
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
});

after(async () => {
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
});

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

const session = () => world.page.evaluate(() => {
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

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= kTolerance);

// Waits until each screen point shows its colour in the decoded picture.
async function expectPicture(what, expected, timeoutMs = 10000) {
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

async function framesDecoded() {
  const stats = await world.page.evaluate(() => keltoProbe.inbound());
  return stats ? stats.framesDecoded : 0;
}

// Draws a small changing square in the corner, so that the agent has a new picture for every frame.
function startTicker() {
  let n = 0;
  const timer = setInterval(() => {
    n++;
    draw(`rect ${kWidth - 40} ${kHeight - 40} 40 40 ${n % 2 ? 255 : 0} ${(n * 37) % 256} 0`);
  }, 30);
  return () => clearInterval(timer);
}

// Where on the page a pixel of the remote screen is shown.
async function pagePoint(x, y) {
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

function canvasEvent(predicate) {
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

const close = (a, b, slack) => Math.abs(a - b) <= slack;

// ---- the tests, in order: each goes on from the session the ones before left ----

test('the page lists the agent and a session starts with the video before the data channel', { timeout: 60000 }, async () => {
  const page = world.page;
  const item = page.locator('#agent-list li.agent');
  await poll('the agent is listed', 15000, async () => (await item.count()) === 1);
  assert.match(await item.locator('.host').textContent(), /\S/);
  assert.equal(await item.locator('.id').textContent(), world.deviceId);
  assert.match(await item.textContent(), /connected just now/);

  await item.locator('button').click();
  const s = await poll('the session connects with the input channel open', 20000, async () => {
    const now = await session();
    return now && now.connection === 'connected' && now.channel === 'open' && now.videoWidth > 0 && now;
  });
  assert.equal(s.videoWidth, kWidth);
  assert.equal(s.videoHeight, kHeight);
  const video = s.offerSdp.indexOf('\nm=video ');
  const application = s.offerSdp.indexOf('\nm=application ');
  assert.ok(video > 0 && application > video, `the video section comes first:\n${s.offerSdp}`);
  await poll('candidates go both ways', 10000, async () => {
    const now = await session();
    return now.candidatesIn > 0 && now.candidatesOut > 0;
  });
  await world.devgw.waitLine('the start is logged', `started screen session ${s.id} on agent `, 1000);
});

test('the decoded picture is what the screen shows and follows a change', { timeout: 60000 }, async () => {
  // Saturated colours: a converter and a decoder that disagree on the colour matrix shift them.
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
  if (process.env.KELTO_SCREENSHOT) await world.page.screenshot({ path: process.env.KELTO_SCREENSHOT });
});

// Frames decoded a second over a few seconds of a changing screen.
async function decodedRate() {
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

test('frames come at about 30 a second while the screen changes, also after it was still', { timeout: 60000 }, async () => {
  const busy = await decodedRate();
  console.log(`frames decoded while the screen changes: ${busy.toFixed(1)} a second`);
  // A user who comes back after a pause: the agent sent only repeats meanwhile.
  await sleep(10000);
  const afterStill = await decodedRate();
  console.log(`frames decoded while the screen changes after 10 s of stillness: ${afterStill.toFixed(1)} a second`);
  assert.ok(busy >= 20, `${busy.toFixed(1)} frames a second`);
  assert.ok(afterStill >= 20, `${afterStill.toFixed(1)} frames a second after a still screen`);
});

test('pointer moves, buttons, wheel and keys from the page arrive in X', { timeout: 60000 }, async () => {
  const page = world.page;
  const canvas = world.canvas;
  const from = canvas.lines.length;

  for (const [x, y] of [[640, 360], [100, 600], [1279, 0]]) {
    const p = await pagePoint(x, y);
    await page.mouse.move(p.x, p.y, { steps: 2 });
    await canvas.waitLine(`pointer reaches (${x}, ${y})`,
      canvasEvent((e) => e.ev === 'motion' && close(e.x, x, 3) && close(e.y, y, 3)), 10000, from);
  }

  const click = await pagePoint(400, 300);
  await page.mouse.move(click.x, click.y);
  let mark = canvas.lines.length;
  await page.mouse.down();
  await page.mouse.up();
  const down = await canvas.waitLine('button 1 down', canvasEvent((e) => e.ev === 'button' && e.button === 1 && e.down), 10000, mark);
  const up = await canvas.waitLine('button 1 up', canvasEvent((e) => e.ev === 'button' && e.button === 1 && !e.down), 10000, down.index);
  for (const e of [down.match, up.match]) assert.ok(close(e.x, 400, 3) && close(e.y, 300, 3), JSON.stringify(e));

  mark = canvas.lines.length;
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await canvas.waitLine('button 3 down', canvasEvent((e) => e.ev === 'button' && e.button === 3 && e.down), 10000, mark);
  await canvas.waitLine('button 3 up', canvasEvent((e) => e.ev === 'button' && e.button === 3 && !e.down), 10000, mark);

  for (const [dy, button] of [[100, 5], [-100, 4]]) {
    mark = canvas.lines.length;
    await page.mouse.wheel(0, dy);
    await canvas.waitLine(`wheel ${dy} as button ${button}`, canvasEvent((e) => e.ev === 'button' && e.button === button && e.down), 10000, mark);
  }

  // The click gave the video the keyboard.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'video');
  mark = canvas.lines.length;
  await page.keyboard.press('a');
  const key = await canvas.waitLine("key 'a' down", canvasEvent((e) => e.ev === 'key' && e.keysym === 'a' && e.down), 10000, mark);
  await canvas.waitLine("key 'a' up", canvasEvent((e) => e.ev === 'key' && e.keysym === 'a' && !e.down), 10000, key.index);
});

// Times colour changes at the screen's centre from the moment they are drawn until a frame that
// shows them is presented (and, where the browser tells, received).
async function timeChanges(count) {
  // Greys: their chroma is neutral, so the time does not hang on how exactly colours convert.
  const greys = [230, 30, 150, 80];
  const shown = [];
  const received = [];
  for (let i = 0; i < count; i++) {
    const colour = [greys[i % greys.length], greys[i % greys.length], greys[i % greys.length]];
    await world.page.evaluate(([c, t]) => keltoProbe.arm([640, 360], c, t), [colour, kTolerance]);
    const drawnAt = performance.timeOrigin + performance.now();
    draw(`rect 320 180 640 360 ${colour.join(' ')}`);
    const seen = await poll(`grey ${colour[0]} shown`, 10000, () => world.page.evaluate(() => keltoProbe.seen()), 5)
      .catch(async (e) => {
        const now = await world.page.evaluate(() => keltoProbe.sample([[640, 360]]));
        throw new Error(`${e.message}; the page shows ${JSON.stringify(now)}`);
      });
    shown.push(seen.seenAt - drawnAt);
    if (seen.receivedAt) received.push(seen.receivedAt - drawnAt);
    await sleep(150);
  }
  return { shown, received };
}

function describeTimes(values) {
  const sorted = [...values].sort((a, b) => a - b);
  if (!sorted.length) return 'none';
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, min ${sorted[0].toFixed(1)}, ` +
    `max ${sorted[sorted.length - 1].toFixed(1)} (${sorted.length} changes)`;
}

test('latency: a colour change until the page shows it', { timeout: 120000 }, async () => {
  for (const [name, busy] of [['while the screen changes', true], ['on a still screen', false]]) {
    const stopTicker = busy ? startTicker() : () => {};
    try {
      await sleep(500);
      const before = await world.page.evaluate(() => keltoProbe.inbound());
      const { shown, received } = await timeChanges(10);
      const after = await world.page.evaluate(() => keltoProbe.inbound());
      const emitted = after.jitterBufferEmittedCount - before.jitterBufferEmittedCount;
      const jitter = emitted > 0 ? ((after.jitterBufferDelay - before.jitterBufferDelay) / emitted) * 1000 : NaN;
      console.log(`${name}: change drawn to frame shown: ${describeTimes(shown)}`);
      console.log(`${name}: change drawn to frame received: ${describeTimes(received)}`);
      console.log(`${name}: jitter buffer ${jitter.toFixed(1)} ms a frame ` +
        `(jitterBufferDelay / jitterBufferEmittedCount over ${emitted} frames)`);
    } finally {
      stopTicker();
    }
  }
});

test('a signal for an unknown session id leaves the agent and the session as they were', { timeout: 60000 }, async () => {
  const from = world.devgw.lines.length;
  world.devgw.write('screen-signal no-such-session {"kind":"answer","sdp":"v=0\\r\\n"}');
  world.devgw.write('screen-signal no-such-session {"kind":"ice","candidate":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}}');
  world.devgw.write('screen-signal no-such-session {"kind":"offer","sdp":"v=0\\r\\n"}');
  for (let i = 0; i < 3; i++) {
    const sent = await world.devgw.waitLine('the console sends the signal', 'screen no-such-session: signal sent to agent', 10000, from);
    world.devgw.lines[sent.index] = '';  // counted once
  }
  await drawAndWait('fill 240 120 0');
  await expectPicture('the picture still follows', [{ at: [640, 360], colour: [240, 120, 0] }]);
  assert.ok(world.agent.running(), 'the agent is still running');
  const s = await session();
  assert.equal(s.connection, 'connected');
});

test('starting the same session id again gives a new offer and the page reconnects', { timeout: 60000 }, async () => {
  const old = await session();
  const offersBefore = await world.page.evaluate(() => keltoViewer.state.log.offers);
  assert.ok(await world.page.evaluate(() => keltoViewer.restartSession()));
  const now = await poll('a new offer, connected', 20000, async () => {
    const s = await session();
    const offers = await world.page.evaluate(() => keltoViewer.state.log.offers);
    return offers > offersBefore && s && s.connection === 'connected' && s.channel === 'open' && s.videoWidth > 0 && s;
  });
  assert.equal(now.id, old.id);
  const ufrag = (sdp) => /a=ice-ufrag:(\S+)/.exec(sdp)[1];
  assert.notEqual(ufrag(now.offerSdp), ufrag(old.offerSdp), 'a new offer, not the old one again');
  await drawAndWait('fill 60 200 200');
  await expectPicture('the new connection shows the screen', [{ at: [640, 360], colour: [60, 200, 200] }]);
  await world.devgw.waitLine('the restart is logged', `restarted screen session ${old.id} on agent `, 1000);
});

test('session_stop ends the stream', { timeout: 60000 }, async () => {
  const s = await session();
  // From the console, behind the page's back: the page keeps its connection, so only the agent can
  // end the frames.
  world.devgw.write(`screen-stop ${s.id}`);
  await world.devgw.waitLine('the console sends the stop', `screen ${s.id} stopped on agent `, 10000);
  const stopTicker = startTicker();
  try {
    await poll('no more frames are decoded', 20000, async () => {
      const first = await framesDecoded();
      await sleep(1500);
      return (await framesDecoded()) === first;
    }, 0);
  } finally {
    stopTicker();
  }
  assert.ok(world.agent.running(), 'the agent is still running');

  const from = world.devgw.lines.length;
  await world.page.click('#stop');
  assert.equal(await session(), null);
  await world.devgw.waitLine('the page\'s stop is logged', `stopped screen session ${s.id} on agent `, 10000, from);
});

test('a page that goes away has its session stopped', { timeout: 60000 }, async () => {
  const context = world.page.context();
  const page = await context.newPage();
  await page.goto(`${world.viewerUrl}#token=${kToken}`);
  await page.locator('#agent-list li.agent button').click();
  const id = await poll('the second page connects', 20000, () => page.evaluate(() => {
    const s = keltoViewer.state.session;
    return s && s.pc && s.pc.connectionState === 'connected' && s.id;
  }));
  const from = world.devgw.lines.length;
  // A crashed tab says nothing: its socket just closes.
  await page.goto('chrome://crash').catch(() => {});
  await world.devgw.waitLine('the gateway stops it', ` gone: stopped screen session ${id} on agent `, 15000, from);
  await page.close().catch(() => {});
});

test('a wrong token is refused with a clear message', { timeout: 60000 }, async () => {
  const page = await world.page.context().newPage();
  try {
    await page.goto(`${world.viewerUrl}#token=not-the-token-0123456789`);
    await poll('the page says it was refused', 10000, async () => (await page.locator('#gateway-state').textContent()) === 'refused');
    assert.match(await page.locator('#message').textContent(), /wrong viewer token/);
    assert.equal(await page.locator('#agent-list li').count(), 0);
    await world.devgw.waitLine('the refusal is logged', 'refused: wrong viewer token', 10000);
  } finally {
    await page.close();
  }
});
