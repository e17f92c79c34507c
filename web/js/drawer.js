// The Variables and Code drawer. Variables: the watched instance's FB rows (POST /api/watch),
// their values applied from each stats message whose watch names this instance. Code: the
// package's ST sources, highlighted from text into created nodes. One instance is watched at a
// time; closing the drawer ends the watch.
import { el, setText, sceneInstance, TextSlot } from './panels.js';
import { highlight } from './highlight.js';

const CONTROL_HEADING = 'Control logic — runs on the PLC, in the PLC code export';
const EXTERNAL_HEADING =
  'External logic — decisions outside the PLC (people, outside systems, the world); runs in NORV only, never exported';

export function createDrawer(ctx) {
  const app = ctx.app;
  const root = document.getElementById('drawer') || el('div', { hidden: true });
  const title = el('span', { className: 'drawer-title' });
  const tabVars = el('button', { type: 'button', className: 'tab', text: 'Variables' });
  const tabCode = el('button', { type: 'button', className: 'tab', text: 'Code' });
  const closeBtn = el('button', { type: 'button', className: 'close', text: '×', title: 'Close' });
  const body = el('div', { className: 'drawer-body' });
  const footer = el('div', { className: 'drawer-footer' });
  root.replaceChildren(el('div', { className: 'drawer-head' }, title, tabVars, tabCode, closeBtn), body, footer);

  let open = false;
  let instance = null; // the drawer's instance ID, or null for a package opened from the catalog
  let pkgName = null;
  let tab = 'vars';
  let watched = null; // the instance whose values the stats messages carry
  let valueCells = []; // by watch row index
  let seq = 0;

  tabVars.addEventListener('click', () => instance !== null && show('vars'));
  tabCode.addEventListener('click', () => show('code'));
  closeBtn.addEventListener('click', () => close());

  function fail(err) {
    ctx.toast(err.message, 'error');
  }

  // Watch requests go out one after the other, so the server ends with the last one asked.
  let chain = Promise.resolve();
  function watch(id) {
    watched = id || null;
    const p = chain.then(() => ctx.api.postJSON('/api/watch', { instance: id }));
    chain = p.catch(() => {});
    return p;
  }

  function unwatch() {
    if (watched !== null) watch('').catch(fail);
  }

  async function showVars() {
    const s = ++seq;
    let reply;
    try {
      reply = await watch(instance);
    } catch (err) {
      fail(err);
      return;
    }
    if (s !== seq) return;
    setText(title, `Variables — ${reply.fb} — instance ${instance}`);
    valueCells = [];
    const tbody = el('tbody');
    let section = null;
    for (const row of reply.rows || []) {
      if (row.section !== section) {
        section = row.section;
        tbody.appendChild(el('tr', { className: 'section' }, el('th', { colSpan: 3, text: section || '' })));
      }
      const v = el('td', { className: 'value' });
      valueCells.push(new TextSlot(v));
      tbody.appendChild(el('tr', null, el('td', { className: 'path', text: row.path }), el('td', { className: 'type', text: row.type }), v));
    }
    body.replaceChildren(
      el('table', { className: 'vars' },
        el('thead', null, el('tr', null, el('th', { text: 'path' }), el('th', { text: 'type' }), el('th', { text: 'value' }))),
        tbody));
    setText(footer, 'Values are live from the engine, streamed four times a second.');
  }

  function sourceBlock(pkg, file) {
    const files = pkg.files || {};
    const text = Object.prototype.hasOwnProperty.call(files, file) ? String(files[file]) : '';
    const code = el('code');
    code.appendChild(highlight(document, text));
    return el('div', { className: 'source' }, el('div', { className: 'file', text: file }), el('pre', { className: 'st' }, code));
  }

  async function showCode() {
    const s = ++seq;
    const name = pkgName;
    let pkg;
    try {
      pkg = await ctx.api.getJSON(`/api/packages/${encodeURIComponent(name)}`);
    } catch (err) {
      fail(err);
      return;
    }
    if (s !== seq) return;
    setText(title, `Code — ${pkg.name} ${pkg.version}`);
    const groups = [];
    const control = (pkg.control && pkg.control.sources) || [];
    const external = (pkg.external && pkg.external.sources) || [];
    if (control.length) groups.push(el('h4', { text: CONTROL_HEADING }), ...control.map((f) => sourceBlock(pkg, f)));
    if (external.length) groups.push(el('h4', { text: EXTERNAL_HEADING }), ...external.map((f) => sourceBlock(pkg, f)));
    if (!groups.length) groups.push(el('p', { className: 'empty', text: 'No ST source.' }));
    body.replaceChildren(...groups);
    setText(footer, '');
  }

  function show(which) {
    tab = which;
    tabVars.classList.toggle('on', which === 'vars');
    tabCode.classList.toggle('on', which === 'code');
    tabVars.disabled = instance === null;
    if (which === 'vars') showVars();
    else showCode();
  }

  function close() {
    if (!open) return;
    open = false;
    seq++;
    root.hidden = true;
    instance = null;
    valueCells = [];
    unwatch();
  }

  return {
    // Opens the drawer on an instance's Variables ('vars') or Code ('code') tab.
    open(id, which) {
      const inst = sceneInstance(app, id);
      if (!inst) return;
      if (watched !== id) unwatch();
      instance = id;
      pkgName = inst.pkg;
      open = true;
      root.hidden = false;
      show(which === 'code' ? 'code' : 'vars');
    },
    // Opens the Code tab of a package (from the expanded catalog); nothing is watched.
    openPackage(name) {
      unwatch();
      instance = null;
      pkgName = name;
      open = true;
      root.hidden = false;
      show('code');
    },
    close,
    isOpen: () => open,
    onStats(msg) {
      const w = msg && msg.watch;
      if (!open || tab !== 'vars' || !w || w.instance !== instance || instance === null) return;
      const values = Array.isArray(w.values) ? w.values : [];
      for (let i = 0; i < valueCells.length && i < values.length; i++) valueCells[i].set(String(values[i]));
    },
  };
}
