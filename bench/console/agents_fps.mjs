// The console's Agents view under a fleet: real agents (100 by default), each with its own state folder
// and enrollment token, heartbeating every second against one development gateway, and headless
// Chromium on the console page with the plots of one of them updating. Prints the page's frame rate
// measured with requestAnimationFrame and the heartbeats a second the page received, beside the rate
// the fleet sends. Asserts nothing timed.
//
//   KELTO_DEVGW=... KELTO_AGENT=... node bench/console/agents_fps.mjs [--agents 100] [--seconds 15]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { poll } from '../../tests/browser/harness.mjs';
import { Gateway, Fleet, launchBrowser, newPage } from '../../tests/browser/console_harness.mjs';

const { values: opts } = parseArgs({
  options: {
    agents: { type: 'string', default: '100' },
    seconds: { type: 'string', default: '15' },
    keep: { type: 'boolean', default: false },
  },
});
const kAgents = Number(opts.agents);
const kSeconds = Number(opts.seconds);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-console-fps-'));
let gw = null;
let fleet = null;
let browser = null;
try {
  gw = await Gateway.start(tmp);
  const enrollStart = Date.now();
  fleet = Fleet.start(gw, path.join(tmp, 'fleet'), kAgents, { heartbeatSeconds: 1 });
  await fleet.authenticated(gw, 300000);
  console.log(`console agents view: ${kAgents} agents enrolled and authenticated in ${((Date.now() - enrollStart) / 1000).toFixed(1)} s`);

  browser = await launchBrowser();
  const page = await newPage(browser);
  await page.goto(`${gw.consoleUrl}#token=${gw.token}`);
  const listed = await poll('the page lists the fleet', 60000, () => page.evaluate((n) => {
    const s = window.keltoConsole && window.keltoConsole.state;
    return s && s.agents.filter((a) => a.connected).length >= n && s.agents.length;
  }, kAgents), 250);
  await poll('the table shows every agent', 30000,
    async () => (await page.locator('#agents-body tr[data-key]').count()) >= kAgents, 250);
  await poll('the chosen agent\'s plots are drawn from its heartbeats', 30000, () => page.evaluate(() => {
    const s = window.keltoConsole.state;
    return s.selected && (s.metricsCounts[s.selected] || 0) >= 2 && s.plotFrames > 0;
  }), 250);

  // Frames counted by requestAnimationFrame, and heartbeats counted by the page, over the same span.
  const measured = await page.evaluate(async (seconds) => {
    const total = () => Object.values(window.keltoConsole.state.metricsCounts).reduce((a, b) => a + b, 0);
    const plotFrames = () => window.keltoConsole.state.plotFrames;
    const m0 = total(), p0 = plotFrames();
    let frames = 0;
    let worst = 0;
    const t0 = performance.now();
    let last = t0;
    await new Promise((resolve) => {
      const tick = (now) => {
        frames++;
        worst = Math.max(worst, now - last);
        last = now;
        if (now - t0 >= seconds * 1000) resolve();
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const ms = performance.now() - t0;
    return { frames, ms, worst, heartbeats: total() - m0, plotFrames: plotFrames() - p0 };
  }, kSeconds);

  const fps = (measured.frames * 1000) / measured.ms;
  const received = (measured.heartbeats * 1000) / measured.ms;
  console.log(`console agents view: ${listed} agents listed, plots of one updating, over ${(measured.ms / 1000).toFixed(1)} s:`);
  console.log(`  page frame rate (requestAnimationFrame): ${fps.toFixed(1)} fps (target >= 30), longest frame ${measured.worst.toFixed(0)} ms`);
  console.log(`  heartbeats received by the page: ${received.toFixed(1)} a second; sent by the fleet: ${kAgents} a second (ratio ${(received / kAgents).toFixed(2)})`);
  console.log(`  plot redraws: ${((measured.plotFrames * 1000) / measured.ms).toFixed(1)} a second`);
  if (page.errors.length) console.log(`  page errors: ${page.errors.join('; ')}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (fleet) await fleet.stop();
  if (gw) await gw.stop();
  if (opts.keep) console.log(`kept ${tmp}`);
  else fs.rmSync(tmp, { recursive: true, force: true });
}
