// The page's entry module: the application record, start-up, the event stream, the edit and
// simulation commands, the tooltip and the toasts. Text from the server only ever reaches the
// page through textContent or created nodes.
import { api } from './api.js';
import { createDialogs } from './dialogs.js';
import { createDrawer } from './drawer.js';
import { Editor } from './editor.js';
import { createPanels } from './panels.js';
import { deviceClass, jsonU64Hex, paletteBadges, sortPalette } from './plan.js';
import { View3D } from './view3d.js';

const $ = (id) => document.getElementById(id);
const SPEEDS = [1, 2, 5, 10, 0];

const app = {
  running: false,
  speed: 1,
  selected: null,
  rev: -1,
  scene: null,
  frame: null,
  project: null,
  connected: false,
  ready: false,
  failed: false,
};

let view = null;
let editor = null;
let lastStatsRaw = '';
let sceneReq = null;
let sceneRequests = 0;
let framesApplied = 0;
let applyTotalMs = 0;

// ---- toasts and hints ----

let toastTimer = 0;
function toast(text, kind = 'info') {
  const el = $('toast');
  el.textContent = String(text);
  el.className = kind === 'error' ? 'toast error' : 'toast';
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, kind === 'error' ? 6000 : 2500);
}

function setHint(text) {
  $('hint').textContent = text;
}

// ---- running state ----

function setRunState(running, speed) {
  const changed = running !== app.running;
  app.running = running;
  app.speed = speed;
  $('btn-run').disabled = running;
  $('btn-step').disabled = running;
  $('btn-pause').disabled = !running;
  for (const b of document.querySelectorAll('#speed-group button')) {
    b.classList.toggle('on', Number(b.dataset.speed) === speed);
  }
  if (changed) {
    view.setRunning(running);
    ctx.panels.onRunning();
    ctx.dialogs.onRunning(running);
  }
}

async function simCommand(cmd, body = {}) {
  try {
    const st = await api.postJSON(`/api/sim/${cmd}`, body);
    setRunState(st.running, st.speed);
  } catch (err) {
    toast(err.message, 'error');
  }
}

function runPause() {
  simCommand(app.running ? 'pause' : 'run');
}

// ---- loading ----

async function loadProject() {
  const p = await api.getJSON('/api/project');
  app.project = p;
  $('project-name').textContent = p.name;
  document.title = `NORV — ${p.name}`;
}

function indexOf(id) {
  if (id === null || !app.scene || !app.scene.instances) return -1;
  return app.scene.instances.findIndex((i) => i.id === id);
}

// GET /api/scene; while one is in flight, further calls join it.
function loadScene({ fit = false } = {}) {
  if (sceneReq !== null) {
    if (fit) sceneReq.fit = true;
    return sceneReq.p;
  }
  const req = { fit, p: null };
  sceneRequests++;
  req.p = api
    .getJSON('/api/scene')
    .then((msg) => {
      app.rev = msg.rev;
      app.scene = msg.scene;
      if (indexOf(app.selected) < 0) app.selected = null;
      view.selected = indexOf(app.selected);
      view.setScene(msg.scene);
      if (req.fit) fitView();
      const errs = (msg.scene && msg.scene.errors) || [];
      if (errs.length > 0) toast(errs.join('\n'), 'error');
      ctx.panels.onScene();
      ctx.panels.onSelection();
    })
    .finally(() => {
      sceneReq = null;
    });
  sceneReq = req;
  return req.p;
}

async function loadPalette() {
  const entries = (await api.getJSON('/api/catalog')) || [];
  const list = $('palette');
  list.replaceChildren();
  for (const e of sortPalette(entries)) {
    const li = document.createElement('li');
    li.className = 'pal';
    li.dataset.type = e.id;
    const sw = document.createElement('span');
    sw.className = 'swatch';
    sw.style.background = /^#[0-9a-fA-F]{6}$/.test(e.color || '') ? e.color : '#888';
    const name = document.createElement('span');
    name.className = 'pal-name';
    name.textContent = e.label || e.name;
    li.append(sw, name);
    for (const b of paletteBadges(e)) {
      const s = document.createElement('span');
      s.className = 'badge';
      s.textContent = b;
      li.append(s);
    }
    li.title = e.description || '';
    li.addEventListener('pointerdown', (ev) => editor.startPlace(e, ev));
    list.append(li);
  }
}

