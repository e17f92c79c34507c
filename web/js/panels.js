// The right-hand panels: Simulation (statistics), Alarms, Selected, Components and Events, and
// the engine-fault banner. Every text from the server goes in as textContent. Rows are kept and
// updated in place while the set of rows stays the same; only a changed set rebuilds a list.
import {
  statsRows, fingerprintHex, eventLine, fmtNum, fmtValue, parseParam, storedDiffers, alarmText,
} from './format.js';

// el(tag, props, ...children): a new element. props: className, title, type, disabled, value,
// text (textContent), placeholder, data (dataset entries), on ({event: handler}). Children are
// nodes or texts (texts become text nodes); null and false are skipped.
export function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null) continue;
      if (k === 'text') e.textContent = String(v);
      else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
      else if (k === 'data') for (const [dk, dv] of Object.entries(v)) e.dataset[dk] = String(dv);
      else e[k] = v;
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return e;
}

// setText: writes a node's text only when it changed (no layout work for equal values).
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// A text slot: one text node inside an element, written only when its text changes (the last
// text is kept in the slot, so no DOM read is needed to compare).
export class TextSlot {
  constructor(parent) {
    this.v = '';
    this.n = document.createTextNode('');
    parent.appendChild(this.n);
  }

  set(text) {
    if (text !== this.v) {
      this.v = text;
      this.n.data = text;
    }
  }
}

// The body element of a panel frame, made once below the frame's title.
function panelBody(id) {
  const frame = document.getElementById(id);
  if (!frame) return el('div');
  let body = frame.querySelector(':scope > .panel-body');
  if (!body) {
    body = el('div', { className: 'panel-body' });
    frame.appendChild(body);
  }
  return body;
}

// The instance record of the scene with that ID, or null.
export function sceneInstance(app, id) {
  const list = (app.scene && app.scene.instances) || [];
  for (const inst of list) if (inst.id === id) return inst;
  return null;
}

// The configuration tree's instance record with that ID, or null.
export function configInstance(config, id) {
  for (const t of (config && config.types) || []) {
    for (const inst of t.instances || []) if (inst.id === id) return inst;
  }
  return null;
}

// Sends one setParam edit from a parameter input's text: refuses a text that is no number with
// "<field>: not a number", and after the edit names a value the type clamped.
export async function sendParam(ctx, id, field, text) {
  const p = parseParam(text);
  if (p.error) {
    ctx.toast(`${field}: not a number`, 'error');
    return;
  }
  let result;
  try {
    result = await ctx.edit({ op: 'setParam', id, name: field, value: p.value });
  } catch {
    return; // the edit has shown its error
  }
  if (result && storedDiffers(p.value, result.value)) {
    const v = typeof result.value === 'boolean' ? fmtValue(result.value, true) : fmtValue(result.value);
    ctx.toast(`${field} stored as ${v} (clamped by the type)`, 'info');
  }
}

// A parameter input that sends its value on Enter or when it loses focus after a change.
export function paramInput(initial, disabled, send) {
  const input = el('input', { type: 'text', className: 'param-input', value: initial, disabled });
  let sent = initial;
  const commit = () => {
    if (input.disabled || input.value === sent) return;
    sent = input.value;
    send(input.value);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') commit();
    if (e.key !== 'Escape') e.stopPropagation(); // the page's editing keys do not apply while typing here
  });
  input.addEventListener('change', commit);
  return input;
}

// A parameter row's value: an input when the row has a field and is not read-only (disabled
// while running), else the value as text.
export function paramValue(row, running, send) {
  const shown = fmtValue(row.value, row.bool);
  return row.field && !row.readOnly ? paramInput(shown, running, send) : document.createTextNode(shown);
}

