// The console's Desktop view: the chosen agent's screen, through the same session code as the viewer
// (desktop.js).
'use strict';

(() => {
  const app = window.KeltoConsoleApp;
  const { $ } = app;
  const kIceKey = 'kelto-viewer-ice-servers';  // shared with the viewer

  const log = { offers: 0, candidatesIn: 0, candidatesOut: 0 };
  let iceServers = [];

  const desktop = KeltoDesktop.create({
    video: $('desktop-video'),
    send: app.send,
    say: app.say,
    changed: render,
    stats: (text) => {
      if (text) $('desktop-stats').textContent = text;
      else $('desktop-stats').innerHTML = '&nbsp;';
    },
    agentName: app.agentName,
    log,
  });

  app.addSnapshot(() => {
    const s = desktop.session;
    return {
      desktop: {
        ...log,
        session: s ? {
          id: s.id,
          agent: s.agentKey,
          connection: s.pc ? s.pc.connectionState : 'none',
          channel: s.channel ? s.channel.readyState : 'none',
          videoWidth: $('desktop-video').videoWidth,
          videoHeight: $('desktop-video').videoHeight,
          framesDecoded: s.lastStats ? s.lastStats.framesDecoded : 0,
        } : null,
      },
    };
  });

  function applyIceServers() {
    const input = $('desktop-ice');
    try {
      const value = JSON.parse(input.value.trim() || '[]');
      if (!Array.isArray(value)) throw new Error('not an array');
      iceServers = value;
      input.classList.remove('invalid');
      localStorage.setItem(kIceKey, input.value);
      return true;
    } catch (e) {
      input.classList.add('invalid');
      app.say(`ICE servers: want a JSON array of RTCIceServer objects (${e.message})`, true);
      return false;
    }
  }

  function connect() {
    const a = app.connectedSelection('Connect to the screen');
    if (!a || desktop.session || !applyIceServers()) return;
    desktop.start(a.key, iceServers);
  }

  function render() {
    const s = desktop.session;
    const a = app.selectedAgent();
    $('desktop-connect').disabled = !!s || !a || !a.connected;
    $('desktop-stop').disabled = !s;
    $('desktop-restart').disabled = !s;
    $('desktop-hint').hidden = !!(s && s.stream);
    if (!s) {
      $('desktop-title').textContent = a ? `${app.agentName(a.key)}: no session` : 'No session';
      $('desktop-state').textContent = '';
      $('desktop-hint').textContent = a ? 'Press Connect to see this agent\'s screen.' : 'Choose an agent and press Connect.';
      return;
    }
    $('desktop-title').textContent = `${app.agentName(s.agentKey)} · session ${s.id}`;
    const parts = [];
    if (!s.pc) parts.push('waiting for the offer');
    else {
      parts.push(`connection ${s.pc.connectionState}`, `ICE ${s.pc.iceConnectionState}`);
      parts.push(`input ${s.channel ? s.channel.readyState : 'not open'}`);
    }
    $('desktop-state').textContent = ` · ${parts.join(' · ')}`;
    if (!s.stream) $('desktop-hint').textContent = 'Waiting for the agent\'s screen...';
  }

  for (const type of ['started', 'signal', 'stopped']) app.on(type, (m) => desktop.onMessage(m));
  app.onLost((reason) => desktop.end(reason));
  app.onAgents(render);
  app.onSelected(render);

  $('desktop-connect').addEventListener('click', connect);
  $('desktop-stop').addEventListener('click', () => desktop.stop());
  $('desktop-restart').addEventListener('click', () => {
    if (applyIceServers()) desktop.restart(iceServers);
  });
  $('desktop-ice').addEventListener('change', applyIceServers);
  const saved = localStorage.getItem(kIceKey);
  if (saved !== null) $('desktop-ice').value = saved;
  iceServers = (() => {
    try {
      const v = JSON.parse($('desktop-ice').value || '[]');
      return Array.isArray(v) ? v : [];
    } catch {
      return [];
    }
  })();
  render();
})();
