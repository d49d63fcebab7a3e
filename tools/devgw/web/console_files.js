// The console's Files view: the chosen agent's roots and folders, sorted by name, size or time, and
// the page's transfers: downloads handed to the browser's own download manager (the gateway answers a
// download with a one-time address whose GET carries the bytes; the page follows its progress and end
// over the socket), uploads read from a file input in 1 MiB slices and sent within an 8 MiB window of
// bytes not yet taken by the gateway. The transfers' part is shared with the Updates view (a build is uploaded the same way) as
// window.KeltoConsoleTransfers.
'use strict';

(() => {
  const app = window.KeltoConsoleApp;
  const { $, element } = app;
  const kSlice = 1 << 20;
  const kWindow = 8 << 20;
  const kMaxTransfers = 4;
  const kSpeedWindowMs = 3000;

  // ---- transfers ----

  // {req, transfer, direction (download, upload, build), agent, agentName, path, name, size, bytes,
  //  sent, acked, state (starting, running, finishing, done, failed, cancelled), error, startedAt,
  //  endedAt, samples, speed, file, reading, endSent, onDone}
  const transfers = [];
  let renderTimer = 0;

  const liveTransfer = (t) => t.state === 'starting' || t.state === 'running' || t.state === 'finishing';
  const byNumber = (n) => transfers.find((t) => t.transfer === n && t.state !== 'starting') || null;

  function newTransfer(direction, fields) {
    return {
      req: '', transfer: -1, direction, agent: '', agentName: '', path: '', name: '', size: -1, bytes: 0,
      sent: 0, acked: 0, state: 'starting', error: '', startedAt: Date.now(), endedAt: 0,
      samples: [], speed: 0, file: null, reading: false, endSent: false, onDone: null,
      ...fields,
    };
  }

  function roomForTransfer(what) {
    if (transfers.filter(liveTransfer).length < kMaxTransfers) return true;
    app.say(`${what}: ${kMaxTransfers} transfers are running already; wait for one to end.`, true);
    return false;
  }

  function begin(t, message) {
    const req = app.request(message, (error) => finish(t, { error }));
    if (!req) return false;
    t.req = req;
    transfers.push(t);
    render();
    return true;
  }

  function download(agentKey, path, name, size) {
    if (!roomForTransfer('Download')) return;
    const t = newTransfer('download', { agent: agentKey, agentName: app.agentName(agentKey), path, name, size });
    begin(t, { type: 'download', agent: agentKey, path });
  }

  // Uploads a file to an agent's path (direction "upload") or to the gateway's builds ("build");
  // onDone(t) runs when it ends, whatever the outcome.
  function upload(direction, file, fields, message, onDone) {
    if (!roomForTransfer(direction === 'build' ? 'Upload the build' : 'Upload')) return null;
    const t = newTransfer(direction, { ...fields, name: file.name, size: file.size, file, onDone });
    return begin(t, { ...message, size: file.size }) ? t : null;
  }

  function cancel(t) {
    if (!liveTransfer(t)) return;
    if (t.state === 'starting') {
      app.say('Cancel: the transfer has no number yet; try again in a moment.');
      return;
    }
    if (!app.send({ type: 'transfer_cancel', transfer: t.transfer })) {
      app.say('Cancel the transfer: not connected to the gateway.', true);
      return;
    }
    t.cancelling = true;
    render();
  }

  // Sends the next slices while the window has room; one file read at a time.
  async function pump(t) {
    if (t.reading || t.state !== 'running' || t.direction === 'download') return;
    t.reading = true;
    try {
      while (t.state === 'running' && t.sent < t.size && t.sent - t.acked < kWindow) {
        const end = Math.min(t.size, t.sent + kSlice);
        const bytes = new Uint8Array(await t.file.slice(t.sent, end).arrayBuffer());
        if (t.state !== 'running') return;
        if (bytes.byteLength !== end - t.sent) throw new Error(`read ${bytes.byteLength} bytes where ${end - t.sent} were asked`);
        if (!app.sendBinary(t.transfer, bytes)) throw new Error('not connected to the gateway');
        t.sent = end;
      }
      if (t.state === 'running' && t.sent >= t.size && !t.endSent) {
        t.endSent = true;
        t.state = 'finishing';
        app.send({ type: 'upload_end', transfer: t.transfer });
      }
    } catch (e) {
      const error = `read ${t.name}: ${e.message}`;
      if (app.send({ type: 'transfer_cancel', transfer: t.transfer })) t.cancelling = true;
      finish(t, { error });
    } finally {
      t.reading = false;
      render();
    }
  }

  function track(t, bytes) {
    t.bytes = bytes;
    const now = performance.now();
    t.samples.push([now, bytes]);
    while (t.samples.length > 2 && now - t.samples[0][0] > kSpeedWindowMs) t.samples.shift();
    const [t0, b0] = t.samples[0];
    t.speed = now > t0 ? ((bytes - b0) * 1000) / (now - t0) : 0;
  }

  function finish(t, { error = '', cancelled = false, bytes = null }) {
    if (!liveTransfer(t)) return;
    if (bytes != null && Number.isFinite(bytes)) t.bytes = bytes;
    t.endedAt = Date.now();
    t.error = error;
    t.state = cancelled ? 'cancelled' : error ? 'failed' : 'done';
    t.speed = t.endedAt > t.startedAt ? (t.bytes * 1000) / (t.endedAt - t.startedAt) : 0;
    t.file = null;
    const what = `${t.direction === 'download' ? 'Download of' : 'Upload of'} ${t.name}`;
    if (t.state === 'done') {
      app.say(`${what}: ${app.formatBytes(t.bytes)} done${t.direction === 'download' ? ', saved by the browser' : ''}.`);
    }
    else app.say(`${what}: ${error || 'cancelled'}.`, t.state === 'failed');
    if (t.onDone) t.onDone(t);
    render();
  }

  // The browser fetches the download's one-time address itself and saves what comes in its own
  // downloads; the gateway tells the page how far it got.
  function fetchByBrowser(t, url) {
    const link = element('a', { href: url, download: t.name || 'download', hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
  }

  app.on('transfer_started', (m) => {
    const t = transfers.find((x) => x.req && x.req === m.req && x.state === 'starting');
    if (!t) return;
    t.transfer = Number(m.transfer);
    t.state = 'running';
    t.startedAt = Date.now();
    track(t, 0);
    render();
    if (t.direction === 'download') {
      if (typeof m.url === 'string' && m.url.startsWith('/')) fetchByBrowser(t, m.url);
      else finish(t, { error: 'the gateway gave no address to fetch the download from' });
      return;
    }
    pump(t);
  });

  app.on('transfer_progress', (m) => {
    const t = byNumber(Number(m.transfer));
    if (!t || !liveTransfer(t) || !Number.isFinite(m.bytes)) return;
    if (t.direction !== 'download') t.acked = m.bytes;
    track(t, m.bytes);
    pump(t);
    scheduleRender();
  });

  app.on('transfer_end', (m) => {
    const t = byNumber(Number(m.transfer));
    if (!t) return;
    finish(t, { error: m.error || '', cancelled: !!m.cancelled, bytes: m.bytes });
  });

  app.on('error', (m) => {
    if (m.transfer == null) return;
    const t = byNumber(Number(m.transfer));
    if (t && !t.cancelling) finish(t, { error: m.error || 'error' });
  });

  app.onLost((reason) => {
    for (const t of transfers) finish(t, { error: reason });
  });

  app.addSnapshot(() => ({
    transfers: transfers.map((t) => ({
      transfer: t.transfer, direction: t.direction, agent: t.agent, path: t.path, name: t.name, size: t.size,
      bytes: t.bytes, sent: t.sent, acked: t.acked, state: t.state, error: t.error,
    })),
  }));

  function scheduleRender() {
    if (renderTimer) return;
    renderTimer = setTimeout(() => {
      renderTimer = 0;
      render();
    }, 200);
  }

  function describeTransfer(t) {
    switch (t.state) {
      case 'starting': return 'starting';
      case 'running': return t.cancelling ? 'cancelling' : t.direction === 'download' ? 'downloading' : 'uploading';
      case 'finishing': return 'finishing';
      case 'done': return t.direction === 'download' ? 'done · saved by the browser' : 'done';
      case 'cancelled': return t.error && t.error !== 'cancelled' ? `cancelled: ${t.error}` : 'cancelled';
      default: return `failed: ${t.error}`;
    }
  }

  // One row per transfer, made once and then updated in place, so that its buttons stay where they
  // are under the pointer while the figures change.
  const rows = new Map();  // transfer -> {li, what, cancel, progress, bytes, speed, state}

  function rowOf(t) {
    let r = rows.get(t);
    if (r) return r;
    r = {
      what: element('span', { class: 'what' }),
      cancel: element('button', { type: 'button', class: 'cancel danger', text: 'Cancel', onclick: () => cancel(t) }),
      progress: element('progress'),
      bytes: element('span', { class: 'bytes' }),
      speed: element('span', { class: 'speed' }),
      state: element('span', { class: 'state' }),
    };
    r.li = element('li', { data: { direction: t.direction } },
      element('div', { class: 'line' }, r.what, r.cancel),
      r.progress,
      element('div', { class: 'sub' }, r.bytes, ' · ', r.speed, r.state));
    rows.set(t, r);
    $('transfer-list').prepend(r.li);
    return r;
  }

  function render() {
    for (const t of transfers) {
      const r = rowOf(t);
      r.li.dataset.transfer = String(t.transfer);
      const where = t.direction === 'build' ? 'build for the gateway' : `${t.agentName}:${t.path}`;
      r.what.textContent = `${t.direction === 'download' ? '↓' : '↑'} ${t.name}`;
      r.what.title = where;
      if (!liveTransfer(t) && r.cancel.isConnected) r.cancel.remove();
      r.progress.max = t.size > 0 ? t.size : 1;
      r.progress.value = t.size > 0 ? Math.min(t.bytes, t.size) : t.state === 'done' ? 1 : 0;
      r.bytes.textContent = `${app.formatBytes(t.bytes)}${t.size >= 0 ? ` of ${app.formatBytes(t.size)}` : ''}`;
      r.speed.textContent = t.speed > 0 ? `${app.formatBytes(Math.round(t.speed))}/s · ` : '';
      r.state.textContent = describeTransfer(t);
      r.state.title = t.error;
      r.state.className = `state ${{ done: 'state-good', failed: 'state-bad', cancelled: 'state-warn' }[t.state] || ''}`;
    }
    $('transfer-empty').hidden = transfers.length > 0;
    for (const fn of renderHooks) fn();
  }
  const renderHooks = [];

  window.KeltoConsoleTransfers = Object.freeze({ upload, onRender: (fn) => renderHooks.push(fn), describe: describeTransfer });

  // ---- browsing ----

  const browse = {
    agent: '',      // whose roots and listing are shown
    roots: [],
    path: '',
    entries: [],
    error: '',
    sort: { key: 'name', dir: 'asc' },
    listReq: '',
    rootsReq: '',
  };

  app.addSnapshot(() => ({
    files: { agent: browse.agent, roots: browse.roots, path: browse.path, entries: browse.entries, error: browse.error, sort: browse.sort },
  }));

  function separator(path) {
    return path.includes('\\') && !path.includes('/') ? '\\' : '/';
  }

  function join(dir, name) {
    const sep = separator(dir);
    return dir.endsWith(sep) ? dir + name : dir + sep + name;
  }

  function parent(path) {
    const sep = separator(path);
    const trimmed = path.length > 1 && path.endsWith(sep) && !/^[A-Za-z]:\\$/.test(path) ? path.slice(0, -1) : path;
    const cut = trimmed.lastIndexOf(sep);
    if (cut < 0) return path;
    const up = trimmed.slice(0, cut + 1);
    // Keep "/" and "C:\" whole; drop the separator after anything else.
    return up === sep || /^[A-Za-z]:\\$/.test(up) ? up : up.slice(0, -1) || sep;
  }

  function requestRoots() {
    const a = app.selectedAgent();
    if (!a || !a.connected) return;
    browse.rootsReq = app.request({ type: 'fs_roots', agent: a.key }, (error) => {
      browse.roots = [];
      $('files-status').textContent = error;
      renderRoots();
    }) || '';
  }

  function list(path) {
    const a = app.connectedSelection('List a folder');
    if (!a || !path) return;
    $('files-path').value = path;
    $('files-status').textContent = `Listing ${path}...`;
    browse.listReq = app.request({ type: 'fs_list', agent: a.key, path }, (error) => {
      $('files-status').textContent = error;
    }) || '';
  }

  app.on('fs_roots', (m) => {
    if (m.req !== browse.rootsReq) return;
    browse.agent = m.agent;
    browse.roots = Array.isArray(m.roots) ? m.roots.filter((r) => typeof r === 'string') : [];
    if (m.error) $('files-status').textContent = `Roots: ${m.error}`;
    renderRoots();
    // The first root unless a listing was asked for already: what the user asked for wins.
    if (!browse.path && !browse.listReq && browse.roots.length) list(browse.roots[0]);
  });

  app.on('fs_list', (m) => {
    if (m.req !== browse.listReq) return;
    browse.agent = m.agent;
    if (m.error) {
      browse.error = m.error;
      $('files-status').textContent = m.error;
      app.say(`List ${m.path}: ${m.error}`, true);
      return;
    }
    browse.error = '';
    browse.path = m.path;
    browse.entries = Array.isArray(m.entries) ? m.entries.filter((e) => e && typeof e.name === 'string') : [];
    $('files-path').value = m.path;
    const dirs = browse.entries.filter((e) => e.dir).length;
    $('files-status').textContent = `${m.path}: ${dirs} folders, ${browse.entries.length - dirs} files`;
    renderListing();
  });

  function sorted() {
    const { key, dir } = browse.sort;
    const sign = dir === 'asc' ? 1 : -1;
    const by = {
      name: (a, b) => a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: 'base' }),
      size: (a, b) => (a.size || 0) - (b.size || 0),
      time: (a, b) => (a.modUnix || 0) - (b.modUnix || 0),
    }[key];
    // Folders first, whatever the order.
    return browse.entries.slice().sort((a, b) => (b.dir - a.dir) || sign * by(a, b) || a.name.localeCompare(b.name));
  }

  function renderRoots() {
    $('files-roots').replaceChildren(...browse.roots.map((r) => element('button',
      { type: 'button', data: { root: r }, text: r, title: `List ${r}`, onclick: () => list(r) })));
  }

  function renderListing() {
    const rows = sorted().map((e) => {
      const full = join(browse.path, e.name);
      const name = e.dir
        ? element('button', { type: 'button', class: 'link open', text: `${e.name}${separator(browse.path)}`, onclick: () => list(full) })
        : element('span', { text: e.name });
      const action = e.dir ? null : element('button', {
        type: 'button', class: 'download', text: 'Download', onclick: () => download(browse.agent, full, e.name, e.size),
      });
      return element('tr', { data: { name: e.name, dir: String(!!e.dir) } },
        element('td', { title: full }, name),
        element('td', { class: 'num mono', text: e.dir ? '' : app.formatBytes(e.size), title: e.dir ? '' : `${e.size} bytes` }),
        element('td', { class: 'mono', text: e.modUnix ? new Date(e.modUnix * 1000).toLocaleString() : '' }),
        element('td', { class: 'mono', text: e.mode || '' }),
        element('td', { class: 'num' }, action));
    });
    $('files-body').replaceChildren(...rows);
    $('files-empty').hidden = rows.length > 0;
    $('files-empty').textContent = browse.path ? 'This folder is empty.' : 'Choose a root or type a path.';
    for (const key of ['name', 'size', 'time']) {
      const b = $(`files-sort-${key}`);
      if (browse.sort.key === key) b.dataset.dir = browse.sort.dir;
      else delete b.dataset.dir;
    }
    renderUploadButton();
  }

  function sortBy(key) {
    browse.sort = browse.sort.key === key
      ? { key, dir: browse.sort.dir === 'asc' ? 'desc' : 'asc' }
      : { key, dir: key === 'name' ? 'asc' : 'desc' };
    renderListing();
  }

  function renderUploadButton() {
    const file = $('files-upload-file').files[0];
    $('files-upload').disabled = !file || !browse.path;
    $('files-upload').title = file && browse.path ? `Upload ${file.name} to ${join(browse.path, file.name)}` : 'Choose a file and a folder';
  }

  function startUpload() {
    const file = $('files-upload-file').files[0];
    const a = app.connectedSelection('Upload');
    if (!file || !a || !browse.path) return;
    const path = join(browse.path, file.name);
    const folder = browse.path;
    const t = upload('upload', file, { agent: a.key, agentName: app.agentName(a.key), path },
      { type: 'upload', agent: a.key, path }, (done) => {
        if (done.state === 'done' && browse.path === folder) list(folder);
      });
    if (t) $('files-upload-file').value = '';
    renderUploadButton();
  }

  function reset() {
    Object.assign(browse, { agent: '', roots: [], path: '', entries: [], error: '', listReq: '', rootsReq: '' });
    renderRoots();
    renderListing();
    $('files-status').textContent = '';
    $('files-path').value = '';
  }

  app.onSelected((key) => {
    if (key === browse.agent && browse.roots.length) return;
    reset();
    if (app.state.view === 'files') requestRoots();
  });

  app.onView((view) => {
    if (view === 'files' && (browse.agent !== app.state.selected || !browse.roots.length)) {
      reset();
      requestRoots();
    }
  });

  $('files-form').addEventListener('submit', (e) => {
    e.preventDefault();
    list($('files-path').value.trim());
  });
  $('files-up').addEventListener('click', () => {
    if (browse.path) list(parent(browse.path));
  });
  for (const key of ['name', 'size', 'time']) $(`files-sort-${key}`).addEventListener('click', () => sortBy(key));
  $('files-upload-file').addEventListener('change', renderUploadButton);
  $('files-upload').addEventListener('click', startUpload);
  render();
  renderListing();
})();
