// The page against a real norv server with the built-in sample line, in headless chromium.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Rig, hold, settled, startServer, stopServer, uncovered, until } from './rig.mjs';

let rig;
let page;
const hook = (fn, arg) => Rig.hook(page, fn, arg);

// Requests of the page whose path is p, with their JSON bodies, from now on; seen.statuses
// has the status of each answer, in the order the answers came.
function record(p) {
  const seen = [];
  seen.statuses = [];
  const on = (req) => {
    if (new URL(req.url()).pathname === p) seen.push(req.postData() ? JSON.parse(req.postData()) : null);
  };
  const answered = (res) => {
    if (new URL(res.url()).pathname === p) seen.statuses.push(res.status());
  };
  page.on('request', on);
  page.on('response', answered);
  seen.stop = () => {
    page.off('request', on);
    page.off('response', answered);
  };
  return seen;
}

// The page point of an instance's middle, once nothing lies over it there.
async function canvasPoint(id, dx = 0, dy = 0) {
  const box = await page.locator('#view').boundingBox();
  const p = await hook((t, a) => t.instanceScreen(a), id);
  assert.ok(p, `instance ${id} is on screen`);
  const at = { x: box.x + p.x + dx, y: box.y + p.y + dy };
  await uncovered(page, 'view', at.x, at.y);
  return at;
}

const state = () => hook((t) => t.state);
const paused = async () => {
  await rig.api('/api/sim/pause', {});
  await until(async () => !(await state()).running, 'paused');
};

before(async () => {
  rig = await Rig.start();
  page = await rig.open();
});

after(async () => {
  if (rig) await rig.stop();
});

test('start-up: the sample line, its title, version, palette, stream and labels', async () => {
  assert.equal(await page.title(), 'NORV — sample');
  assert.equal(await page.locator('#project-name').textContent(), 'sample');
  await until(async () => (await page.locator('#version').textContent()) !== '', 'version');
  const s = await state();
  assert.equal(s.instances, 21);
  assert.equal(s.running, false);
  await until(async () => (await state()).connected, 'stream open');
  assert.match(await page.locator('#conn').getAttribute('class'), /\bon\b/);
  assert.ok((await page.locator('#palette li').count()) >= 5, 'palette entries');
  await until(async () => (await hook((t) => t.labels)) > 10, 'labels on screen');
  const cam = await hook((t) => t.camera);
  assert.equal(cam.top, false);
  // fitted: the target is the middle of the bounds
  const sc = await rig.api('/api/scene');
  const [x0, y0, x1, y1] = sc.scene.bounds;
  assert.ok(Math.abs(cam.target[0] - (x0 + x1) / 2000) < 1e-9);
  assert.ok(Math.abs(cam.target[1] - (y0 + y1) / 2000) < 1e-9);
  // the canvas shows something: its pixels are not all one colour
  const png = await page.locator('#view').screenshot();
  const distinct = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, img.width, img.height).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4 * 97) seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
    return seen.size;
  }, png.toString('base64'));
  assert.ok(distinct > 20, `${distinct} colours`);
  rig.assertClean();
});

