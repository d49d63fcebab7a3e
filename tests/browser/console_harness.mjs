// What the console's browser tests and benchmarks share: the development gateway with its console page
// and its command console on a named pipe, agents enrolled against it (one at a time, or a fleet of
// them in one process group), and headless Chromium. Nothing here needs an X screen.
//
// The programs come in KELTO_DEVGW and KELTO_AGENT (KELTO_X_CANVAS only for the desktop view).
// KELTO_TEST_VERBOSE=1 echoes every line the programs print.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Child, poll, sleep, programs } from './harness.mjs';

export const kConsoleToken = 'console-test-viewer-token-0123456789';
const kChromium = process.env.KELTO_CHROMIUM || '/usr/bin/chromium';

// ---- the gateway ----

export class Gateway {
  // Starts `kelto-devgw serve` with its data in dir/gateway; resolves once it listens.
  static async start(dir, { token = kConsoleToken, env = process.env } = {}) {
    const gw = new Gateway();
    gw.dir = dir;
    gw.dataDir = path.join(dir, 'gateway');
    gw.token = token;
    // The command console reads a pipe or a terminal; node's own pipes are sockets, so a named pipe it
    // is. Held open for writing by this process, it does not end while the gateway runs.
    const consolePipe = path.join(dir, 'console');
    execFileSync('mkfifo', [consolePipe]);
    gw.consoleFd = fs.openSync(consolePipe, fs.constants.O_RDWR);
    gw.child = new Child('kelto-devgw', programs.devgw,
      ['serve', '-data', gw.dataDir, '-listen', '127.0.0.1:0', '-viewer-token', token],
      { stdinFd: gw.consoleFd, env });
    try {
      const printed = await gw.child.waitLine('viewer address',
        (l) => /^kelto-devgw: viewer at (https:\/\/[^/\s]+)\/\S*#token=(\S+)$/.exec(l), 20000);
      gw.base = printed.match[1];
      assert.equal(printed.match[2], token);
    } catch (e) {
      await gw.stop();
      throw e;
    }
    gw.consoleUrl = `${gw.base}/console`;
    gw.agentUrl = `wss://${gw.base.replace(/^https:\/\//, '')}/agent/connect`;
    return gw;
  }

  // A fresh one-time enrollment token.
  enrollToken() {
    return execFileSync(programs.devgw, ['token', '-data', this.dataDir], { encoding: 'utf8', timeout: 20000 }).trim();
  }

  // The environment of an agent that enrolls here and keeps its state in stateDir; nothing of a
  // machine-wide installation is touched.
  agentEnv(stateDir, { heartbeatSeconds = 1, extra = {} } = {}) {
    const env = {
      ...process.env,
      KELTO_ENROLL_URL: this.base,
      KELTO_ENROLL_TOKEN: this.enrollToken(),
      KELTO_GATEWAY_URL: this.agentUrl,
      KELTO_GATEWAY_CA: path.join(this.dataDir, 'ca.crt'),
      KELTO_STATE_DIR: stateDir,
      KELTO_HEARTBEAT_SECONDS: String(heartbeatSeconds),
      KELTO_BASE_DIR: path.join(stateDir, 'base'),
      KELTO_CONTROL_SOCKET: path.join(stateDir, 'no-watchdog.sock'),
      ...extra,
    };
    delete env.DISPLAY;
    if (extra.DISPLAY) env.DISPLAY = extra.DISPLAY;
    return env;
  }

  // Types a line into the command console; the lines it prints from now on start at the index returned.
  command(line) {
    const from = this.child.lines.length;
    this.child.write(line);
    return from;
  }

  // Runs a console command and waits for the line that tells it ended (a match, or an error).
  async run(line, match, timeoutMs) {
    const from = this.command(line);
    const found = await this.child.waitLine(`console: ${line}`,
      (l) => (l.startsWith('devgw> error: ') && l) || (typeof match === 'string' ? l.includes(match) && l : match(l)),
      timeoutMs, from);
    if (found.line.startsWith('devgw> error: ')) {
      throw new Error(`console: ${line}: ${found.line}; the gateway's last lines:\n${this.child.lines.slice(-12).join('\n')}`);
    }
    return found;
  }

  // Waits until the command console has an agent to act on (it learns of one just after the gateway
  // logs its authentication).
  async consoleHasAgent(timeoutMs) {
    await poll('the command console has an agent', timeoutMs, async () => {
      const from = this.command('roots');
      const found = await this.child.waitLine('console: roots',
        (l) => l.startsWith('devgw> roots:') || l.startsWith('devgw> error: '), 10000, from);
      return found.line.startsWith('devgw> roots:');
    }, 200);
  }

  async stop() {
    await this.child.stop();
    if (this.consoleFd !== undefined) fs.closeSync(this.consoleFd);
    this.consoleFd = undefined;
  }
}

// ---- agents ----

// One agent with its state in dir; resolves with the Child and its device id once the gateway has
// authenticated it.
export async function startAgent(gw, dir, options = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const from = gw.child.lines.length;
  const agent = new Child(options.name || 'kelto-agent', programs.agent, [], { env: gw.agentEnv(dir, options) });
  try {
    const idFile = path.join(dir, 'device.id');
    await poll('the agent enrolls', 30000, () => fs.existsSync(idFile) && fs.readFileSync(idFile, 'utf8').trim());
    agent.deviceId = fs.readFileSync(idFile, 'utf8').trim();
    await gw.child.waitLine('the agent authenticates', ' authenticated (role=', 30000, from);
  } catch (e) {
    await agent.stop();
    throw new Error(`${e.message}\nagent said:\n${agent.lines.slice(-15).join('\n')}`);
  }
  return agent;
}

// Many agents, each with its own state folder and enrollment token, all in one process group that a
// shell leads, their output in dir/agent-N/agent.log. stop() ends the group.
export class Fleet {
  static start(gw, dir, count, { heartbeatSeconds = 1 } = {}) {
    const fleet = new Fleet();
    fleet.dirs = [];
    fleet.from = gw.child.lines.length;
    const lines = ['set -e'];
    const quote = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;
    for (let i = 0; i < count; i++) {
      const stateDir = path.join(dir, `agent-${i}`);
      fs.mkdirSync(stateDir, { recursive: true });
      fleet.dirs.push(stateDir);
      const env = gw.agentEnv(stateDir, { heartbeatSeconds });
      const assignments = ['KELTO_ENROLL_URL', 'KELTO_ENROLL_TOKEN', 'KELTO_GATEWAY_URL', 'KELTO_GATEWAY_CA',
        'KELTO_STATE_DIR', 'KELTO_HEARTBEAT_SECONDS', 'KELTO_BASE_DIR', 'KELTO_CONTROL_SOCKET']
        .map((k) => `${k}=${quote(env[k])}`).join(' ');
      lines.push(`${assignments} ${quote(programs.agent)} </dev/null >${quote(path.join(stateDir, 'agent.log'))} 2>&1 &`);
    }
    lines.push('wait');
    const env = { ...process.env };
    delete env.DISPLAY;
    fleet.proc = spawn('/bin/sh', ['-c', lines.join('\n')], { detached: true, stdio: 'ignore', env });
    fleet.exited = new Promise((resolve) => fleet.proc.once('exit', (code, signal) => resolve({ code, signal })));
    return fleet;
  }

