// The remote-desktop viewer: lists the gateway's agents and, for one, answers the agent's WebRTC offer,
// shows its screen and sends the pointer, wheel and keys back on the agent's "input" data channel.
//
// The gateway's WebSocket carries JSON messages named by "type". The page sends hello (the token,
// always first), start (an agent, or a session of its own to start again), signal and stop; the
// gateway sends agents, started, signal, stopped and error. The agent always offers; the page answers.
'use strict';

(() => {
  const kTokenKey = 'kelto-viewer-token';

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

  let desktop = null;  // the screen session's part, made below

  const state = {
    socket: null,
    authenticated: false,
    refused: false,
    reconnectDelay: 1000,
    agents: [],
    // The one session this page shows, or null (kept by the desktop module).
    get session() { return desktop ? desktop.session : null; },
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

  const ice = KeltoDesktop.iceServersField(ui.ice, say);
  Object.defineProperty(state, 'iceServers', { enumerable: true, get: () => ice.servers });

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
      desktop.end('the connection to the gateway was lost');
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
        // The list also holds recently seen agents; only connected ones can show a screen.
        renderAgents((message.agents || []).filter((a) => a.connected !== false));
        break;
      case 'started':
      case 'signal':
      case 'stopped':
        desktop.onMessage(message);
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

  function agentName(key) {
    const agent = state.agents.find((a) => a.key === key);
    return agent ? agent.hostname || agent.commonName : key;
  }

  desktop = KeltoDesktop.create({
    video: ui.video,
    send,
    say,
    changed: () => {
      render();
      renderAgents(state.agents);
    },
    stats: (text) => {
      if (text) ui.stats.textContent = text;
      else ui.stats.innerHTML = '&nbsp;';
    },
    agentName,
    log: state.log,
  });

  function startSession(agentKey) {
    if (desktop.session || !ice.apply()) return false;
    return desktop.start(agentKey, ice.servers);
  }

  function restartSession() {
    if (!desktop.session || !ice.apply()) return false;
    return desktop.restart(ice.servers);
  }

  const stopSession = () => desktop.stop();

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
    ui.sessionState.textContent = desktop.stateText();
    if (!s.stream) ui.hint.textContent = 'Waiting for the agent\'s screen...';
  }

  // ---- start ----

  ui.stop.addEventListener('click', stopSession);
  ui.restart.addEventListener('click', restartSession);
  setInterval(refreshAgentTimes, 15000);

  ice.apply();
  render();
  connect();

  // For tests and for a look from the browser's console.
  window.keltoViewer = Object.freeze({
    get state() { return state; },
    startSession,
    restartSession,
    stopSession,
    screenPosition: (x, y) => desktop.screenPosition(x, y),
  });
})();
