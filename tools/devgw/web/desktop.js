// One page's remote-desktop session, shared by the viewer and the console: answers the agent's WebRTC
// offer, shows its screen in a video element and sends the pointer, wheel and keys back on the agent's
// "input" data channel. The page owns the gateway's socket and hands this module the screen messages
// (started, signal, stopped); the module sends start, signal and stop through the page's send().
//
// KeltoDesktop.create(options) takes:
//   video       the <video> element that shows the screen and takes the input
//   send(m)     sends one message to the gateway; false when the socket is not open
//   say(t, e)   a line for the page's message area (e: it is an error)
//   changed()   the session's state changed: the page redraws what it shows of it
//   stats(t)    a line of receive statistics, once a second while a session runs ('' when none)
//   agentName(key)  what to call an agent in messages
//   log         counts kept for whoever watches the page: {offers, candidatesIn, candidatesOut}
'use strict';

window.KeltoDesktop = (() => {
  const kStatsInterval = 1000;
  const kWheelNotch = 120;  // what one wheel notch is worth on the channel
  // How long after the connection is up the agent's input channel may take to open before the session
  // is started again, and how many times that is tried. A channel that never opens leaves a picture
  // that cannot be controlled; a new connection gets a new channel.
  const kInputOpenWait = 8000;
  const kInputRetries = 2;
  const kButtonMask = { 0: 1, 1: 4, 2: 2 };  // MouseEvent.button -> MouseEvent.buttons bit

  const kIceKey = 'kelto-viewer-ice-servers';  // one setting for the viewer and the console

  // The ICE servers typed in a text field as a JSON array, kept in the browser's storage for both
  // pages. The field shows the stored value; servers is what it held when last applied (or, until
  // then, when the page opened, [] if that was not an array).
  function iceServersField(input, say) {
    const field = { servers: [], apply };
    function apply() {
      try {
        const value = JSON.parse(input.value.trim() || '[]');
        if (!Array.isArray(value)) throw new Error('not an array');
        field.servers = value;
        input.classList.remove('invalid');
        localStorage.setItem(kIceKey, input.value);
        return true;
      } catch (e) {
        input.classList.add('invalid');
        say(`ICE servers: want a JSON array of RTCIceServer objects (${e.message})`, true);
        return false;
      }
    }
    const saved = localStorage.getItem(kIceKey);
    if (saved !== null) input.value = saved;
    try {
      const value = JSON.parse(input.value.trim() || '[]');
      if (Array.isArray(value)) field.servers = value;
    } catch {
      // Said when it is applied.
    }
    input.addEventListener('change', apply);
    return field;
  }

  function create(options) {
    const { video, send } = options;
    const say = options.say || (() => {});
    const changed = options.changed || (() => {});
    const showStats = options.stats || (() => {});
    const agentName = options.agentName || ((key) => key);
    const log = options.log || { offers: 0, candidatesIn: 0, candidatesOut: 0 };

    const desktop = {
      // The one session this page shows, or null.
      session: null,
      iceServers: [],
    };

    function newSession(id, agentKey) {
      return {
        id,
        agentKey,
        pc: null,
        channel: null,
        stream: null,
        offerSdp: '',  // the last offer applied, for whoever watches the page
        // Work on the connection runs in order: an offer, then the candidates that came with it.
        queue: Promise.resolve(),
        remoteCandidates: [],  // until the offer is applied
        localCandidates: [],   // until the answer is sent
        answered: false,
        candidatesIn: 0,
        candidatesOut: 0,
        lastStats: null,
        statsTimer: 0,
        inputTimer: 0,
        inputRetries: 0,
      };
    }

    function start(agentKey, iceServers) {
      if (desktop.session) return false;
      desktop.iceServers = iceServers || [];
      if (!send({ type: 'start', agent: agentKey, iceServers: desktop.iceServers })) return false;
      say(`Starting a session on ${agentName(agentKey)}...`);
      return true;
    }

    function restart(iceServers) {
      const s = desktop.session;
      if (!s) return false;
      desktop.iceServers = iceServers || desktop.iceServers;
      return send({ type: 'start', sessionId: s.id, iceServers: desktop.iceServers });
    }

    function stop() {
      const s = desktop.session;
      if (!s) return false;
      send({ type: 'stop', sessionId: s.id });
      end('stopped');
      return true;
    }

    // Takes the screen messages of the gateway; false for any other.
    function onMessage(message) {
      switch (message.type) {
        case 'started':
          onStarted(message);
          return true;
        case 'signal':
          onSignal(message.sessionId, message.signal);
          return true;
        case 'stopped':
          if (desktop.session && desktop.session.id === message.sessionId) end(message.reason);
          return true;
        default:
          return false;
      }
    }

    function onStarted(message) {
      if (message.restarted) {
        const s = desktop.session;
        if (!s || s.id !== message.sessionId) return;
        // The agent replaces its side; this one starts over and waits for the new offer.
        closePeer(s);
        Object.assign(s, { remoteCandidates: [], localCandidates: [], answered: false, queue: Promise.resolve() });
        say('Reconnecting: waiting for the agent\'s new offer...');
        changed();
        return;
      }
      if (desktop.session) {
        // Not ours to show: hand it back.
        send({ type: 'stop', sessionId: message.sessionId });
        return;
      }
      desktop.session = newSession(message.sessionId, message.agent);
      say(`Session ${message.sessionId} started; waiting for the agent's offer...`);
      changed();
    }

    function onSignal(sessionId, signal) {
      const s = desktop.session;
      if (!s || s.id !== sessionId || !signal || typeof signal !== 'object') return;
      if (signal.kind === 'offer' && typeof signal.sdp === 'string') {
        log.offers++;
        s.queue = s.queue.then(() => acceptOffer(s, signal.sdp)).catch((e) => fail(s, `answer the offer: ${e.message}`));
      } else if (signal.kind === 'ice' && signal.candidate && typeof signal.candidate === 'object') {
        s.candidatesIn++;
        log.candidatesIn++;
        const candidate = { ...signal.candidate };
        // With one bundled transport every candidate belongs to the first section.
        if (candidate.sdpMid == null && candidate.sdpMLineIndex == null) candidate.sdpMLineIndex = 0;
        if (candidate.usernameFragment == null) delete candidate.usernameFragment;
        if (!s.pc || !s.pc.remoteDescription) {
          s.remoteCandidates.push(candidate);
          return;
        }
        s.queue = s.queue.then(() => addCandidate(s, candidate));
      }
    }

    async function addCandidate(s, candidate) {
      if (!s.pc || s.pc.signalingState === 'closed') return;
      try {
        await s.pc.addIceCandidate(candidate);
      } catch (e) {
        // A candidate the browser cannot use is no reason to give up on the others.
        console.debug('desktop: candidate not added', candidate, e);
      }
    }

    async function acceptOffer(s, sdp) {
      if (desktop.session !== s) return;
      if (s.pc) {
        closePeer(s);
        s.answered = false;
        s.localCandidates = [];
      }
      s.offerSdp = sdp;
      const pc = new RTCPeerConnection({ iceServers: desktop.iceServers });
      s.pc = pc;
      pc.ontrack = (e) => onTrack(s, e);
      pc.ondatachannel = (e) => {
        if (e.channel.label !== 'input') return;
        s.channel = e.channel;
        e.channel.onopen = e.channel.onclose = () => changed();
      };
      pc.onicecandidate = (e) => {
        if (!e.candidate || !e.candidate.candidate) return;  // the end of gathering is not signalled
        const signal = { kind: 'ice', candidate: e.candidate.toJSON() };
        if (s.answered) sendCandidate(s, signal);
        else s.localCandidates.push(signal);
      };
      pc.onconnectionstatechange = () => {
        changed();
        if (pc.connectionState === 'connected') {
          say(`Connected to ${agentName(s.agentKey)}.`);
          watchInput(s, pc);
        }
        if (pc.connectionState === 'failed') say('The connection to the agent failed.', true);
      };
      pc.oniceconnectionstatechange = changed;

      await pc.setRemoteDescription({ type: 'offer', sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      if (desktop.session !== s || s.pc !== pc) return;
      send({ type: 'signal', sessionId: s.id, signal: { kind: 'answer', sdp: pc.localDescription.sdp } });
      s.answered = true;
      for (const signal of s.localCandidates.splice(0)) sendCandidate(s, signal);
      for (const candidate of s.remoteCandidates.splice(0)) await addCandidate(s, candidate);
      startStats(s);
      changed();
    }

    // Starts the session again if the input channel is not open kInputOpenWait after the connection is.
    function watchInput(s, pc) {
      clearTimeout(s.inputTimer);
      s.inputTimer = setTimeout(() => {
        s.inputTimer = 0;
        if (desktop.session !== s || s.pc !== pc || (s.channel && s.channel.readyState === 'open')) return;
        if (s.inputRetries >= kInputRetries) {
          say(`Session ${s.id}: the input channel did not open; the screen is shown without control.`, true);
          return;
        }
        s.inputRetries++;
        say(`Session ${s.id}: the input channel did not open within ${kInputOpenWait / 1000} s; starting again...`, true);
        restart();
      }, kInputOpenWait);
    }

    function sendCandidate(s, signal) {
      if (send({ type: 'signal', sessionId: s.id, signal })) {
        s.candidatesOut++;
        log.candidatesOut++;
      }
    }

    function onTrack(s, e) {
      // Play each frame as it comes: the screen is interactive, smoothness matters less than delay.
      if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
      else if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = 0;
      s.stream = e.streams[0] || new MediaStream([e.track]);
      video.srcObject = s.stream;
      video.play().catch(() => {});
      changed();
    }

    function closePeer(s) {
      clearInterval(s.statsTimer);
      s.statsTimer = 0;
      clearTimeout(s.inputTimer);
      s.inputTimer = 0;
      if (s.channel) s.channel.onopen = s.channel.onclose = null;
      if (s.pc) {
        s.pc.ontrack = s.pc.ondatachannel = s.pc.onicecandidate = null;
        s.pc.onconnectionstatechange = s.pc.oniceconnectionstatechange = null;
        s.pc.close();
      }
      s.pc = null;
      s.channel = null;
      s.stream = null;
      video.srcObject = null;
    }

    function fail(s, why) {
      say(`Session ${s.id}: ${why}`, true);
      if (desktop.session === s) stop();
    }

    // The session is over (the gateway said so, the page stopped it, or the socket is gone).
    function end(reason) {
      const s = desktop.session;
      if (!s) return;
      releaseInput();
      closePeer(s);
      desktop.session = null;
      showStats('');
      say(`Session ${s.id} ended: ${reason}.`);
      changed();
    }

    // The session's connection, ICE and input states in a line; '' when there is none.
    function stateText() {
      const s = desktop.session;
      if (!s) return '';
      if (!s.pc) return 'waiting for the offer';
      return [`connection ${s.pc.connectionState}`, `ICE ${s.pc.iceConnectionState}`,
        `input ${s.channel ? s.channel.readyState : 'not open'}`].join(' · ');
    }

    // ---- statistics ----

    function startStats(s) {
      clearInterval(s.statsTimer);
      let previous = null;
      s.statsTimer = setInterval(async () => {
        if (!s.pc) return;
        let inbound = null;
        try {
          const report = await s.pc.getStats();
          report.forEach((r) => {
            if (r.type === 'inbound-rtp' && r.kind === 'video') inbound = r;
          });
        } catch {
          return;
        }
        if (!inbound || desktop.session !== s) return;
        const now = inbound.timestamp;
        const stats = {
          width: inbound.frameWidth || 0,
          height: inbound.frameHeight || 0,
          framesDecoded: inbound.framesDecoded || 0,
          jitterBufferDelay: inbound.jitterBufferDelay || 0,
          jitterBufferEmittedCount: inbound.jitterBufferEmittedCount || 0,
          bytesReceived: inbound.bytesReceived || 0,
          fps: 0,
          jitterMs: 0,
          kbps: 0,
        };
        if (previous && now > previous.time) {
          const seconds = (now - previous.time) / 1000;
          stats.fps = (stats.framesDecoded - previous.framesDecoded) / seconds;
          stats.kbps = ((stats.bytesReceived - previous.bytesReceived) * 8) / 1000 / seconds;
          const emitted = stats.jitterBufferEmittedCount - previous.jitterBufferEmittedCount;
          if (emitted > 0) stats.jitterMs = ((stats.jitterBufferDelay - previous.jitterBufferDelay) / emitted) * 1000;
        }
        previous = { time: now, first: !previous, ...stats };
        s.lastStats = stats;
        const size = `${stats.width}×${stats.height}`;
        const parts = previous.first
          ? ['measuring...', size]
          : [`${stats.fps.toFixed(1)} fps`, size, `jitter buffer ${stats.jitterMs.toFixed(1)} ms`,
            `${(stats.kbps / 1000).toFixed(2)} Mbit/s`];
        showStats([...parts, `${stats.framesDecoded} frames decoded`].join(' · '));
      }, kStatsInterval);
    }

    // ---- input: pointer, wheel and keys on the video, sent on the "input" channel ----

    const input = {
      move: null,        // the latest pointer position not yet sent
      wheelX: 0,         // wheel amounts not yet sent, in channel units
      wheelY: 0,
      lastPosition: null,  // where the last button release goes when the page lets go of the input
      buttons: new Set(),
      keys: new Set(),
      frameRequested: false,
    };

    function sendInput(event) {
      const s = desktop.session;
      if (!s || !s.channel || s.channel.readyState !== 'open') return false;
      s.channel.send(JSON.stringify(event));
      return true;
    }

    // The position on the remote screen, 0..1 from the first pixel's centre to the last one's, with the
    // letterbox bars of object-fit: contain taken off.
    function screenPosition(clientX, clientY) {
      const w = video.videoWidth;
      const h = video.videoHeight;
      const box = video.getBoundingClientRect();
      if (!w || !h || !box.width || !box.height) return null;
      const scale = Math.min(box.width / w, box.height / h);
      const left = box.left + (box.width - w * scale) / 2;
      const top = box.top + (box.height - h * scale) / 2;
      const px = (clientX - left) / scale;
      const py = (clientY - top) / scale;
      const clamp = (v) => Math.min(1, Math.max(0, v));
      return { x: clamp(w > 1 ? (px - 0.5) / (w - 1) : 0), y: clamp(h > 1 ? (py - 0.5) / (h - 1) : 0) };
    }

    function requestFrame() {
      if (input.frameRequested) return;
      input.frameRequested = true;
      requestAnimationFrame(flushInput);
    }

    // Moves and wheel turns go out at most once per displayed frame.
    function flushInput() {
      input.frameRequested = false;
      if (input.move) {
        sendInput({ t: 'm', x: input.move.x, y: input.move.y });
        input.move = null;
      }
      const dx = Math.trunc(input.wheelX);
      const dy = Math.trunc(input.wheelY);
      if (dx || dy) {
        sendInput({ t: 'w', dx, dy });
        input.wheelX -= dx;
        input.wheelY -= dy;
      }
    }

    function onPointer(e) {
      const pos = screenPosition(e.clientX, e.clientY);
      if (!pos) return;
      // A button that changed: pointerdown and pointerup for the first and last, pointermove for chords.
      if (e.button >= 0 && e.button <= 2) {
        const down = (e.buttons & kButtonMask[e.button]) !== 0;
        if (down === input.buttons.has(e.button)) return;
        if (down) {
          input.buttons.add(e.button);
          video.focus({ preventScroll: true });
          video.setPointerCapture(e.pointerId);
        } else {
          input.buttons.delete(e.button);
        }
        // The button event carries its own position; an older move sent after it would drag back.
        input.move = null;
        sendInput({ t: 'b', b: e.button, d: down, x: pos.x, y: pos.y });
        e.preventDefault();
        return;
      }
      if (e.type === 'pointermove') {
        input.move = pos;
        requestFrame();
      }
    }

    function onWheel(e) {
      e.preventDefault();
      if (!desktop.session) return;
      // Pixels at 100 a notch (what the browser reports for one), lines at 3 a notch, pages at 1.
      const unit = e.deltaMode === WheelEvent.DOM_DELTA_LINE ? kWheelNotch / 3
        : e.deltaMode === WheelEvent.DOM_DELTA_PAGE ? kWheelNotch : kWheelNotch / 100;
      input.wheelX += e.deltaX * unit;
      input.wheelY += e.deltaY * unit;
      requestFrame();
    }

    function onKey(e) {
      if (!desktop.session || !e.code) return;
      // Keep Tab, arrows, space and the rest on the remote screen, not on this page.
      e.preventDefault();
      const down = e.type === 'keydown';
      if (down && e.repeat) return;  // the remote side repeats a held key itself
      if (down) input.keys.add(e.code);
      else if (!input.keys.delete(e.code)) return;
      sendInput({ t: 'k', c: e.code, d: down });
    }

    // Nothing stays pressed on the remote side when the page loses the keyboard or the session ends.
    function releaseInput() {
      for (const code of input.keys) sendInput({ t: 'k', c: code, d: false });
      input.keys.clear();
      const pos = input.lastPosition || { x: 0, y: 0 };
      for (const b of input.buttons) sendInput({ t: 'b', b, d: false, x: pos.x, y: pos.y });
      input.buttons.clear();
      input.move = null;
      input.wheelX = input.wheelY = 0;
    }

    for (const type of ['pointerdown', 'pointermove', 'pointerup']) {
      video.addEventListener(type, (e) => {
        const pos = screenPosition(e.clientX, e.clientY);
        if (pos) input.lastPosition = pos;
        onPointer(e);
      });
    }
    // No browser menu, middle-button scrolling or text selection on the remote screen.
    video.addEventListener('contextmenu', (e) => e.preventDefault());
    video.addEventListener('mousedown', (e) => e.preventDefault());
    video.addEventListener('wheel', onWheel, { passive: false });
    video.addEventListener('keydown', onKey);
    video.addEventListener('keyup', onKey);
    video.addEventListener('blur', releaseInput);
    video.addEventListener('dblclick', (e) => e.preventDefault());
    window.addEventListener('pagehide', () => {
      // The gateway would stop the session anyway once the socket is gone; this is sooner.
      if (desktop.session) send({ type: 'stop', sessionId: desktop.session.id });
    });

    return Object.assign(desktop, { start, restart, stop, end, onMessage, stateText, screenPosition, releaseInput });
  }

  return Object.freeze({ create, iceServersField });
})();