test('run, pause and step drive the buttons; speed is highlighted; loads move', async () => {
  const disabled = (id) => page.locator(id).isDisabled();
  const on = async (speed) => /\bon\b/.test((await page.locator(`#speed-group button[data-speed="${speed}"]`).getAttribute('class')) || '');
  // The state shown and the buttons, read together. A command's answer sets the state, and a
  // frame sent before the command can still arrive after it and set it back until the next
  // event: each step waits until state and buttons agree with what the command asked for.
  const shown = async () => ({
    ...(await state()),
    run: !(await disabled('#btn-run')),
    step: !(await disabled('#btn-step')),
    pause: !(await disabled('#btn-pause')),
  });
  const showsRunning = (s) => s.running && !s.run && !s.step && s.pause;
  const showsPaused = (s) => !s.running && s.run && s.step && !s.pause;
  assert.ok(showsPaused(await shown()));
  assert.ok(await on(1));

  await page.click('#speed-group button[data-speed="0"]');
  await until(async () => (await state()).speed === 0 && (await on(0)) && !(await on(1)), 'speed max highlighted alone');

  await page.click('#btn-run');
  await until(async () => showsRunning(await shown()), 'running, Run and Step disabled, Pause enabled');
  await until(async () => (await hook((t) => t.sceneLoads)) > 0, 'loads on the line');
  // port markers: always while paused, while running only with "Show ports"
  await until(async () => !(await hook((t) => t.portsVisible)), 'ports hidden while running');
  await page.check('#show-ports');
  await until(() => hook((t) => t.portsVisible), 'ports shown when ticked');
  await page.uncheck('#show-ports');
  await page.evaluate(() => document.activeElement.blur()); // keys are ignored inside inputs
  const f0 = await hook((t) => t.frames);
  await until(async () => (await hook((t) => t.frames)) > f0 + 3, 'frames while running');

  await page.keyboard.press('Space');
  await until(async () => showsPaused(await shown()), 'paused by Space, Run and Step enabled, Pause disabled');
  await until(() => hook((t) => t.portsVisible), 'ports shown while paused');

  const before = (await rig.api('/api/sim/pause', {})).scan;
  await page.click('#btn-step');
  await until(async () => (await rig.api('/api/sim/pause', {})).scan === before + 1, 'one scan');
  await page.click('#speed-group button[data-speed="1"]');
  await until(async () => (await state()).speed === 1 && (await on(1)), 'speed 1 highlighted');
  rig.assertClean();
});

test('the fingerprint is read with all 64 bits, as the replay log states it', async () => {
  await paused();
  const replay = await rig.api('/api/replay');
  await until(async () => (await hook((t) => t.fingerprint())) === replay.fingerprint, 'fingerprint of the stats');
  assert.match(replay.fingerprint, /^[0-9a-f]{1,16}$/);
});

test('cold reset; select by click, deselect on empty floor and Escape', async () => {
  await page.click('#btn-reset');
  await until(async () => (await hook((t) => t.sceneLoads)) === 0, 'no loads after reset');
  const p = await canvasPoint('ST8');
  await page.mouse.click(p.x, p.y);
  await until(async () => (await state()).selected === 'ST8', 'ST8 selected');
  assert.equal(await page.locator('#labels .label.sel').textContent(), 'ST8');
  await page.keyboard.press('Escape');
  await until(async () => (await state()).selected === null, 'deselected by Escape');
  await page.mouse.click(p.x, p.y);
  await until(async () => (await state()).selected === 'ST8', 'ST8 selected again');
  const box = await page.locator('#view').boundingBox();
  await uncovered(page, 'view', box.x + 20, box.y + box.height - 20);
  await page.mouse.click(box.x + 20, box.y + box.height - 20); // the empty floor
  await until(async () => (await state()).selected === null, 'deselected by a floor click');
  rig.assertClean();
});

test('rotate, flip and delete keys send their edits; every edit reloads scene and project', async () => {
  await paused();
  const edits = record('/api/edit');
  const scenes = record('/api/scene');
  const projects = record('/api/project');
  const p = await canvasPoint('CV3');
  await page.mouse.click(p.x, p.y);
  await until(async () => (await state()).selected === 'CV3', 'CV3 selected');
  const rev0 = (await state()).rev;
  await page.keyboard.press('r');
  await until(async () => (await state()).rev > rev0, 'new revision after rotate');
  // the delete pressed while the flip is unanswered waits for it: edits arrive in order
  const release = hold(page, '/api/edit', { first: true });
  await page.keyboard.press('f');
  await until(async () => edits.length === 2, 'flip sent');
  await page.keyboard.press('Delete');
  await settled(page);
  assert.equal(edits.length, 2, 'delete sent before the flip was answered');
  release();
  await until(async () => (await state()).instances === 20, 'CV3 deleted');
  await until(async () => (await state()).selected === null, 'nothing selected after the delete');
  assert.deepEqual(edits.slice(0, 3), [{ op: 'rotate', id: 'CV3' }, { op: 'flip', id: 'CV3' }, { op: 'delete', id: 'CV3' }]);
  // a delete that overtook the flip would have left the flip nothing to flip
  await until(() => edits.statuses.length >= 3, 'three edits answered');
  assert.deepEqual(edits.statuses.slice(0, 3), [200, 200, 200]);
  await until(() => projects.length >= 3 && scenes.length >= 2, 'project and scene reloads');
  edits.stop();
  scenes.stop();
  projects.stop();
  // a refused edit (a straight cannot be flipped) toasts the server's text
  const before = (await state()).rev;
  assert.equal((await rig.api('/api/scene')).rev, before);
  const st1 = await canvasPoint('ST1');
  await page.mouse.click(st1.x, st1.y);
  await until(async () => (await state()).selected === 'ST1', 'ST1 selected');
  await page.keyboard.press('f');
  await until(async () => (await page.locator('#toast.error').count()) === 1, 'error toast');
  assert.ok((await page.locator('#toast').textContent()).length > 0);
  assert.equal((await rig.api('/api/scene')).rev, before, 'the layout changed by a refused edit');
  assert.equal((await state()).rev, before);
  await rig.expect(/status of 4\d\d .*api\/edit/, 'the refusal in the console');
  rig.assertClean();
});

