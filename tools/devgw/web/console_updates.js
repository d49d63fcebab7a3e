// The console's Updates view: builds uploaded to the gateway, offered to the chosen agent as an agent
// or a watchdog update and committed, and per device the incumbent and candidate sessions with their
// versions (a candidate is on probation while it is connected).
'use strict';

(() => {
  const app = window.KeltoConsoleApp;
  const transfers = window.KeltoConsoleTransfers;
  const { $, element } = app;

  const builds = [];      // {build, name, size, sha256, url}, newest first
  const actions = [];     // {what, agent, kind, version, build, state (sent, done, failed), error}
  let uploading = null;   // the build transfer under way

  app.addSnapshot(() => ({
    builds: builds.slice(),
    updates: actions.map((a) => ({ ...a, req: undefined })),
  }));

  function status(text, isError = false) {
    const line = $('update-status');
    line.textContent = text;
    line.classList.toggle('state-bad', isError);
    if (isError) app.noteError(text);
  }

  // ---- builds ----

  function uploadBuild() {
    const file = $('update-file').files[0];
    if (!file || uploading) return;
    const t = transfers.upload('build', file, { agentName: 'gateway', path: '' }, { type: 'build_upload', name: file.name }, (done) => {
      if (uploading === done) uploading = null;
      $('update-upload-status').textContent = done.state === 'done'
        ? `${done.name}: ${app.formatBytes(done.bytes)} sent; waiting for the gateway to store it...`
        : `${done.name}: ${transfers.describe(done)}`;
      $('update-upload-status').classList.toggle('state-bad', done.state === 'failed');
      renderUpload();
    });
    if (!t) return;
    uploading = t;
    $('update-upload-status').textContent = `Uploading ${file.name}...`;
    $('update-upload-status').classList.remove('state-bad');
    renderUpload();
  }

  function renderUpload() {
    const t = uploading;
    const progress = $('update-upload-progress');
    progress.hidden = !t;
    if (t) {
      progress.max = Math.max(1, t.size);
      progress.value = Math.min(t.bytes, t.size);
      const speed = t.speed > 0 ? ` · ${app.formatBytes(Math.round(t.speed))}/s` : '';
      $('update-upload-status').textContent = `${t.name}: ${app.formatBytes(t.bytes)} of ${app.formatBytes(t.size)}${speed}`;
    }
    $('update-upload').disabled = !$('update-file').files[0] || !!t;
  }

  app.on('build_stored', (m) => {
    if (typeof m.build !== 'string') return;
    const entry = { build: m.build, name: m.name || '', size: Number(m.size) || 0, sha256: m.sha256 || m.build, url: m.url || '' };
    const old = builds.findIndex((b) => b.build === entry.build);
    if (old >= 0) builds.splice(old, 1);
    builds.unshift(entry);
    $('update-upload-status').textContent = `${entry.name} stored as ${entry.build.slice(0, 12)}...`;
    $('update-file').value = '';
    renderBuilds(entry.build);
    renderUpload();
  });

  function renderBuilds(chosen) {
    const select = $('update-build');
    const keep = chosen || select.value;
    const options = builds.map((b) => element('option', { value: b.build, text: `${b.name || 'build'} · ${app.formatBytes(b.size)} · ${b.build.slice(0, 12)}` }));
    if (!options.length) options.push(element('option', { value: '', text: 'none yet: upload one' }));
    select.replaceChildren(...options);
    if (builds.some((b) => b.build === keep)) select.value = keep;
    renderBuildInfo();
  }

  function renderBuildInfo() {
    const b = builds.find((x) => x.build === $('update-build').value);
    $('update-build-info').textContent = b ? `sha256 ${b.sha256}\n${b.url}` : '';
    $('update-build-info').title = b ? b.url : '';
  }

  // ---- offer and commit ----

  function offer(e) {
    e.preventDefault();
    const a = app.connectedSelection('Offer an update');
    if (!a) return;
    const build = $('update-build').value;
    const version = $('update-version').value.trim();
    const sig = $('update-sig').value.replace(/\s+/g, '');
    const kind = $('update-kind').value;
    const missing = [!build && 'a build', !version && 'a version', !sig && 'a signature'].filter(Boolean);
    if (missing.length) {
      status(`Offer: give ${missing.join(', ')}.`, true);
      return;
    }
    if (!/^[A-Za-z0-9+/]+={0,2}$/.test(sig)) {
      status('Offer: the signature is not base64.', true);
      return;
    }
    const action = { what: 'offer', agent: a.key, kind, version, build, state: 'sent', error: '', req: '' };
    action.req = app.request({ type: 'update_offer', agent: a.key, kind, build, version, sig }, (error) => {
      action.state = 'failed';
      action.error = error;
      status(`Offer ${kind} update ${version} to ${app.agentName(a.key)}: ${error}`, true);
    }) || '';
    if (!action.req) return;
    actions.push(action);
    status(`Offering ${kind} update ${version} to ${app.agentName(a.key)}...`);
  }

  function commit() {
    const a = app.connectedSelection('Commit an update');
    if (!a) return;
    const kind = $('update-kind').value;
    const action = { what: 'commit', agent: a.key, kind, version: '', build: '', state: 'sent', error: '', req: '' };
    action.req = app.request({ type: 'update_commit', agent: a.key, kind }, (error) => {
      action.state = 'failed';
      action.error = error;
      status(`Commit the ${kind} update on ${app.agentName(a.key)}: ${error}`, true);
    }) || '';
    if (!action.req) return;
    actions.push(action);
    status(`Committing the ${kind} update on ${app.agentName(a.key)}...`);
  }

  app.on('update_sent', (m) => {
    const action = actions.find((x) => x.req === m.req);
    if (action) action.state = 'done';
    status(`Offered the ${m.kind} update ${m.version} to ${app.agentName(m.agent)}; its slots show below as it goes.`);
  });

  app.on('update_committed', (m) => {
    const action = actions.find((x) => x.req === m.req);
    if (action) action.state = 'done';
    status(`Sent the ${m.kind} commit to ${app.agentName(m.agent)}.`);
  });

  // ---- slots per device ----

  function latest(sessions) {
    // The connected one first, else the one seen last.
    return sessions.slice().sort((a, b) => (b.connected - a.connected) || (b.connectedAt - a.connectedAt))[0] || null;
  }

  function slotText(a) {
    if (!a) return '';
    const parts = [a.version || 'version ?'];
    if (a.watchdogVersion) parts.push(`watchdog ${a.watchdogVersion}`);
    parts.push(a.connected ? 'connected' : `gone ${app.ago(a.disconnectedAt || a.connectedAt)}`);
    return parts.join(' · ');
  }

  function renderDevices() {
    const devices = new Map();
    for (const a of app.state.agents) {
      const id = a.deviceId || a.commonName || a.key;
      if (!devices.has(id)) devices.set(id, []);
      devices.get(id).push(a);
    }
    const rows = [...devices].map(([id, sessions]) => {
      const incumbent = latest(sessions.filter((s) => s.role !== 'candidate'));
      const candidate = latest(sessions.filter((s) => s.role === 'candidate'));
      let stateText = 'no candidate';
      let cls = '';
      if (candidate && candidate.connected) {
        stateText = 'candidate on probation';
        cls = 'state-warn';
      } else if (candidate) {
        stateText = 'candidate gone';
        cls = 'gone';
      }
      const host = (incumbent || candidate).hostname || (incumbent || candidate).commonName || '';
      const chosen = sessions.some((s) => s.key === app.state.selected);
      return element('tr', { class: chosen ? 'current' : '', data: { device: id } },
        element('td', { class: 'device mono', text: id, title: id }),
        element('td', { class: 'host', text: host }),
        element('td', { class: `incumbent mono ${incumbent && !incumbent.connected ? 'gone' : ''}`, text: slotText(incumbent),
          title: incumbent ? `session ${incumbent.key}, role ${incumbent.role || '(none)'}` : '' }),
        element('td', { class: `candidate mono ${candidate && !candidate.connected ? 'gone' : ''}`, text: slotText(candidate),
          title: candidate ? `session ${candidate.key}` : '' }),
        element('td', { class: `state ${cls}`, text: stateText }));
    });
    $('update-devices-body').replaceChildren(...rows);
    $('update-devices-empty').hidden = rows.length > 0;
  }

  function renderAgent() {
    const a = app.selectedAgent();
    $('update-agent').textContent = a ? `${app.agentName(a.key)}${a.role ? ` (${a.role})` : ''}` : 'no agent';
    const usable = !!(a && a.connected);
    $('update-offer').disabled = !usable;
    $('update-commit').disabled = !usable;
  }

  app.onAgents(() => {
    renderDevices();
    renderAgent();
  });
  app.onSelected(() => {
    renderDevices();
    renderAgent();
  });
  transfers.onRender(() => {
    if (uploading) renderUpload();
  });

  $('update-file').addEventListener('change', renderUpload);
  $('update-upload').addEventListener('click', uploadBuild);
  $('update-build').addEventListener('change', renderBuildInfo);
  $('update-form').addEventListener('submit', offer);
  $('update-commit').addEventListener('click', commit);
  renderBuilds();
  renderDevices();
  renderAgent();
  renderUpload();
})();
