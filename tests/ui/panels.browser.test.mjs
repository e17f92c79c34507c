// The page's panels, drawer, dialogs and menus against a real norv server with the built-in
// sample line, in headless chromium.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { Rig, WAIT_MS, until } from './rig.mjs';

let rig;
let page;

const state = () => Rig.hook(page, (t) => t.state);
const toastText = () => page.locator('#toast').textContent();
const untilToast = (re) => until(async () => re.exec(await toastText()), `toast ${re}`);

// Requests of the page whose path (with query) starts with p, with their bodies, from now on.
function record(p) {
  const seen = [];
  const on = (req) => {
    const u = new URL(req.url());
    if (`${u.pathname}${u.search}`.startsWith(p)) seen.push({ url: `${u.pathname}${u.search}`, body: req.postData() ? JSON.parse(req.postData()) : null });
  };
  page.on('request', on);
  seen.stop = () => page.off('request', on);
  return seen;
}

// The [label, value] rows of the statistics panel.
const statsRows = () => page.locator('#panel-stats tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));

async function fresh() {
  await rig.api('/api/sim/pause', {});
  await rig.api('/api/project/sample', { profile: 'default' });
  await page.reload();
  await Rig.ready(page);
}

async function selectInstance(id) {
  await until(async () => (await page.locator(`#panel-components tr[data-id="${id}"]`).count()) === 1, `row ${id}`);
  await page.locator(`#panel-components tr[data-id="${id}"]`).click();
  await until(async () => (await state()).selected === id, `selected ${id}`);
  await until(async () => (await page.locator('#panel-selected').textContent()).includes('Path length'), 'selected panel');
}

before(async () => {
  rig = await Rig.start();
  page = await rig.open();
});

after(async () => {
  if (rig) await rig.stop();
});

// Refused requests that a test makes on purpose log their status in the console; every other
// console error, page error or CSP refusal fails.
beforeEach(() => {
  rig.problems = rig.problems.filter((p) => !p.includes('Failed to load resource: the server responded with a status of 4'));
  rig.assertClean();
});

test('statistics: rows in order, h:mm:ss.t, max and the exact fingerprint of the replay', async () => {
  await fresh();
  for (let i = 0; i < 75; i++) await rig.api('/api/sim/step', {});
  await until(async () => (await statsRows()).some(([l, v]) => l === 'Scan' && v === '75'), 'scan 75 shown');
  const rows = await statsRows();
  const labels = rows.map((r) => r[0]);
  assert.deepEqual(labels.slice(0, 12), ['Sim time', 'Scan', 'Speed (achieved)', 'Throughput / h (avg)',
    'Throughput / h (last 60 s)', 'WIP (loads)', 'Moving', 'Spawned', 'Removed (sunk)', 'Contacts', 'Falls / overruns', 'Overlaps']);
  assert.equal(labels.at(-1), 'Fingerprint');
  const kpis = labels.slice(12, -1);
  assert.deepEqual(kpis, [...kpis].sort());
  const value = Object.fromEntries(rows);
  assert.equal(value['Sim time'], '0:00:01.5');
  assert.equal(value['Speed (achieved)'], '1× (paused)');
  assert.match(value['Falls / overruns'], /^\d+ \/ \d+$/);
  const replay = await rig.api('/api/replay');
  assert.equal(replay.scans, 75);
  assert.equal(value.Fingerprint, replay.fingerprint);
  await page.locator('#speed-group button', { hasText: 'max' }).click();
  await until(async () => /^max \(paused\)$/.test(Object.fromEntries(await statsRows())['Speed (achieved)']), 'max speed row');
  await rig.api('/api/sim/speed', { speed: 1 });
});

test('components and alarms: rows updated in place, clicks select', async () => {
  await fresh();
  const sc = await rig.api('/api/scene');
  const ids = sc.scene.instances.map((i) => i.id);
  await until(async () => (await page.locator('#panel-components tbody tr').count()) === ids.length, 'component rows');
  assert.equal(await page.locator('#components-count').textContent(), String(ids.length));
  assert.deepEqual(await page.locator('#panel-components tbody tr').evaluateAll((trs) => trs.map((t) => t.cells[0].textContent)), ids);
  assert.deepEqual(await page.locator('#panel-components thead th').allTextContents(), ['ID', 'on', 'out', 'rem', 'driven %', 'stalled s']);
  // the same row elements stay while the instances stay
  await page.locator('#panel-components tbody tr').first().evaluate((tr) => { tr.dataset.mark = 'kept'; });
  for (let i = 0; i < 30; i++) await rig.api('/api/sim/step', {});
  await until(async () => Object.fromEntries(await statsRows()).Scan === '30', 'scan 30');
  assert.equal(await page.locator('#panel-components tbody tr').first().getAttribute('data-mark'), 'kept');
  await selectInstance(ids[2]);
  assert.match(await page.locator(`#panel-components tr[data-id="${ids[2]}"]`).getAttribute('class'), /selected/);
  // alarms: "none" or lines that select
  const alarms = page.locator('#panel-alarms li');
  await until(async () => (await alarms.count()) > 0, 'alarm lines');
  const first = await alarms.first().getAttribute('data-id');
  if (first) {
    await alarms.first().click();
    await until(async () => (await state()).selected === first, 'alarm selects');
  } else {
    assert.equal(await alarms.first().textContent(), 'none');
  }
});

test('events list newest first in the line format', async () => {
  await fresh();
  await rig.api('/api/sim/speed', { speed: 0 });
  await rig.api('/api/sim/run', {});
  // the sample's first events come some 15000 scans in: seconds at full speed, more on a slow
  // machine kept busy, since the scans are what takes the time
  await until(async () => (await page.locator('#panel-events li').count()) > 1, 'events', 3 * WAIT_MS);
  await rig.api('/api/sim/pause', {});
  await rig.api('/api/sim/speed', { speed: 1 });
  const lines = await page.locator('#panel-events li').allTextContents();
  for (const l of lines) assert.match(l, /^\d+\.\d\d s {2}\S+ {2}\S+/);
  const times = lines.map((l) => parseFloat(l));
  assert.deepEqual(times, [...times].sort((a, b) => b - a));
});

test('parameter input: booleans, not a number, clamped values', async () => {
  await fresh();
  const cfg = await rig.api('/api/config');
  let target = null;
  for (const t of cfg.types) for (const inst of t.instances || []) {
    for (const r of inst.rows || []) {
      if (!target && r.field && !r.readOnly && r.max !== undefined && !r.bool) target = { id: inst.id, row: r };
    }
  }
  assert.ok(target, 'an editable bounded parameter');
  await selectInstance(target.id);
  const input = () => page.locator('#panel-selected tr', { has: page.locator('th', { hasText: new RegExp(`^${target.row.name}$`) }) }).locator('input');
  const edits = record('/api/edit');
  await input().fill('abc');
  await input().press('Enter');
  await untilToast(new RegExp(`^${target.row.field}: not a number$`));
  assert.equal(edits.length, 0);
  await input().fill(String(target.row.max * 10 + 1000));
  await input().press('Enter');
  const stored = (await untilToast(new RegExp(`^${target.row.field} stored as (\\S+) \\(clamped by the type\\)$`)))[1];
  assert.equal(edits.length, 1);
  assert.deepEqual(edits[0].body, { op: 'setParam', id: target.id, name: target.row.field, value: target.row.max * 10 + 1000 });
  await selectInstance(target.id);
  // the panel is built again once the edit's reloads are done; typing goes into that one
  await until(async () => (await input().inputValue()) === stored, `the input shows ${stored}`);
  await input().fill('true');
  await input().press('Enter');
  await until(() => edits.length === 2, 'boolean edit');
  assert.equal(edits[1].body.value, true);
  edits.stop();
});

test('operator pushbutton sends press and release; switches toggle', async () => {
  await fresh();
  const sc = await rig.api('/api/scene');
  const inst = sc.scene.instances.find((i) => (i.ops || []).some((o) => o.kind === 'pushbutton' || o.kind === 'switch'));
  assert.ok(inst, 'an instance with an operator device');
  const op = inst.ops.find((o) => o.kind === 'pushbutton') || inst.ops.find((o) => o.kind === 'switch');
  await selectInstance(inst.id);
  const ops = record('/api/operator');
  const button = page.locator('#panel-selected .ops button').first();
  if (op.kind === 'pushbutton') {
    await button.hover();
    await page.mouse.down();
    await until(() => ops.length === 1, 'press');
    await page.mouse.up();
    await until(() => ops.length === 2, 'release');
    assert.deepEqual(ops.map((o) => o.body), [{ instance: inst.id, device: op.index, on: true }, { instance: inst.id, device: op.index, on: false }]);
  } else {
    assert.match(await button.textContent(), / (ON|OFF)$/);
    await button.click();
    await until(() => ops.length === 1, 'switch');
    assert.equal(ops[0].body.instance, inst.id);
  }
  ops.stop();
});

test('drawer: the watch opens and closes, values arrive, the Code tab shows its groups', async () => {
  await fresh();
  const sc = await rig.api('/api/scene');
  const id = sc.scene.instances[0].id;
  await selectInstance(id);
  const watches = record('/api/watch');
  await page.locator('#panel-selected button', { hasText: 'Variables' }).click();
  await until(async () => (await page.locator('#drawer .drawer-title').textContent()).startsWith('Variables — '), 'drawer title');
  assert.match(await page.locator('#drawer .drawer-title').textContent(), new RegExp(`^Variables — \\S+ — instance ${id}$`));
  assert.ok((await page.locator('#drawer tr.section').count()) > 0, 'section rows');
  await until(async () => (await page.locator('#drawer td.value').first().textContent()) !== '', 'a value');
  assert.match(await page.locator('#drawer .drawer-footer').textContent(), /live from the engine.*four times a second/);
  await page.locator('#drawer button', { hasText: /^Code$/ }).click();
  await until(async () => (await page.locator('#drawer h4').count()) > 0, 'code groups');
  assert.equal(await page.locator('#drawer h4').first().textContent(), 'Control logic — runs on the PLC, in the PLC code export');
  assert.ok((await page.locator('#drawer pre.st span.st-keyword').count()) > 0, 'highlighted keywords');
  await page.locator('#drawer button.close').click();
  await until(() => watches.length === 2, 'watch closed');
  assert.deepEqual(watches.map((w) => w.body), [{ instance: id }, { instance: '' }]);
  assert.equal(await page.locator('#drawer').isHidden(), true);
  watches.stop();
  // a package with external logic shows the second group (opened from the catalog)
  const cat = await rig.api('/api/catalog');
  const xl = cat.find((e) => e.xfb);
  if (xl) {
    await page.locator('#btn-catalog').click();
    await page.locator(`#dialog tr[data-name="${xl.name}"] button`, { hasText: 'Code' }).click();
    await until(async () => (await page.locator('#drawer h4').allTextContents()).some((t) => t.startsWith('External logic — ')), 'external group');
    await page.locator('#drawer button.close').click();
  }
});

test('configuration tree, search and comparison marks; a compare column selects', async () => {
  await fresh();
  await page.locator('#btn-config').click();
  await until(async () => (await page.locator('#dialog .config-type').count()) > 0, 'tree');
  assert.equal(await page.locator('#dialog-title').textContent(), 'Configuration tree — Facility');
  const cfg = await rig.api('/api/config');
  const t = cfg.types.find((x) => x.instances && x.instances.length > 1);
  assert.ok((await page.locator('#dialog .type-head b').allTextContents()).includes(t.array));
  assert.deepEqual(await page.locator('#dialog .params').first().locator('thead th').allTextContents(), ['Parameter', 'Value', 'Unit', 'Default', 'Range', 'Source']);
  await page.locator('#dialog input.search').fill(t.instances[1].id.toUpperCase());
  await until(async () => (await page.locator('#dialog .config-inst').count()) >= 1, 'search');
  assert.ok((await page.locator('#dialog .inst-head').allTextContents()).every((h) => h.toLowerCase().includes(t.instances[1].id.toLowerCase())));
  await page.locator('#dialog input.search').fill('');
  assert.ok((await page.locator('#dialog h4', { hasText: 'Load types' }).count()) === 1);
  await page.locator('#dialog button', { hasText: /^Compare$/ }).click();
  await page.locator('#dialog select.type-select').selectOption(t.type);
  const cmp = await rig.api(`/api/config/compare?type=${t.type}`);
  // the table of the chosen type (the first type's may be shown before it)
  await until(async () => (await page.locator('#dialog table.compare tbody tr').count()) === cmp.rows.length
    && (await page.locator('#dialog table.compare th button.inst-link').allTextContents()).join() === cmp.columns.join(), 'compare rows');
  const marks = cmp.rows.flatMap((r) => r.cells.map((c) => (c.diffDefault && c.diffOthers ? 'both' : c.diffDefault ? 'default' : c.diffOthers ? 'others' : '')));
  const shown = await page.locator('#dialog table.compare td.cell').evaluateAll((tds) => tds.map((td) => (/diff-(\w+)/.exec(td.className) || [])[1] || ''));
  assert.deepEqual(shown, marks);
  await page.locator('#dialog table.compare th button', { hasText: cmp.columns[1] }).click();
  await until(async () => (await state()).selected === cmp.columns[1], 'compare column selects');
  assert.equal(await page.locator('#dialog').isHidden(), true);
});

test('the open configuration tree follows a run started elsewhere: its inputs disabled, then enabled again', async () => {
  await fresh();
  await page.locator('#btn-config').click();
  await until(async () => (await page.locator('#dialog .config-type').count()) > 0, 'tree');
  const inputs = page.locator('#dialog input.param-input');
  const disabled = () => inputs.evaluateAll((list) => list.map((i) => i.disabled));
  const n = await inputs.count();
  assert.ok(n > 0, 'the tree has inputs');
  assert.ok((await disabled()).every((d) => !d), 'enabled while paused');
  await rig.api('/api/sim/run', {});
  await until(async () => (await disabled()).every((d) => d), 'disabled while running');
  assert.equal(await inputs.count(), n, 'the same tree, not reopened');
  await rig.api('/api/sim/pause', {});
  await until(async () => (await disabled()).every((d) => !d), 'enabled once paused');
  await page.keyboard.press('Escape');
});

test('expanded catalog: kind filters, search, columns and badges', async () => {
  await fresh();
  const cat = await rig.api('/api/catalog');
  await page.locator('#btn-catalog').click();
  await until(async () => (await page.locator('#dialog table.catalog tbody tr').count()) === cat.length, 'catalog rows');
  assert.match(await page.locator('#dialog .count').textContent(), new RegExp(`^${cat.length} packages installed$`));
  for (const kind of ['component', 'load', 'library', 'all']) {
    await page.locator('#dialog .toolbar button', { hasText: new RegExp(`^${kind}$`) }).click();
    const want = cat.filter((e) => kind === 'all' || e.kind === kind).map((e) => e.name);
    assert.deepEqual(await page.locator('#dialog table.catalog tbody tr').evaluateAll((trs) => trs.map((t) => t.dataset.name)), want, kind);
  }
  await page.locator('#dialog input.search').fill(cat[0].id);
  assert.ok((await page.locator('#dialog table.catalog tbody tr').count()) >= 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#dialog').isHidden(), true);
});

test('package import: a bad batch is refused without Apply; a good one applies with a cold reset', async () => {
  await fresh();
  await page.locator('#pick-packages').setInputFiles({ name: 'bad<b>.norvpkg', mimeType: 'application/json', buffer: Buffer.from('{"format": ') });
  await until(async () => (await page.locator('#dialog .verdict').count()) === 1, 'report');
  assert.equal(await page.locator('#dialog .verdict').textContent(), 'The whole batch is refused; nothing was changed.');
  assert.equal(await page.locator('#dialog ul.files li').textContent(), 'bad<b>.norvpkg');
  assert.match(await page.locator('#dialog pre.error').textContent(), /^bad<b>\.norvpkg: /);
  assert.equal(await page.locator('#dialog button', { hasText: 'Apply (cold reset)' }).count(), 0);
  await page.keyboard.press('Escape');
  // a package of the default profile onto the 1Tk11 sample: an install or an upgrade that passes
  const docs = [];
  for (const e of await rig.api('/api/catalog')) docs.push({ name: `${e.name}.norvpkg`, data: await (await fetch(new URL(`/api/packages/${e.name}`, rig.url))).text() });
  await rig.api('/api/project/sample', { profile: '1tk11' });
  await page.reload();
  await Rig.ready(page);
  let good = null;
  for (const d of docs) {
    const r = await rig.api('/api/packages/import', { files: [d], apply: false });
    if (r.ok && r.report.Entries.some((x) => x.Action === 'install' || x.Action === 'upgrade')) {
      good = d;
      break;
    }
  }
  assert.ok(good, 'a package that installs or upgrades');
  const before = (await state()).rev;
  await page.locator('#pick-packages').setInputFiles({ name: good.name, mimeType: 'application/json', buffer: Buffer.from(good.data) });
  await until(async () => (await page.locator('#dialog .verdict').count()) === 1, 'report');
  assert.equal(await page.locator('#dialog .verdict').textContent(), 'The batch passes every check.');
  assert.deepEqual(await page.locator('#dialog table.report thead th').allTextContents(), ['Package', 'Version', 'Installed', 'Action', 'Required bump']);
  const catalogs = record('/api/catalog');
  await page.locator('#dialog button', { hasText: 'Apply (cold reset)' }).click();
  await untilToast(/^Packages installed; the layout was cold-reset\.$/);
  await until(async () => (await state()).rev > before, 'new revision');
  await until(() => catalogs.length > 0, 'palette reloaded');
  catalogs.stop();
});

test('downloads keep the server file names', async () => {
  await fresh();
  const name = (await rig.api('/api/project')).name;
  const cat = await rig.api('/api/catalog');
  const cases = [
    ['#btn-project', 'Download project (.norvproj)', `${name}.norvproj`],
    ['#btn-project', 'Download state dump', 'state-scan0.json'],
    ['#btn-project', 'Download replay log', 'replay.json'],
    ['#btn-export', 'ST files (.zip: one .st per POU and type, I/O list)', `${name}-st.zip`],
    ['#btn-export', 'PLCopen XML (TwinCAT 3, CODESYS: Import PLCopenXML)', `${name}-plcopen.xml`],
  ];
  for (const [menu, entry, file] of cases) {
    await page.locator(menu).click();
    const [dl] = await Promise.all([page.waitForEvent('download'), page.locator('#menu button', { hasText: entry }).click()]);
    assert.equal(dl.suggestedFilename(), file, entry);
  }
  await page.locator('#btn-catalog').click();
  const [dl] = await Promise.all([page.waitForEvent('download'),
    page.locator(`#dialog tr[data-name="${cat[0].name}"] button`, { hasText: 'Export' }).click()]);
  assert.equal(dl.suggestedFilename(), `${cat[0].name}.norvpkg`);
  await page.keyboard.press('Escape');
});

test('project menu: entries in order, prompts, confirmations, uploads and their toasts', async () => {
  await fresh();
  await page.locator('#btn-project').click();
  assert.deepEqual(await page.locator('#menu button').allTextContents(), ['New project…', 'Load sample',
    'Load sample (1Tk11 conveyors, 1.x packages)', 'Open from project folder…', 'Save to project folder', 'Save as…',
    'Download project (.norvproj)', 'Upload project…', 'Upgrade packages to the newest shipped versions…',
    'Renumber conveyors to IEC names (-GL1, -GL2…)', 'Download state dump', 'Upload state dump…', 'Download replay log']);
  assert.equal(await page.locator('#menu .menu-sep').count(), 2);
  const prompts = [];
  const answer = (value) => page.once('dialog', (d) => {
    prompts.push([d.type(), d.message(), d.defaultValue()]);
    if (value === false) d.dismiss();
    else d.accept(value === true ? undefined : value);
  });
  // save as, then the folder lists it
  answer('Line <2>"x"');
  await page.locator('#menu button', { hasText: 'Save as…' }).click();
  await untilToast(/^project name "Line <2>\\"x\\"": /);
  await page.locator('#btn-project').click();
  answer('Line 2');
  await page.locator('#menu button', { hasText: 'Save as…' }).click();
  await untilToast(/^Saved .*Line 2\.norvproj$/);
  assert.deepEqual(prompts.slice(0, 2).map((p) => p.slice(0, 2)), [['prompt', 'Save project as'], ['prompt', 'Save project as']]);
  await page.locator('#btn-project').click();
  await page.locator('#menu button', { hasText: 'Open from project folder…' }).click();
  await until(async () => (await page.locator('#dialog table.projects tbody tr').count()) === 1, 'project list');
  assert.match(await page.locator('#dialog .dir').textContent(), /^Project folder: /);
  assert.match(await page.locator('#dialog table.projects tbody tr').textContent(), /^Line 2\d{4}-\d\d-\d\d \d\d:\d\d\d+\.\d KBOpen$/);
  await page.locator('#dialog table.projects button', { hasText: 'Open' }).click();
  await until(async () => (await state()).project === 'Line 2' && (await page.locator('#dialog').isHidden()), 'opened');
  // new project: prompt with its default
  await page.locator('#btn-project').click();
  answer('untitled');
  await page.locator('#menu button', { hasText: 'New project…' }).click();
  await until(async () => (await state()).project === 'untitled', 'new project');
  assert.deepEqual(prompts.at(-1), ['prompt', 'New project name', 'untitled']);
  await until(async () => (await state()).instances === 0, 'empty line');
  // load sample
  await page.locator('#btn-project').click();
  await page.locator('#menu button', { hasText: /^Load sample$/ }).click();
  await until(async () => (await state()).project === 'sample', 'sample');
  // upgrade: confirmation, then its report
  await page.locator('#btn-project').click();
  answer(false);
  await page.locator('#menu button', { hasText: 'Upgrade packages' }).click();
  await until(() => prompts.length === 4, 'confirm');
  assert.deepEqual(prompts.at(-1).slice(0, 2), ['confirm', 'Upgrade this project to the newest shipped packages? The simulation is reset; save afterwards to keep it.']);
  await page.locator('#btn-project').click();
  answer(true);
  await page.locator('#menu button', { hasText: 'Upgrade packages' }).click();
  await untilToast(/^(Packages upgraded: .+|Every package is already the newest\.)$/);
  // renumber
  await page.locator('#btn-project').click();
  answer(true);
  await page.locator('#menu button', { hasText: 'Renumber conveyors' }).click();
  await untilToast(/^(Renamed \d+ instance\(s\) to IEC names\.|All conveying instances already have IEC names\.)$/);
  assert.equal(prompts.at(-1)[1], 'Rename every conveying component to GL1, GL2… (IEC 81346-2)? The simulation is reset.');
  // upload a project (a 1Tk11 sample's file) and a state dump
  await rig.api('/api/project/sample', { profile: '1tk11' });
  const projRes = await fetch(new URL('/api/project/download', rig.url));
  const projText = await projRes.text();
  await rig.api('/api/project/sample', { profile: 'default' });
  await page.locator('#btn-project').click();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#menu button', { hasText: 'Upload project…' }).click()]);
  await chooser.setFiles({ name: 'mine.norvproj', mimeType: 'application/json', buffer: Buffer.from(projText) });
  await untilToast(/^Loaded mine\.norvproj( \(packages upgraded: .+\))?$/);
  await page.locator('#pick-project').setInputFiles({ name: 'broken<i>.norvproj', mimeType: 'application/json', buffer: Buffer.from('{"nope":1}') });
  await untilToast(/^broken<i>\.norvproj: /);
  for (let i = 0; i < 5; i++) await rig.api('/api/sim/step', {});
  const stateText = await (await fetch(new URL('/api/state', rig.url))).text();
  await rig.api('/api/sim/reset', {});
  await page.locator('#btn-project').click();
  const [chooser2] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#menu button', { hasText: 'Upload state dump…' }).click()]);
  await chooser2.setFiles({ name: 'state-scan5.json', mimeType: 'application/json', buffer: Buffer.from(stateText) });
  await untilToast(/^State restored \(replay log disabled until the next reset\)\.$/);
  assert.equal((await rig.api('/api/sim/pause', {})).scan, 5);
  assert.equal(await page.locator('#toast img, #dialog img, #menu img').count(), 0);
});

test('text safety: markup in names, labels, sources and errors is shown literally', async () => {
  await fresh();
  const evil = '<img src=x></pre>"q\'';
  // an error text holding markup
  await page.evaluate(() => 0);
  await page.locator('#pick-packages').setInputFiles({ name: `${evil}.norvpkg`, mimeType: 'application/json', buffer: Buffer.from('nope') });
  await until(async () => (await page.locator('#dialog pre.error').count()) === 1, 'report');
  assert.ok((await page.locator('#dialog pre.error').textContent()).startsWith(`${evil}.norvpkg: `));
  await page.keyboard.press('Escape');
  // the highlighter builds nodes from an ST source holding markup
  const nodes = await page.evaluate(async (src) => {
    const { highlight } = await import('/js/highlight.js');
    const pre = document.createElement('pre');
    pre.appendChild(highlight(document, src));
    return { text: pre.textContent, imgs: pre.querySelectorAll('img').length, tags: [...pre.querySelectorAll('*')].map((e) => e.tagName) };
  }, `(* ${evil} *) s := '${evil.replace(/'/g, "$'")}'; // ${evil}`);
  assert.equal(nodes.text, `(* ${evil} *) s := '${evil.replace(/'/g, "$'")}'; // ${evil}`);
  assert.equal(nodes.imgs, 0);
  assert.ok(nodes.tags.every((t) => t === 'SPAN'));
  // catalog rows, Code tab and the project folder list from replies holding markup
  const evilEntry = { name: 'evil', id: 'evil', version: '1.0.0', kind: 'component', description: evil, label: evil,
    requires: [evil], usedBy: [], inLayout: 0, fb: 'FB_Evil', plc: true, files: ['a.st'] };
  await page.route('**/api/catalog', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, body: JSON.stringify([...(await res.json()), evilEntry]) });
  });
  await page.route('**/api/packages/evil', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({
    name: 'evil', version: '1.0.0', control: { sources: [`${evil}.st`] }, files: { [`${evil}.st`]: `(* ${evil} *) x := '${evil}';` } }) }));
  await page.route('**/api/projects', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({
    dir: evil, projects: [{ name: evil, mtime: '2026-03-14 09:26', size: 2048 }] }) }));
  await page.locator('#btn-catalog').click();
  const row = page.locator('#dialog tr[data-name="evil"]');
  await until(async () => (await row.count()) === 1, 'evil row');
  assert.equal(await row.locator('.pkg-label').textContent(), evil);
  assert.equal(await row.locator('td.desc').textContent(), evil);
  await row.locator('button', { hasText: 'Code' }).click();
  await until(async () => (await page.locator('#drawer .source .file').count()) === 1, 'evil source');
  assert.equal(await page.locator('#drawer .source .file').textContent(), `${evil}.st`);
  assert.equal(await page.locator('#drawer pre.st').textContent(), `(* ${evil} *) x := '${evil}';`);
  await page.locator('#drawer button.close').click();
  await page.locator('#btn-project').click();
  await page.locator('#menu button', { hasText: 'Open from project folder…' }).click();
  await until(async () => (await page.locator('#dialog table.projects tbody tr').count()) === 1, 'project list');
  assert.equal(await page.locator('#dialog .dir').textContent(), `Project folder: ${evil}`);
  assert.equal(await page.locator('#dialog table.projects td').first().textContent(), evil);
  assert.equal(await page.locator('img').count(), 0);
  await page.keyboard.press('Escape');
  for (const r of ['**/api/catalog', '**/api/packages/evil', '**/api/projects']) await page.unroute(r);
});