test('move: snap requests for the entry point while dragging, one move edit on release', async () => {
  await paused();
  const snaps = record('/api/snap');
  const edits = record('/api/edit');
  const p = await canvasPoint('ST8');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  for (let i = 1; i <= 6; i++) await page.mouse.move(p.x + i * 8, p.y + i * 3);
  await until(async () => (await page.locator('#hint').textContent()).startsWith('x '), 'hint');
  await page.mouse.up();
  await until(async () => edits.length === 1, 'move edit');
  assert.ok(snaps.length >= 1);
  for (const s of snaps) assert.deepEqual(Object.keys(s).sort(), ['id', 'x', 'y']);
  assert.equal(edits[0].op, 'move');
  assert.equal(edits[0].id, 'ST8');
  // the move goes where the last snap answer said
  const last = await page.evaluate(async (req) => {
    const r = await fetch('/api/snap', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(req) });
    return r.json();
  }, snaps[snaps.length - 1]);
  assert.equal(edits[0].x, last.x);
  assert.equal(edits[0].y, last.y);
  snaps.stop();
  edits.stop();
  rig.assertClean();
});

test('five quick moves during a slow snap answer send two requests: the first and the last', async () => {
  await paused();
  const snaps = record('/api/snap');
  const release = hold(page, '/api/snap', { first: true });
  const p = await canvasPoint('ST2');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(p.x + 10, p.y);
  await until(async () => snaps.length === 1, 'first snap');
  for (let i = 2; i <= 5; i++) await page.mouse.move(p.x + 10 * i, p.y);
  await settled(page);
  assert.equal(snaps.length, 1);
  release();
  await until(async () => snaps.length >= 2, 'second snap');
  // the second request is for the fifth position: it lies as far from the first request as
  // the floor point under the fifth position from the one under the first
  const box = await page.locator('#view').boundingBox();
  const floor = (dx) => hook((t, a) => t.floorPlan(a[0], a[1]), [p.x - box.x + dx, p.y - box.y]);
  const [f1, f5] = [await floor(10), await floor(50)];
  assert.ok(Math.abs(snaps[1].x - snaps[0].x - (f5.x - f1.x)) < 0.01, `x ${snaps[1].x - snaps[0].x} vs ${f5.x - f1.x}`);
  assert.ok(Math.abs(snaps[1].y - snaps[0].y - (f5.y - f1.y)) < 0.01, `y ${snaps[1].y - snaps[0].y} vs ${f5.y - f1.y}`);
  await page.keyboard.press('Escape');
  const edits = record('/api/edit');
  await page.mouse.up();
  await until(async () => edits.length === 1, 'move edit');
  // the move is sent once no snap request is in flight or waiting: none came after the second
  assert.equal(snaps.length, 2);
  snaps.stop();
  edits.stop();
  rig.assertClean();
});

