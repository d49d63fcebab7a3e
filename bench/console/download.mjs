// A large file (1 GiB by default) of random bytes downloaded from a real agent through the console page
// in headless Chromium, beside the same file fetched by the gateway's command console (`get REMOTE
// LOCAL` on its standard input), in the same run against the same gateway and agent. The page hands
// the download to the browser, which fetches it from the gateway and saves it; the page's rate is to
// the saved file (the browser's download finished). Prints both rates and their ratio (page / command
// console). Asserts nothing timed; both copies are compared with the original.
//
//   KELTO_DEVGW=... KELTO_AGENT=... node bench/console/download.mjs [--mib 1024]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { poll } from '../../tests/browser/harness.mjs';
import {
  Gateway, startAgent, launchBrowser, newPage, randomFile, sameBytes,
} from '../../tests/browser/console_harness.mjs';

const { values: opts } = parseArgs({
  options: {
    mib: { type: 'string', default: '1024' },
    keep: { type: 'boolean', default: false },
  },
});
const kBytes = Number(opts.mib) * (1 << 20);
const mbs = (bytes, ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelto-console-download-'));
let gw = null;
let agent = null;
let browser = null;
try {
  const dataDir = path.join(tmp, 'files');
  fs.mkdirSync(dataDir);
  const source = path.join(dataDir, 'big.bin');
  randomFile(source, kBytes);

  gw = await Gateway.start(tmp);
  agent = await startAgent(gw, path.join(tmp, 'agent'), { heartbeatSeconds: 10 });

  // The command console: the gateway writes the file itself.
  await gw.consoleHasAgent(30000);
  const cliCopy = path.join(tmp, 'cli.bin');
  const cliStart = Date.now();
  const done = await gw.run(`get ${source} ${cliCopy}`, (l) => l.startsWith('devgw> get ') && l.includes(' bytes in '),
    600000);
  const cliMs = Date.now() - cliStart;
  const printed = / (\d+) bytes in ([\d.]+)s /.exec(done.line);
  const cliSame = sameBytes(source, cliCopy);
  fs.rmSync(cliCopy);

  // The page: the browser's own download of the address the gateway gives the page.
  browser = await launchBrowser();
  const page = await newPage(browser);
  await page.goto(`${gw.consoleUrl}#token=${gw.token}`);
  await poll('the page lists the agent', 30000, () => page.evaluate(
    () => window.keltoConsole && window.keltoConsole.state.agents.some((a) => a.connected)));
  await page.click('#tab-files');
  await page.fill('#files-path', dataDir);
  await page.click('#files-go');
  const row = page.locator('#files-body tr[data-name="big.bin"]');
  await row.waitFor({ timeout: 30000 });
  const saved = page.waitForEvent('download', { timeout: 600000 });
  const pageStart = Date.now();
  await row.locator('button.download').click();
  const download = await saved;
  // path() waits for the browser to finish the file (and gives nothing when it failed).
  const savedPath = await download.path().catch(() => null);
  const pageMs = Date.now() - pageStart;
  const failure = await download.failure();
  const transfer = await poll('the page shows the download ended', 60000, () => page.evaluate(() => {
    const t = window.keltoConsole.state.transfers.find((x) => x.direction === 'download');
    return t && t.state !== 'starting' && t.state !== 'running' && t;
  }), 20);
  const pageSame = !failure && savedPath && sameBytes(source, savedPath);

  const cliRate = kBytes / 1e6 / (cliMs / 1000);
  const pageRate = kBytes / 1e6 / (pageMs / 1000);
  console.log(`console download of ${opts.mib} MiB from one agent:`);
  console.log(`  command console (get): ${mbs(kBytes, cliMs)} MB/s (${(cliMs / 1000).toFixed(2)} s; it printed ${printed ? `${printed[2]} s` : '?'}), copy ${cliSame ? 'identical' : 'DIFFERS'}`);
  console.log(`  page (Chromium): ${mbs(kBytes, pageMs)} MB/s to the saved file (${(pageMs / 1000).toFixed(2)} s), ` +
    (failure ? `and the browser did not save it: ${failure}` : `copy ${pageSame ? 'identical' : 'DIFFERS'}`) +
    `; the page says ${transfer.state}${transfer.error ? `: ${transfer.error}` : ''}`);
  console.log(`  ratio page / command console: ${(pageRate / cliRate).toFixed(2)} (target >= 0.8)`);
  if (page.errors.length) console.log(`  page errors: ${page.errors.join('; ')}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (agent) await agent.stop();
  if (gw) await gw.stop();
  if (opts.keep) console.log(`kept ${tmp}`);
  else fs.rmSync(tmp, { recursive: true, force: true });
}
