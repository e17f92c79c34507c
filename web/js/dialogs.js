// Modal dialogs and menus: the configuration tree and comparison, the expanded catalog, the
// package import report, the project and export menus, the project folder list, and the
// project and state uploads. Texts from the server go in as textContent only.
import { el, setText, sendParam, paramValue } from './panels.js';
import {
  fmtValue, fmtRange, fmtKB, compareMark, compareTitle, packageBadges, matches, parseParam,
} from './format.js';

const BUMPS = ['none', 'PATCH', 'MINOR', 'MAJOR'];
const KINDS = ['all', 'component', 'animated', 'system', 'load', 'interface', 'library'];

// The page's editing keys do not apply while typing in a field; Escape still closes.
function keepKeys(e) {
  if (e.key !== 'Escape') e.stopPropagation();
}

export function createDialogs(ctx) {
  const app = ctx.app;
  const api = ctx.api;
  const box = document.getElementById('dialog');
  const boxTitle = document.getElementById('dialog-title');
  const boxBody = document.getElementById('dialog-body');
  const menu = document.getElementById('menu');
  let dialogSeq = 0;
  let kind = null; // which dialog is shown: 'config', 'catalog', 'import', 'projects'

  const fail = (err) => ctx.toast(err.message, 'error');

  // Dialog box ---------------------------------------------------------------------------------
  function openDialog(title, which) {
    closeMenu();
    kind = which;
    box.dataset.kind = which;
    dialogSeq++;
    setText(boxTitle, title);
    boxBody.replaceChildren();
    box.hidden = false;
    return dialogSeq;
  }

  function closeDialog() {
    kind = null;
    delete box.dataset.kind;
    dialogSeq++;
    box.hidden = true;
    boxBody.replaceChildren();
  }

  function closeButton() {
    return el('button', { type: 'button', className: 'dialog-close', text: 'Close', on: { click: closeDialog } });
  }

  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (!menu.hidden) closeMenu();
    else if (!box.hidden) closeDialog();
  });

  // Menu ---------------------------------------------------------------------------------------
  function closeMenu() {
    menu.hidden = true;
    menu.replaceChildren();
  }

  // entries: [text, handler] pairs, null for a separator.
  function openMenu(anchor, entries) {
    if (!menu.hidden && menu.dataset.anchor === anchor.id) {
      closeMenu();
      return;
    }
    menu.replaceChildren(
      ...entries.map((e) =>
        e === null
          ? el('div', { className: 'menu-sep' })
          : el('button', {
              type: 'button',
              className: 'menu-item',
              text: e[0],
              on: {
                click: () => {
                  closeMenu();
                  e[1]();
                },
              },
            })));
    menu.dataset.anchor = anchor.id || '';
    const r = anchor.getBoundingClientRect();
    menu.style.left = `${Math.round(r.left)}px`;
    menu.style.top = `${Math.round(r.bottom + 2)}px`;
    menu.hidden = false;
  }

  document.addEventListener('pointerdown', (e) => {
    if (menu.hidden) return;
    if (menu.contains(e.target)) return;
    const anchor = menu.dataset.anchor && document.getElementById(menu.dataset.anchor);
    if (anchor && anchor.contains(e.target)) return;
    closeMenu();
  });

  // A project command: on success the dialog closes and everything reloads with a camera fit.
  async function projectCommand(cmd, body) {
    const reply = await api.postJSON(`/api/project/${cmd}`, body);
    closeDialog();
    await ctx.reloadAll({ fit: true });
    return reply;
  }

  function run(fn) {
    return () => {
      Promise.resolve()
        .then(fn)
        .catch(fail);
    };
  }

  // Project menu -------------------------------------------------------------------------------
  function openProjectMenu(anchor) {
    openMenu(anchor, [
      ['New project…', run(async () => {
        const name = window.prompt('New project name', 'untitled');
        if (name === null) return;
        await projectCommand('new', { name });
      })],
      ['Load sample', run(() => projectCommand('sample', { profile: 'default' }))],
      ['Load sample (1Tk11 conveyors, 1.x packages)', run(() => projectCommand('sample', { profile: '1tk11' }))],
      ['Open from project folder…', run(openProjects)],
      ['Save to project folder', run(() => save({}))],
      ['Save as…', run(async () => {
        const name = window.prompt('Save project as', (app.project && app.project.name) || '');
        if (name === null) return;
        await save({ name });
      })],
      null,
      ['Download project (.norvproj)', run(() => api.download('/api/project/download'))],
      ['Upload project…', () => pick('pick-project')],
      ['Upgrade packages to the newest shipped versions…', run(upgrade)],
      ['Renumber conveyors to IEC names (-GL1, -GL2…)', run(renumber)],
      null,
      ['Download state dump', run(() => api.download('/api/state'))],
      ['Upload state dump…', () => pick('pick-state')],
      ['Download replay log', run(() => api.download('/api/replay'))],
    ]);
  }

  async function save(body) {
    const reply = await projectCommand('save', body);
    ctx.toast(`Saved ${reply.saved}`, 'info');
  }

  async function upgrade() {
    if (!window.confirm('Upgrade this project to the newest shipped packages? The simulation is reset; save afterwards to keep it.')) return;
    const reply = await projectCommand('upgrade', {});
    const list = Array.isArray(reply.upgraded) ? reply.upgraded : [];
    ctx.toast(list.length ? `Packages upgraded: ${list.join(', ')}` : 'Every package is already the newest.', 'info');
  }

  async function renumber() {
    if (!window.confirm('Rename every conveying component to GL1, GL2… (IEC 81346-2)? The simulation is reset.')) return;
    let result;
    try {
      result = await ctx.edit({ op: 'renumberIEC' });
    } catch {
      return; // the edit has shown its error
    }
    const n = result && result.renamed ? Object.keys(result.renamed).length : 0;
    ctx.toast(n ? `Renamed ${n} instance(s) to IEC names.` : 'All conveying instances already have IEC names.', 'info');
  }

  function pick(id) {
    const input = document.getElementById(id);
    if (input) {
      input.value = '';
      input.click();
    }
  }

  async function readText(file) {
    return api.readFileText ? api.readFileText(file) : file.text();
  }

  // Uploads: a project file is sent inside {"data": …} as it is; a state dump as the body.
  async function uploadProject(file) {
    try {
      const text = await readText(file);
      const reply = await api.postRaw('/api/project/load', `{"data":${text}}`);
      closeDialog();
      const list = reply && Array.isArray(reply.upgraded) ? reply.upgraded : [];
      ctx.toast(`Loaded ${file.name}${list.length ? ` (packages upgraded: ${list.join(', ')})` : ''}`, 'info');
      await ctx.reloadAll({ fit: true });
    } catch (err) {
      ctx.toast(`${file.name}: ${err.message}`, 'error');
    }
  }

  async function uploadState(file) {
    try {
      const text = await readText(file);
      await api.postRaw('/api/state', text);
      ctx.toast('State restored (replay log disabled until the next reset).', 'info');
    } catch (err) {
      ctx.toast(`${file.name}: ${err.message}`, 'error');
    }
  }

  for (const [id, upload] of [['pick-project', uploadProject], ['pick-state', uploadState]]) {
    const input = document.getElementById(id);
    if (input) {
      input.addEventListener('change', () => {
        const file = input.files && input.files[0];
        if (file) upload(file);
      });
    }
  }

  // Export menu --------------------------------------------------------------------------------
  function openExportMenu(anchor) {
    openMenu(anchor, [
      ['ST files (.zip: one .st per POU and type, I/O list)', run(() => api.download('/api/export/st'))],
      ['PLCopen XML (TwinCAT 3, CODESYS: Import PLCopenXML)', run(() => api.download('/api/export/st?format=plcopen'))],
    ]);
  }

  // Open from project folder -------------------------------------------------------------------
  async function openProjects() {
    const list = await api.getJSON('/api/projects');
    const s = openDialog('Open project', 'projects');
    if (s !== dialogSeq) return;
    const projects = Array.isArray(list.projects) ? list.projects : [];
    const parts = [el('p', { className: 'dir', text: `Project folder: ${list.dir}` })];
    if (!projects.length) {
      parts.push(el('p', { className: 'empty', text: 'No saved projects yet.' }));
    } else {
      parts.push(el('table', { className: 'projects' },
        el('thead', null, el('tr', null, el('th', { text: 'Name' }), el('th', { text: 'Modified' }), el('th', { text: 'Size' }), el('th'))),
        el('tbody', null, ...projects.map((p) => el('tr', null,
          el('td', { text: p.name }), el('td', { text: p.mtime }), el('td', { className: 'num', text: fmtKB(p.size) }),
          el('td', null, el('button', { type: 'button', text: 'Open', on: { click: run(() => projectCommand('load', { name: p.name })) } })))))));
    }
    parts.push(closeButton());
    boxBody.replaceChildren(...parts);
  }

  // Configuration tree and comparison ----------------------------------------------------------
  async function openConfig() {
    const s = openDialog('Configuration tree — Facility', 'config');
    const view = { mode: 'tree', query: '', type: '' };
    const tbTree = el('button', { type: 'button', className: 'toggle', text: 'Tree' });
    const tbCompare = el('button', { type: 'button', className: 'toggle', text: 'Compare' });
    const search = searchField('type, instance or parameter');
    const typeSel = el('select', { className: 'type-select' });
    const content = el('div', { className: 'config-content' });
    boxBody.replaceChildren(el('div', { className: 'toolbar' }, tbTree, tbCompare, search, typeSel, closeButton()), content);
    search.addEventListener('keydown', keepKeys);
    search.addEventListener('input', () => {
      view.query = search.value;
      render();
    });
    tbTree.addEventListener('click', () => {
      view.mode = 'tree';
      render();
    });
    tbCompare.addEventListener('click', () => {
      view.mode = 'compare';
      render();
    });
    typeSel.addEventListener('change', () => {
      view.type = typeSel.value;
      render();
    });

    let config = null;
    let catalog = [];
    async function load() {
      [config, catalog] = await Promise.all([api.getJSON('/api/config'), api.getJSON('/api/catalog')]);
      if (!Array.isArray(catalog)) catalog = [];
    }
    try {
      await load();
    } catch (err) {
      if (s === dialogSeq) closeDialog();
      fail(err);
      return;
    }
    if (s !== dialogSeq) return;

    // After an edit from this dialog the tree is fetched again and shown in place.
    async function edited() {
      try {
        await load();
      } catch (err) {
        fail(err);
      }
      if (s === dialogSeq) render();
    }

    let renderSeq = 0;
    async function render() {
      const r = ++renderSeq;
      tbTree.classList.toggle('on', view.mode === 'tree');
      tbCompare.classList.toggle('on', view.mode === 'compare');
      const types = (config.types || []).filter((t) => t.instances && t.instances.length);
      typeSel.hidden = view.mode !== 'compare';
      typeSel.replaceChildren(...types.map((t) => el('option', { value: t.type, text: `${t.array} — ${t.label || t.type}` })));
      if (!types.some((t) => t.type === view.type)) view.type = types.length ? types[0].type : '';
      typeSel.value = view.type;
      if (view.mode === 'tree') {
        content.replaceChildren(...treeView(config, catalog, view.query, edited));
        return;
      }
      if (!view.type) {
        content.replaceChildren(el('p', { className: 'empty', text: 'No type has instances.' }));
        return;
      }
      let cmp;
      try {
        cmp = await api.getJSON(`/api/config/compare?type=${encodeURIComponent(view.type)}`);
      } catch (err) {
        fail(err);
        return;
      }
      if (r !== renderSeq || s !== dialogSeq) return;
      content.replaceChildren(compareView(cmp, view.query));
    }
    render();
  }

  function paramCells(r, input) {
    return [
      el('td', { className: 'name', title: r.label || undefined }, r.name, r.external ? el('span', { className: 'badge', text: 'XL' }) : null),
      el('td', { className: 'value' }, input),
      el('td', { className: 'unit', text: r.unit || '' }),
      el('td', { className: 'num', text: r.default !== undefined ? fmtValue(r.default, r.bool) : '' }),
      el('td', { className: 'range', text: fmtRange(r.min, r.max) }),
      el('td', { className: 'source', text: r.source || '' }),
    ];
  }

  function paramHead() {
    return el('thead', null, el('tr', null, ...['Parameter', 'Value', 'Unit', 'Default', 'Range', 'Source'].map((h) => el('th', { text: h }))));
  }

  function treeView(config, catalog, query, edited) {
    const byName = new Map(catalog.map((e) => [e.name, e]));
    const running = !!app.running;
    const out = [];
    for (const t of config.types || []) {
      const typeHit = matches(query, t.type, t.label, t.array, t.pkg);
      const insts = [];
      for (const inst of t.instances || []) {
        const instHit = typeHit || matches(query, inst.id, inst.path);
        const rows = (inst.rows || []).filter((r) => instHit || matches(query, r.name, r.field, r.label));
        if (!instHit && !rows.length) continue;
        const link = inst.serves && inst.serves.length
          ? `serves ${inst.serves.join(', ')} (comm links)`
          : inst.servedBy ? `served by ${inst.servedBy}` : '';
        const trs = rows.map((r) =>
          el('tr', null, ...paramCells(r, paramValue(r, running, (text) => sendParam(ctx, inst.id, r.field, text).then(edited)))));
        insts.push(el('div', { className: 'config-inst' },
          el('div', { className: 'inst-head' }, el('b', { text: inst.path }), ` ${inst.id}`, link ? el('span', { className: 'link', text: ` ${link}` }) : null),
          trs.length ? el('table', { className: 'params' }, paramHead(), el('tbody', null, ...trs)) : null));
      }
      if (!typeHit && !insts.length) continue;
      const entry = byName.get(t.pkg) || { kind: t.kind };
      out.push(el('section', { className: 'config-type' },
        el('div', { className: 'type-head' },
          el('b', { text: t.array }), ` ${t.label || ''}`,
          ...packageBadges(entry).map((b) => el('span', { className: 'badge', text: b })),
          el('span', { className: 'pkg', text: ` ${t.pkg} ${t.version}` }),
          el('button', { type: 'button', text: 'Export package', on: { click: run(() => api.download(`/api/packages/${encodeURIComponent(t.pkg)}/export`)) } })),
        ...insts));
    }
    const loads = [];
    for (const l of config.loads || []) {
      const hit = matches(query, l.pkg, l.label);
      const rows = (l.rows || []).filter((r) => hit || matches(query, r.name, r.field, r.label));
      if (!hit && !rows.length) continue;
      const trs = rows.map((r) =>
        el('tr', null, ...paramCells(r, paramValue(r, running, (text) => sendLoadParam(l.pkg, r.field, text).then(edited)))));
      loads.push(el('div', { className: 'config-inst' },
        el('div', { className: 'inst-head' }, el('b', { text: l.pkg }), ` ${l.label || ''}`),
        el('table', { className: 'params' }, paramHead(), el('tbody', null, ...trs))));
    }
    if (loads.length) {
      out.push(el('section', { className: 'config-loads' },
        el('h4', { text: 'Load types' }),
        el('p', { className: 'note', text: 'Spawned by sources; type-level values, layout overrides.' }),
        ...loads));
    }
    if (!out.length) out.push(el('p', { className: 'empty', text: 'Nothing matches.' }));
    return out;
  }

  // A load type's input: an empty text removes the layout override.
  async function sendLoadParam(pkg, field, text) {
    const edit = { op: 'setLoadParam', pkg, name: field };
    if (String(text).trim() !== '') {
      const p = parseParam(text);
      if (p.error) {
        ctx.toast(`${field}: not a number`, 'error');
        return;
      }
      edit.value = p.value;
    }
    try {
      await ctx.edit(edit);
    } catch {
      // the edit has shown its error
    }
  }

  function compareView(cmp, query) {
    const cols = cmp.columns || [];
    const head = el('tr', null, el('th', { text: 'Parameter' }), el('th', { text: 'Unit' }), el('th', { text: 'Default' }),
      ...cols.map((id) => el('th', null, el('button', {
        type: 'button', className: 'inst-link', text: id,
        on: { click: () => { closeDialog(); ctx.select(id, { reveal: true }); } },
      }))));
    const rows = (cmp.rows || []).filter((r) => matches(query, r.name, r.field, r.label) || cols.some((c) => matches(query, c)) || matches(query, cmp.type));
    const body = rows.map((r) => el('tr', null,
      el('td', { className: 'name', title: r.label || undefined }, r.name, r.external ? el('span', { className: 'badge', text: 'XL' }) : null),
      el('td', { className: 'unit', text: r.unit || '' }),
      el('td', { className: 'num', text: r.default !== undefined ? fmtValue(r.default, r.bool) : '' }),
      ...(r.cells || []).map((c) => {
        const mark = compareMark(c);
        return el('td', { className: `num cell${mark ? ` diff-${mark}` : ''}`, title: compareTitle(mark) || undefined, text: fmtValue(c.value, r.bool) });
      })));
    return el('table', { className: 'compare' }, el('thead', null, head), el('tbody', null, ...body));
  }

  // A search field wide enough for its whole placeholder.
  function searchField(placeholder) {
    return el('input', { type: 'search', className: 'search', placeholder, size: placeholder.length + 2 });
  }

  // Expanded catalog ---------------------------------------------------------------------------
  // Columns take the width of their content; the description takes the rest and is clipped to
  // a few lines, the rest shown on demand (a click or Enter on it); requirements and users wrap
  // between their entries only.
  async function openCatalog() {
    let catalog;
    try {
      catalog = await api.getJSON('/api/catalog');
    } catch (err) {
      fail(err);
      return;
    }
    if (!Array.isArray(catalog)) catalog = [];
    openDialog('Expanded catalog', 'catalog');
    const view = { kind: 'all', query: '' };
    const kindButtons = KINDS.map((k) => el('button', {
      type: 'button', className: 'toggle', text: k, data: { kind: k },
      on: { click: () => { view.kind = k; render(); } },
    }));
    const search = searchField('name, ID, label or description');
    search.addEventListener('keydown', keepKeys);
    search.addEventListener('input', () => {
      view.query = search.value;
      render();
    });
    const importBtn = el('button', { type: 'button', text: 'Import package(s)…', on: { click: () => pick('pick-packages') } });
    const count = el('span', { className: 'count', text: `${catalog.length} packages installed` });
    const tbody = el('tbody');
    boxBody.replaceChildren(
      el('div', { className: 'toolbar' }, ...kindButtons, search, importBtn, count, closeButton()),
      el('table', { className: 'catalog' },
        el('thead', null, el('tr', null, ...['Package', 'Kind', 'Version', 'Description', 'Requires', 'Used by', 'In layout', ''].map((h) => el('th', { text: h })))),
        tbody));
    function render() {
      for (const b of kindButtons) b.classList.toggle('on', b.dataset.kind === view.kind);
      const shown = catalog.filter((e) => (view.kind === 'all' || e.kind === view.kind) &&
        matches(view.query, e.name, e.id, e.label, e.description));
      tbody.replaceChildren(...shown.map((e) => {
        const placed = e.kind === 'component' || e.kind === 'animated' || e.kind === 'system';
        const actions = el('td', { className: 'actions' },
          el('button', { type: 'button', text: 'Export', on: { click: run(() => api.download(`/api/packages/${encodeURIComponent(e.name)}/export`)) } }),
          e.fb || e.xfb ? el('button', { type: 'button', text: 'Code', on: { click: () => { closeDialog(); ctx.drawer.openPackage(e.name); } } }) : null);
        return el('tr', { data: { name: e.name } },
          el('td', { className: 'pkg' }, el('b', { text: e.name }), e.label ? el('div', { className: 'pkg-label', text: e.label }) : null,
            ...packageBadges(e).map((b) => el('span', { className: 'badge', text: b }))),
          el('td', { className: 'kind', text: e.kind }),
          el('td', { className: 'version', text: e.version }),
          description(e.description || ''),
          el('td', { className: 'refs requires' }, refList(e.requires)),
          el('td', { className: 'refs used-by' }, refList(e.usedBy)),
          el('td', { className: 'num', text: placed ? String(e.inLayout || 0) : '' }),
          actions);
      }));
      markClipped();
    }

    // A description cell, clipped by the style sheet; markClipped offers the rest where it is
    // cut.
    function description(text) {
      const d = el('div', { className: 'desc-text', text });
      const td = el('td', { className: 'desc' }, d);
      const toggle = () => {
        if (!d.classList.contains('clipped') && !d.classList.contains('open')) return;
        const open = d.classList.toggle('open');
        d.classList.toggle('clipped', !open);
        d.setAttribute('aria-expanded', String(open));
        d.title = open ? 'Show less' : 'Show the whole description';
      };
      td.addEventListener('click', toggle);
      d.addEventListener('keydown', (ev) => {
        keepKeys(ev); // Space here opens the text, it does not run or pause
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          toggle();
        }
      });
      return td;
    }

    function markClipped() {
      for (const d of tbody.querySelectorAll('.desc-text:not(.open)')) {
        const cut = d.scrollHeight > d.clientHeight + 1;
        d.classList.toggle('clipped', cut);
        if (cut) {
          d.tabIndex = 0;
          d.setAttribute('role', 'button');
          d.setAttribute('aria-expanded', 'false');
          d.title = 'Show the whole description';
        }
      }
    }

    // Package names, each kept whole, joined by ", ".
    function refList(names) {
      const list = el('div', { className: 'ref-list' });
      (names || []).forEach((n, k) => {
        if (k > 0) list.append(', ');
        list.append(el('span', { text: n }));
      });
      return list;
    }
    render();
  }

  // Package import -----------------------------------------------------------------------------
  async function openImport(fileList) {
    const files = Array.from(fileList || []);
    if (!files.length) return;
    let batch;
    try {
      batch = await Promise.all(files.map(async (f) => ({ name: f.name, data: await readText(f) })));
    } catch (err) {
      fail(err);
      return;
    }
    let reply;
    try {
      reply = await api.postJSON('/api/packages/import', { files: batch, apply: false });
    } catch (err) {
      fail(err);
      return;
    }
    showReport(batch, reply);
  }

  function showReport(batch, reply) {
    openDialog('Import packages', 'import');
    const report = reply.report || {};
    const entries = Array.isArray(report.Entries) ? report.Entries : [];
    const trial = Array.isArray(report.Trial) ? report.Trial : [];
    const parts = [
      el('p', { className: reply.ok ? 'verdict ok' : 'verdict refused', text: reply.ok ? 'The batch passes every check.' : 'The whole batch is refused; nothing was changed.' }),
      el('ul', { className: 'files' }, ...batch.map((f) => el('li', { text: f.name }))),
    ];
    if (reply.error) parts.push(el('pre', { className: 'error', text: reply.error }));
    if (entries.length) {
      parts.push(el('table', { className: 'report' },
        el('thead', null, el('tr', null, ...['Package', 'Version', 'Installed', 'Action', 'Required bump'].map((h) => el('th', { text: h })))),
        el('tbody', null, ...entries.map((e) => el('tr', null,
          el('td', { text: e.Name }), el('td', { text: e.Version }), el('td', { text: e.From || '' }),
          el('td', { text: e.Action }), el('td', { text: BUMPS[e.Bump] ?? String(e.Bump) }))))));
    }
    if (trial.length) {
      parts.push(el('h4', { text: 'Trial runs' }), el('pre', { className: 'trial', text: trial.join('\n') }));
    }
    const buttons = el('div', { className: 'buttons' });
    if (reply.ok && entries.some((e) => e.Action === 'install' || e.Action === 'upgrade')) {
      buttons.appendChild(el('button', { type: 'button', className: 'primary', text: 'Apply (cold reset)', on: { click: run(() => apply(batch)) } }));
    }
    buttons.appendChild(closeButton());
    parts.push(buttons);
    boxBody.replaceChildren(...parts);
  }

  async function apply(batch) {
    const reply = await api.postJSON('/api/packages/import', { files: batch, apply: true });
    if (!reply.ok) {
      showReport(batch, reply);
      return;
    }
    closeDialog();
    ctx.toast('Packages installed; the layout was cold-reset.', 'info');
    await ctx.reloadAll({ fit: false });
  }

  // The inputs that edit the line (the tree's values) follow the running state while the
  // dialog is open, as the stream reports it.
  function onRunning(running) {
    for (const input of boxBody.querySelectorAll('input.param-input')) input.disabled = running;
  }

  return {
    onRunning,
    openConfig,
    openCatalog,
    openProjectMenu,
    openExportMenu,
    openImport,
    close: closeDialog,
    isOpen: () => !box.hidden,
    shown: () => kind,
  };
}
