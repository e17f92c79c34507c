// Pure formats of the panels and dialogs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fmtNum, fmtWhole, fmtClock, fmtAchieved, statsRows, eventLine, fingerprintHex,
  parseParam, storedDiffers, fmtValue, fmtRange, compareMark, fmtKB, packageBadges, matches,
} from '../../web/js/format.js';

test('numbers keep at most one decimal, throughput none, KPIs two', () => {
  const cases = [[3, '3'], [2.96, '3'], [0.25, '0.3'], [12.34, '12.3'], [-0.04, '0'], [NaN, '0']];
  for (const [v, want] of cases) assert.equal(fmtNum(v), want, `fmtNum(${v})`);
  assert.equal(fmtWhole(1234.5), '1235');
  assert.equal(fmtWhole(0.4), '0');
});

test('plant time reads h:mm:ss.t', () => {
  const cases = [[0, '0:00:00.0'], [0.02, '0:00:00.0'], [0.06, '0:00:00.1'], [59.96, '0:01:00.0'],
    [3723.44, '1:02:03.4'], [36000, '10:00:00.0'], [-1, '0:00:00.0'], [undefined, '0:00:00.0']];
  for (const [v, want] of cases) assert.equal(fmtClock(v), want, `fmtClock(${v})`);
});

test('speed row names the set speed and the achieved rate or paused', () => {
  assert.equal(fmtAchieved(1, false, 0), '1× (paused)');
  assert.equal(fmtAchieved(2, true, 1.96), '2× (2×)');
  assert.equal(fmtAchieved(0, true, 37.25), 'max (37.3×)');
});

test('statistics rows come in order with KPIs sorted and the fingerprint last', () => {
  const msg = {
    running: true, speed: 5, rate: 4.94, thrAvg: 812.6, thr60: 900.2,
    stats: { scan: 1500, t: 30, spawned: 9, sunk: 4, wip: 5, moving: 3, contacts: 2, overlaps: 0,
      falls: 1, kpis: { zeta: 1, alpha: 2.345 } },
  };
  const rows = statsRows(msg, 'cbf29ce484222325');
  assert.deepEqual(rows, [
    ['Sim time', '0:00:30.0'], ['Scan', '1500'], ['Speed (achieved)', '5× (4.9×)'],
    ['Throughput / h (avg)', '813'], ['Throughput / h (last 60 s)', '900'], ['WIP (loads)', '5'],
    ['Moving', '3'], ['Spawned', '9'], ['Removed (sunk)', '4'], ['Contacts', '2'],
    ['Falls / overruns', '1 / 0'], ['Overlaps', '0'], ['alpha', '2.35'], ['zeta', '1.00'],
    ['Fingerprint', 'cbf29ce484222325'],
  ]);
});

test('event lines: time with two decimals, two blanks, then message and load', () => {
  const cases = [
    [{ scan: 62, kind: 'contact', comp: 'ST1', load: 4, other: 5 }, '1.24 s  ST1  contact #4'],
    [{ scan: 12, kind: 'jam', comp: 'CV2', msg: 'rise' }, '0.24 s  CV2  jam rise'],
    [{ scan: 50, kind: 'sink', comp: 'SK1', msg: 'removed', load: 17 }, '1.00 s  SK1  sink removed #17'],
    [{ scan: 0, kind: 'spawn', comp: 'SRC' }, '0.00 s  SRC  spawn'],
  ];
  for (const [ev, want] of cases) assert.equal(eventLine(ev), want);
});

test('the fingerprint keeps all 64 bits of the raw number', () => {
  const raw = '{"rev":3,"stats":{"scan":10,"kpis":{"fingerprint":1.5},"fingerprint":18446744073709551615},' +
    '"events":[{"msg":"\\"fingerprint\\":1"}]}';
  assert.equal(fingerprintHex(raw), 'ffffffffffffffff');
  assert.equal(fingerprintHex('{"stats":{"fingerprint":14695981039346656037}}'), 'cbf29ce484222325');
  assert.equal(fingerprintHex('{"stats":{"fingerprint":255}}'), 'ff');
  // a double would round this one: 2^53 + 1
  assert.equal(fingerprintHex('{"stats":{"fingerprint":9007199254740993}}'), '20000000000001');
  for (const bad of ['', '{}', '{"stats":{}}', '{"stats":{"fingerprint":"x"}}', '{"stats":', 'nope']) {
    assert.equal(fingerprintHex(bad), '', bad);
  }
});

test('parameter inputs: booleans in any case, finite numbers, else not a number', () => {
  const cases = [['true', { value: true }], ['FaLsE', { value: false }], [' 12.5 ', { value: 12.5 }],
    ['-3', { value: -3 }], ['1e3', { value: 1000 }], ['abc', { error: 'not a number' }],
    ['', { error: 'not a number' }], ['Infinity', { error: 'not a number' }], ['1,5', { error: 'not a number' }]];
  for (const [text, want] of cases) assert.deepEqual(parseParam(text), want, text);
});

test('a stored value differs from the entered one beyond 1e-9', () => {
  assert.equal(storedDiffers(5000, 4000), true);
  assert.equal(storedDiffers(5, 5.0000000001), false);
  assert.equal(storedDiffers(true, 1), false);
  assert.equal(storedDiffers(true, false), true);
  assert.equal(storedDiffers(3, undefined), false);
});

test('tree values, ranges and sizes', () => {
  assert.equal(fmtValue(0.12345), '0.123');
  assert.equal(fmtValue(500), '500');
  assert.equal(fmtValue(1, true), 'TRUE');
  assert.equal(fmtRange(100, 2000), '100 – 2000');
  assert.equal(fmtRange(100), '≥ 100');
  assert.equal(fmtRange(undefined, 3), '≤ 3');
  assert.equal(fmtRange(), '');
  assert.equal(fmtKB(1536), '1.5 KB');
  assert.equal(fmtKB(0), '0.0 KB');
});

test('comparison marks: default, others, both', () => {
  assert.equal(compareMark({ value: 1 }), '');
  assert.equal(compareMark({ value: 1, diffDefault: true }), 'default');
  assert.equal(compareMark({ value: 1, diffOthers: true }), 'others');
  assert.equal(compareMark({ value: 1, diffDefault: true, diffOthers: true }), 'both');
});

test('package badges and search', () => {
  const cases = [[{ kind: 'component', fb: 'FB_A' }, []], [{ kind: 'component', fb: 'FB_A', xfb: 'XL_A' }, ['XL']],
    [{ kind: 'animated', xfb: 'XL_B' }, ['animated', 'non-PLC']], [{ kind: 'system', xfb: 'XL_W' }, ['system', 'non-PLC']],
    [{ kind: 'system', fb: 'FB_W', xfb: 'XL_W' }, ['system', 'XL']], [{ kind: 'load' }, []]];
  for (const [e, want] of cases) assert.deepEqual(packageBadges(e), want, JSON.stringify(e));
  assert.equal(matches('STRA', 'x', 'straight'), true);
  assert.equal(matches('', 'x'), true);
  assert.equal(matches('q', 'x', undefined), false);
});