test('place from the palette: ghost and hint while over the floor, add on release, new one selected', async () => {
  await paused();
  const snaps = record('/api/snap');
  const edits = record('/api/edit');
  const n0 = (await state()).instances;
  const ids0 = (await rig.api('/api/scene')).scene.instances.map((i) => i.id);
  const entry = page.locator('#palette li[data-type="straight"]');
  const eb = await entry.boundingBox();
  const box = await page.locator('#view').boundingBox();
  await page.mouse.move(eb.x + 20, eb.y + eb.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 100, box.y + 120, { steps: 4 });
  await page.mouse.move(box.x + 120, box.y + 130, { steps: 2 });
  await until(async () => (await page.locator('#hint').textContent()).includes(': x '), 'placing hint');
  await page.mouse.up();
  await until(async () => (await state()).instances === n0 + 1, 'placed');
  // the new instance is selected once the add's reloads are done
  const sel = await until(async () => {
    const s = (await state()).selected;
    return s !== null && s !== '' && !ids0.includes(s) && s;
  }, 'the new instance selected');
  assert.ok((await rig.api('/api/scene')).scene.instances.some((i) => i.id === sel), `${sel} is in the layout`);
  assert.ok(snaps.length >= 1);
  assert.equal(snaps[0].type, 'straight');
  assert.equal(edits.length, 1);
  assert.equal(edits[0].op, 'add');
  assert.equal(edits[0].type, 'straight');
  snaps.stop();
  edits.stop();
  rig.assertClean();
});

test('resize by the handle of a selected belt sends a resize with a length in 50 mm steps', async () => {
  await paused();
  const p = await canvasPoint('ST2');
  await page.mouse.click(p.x, p.y);
  await until(async () => (await state()).selected === 'ST2', 'ST2 selected');
  const h = await until(() => hook((t) => t.handleScreen()), 'resize handle');
  const box = await page.locator('#view').boundingBox();
  const edits = record('/api/edit');
  await uncovered(page, 'view', box.x + h.x, box.y + h.y);
  await page.mouse.move(box.x + h.x, box.y + h.y);
  await page.mouse.down();
  const q = await canvasPoint('ST2'); // the middle of the belt: about half its length
  await page.mouse.move((box.x + h.x + q.x) / 2, (box.y + h.y + q.y) / 2, { steps: 5 });
  await until(async () => (await page.locator('#hint').textContent()).startsWith('ST2: length '), 'resize hint');
  await page.mouse.up();
  await until(async () => edits.length === 1, 'resize edit');
  assert.equal(edits[0].op, 'resize');
  assert.equal(edits[0].id, 'ST2');
  assert.equal(edits[0].length % 50, 0);
  assert.ok(edits[0].length > 0 && edits[0].length < 3500, `length ${edits[0].length}`);
  edits.stop();
  rig.assertClean();
});

test('while running: a drag only selects, a palette press is refused', async () => {
  await paused();
  await page.keyboard.press('Escape');
  await rig.api('/api/sim/run', {});
  await until(async () => (await state()).running, 'running');
  const snaps = record('/api/snap');
  const edits = record('/api/edit');
  const p = await canvasPoint('ST8');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  for (let i = 1; i <= 5; i++) await page.mouse.move(p.x + i * 10, p.y);
  await page.mouse.up();
  await until(async () => (await state()).selected === 'ST8', 'selected while running');
  await settled(page);
  assert.equal(snaps.length, 0, 'snap requests from a drag while running');
  const eb = await page.locator('#palette li[data-type="straight"]').boundingBox();
  await page.mouse.move(eb.x + 10, eb.y + 5);
  await page.mouse.down();
  const box = await page.locator('#view').boundingBox();
  await page.mouse.move(box.x + 200, box.y + 200, { steps: 3 });
  await page.mouse.up();
  await until(async () => (await page.locator('#toast').textContent()) === 'Pause the simulation before editing.', 'refusal toast');
  await settled(page);
  assert.equal(snaps.length, 0);
  assert.equal(edits.length, 0);
  snaps.stop();
  edits.stop();
  await paused();
  rig.assertClean();
});

test('a new revision in the frames reloads the scene exactly once', async () => {
  await paused();
  const scenes = record('/api/scene');
  const release = hold(page, '/api/scene');
  const rev0 = (await state()).rev;
  await rig.api('/api/edit', { op: 'move', id: 'SNK1', x: -950, y: 7000 });
  // the first frame of the new revision asks for the scene; the frames after it carry the
  // same revision while that request is unanswered, and afterwards
  await until(async () => scenes.length === 1, 'scene requested');
  const f0 = await hook((t) => t.frames);
  await until(async () => (await hook((t) => t.frames)) >= f0 + 4, 'four frames while the scene is held');
  assert.equal(scenes.length, 1, 'scene requested again while held');
  release();
  await until(async () => (await state()).rev > rev0, 'new revision');
  const f1 = await hook((t) => t.frames);
  await until(async () => (await hook((t) => t.frames)) >= f1 + 4, 'four frames after the reload');
  await settled(page);
  assert.equal(scenes.length, 1, 'scene requested again after the reload');
  scenes.stop();
  rig.assertClean();
});