  deviceIds() {
    return this.dirs.map((d) => {
      try {
        return fs.readFileSync(path.join(d, 'device.id'), 'utf8').trim();
      } catch {
        return '';
      }
    });
  }

  // Resolves once every agent of the fleet has enrolled and the gateway has authenticated as many
  // sessions since the fleet started (the agents name no device in that line, only their host).
  async authenticated(gw, timeoutMs) {
    await poll(`${this.dirs.length} agents authenticate`, timeoutMs, () => {
      if (this.proc.exitCode !== null) throw new Error(`the fleet's shell ended with status ${this.proc.exitCode}`);
      if (this.deviceIds().some((id) => !id)) return false;
      let seen = 0;
      for (let i = this.from; i < gw.child.lines.length; i++) if (gw.child.lines[i].includes(' authenticated (role=')) seen++;
      return seen >= this.dirs.length;
    }, 250);
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    try {
      process.kill(-this.proc.pid, 'SIGTERM');
    } catch {
      return;
    }
    if ((await Promise.race([this.exited, sleep(10000).then(() => null)])) === null) {
      try {
        process.kill(-this.proc.pid, 'SIGKILL');
      } catch {}
      await Promise.race([this.exited, sleep(5000)]);
    }
  }
}

// ---- the browser ----

export async function launchBrowser() {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: kChromium, headless: true, args, timeout: 30000 });
}

// A page in a context of its own (its own sessionStorage), at 1280x800, not yet opened on anything.
export async function newPage(browser, { downloads = true } = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 }, acceptDownloads: downloads,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.errors = [];
  page.on('pageerror', (e) => {
    page.errors.push(e.message);
    console.log(`page error: ${e.message}`);
  });
  return page;
}

// Random bytes in a file, written a MiB at a time.
export function randomFile(file, bytes) {
  const fd = fs.openSync(file, 'w');
  try {
    const block = Buffer.alloc(1 << 20);
    for (let left = bytes; left > 0; left -= block.length) {
      const n = Math.min(left, block.length);
      randomFillSync(block, 0, n);
      fs.writeSync(fd, block, 0, n);
    }
  } finally {
    fs.closeSync(fd);
  }
}

export function sameBytes(a, b) {
  const sa = fs.statSync(a), sb = fs.statSync(b);
  if (sa.size !== sb.size) return false;
  const fa = fs.openSync(a, 'r'), fb = fs.openSync(b, 'r');
  try {
    const ba = Buffer.alloc(1 << 20), bb = Buffer.alloc(1 << 20);
    for (;;) {
      const na = fs.readSync(fa, ba, 0, ba.length, null);
      const nb = fs.readSync(fb, bb, 0, bb.length, null);
      if (na !== nb) return false;
      if (na === 0) return true;
      if (!ba.subarray(0, na).equals(bb.subarray(0, nb))) return false;
    }
  } finally {
    fs.closeSync(fa);
    fs.closeSync(fb);
  }
}
