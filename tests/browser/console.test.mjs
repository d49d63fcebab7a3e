// The gateway's console page end to end, with headless Chromium as its user: a real `kelto-devgw serve`
// and a real agent enrolled against it, heartbeating every second. Login and refusal, the agents and
// their plots, jobs, a terminal, files with downloads, uploads and a cancel, a build for the updates,
// and (when an X screen can be had) the desktop. No X screen is needed but for the desktop view.
//
// Run by CTest with the programs in KELTO_DEVGW and KELTO_AGENT (and KELTO_X_CANVAS for the desktop).
// KELTO_SCREENSHOT_DIR=DIR saves a 1280x800 picture of each view there; KELTO_TEST_KEEP=1 keeps the
// temporary folder with each program's output; KELTO_TEST_VERBOSE=1 echoes every line they print.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { Child, poll, startXvfb } from './harness.mjs';
import {
  Gateway, startAgent, launchBrowser, newPage, randomFile, sameBytes, kConsoleToken,
} from './console_harness.mjs';

const kMiB = 1 << 20;

const w = {
  tmp: '',
  gw: null,
  agent: null,
  browser: null,
  page: null,    // the page the tests go on with, signed in through the login form
  key: '',       // the agent's key on the page
  files: '',     // a folder of the agent's files the tests browse
  local: '',     // this side's files
  screen: null,  // the desktop's X screen, canvas and agent, when started
};

const state = (page = w.page) => page.evaluate(() => (window.keltoConsole ? window.keltoConsole.state : null));

async function shot(name) {
  const dir = process.env.KELTO_SCREENSHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await w.page.screenshot({ path: path.join(dir, `console-${name}.png`) });
}

// Waits until the page's state passes check (which gets a copy of it); gives what check returned.
function until(what, timeoutMs, check, page = w.page) {
  let last = null;
  return poll(what, timeoutMs, async () => {
    last = await state(page);
    return last && check(last);
  }).catch((e) => {
    throw new Error(`${e.message}; page errors: ${JSON.stringify(last && last.errors)}`);
  });
}

// The processes below pid, by reading /proc.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const found = [];
  const walk = (p) => {
    for (const c of children.get(p) || []) {
      let cmdline = '';
      try {
        cmdline = fs.readFileSync(`/proc/${c}/cmdline`, 'utf8').split('\0').join(' ').trim();
      } catch {}
      found.push({ pid: c, cmdline });
      walk(c);
    }
  };
  walk(pid);
  return found;
}

before(async () => {
  w.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-console-'));
  w.gw = await Gateway.start(w.tmp);
  w.agent = await startAgent(w.gw, path.join(w.tmp, 'agent'), { heartbeatSeconds: 1 });
  w.browser = await launchBrowser();
  w.files = path.join(w.tmp, 'files');
  w.local = path.join(w.tmp, 'local');
  fs.mkdirSync(w.files);
  fs.mkdirSync(w.local);
});

after(async () => {
  if (w.browser) await w.browser.close().catch(() => {});
  const children = [w.screen && w.screen.agent, w.agent, w.screen && w.screen.canvas, w.screen && w.screen.xvfb];
  for (const child of children) if (child) await child.stop();
  if (w.gw) await w.gw.stop();
  if (!w.tmp) return;
  if (process.env.KELTO_TEST_KEEP) {
    for (const child of [...children, w.gw && w.gw.child]) {
      if (child) fs.writeFileSync(path.join(w.tmp, `${child.name}.log`), child.lines.join('\n') + '\n');
    }
    console.log(`kept ${w.tmp}`);
  } else {
    fs.rmSync(w.tmp, { recursive: true, force: true });
  }
});

// ---- the tests, in order: each goes on from the page the ones before left ----