test('camera: floor drags orbit and pan, T toggles top-down carrying the zoom, wheel zooms, Home fits', async () => {
  const box0 = await page.locator('#view').boundingBox();
  const floor = { x: box0.x + 30, y: box0.y + box0.height - 30 };
  const drag = async (dx, dy, shift = false) => {
    if (shift) await page.keyboard.down('Shift');
    await page.mouse.move(floor.x, floor.y);
    await page.mouse.down();
    await page.mouse.move(floor.x + dx, floor.y + dy, { steps: 4 });
    await page.mouse.up();
    if (shift) await page.keyboard.up('Shift');
  };
  const a = await hook((t) => t.camera);
  await drag(100, -20);
  const b = await hook((t) => t.camera);
  assert.ok(Math.abs(b.az - (a.az + 100 * 0.006)) < 1e-9, `azimuth ${b.az}`);
  assert.ok(Math.abs(b.el - Math.max(0.08, a.el - 20 * 0.005)) < 1e-9, `elevation ${b.el}`);
  assert.deepEqual(b.target, a.target);
  await drag(-60, 0, true);
  const c = await hook((t) => t.camera);
  assert.equal(c.az, b.az);
  assert.notDeepEqual(c.target, b.target);
  await page.keyboard.press('Home');
  const c0 = await hook((t) => t.camera);
  await page.keyboard.press('t');
  const c1 = await hook((t) => t.camera);
  assert.equal(c1.top, true);
  assert.ok(Math.abs(c1.half - Math.max(1, c0.dist * 0.42)) < 1e-9);
  const box = await page.locator('#view').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 100);
  await until(async () => (await hook((t) => t.camera)).half > c1.half, 'zoomed out');
  await page.keyboard.press('t');
  const c2 = await hook((t) => t.camera);
  assert.equal(c2.top, false);
  assert.ok(Math.abs(c2.dist - Math.max(2, (await hook((t) => t.camera)).half / 0.42)) < 1e-9);
  await page.keyboard.press('Home');
  const c3 = await hook((t) => t.camera);
  const [x0, y0, x1, y1] = (await rig.api('/api/scene')).scene.bounds;
  const want = Math.max(2, (x1 - x0) / 1000 + 3, (y1 - y0) / 1000 + 3) * 1.15;
  assert.ok(Math.abs(c3.dist - want) < 1e-9, `${c3.dist} vs ${want}`);
  assert.deepEqual(c3.target, [(x0 + x1) / 2000, (y0 + y1) / 2000]);
  rig.assertClean();
});

// The boxes (page pixels) of the header bar, its indicator and every control in it.
function headerBoxes() {
  return page.evaluate(() => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, text: e.textContent.trim() };
    };
    return {
      bar: box(document.getElementById('bar')),
      conn: box(document.getElementById('conn')),
      items: [...document.querySelectorAll('#bar .brand, #bar .project, #bar button, #bar label')].map(box),
    };
  });
}

