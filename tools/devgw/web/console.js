// The gateway's console: one page to manage the connected machines. This file is its core: the token
// and the login form, the gateway's one WebSocket (/viewer/ws), the views, the chosen agent, the
// message area and the page's read-only state for whoever watches it (window.keltoConsole). Each view
// lives in its own console_<view>.js and registers with KeltoConsoleApp before the page starts.
//
// Messages are JSON objects named by "type"; the page's binary messages carry the bytes of uploads
// behind a 4-byte big-endian transfer number (a download's bytes go to the browser's own download
// manager, not through this socket). A message the page sends may carry "req"; the gateway's answer or
// error echoes it.
//
// Element ids, stable for tests:
//   login:     login, login-form, login-token, login-submit, login-status
//   frame:     app, tab-agents, tab-jobs, tab-terminal, tab-files, tab-desktop, tab-updates,
//              view-agents, view-jobs, view-terminal, view-files, view-desktop, view-updates,
//              agent-select, gateway-state, logout, message
//   agents:    agents-table, agents-body (rows tr[data-key], td.host, td.device, td.address, td.since,
//              td.role, td.version, td.watchdog, td.state), agents-empty, agent-title, agent-summary,
//              plot-cpu, plot-mem, plot-disks, metric-cpu, metric-mem, metric-disks
//   jobs:      job-form, job-command, job-run, job-form-status, job-list (li[data-job-id]), job-empty,
//              job-title, job-state, job-exit, job-cancel, job-output
//   terminal:  term-form, term-shell, term-open, term-list (li[data-session-id] button), term-status,
//              term-stop, term-stage (one .term-box[data-session-id] per terminal), term-hint
//   files:     files-roots (button[data-root]), files-form, files-up, files-path, files-go,
//              files-upload-file, files-upload, files-status, files-table, files-body (tr[data-name],
//              button.open on folders, button.download on files), files-sort-name, files-sort-size,
//              files-sort-time (data-dir asc|desc on the active one), files-empty,
//              transfer-list (li[data-transfer] with progress, .bytes, .speed, .state, button.cancel),
//              transfer-empty
//   desktop:   desktop-connect, desktop-restart, desktop-stop, desktop-title, desktop-state, desktop-ice,
//              desktop-stats, desktop-video, desktop-hint
//   updates:   update-file, update-upload, update-upload-progress, update-upload-status, update-build,
//              update-build-info, update-agent, update-form, update-kind, update-version, update-sig,
//              update-offer, update-commit, update-status, update-devices, update-devices-body
//              (tr[data-device]), update-devices-empty
'use strict';

