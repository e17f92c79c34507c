// The page over a made-up scene and made-up frames (routed in the browser): the label rule for
// large scenes, load-room growth, and server text shown literally.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Rig, START_MS, nextFrame, uncovered, until, wheel } from './rig.mjs';

const REV = 7;
const N = 81;
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// A straight row of N one-box conveyors of 1500 mm; the first one's ID and label are markup;
// C1 has a photo-eye and a designated drive shown by its "motor" part.
function scene() {
  const instances = [];
  for (let i = 0; i < N; i++) {
    instances.push({
      id: i === 0 ? HOSTILE : `C${i}`, type: 'belt', pkg: 'belt', label: i === 0 ? HOSTILE : 'Belt', color: '#3b6ea5',
      group: 0, x: i * 1500, y: 0, rot: 0, length: 1500, conveyZ: 750, sen: 0, act: 0, sty: 0,
      binds: [], sensors: [], blades: [], ports: [], ops: [], actNames: null, designation: `=L1-C${i}`, devices: [],
    });
  }
  Object.assign(instances[1], {
    sensors: [{ kind: 'photoEye', x: 750, y: -360, slot: 0, var: 'bEye', ref: '=L1-C1-BG1', label: 'Entry eye', reach: 720 }],
    actNames: ['bRun'],
    binds: ['bBusy'],
    devices: [{ ref: '=L1-C1-MA1', code: 'MA1', label: 'Belt drive', var: 'bRun', fbVar: 'fbC1.bRun', tag: 'L1_C1_MA1', type: 'BOOL', src: 'act', idx: 0, shape: 'motor' }],
  });
  for (let i = 2; i < N; i++) Object.assign(instances[i], { sen: 1, act: 1, sty: 1 });
  return {
    rev: REV,
    scene: {
      groups: [{
        type: 'belt',
        parts: [
          { kind: 'box', color: '#3b6ea5', x: 750, y: 0, z: 0, size: [1400, 600, 750],
            style: [{ bind: 0, color: '#ff0000', lift: 100 }, { bind: -1, color: '#00ff00' }] },
          { kind: 'box', name: 'motor', color: '#555555', x: 1200, y: 450, z: 300, size: [300, 300, 300] },
        ],
      }],
      instances, links: [], errors: ['<b>bold</b> error'], order: instances.map((i) => i.id),
      load: { pkg: '', label: '', length: 600, width: 400, height: 300, parts: [] },
      bounds: [0, -300, (N - 1) * 1500, 300], senN: 1, actN: 1, styN: 1,
    },
  };
}

function frameWith(loads, extra = {}) {
  const l = [];
  for (let k = 0; k < loads; k++) l.push(k + 1, 300 + ((k * 100) % 120000), 0, 750, 0);
  return { rev: REV, running: false, speed: 1, frame: { scan: 1, t: 0.02, loads: l, sen: '1', act: '0', sty: '0', active: {}, ops: {}, ...extra } };
}

let rig;
let page;
let current = frameWith(3);
const hook = (fn, arg) => Rig.hook(page, fn, arg);

before(async () => {
  rig = await Rig.start();
  page = await rig.open({
    setup: async (p) => {
      await p.route('**/api/scene', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(scene()) }));
      await p.route('**/api/stream', (route) => route.fulfill({
        contentType: 'text/event-stream',
        body: `retry: 300\n\nevent: frame\ndata: ${JSON.stringify(current)}\n\n`,
      }));
    },
  });
});

after(async () => {
  if (rig) await rig.stop();
});

