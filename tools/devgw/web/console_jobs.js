// The console's Jobs view: a command run on the chosen agent, its output as it streams, its exit code,
// a cancel, and the list of the jobs this page started.
'use strict';

(() => {
  const app = window.KeltoConsoleApp;
  const { $, element } = app;
  const kOutputLimit = 1 << 20;  // the last 1 MiB of each job's output is kept
  const kMaxRunning = 16;
  const kKeptJobs = 100;  // ended jobs beyond these, oldest first, are forgotten with their output

  // Jobs in the order they were started: {req, jobId, agent, agentName, command, state, exitCode,
  // error, output, outputBytes, dropped, startedAt, endedAt}. state: starting, running, cancelling,
  // done, failed, cancelled.
  const jobs = [];
  let shown = null;
  let renderQueued = false;

  app.addSnapshot(() => ({
    jobs: jobs.map((j) => ({
      jobId: j.jobId, agent: j.agent, command: j.command, state: j.state, exitCode: j.exitCode,
      error: j.error, detail: j.detail, output: j.output, outputBytes: j.outputBytes, dropped: j.dropped,
    })),
  }));

  const byId = (jobId) => jobs.find((j) => j.jobId === jobId) || null;
  const isLive = (j) => j.state === 'starting' || j.state === 'running' || j.state === 'cancelling';

  function run(e) {
    e.preventDefault();
    const command = $('job-command').value.trim();
    if (!command) {
      $('job-form-status').textContent = 'Type a command.';
      return;
    }
    const a = app.connectedSelection('Run a job');
    if (!a) return;
    if (jobs.filter(isLive).length >= kMaxRunning) {
      app.say(`Run a job: ${kMaxRunning} jobs are running already; wait for one to end.`, true);
      return;
    }
    const job = {
      req: '', jobId: '', agent: a.key, agentName: app.agentName(a.key), command, state: 'starting',
      exitCode: null, error: '', detail: '', output: '', outputBytes: 0, dropped: 0, startedAt: Date.now(), endedAt: 0,
    };
    const req = app.request({ type: 'job_start', agent: a.key, command }, (error) => {
      job.state = 'failed';
      job.error = error;
      job.endedAt = Date.now();
      render();
    });
    if (!req) return;
    job.req = req;
    jobs.push(job);
    shown = job;
    forgetOld();
    $('job-form-status').textContent = '';
    render();
  }

  function forgetOld() {
    let excess = jobs.length - kKeptJobs;
    for (let i = 0; i < jobs.length && excess > 0;) {
      if (isLive(jobs[i]) || jobs[i] === shown) {
        i++;
      } else {
        jobs.splice(i, 1);
        excess--;
      }
    }
  }

  function cancel() {
    const j = shown;
    if (!j || !j.jobId || j.state !== 'running') return;
    if (!app.send({ type: 'job_cancel', jobId: j.jobId })) {
      app.say('Cancel the job: not connected to the gateway.', true);
      return;
    }
    j.state = 'cancelling';
    render();
  }

  // ---- messages ----

  app.on('job_started', (m) => {
    const j = jobs.find((x) => x.req && x.req === m.req);
    if (!j) return;
    j.jobId = String(m.jobId || '');
    if (j.state === 'starting') j.state = 'running';
    app.say(`Job ${j.jobId} started on ${j.agentName}.`);
    render();
  });

  app.on('job_output', (m) => {
    const j = byId(m.jobId);
    if (!j || typeof m.data !== 'string') return;
    j.outputBytes += m.data.length;
    j.output += m.data;
    if (j.output.length > kOutputLimit) {
      const cut = j.output.length - kOutputLimit;
      j.output = j.output.slice(cut);
      j.dropped += cut;
    }
    if (j === shown) queueOutput();
  });

  app.on('job_result', (m) => {
    const j = byId(m.jobId);
    if (!j) return;
    j.exitCode = Number.isFinite(m.exitCode) ? m.exitCode : null;
    j.endedAt = Date.now();
    // A job this page asked to cancel ended because of it, whatever words the agent's runner used.
    if (m.error === 'cancelled' || j.state === 'cancelling') {
      j.state = 'cancelled';
      j.error = 'cancelled';
      j.detail = m.error && m.error !== 'cancelled' ? m.error : '';
    } else {
      j.state = m.error ? 'failed' : 'done';
      j.error = m.error || '';
    }
    app.say(`Job ${j.jobId} on ${j.agentName}: ${describe(j)}.`, j.state === 'failed');
    render();
  });

  app.on('error', (m) => {
    const j = m.jobId ? byId(m.jobId) : null;
    if (!j) return;
    if (j.state === 'cancelling') j.state = 'running';  // the cancel was refused; the job goes on
    render();
  });

  // The gateway cancels the page's jobs when the page goes; their results will not come.
  app.onLost((reason) => {
    for (const j of jobs) {
      if (!isLive(j)) continue;
      j.state = 'failed';
      j.error = reason;
      j.endedAt = Date.now();
    }
    render();
  });

  // ---- what the view shows ----

  function describe(j) {
    switch (j.state) {
      case 'starting': return 'starting';
      case 'running': return 'running';
      case 'cancelling': return 'cancelling';
      case 'cancelled': return ['cancelled', j.detail, j.exitCode == null ? '' : `exit code ${j.exitCode}`].filter(Boolean).join(', ');
      case 'done': return `exit code ${j.exitCode}`;
      default: return j.exitCode == null ? `failed: ${j.error}` : `failed: ${j.error} (exit code ${j.exitCode})`;
    }
  }

  function stateClass(j) {
    if (j.state === 'done') return j.exitCode === 0 ? 'state-good' : 'state-warn';
    if (j.state === 'failed') return 'state-bad';
    if (j.state === 'cancelled') return 'state-warn';
    return '';
  }

  function renderList() {
    const items = jobs.slice().reverse().map((j) => element('li',
      { class: j === shown ? 'current' : '', data: { jobId: j.jobId, req: j.req }, onclick: () => { shown = j; render(); } },
      element('div', { class: 'line' }, element('span', { class: 'what mono', text: j.command, title: j.command })),
      element('div', { class: 'sub' },
        element('span', { class: stateClass(j), text: describe(j) }),
        ` · ${j.agentName} · ${new Date(j.startedAt).toLocaleTimeString()}`)));
    $('job-list').replaceChildren(...items);
    $('job-empty').hidden = jobs.length > 0;
  }

  function renderOutput() {
    renderQueued = false;
    const out = $('job-output');
    const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
    const j = shown;
    out.textContent = j ? (j.dropped ? `[${app.formatBytes(j.dropped)} of earlier output not kept]\n` : '') + j.output : '';
    if (atEnd) out.scrollTop = out.scrollHeight;
  }

  function queueOutput() {
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(renderOutput);
  }

  function render() {
    renderList();
    const j = shown;
    $('job-title').textContent = j ? j.command : 'No job chosen';
    $('job-title').title = j ? j.command : '';
    $('job-state').textContent = j ? ` · ${j.agentName}${j.jobId ? ' · job ' + j.jobId : ''} · ${describe(j)}` : '';
    const exit = $('job-exit');
    exit.hidden = !j || j.exitCode == null;
    if (j && j.exitCode != null) {
      exit.textContent = `exit code ${j.exitCode}`;
      exit.className = `badge ${j.exitCode === 0 && j.state === 'done' ? 'good' : 'bad'}`;
    }
    $('job-cancel').disabled = !j || j.state !== 'running';
    queueOutput();
  }

  $('job-form').addEventListener('submit', run);
  $('job-command').addEventListener('keydown', (e) => {
    // Enter runs, Shift+Enter is a new line.
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      $('job-form').requestSubmit();
    }
  });
  $('job-cancel').addEventListener('click', cancel);
  render();
})();
