// Text formats and small parsers of the page's panels and dialogs. Every function here is pure
// (no DOM, no requests), so node --test checks them directly (tests/ui/format.test.mjs).
import { jsonU64Hex, paletteBadges } from './plan.js';

// A number with at most one decimal: 3 → "3", 2.96 → "3", 0.25 → "0.3", -1.04 → "-1".
export function fmtNum(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '0';
  const r = Math.round(v * 10) / 10;
  return String(Object.is(r, -0) ? 0 : r);
}

// A whole number (the throughput rows): rounded, no decimals.
export function fmtWhole(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '0';
  const r = Math.round(v);
  return String(Object.is(r, -0) ? 0 : r);
}

// Plant seconds as h:mm:ss.t (tenths rounded): 3723.44 → "1:02:03.4".
export function fmtClock(seconds) {
  const t = typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const tenths = Math.round(t * 10);
  const h = Math.floor(tenths / 36000);
  const m = Math.floor(tenths / 600) % 60;
  const s = Math.floor(tenths / 10) % 60;
  return `${h}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}.${tenths % 10}`;
}

// The speed factor as the speed buttons name it: 0 is "max", else the factor and "×".
export function fmtSpeed(speed) {
  return speed === 0 ? 'max' : `${speed}×`;
}

// The "Speed (achieved)" value: the set speed, then the measured rate in parentheses while
// running, "(paused)" while paused.
export function fmtAchieved(speed, running, rate) {
  return `${fmtSpeed(speed)} (${running ? `${fmtNum(rate)}×` : 'paused'})`;
}

// The statistics panel's rows, in order, as [label, value] pairs, from one stats message and
// the exact fingerprint text (fingerprintHex of the message's raw text).
export function statsRows(msg, fingerprint) {
  const s = (msg && msg.stats) || {};
  const n = (v) => (typeof v === 'number' ? v : 0);
  const rows = [
    ['Sim time', fmtClock(s.t)],
    ['Scan', fmtNum(n(s.scan))],
    ['Speed (achieved)', fmtAchieved(msg ? msg.speed : 1, !!(msg && msg.running), msg ? msg.rate : 0)],
    ['Throughput / h (avg)', fmtWhole(n(msg && msg.thrAvg))],
    ['Throughput / h (last 60 s)', fmtWhole(n(msg && msg.thr60))],
    ['WIP (loads)', fmtNum(n(s.wip))],
    ['Moving', fmtNum(n(s.moving))],
    ['Spawned', fmtNum(n(s.spawned))],
    ['Removed (sunk)', fmtNum(n(s.sunk))],
    ['Contacts', fmtNum(n(s.contacts))],
    ['Falls / overruns', `${fmtNum(n(s.falls))} / ${fmtNum(n(s.overruns))}`],
    ['Overlaps', fmtNum(n(s.overlaps))],
  ];
  const kpis = s.kpis && typeof s.kpis === 'object' ? s.kpis : {};
  for (const name of Object.keys(kpis).sort(byText)) {
    const v = kpis[name];
    rows.push([name, typeof v === 'number' && Number.isFinite(v) ? v.toFixed(2) : '0.00']);
  }
  rows.push(['Fingerprint', fingerprint || '']);
  return rows;
}

function byText(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// One event of the log as a line: "1.24 s  ST1  contact" then " " + message and " #" + load
// when present.
export function eventLine(ev) {
  const scan = typeof ev.scan === 'number' ? ev.scan : 0;
  let line = `${(scan * 0.02).toFixed(2)} s  ${ev.comp ?? ''}  ${ev.kind ?? ''}`;
  if (ev.msg) line += ` ${ev.msg}`;
  if (ev.load != null && ev.load !== 0) line += ` #${ev.load}`;
  return line;
}

// The run fingerprint of a stats message's raw text as lower-case hexadecimal without leading
// zeros, all 64 bits exact; "" when the text carries none.
export function fingerprintHex(rawText) {
  if (typeof rawText !== 'string') return '';
  return jsonU64Hex(rawText, ['stats', 'fingerprint']) ?? '';
}

// A parameter input's text: "TRUE" or "FALSE" in any case give a boolean, anything else must be
// a finite number. Gives { value } or { error: 'not a number' }.
export function parseParam(text) {
  const t = String(text).trim();
  const u = t.toUpperCase();
  if (u === 'TRUE') return { value: true };
  if (u === 'FALSE') return { value: false };
  const v = t === '' ? NaN : Number(t);
  if (!Number.isFinite(v)) return { error: 'not a number' };
  return { value: v };
}

// Whether a stored value (the edit's normalised result) differs from the entered one; booleans
// count as 1 and 0, numbers within 1e-9 are equal. An absent stored value differs from nothing.
export function storedDiffers(entered, stored) {
  if (stored === undefined || stored === null) return false;
  const num = (v) => (v === true ? 1 : v === false ? 0 : v);
  const a = num(entered);
  const b = num(stored);
  if (typeof a !== 'number' || typeof b !== 'number') return a !== b;
  return !(Math.abs(a - b) <= 1e-9);
}

// A parameter value of the configuration tree: booleans as TRUE/FALSE, numbers rounded to
// three decimals (trailing zeros dropped).
export function fmtValue(v, isBool) {
  if (isBool) return v ? 'TRUE' : 'FALSE';
  if (typeof v !== 'number' || !Number.isFinite(v)) return '';
  const r = Math.round(v * 1000) / 1000;
  return String(Object.is(r, -0) ? 0 : r);
}

// A row's range from its optional min and max: "a – b", "≥ a", "≤ b" or "".
export function fmtRange(min, max) {
  const has = (v) => typeof v === 'number' && Number.isFinite(v);
  if (has(min) && has(max)) return `${fmtValue(min)} – ${fmtValue(max)}`;
  if (has(min)) return `≥ ${fmtValue(min)}`;
  if (has(max)) return `≤ ${fmtValue(max)}`;
  return '';
}

// The mark of one comparison cell: 'both', 'default', 'others' or '' (not differing).
export function compareMark(cell) {
  const d = !!(cell && cell.diffDefault);
  const o = !!(cell && cell.diffOthers);
  return d && o ? 'both' : d ? 'default' : o ? 'others' : '';
}

// The title shown for a comparison mark.
export function compareTitle(mark) {
  return {
    both: 'differs from the default and from the majority',
    default: 'differs from the default',
    others: 'differs from the majority',
  }[mark] || '';
}

// A file size in bytes as KB with one decimal: 1536 → "1.5 KB".
export function fmtKB(bytes) {
  const b = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  return `${(b / 1024).toFixed(1)} KB`;
}

// The palette and catalog badges of a catalog entry, in order (one rule for both).
export const packageBadges = paletteBadges;

// The case-insensitive substring test of the dialogs' search fields over some texts.
export function matches(query, ...texts) {
  const q = String(query || '').trim().toLowerCase();
  if (!q) return true;
  return texts.some((t) => t != null && String(t).toLowerCase().includes(q));
}

// The active names of an instance joined for the alarms panel: "stopped, jam".
export function alarmText(names) {
  return Array.isArray(names) ? names.join(', ') : '';
}
