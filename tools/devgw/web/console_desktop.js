// The console's Desktop view: the chosen agent's screen, through the same session code as the viewer
// (desktop.js).
'use strict';

(() => {
  const app = window.KeltoConsoleApp;
  const { $ } = app;

  const log = { offers: 0, candidatesIn: 0, candidatesOut: 0 };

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

  const ice = KeltoDesktop.iceServersField($('desktop-ice'), app.say);

  function connect() {
    const a = app.connectedSelection('Connect to the screen');
    if (!a || desktop.session || !ice.apply()) return;
    desktop.start(a.key, ice.servers);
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
    $('desktop-state').textContent = ` · ${desktop.stateText()}`;
    if (!s.stream) $('desktop-hint').textContent = 'Waiting for the agent\'s screen...';
  }

  for (const type of ['started', 'signal', 'stopped']) app.on(type, (m) => desktop.onMessage(m));
  app.onLost((reason) => desktop.end(reason));
  app.onAgents(render);
  app.onSelected(render);

  $('desktop-connect').addEventListener('click', connect);
  $('desktop-stop').addEventListener('click', () => desktop.stop());
  $('desktop-restart').addEventListener('click', () => {
    if (ice.apply()) desktop.restart(ice.servers);
  });
  render();
})();
