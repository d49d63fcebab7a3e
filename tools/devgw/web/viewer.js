// The remote-desktop viewer: lists the gateway's agents and, for one, answers the agent's WebRTC offer,
// shows its screen and sends the pointer, wheel and keys back on the agent's "input" data channel.
//
// The gateway's WebSocket carries JSON messages named by "type". The page sends hello (the token,
// always first), start (an agent, or a session of its own to start again), signal and stop; the
// gateway sends agents, started, signal, stopped and error. The agent always offers; the page answers.
'use strict';

(() => {
  const kTokenKey = 'kelto-viewer-token';
  const kIceKey = 'kelto-viewer-ice-servers';
  const kStatsInterval = 1000;
  const kWheelNotch = 120;  // what one wheel notch is worth on the channel

  const $ = (id) => document.getElementById(id);
  const ui = {
    gateway: $('gateway-state'),
    ice: $('ice-servers'),
    agentList: $('agent-list'),
    agentCount: $('agent-count'),
    noAgents: $('no-agents'),
    title: $('session-title'),
    sessionState: $('session-state'),
    restart: $('restart'),
    stop: $('stop'),
    stats: $('stats'),
    video: $('video'),
    hint: $('stage-hint'),
    message: $('message'),
  };

  const state = {
    socket: null,
    authenticated: false,
    refused: false,
    reconnectDelay: 1000,
    agents: [],
    iceServers: [],
    // The one session this page shows, or null.
    session: null,
    // Signalling counts of every session so far, for whoever watches the page.
    log: { offers: 0, candidatesIn: 0, candidatesOut: 0, errors: [] },
  };

  // ---- messages at the bottom of the page ----

  function say(text, isError = false) {
    ui.message.textContent = text;
    ui.message.classList.toggle('error', isError);
    if (isError) {
      state.log.errors.push(text);
      if (state.log.errors.length > 50) state.log.errors.shift();
    }
  }

  // ---- the token: taken from the address's fragment, then kept for reloads of this tab ----

  function takeToken() {
    const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
    if (match) {
      sessionStorage.setItem(kTokenKey, decodeURIComponent(match[1]));
      // Out of the address bar, so it is not shared with a screenshot or a bookmark.
      history.replaceState(null, '', location.pathname + location.search);
    }
    return sessionStorage.getItem(kTokenKey) || '';
  }

  // ---- ICE servers, shared with the agent ----

  function loadIceServers() {
    const saved = localStorage.getItem(kIceKey);
    if (saved !== null) ui.ice.value = saved;
    applyIceServers();
  }

  function applyIceServers() {
    try {
      const value = JSON.parse(ui.ice.value.trim() || '[]');
      if (!Array.isArray(value)) throw new Error('not an array');
      state.iceServers = value;
      ui.ice.classList.remove('invalid');
      localStorage.setItem(kIceKey, ui.ice.value);
      return true;
    } catch (e) {
      ui.ice.classList.add('invalid');
      say(`ICE servers: want a JSON array of RTCIceServer objects (${e.message})`, true);
      return false;
    }
  }

  // ---- the gateway's socket ----

  function send(message) {
    if (state.socket && state.socket.readyState === WebSocket.OPEN) {
      state.socket.send(JSON.stringify(message));
      return true;
    }
    return false;
  }

  function setGatewayState(text, kind) {
    ui.gateway.textContent = text;
    ui.gateway.className = 'pill' + (kind ? ' ' + kind : '');
  }

  function connect() {
    const token = takeToken();
    if (!token) {
      setGatewayState('no token', 'bad');
      say('No viewer token: open the address that kelto-devgw printed (it ends in #token=...).', true);
      return;
    }
    setGatewayState('connecting');
    const socket = new WebSocket(`wss://${location.host}/viewer/ws`);
    state.socket = socket;
    socket.onopen = () => socket.send(JSON.stringify({ type: 'hello', token }));
    socket.onmessage = (e) => {
      let message;
      try {
        message = JSON.parse(e.data);
      } catch {
        return;
      }
      onMessage(message);
    };
    socket.onclose = (e) => {
      if (state.socket !== socket) return;
      state.socket = null;
      state.authenticated = false;
      // The gateway stops the sessions of a page that went away; this one's is gone too.
      if (state.session) endSession('the connection to the gateway was lost');
      renderAgents([]);
      if (e.code === 1008) {
        state.refused = true;
        sessionStorage.removeItem(kTokenKey);
        setGatewayState('refused', 'bad');
        say(`The gateway refused this page: ${e.reason || 'wrong viewer token'}. Open the address that kelto-devgw printed.`, true);
        return;
      }
      setGatewayState('disconnected', 'bad');
      const delay = state.reconnectDelay;
      state.reconnectDelay = Math.min(delay * 2, 10000);
      say(`Connection to the gateway lost; trying again in ${delay / 1000} s.`);
      setTimeout(connect, delay);
    };
  }

  function onMessage(message) {
    switch (message.type) {
      case 'agents':
        if (!state.authenticated) {
          state.authenticated = true;
          state.reconnectDelay = 1000;
          setGatewayState('connected', 'good');
          say('Connected to the gateway.');
        }
        renderAgents(message.agents || []);
        break;
      case 'started':
        onStarted(message);
        break;
      case 'signal':
        onSignal(message.sessionId, message.signal);
        break;
      case 'stopped':
        if (state.session && state.session.id === message.sessionId) endSession(message.reason);
        break;
      case 'error':
        say(`Gateway: ${message.error}`, true);
        break;
      default:
        break;
    }
  }

  // ---- agents ----

  function since(ms) {
    const seconds = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (seconds < 60) return 'just now';
    const minutes = Math.round(seconds / 60);
    if (minutes < 60) return `${minutes} min ago`;
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return `${hours} h ${minutes % 60} min ago`;
    return `${Math.floor(hours / 24)} days ago`;
  }

  function renderAgents(agents) {
    state.agents = agents;
    ui.agentList.replaceChildren(...agents.map(agentItem));
    ui.agentCount.textContent = agents.length ? `(${agents.length})` : '';
    ui.noAgents.hidden = agents.length > 0;
  }

  function agentItem(agent) {
    const li = document.createElement('li');
    li.className = 'agent';
    li.dataset.key = agent.key;
    if (state.session && state.session.agentKey === agent.key) li.classList.add('current');

    const host = document.createElement('span');
    host.className = 'host';
    host.textContent = agent.hostname || agent.commonName || '(no host name)';
    host.title = host.textContent;

    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'primary';
    button.textContent = 'Connect';
    button.disabled = !!state.session;
    button.addEventListener('click', () => startSession(agent.key));

    const id = document.createElement('span');
    id.className = 'detail id';
    id.textContent = agent.deviceId || 'device id unknown';
    id.title = agent.deviceId ? `device id ${agent.deviceId}` : 'not enrolled through this gateway';

    const connected = document.createElement('span');
    connected.className = 'detail';
    connected.dataset.since = String(agent.connectedAt);
    const at = new Date(agent.connectedAt);
    connected.textContent = `connected ${since(agent.connectedAt)} (${at.toLocaleTimeString()})`;
    connected.title = `${at.toLocaleString()}${agent.role ? ', role ' + agent.role : ''}${agent.version ? ', version ' + agent.version : ''}`;

    li.append(host, button, id, connected);
    return li;
  }

  function refreshAgentTimes() {
    for (const el of ui.agentList.querySelectorAll('[data-since]')) {
      const ms = Number(el.dataset.since);
      el.textContent = `connected ${since(ms)} (${new Date(ms).toLocaleTimeString()})`;
    }
  }

  // ---- the session ----

  function newSession(id, agentKey) {
    return {
      id,
      agentKey,
      pc: null,
      channel: null,
      stream: null,
      offerSdp: '',
      // Work on the connection runs in order: an offer, then the candidates that came with it.
      queue: Promise.resolve(),
      remoteCandidates: [],  // until the offer is applied
      localCandidates: [],   // until the answer is sent
      answered: false,
      candidatesIn: 0,
      candidatesOut: 0,
      lastStats: null,
      statsTimer: 0,
    };
  }

  function agentName(key) {
    const agent = state.agents.find((a) => a.key === key);
    return agent ? agent.hostname || agent.commonName : key;
  }

  function startSession(agentKey) {
    if (state.session || !applyIceServers()) return false;
    if (!send({ type: 'start', agent: agentKey, iceServers: state.iceServers })) return false;
    say(`Starting a session on ${agentName(agentKey)}...`);
    return true;
  }

  function restartSession() {
    const s = state.session;
    if (!s || !applyIceServers()) return false;
    return send({ type: 'start', sessionId: s.id, iceServers: state.iceServers });
  }

  function stopSession() {
    const s = state.session;
    if (!s) return false;
    send({ type: 'stop', sessionId: s.id });
    endSession('stopped');
    return true;
  }

  function onStarted(message) {
    if (message.restarted) {
      const s = state.session;
      if (!s || s.id !== message.sessionId) return;
      // The agent replaces its side; this one starts over and waits for the new offer.
      closePeer(s);
      Object.assign(s, { remoteCandidates: [], localCandidates: [], answered: false, queue: Promise.resolve() });
      say('Reconnecting: waiting for the agent\'s new offer...');
      render();
      return;
    }
    if (state.session) {
      // Not ours to show: hand it back.
      send({ type: 'stop', sessionId: message.sessionId });
      return;
    }
    state.session = newSession(message.sessionId, message.agent);
    say(`Session ${message.sessionId} started; waiting for the agent's offer...`);
    render();
    renderAgents(state.agents);
  }

  function onSignal(sessionId, signal) {
    const s = state.session;
    if (!s || s.id !== sessionId || !signal || typeof signal !== 'object') return;
    if (signal.kind === 'offer' && typeof signal.sdp === 'string') {
      state.log.offers++;
      s.queue = s.queue.then(() => acceptOffer(s, signal.sdp)).catch((e) => failSession(s, `answer the offer: ${e.message}`));
    } else if (signal.kind === 'ice' && signal.candidate && typeof signal.candidate === 'object') {
      s.candidatesIn++;
      state.log.candidatesIn++;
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
      console.debug('viewer: candidate not added', candidate, e);
    }
  }

  async function acceptOffer(s, sdp) {
    if (state.session !== s) return;
    if (s.pc) {
      closePeer(s);
      s.answered = false;
      s.localCandidates = [];
    }
    s.offerSdp = sdp;
    const pc = new RTCPeerConnection({ iceServers: state.iceServers });
    s.pc = pc;
    pc.ontrack = (e) => onTrack(s, e);
    pc.ondatachannel = (e) => {
      if (e.channel.label !== 'input') return;
      s.channel = e.channel;
      e.channel.onopen = e.channel.onclose = () => render();
    };
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;  // the end of gathering is not signalled
      const signal = { kind: 'ice', candidate: e.candidate.toJSON() };
      if (s.answered) sendCandidate(s, signal);
      else s.localCandidates.push(signal);
    };
    pc.onconnectionstatechange = () => {
      render();
      if (pc.connectionState === 'connected') say(`Connected to ${agentName(s.agentKey)}.`);
      if (pc.connectionState === 'failed') say('The connection to the agent failed.', true);
    };
    pc.oniceconnectionstatechange = render;

    await pc.setRemoteDescription({ type: 'offer', sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (state.session !== s || s.pc !== pc) return;
    send({ type: 'signal', sessionId: s.id, signal: { kind: 'answer', sdp: pc.localDescription.sdp } });
    s.answered = true;
    for (const signal of s.localCandidates.splice(0)) sendCandidate(s, signal);
    for (const candidate of s.remoteCandidates.splice(0)) await addCandidate(s, candidate);
    startStats(s);
    render();
  }

  function sendCandidate(s, signal) {
    if (send({ type: 'signal', sessionId: s.id, signal })) {
      s.candidatesOut++;
      state.log.candidatesOut++;
    }
  }

  function onTrack(s, e) {
    // Play each frame as it comes: the screen is interactive, smoothness matters less than delay.
    if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
    else if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = 0;
    s.stream = e.streams[0] || new MediaStream([e.track]);
    ui.video.srcObject = s.stream;
    ui.video.play().catch(() => {});
    render();
  }

  function closePeer(s) {
    clearInterval(s.statsTimer);
    s.statsTimer = 0;
    if (s.channel) s.channel.onopen = s.channel.onclose = null;
    if (s.pc) {
      s.pc.ontrack = s.pc.ondatachannel = s.pc.onicecandidate = null;
      s.pc.onconnectionstatechange = s.pc.oniceconnectionstatechange = null;
      s.pc.close();
    }
    s.pc = null;
    s.channel = null;
    s.stream = null;
    ui.video.srcObject = null;
  }

  function failSession(s, why) {
    say(`Session ${s.id}: ${why}`, true);
    if (state.session === s) stopSession();
  }

  function endSession(reason) {
    const s = state.session;
    if (!s) return;
    releaseInput();
    closePeer(s);
    state.session = null;
    say(`Session ${s.id} ended: ${reason}.`);
    render();
    renderAgents(state.agents);
  }

  // ---- statistics ----

  function startStats(s) {
    clearInterval(s.statsTimer);
    let previous = null;
    s.statsTimer = setInterval(async () => {
      if (!s.pc) return;
      let video = null;
      try {
        const report = await s.pc.getStats();
        report.forEach((r) => {
          if (r.type === 'inbound-rtp' && r.kind === 'video') video = r;
        });
      } catch {
        return;
      }
      if (!video) return;
      const now = video.timestamp;
      const stats = {
        width: video.frameWidth || 0,
        height: video.frameHeight || 0,
        framesDecoded: video.framesDecoded || 0,
        jitterBufferDelay: video.jitterBufferDelay || 0,
        jitterBufferEmittedCount: video.jitterBufferEmittedCount || 0,
        bytesReceived: video.bytesReceived || 0,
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
      ui.stats.textContent = [...parts, `${stats.framesDecoded} frames decoded`].join(' · ');
    }, kStatsInterval);
  }

  // ---- what the page shows ----

  function render() {
    const s = state.session;
    ui.stop.disabled = !s;
    ui.restart.disabled = !s;
    ui.hint.hidden = !!(s && s.stream);
    if (!s) {
      ui.title.textContent = 'No session';
      ui.sessionState.textContent = '';
      ui.stats.innerHTML = '&nbsp;';
      ui.hint.textContent = 'Choose an agent and press Connect.';
      return;
    }
    ui.title.textContent = `${agentName(s.agentKey)} · session ${s.id}`;
    const parts = [];
    if (!s.pc) parts.push('waiting for the offer');
    else {
      parts.push(`connection ${s.pc.connectionState}`, `ICE ${s.pc.iceConnectionState}`);
      parts.push(`input ${s.channel ? s.channel.readyState : 'not open'}`);
    }
    ui.sessionState.textContent = parts.join(' · ');
    if (!s.stream) ui.hint.textContent = 'Waiting for the agent\'s screen...';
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
    const s = state.session;
    if (!s || !s.channel || s.channel.readyState !== 'open') return false;
    s.channel.send(JSON.stringify(event));
    return true;
  }

  // The position on the remote screen, 0..1 from the first pixel's centre to the last one's, with the
  // letterbox bars of object-fit: contain taken off.
  function screenPosition(clientX, clientY) {
    const video = ui.video;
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

  const kButtonMask = { 0: 1, 1: 4, 2: 2 };  // MouseEvent.button -> MouseEvent.buttons bit

  function onPointer(e) {
    const pos = screenPosition(e.clientX, e.clientY);
    if (!pos) return;
    // A button that changed: pointerdown and pointerup for the first and last, pointermove for chords.
    if (e.button >= 0 && e.button <= 2) {
      const down = (e.buttons & kButtonMask[e.button]) !== 0;
      if (down === input.buttons.has(e.button)) return;
      if (down) {
        input.buttons.add(e.button);
        ui.video.focus({ preventScroll: true });
        ui.video.setPointerCapture(e.pointerId);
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
    if (!state.session) return;
    // Pixels at 100 a notch (what the browser reports for one), lines at 3 a notch, pages at 1.
    const unit = e.deltaMode === WheelEvent.DOM_DELTA_LINE ? kWheelNotch / 3
      : e.deltaMode === WheelEvent.DOM_DELTA_PAGE ? kWheelNotch : kWheelNotch / 100;
    input.wheelX += e.deltaX * unit;
    input.wheelY += e.deltaY * unit;
    requestFrame();
  }

  function onKey(e) {
    if (!state.session || !e.code) return;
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

  function bindInput() {
    const video = ui.video;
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
  }

  // ---- start ----

  ui.stop.addEventListener('click', stopSession);
  ui.restart.addEventListener('click', restartSession);
  ui.ice.addEventListener('change', applyIceServers);
  window.addEventListener('pagehide', () => {
    // The gateway would stop the session anyway once the socket is gone; this is sooner.
    if (state.session) send({ type: 'stop', sessionId: state.session.id });
  });
  setInterval(refreshAgentTimes, 15000);

  bindInput();
  loadIceServers();
  render();
  connect();

  // For tests and for a look from the browser's console.
  window.keltoViewer = Object.freeze({
    get state() { return state; },
    startSession,
    restartSession,
    stopSession,
    screenPosition,
  });
})();