test('a page without the token or with a wrong one shows no data; the right token signs in', { timeout: 90000 }, async () => {
  // The messages each page's WebSocket received: a refused page gets nothing but its refusal.
  const watch = (page) => {
    const seen = { frames: [], closed: false };
    page.on('websocket', (ws) => {
      ws.on('framereceived', (f) => seen.frames.push(typeof f.payload === 'string' ? f.payload : '<binary>'));
      ws.on('close', () => { seen.closed = true; });
    });
    return seen;
  };

  const bare = await newPage(w.browser);
  const bareSeen = watch(bare);
  await bare.goto(w.gw.consoleUrl);
  await bare.locator('#login-form').waitFor({ state: 'visible' });
  assert.equal(await bare.locator('#app').isVisible(), false);
  const bareState = await state(bare);
  assert.equal(bareState.authenticated, false);
  assert.deepEqual(bareState.agents, []);
  assert.deepEqual(bareSeen.frames, [], 'no token, no socket and no data');
  // A socket that asks for anything before it has shown the token is refused with nothing in answer.
  const raw = await bare.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(`wss://${location.host}/viewer/ws`);
    const got = [];
    ws.onopen = () => ws.send(JSON.stringify({ type: 'fs_roots', agent: 'any', req: 'r1' }));
    ws.onmessage = (e) => got.push(String(e.data));
    ws.onclose = (e) => resolve({ code: e.code, got });
    setTimeout(() => resolve({ code: -1, got }), 10000);
  }));
  assert.equal(raw.code, 1008, `closed with ${raw.code}`);
  for (const m of raw.got) assert.ok(!/"type":"(agents|metrics|metrics_history|fs_roots)"/.test(m), `refused socket got ${m}`);
  w.page = bare;
  await shot('login');
  w.page = null;
  await bare.context().close();

  const page = await newPage(w.browser);
  const seen = watch(page);
  const from = w.gw.child.lines.length;
  await page.goto(`${w.gw.consoleUrl}#token=not-the-token-0123456789abcdef`);
  await until('the gateway refuses the page', 15000, (s) => s.gateway === 'refused', page);
  await w.gw.child.waitLine('the refusal is logged', 'refused: wrong viewer token', 5000, from);
  await poll('the socket is closed', 5000, () => seen.closed);
  await page.locator('#login-form').waitFor({ state: 'visible' });
  assert.match(await page.locator('#login-status').textContent(), /refused/);
  assert.equal(await page.locator('#app').isVisible(), false);
  const refused = await state(page);
  assert.deepEqual(refused.agents, []);
  for (const frame of seen.frames) {
    assert.ok(!/"type":"(agents|metrics|metrics_history)"/.test(frame), `a refused page received data: ${frame}`);
  }
  assert.equal(await page.locator('#agents-body tr').count(), 0);
  // The token is not kept after the address has shown it.
  assert.equal(new URL(page.url()).hash, '');

  await page.fill('#login-token', kConsoleToken);
  await page.click('#login-submit');
  await until('the right token signs in', 15000, (s) => s.authenticated && s.gateway === 'connected', page);
  await page.locator('#app').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#login').isVisible(), false);
  w.page = page;
});

test('the agent is listed and its plots follow its heartbeats', { timeout: 60000 }, async () => {
  const page = w.page;
  const listed = await until('the agent is listed', 15000,
    (s) => s.agents.find((a) => a.deviceId === w.agent.deviceId && a.connected));
  w.key = listed.key;
  const row = page.locator(`#agents-body tr[data-key="${w.key}"]`);
  await row.waitFor();
  assert.equal((await row.locator('td.device').textContent()).trim(), w.agent.deviceId);
  assert.match(await row.locator('td.address').textContent(), /^127\.0\.0\.1:\d+$/);
  assert.equal((await row.locator('td.role').textContent()).trim(), 'incumbent');
  assert.equal((await state()).selected, w.key, 'the only agent is the chosen one');

  // Metrics arrive a second apart; each one is a new point on the plots.
  const first = await until('metrics arrive', 15000, (s) => (s.metricsCounts[w.key] || 0) >= 1 && s);
  await until('more metrics arrive and the plots are redrawn', 15000, (s) =>
    s.metricsCounts[w.key] >= first.metricsCounts[w.key] + 2 &&
    s.metricsSamples[w.key] >= first.metricsSamples[w.key] + 2 && s.plotFrames > first.plotFrames);
  for (const id of ['plot-cpu', 'plot-mem', 'plot-disks']) {
    assert.equal(await page.locator(`#${id} canvas`).count(), 1, `${id} has its canvas`);
  }
  assert.match(await page.locator('#metric-cpu').textContent(), /\d/);
  assert.match(await page.locator('#metric-mem').textContent(), /\d/);
  // What the canvas shows is drawn, not blank: the CPU plot's pixels are not all one colour.
  const colours = await page.evaluate(() => {
    const c = document.querySelector('#plot-cpu canvas');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < data.length && seen.size < 8; i += 4 * 97) seen.add(`${data[i]},${data[i + 1]},${data[i + 2]},${data[i + 3]}`);
    return seen.size;
  });
  assert.ok(colours > 2, 'the CPU plot has something drawn in it');
  await shot('agents');
});

