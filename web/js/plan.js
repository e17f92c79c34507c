// The page's logic that needs no DOM and no WebGL: plan and view coordinates, how scene parts
// share their draws, the camera figures, the single-slot snap queue, the editing hints, the label rule, load-room growth and
// the exact reading of the 64-bit fingerprint. Every function here is plain and tested with
// node --test.

// Plan millimetres (X right, Y down on the drawing, z up) to view metres: plan X is the view's
// x, plan Y its depth z, height its vertical y.
export function planToView(x, y, z = 0) {
  return { x: x / 1000, y: z / 1000, z: y / 1000 };
}

// A view point (metres) back to plan millimetres on the floor.
export function viewToPlan(vx, vz) {
  return { x: vx * 1000, y: vz * 1000 };
}

// The view's heading (radians about the vertical axis) of a plan heading in degrees clockwise
// on the plan. Plan +X turned clockwise by 90° is plan +Y, the view's +z; a turn about the
// view's up axis by -a takes +x to +z, so the angle is negated.
export function planYaw(deg) {
  return (-deg * Math.PI) / 180;
}

// A point of an instance frame (x along travel, y to the right of travel) to plan
// coordinates for an instance at (ix, iy) turned rot degrees clockwise.
export function localToPlan(ix, iy, rot, x, y) {
  const a = (rot * Math.PI) / 180;
  const c = Math.cos(a);
  const s = Math.sin(a);
  return { x: ix + x * c - y * s, y: iy + x * s + y * c };
}

// Scene parts and their shared draws. A box, a cylinder and a band whose two edges are one
// straight segment each with square ends (a box in all but name) are drawn from one unit shape
// per kind, scaled and placed by the instance matrix; every other part (a prism, a curved band)
// from its own geometry, shared by the parts whose outline and heights are equal. Parts that
// share a draw key are one instanced mesh, whatever their group, colour and place.

const MIN_H = 0.5; // mm: flatter (and thinner) parts are drawn this high

// The unit shape and pose of a part in the instance frame: shape 'box', 'cylZ', 'cylAcross'
// or 'cylAlong'; x, y the anchor and z the bottom (mm); yaw degrees clockwise; sx, sy, sz the
// scale along, up and across in metres (the unit shapes are 1 m). null when the part is drawn
// from its own geometry or not at all (an unknown kind, a box without a size, a cylinder
// without a radius).
export function unitPose(part) {
  const base = { x: part.x || 0, y: part.y || 0, z: part.z || 0, yaw: part.yaw || 0 };
  if (part.kind === 'box') {
    const s = part.size;
    if (!Array.isArray(s) || s.length !== 3) return null;
    return { shape: 'box', ...base, sx: Math.max(MIN_H, s[0]) / 1000, sy: Math.max(MIN_H, s[2] || 0) / 1000, sz: Math.max(MIN_H, s[1]) / 1000 };
  }
  if (part.kind === 'cylinder') {
    const r = part.radius || 0;
    if (r <= 0) return null;
    const ht = Math.max(MIN_H, part.height || 0);
    if (part.axis === 'across') return { shape: 'cylAcross', ...base, sx: r / 1000, sy: r / 1000, sz: ht / 1000 };
    if (part.axis === 'along') return { shape: 'cylAlong', ...base, sx: ht / 1000, sy: r / 1000, sz: r / 1000 };
    return { shape: 'cylZ', ...base, sx: r / 1000, sy: ht / 1000, sz: r / 1000 };
  }
  if (part.kind === 'band') return bandBox(part);
  return null;
}

// A band from the segment l0-l1 to the parallel segment r0-r1 with square ends as a box, else
// null.
function bandBox(part) {
  const L = part.left;
  const R = part.right;
  if (!Array.isArray(L) || !Array.isArray(R) || L.length !== 2 || R.length !== 2) return null;
  const [l0, l1] = L;
  const [r0, r1] = R;
  const ax = l1[0] - l0[0];
  const ay = l1[1] - l0[1];
  const bx = r0[0] - l0[0];
  const by = r0[1] - l0[1];
  const len = Math.hypot(ax, ay);
  const wid = Math.hypot(bx, by);
  if (!(len > 0) || !(wid > 0)) return null;
  const eps = 1e-6 * Math.max(len, wid);
  const square = Math.abs(ax * bx + ay * by) <= eps * Math.max(len, wid);
  const parallel = Math.abs(r1[0] - l1[0] - bx) <= eps && Math.abs(r1[1] - l1[1] - by) <= eps;
  if (!square || !parallel) return null;
  return {
    shape: 'box',
    x: (l0[0] + l1[0] + r0[0] + r1[0]) / 4,
    y: (l0[1] + l1[1] + r0[1] + r1[1]) / 4,
    z: part.z || 0,
    yaw: (Math.atan2(ay, ax) * 180) / Math.PI,
    sx: Math.max(MIN_H, len) / 1000,
    sy: Math.max(MIN_H, part.height || 0) / 1000,
    sz: Math.max(MIN_H, wid) / 1000,
  };
}

