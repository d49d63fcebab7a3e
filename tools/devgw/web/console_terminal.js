// The console's Terminal view: interactive shells on the chosen agent in xterm.js, sized to the page
// (each change of size goes to the agent as term_resize), with a stop and the shell's exit shown.
'use strict';

(() => {
  const app = window.KeltoConsoleApp;
  const { $, element } = app;
  const kMaxTerminals = 8;

  // Terminals in the order they were opened: {req, sessionId, agent, agentName, shell, state, exitCode,
  // reason, cols, rows, bytesIn, bytesOut, resizes}, with the xterm parts kept beside in `views`.
  // state: starting, open, stopping, exited, ended, failed.
  const terminals = [];
  const views = new Map();  // terminal -> {term, fit, box}
  let current = null;

  app.addSnapshot(() => ({
    terminals: terminals.map((t) => ({
      sessionId: t.sessionId, agent: t.agent, shell: t.shell, state: t.state, exitCode: t.exitCode,
      reason: t.reason, cols: t.cols, rows: t.rows, bytesIn: t.bytesIn, bytesOut: t.bytesOut, resizes: t.resizes,
      // What the terminal shows, for a look without a screenshot: the lines in its buffer.
      screen: screenText(t),
    })),
  }));

  const live = (t) => t.state === 'starting' || t.state === 'open' || t.state === 'stopping';
  const bySession = (id) => terminals.find((t) => t.sessionId === id) || null;

  function screenText(t) {
    const v = views.get(t);
    if (!v) return '';
    const buffer = v.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    while (lines.length && !lines[lines.length - 1]) lines.pop();
    return lines.join('\n');
  }

  function makeView(t) {
    const box = element('div', { class: 'term-box', data: { sessionId: '' } });
    $('term-stage').append(box);
    const term = new Terminal({
      cursorBlink: true,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", monospace',
      fontSize: 13,
      scrollback: 5000,
      theme: { background: '#000000', foreground: '#e3e6eb' },
    });
    const fit = new FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(box);
    const v = { term, fit, box };
    views.set(t, v);
    term.onData((data) => {
      if (t.state !== 'open') return;
      if (app.send({ type: 'term_input', sessionId: t.sessionId, data })) t.bytesOut += data.length;
    });
    term.onResize(({ cols, rows }) => {
      if (cols === t.cols && rows === t.rows) return;
      t.cols = cols;
      t.rows = rows;
      if (t.state === 'open') sendSize(t);
      renderStatus();
    });
    return v;
  }

  function fitCurrent() {
    if (!current || $('view-terminal').hidden) return;
    const v = views.get(current);
    if (!v) return;
    try {
      v.fit.fit();
    } catch {
      // A box without a size yet: the next resize fits it.
    }
  }

  function open(e) {
    e.preventDefault();
    const a = app.connectedSelection('Open a terminal');
    if (!a) return;
    if (terminals.filter(live).length >= kMaxTerminals) {
      app.say(`Open a terminal: ${kMaxTerminals} are open already; stop one first.`, true);
      return;
    }
    const shell = $('term-shell').value.trim();
    const t = {
      req: '', sessionId: '', agent: a.key, agentName: app.agentName(a.key), shell, state: 'starting',
      exitCode: null, reason: '', cols: 80, rows: 24, bytesIn: 0, bytesOut: 0, resizes: 0,
    };
    terminals.push(t);
    show(t);
    const v = views.get(t);
    t.cols = v.term.cols;
    t.rows = v.term.rows;
    // The size the agent was last told; a change while the terminal starts is sent once it is open.
    t.agentSize = `${t.cols}x${t.rows}`;
    const message = { type: 'term_start', agent: a.key, cols: t.cols, rows: t.rows };
    if (shell) message.shell = shell;
    const req = app.request(message, (error) => {
      t.state = 'failed';
      t.reason = error;
      v.term.write(`\r\n\x1b[31m[${error}]\x1b[0m\r\n`);
      render();
    });
    if (!req) {
      t.state = 'failed';
      t.reason = 'not connected to the gateway';
    }
    t.req = req || '';
    render();
  }

  function stop() {
    const t = current;
    if (!t || t.state !== 'open') return;
    if (!app.send({ type: 'term_stop', sessionId: t.sessionId })) return;
    t.state = 'stopping';
    render();
  }

  function show(t) {
    current = t;
    if (t && !views.has(t)) makeView(t);
    for (const [other, v] of views) v.box.hidden = other !== t;
    render();
    fitCurrent();
    if (t && views.has(t) && !$('view-terminal').hidden) views.get(t).term.focus();
  }

  function ended(t, text) {
    const v = views.get(t);
    if (v) v.term.write(`\r\n\x1b[33m[${text}]\x1b[0m\r\n`);
    render();
  }

  // Tells the agent the terminal's size when it differs from what the agent was told last.
  function sendSize(t) {
    const size = `${t.cols}x${t.rows}`;
    if (size === t.agentSize) return;
    if (app.send({ type: 'term_resize', sessionId: t.sessionId, cols: t.cols, rows: t.rows })) {
      t.agentSize = size;
      t.resizes++;
    }
  }

  // ---- messages ----

  app.on('term_started', (m) => {
    const t = terminals.find((x) => x.req && x.req === m.req);
    if (!t || t.state !== 'starting') return;
    t.sessionId = String(m.sessionId || '');
    t.state = 'open';
    const v = views.get(t);
    if (v) v.box.dataset.sessionId = t.sessionId;
    // The page may have changed size while the gateway was answering.
    sendSize(t);
    app.say(`Terminal ${t.sessionId} open on ${t.agentName}.`);
    render();
  });

  app.on('term_output', (m) => {
    const t = bySession(m.sessionId);
    if (!t || typeof m.data !== 'string') return;
    t.bytesIn += m.data.length;
    const v = views.get(t);
    if (v) v.term.write(m.data);
  });

  app.on('term_exit', (m) => {
    const t = bySession(m.sessionId);
    if (!t || !live(t)) return;
    t.state = 'exited';
    t.exitCode = Number.isFinite(m.exitCode) ? m.exitCode : null;
    app.say(`Terminal ${t.sessionId} on ${t.agentName} exited with code ${t.exitCode}.`);
    ended(t, `exited with code ${t.exitCode}`);
  });

  app.on('term_ended', (m) => {
    const t = bySession(m.sessionId);
    if (!t || !live(t)) return;
    t.state = 'ended';
    t.reason = m.reason || 'ended';
    app.say(`Terminal ${t.sessionId} on ${t.agentName} ended: ${t.reason}.`);
    ended(t, `ended: ${t.reason}`);
  });

  app.on('error', (m) => {
    const t = m.sessionId ? bySession(m.sessionId) : null;
    if (t && t.state === 'stopping') {
      t.state = 'open';
      render();
    }
  });

  // The gateway stops the page's terminals when the page goes.
  app.onLost((reason) => {
    for (const t of terminals) {
      if (!live(t)) continue;
      t.state = 'ended';
      t.reason = reason;
      ended(t, `ended: ${reason}`);
    }
  });

  app.onView((view) => {
    if (view !== 'terminal') return;
    // A box hidden until now has its size only now.
    requestAnimationFrame(() => {
      fitCurrent();
      if (current && views.has(current)) views.get(current).term.focus();
    });
  });

  // ---- what the view shows ----

  function describe(t) {
    switch (t.state) {
      case 'starting': return 'starting';
      case 'open': return 'open';
      case 'stopping': return 'stopping';
      case 'exited': return `exited with code ${t.exitCode}`;
      case 'ended': return `ended: ${t.reason}`;
      default: return `failed: ${t.reason}`;
    }
  }

  function renderStatus() {
    const t = current;
    $('term-status').textContent = t
      ? `${t.agentName}${t.sessionId ? ' · ' + t.sessionId : ''} · ${t.shell || 'default shell'} · ${t.cols}×${t.rows} · ${describe(t)}`
      : '';
  }

  function render() {
    const chips = terminals.map((t, i) => element('li',
      { class: `${t === current ? 'current' : ''} ${live(t) ? '' : 'ended'}`, data: { sessionId: t.sessionId } },
      element('button', { type: 'button', text: `${i + 1} ${t.agentName}`, title: describe(t), onclick: () => show(t) })));
    $('term-list').replaceChildren(...chips);
    $('term-stop').disabled = !current || current.state !== 'open';
    $('term-hint').hidden = terminals.length > 0;
    renderStatus();
  }

  $('term-form').addEventListener('submit', open);
  $('term-stop').addEventListener('click', stop);
  new ResizeObserver(() => fitCurrent()).observe($('term-stage'));
  render();
})();