test('server text reaches the page as text: IDs, labels and scene errors', async () => {
  await until(async () => (await hook((t) => t.state)).instances === N, 'scene');
  assert.equal(await page.locator('#toast').textContent(), '<b>bold</b> error');
  assert.equal(await page.locator('#toast b').count(), 0);
  const first = await page.locator('#labels .label').first().textContent();
  assert.equal(first, HOSTILE);
  assert.equal(await page.locator('#labels img, #tooltip img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  rig.assertClean();
});

test('81 instances seen from beyond 60 m: only the selected instance has its label', async () => {
  const box = await page.locator('#view').boundingBox();
  const mid = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(mid.x, mid.y);
  // from the fit (about 140 m) in to about 70 m
  for (let k = 0; k < 40 && (await hook((t) => t.camera)).dist > 75; k++) await wheel(page, -100);
  const d = (await hook((t) => t.camera)).dist;
  assert.ok(d > 60 && d <= 75, `distance ${d}`);
  await until(async () => (await hook((t) => t.labels)) === 0, 'no labels without a selection');
  const target = await hook((t) => t.instanceScreen('C40'));
  assert.ok(target, 'C40 on screen');
  await uncovered(page, 'view', box.x + target.x, box.y + target.y);
  await page.mouse.click(box.x + target.x, box.y + target.y);
  await until(async () => (await hook((t) => t.state)).selected === 'C40', 'C40 selected');
  await until(async () => (await hook((t) => t.labels)) === 1, 'the selected label only');
  assert.equal(await page.locator('#labels .label:not([hidden])').textContent(), 'C40');
  // closer than 60 m every label on screen shows
  for (let k = 0; k < 10 && (await hook((t) => t.camera)).dist > 55; k++) await wheel(page, -100);
  await until(async () => (await hook((t) => t.labels)) > 1, 'labels when near');
  rig.assertClean();
});

test('a frame with more loads than the room grows it to twice its size, or to what is needed', async () => {
  await until(async () => (await hook((t) => t.sceneLoads)) === 3, 'three loads');
  assert.equal(await hook((t) => t.loadRoom), 256);
  current = frameWith(300);
  await until(async () => (await hook((t) => t.sceneLoads)) === 300, '300 loads');
  assert.equal(await hook((t) => t.loadRoom), 512);
  current = frameWith(1100);
  await until(async () => (await hook((t) => t.sceneLoads)) === 1100, '1100 loads');
  assert.equal(await hook((t) => t.loadRoom), 1100);
  // draw calls do not grow with loads or instances (counted by the draw after the frame)
  await nextFrame(page);
  const calls = await hook((t) => t.drawCalls);
  assert.ok(calls < 20, `${calls} draw calls`);
  // the routed stream closes after each event; the browser reconnects by itself
  rig.allow(/api\/stream/);
  rig.assertClean();
});

test('tooltip: a photo-eye, a designated device and the instance; the fault banner', async () => {
  current = frameWith(0, { act: '1', fault: '<i>scan budget</i> exceeded' });
  await until(async () => (await page.locator('#fault-banner').isVisible()), 'fault banner');
  assert.equal(await page.locator('#fault-banner').textContent(), 'Engine fault: <i>scan budget</i> exceeded');
  const box = await page.locator('#view').boundingBox();
  const at = (x, y, z) => hook((t, a) => t.planScreen(a[0], a[1], a[2]), [x, y, z]);
  // from the whole line zoom in on C1 (1500 mm from the start)
  await page.keyboard.press('Home');
  const c1 = await at(2250, 0, 750);
  await page.mouse.move(box.x + c1.x, box.y + c1.y);
  for (let k = 0; k < 60 && (await hook((t) => t.camera)).dist > 4; k++) await wheel(page, -100);
  // the tooltip of the point under the pointer: it is refreshed in the frame after the move
  const tip = async (x, y, z) => {
    const p = await at(x, y, z);
    await page.mouse.move(box.x + p.x, box.y + p.y);
    await nextFrame(page);
    await until(async () => page.locator('#tooltip').isVisible(), 'tooltip');
    return page.locator('#tooltip div').allTextContents();
  };
  assert.deepEqual(await tip(1500 + 750, -360, 820), ['=L1-C1-BG1', 'Entry eye', 'bEye : BOOL', 'TRUE']);
  assert.deepEqual(await tip(1500 + 1200, 450, 600), ['=L1-C1-MA1', 'Belt drive', 'motor (drive)', 'ST L1_C1_MA1', '↔ fbC1.bRun', 'BOOL', 'TRUE']);
  assert.deepEqual(await tip(1500 + 300, 0, 700), ['=L1-C1', 'Belt', 'belt']);
  current = frameWith(0, { active: { C1: ['transferHold', 'holdsNext'] } });
  await until(async () => (await page.locator('#tooltip div').count()) === 4, 'transfer hold line');
  assert.equal(await page.locator('#tooltip div').last().textContent(),
    'transfer hold: stopped: upstream controlled stop (bXferWait); holding the next conveyor (bTransferHold)');
  assert.equal(await page.locator('#fault-banner').isVisible(), false);
  rig.allow(/api\/stream/);
  rig.assertClean();
});

test('a failed start-up shows the error and marks the page as failed', async () => {
  const p2 = await rig.open({
    waitReady: false,
    setup: (p) => p.route('**/api/project', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"internal error: <b>boom</b> (logged)"}' })),
  });
  await p2.waitForFunction(() => document.body.dataset.state === 'failed', null, { timeout: START_MS });
  assert.equal(await p2.locator('#toast').textContent(), 'internal error: <b>boom</b> (logged)');
  await rig.expect(/status of 500/, 'the refusal in the console');
  await p2.close();
  rig.allow(/api\/stream/);
  rig.assertClean();
});

test('styles: a style bit recolours and lifts a part, the selected rule after it wins', async () => {
  const part = (id) => hook((t, a) => t.partState(a, 0), id);
  current = frameWith(0, { sty: '1' });
  await until(async () => (await part('C1')).color === '#ff0000', 'style bit colour');
  assert.deepEqual(await part('C1'), { color: '#ff0000', lift: 100 });
  assert.deepEqual(await part('C2'), { color: '#3b6ea5', lift: 0 });
  await page.keyboard.press('Home');
  const p = await hook((t) => t.instanceScreen('C1'));
  const box = await page.locator('#view').boundingBox();
  await uncovered(page, 'view', box.x + p.x, box.y + p.y);
  await page.mouse.click(box.x + p.x, box.y + p.y);
  await until(async () => (await hook((t) => t.state)).selected === 'C1', 'C1 selected');
  assert.deepEqual(await part('C1'), { color: '#00ff00', lift: 100 });
  current = frameWith(0, { sty: '0' });
  await until(async () => (await part('C1')).lift === 0, 'style bit off');
  assert.deepEqual(await part('C1'), { color: '#00ff00', lift: 0 });
  rig.allow(/api\/stream/);
  rig.assertClean();
});