// The key of the instanced mesh that draws a part: equal keys share one draw. The view
// distance beyond which a part is hidden is part of the key (it hides the whole mesh).
export function drawKey(part, pose = unitPose(part)) {
  const lod = part.lod || 0;
  if (pose !== null) return `${pose.shape} ${lod}`;
  return `${part.kind} ${lod} ${JSON.stringify([part.z || 0, part.height || 0, part.poly || null, part.left || null, part.right || null])}`;
}

// The camera rig's constants (metres, radians).
export const CAM = Object.freeze({
  fov: 45,
  startDist: 30,
  startAz: -0.6,
  startEl: 0.85,
  startHalf: 10,
  minEl: 0.08,
  maxEl: 1.53,
  minDist: 1.5,
  maxDist: 1500,
  minHalf: 0.4,
  maxHalf: 800,
  orbitX: 0.006,
  orbitY: 0.005,
  wheel: 0.12,
  topHeight: 500,
  topRatio: 0.42,
});

export function clamp(v, lo, hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// A fresh camera state: target on the floor (view x, z), orbit figures and the top-down
// half height.
export function newCamState() {
  return {
    tx: 0,
    tz: 0,
    dist: CAM.startDist,
    az: CAM.startAz,
    el: CAM.startEl,
    half: CAM.startHalf,
    top: false,
  };
}

// Near and far planes of the perspective camera at distance dist.
export function nearFar(dist) {
  return { near: Math.max(0.05, dist / 500), far: dist * 50 + 100 };
}

// One orbit step for a drag of dx, dy pixels.
export function orbit(cs, dx, dy) {
  cs.az += dx * CAM.orbitX;
  cs.el = clamp(cs.el + dy * CAM.orbitY, CAM.minEl, CAM.maxEl);
}

// The zoom factor of one wheel event (deltaY > 0 zooms out).
export function wheelFactor(deltaY) {
  return Math.exp(deltaY > 0 ? CAM.wheel : -CAM.wheel);
}

// Applies a zoom factor to the figure the current mode uses; gives the factor actually
// applied after clamping (1 when already at a limit).
export function zoom(cs, factor) {
  if (cs.top) {
    const h = clamp(cs.half * factor, CAM.minHalf, CAM.maxHalf);
    const f = h / cs.half;
    cs.half = h;
    return f;
  }
  const d = clamp(cs.dist * factor, CAM.minDist, CAM.maxDist);
  const f = d / cs.dist;
  cs.dist = d;
  return f;
}

// Turns top-down mode on or off, carrying the zoom across.
export function setTop(cs, on) {
  if (on === cs.top) return;
  if (on) cs.half = Math.max(1, cs.dist * CAM.topRatio);
  else cs.dist = Math.max(2, cs.half / CAM.topRatio);
  cs.top = on;
}

// Fits the camera to plan bounds [minX, minY, maxX, maxY] (mm); aspect 1.5 until measured.
export function fitBounds(cs, bounds, aspect = 1.5) {
  const [x0, y0, x1, y1] = bounds;
  cs.tx = (x0 + x1) / 2000;
  cs.tz = (y0 + y1) / 2000;
  const w = Math.max(2, (x1 - x0) / 1000 + 3);
  const h = Math.max(2, (y1 - y0) / 1000 + 3);
  cs.half = Math.max(h / 2, w / 2 / aspect);
  cs.dist = Math.max(w, h) * 1.15;
}

// The view distance (metres) used for detail decisions.
export function viewDistance(cs) {
  return cs.top ? 2.2 * cs.half : cs.dist;
}

// The perspective camera's eye for a camera state (view metres). At azimuth 0 it stands on
// the plan's +Y side of the target (the drawing's bottom), so that plan X runs to the right.
export function eyeOf(cs) {
  const ce = Math.cos(cs.el);
  return {
    x: cs.tx - cs.dist * ce * Math.sin(cs.az),
    y: cs.dist * Math.sin(cs.el),
    z: cs.tz + cs.dist * ce * Math.cos(cs.az),
  };
}

// The floor square of the view: side ceil(max(w, h)/1000) + 2 metres with w, h the bounds plus
// 6000 mm each side but at least 20000 mm, centred on the bounds' middle in whole metres.
export function floorOf(bounds) {
  const [x0, y0, x1, y1] = bounds;
  const w = Math.max(20000, x1 - x0 + 12000);
  const h = Math.max(20000, y1 - y0 + 12000);
  return {
    side: Math.ceil(Math.max(w, h) / 1000) + 2,
    cx: Math.round((x0 + x1) / 2000) + 0, // no -0
    cz: Math.round((y0 + y1) / 2000) + 0,
  };
}

// Whether only the selected instance's label is shown.
export function labelsSelectedOnly(instances, viewDist) {
  return instances > 80 && viewDist > 60;
}

// The room of a load mesh that must hold `needed` loads.
export function grownRoom(room, needed) {
  return needed <= room ? room : Math.max(needed, room * 2);
}

// The length a resize drag asks for (mm), from the projected length along travel.
export function resizeLength(projected) {
  return Math.max(1, Math.round(projected / 50) * 50);
}

// The hint while moving or placing, from a snap answer.
export function snapHint(ans) {
  let s = `x ${fmtMM(ans.x)}, y ${fmtMM(ans.y)}`;
  if (ans.snapped) s += ` — connects ${ans.snapped}`;
  else if (ans.refused) s += ` — ${ans.refused}`;
  else s += ' (grid 50 mm)';
  return s;
}

export function resizeHint(id, length) {
  return `${id}: length ${length} mm (the engine clamps to the type's limits)`;
}

function fmtMM(v) {
  return Number.isInteger(v) ? String(v) : String(Math.round(v * 10) / 10);
}

// The snap queue: at most one request in flight; while one is, the newest further request
// waits in a single slot (replacing an older one) and is sent when the answer arrives.
// send(req) returns a promise of the answer; onAnswer(ans, req) and onError(err) see each
// outcome. drain() resolves once nothing is in flight or pending.
export class SnapQueue {
  constructor(send, onAnswer, onError) {
    this.send = send;
    this.onAnswer = onAnswer;
    this.onError = onError;
    this.busy = false;
    this.pending = null;
    this.idle = [];
  }

  push(req) {
    if (this.busy) {
      this.pending = req;
      return;
    }
    this.fire(req);
  }

  // Forgets a waiting request (the drag ended).
  clear() {
    this.pending = null;
  }

  drain() {
    if (!this.busy) return Promise.resolve();
    return new Promise((resolve) => this.idle.push(resolve));
  }

  fire(req) {
    this.busy = true;
    Promise.resolve()
      .then(() => this.send(req))
      .then(
        (ans) => this.onAnswer(ans, req),
        (err) => this.onError(err, req),
      )
      .finally(() => {
        this.busy = false;
        const next = this.pending;
        this.pending = null;
        if (next !== null) {
          this.fire(next);
          return;
        }
        const waiters = this.idle;
        this.idle = [];
        for (const w of waiters) w();
      });
  }
}

// Reads the unsigned integer at a member path (as ["stats", "fingerprint"]) of a JSON text
// exactly and gives it as lower-case hexadecimal without leading zeros; null when the path is
// not there or holds no unsigned 64-bit integer. (JSON.parse keeps only 53 bits.)
export function jsonU64Hex(text, path) {
  let i = 0;
  const n = text.length;
  const ws = () => {
    while (i < n && (text[i] === ' ' || text[i] === '\t' || text[i] === '\n' || text[i] === '\r')) i++;
  };
  // The raw content of the string at i (escapes kept), leaving i after it.
  const str = () => {
    const from = ++i;
    while (i < n && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    return text.slice(from, i++);
  };
  const skipValue = () => {
    ws();
    let depth = 0;
    do {
      const c = text[i];
      if (c === '"') {
        str();
        continue;
      }
      if (c === '{' || c === '[') depth++;
      else if (c === '}' || c === ']') depth--;
      else if (depth === 0) {
        while (i < n && !',}] \t\r\n'.includes(text[i])) i++;
        return;
      }
      i++;
    } while (i < n && depth > 0);
  };
  const member = (d) => {
    ws();
    if (text[i] !== '{') return null;
    i++;
    for (;;) {
      ws();
      if (text[i] !== '"') return null;
      const k = str();
      ws();
      if (text[i++] !== ':') return null;
      if (k === path[d]) {
        if (d < path.length - 1) return member(d + 1);
        ws();
        const m = /^(0|[1-9][0-9]*)(?![0-9.eE])/.exec(text.slice(i, i + 21));
        if (m === null) return null;
        const v = BigInt(m[1]);
        return v < 1n << 64n ? v.toString(16) : null;
      }
      skipValue();
      ws();
      if (text[i++] !== ',') return null;
    }
  };
  return member(0);
}

// The class of a designated device by the first two letters of its code ("BG1" → photo-eye).
const DEVICE_CLASSES = {
  BG: 'photo-eye (sensor)',
  BY: 'ID reader (sensor)',
  MA: 'motor (drive)',
  MM: 'diverter / pusher (drive)',
  SJ: 'pushbutton / switch',
  PF: 'lamp (indicator)',
};

export function deviceClass(code) {
  return DEVICE_CLASSES[String(code || '').slice(0, 2)] ?? '';
}

// The palette: catalog entries of kind component or animated, by category, then label.
export function sortPalette(entries) {
  const label = (e) => e.label || e.name || '';
  return entries
    .filter((e) => e.kind === 'component' || e.kind === 'animated')
    .sort((a, b) => (a.category || '').localeCompare(b.category || '') || label(a).localeCompare(label(b)));
}

// The badges of a catalog entry: "animated", "system", then "non-PLC" for an animated or
// system package without control logic, otherwise "XL" when it has external logic.
export function paletteBadges(e) {
  const out = [];
  if (e.kind === 'animated') out.push('animated');
  if (e.kind === 'system') out.push('system');
  if ((e.kind === 'animated' || e.kind === 'system') && !e.fb) out.push('non-PLC');
  else if (e.xfb) out.push('XL');
  return out;
}