window.KeltoConsoleApp = (() => {
  const kTokenKey = 'kelto-viewer-token';  // shared with the viewer: one token for both pages
  const kMaxErrors = 50;
  const kViews = ['agents', 'jobs', 'terminal', 'files', 'desktop', 'updates'];

  const $ = (id) => document.getElementById(id);

  // What the page knows; views keep their own parts here as plain data, so that a copy of it is what
  // window.keltoConsole shows.
  const state = {
    gateway: 'connecting',   // connecting, connected, disconnected, refused, no token
    authenticated: false,
    view: 'agents',
    agents: [],
    selected: '',            // the chosen agent's key
    errors: [],
  };

  const handlers = new Map();       // message type -> functions
  const lifecycle = { agents: [], selected: [], connected: [], lost: [], view: [] };
  const pending = new Map();        // req -> function taking the error message
  const snapshots = [];             // views' extra read-only parts
  let reqCount = 0;
  let socket = null;
  let reconnectDelay = 1000;

  // ---- registration by the views ----

  function on(type, fn) {
    if (!handlers.has(type)) handlers.set(type, []);
    handlers.get(type).push(fn);
  }
  const onAgents = (fn) => lifecycle.agents.push(fn);
  const onSelected = (fn) => lifecycle.selected.push(fn);
  const onConnected = (fn) => lifecycle.connected.push(fn);
  const onLost = (fn) => lifecycle.lost.push(fn);
  const onView = (fn) => lifecycle.view.push(fn);
  const addSnapshot = (fn) => snapshots.push(fn);

  function emit(list, ...args) {
    for (const fn of list) {
      try {
        fn(...args);
      } catch (e) {
        console.error(e);
        noteError(`console: ${e.message}`);
      }
    }
  }

  // ---- the message area ----

  function noteError(text) {
    state.errors.push(text);
    if (state.errors.length > kMaxErrors) state.errors.shift();
  }

  function say(text, isError = false) {
    const message = $('message');
    message.textContent = text;
    message.title = text;
    message.classList.toggle('error', isError);
    if (isError) noteError(text);
  }

  // ---- the socket ----

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN && state.authenticated) {
      socket.send(JSON.stringify(message));
      return true;
    }
    return false;
  }

  // Sends a message with a fresh req; onError gets the gateway's error text for it. Null when the
  // socket is not open.
  function request(message, onError) {
    const req = `r${++reqCount}`;
    if (!send({ ...message, req })) {
      say('Not connected to the gateway.', true);
      return null;
    }
    if (onError) pending.set(req, onError);
    return req;
  }

  // Settles a req whose answer came (its error handler is no longer wanted).
  const settle = (req) => pending.delete(req);

  function sendBinary(transfer, bytes) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return false;
    const framed = new Uint8Array(4 + bytes.byteLength);
    new DataView(framed.buffer).setUint32(0, transfer >>> 0, false);
    framed.set(new Uint8Array(bytes.buffer || bytes, bytes.byteOffset || 0, bytes.byteLength), 4);
    socket.send(framed);
    return true;
  }

  const bufferedAmount = () => (socket ? socket.bufferedAmount : 0);

  function setGatewayState(text, kind) {
    state.gateway = text;
    const pill = $('gateway-state');
    pill.textContent = text;
    pill.className = 'pill' + (kind ? ' ' + kind : '');
  }

  // ---- token and login ----

  function takeToken() {
    const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
    if (match) {
      sessionStorage.setItem(kTokenKey, decodeURIComponent(match[1]));
      // Out of the address bar, so it is not shared with a screenshot or a bookmark.
      history.replaceState(null, '', location.pathname + location.search);
    }
    return sessionStorage.getItem(kTokenKey) || '';
  }

  function showLogin(status, isError) {
    $('app').hidden = true;
    $('login').hidden = false;
    const line = $('login-status');
    line.textContent = status || '';
    line.classList.toggle('error', !!isError);
    $('login-token').focus();
  }

  function onLoginSubmit(e) {
    e.preventDefault();
    const token = $('login-token').value.trim();
    if (!token) {
      showLogin('Type the token.', true);
      return;
    }
    sessionStorage.setItem(kTokenKey, token);
    $('login-token').value = '';
    connect();
  }

  function logout() {
    sessionStorage.removeItem(kTokenKey);
    const s = socket;
    socket = null;
    if (s) s.close(1000, 'signed out');
    lose('signed out');
    setGatewayState('no token', 'bad');
    showLogin('Signed out.');
  }

  function connect() {
    const token = takeToken();
    if (!token) {
      setGatewayState('no token', 'bad');
      showLogin('');
      return;
    }
    if (socket) return;
    setGatewayState('connecting');
    if (!state.authenticated) showLogin('Connecting to the gateway...');
    $('login-submit').disabled = true;
    const ws = new WebSocket(`wss://${location.host}/viewer/ws`);
    socket = ws;
    ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', token }));
    ws.onmessage = (e) => {
      if (socket !== ws) return;
      let message;
      try {
        message = JSON.parse(e.data);
      } catch {
        noteError('console: a message from the gateway is not JSON');
        return;
      }
      if (message && typeof message === 'object') onMessage(message);
    };
    ws.onclose = (e) => {
      if (socket !== ws) return;
      socket = null;
      $('login-submit').disabled = false;
      const wasIn = state.authenticated;
      lose('the connection to the gateway was lost');
      if (e.code === 1008) {
        sessionStorage.removeItem(kTokenKey);
        setGatewayState('refused', 'bad');
        const why = e.reason || 'wrong login token';
        noteError(`gateway refused the page: ${why}`);
        showLogin(`The gateway refused the token: ${why}.`, true);
        return;
      }
      setGatewayState('disconnected', 'bad');
      const delay = reconnectDelay;
      reconnectDelay = Math.min(delay * 2, 10000);
      const text = `Connection to the gateway lost; trying again in ${delay / 1000} s.`;
      if (wasIn) say(text, true);
      else showLogin(text, true);
      setTimeout(connect, delay);
    };
  }

  // Everything that lived on the socket is gone with it (the gateway stops it on its side).
  function lose(reason) {
    const wasIn = state.authenticated;
    state.authenticated = false;
    pending.clear();
    if (wasIn) emit(lifecycle.lost, reason);
  }

  function onMessage(message) {
    if (message.type === 'agents' && !state.authenticated) {
      state.authenticated = true;
      reconnectDelay = 1000;
      setGatewayState('connected', 'good');
      $('login').hidden = true;
      $('app').hidden = false;
      say('Connected to the gateway.');
      emit(lifecycle.connected);
      showView(state.view);
    }
    if (!state.authenticated) return;
    if (message.type === 'agents') {
      setAgents(Array.isArray(message.agents) ? message.agents : []);
      return;
    }
    if (message.type === 'error') {
      const text = `Gateway: ${message.error || 'unknown error'}`;
      say(text, true);
      if (typeof message.req === 'string' && pending.has(message.req)) {
        const fn = pending.get(message.req);
        pending.delete(message.req);
        emit([fn], message.error || '', message);
      }
    } else if (typeof message.req === 'string') {
      settle(message.req);
    }
    emit(handlers.get(message.type) || [], message);
  }

  // ---- agents and the chosen one ----

  function setAgents(agents) {
    state.agents = agents;
    const chosen = agents.find((a) => a.key === state.selected);
    if (chosen && !chosen.connected && chosen.deviceId) {
      // The chosen machine came back (a restart, a reconnect): its new session is the chosen one now.
      const back = agents.find((a) => a.connected && a.deviceId === chosen.deviceId && a.role === chosen.role);
      if (back) state.selected = back.key;
    }
    if (!chosen) state.selected = '';
    if (!state.selected) {
      const first = agents.find((a) => a.connected);
      if (first) state.selected = first.key;
    }
    renderPicker();
    emit(lifecycle.agents, agents);
    emit(lifecycle.selected, state.selected);
  }

  const agent = (key) => state.agents.find((a) => a.key === key) || null;
  const selectedAgent = () => agent(state.selected);

  function agentName(key) {
    const a = agent(key);
    return a ? a.hostname || a.commonName || key : key;
  }

  function select(key) {
    if (state.selected === key) return;
    state.selected = key;
    renderPicker();
    emit(lifecycle.selected, key);
  }

  function renderPicker() {
    const picker = $('agent-select');
    const options = state.agents.map((a) => {
      const option = document.createElement('option');
      option.value = a.key;
      const role = a.role && a.role !== 'incumbent' ? ` (${a.role})` : '';
      // The host name alone may be shared by several machines; the device id's start tells them apart.
      const id = a.deviceId ? ` · ${a.deviceId.slice(0, 8)}` : '';
      option.textContent = `${a.hostname || a.commonName || a.key}${id}${role}${a.connected ? '' : ' (gone)'}`;
      return option;
    });
    if (!options.length) {
      const none = document.createElement('option');
      none.value = '';
      none.textContent = 'no agent';
      options.push(none);
    }
    picker.replaceChildren(...options);
    picker.value = state.selected;
  }

  // The chosen agent when it is connected; otherwise says why not and gives null.
  function connectedSelection(what) {
    const a = selectedAgent();
    if (!a) {
      say(`${what}: choose an agent first.`, true);
      return null;
    }
    if (!a.connected) {
      say(`${what}: ${agentName(a.key)} is not connected.`, true);
      return null;
    }
    return a;
  }

  // ---- views ----

  function showView(name) {
    if (!kViews.includes(name)) return;
    state.view = name;
    for (const v of kViews) {
      $(`view-${v}`).hidden = v !== name;
      $(`tab-${v}`).setAttribute('aria-selected', String(v === name));
    }
    emit(lifecycle.view, name);
  }

  // ---- figures ----

  function formatBytes(n) {
    if (!Number.isFinite(n)) return '';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let i = 0;
    let v = n;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return i === 0 ? `${v} B` : `${v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)} ${units[i]}`;
  }

  function formatTime(ms) {
    if (!ms) return '';
    const d = new Date(ms);
    const today = new Date();
    return d.toDateString() === today.toDateString() ? d.toLocaleTimeString() : d.toLocaleString();
  }

  function ago(ms) {
    const seconds = Math.max(0, Math.round((Date.now() - ms) / 1000));
    if (seconds < 60) return `${seconds} s ago`;
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return `${minutes} min ago`;
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return `${hours} h ${minutes % 60} min ago`;
    return `${Math.floor(hours / 24)} days ago`;
  }

  function element(tag, props = {}, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') el.className = v;
      else if (k === 'data') Object.assign(el.dataset, v);
      else if (k === 'text') el.textContent = v;
      else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else el[k] = v;
    }
    el.append(...children.filter((c) => c != null));
    return el;
  }

  // ---- start ----

  function start() {
    $('login-form').addEventListener('submit', onLoginSubmit);
    $('logout').addEventListener('click', logout);
    for (const v of kViews) $(`tab-${v}`).addEventListener('click', () => showView(v));
    $('agent-select').addEventListener('change', (e) => select(e.target.value));
    renderPicker();
    connect();
  }
  document.addEventListener('DOMContentLoaded', start);

  // For tests and for a look from the browser's console: a copy of the page's state, never the state.
  window.keltoConsole = Object.freeze({
    get state() {
      const copy = JSON.parse(JSON.stringify(state));
      for (const fn of snapshots) Object.assign(copy, JSON.parse(JSON.stringify(fn())));
      return copy;
    },
  });

  return Object.freeze({
    state,
    $,
    on,
    onAgents,
    onSelected,
    onConnected,
    onLost,
    onView,
    addSnapshot,
    send,
    request,
    settle,
    sendBinary,
    bufferedAmount,
    say,
    noteError,
    agent,
    agentName,
    selectedAgent,
    connectedSelection,
    select,
    showView,
    formatBytes,
    formatTime,
    ago,
    element,
  });
})();
