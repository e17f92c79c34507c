// Floor editing: select by clicking a part, move with snapping, place from the palette with a
// ghost box, resize a belt by its handle, and the keys. Camera gestures on the empty floor
// (orbit, pan, wheel) are handled here too, since one pointer press decides between them.
// Every rule (snapping, refusals, clamps) comes from the server's answers.
import { SnapQueue, resizeHint, resizeLength, snapHint } from './plan.js';

const CLICK_PX = 4;
const HANDLE_PX = 14;

export class Editor {
  // ctx: the page context (app, api, toast, select, edit, view, setHint, runPause, toggleTop,
  // fit).
  constructor(ctx, canvas) {
    this.ctx = ctx;
    this.canvas = canvas;
    this.view = ctx.view;
    this.mode = null; // the current gesture, or null
    this.queue = new SnapQueue(
      (req) => ctx.api.postJSON('/api/snap', req),
      (ans, req) => this.onSnap(ans, req),
      (err) => ctx.toast(err.message, 'error'),
    );
    this.snapRequests = 0;
    canvas.addEventListener('pointerdown', (e) => this.down(e));
    canvas.addEventListener('pointermove', (e) => this.move(e));
    canvas.addEventListener('pointerup', (e) => this.up(e));
    canvas.addEventListener('pointercancel', () => this.cancel());
    canvas.addEventListener('contextmenu', (e) => e.preventDefault());
    canvas.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    document.addEventListener('keydown', (e) => this.key(e));
  }