test('a job shows its output and exit code; a long one is cancelled with its processes', { timeout: 90000 }, async () => {
  const page = w.page;
  await page.click('#tab-jobs');
  const run = async (command) => {
    const before = (await state()).jobs.length;
    await page.fill('#job-command', command);
    await page.click('#job-run');
    return until(`job "${command}" starts`, 15000, (s) => s.jobs.length > before && s.jobs[before].jobId && s.jobs[before]);
  };

  const job = await run('echo "out $((6 * 7))"; echo "err line" >&2; exit 3');
  const done = await until('the job ends', 20000, (s) => {
    const j = s.jobs.find((x) => x.jobId === job.jobId);
    return j.state !== 'running' && j.state !== 'starting' && j;
  });
  assert.equal(done.state, 'done');
  assert.equal(done.exitCode, 3);
  assert.match(done.output, /out 42\n/);
  assert.match(done.output, /err line\n/);
  await poll('the output is shown', 5000, async () => /out 42/.test(await page.locator('#job-output').textContent()));
  assert.match(await page.locator('#job-exit').textContent(), /3/);
  assert.ok(await page.locator(`#job-list li[data-job-id="${job.jobId}"]`).count() === 1);

  const long = await run('sleep 60');
  await poll('the sleep runs under the agent', 15000,
    () => descendants(w.agent.proc.pid).some((p) => p.cmdline === 'sleep 60'));
  assert.equal(await page.locator('#job-cancel').isEnabled(), true);
  await page.click('#job-cancel');
  const cancelled = await until('the cancelled job ends', 20000, (s) => {
    const j = s.jobs.find((x) => x.jobId === long.jobId);
    return j.state !== 'running' && j.state !== 'cancelling' && j;
  });
  assert.equal(cancelled.state, 'cancelled');
  assert.equal(cancelled.error, 'cancelled');
  await poll('the sleep is gone', 10000, () => !descendants(w.agent.proc.pid).some((p) => p.cmdline === 'sleep 60'));
  assert.match(await page.locator('#job-state').textContent(), /cancel/);

  // The picture: the first job with its output.
  await page.click(`#job-list li[data-job-id="${job.jobId}"]`);
  await poll('the first job is shown again', 5000, async () => /out 42/.test(await page.locator('#job-output').textContent()));
  await shot('jobs');
});

