// The remote desktop end to end through the capture helper: the agent has no DISPLAY, as when it runs
// as a service, so each session's picture and input go through "kelto-agent capture-helper" started in
// the graphical session that KELTO_HELPER_DISPLAY names (the test's virtual screen). Headless Chromium
// is the viewer, as in remote_desktop.test.mjs, whose harness this shares.
//
// Run by CTest with the programs in KELTO_DEVGW, KELTO_AGENT and KELTO_X_CANVAS. KELTO_TEST_KEEP=1 keeps
// the temporary folder, the helper's log among it; KELTO_TEST_VERBOSE=1 echoes every line the programs
// print. A failing test shows the helper's log and the agent's last lines.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  kWidth, kHeight, programs, world, sleep, poll, drawAndWait, startWorld, stopWorld, session, expectPicture,
  expectDrawnPictures,
  framesDecoded, startTicker, decodedRate, pagePoint, canvasEvent, close,
} from './harness.mjs';

const agentProgram = fs.realpathSync(programs.agent);
const helperLog = () => path.join(world.tmp, 'base', 'logs', 'capture-helper.log');

before(() => startWorld({
  agentEnv(env) {
    fs.mkdirSync(path.join(world.tmp, 'base', 'logs'), { recursive: true });
    const helperEnv = { ...env, KELTO_HELPER_DISPLAY: env.DISPLAY, KELTO_BASE_DIR: path.join(world.tmp, 'base') };
    delete helperEnv.DISPLAY;
    // Under a service manager the driver would put the helper in a scope of its own, whose parent is
    // not the agent; the test looks for the agent's own child.
    delete helperEnv.INVOCATION_ID;
    delete helperEnv.XAUTHORITY;
    return helperEnv;
  },
}));

// Every helper the test has seen, so that none outlives it even if the agent did not end it.
const seenHelpers = new Set();

after(async () => {
  await stopWorld().finally(() => {
    for (const pid of seenHelpers) {
      if (isHelper(pid)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {}
      }
    }
  });
});

// ---- the helper processes, from /proc ----

// A file's text, or null when it cannot be read (a process gone meanwhile, a log not yet written).
function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

const readProc = (pid, file) => readText(`/proc/${pid}/${file}`);

// True when pid is a live "<agent> capture-helper"; its parent when parent is asked for.
function isHelper(pid, parent) {
  const stat = readProc(pid, 'stat');
  const cmdline = readProc(pid, 'cmdline');
  if (stat === null || cmdline === null) return false;
  // The command name is in parentheses and may hold anything; the fields after it are plain.
  const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  if (state === 'Z') return false;
  if (parent !== undefined && Number(ppid) !== parent) return false;
  return cmdline === `${agentProgram}\0capture-helper\0`;
}

// The agent's helper children, by pid.
function helpers() {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    const pid = Number(name);
    if (Number.isInteger(pid) && pid > 0 && isHelper(pid, world.agent.proc.pid)) found.push(pid);
  }
  for (const pid of found) seenHelpers.add(pid);
  return found;
}

async function oneHelper(what) {
  let last = [];
  try {
    return await poll(what, 10000, () => {
      last = helpers();
      return last.length === 1 && last[0];
    });
  } catch (e) {
    throw new Error(`${e.message}: the agent's helpers are ${JSON.stringify(last)}`);
  }
}

// ---- what a failure shows ----

function explain() {
  const text = world.tmp ? readText(helperLog()) : null;
  const log = text === null ? '(not written)' : text.trimEnd().split('\n').slice(-40).join('\n');
  const agent = world.agent ? world.agent.lines.slice(-30).join('\n') : '(not started)';
  return `\n--- capture-helper.log ---\n${log}\n--- kelto-agent, last lines ---\n${agent}`;
}

function helperTest(name, fn) {
  test(name, { timeout: 60000 }, async () => {
    try {
      await fn();
    } catch (e) {
      throw new Error(`${e.message}${explain()}`, { cause: e });
    }
  });
}

async function startSession() {
  const item = world.page.locator('#agent-list li.agent');
  await poll('the agent is listed', 15000, async () => (await item.count()) === 1);
  await item.locator('button').click();
  return poll('the session connects with the input channel open', 40000, async () => {
    const now = await session();
    return now && now.connection === 'connected' && now.channel === 'open' && now.videoWidth > 0 && now;
  });
}

// Waits for a key to go down and up in X, from `from` on in the canvas's lines.
async function expectKey(keysym, from) {
  const canvas = world.canvas;
  const down = await canvas.waitLine(`key '${keysym}' down`,
    canvasEvent((e) => e.ev === 'key' && e.keysym === keysym && e.down), 10000, from);
  await canvas.waitLine(`key '${keysym}' up`,
    canvasEvent((e) => e.ev === 'key' && e.keysym === keysym && !e.down), 10000, down.index);
}

