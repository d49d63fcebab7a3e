// The remote desktop end to end, with headless Chromium as the viewer: a virtual X screen with a
// canvas that draws known colours and prints the input it receives, the development gateway with its
// viewer page, and the agent enrolled against it and capturing that screen itself.
//
// Run by CTest with the programs in KELTO_DEVGW, KELTO_AGENT and KELTO_X_CANVAS. KELTO_TEST_KEEP=1 keeps
// the temporary folder with each program's output; KELTO_SCREENSHOT=FILE saves the page with the
// remote screen in it; KELTO_TEST_VERBOSE=1 echoes every line the programs print.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  kWidth, kHeight, kToken, kTolerance, world, sleep, poll, draw, drawAndWait, startWorld, stopWorld, session,
  expectPicture, expectDrawnPictures, framesDecoded, startTicker, decodedRate, mediaClock, mediaClockRate, pagePoint, canvasEvent, close,
} from './harness.mjs';

before(() => startWorld());
after(() => stopWorld());

// ---- the tests, in order: each goes on from the session the ones before left ----

test('the page lists the agent and a session starts with the video before the data channel', { timeout: 60000 }, async () => {
  const page = world.page;
  const item = page.locator('#agent-list li.agent');
  await poll('the agent is listed', 15000, async () => (await item.count()) === 1);
  assert.match(await item.locator('.host').textContent(), /\S/);
  assert.equal(await item.locator('.id').textContent(), world.deviceId);
  assert.match(await item.textContent(), /connected just now/);

  await item.locator('button').click();
  const s = await poll('the session connects with the input channel open', 40000, async () => {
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
  await expectDrawnPictures();
  if (process.env.KELTO_SCREENSHOT) await world.page.screenshot({ path: process.env.KELTO_SCREENSHOT });
});

test('the stream\'s clock keeps real time, also while the screen is still', { timeout: 60000 }, async () => {
  const busy = await decodedRate();
  console.log(`frames decoded while the screen changes: ${busy.toFixed(1)} a second`);
  // A user who comes back after a pause: the agent sent only repeats meanwhile, about ten a second. Had
  // each been stamped a fixed 1/30 s, the stream would now be seconds behind, held back by the viewer.
  const first = await mediaClock();
  await sleep(10000);
  const last = await mediaClock();
  assert.ok(first && last && last.timestamp > first.timestamp, 'frames arrive while the screen is still');
  const rate = mediaClockRate(first, last);
  console.log(`media clock over 10 s of stillness: ${rate.toFixed(2)} s a second`);
  const afterStill = await decodedRate();
  console.log(`frames decoded while the screen changes after 10 s of stillness: ${afterStill.toFixed(1)} a second`);
  assert.ok(rate > 0.8 && rate < 1.25, `the media clock ran ${rate.toFixed(2)} s a second on a still screen`);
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

test('a session whose input channel does not open is started again', { timeout: 60000 }, async () => {
  const page = await world.page.context().newPage();
  try {
    // The page's first connection never hears of the agent's channel, as when it fails to open.
    await page.addInitScript(() => {
      const Real = window.RTCPeerConnection;
      let made = 0;
      window.RTCPeerConnection = class extends Real {
        constructor(...args) {
          super(...args);
          if (++made === 1) Object.defineProperty(this, 'ondatachannel', { get: () => null, set: () => {} });
        }
      };
    });
    await page.goto(`${world.viewerUrl}#token=${kToken}`);
    const from = world.devgw.lines.length;
    await page.locator('#agent-list li.agent button').click();
    const id = await poll('the second connection has its input channel open', 40000, () => page.evaluate(() => {
      const s = keltoViewer.state.session;
      return s && s.pc && s.pc.connectionState === 'connected' && s.channel && s.channel.readyState === 'open' &&
        keltoViewer.state.log.offers === 2 && s.id;
    }));
    await world.devgw.waitLine('the page started it again', `restarted screen session ${id} on agent `, 1000, from);
  } finally {
    await page.close().catch(() => {});
  }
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