test('a terminal echoes what is typed, follows the page\'s size and stops', { timeout: 90000 }, async () => {
  const page = w.page;
  await page.click('#tab-terminal');
  await page.fill('#term-shell', '/bin/sh');
  await page.click('#term-open');
  const open = await until('the terminal opens', 15000, (s) => s.terminals.length === 1 && s.terminals[0].state === 'open' && s.terminals[0]);
  const box = page.locator(`#term-stage .term-box[data-session-id="${open.sessionId}"]`);
  await box.waitFor();
  await box.click();

  const screenOf = async () => (await state()).terminals[0].screen;
  // What the shell printed for a command, on a line of its own (the echo of the command line has it
  // after the prompt and the command).
  const printed = async (command, pattern, what) => {
    await page.keyboard.type(`${command}\n`);
    const match = await poll(what, 15000, async () => {
      const lines = (await screenOf()).split('\n');
      return lines.map((l) => pattern.exec(l.trim())).filter(Boolean).pop();
    });
    return match;
  };

  await printed('echo "typed $((20 + 22))"', /^typed 42$/, 'the shell runs what was typed');
  const sized = await state();
  const first = await printed('stty size', /^(\d+) (\d+)$/, 'stty prints the size');
  assert.deepEqual([Number(first[1]), Number(first[2])], [sized.terminals[0].rows, sized.terminals[0].cols]);

  // A smaller page: a smaller terminal, and the shell sees it.
  await page.setViewportSize({ width: 900, height: 560 });
  const resized = await until('the page resizes the terminal', 10000, (s) =>
    s.terminals[0].resizes > sized.terminals[0].resizes && s.terminals[0].cols < sized.terminals[0].cols &&
    s.terminals[0].rows < sized.terminals[0].rows && s.terminals[0]);
  await page.keyboard.type('clear\n');
  await poll('the screen is cleared', 10000, async () => !/typed 42/.test(await screenOf()));
  const second = await printed('stty size', /^(\d+) (\d+)$/, 'stty prints the new size');
  assert.deepEqual([Number(second[1]), Number(second[2])], [resized.rows, resized.cols]);
  await page.setViewportSize({ width: 1280, height: 800 });
  await until('the terminal fills the page again', 10000, (s) => s.terminals[0].cols === sized.terminals[0].cols);
  await page.keyboard.type('clear; echo "typed $((20 + 22))"; ls /\n');
  await poll('the picture\'s output is there', 10000, async () => /^typed 42$/m.test(await screenOf()));
  await shot('terminal');

  // Nothing else runs under the agent by now: its processes are the terminal's.
  const shell = () => descendants(w.agent.proc.pid);
  assert.ok(shell().some((p) => p.cmdline.startsWith('/bin/sh')), `the shell runs under the agent: ${JSON.stringify(shell())}`);
  await page.click('#term-stop');
  const stopped = await until('the terminal ends', 15000, (s) => !['open', 'stopping'].includes(s.terminals[0].state) && s.terminals[0]);
  assert.ok(['exited', 'ended'].includes(stopped.state), `the terminal ended as ${stopped.state}`);
  await poll('the shell is gone', 10000, () => shell().length === 0);
  assert.equal(await page.locator('#term-stop').isEnabled(), false);
});

test('files are browsed from the roots and sorted', { timeout: 60000 }, async () => {
  const page = w.page;
  // name, size, age in seconds
  const made = [['b.txt', 3000, 300], ['a.txt', 20, 100], ['c.log', 500, 200]];
  for (const [name, size, age] of made) {
    fs.writeFileSync(path.join(w.files, name), Buffer.alloc(size, 'x'));
    const when = Date.now() / 1000 - age;
    fs.utimesSync(path.join(w.files, name), when, when);
  }
  fs.mkdirSync(path.join(w.files, 'zfolder'));
  fs.writeFileSync(path.join(w.files, 'zfolder', 'inner.txt'), 'inner');

  await page.click('#tab-files');
  await page.locator('#files-roots button[data-root="/"]').waitFor();
  // The first root is listed by itself.
  const rooted = await until('the first root is listed', 15000, (s) => s.files.path && s.files.entries.length && s.files);
  assert.ok(rooted.roots.includes('/'));
  await page.click('#files-roots button[data-root="/"]');
  // Down from the root to the test's folder, one folder at a time.
  let at = '/';
  for (const name of w.files.split('/').filter(Boolean)) {
    await page.locator(`#files-body tr[data-name="${name}"] button.open`).click();
    at = path.join(at, name);
    await until(`${at} is listed`, 10000, (s) => s.files.path === at);
  }

  const order = () => page.locator('#files-body tr').evaluateAll((rows) => rows.map((r) => r.dataset.name));
  const cases = [
    [null, ['zfolder', 'a.txt', 'b.txt', 'c.log']],
    ['#files-sort-size', ['zfolder', 'b.txt', 'c.log', 'a.txt']],  // largest first
    ['#files-sort-size', ['zfolder', 'a.txt', 'c.log', 'b.txt']],
    ['#files-sort-time', ['zfolder', 'a.txt', 'c.log', 'b.txt']],  // newest first
    ['#files-sort-time', ['zfolder', 'b.txt', 'c.log', 'a.txt']],
    ['#files-sort-name', ['zfolder', 'a.txt', 'b.txt', 'c.log']],
  ];
  for (const [button, want] of cases) {
    if (button) await page.click(button);
    assert.deepEqual(await order(), want, `after ${button || 'listing'}`);
  }
  assert.equal(await page.locator('#files-body tr[data-name="b.txt"] td').nth(1).getAttribute('title'), '3000 bytes');

  await page.locator('#files-body tr[data-name="zfolder"] button.open').click();
  await until('the folder is opened', 10000, (s) => s.files.path === path.join(w.files, 'zfolder'));
  assert.deepEqual(await order(), ['inner.txt']);
  await page.click('#files-up');
  await until('the folder above is listed', 10000, (s) => s.files.path === w.files);
});