export function createPanels(ctx) {
  const app = ctx.app;
  const api = () => ctx.api;

  // Simulation statistics: one row per label, values updated in place.
  const statsBody = panelBody('panel-stats');
  const statsTable = el('table', { className: 'stats' });
  statsBody.appendChild(statsTable);
  let statsLabels = '';
  let statsCells = [];

  function renderStats(msg, raw) {
    const fp = raw != null ? fingerprintHex(raw) : ctx.fingerprintText ? ctx.fingerprintText(msg) : '';
    const rows = statsRows(msg, fp);
    const labels = rows.map((r) => r[0]).join('\n');
    if (labels !== statsLabels) {
      statsLabels = labels;
      statsCells = [];
      statsTable.replaceChildren();
      for (const [label] of rows) {
        const v = el('td', { className: 'num' });
        statsTable.appendChild(el('tr', null, el('th', { text: label }), v));
        statsCells.push(new TextSlot(v));
      }
    }
    for (let i = 0; i < rows.length; i++) statsCells[i].set(rows[i][1]);
  }

  // Components: a table of the stats message's rows; clicking a row selects its instance.
  const compBody = panelBody('panel-components');
  const compCount = document.getElementById('components-count');
  const compRows = el('tbody');
  compBody.appendChild(
    el('table', { className: 'components' },
      el('thead', null, el('tr', null, ...['ID', 'on', 'out', 'rem', 'driven %', 'stalled s'].map((h) => el('th', { text: h })))),
      compRows),
  );
  let compIDs = '';
  let compCells = []; // per row: { tr, id (cell), alarm (bool), v (five value slots) }
  compRows.addEventListener('click', (e) => {
    const tr = e.target.closest('tr');
    if (tr && tr.dataset.id !== undefined) ctx.select(tr.dataset.id);
  });

  function renderTable(table) {
    const rows = Array.isArray(table) ? table : [];
    const ids = rows.map((r) => r.id).join('\n');
    if (ids !== compIDs || compCells.length !== rows.length) {
      compIDs = ids;
      compCells = [];
      compRows.replaceChildren();
      for (const r of rows) {
        const id = el('td', { text: r.id });
        const tr = el('tr', { data: { id: r.id } }, id);
        const v = [];
        for (let k = 0; k < 5; k++) v.push(new TextSlot(tr.appendChild(el('td', { className: 'num' }))));
        compRows.appendChild(tr);
        compCells.push({ tr, id, alarm: false, v });
      }
      if (compCount) setText(compCount, String(rows.length));
      markSelectedRow();
    }
    for (let i = 0; i < rows.length; i++) {
      const r = rows[i];
      const c = compCells[i];
      const alarm = Array.isArray(r.active) && r.active.length > 0;
      if (alarm !== c.alarm) {
        c.alarm = alarm;
        c.id.classList.toggle('alarm', alarm);
      }
      c.v[0].set(fmtNum(r.aboard));
      c.v[1].set(fmtNum(r.passed));
      c.v[2].set(fmtNum(r.removed));
      c.v[3].set(fmtNum(r.driven));
      c.v[4].set(fmtNum(r.stalled));
    }
  }

  function markSelectedRow() {
    for (const c of compCells) c.tr.classList.toggle('selected', c.tr.dataset.id === app.selected);
  }

  // Events: newest first, one line each, lines reused.
  const eventsBody = panelBody('panel-events');
  const eventList = el('ol', { className: 'events' });
  eventsBody.appendChild(eventList);

  const eventSlots = [];
  let eventKey = '';

  function renderEvents(events, count) {
    const list = Array.isArray(events) ? events : [];
    // the log only grows between cold resets: the same count and length is the same list
    const key = `${count}/${list.length}/${list.length ? list[list.length - 1].scan : ''}`;
    if (key === eventKey) return;
    eventKey = key;
    while (eventSlots.length < list.length) eventSlots.push(new TextSlot(eventList.appendChild(el('li'))));
    while (eventSlots.length > list.length) {
      eventSlots.pop();
      eventList.lastChild.remove();
    }
    for (let i = 0; i < list.length; i++) eventSlots[i].set(eventLine(list[list.length - 1 - i]));
  }

  // Alarms: one line per instance with active names, "none" otherwise; clicking selects.
  const alarmsBody = panelBody('panel-alarms');
  const alarmList = el('ul', { className: 'alarms' });
  alarmsBody.appendChild(alarmList);
  let alarmSig = null;
  alarmList.addEventListener('click', (e) => {
    const li = e.target.closest('li');
    if (li && li.dataset.id !== undefined) ctx.select(li.dataset.id);
  });

  function renderAlarms(frame) {
    const active = (frame && frame.active) || {};
    const lines = [];
    for (const id of Object.keys(active)) {
      const names = active[id];
      if (Array.isArray(names) && names.length > 0) lines.push([id, alarmText(names)]);
    }
    const sig = lines.map((l) => `${l[0]}\t${l[1]}`).join('\n');
    if (sig === alarmSig) return;
    alarmSig = sig;
    if (lines.length === 0) {
      alarmList.replaceChildren(el('li', { className: 'none', text: 'none' }));
      return;
    }
    alarmList.replaceChildren(
      ...lines.map(([id, text]) => el('li', { className: 'alarm', data: { id } }, el('b', { text: id }), ` ${text}`)),
    );
  }

  // Fault banner: "Engine fault: " and the frame's fault text while there is one.
  const banner = document.getElementById('fault-banner');
  function renderFault(frame) {
    if (!banner) return;
    const fault = frame && frame.fault ? String(frame.fault) : '';
    setText(banner, fault ? `Engine fault: ${fault}` : '');
    banner.hidden = !fault;
  }

  // Selected: the instance's facts, its parameters from /api/config, operator buttons and commands.
  const selBody = panelBody('panel-selected');
  const selPanel = document.getElementById('panel-selected');
  const column = document.getElementById('right');
  let selSeq = 0;
  let revealPending = false; // the next shown selection scrolls into view
  let config = null;
  let configRev = null;
  let configLoading = null;
  let switches = []; // [{ op, button }] of the shown switches and pushbuttons

  async function loadConfig() {
    if (config && configRev === app.rev) return config;
    if (!configLoading) {
      const rev = app.rev;
      configLoading = api()
        .getJSON('/api/config')
        .then((c) => {
          config = c;
          configRev = rev;
          return c;
        })
        .finally(() => {
          configLoading = null;
        });
    }
    return configLoading;
  }

  function fact(label, value) {
    return el('tr', null, el('th', { text: label }), el('td', { text: value }));
  }

  function operator(id, op, on) {
    api()
      .postJSON('/api/operator', { instance: id, device: op.index, on })
      .catch((err) => ctx.toast(err.message, 'error'));
  }

  function opState(id, index) {
    const ops = app.frame && app.frame.ops ? app.frame.ops[id] : undefined;
    return typeof ops === 'string' && ops[index] === '1';
  }

  function opButton(id, op) {
    const b = el('button', { type: 'button', className: `op op-${op.kind}` });
    if (op.kind === 'pushbutton') {
      b.textContent = op.label || `device ${op.index}`;
      let held = false;
      b.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        held = true;
        operator(id, op, true);
      });
      const release = () => {
        if (!held) return;
        held = false;
        operator(id, op, false);
      };
      b.addEventListener('pointerup', release);
      b.addEventListener('pointerleave', (e) => {
        if (e.buttons !== 0) release();
      });
    } else {
      b.addEventListener('click', () => operator(id, op, !opState(id, op.index)));
    }
    switches.push({ id, op, button: b });
    return b;
  }

  function refreshOps() {
    for (const s of switches) {
      const on = opState(s.id, s.op.index);
      s.button.classList.toggle('on', on);
      if (s.op.kind === 'switch') setText(s.button, `${s.op.label || `device ${s.op.index}`} ${on ? 'ON' : 'OFF'}`);
    }
  }

  async function renderSelected() {
    const seq = ++selSeq;
    const id = app.selected;
    const inst = id != null ? sceneInstance(app, id) : null;
    if (!inst) {
      switches = [];
      revealPending = false;
      selBody.replaceChildren(el('p', { className: 'empty', text: 'Nothing selected.' }));
      return;
    }
    let cfg = null;
    try {
      cfg = await loadConfig();
    } catch (err) {
      ctx.toast(err.message, 'error');
    }
    if (seq !== selSeq) return; // a newer selection is being shown
    const running = !!app.running;
    const facts = el('table', { className: 'facts' },
      fact('Type', `${inst.label || inst.type} (${inst.pkg})`),
      fact('ID', inst.id),
      fact('Entry', `x ${fmtValue(inst.x)} mm, y ${fmtValue(inst.y)} mm`),
      fact('Rotation', `${inst.rot}°${inst.flip ? ' (flipped)' : ''}`),
      fact('Path length', `${fmtValue(inst.length)} mm`));
    const parts = [facts];
    const cinst = configInstance(cfg, inst.id);
    if (cinst && Array.isArray(cinst.rows) && cinst.rows.length > 0) {
      const rows = cinst.rows.map((r) => {
        const value = paramValue(r, running, (text) => sendParam(ctx, inst.id, r.field, text));
        return el('tr', null, el('th', { text: r.name, title: r.label || undefined }), el('td', null, value),
          el('td', { className: 'unit', text: r.unit || '' }));
      });
      parts.push(el('h4', { text: 'Parameters' }), el('table', { className: 'params' }, ...rows));
    }
    switches = [];
    const ops = (inst.ops || []).filter((o) => o.kind === 'switch' || o.kind === 'pushbutton');
    if (ops.length > 0) {
      parts.push(el('h4', { text: 'Operator' }), el('div', { className: 'ops' }, ...ops.map((o) => opButton(inst.id, o))));
    }
    const cmd = (text, handler, disabled) => el('button', { type: 'button', text, disabled, on: { click: handler } });
    parts.push(el('div', { className: 'commands' },
      cmd('Variables', () => ctx.drawer.open(inst.id, 'vars'), false),
      cmd('Code', () => ctx.drawer.open(inst.id, 'code'), false),
      cmd('Rotate (R)', () => ctx.edit({ op: 'rotate', id: inst.id }).catch(() => {}), running),
      cmd('Flip (F)', () => ctx.edit({ op: 'flip', id: inst.id }).catch(() => {}), running || !inst.flippable),
      cmd('Delete', () => ctx.edit({ op: 'delete', id: inst.id }).then(() => ctx.select(null), () => {}), running)));
    selBody.replaceChildren(...parts);
    refreshOps();
    if (revealPending) {
      revealPending = false;
      reveal();
    }
  }

  // Scrolls the right-hand column the least that shows the whole Selected panel, or its top
  // when it is taller than the column.
  function reveal() {
    if (!selPanel || !column) return;
    const c = column.getBoundingClientRect();
    const p = selPanel.getBoundingClientRect();
    if (p.top < c.top || p.height > c.height) column.scrollTop += p.top - c.top;
    else if (p.bottom > c.bottom) column.scrollTop += p.bottom - c.bottom;
  }

  renderSelected();
  renderAlarms(null);

  const panels = {
    // Script time of the last statistics refresh in milliseconds, and the count and sum of all
    // refreshes (read by the UI benchmark through the test hook).
    refreshMs: 0,
    refreshes: 0,
    refreshTotalMs: 0,
    onFrame(frame) {
      renderAlarms(frame);
      renderFault(frame);
      refreshOps();
    },
    onStats(msg, rawText) {
      const t0 = performance.now();
      renderStats(msg, rawText);
      renderTable(msg.table);
      renderEvents(msg.events, msg.eventCount);
      panels.refreshMs = performance.now() - t0;
      panels.refreshes++;
      panels.refreshTotalMs += panels.refreshMs;
    },
    // A new selection (opts from select: { reveal }) or the same one after a scene reload
    // (no opts, a pending reveal stays pending).
    onSelection(opts) {
      markSelectedRow();
      if (opts) revealPending = !!opts.reveal;
      renderSelected();
    },
    onRunning() {
      renderSelected();
    },
    onScene() {
      config = null;
      renderSelected();
    },
    // The configuration tree last fetched for the current revision (shared with the dialogs).
    config: loadConfig,
  };
  return panels;
}