const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('header: one line with the indicator at its right end from 1280 px up; narrower, its tools scroll', async () => {
  const mid = (b) => (b.top + b.bottom) / 2;
  try {
    for (const width of [1280, 1400, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      const { bar, conn, items } = await headerBoxes();
      assert.ok(bar.bottom - bar.top < 40, `${width} px: the bar is ${bar.bottom - bar.top} px high`);
      assert.ok(conn.right <= bar.right && bar.right - conn.right <= 12, `${width} px: the indicator ends at ${conn.right} of ${bar.right}`);
      for (const b of items) {
        assert.ok(Math.abs(mid(b) - mid(conn)) <= 3, `${width} px: "${b.text}" on the indicator's line`);
        assert.ok(b.left >= bar.left && b.right <= conn.left, `${width} px: "${b.text}" shown left of the indicator`);
      }
    }
    await page.setViewportSize({ width: 1000, height: 900 });
    await page.locator('#btn-export').scrollIntoViewIfNeeded();
    const { bar, conn, items } = await headerBoxes();
    assert.ok(conn.right <= bar.right && bar.right - conn.right <= 12, 'the indicator at the right end at 1000 px');
    const last = items.find((b) => b.text === 'ST export ▾');
    assert.ok(last.left >= bar.left && last.right <= conn.left && Math.abs(mid(last) - mid(conn)) <= 3, 'the last tool reached by scrolling');
  } finally {
    await page.setViewportSize({ width: 1400, height: 860 });
  }
  rig.assertClean();
});

test('a click in the view brings the Selected panel into view', async () => {
  await paused();
  try {
    await page.setViewportSize({ width: 1400, height: 900 });
    await settle();
    await page.keyboard.press('Escape');
    await page.keyboard.press('Home');
    await page.locator('#right').evaluate((e) => {
      e.scrollTop = 0;
    });
    await settle();
    const p = await canvasPoint('ST8');
    await page.mouse.click(p.x, p.y);
    await until(async () => (await state()).selected === 'ST8', 'ST8 selected');
    await until(async () => (await page.locator('#panel-selected').textContent()).includes('Path length'), 'the Selected panel filled');
    const col = await page.locator('#right').boundingBox();
    const sel = await page.locator('#panel-selected').boundingBox();
    assert.ok(sel.y >= col.y - 1 && sel.y + sel.height <= col.y + col.height + 1,
      `the Selected panel (${sel.y}..${sel.y + sel.height}) inside the column (${col.y}..${col.y + col.height})`);
  } finally {
    await page.setViewportSize({ width: 1400, height: 860 });
  }
  rig.assertClean();
});

test('a chosen speed and Top-down keep their highlight under the pointer', async () => {
  await paused();
  const background = (sel) => page.locator(sel).evaluate((e) => getComputedStyle(e).backgroundColor);
  const away = () => page.mouse.move(100, 840); // the palette column's help text
  await page.hover('#btn-fit');
  const hovered = await background('#btn-fit');
  const cases = [
    { sel: '#speed-group button[data-speed="0"]', off: '#speed-group button[data-speed="1"]' },
    { sel: '#btn-top', off: '#btn-top' },
  ];
  const chosen = async (sel) => /\bon\b/.test((await page.locator(sel).getAttribute('class')) || '');
  for (const c of cases) {
    await page.click(c.sel); // the pointer stays on the button
    await until(() => chosen(c.sel), `${c.sel} chosen`);
    // The speed's answer sets the highlight, and statistics sent before the command can still
    // set it back: once a statistics message has come after it and the button is still
    // chosen, every message sent before the command has come (the stream is in order).
    const n0 = (await hook((t) => t.statsRefresh)).n;
    await until(async () => (await chosen(c.sel)) && (await hook((t) => t.statsRefresh)).n > n0, `${c.sel} chosen after the next statistics`);
    const under = await background(c.sel);
    await away();
    const rest = await background(c.sel);
    assert.equal(under, rest, `${c.sel}: the chosen colour under the pointer`);
    assert.notEqual(under, hovered, `${c.sel}: not the hover colour`);
    await page.click(c.off);
    await until(async () => !/\bon\b/.test((await page.locator(c.sel).getAttribute('class')) || ''), `${c.sel} no longer chosen`);
  }
  await away();
  rig.assertClean();
});

test('the indicator turns red when the server dies and green when it is back', async () => {
  const port = new URL(rig.url).port;
  await stopServer(rig.server);
  await until(async () => !(await state()).connected, 'indicator red');
  assert.doesNotMatch(await page.locator('#conn').getAttribute('class'), /\bon\b/);
  // the same port again; it may take a moment to be free
  let last = null;
  rig.server = await until(() => startServer([], { dir: rig.server.dir, port }).catch((e) => {
    last = e;
    return null;
  }), () => `norv serve on port ${port} again (${last && last.message})`);
  await until(async () => (await state()).connected, 'indicator green');
  assert.match(await page.locator('#conn').getAttribute('class'), /\bon\b/);
  // the page saw its stream fail while the server was down; that is no page error
  rig.allow(/ERR_CONNECTION_REFUSED|api\/stream/);
  rig.assertClean();
});