// ---- the tests, in order: each goes on from the session the ones before left ----

helperTest('a session runs one capture helper, which logs to the base directory, and its picture follows the screen', async () => {
  const s = await startSession();
  assert.equal(s.videoWidth, kWidth);
  assert.equal(s.videoHeight, kHeight);
  await world.agent.waitLine('the helper path is taken', 'kelto-agent: remote stream starting (capture helper path)', 5000);
  await world.agent.waitLine('the helper is launched', 'kelto-agent: capture helper launched', 5000);
  await oneHelper('one helper runs, a child of the agent');
  await poll('the helper logs its start', 10000, () => {
    const log = readText(helperLog()) ?? '';
    return log.includes(`kelto-agent: capture-helper starting (KELTO_BASE_DIR="${path.join(world.tmp, 'base')}")`);
  });

  await expectDrawnPictures();
});

helperTest('a pointer move, a click and a key from the page arrive in X through the helper', async () => {
  const page = world.page;
  const canvas = world.canvas;

  let mark = canvas.lines.length;
  const move = await pagePoint(100, 600);
  await page.mouse.move(move.x, move.y, { steps: 2 });
  await canvas.waitLine('pointer reaches (100, 600)',
    canvasEvent((e) => e.ev === 'motion' && close(e.x, 100, 3) && close(e.y, 600, 3)), 10000, mark);

  const click = await pagePoint(400, 300);
  await page.mouse.move(click.x, click.y);
  mark = canvas.lines.length;
  await page.mouse.down();
  await page.mouse.up();
  const down = await canvas.waitLine('button 1 down', canvasEvent((e) => e.ev === 'button' && e.button === 1 && e.down), 10000, mark);
  const up = await canvas.waitLine('button 1 up', canvasEvent((e) => e.ev === 'button' && e.button === 1 && !e.down), 10000, down.index);
  for (const e of [down.match, up.match]) assert.ok(close(e.x, 400, 3) && close(e.y, 300, 3), JSON.stringify(e));

  // The click gave the video the keyboard.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'video');
  mark = canvas.lines.length;
  await page.keyboard.press('a');
  await expectKey('a', mark);
});

helperTest('frames keep coming through the helper', async () => {
  const from = world.agent.lines.length;
  const rate = await decodedRate();
  console.log(`frames decoded through the capture helper while the screen changes: ${rate.toFixed(1)} a second`);
  // The driver logs its rate every 5 s of units; the ticker keeps them coming while it is awaited.
  const stopTicker = startTicker();
  try {
    const line = await world.agent.waitLine('a rate line',
      (l) => /kelto-agent: remote capture ~([\d.]+) fps \((\d+) bytes\/frame avg\)/.exec(l), 7000, from);
    console.log(`the agent's rate line: ${line.match[1]} fps, ${line.match[2]} bytes a unit`);
  } catch {
    console.log('the agent logged no rate line while the screen changed');
  } finally {
    stopTicker();
  }
  // How fast is the benchmark's to say; here the pictures must keep coming through the helper.
  assert.ok(rate >= 1, `${rate.toFixed(1)} frames a second`);
});

helperTest('a killed helper is replaced, and the picture and the input go on through the new one', async () => {
  const killed = await oneHelper('the running helper');
  const from = world.agent.lines.length;
  process.kill(killed, 'SIGKILL');
  const exited = await world.agent.waitLine('the driver sees the helper die',
    'kelto-agent: capture helper exited (code=0x89)', 5000, from);
  await world.agent.waitLine('a new helper is launched', 'kelto-agent: capture helper launched', 5000, exited.index);
  const replacement = await oneHelper('the new helper runs');
  assert.notEqual(replacement, killed);

  await drawAndWait('fill 240 120 0');
  await expectPicture('the picture follows after the restart', [{ at: [640, 360], colour: [240, 120, 0] }]);
  const stopTicker = startTicker();
  try {
    const before = await framesDecoded();
    await poll('frames go on being decoded', 5000, async () => (await framesDecoded()) >= before + 30);
  } finally {
    stopTicker();
  }

  const mark = world.canvas.lines.length;
  await world.page.keyboard.press('b');
  await expectKey('b', mark);
  const s = await session();
  assert.equal(s.connection, 'connected');
});

helperTest('the page\'s stop ends the helper', async () => {
  const s = await session();
  const running = await oneHelper('the running helper');
  const from = world.devgw.lines.length;
  await world.page.click('#stop');
  assert.equal(await session(), null);
  await world.devgw.waitLine('the page\'s stop is logged', `stopped screen session ${s.id} on agent `, 10000, from);
  await poll('no helper is left', 10000, () => helpers().length === 0 && !isHelper(running));
  assert.ok(world.agent.running(), 'the agent is still running');
});