async function reloadAll({ fit = false } = {}) {
  await Promise.all([loadProject(), loadScene({ fit }), loadPalette()]);
}

function fitView() {
  const b = (app.scene && app.scene.bounds) || [-5000, -5000, 5000, 5000];
  view.rig.fit(b);
  view.invalidate();
}

// ---- selection and edits ----

// Selects instance `id` (null deselects). With reveal (a selection made outside the right-hand
// column: in the view, by placing, from a dialog) the column scrolls the Selected panel into
// view.
function select(id, { reveal = false } = {}) {
  const i = indexOf(id);
  app.selected = i >= 0 ? id : null;
  view.setSelected(i);
  ctx.panels.onSelection({ reveal });
}

// Edits reach the server in the order they were made: each is sent once the one before it has
// been answered and its reloads are done (two requests in flight at once could be taken in
// either order, and a delete could overtake the flip before it).
let editsDone = Promise.resolve();

function edit(record) {
  const p = editsDone.then(() => sendEdit(record));
  editsDone = p.catch(() => {});
  return p;
}

async function sendEdit(record) {
  let reply;
  try {
    reply = await api.postJSON('/api/edit', record);
  } catch (err) {
    toast(err.message, 'error');
    throw err;
  }
  const res = reply.result || {};
  if (res.refused) toast(res.refused, 'error');
  else if (res.snapped) toast(`Connected ${res.snapped}`, 'info');
  await Promise.all([loadScene(), loadProject()]).catch((err) => toast(err.message, 'error'));
  return res;
}

// ---- stream ----

function setConnected(on) {
  app.connected = on;
  $('conn').classList.toggle('on', on);
  $('conn').title = on ? 'Event stream open' : 'Event stream closed';
}

function onFrame(msg) {
  if (msg.rev !== app.rev) loadScene().catch((err) => toast(err.message, 'error'));
  if (msg.running !== app.running || msg.speed !== app.speed) setRunState(msg.running, msg.speed);
  app.frame = msg.frame;
  view.applyFrame(msg.frame);
  framesApplied++;
  applyTotalMs += view.applyMs;
  if (tip.shown) tip.refresh();
  const fault = msg.frame.fault;
  const banner = $('fault-banner');
  if (fault) banner.textContent = `Engine fault: ${fault}`;
  banner.hidden = !fault;
  ctx.panels.onFrame(msg.frame);
}

function onStats(msg, raw) {
  lastStatsRaw = raw;
  if (msg.running !== app.running || msg.speed !== app.speed) setRunState(msg.running, msg.speed);
  ctx.panels.onStats(msg, raw);
  ctx.drawer.onStats(msg);
}

// ---- tooltip ----

const tip = {
  shown: false,
  px: 0,
  py: 0,
  pending: false,
  at(px, py) {
    this.px = px;
    this.py = py;
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.refresh();
    });
  },
  hide() {
    this.shown = false;
    $('tooltip').hidden = true;
  },
  refresh() {
    if (editor.busy) return this.hide();
    const hit = view.pick(this.px, this.py, true);
    const lines = hit === null ? null : tooltipLines(hit);
    if (lines === null) return this.hide();
    const el = $('tooltip');
    el.replaceChildren(
      ...lines.map((t, k) => {
        const d = document.createElement('div');
        if (k === 0) d.className = 'tt-head';
        d.textContent = t;
        return d;
      }),
    );
    el.style.left = `${this.px + 14}px`;
    el.style.top = `${this.py + 14}px`;
    el.hidden = false;
    this.shown = true;
  },
};

function bit(src, inst, idx) {
  const f = app.frame;
  if (!f || (src !== 'sen' && src !== 'act' && src !== 'sty')) return null;
  const s = f[src] || '';
  const c = s[(inst[src] || 0) + idx];
  return c === undefined ? null : c === '1';
}