test('a folder asked for before the roots have come is the one listed', { timeout: 60000 }, async () => {
  // The gateway's answer with the roots is held back until the page has asked for a folder, and then
  // let through before that folder's listing can come.
  const page = await newPage(w.browser);
  let asked = false;
  let heldRoots = null;
  await page.routeWebSocket(/\/viewer\/ws$/, (ws) => {
    const server = ws.connectToServer();
    server.onMessage((m) => {
      if (!asked && typeof m === 'string' && m.includes('"type":"fs_roots"')) heldRoots = m;
      else ws.send(m);
    });
    ws.onMessage((m) => {
      server.send(m);
      if (typeof m === 'string' && m.includes('"type":"fs_list"')) {
        asked = true;
        if (heldRoots) ws.send(heldRoots);
      }
    });
  });
  await page.goto(`${w.gw.consoleUrl}#token=${w.gw.token}`);
  await until('the page lists the agent', 30000, (s) => s.agents.some((a) => a.connected), page);
  await page.click('#tab-files');
  await page.fill('#files-path', w.files);
  await page.click('#files-go');
  await until('the roots have come', 15000, (s) => s.files.roots.includes('/'), page);
  const listed = await until('the folder asked for is listed', 15000, (s) => s.files.path && s.files, page);
  assert.equal(listed.path, w.files);
  await page.context().close();
});

// The transfer the page shows for the name, once it has ended.
async function ended(name) {
  return until(`the transfer of ${name} ends`, 60000, (s) => {
    const t = s.transfers.filter((x) => x.name === name).pop();
    return t && ['done', 'failed', 'cancelled'].includes(t.state) && t;
  });
}

async function progressOf(transfer) {
  const bar = w.page.locator(`#transfer-list li[data-transfer="${transfer}"] progress`);
  return { value: Number(await bar.getAttribute('value')), max: Number(await bar.getAttribute('max')) };
}

test('a download and an upload carry the bytes whole, with the progress bar at its end', { timeout: 120000 }, async () => {
  const page = w.page;
  const source = path.join(w.files, 'random.bin');
  randomFile(source, 5 * kMiB + 123);
  await page.click('#files-go');
  const row = page.locator('#files-body tr[data-name="random.bin"]');
  await row.waitFor();

  const saved = page.waitForEvent('download', { timeout: 60000 });
  await row.locator('button.download').click();
  const down = await ended('random.bin');
  assert.equal(down.state, 'done', down.error);
  assert.equal(down.bytes, 5 * kMiB + 123);
  const download = await saved;
  assert.equal(download.suggestedFilename(), 'random.bin');
  const copy = path.join(w.local, 'downloaded.bin');
  await download.saveAs(copy);
  assert.ok(sameBytes(source, copy), 'the downloaded file is the agent\'s');
  assert.deepEqual(await progressOf(down.transfer), { value: 5 * kMiB + 123, max: 5 * kMiB + 123 });
  assert.match(await page.locator(`#transfer-list li[data-transfer="${down.transfer}"] .state`).textContent(),
    /done · saved by the browser/);

  const upload = path.join(w.local, 'uploaded.bin');
  randomFile(upload, 9 * kMiB + 7);  // more than the page's window of bytes in flight
  await page.setInputFiles('#files-upload-file', upload);
  await page.click('#files-upload');
  const up = await ended('uploaded.bin');
  assert.equal(up.state, 'done', up.error);
  assert.equal(up.bytes, 9 * kMiB + 7);
  assert.ok(sameBytes(upload, path.join(w.files, 'uploaded.bin')), 'the uploaded file is the page\'s');
  assert.deepEqual(await progressOf(up.transfer), { value: 9 * kMiB + 7, max: 9 * kMiB + 7 });
  // The folder is listed again with the new file in it.
  await page.locator('#files-body tr[data-name="uploaded.bin"]').waitFor();
});