  local(e) {
    const r = this.canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top, inside: e.clientX >= r.left && e.clientX < r.right && e.clientY >= r.top && e.clientY < r.bottom };
  }

  get busy() {
    return this.mode !== null;
  }

  // ---- pointer on the canvas ----

  down(e) {
    if (this.mode !== null) return;
    const p = this.local(e);
    const rig = this.view.rig;
    const panning = e.button === 1 || e.button === 2 || (e.button === 0 && e.shiftKey) || rig.s.top;
    const base = { sx: p.x, sy: p.y, lx: p.x, ly: p.y, moved: false, id: e.pointerId };
    this.canvas.setPointerCapture(e.pointerId);
    if (e.button === 0 && !e.shiftKey) {
      const hs = this.view.handleScreen();
      if (hs !== null && Math.hypot(hs.x - p.x, hs.y - p.y) <= HANDLE_PX && !this.ctx.app.running) {
        this.mode = { ...base, kind: 'resize', inst: this.view.handleFor, length: this.view.handleLen };
        return;
      }
      const hit = this.view.pick(p.x, p.y, false);
      if (hit !== null) {
        this.mode = { ...base, kind: 'press', inst: hit.inst };
        return;
      }
    }
    const { w, h } = this.view.size();
    if (panning) {
      const grab = rig.floorAt(p.x, p.y, w, h);
      this.mode = { ...base, kind: 'pan', grab, click: e.button === 0 };
    } else {
      this.mode = { ...base, kind: 'orbit', click: e.button === 0 };
    }
  }

  move(e) {
    const m = this.mode;
    if (m === null || m.id !== e.pointerId) return;
    const p = this.local(e);
    if (!m.moved && Math.hypot(p.x - m.sx, p.y - m.sy) >= CLICK_PX) m.moved = true;
    const { w, h } = this.view.size();
    switch (m.kind) {
      case 'orbit':
        this.view.rig.orbit(p.x - m.lx, p.y - m.ly);
        this.view.invalidate();
        break;
      case 'pan':
        if (m.grab !== null) this.view.rig.panTo(m.grab, p.x, p.y, w, h);
        this.view.invalidate();
        break;
      case 'press':
        if (m.moved && !this.ctx.app.running) this.startMove(m, p);
        break;
      case 'move':
        this.dragTo(m, p);
        break;
      case 'resize':
        this.resizeTo(m, p);
        break;
      default:
        break;
    }
    m.lx = p.x;
    m.ly = p.y;
  }

  up(e) {
    const m = this.mode;
    if (m === null || m.id !== e.pointerId) return;
    this.mode = null;
    if (this.canvas.hasPointerCapture(e.pointerId)) this.canvas.releasePointerCapture(e.pointerId);
    switch (m.kind) {
      case 'press':
        this.ctx.select(this.view.insts[m.inst].id, { reveal: true });
        break;
      case 'orbit':
      case 'pan':
        if (m.click && !m.moved) this.ctx.select(null);
        break;
      case 'move':
        this.finishMove(m);
        break;
      case 'resize':
        this.finishResize(m);
        break;
      default:
        break;
    }
  }

  cancel() {
    const m = this.mode;
    this.mode = null;
    this.queue.clear();
    if (m && m.kind === 'move') this.view.setPreview(null);
    if (m && m.kind === 'resize') this.view.placeHandle();
  }

  wheel(e) {
    e.preventDefault();
    const p = this.local(e);
    const { w, h } = this.view.size();
    this.view.rig.wheel(e.deltaY, p.x, p.y, w, h);
    this.view.invalidate();
  }

  // ---- move ----

  startMove(m, p) {
    const inst = this.view.insts[m.inst];
    const f = this.view.floorPlan(m.sx, m.sy);
    if (f === null) return;
    m.kind = 'move';
    m.id0 = inst.id;
    m.gx = f.x - inst.x;
    m.gy = f.y - inst.y;
    m.answer = null;
    this.ctx.select(inst.id, { reveal: true });
    this.dragTo(m, p);
  }

  dragTo(m, p) {
    const f = this.view.floorPlan(p.x, p.y);
    if (f === null) return;
    this.sendSnap({ id: m.id0, x: f.x - m.gx, y: f.y - m.gy }, m);
  }

  sendSnap(req, gesture) {
    this.gesture = gesture;
    this.snapRequests++;
    this.queue.push(req);
  }

  onSnap(ans, req) {
    const m = this.gesture;
    if (!m || this.mode !== m) {
      if (m && m.kind === 'move' && m.finishing) m.answer = ans;
      return;
    }
    m.answer = ans;
    if (m.kind === 'move') {
      const inst = this.view.insts[m.inst];
      this.view.setPreview(m.inst, ans.x - inst.x, ans.y - inst.y);
      this.ctx.setHint(snapHint(ans));
    } else if (m.kind === 'place') {
      if (m.over) this.view.setGhost({ x: ans.x, y: ans.y });
      this.ctx.setHint(`${m.label}: ${snapHint(ans)}`);
    }
  }

  async finishMove(m) {
    m.finishing = true;
    await this.queue.drain();
    const ans = m.answer;
    this.ctx.setHint('');
    if (ans === null) {
      this.view.setPreview(null);
      return;
    }
    try {
      await this.ctx.edit({ op: 'move', id: m.id0, x: ans.x, y: ans.y });
    } catch {
      this.view.setPreview(null);
    }
  }

  // ---- resize ----

  resizeTo(m, p) {
    const inst = this.view.insts[m.inst];
    const f = this.view.floorPlan(p.x, p.y);
    if (f === null) return;
    const a = (inst.rot * Math.PI) / 180;
    const along = (f.x - inst.x) * Math.cos(a) + (f.y - inst.y) * Math.sin(a);
    m.length = resizeLength(along);
    this.view.placeHandle(m.length);
    this.ctx.setHint(resizeHint(inst.id, m.length));
  }

  async finishResize(m) {
    this.ctx.setHint('');
    const inst = this.view.insts[m.inst];
    if (!m.moved) {
      this.view.placeHandle();
      return;
    }
    try {
      await this.ctx.edit({ op: 'resize', id: inst.id, length: m.length });
    } catch {
      this.view.placeHandle();
    }
  }

  // ---- place from the palette ----

  // A press on palette entry `entry` (a catalog entry) starts placing it.
  startPlace(entry, e) {
    if (this.ctx.app.running) {
      this.ctx.toast('Pause the simulation before editing.', 'error');
      return;
    }
    if (this.mode !== null) return;
    e.preventDefault();
    const m = { kind: 'place', id: e.pointerId, type: entry.id, label: entry.label || entry.name, over: false, floor: null, answer: null };
    this.mode = m;
    this.gesture = m;
    const moveDoc = (ev) => {
      if (ev.pointerId !== m.id) return;
      const p = this.local(ev);
      m.over = p.inside;
      if (!p.inside) {
        this.view.setGhost(null);
        return;
      }
      const f = this.view.floorPlan(p.x, p.y);
      if (f === null) return;
      m.floor = f;
      this.sendSnap({ type: m.type, x: f.x, y: f.y }, m);
    };
    const upDoc = (ev) => {
      if (ev.pointerId !== m.id) return;
      document.removeEventListener('pointermove', moveDoc);
      document.removeEventListener('pointerup', upDoc);
      document.removeEventListener('pointercancel', upDoc);
      this.mode = null;
      this.queue.clear();
      this.view.setGhost(null);
      this.ctx.setHint('');
      const p = this.local(ev);
      if (ev.type !== 'pointerup' || !p.inside) return;
      const f = this.view.floorPlan(p.x, p.y) ?? m.floor;
      if (f === null) return;
      this.ctx.edit({ op: 'add', type: m.type, x: f.x, y: f.y }).then(
        (res) => {
          if (res && res.id) this.ctx.select(res.id, { reveal: true });
        },
        () => {},
      );
    };
    document.addEventListener('pointermove', moveDoc);
    document.addEventListener('pointerup', upDoc);
    document.addEventListener('pointercancel', upDoc);
  }

  // ---- keys ----

  key(e) {
    const t = e.target;
    if (t instanceof HTMLElement && (t.closest('input, select, textarea') || t.isContentEditable)) return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const sel = this.ctx.app.selected;
    const edit = (rec) => this.ctx.edit(rec).catch(() => {});
    switch (e.key) {
      case 'r':
      case 'R':
        if (sel !== null) edit({ op: 'rotate', id: sel });
        break;
      case 'f':
      case 'F':
        if (sel !== null) edit({ op: 'flip', id: sel });
        break;
      case 'Delete':
      case 'Backspace':
        if (sel !== null) {
          this.ctx.edit({ op: 'delete', id: sel }).then(() => this.ctx.select(null), () => {});
        }
        break;
      case 'Escape':
        this.ctx.select(null);
        break;
      case ' ':
        this.ctx.runPause();
        break;
      case 't':
      case 'T':
        this.ctx.toggleTop();
        break;
      case 'Home':
        this.ctx.fit();
        break;
      default:
        return;
    }
    e.preventDefault();
  }
}
