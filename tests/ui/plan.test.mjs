// The page's DOM-free logic (web/js/plan.js): node --test.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  CAM, SnapQueue, drawKey, eyeOf, fitBounds, floorOf, grownRoom, jsonU64Hex, labelsSelectedOnly, localToPlan,
  newCamState, orbit, paletteBadges, planToView, resizeHint, resizeLength, setTop, snapHint, sortPalette,
  unitPose, viewDistance, wheelFactor, zoom, deviceClass,
} from '../../web/js/plan.js';

const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${a} != ${b}`);

test('plan millimetres map to view metres: X to x, Y to depth z, height up', () => {
  assert.deepEqual(planToView(1500, -2500, 750), { x: 1.5, y: 0.75, z: -2.5 });
  // a quarter turn clockwise on the plan takes travel (+X) to +Y
  const p = localToPlan(100, 200, 90, 1000, 0);
  near(p.x, 100);
  near(p.y, 1200);
  // the right of travel at rot 0 is +Y (down the drawing)
  const r = localToPlan(0, 0, 0, 0, 520);
  near(r.x, 0);
  near(r.y, 520);
  const back = localToPlan(0, 0, 180, 1000, 0);
  near(back.x, -1000);
  near(back.y, 0, 1e-9);
});

test('camera starts at 30 m, azimuth -0.6, elevation 0.85; the eye looks at the target', () => {
  const s = newCamState();
  assert.equal(s.dist, 30);
  assert.equal(s.az, -0.6);
  assert.equal(s.el, 0.85);
  assert.equal(s.half, 10);
  const e = eyeOf(s);
  near(Math.hypot(e.x - s.tx, e.y, e.z - s.tz), 30, 1e-9);
  near(Math.asin(e.y / 30), 0.85, 1e-12);
});

test('orbit clamps the elevation to [0.08, 1.53]; wheel zoom clamps distance and half height', () => {
  const s = newCamState();
  orbit(s, 100, 0);
  near(s.az, -0.6 + 0.6);
  orbit(s, 0, 10000);
  assert.equal(s.el, CAM.maxEl);
  orbit(s, 0, -10000);
  assert.equal(s.el, CAM.minEl);

  near(wheelFactor(1), Math.exp(0.12));
  near(wheelFactor(-1), Math.exp(-0.12));
  for (let i = 0; i < 200; i++) zoom(s, wheelFactor(1));
  assert.equal(s.dist, 1500);
  for (let i = 0; i < 400; i++) zoom(s, wheelFactor(-1));
  assert.equal(s.dist, 1.5);
  setTop(s, true);
  for (let i = 0; i < 200; i++) zoom(s, wheelFactor(1));
  assert.equal(s.half, 800);
  for (let i = 0; i < 400; i++) zoom(s, wheelFactor(-1));
  assert.equal(s.half, 0.4);
});

test('top-down carries the zoom: half = max(1, dist × 0.42), dist = max(2, half / 0.42)', () => {
  const s = newCamState();
  setTop(s, true);
  near(s.half, 30 * 0.42);
  assert.equal(viewDistance(s), 2.2 * s.half);
  s.half = 0.5;
  setTop(s, false);
  assert.equal(s.dist, 2);
  s.dist = 1.5;
  setTop(s, true);
  assert.equal(s.half, 1);
  setTop(s, true); // already on: nothing changes
  assert.equal(s.half, 1);
});

test('fit to bounds', () => {
  const cases = [
    // bounds, aspect, target, half, dist
    { b: [-4650, 0, 4450, 6950], aspect: 1.5, tx: -0.1, tz: 3.475, w: 12.1, h: 9.95 },
    { b: [0, 0, 0, 0], aspect: 1.5, tx: 0, tz: 0, w: 3, h: 3 },
    { b: [0, 0, 60000, 1000], aspect: 2, tx: 30, tz: 0.5, w: 63, h: 4 },
  ];
  for (const c of cases) {
    const s = newCamState();
    fitBounds(s, c.b, c.aspect);
    near(s.tx, c.tx);
    near(s.tz, c.tz);
    near(s.half, Math.max(c.h / 2, c.w / 2 / c.aspect));
    near(s.dist, Math.max(c.w, c.h) * 1.15);
  }
});

test('parts as unit shapes: boxes, cylinders and square-ended straight bands; the rest keep their geometry', () => {
  const cases = [
    // part, want pose (x, y, z mm; yaw degrees; scale in metres) or null
    [{ kind: 'box', x: 500, y: -220, z: 0, size: [60, 40, 620] }, { shape: 'box', x: 500, y: -220, z: 0, yaw: 0, sx: 0.06, sy: 0.62, sz: 0.04 }],
    [{ kind: 'box', x: 0, y: 0, z: 730, yaw: 30, size: [100, 200, 0] }, { shape: 'box', x: 0, y: 0, z: 730, yaw: 30, sx: 0.1, sy: 0.0005, sz: 0.2 }],
    [{ kind: 'box', x: 0, y: 0, z: 0 }, null],
    [{ kind: 'cylinder', x: 100, y: 0, z: 700, radius: 25, height: 500, axis: 'across' }, { shape: 'cylAcross', x: 100, y: 0, z: 700, yaw: 0, sx: 0.025, sy: 0.025, sz: 0.5 }],
    [{ kind: 'cylinder', x: 0, y: 0, z: 0, radius: 25, height: 500, axis: 'along' }, { shape: 'cylAlong', x: 0, y: 0, z: 0, yaw: 0, sx: 0.5, sy: 0.025, sz: 0.025 }],
    [{ kind: 'cylinder', x: 0, y: 0, z: 0, radius: 40, height: 900 }, { shape: 'cylZ', x: 0, y: 0, z: 0, yaw: 0, sx: 0.04, sy: 0.9, sz: 0.04 }],
    [{ kind: 'cylinder', x: 0, y: 0, z: 0, height: 900 }, null],
    // a belt from 0 to 1000 mm, 540 mm wide
    [{ kind: 'band', z: 620, height: 110, left: [[0, -270], [1000, -270]], right: [[0, 270], [1000, 270]] }, { shape: 'box', x: 500, y: 0, z: 620, yaw: 0, sx: 1, sy: 0.11, sz: 0.54 }],
    // the same band running down the plan (+y): a quarter turn
    [{ kind: 'band', z: 0, height: 20, left: [[0, 0], [0, 1000]], right: [[-100, 0], [-100, 1000]] }, { shape: 'box', x: -50, y: 500, z: 0, yaw: 90, sx: 1, sy: 0.02, sz: 0.1 }],
    [{ kind: 'band', z: 0, height: 20, left: [[0, -300], [1000, -250]], right: [[0, 300], [1000, 250]] }, null], // tapered
    [{ kind: 'band', z: 0, height: 20, left: [[0, -300], [1000, -300]], right: [[100, 300], [1100, 300]] }, null], // skewed ends
    [{ kind: 'band', z: 0, height: 20, left: [[0, -300], [500, -300], [1000, -250]], right: [[0, 300], [500, 300], [1000, 350]] }, null],
    [{ kind: 'prism', z: 0, height: 10, poly: [[0, 0], [100, 0], [0, 100]] }, null],
  ];
  for (const [part, want] of cases) {
    const got = unitPose(part);
    if (want === null) {
      assert.equal(got, null, JSON.stringify(part));
      continue;
    }
    for (const k of Object.keys(want)) {
      if (typeof want[k] === 'number') near(got[k], want[k], 1e-9);
      else assert.equal(got[k], want[k], JSON.stringify(part));
    }
  }

  // One draw per shape: colour, place, size, name and style do not split it; the hiding
  // distance and another outline do.
  const belt = { kind: 'band', color: '#5a6f8a', z: 730, height: 20, left: [[0, -250], [1000, -250]], right: [[0, 250], [1000, 250]], style: [{ bind: 0, color: '#7d93b3' }] };
  const leg = { kind: 'box', name: 'legLeft', color: '#3a4048', x: 500, y: -220, z: 0, size: [60, 60, 620] };
  const arc = { kind: 'band', color: '#2b3440', z: 620, height: 110, left: [[0, -270], [500, -200], [900, 100]], right: [[0, 270], [400, 300], [700, 500]] };
  assert.equal(drawKey(belt), drawKey(leg));
  assert.notEqual(drawKey(leg), drawKey({ ...leg, lod: 40000 }));
  assert.equal(drawKey(arc), drawKey({ ...arc, color: '#8a939e', name: 'rail' }));
  assert.notEqual(drawKey(arc), drawKey({ ...arc, height: 60 }));
  assert.notEqual(drawKey(arc), drawKey(belt));
});

test('floor square: bounds plus 6 m each side, at least 20 m, centred in whole metres', () => {
  assert.deepEqual(floorOf([-5000, -5000, 5000, 5000]), { side: 24, cx: 0, cz: 0 });
  assert.deepEqual(floorOf([-4650, 0, 4450, 6950]), { side: 24, cx: 0, cz: 3 });
  assert.deepEqual(floorOf([0, 0, 150000, 1000]), { side: 164, cx: 75, cz: 1 });
});

test('labels: only the selected one with more than 80 instances beyond 60 m', () => {
  assert.equal(labelsSelectedOnly(81, 70), true);
  assert.equal(labelsSelectedOnly(80, 70), false);
  assert.equal(labelsSelectedOnly(81, 60), false);
});

test('load room grows to max(needed, twice the room)', () => {
  assert.equal(grownRoom(256, 200), 256);
  assert.equal(grownRoom(256, 256), 256);
  assert.equal(grownRoom(256, 300), 512);
  assert.equal(grownRoom(256, 1000), 1000);
});

test('resize length: whole 50 mm steps, at least 1 mm', () => {
  assert.equal(resizeLength(1234), 1250);
  assert.equal(resizeLength(1224), 1200);
  assert.equal(resizeLength(10), 1);
  assert.equal(resizeLength(-300), 1);
  assert.equal(resizeHint('ST1', 1250), "ST1: length 1250 mm (the engine clamps to the type's limits)");
});

test('snap hints', () => {
  assert.equal(snapHint({ x: 1500, y: -50 }), 'x 1500, y -50 (grid 50 mm)');
  assert.equal(snapHint({ x: 1500, y: 0, snapped: 'NEW.in to ST1.out' }), 'x 1500, y 0 — connects NEW.in to ST1.out');
  assert.equal(snapHint({ x: 0, y: 0, refused: 'not connected: headings differ' }), 'x 0, y 0 — not connected: headings differ');
});

// A send whose answers the test releases by hand.
function slowSend() {
  const sent = [];
  const waiting = [];
  const send = (req) => {
    sent.push(req);
    return new Promise((resolve) => waiting.push(() => resolve({ ...req, answered: true })));
  };
  const release = async () => {
    waiting.shift()();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { sent, send, release, waiting };
}

test('snap queue: five quick moves during a slow answer send the first and the last', async () => {
  const s = slowSend();
  const answers = [];
  const q = new SnapQueue(s.send, (a) => answers.push(a), assert.fail);
  for (let i = 1; i <= 5; i++) q.push({ x: i });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(s.sent.map((r) => r.x), [1]);
  await s.release();
  assert.deepEqual(s.sent.map((r) => r.x), [1, 5]);
  await s.release();
  await q.drain();
  assert.deepEqual(answers.map((a) => a.x), [1, 5]);
  assert.equal(s.waiting.length, 0);
  // idle again: the next push goes out at once
  q.push({ x: 6 });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(s.sent.map((r) => r.x), [1, 5, 6]);
});

test('snap queue: a failed answer reports and the pending request still goes out', async () => {
  const sent = [];
  const errors = [];
  let n = 0;
  const q = new SnapQueue(
    (req) => {
      sent.push(req.x);
      return n++ === 0 ? Promise.reject(new Error('409 Conflict')) : Promise.resolve(req);
    },
    () => {},
    (e) => errors.push(e.message),
  );
  q.push({ x: 1 });
  q.push({ x: 2 });
  await q.drain();
  assert.deepEqual(sent, [1, 2]);
  assert.deepEqual(errors, ['409 Conflict']);
});

test('the fingerprint is read exactly from the statistics text', () => {
  const max = '18446744073709551615';
  const msg = `{"rev":3,"stats":{"scan":5,"kpis":{"fingerprint":1.5,"x":{"fingerprint":2}},"fingerprint":${max}},"table":[{"id":"a\\"fingerprint\\":7"}]}`;
  assert.equal(jsonU64Hex(msg, ['stats', 'fingerprint']), 'ffffffffffffffff');
  assert.equal(JSON.parse(msg).stats.fingerprint.toString(16), '10000000000000000'); // what JSON.parse gives
  const cases = [
    ['{"stats":{"fingerprint":0}}', '0'],
    ['{"stats":{"fingerprint":1311768467463790320}}', '123456789abcdef0'],
    ['{ "stats" : { "a" : [1, {"b": "}"}], "fingerprint" : 9007199254740993 } }', '20000000000001'],
    ['{"stats":{"fingerprint":18446744073709551616}}', null],
    ['{"stats":{"fingerprint":-1}}', null],
    ['{"stats":{"fingerprint":1.0}}', null],
    ['{"fingerprint":5,"stats":{}}', null],
    ['{"stats":null}', null],
    ['', null],
  ];
  for (const [text, want] of cases) assert.equal(jsonU64Hex(text, ['stats', 'fingerprint']), want, text);
});

test('palette: components and animated by category then label, with badges', () => {
  const entries = [
    { name: 'wcs', kind: 'system', label: 'WCS' },
    { name: 'sink', kind: 'component', category: 'flow', label: 'Sink', fb: 'FB_Sink' },
    { name: 'door', kind: 'animated', category: 'building', label: 'Door', xfb: 'XL_Door' },
    { name: 'straight', kind: 'component', category: 'conveyors', label: 'Straight', fb: 'FB_S', xfb: 'XL_S' },
    { name: 'curve', kind: 'component', category: 'conveyors', fb: 'FB_C' },
    { name: 'box', kind: 'load', label: 'Box' },
  ];
  const p = sortPalette(entries);
  assert.deepEqual(p.map((e) => e.name), ['door', 'curve', 'straight', 'sink']);
  assert.deepEqual(p.map(paletteBadges), [['animated', 'non-PLC'], [], ['XL'], []]);
  assert.deepEqual(paletteBadges({ kind: 'system', fb: 'FB_W', xfb: 'XL_W' }), ['system', 'XL']);
});

test('device classes by the code\'s first two letters', () => {
  assert.equal(deviceClass('BG1'), 'photo-eye (sensor)');
  assert.equal(deviceClass('MM12'), 'diverter / pusher (drive)');
  assert.equal(deviceClass('XX1'), '');
  assert.equal(deviceClass(undefined), '');
});
