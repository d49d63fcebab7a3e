// The console's Agents view: the connected and recently seen agents, and live plots of the chosen
// one's CPU, memory and disks from its heartbeats' metrics.
'use strict';

(() => {
  const app = window.KeltoConsoleApp;
  const { $, element } = app;
  const kSamples = 300;  // per agent, as many as the gateway keeps
  const kColours = ['#3d8bfd', '#3fb97a', '#d9a53a', '#c678dd', '#e5534b', '#56b6c2', '#e06c75', '#98c379'];

  // Per agent key: the samples held, as columns for the plots.
  const series = new Map();
  const counts = { metrics: {}, samples: {}, plotFrames: 0 };
  const plots = { cpu: null, mem: null, disks: null, disksKey: '', agent: '' };

  app.addSnapshot(() => ({
    metricsCounts: counts.metrics,
    metricsSamples: counts.samples,
    plotFrames: counts.plotFrames,
  }));

  function seriesOf(key) {
    let s = series.get(key);
    if (!s) {
      s = { at: [], cpu: [], memUsed: [], memTotal: [], disks: new Map(), last: null };
      series.set(key, s);
    }
    return s;
  }

  function addSample(key, at, metrics) {
    if (!metrics || typeof metrics !== 'object' || !Number.isFinite(at)) return;
    const s = seriesOf(key);
    // Keep time order: a sample older than the last one held is a repeat.
    if (s.at.length && at / 1000 <= s.at[s.at.length - 1]) return;
    const n = s.at.length;
    s.at.push(at / 1000);
    s.cpu.push(Number.isFinite(metrics.cpuPercent) ? metrics.cpuPercent : null);
    s.memUsed.push(Number.isFinite(metrics.memUsedBytes) ? metrics.memUsedBytes : null);
    s.memTotal.push(Number.isFinite(metrics.memTotalBytes) ? metrics.memTotalBytes : null);
    const seen = new Set();
    for (const d of Array.isArray(metrics.disks) ? metrics.disks : []) {
      if (!d || typeof d.mount !== 'string' || !(d.totalBytes > 0)) continue;
      seen.add(d.mount);
      if (!s.disks.has(d.mount)) s.disks.set(d.mount, new Array(n).fill(null));
      s.disks.get(d.mount).push((100 * (d.totalBytes - d.freeBytes)) / d.totalBytes);
    }
    for (const [mount, values] of s.disks) if (!seen.has(mount)) values.push(null);
    s.last = { at, metrics };
    if (s.at.length > kSamples) {
      const cut = s.at.length - kSamples;
      for (const column of [s.at, s.cpu, s.memUsed, s.memTotal, ...s.disks.values()]) column.splice(0, cut);
    }
    counts.samples[key] = s.at.length;
  }

  // ---- the table ----

  function sinceText(a) {
    if (a.connected) return `${app.formatTime(a.connectedAt)} (${app.ago(a.connectedAt)})`;
    return `gone ${app.ago(a.disconnectedAt || a.connectedAt)}`;
  }

  function renderTable() {
    const agents = app.state.agents;
    const rows = agents.map((a) => {
      const tr = element('tr', { data: { key: a.key }, onclick: () => app.select(a.key) },
        element('td', { class: 'host', text: a.hostname || a.commonName || '(no host name)', title: a.commonName || '' }),
        element('td', { class: 'device mono', text: a.deviceId || '', title: a.deviceId || 'not enrolled through this gateway' }),
        element('td', { class: 'address mono', text: a.address || '' }),
        element('td', { class: 'since', text: sinceText(a), title: a.connectedAt ? new Date(a.connectedAt).toLocaleString() : '' }),
        element('td', { class: 'role', text: a.role || '' }),
        element('td', { class: 'version mono', text: a.version || '' }),
        element('td', { class: 'watchdog mono', text: a.watchdogVersion || '' }),
        element('td', { class: `state ${a.connected ? 'state-good' : 'gone'}`, text: a.connected ? 'connected' : 'disconnected' }));
      if (!a.connected) tr.classList.add('gone');
      if (a.key === app.state.selected) tr.classList.add('current');
      return tr;
    });
    $('agents-body').replaceChildren(...rows);
    $('agents-empty').hidden = agents.length > 0;
  }

  function refreshTimes() {
    for (const tr of $('agents-body').rows) {
      const a = app.agent(tr.dataset.key);
      if (a) tr.querySelector('.since').textContent = sinceText(a);
    }
    renderDetail();
  }

  function renderDetail() {
    const a = app.selectedAgent();
    if (!a) {
      $('agent-title').textContent = 'No agent chosen';
      $('agent-summary').textContent = app.state.agents.length ? 'Choose one in the list.' : '';
      return;
    }
    $('agent-title').textContent = a.hostname || a.commonName || a.key;
    const s = series.get(a.key);
    const last = s && s.last;
    const parts = [a.commonName, a.address];
    if (a.lastHeartbeatAt) parts.push(`last heartbeat ${app.ago(a.lastHeartbeatAt)}`);
    else if (a.connected) parts.push('no heartbeat yet');
    if (last && last.metrics.lastUser) parts.push(`user ${last.metrics.lastUser}`);
    if (!a.connected) parts.push('disconnected');
    $('agent-summary').textContent = parts.filter(Boolean).join(' · ');
  }

  function renderReadouts() {
    const s = series.get(app.state.selected);
    const m = s && s.last ? s.last.metrics : null;
    $('metric-cpu').textContent = m && Number.isFinite(m.cpuPercent) ? `${m.cpuPercent.toFixed(1)} %` : '';
    $('metric-mem').textContent = m && m.memTotalBytes
      ? `${app.formatBytes(m.memUsedBytes)} of ${app.formatBytes(m.memTotalBytes)}` : '';
    const disks = m && Array.isArray(m.disks) ? m.disks.filter((d) => d && d.totalBytes > 0) : [];
    $('metric-disks').textContent = disks
      .map((d) => `${d.mount} ${Math.round((100 * (d.totalBytes - d.freeBytes)) / d.totalBytes)} %`).join(', ');
    $('metric-disks').title = disks
      .map((d) => `${d.mount}: ${app.formatBytes(d.freeBytes)} free of ${app.formatBytes(d.totalBytes)}`).join('\n');
  }

  // ---- the plots ----

  const axisStyle = {
    stroke: '#8b93a1',
    grid: { stroke: '#2c323c', width: 1 },
    ticks: { stroke: '#2c323c', width: 1 },
    font: '11px system-ui, sans-serif',
  };

  function plotSize(el) {
    return { width: Math.max(100, el.clientWidth), height: Math.max(80, el.clientHeight - 28) };
  }

  function makePlot(el, ySeries, yAxis, scale) {
    const size = plotSize(el);
    const options = {
      ...size,
      cursor: { drag: { x: false, y: false } },
      legend: { show: true, live: true },
      scales: { x: { time: true }, y: scale },
      axes: [{ ...axisStyle }, { ...axisStyle, ...yAxis }],
      series: [{}, ...ySeries],
      hooks: { draw: [() => counts.plotFrames++] },
    };
    el.replaceChildren();
    return new uPlot(options, [[], ...ySeries.map(() => [])], el);
  }

  function destroyPlots() {
    for (const name of ['cpu', 'mem', 'disks']) {
      if (plots[name]) plots[name].destroy();
      plots[name] = null;
    }
    plots.disksKey = '';
  }

  function ensurePlots() {
    if (app.state.view !== 'agents' || $('view-agents').hidden) return false;
    if (plots.agent !== app.state.selected) {
      destroyPlots();
      plots.agent = app.state.selected;
    }
    if (!plots.cpu) {
      plots.cpu = makePlot($('plot-cpu'), [{ label: 'CPU', stroke: kColours[0], fill: 'rgba(61,139,253,.15)', width: 1.5,
        value: (u, v) => (v == null ? '-' : `${v.toFixed(1)} %`) }],
      { values: (u, ticks) => ticks.map((v) => `${v} %`), size: 48 }, { range: [0, 100] });
    }
    if (!plots.mem) {
      plots.mem = makePlot($('plot-mem'), [
        { label: 'used', stroke: kColours[1], fill: 'rgba(63,185,122,.15)', width: 1.5, value: (u, v) => (v == null ? '-' : app.formatBytes(v)) },
        { label: 'total', stroke: '#8b93a1', dash: [4, 4], width: 1, value: (u, v) => (v == null ? '-' : app.formatBytes(v)) },
      ], { values: (u, ticks) => ticks.map((v) => app.formatBytes(v)), size: 64 }, { range: (u, min, max) => [0, Math.max(max, 1)] });
    }
    const s = series.get(app.state.selected);
    const mounts = s ? [...s.disks.keys()] : [];
    const disksKey = mounts.join('\n');
    if (!plots.disks || plots.disksKey !== disksKey) {
      if (plots.disks) plots.disks.destroy();
      plots.disks = makePlot($('plot-disks'), mounts.map((mount, i) => ({
        label: mount, stroke: kColours[i % kColours.length], width: 1.5, value: (u, v) => (v == null ? '-' : `${v.toFixed(1)} %`),
      })), { values: (u, ticks) => ticks.map((v) => `${v} %`), size: 48 }, { range: [0, 100] });
      plots.disksKey = disksKey;
    }
    return true;
  }

  function renderPlots() {
    renderReadouts();
    if (!ensurePlots()) return;
    const s = series.get(app.state.selected) || seriesOf(app.state.selected);
    plots.cpu.setData([s.at, s.cpu]);
    plots.mem.setData([s.at, s.memUsed, s.memTotal]);
    plots.disks.setData([s.at, ...s.disks.values()]);
  }

  function resizePlots() {
    for (const [name, id] of [['cpu', 'plot-cpu'], ['mem', 'plot-mem'], ['disks', 'plot-disks']]) {
      if (plots[name]) plots[name].setSize(plotSize($(id)));
    }
  }

  // ---- messages ----

  app.on('metrics', (m) => {
    if (typeof m.agent !== 'string') return;
    counts.metrics[m.agent] = (counts.metrics[m.agent] || 0) + 1;
    addSample(m.agent, Number(m.at), m.metrics);
    if (m.agent === app.state.selected) {
      renderPlots();
      renderDetail();
    }
  });

  app.on('metrics_history', (m) => {
    if (typeof m.agent !== 'string' || !Array.isArray(m.samples)) return;
    series.delete(m.agent);
    for (const sample of m.samples) if (sample) addSample(m.agent, Number(sample.at), sample.metrics);
    if (m.agent === app.state.selected) {
      renderPlots();
      renderDetail();
    }
  });

  app.onAgents((agents) => {
    // Samples of sessions that left the list go with them.
    const keys = new Set(agents.map((a) => a.key));
    for (const key of [...series.keys()]) {
      if (!keys.has(key)) {
        series.delete(key);
        delete counts.samples[key];
      }
    }
    for (const key of Object.keys(counts.metrics)) if (!keys.has(key)) delete counts.metrics[key];
    renderTable();
    renderDetail();
  });

  app.onSelected(() => {
    renderTable();
    renderDetail();
    renderPlots();
  });

  app.onView((view) => {
    if (view === 'agents') renderPlots();
  });

  new ResizeObserver(() => resizePlots()).observe($('view-agents'));
  setInterval(refreshTimes, 5000);
})();