test('a transfer of a large file cancelled midway is reported cancelled, and the browser keeps no download of it', { timeout: 120000 }, async () => {
  const page = w.page;
  // Sparse: large without the disk. The download's is smaller, so that its picture shows the bar on
  // its way; both are far larger than what has moved when the cancel goes.
  const big = path.join(w.files, 'large.bin');
  fs.writeFileSync(big, '');
  fs.truncateSync(big, 512 * kMiB);
  const bigLocal = path.join(w.local, 'large-up.bin');
  fs.writeFileSync(bigLocal, '');
  fs.truncateSync(bigLocal, 4096 * kMiB);
  await page.click('#files-go');
  await page.locator('#files-body tr[data-name="large.bin"]').waitFor();

  const cases = [
    ['download', 'large.bin', 512 * kMiB, 64 * kMiB, () => page.locator('#files-body tr[data-name="large.bin"] button.download').click()],
    ['upload', 'large-up.bin', 4096 * kMiB, 16 * kMiB, async () => {
      await page.setInputFiles('#files-upload-file', bigLocal);
      await page.click('#files-upload');
    }],
  ];
  for (const [direction, name, size, midway, start] of cases) {
    const saved = direction === 'download' ? page.waitForEvent('download', { timeout: 30000 }) : null;
    await start();
    const running = await until(`the ${direction} is under way`, 30000, (s) => {
      const t = s.transfers.find((x) => x.name === name);
      return t && t.state === 'running' && t.bytes >= midway && t;
    });
    if (direction === 'download') await shot('files');
    await page.locator(`#transfer-list li[data-transfer="${running.transfer}"] button.cancel`).click();
    const t = await ended(name);
    assert.equal(t.state, 'cancelled', `${direction}: ${t.state} ${t.error}`);
    assert.ok(t.bytes < size, `${direction}: cancelled midway, not at its end`);
    assert.match(await page.locator(`#transfer-list li[data-transfer="${t.transfer}"] .state`).textContent(), /cancelled/);
    assert.equal(await page.locator(`#transfer-list li[data-transfer="${t.transfer}"] button.cancel`).count(), 0);
    if (saved) {
      // The response was cut short: the browser's download failed rather than a short file saved.
      const download = await saved;
      assert.ok(await download.failure(), 'the browser\'s download of the cancelled file failed');
      assert.equal(await download.path().catch(() => null), null);
    }
  }
  // The uploaded part is all that reached the agent's file.
  await poll('the cancelled upload\'s file is closed short', 10000,
    () => fs.existsSync(path.join(w.files, 'large-up.bin')) && fs.statSync(path.join(w.files, 'large-up.bin')).size < 4096 * kMiB);

  // The cancelled transfers hold no place: the next one runs.
  await page.locator('#files-body tr[data-name="a.txt"] button.download').click();
  const after = await ended('a.txt');
  assert.equal(after.state, 'done', after.error);
  assert.equal(after.bytes, 20);
  fs.rmSync(big);
  fs.rmSync(bigLocal);
  fs.rmSync(path.join(w.files, 'large-up.bin'), { force: true });
});