function tooltipLines(hit) {
  const inst = app.scene.instances[hit.inst];
  if (hit.kind === 'eye') {
    const s = hit.sensor;
    const v = bit('sen', inst, s.slot);
    return [s.ref || inst.designation, s.label || s.kind, `${s.var} : BOOL`, v === null ? '—' : v ? 'TRUE' : 'FALSE'];
  }
  const part = hit.part;
  const dev = part.name
    ? (inst.devices || []).find((d) => d.shape === part.name && (!d.rep || !part.rep || d.rep === part.rep))
    : undefined;
  if (dev !== undefined) {
    const v = bit(dev.src, inst, dev.idx || 0);
    let value = '—';
    if (v !== null) value = dev.type === 'BOOL' ? (v ? 'TRUE' : 'FALSE') : v ? '≠ 0 (reading)' : '0';
    const lines = [dev.ref, dev.label, deviceClass(dev.code)];
    if (dev.tag) lines.push(`ST ${dev.tag}`);
    lines.push(`↔ ${dev.fbVar || `fb${inst.id}.${dev.var}`}`, dev.type || '', value);
    return lines.filter((l) => l !== '');
  }
  const lines = [inst.designation, inst.label || inst.type, inst.pkg];
  const active = (app.frame && app.frame.active && app.frame.active[inst.id]) || [];
  const hold = [];
  if (active.includes('transferHold')) hold.push('stopped: upstream controlled stop (bXferWait)');
  if (active.includes('holdsNext')) hold.push('holding the next conveyor (bTransferHold)');
  if (hold.length > 0) lines.push(`transfer hold: ${hold.join('; ')}`);
  return lines.filter((l) => l);
}

// ---- the shared context of the part-2 modules ----

const ctx = {
  app,
  api,
  toast,
  select,
  edit,
  reloadAll,
  fingerprintText: (raw) => jsonU64Hex(typeof raw === 'string' ? raw : lastStatsRaw, ['stats', 'fingerprint']),
  setHint,
  runPause,
  toggleTop: () => {
    view.rig.setTop(!view.rig.s.top);
    $('btn-top').classList.toggle('on', view.rig.s.top);
    view.invalidate();
  },
  fit: fitView,
  view: null,
};

// ---- wiring ----

function wire() {
  $('btn-run').addEventListener('click', () => simCommand('run'));
  $('btn-pause').addEventListener('click', () => simCommand('pause'));
  $('btn-step').addEventListener('click', () => simCommand('step'));
  $('btn-reset').addEventListener('click', () => simCommand('reset'));
  $('btn-linereset').addEventListener('click', () => simCommand('lineReset'));
  for (const b of document.querySelectorAll('#speed-group button')) {
    b.addEventListener('click', () => simCommand('speed', { speed: Number(b.dataset.speed) }));
  }
  $('btn-top').addEventListener('click', () => ctx.toggleTop());
  $('btn-fit').addEventListener('click', fitView);
  $('show-ports').addEventListener('change', (e) => view.setShowPorts(e.target.checked));
  $('btn-config').addEventListener('click', () => ctx.dialogs.openConfig());
  $('btn-catalog').addEventListener('click', () => ctx.dialogs.openCatalog());
  $('btn-project').addEventListener('click', (e) => ctx.dialogs.openProjectMenu(e.currentTarget));
  $('btn-export').addEventListener('click', (e) => ctx.dialogs.openExportMenu(e.currentTarget));
  // Below the width at which the tools fit, their row scrolls sideways, also under the wheel.
  const tools = $('tools');
  tools.addEventListener('wheel', (e) => {
    if (tools.scrollWidth <= tools.clientWidth || e.deltaX !== 0 || e.deltaY === 0) return;
    tools.scrollLeft += e.deltaY;
    e.preventDefault();
  }, { passive: false });
  $('pick-packages').addEventListener('change', (e) => {
    const files = [...e.target.files];
    e.target.value = '';
    if (files.length > 0) ctx.dialogs.openImport(files);
  });
  const canvas = $('view');
  canvas.addEventListener('pointermove', (e) => {
    if (editor.busy) return;
    const r = canvas.getBoundingClientRect();
    tip.at(e.clientX - r.left, e.clientY - r.top);
  });
  canvas.addEventListener('pointerleave', () => tip.hide());
  canvas.addEventListener('pointerdown', () => tip.hide());
}