test('a build uploaded for the updates is stored and served by its hash without a token', { timeout: 60000 }, async () => {
  const page = w.page;
  await page.click('#tab-updates');
  const build = path.join(w.local, 'kelto-agent-next');
  randomFile(build, 3 * kMiB + 5);
  const sha256 = crypto.createHash('sha256').update(fs.readFileSync(build)).digest('hex');
  await page.setInputFiles('#update-file', build);
  await page.click('#update-upload');
  const stored = await until('the build is stored', 30000, (s) => s.builds.length === 1 && s.builds[0]);
  assert.equal(stored.build, sha256);
  assert.equal(stored.sha256, sha256);
  assert.equal(stored.size, 3 * kMiB + 5);
  assert.equal(stored.url, `${w.gw.base}/builds/${sha256}`);

  const get = (url) => new Promise((resolve, reject) => {
    const req = https.get(url, { ca: fs.readFileSync(path.join(w.gw.dataDir, 'ca.crt')), timeout: 15000 }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts) }));
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url}: no answer within 15 s`)));
    req.on('error', reject);
  });
  const served = await get(stored.url);
  assert.equal(served.status, 200);
  assert.ok(served.body.equals(fs.readFileSync(build)), 'the gateway serves the build\'s bytes');
  assert.equal((await get(`${w.gw.base}/builds/${'0'.repeat(64)}`)).status, 404);
  assert.equal((await get(`${w.gw.base}/builds/${sha256.slice(0, 63)}`)).status, 404);

  await page.locator(`#update-devices-body tr[data-device="${w.agent.deviceId}"]`).waitFor();
  await page.fill('#update-version', '1.3.0');
  await shot('updates');
});

test('the desktop view shows the agent\'s screen', { timeout: 120000 }, async (t) => {
  const canvasProgram = process.env.KELTO_X_CANVAS;
  let xvfbFound = true;
  try {
    execFileSync('which', ['Xvfb'], { stdio: 'ignore' });
  } catch {
    xvfbFound = false;
  }
  if (!canvasProgram || !fs.existsSync(canvasProgram) || !xvfbFound) {
    t.skip('no X screen here (Xvfb and KELTO_X_CANVAS are wanted)');
    return;
  }
  const page = w.page;
  w.screen = {};
  w.screen.xvfb = await startXvfb(1280, 720);
  w.screen.canvas = new Child('x_canvas', canvasProgram, [], { env: { ...process.env, DISPLAY: w.screen.xvfb.display } });
  await w.screen.canvas.waitLine('the canvas is ready', (l) => l === 'ready', 20000);
  w.screen.agent = await startAgent(w.gw, path.join(w.tmp, 'desk-agent'),
    { name: 'desk-agent', heartbeatSeconds: 1, extra: { DISPLAY: w.screen.xvfb.display } });
  const desk = await until('the second agent is listed', 15000,
    (s) => s.agents.find((a) => a.deviceId === w.screen.agent.deviceId && a.connected));
  await page.selectOption('#agent-select', desk.key);
  const from = w.screen.canvas.lines.length;
  w.screen.canvas.write('fill 30 90 220');
  w.screen.canvas.write('rect 100 100 400 250 220 180 40');
  await w.screen.canvas.waitLine('the canvas draws', (l) => l === 'ok', 10000, from);

  await page.click('#tab-desktop');
  await page.click('#desktop-connect');
  const s = await until('the session shows the screen', 30000, (x) => {
    const d = x.desktop.session;
    return d && d.agent === desk.key && d.connection === 'connected' && d.videoWidth > 0 && d;
  });
  assert.deepEqual([s.videoWidth, s.videoHeight], [1280, 720]);
  await poll('the picture is the screen\'s', 15000, () => page.evaluate(() => {
    const video = document.getElementById('desktop-video');
    const c = document.createElement('canvas');
    c.width = video.videoWidth;
    c.height = video.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(video, 0, 0);
    const [r, gr, b] = g.getImageData(300, 200, 1, 1).data;
    return Math.abs(r - 220) < 30 && Math.abs(gr - 180) < 30 && Math.abs(b - 40) < 30;
  }));
  await shot('desktop');
  await page.click('#desktop-stop');
  await until('the session ends', 10000, (x) => !x.desktop.session);
});

test('the page raised no script error', async () => {
  assert.deepEqual(w.page.errors, []);
  assert.deepEqual((await state()).errors.filter((e) => e.startsWith('console: ')), []);
});