function installTestHook() {
  if (new URLSearchParams(location.search).get('test') !== '1') return;
  const hook = {
    get state() {
      return {
        ready: app.ready, failed: app.failed, running: app.running, speed: app.speed,
        selected: app.selected, rev: app.rev, project: app.project ? app.project.name : null,
        connected: app.connected, instances: view.insts.length,
      };
    },
    get camera() { return view.rig.figures(); },
    get labels() { return view.visibleLabels; },
    get loadRoom() { return view.loadRoom; },
    get sceneLoads() { return view.loadCount; },
    get applyMs() { return view.applyMs; },
    get buildMs() { return view.buildMs; },
    get drawCalls() { return view.drawCalls; },
    get frames() { return framesApplied; },
    get applyTotalMs() { return applyTotalMs; },
    get sceneRequests() { return sceneRequests; },
    get statsRefresh() { return { n: ctx.panels.refreshes, ms: ctx.panels.refreshTotalMs, last: ctx.panels.refreshMs }; },
    get draws() { return view.draws; },
    fingerprint() { return ctx.fingerprintText(); },
    // Canvas pixels of an instance's path middle at its conveying height, or null.
    instanceScreen(id) {
      const i = indexOf(id);
      if (i < 0) return null;
      const inst = view.insts[i];
      return view.screenOfLocal(i, (inst.length || 0) / 2, 0, inst.conveyZ ?? 750);
    },
    handleScreen() { return view.handleScreen(); },
    // Canvas pixels of a plan point (mm) at height z (mm), or null.
    planScreen(x, y, z) { return view.screenOf(x / 1000, z / 1000, y / 1000); },
    // The drawn colour and lift of part `pi` of an instance, or null.
    partState(id, pi) { return view.partState(indexOf(id), pi); },
    // The floor point (plan mm) under canvas pixels (px, py), or null.
    floorPlan(px, py) { return view.floorPlan(px, py); },
    get portsVisible() { return view.portMesh !== null && view.portMesh.visible; },
    // For the benchmark: applies the last frame again n times (nothing changes), and builds
    // the current scene again; both give the script time in ms.
    reapply(n) {
      const t0 = performance.now();
      for (let k = 0; k < n && app.frame; k++) view.applyFrame(app.frame);
      return (performance.now() - t0) / Math.max(1, n);
    },
    rebuild() {
      view.setScene(app.scene);
      return view.buildMs;
    },
  };
  Object.defineProperty(window, '__norvTest', { value: Object.freeze(hook) });
}

async function start() {
  view = new View3D($('view'), $('labels'));
  ctx.view = view;
  editor = new Editor(ctx, $('view'));
  ctx.panels = createPanels(ctx);
  ctx.drawer = createDrawer(ctx);
  ctx.dialogs = createDialogs(ctx);
  wire();
  installTestHook();
  app.running = true; // so that the first call draws the paused state
  setRunState(false, 1);
  setInterval(() => {
    $('fps').textContent = `${view.draws - fpsLast} fps`;
    fpsLast = view.draws;
  }, 1000);
  await reloadAll({ fit: true });
  api.getJSON('/api/version').then(
    (v) => {
      $('version').textContent = v.version;
    },
    () => {},
  );
  api.openStream({
    open: () => setConnected(true),
    closed: () => setConnected(false),
    frame: onFrame,
    stats: onStats,
  });
  app.ready = true;
  document.body.dataset.state = 'ready';
}

let fpsLast = 0;
start().catch((err) => {
  app.failed = true;
  document.body.dataset.state = 'failed';
  toast(err.message, 'error');
});
