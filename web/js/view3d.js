// The 3D view: the floor, the instanced parts of every scene group, photo-eyes, blades, loads,
// port markers, instance labels, the move preview, the placing ghost and the resize handle;
// picking; drawing once per display refresh at most and only after something changed.
//
// Every part of a group is drawn once per member instance from an instanced mesh that it
// shares with every other part of the same shape (drawKey, plan.js), whatever its group: a
// run of slots of the mesh per group part. Draw calls grow with the number of distinct shapes,
// not with groups, instances or loads. Applying a frame writes into the meshes' own typed
// arrays and allocates nothing.
import * as THREE from '../vendor/three.module.js';
import { CameraRig } from './camera.js';
import { partGeometry, twoSided, unitGeometry, writeHidden, writeTRS } from './geometry.js';
import { drawKey, floorOf, grownRoom, labelsSelectedOnly, localToPlan, unitPose } from './plan.js';

const LOAD_ROOM = 256;
const EMPTY = [];
const EYE_LENS_Z = 70; // mm above conveyZ
const PORT_Z = 50;
const LABEL_SIDE = 520;
const LABEL_Z = 150;
const HANDLE = 160;
const HANDLE_Z = 120;
const BLADE_DROP = 70;
const C = {
  background: '#1a1e24',
  floor: '#262b33',
  grid: '#3a414c',
  gridMajor: '#4a5360',
  lensBlocked: '#ffb020',
  lensClear: '#3c8f4a',
  bladeUp: '#e04848',
  bladeDown: '#6b7480',
  portLinked: '#3fa45b',
  portFree: '#e08a2e',
  ghost: '#7fb0ff',
  housing: '#2d3138',
  bracket: '#59606b',
  reflector: '#c8ccd2',
  beam: '#ff5040',
};

function rgb(hex) {
  const c = new THREE.Color(hex || '#888888');
  return [c.r, c.g, c.b];
}

function setRGB(arr, slot, c) {
  arr[slot * 3] = c[0];
  arr[slot * 3 + 1] = c[1];
  arr[slot * 3 + 2] = c[2];
}

// An instanced mesh with room for `room` instances, drawing the first `count`.
function instanced(geometry, material, room, count = room) {
  const m = new THREE.InstancedMesh(geometry, material, Math.max(1, room));
  m.count = count;
  m.frustumCulled = false;
  m.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
  return m;
}

function withColors(mesh, n) {
  mesh.instanceColor = new THREE.InstancedBufferAttribute(new Float32Array(Math.max(1, n) * 3), 3);
  mesh.instanceColor.setUsage(THREE.DynamicDrawUsage);
  return mesh;
}

export class View3D {
  // canvas: the drawing surface; labels: the overlay element that holds the instance labels.
  constructor(canvas, labels) {
    this.canvas = canvas;
    this.labelsEl = labels;
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: true });
    this.renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    this.renderer.setClearColor(C.background);
    this.rig = new CameraRig();
    this.root = new THREE.Scene();
    this.root.add(new THREE.HemisphereLight(0xe8eef6, 0x2a2e34, 1.7));
    const sun = new THREE.DirectionalLight(0xffffff, 1.6);
    sun.position.set(-30, 60, 40);
    this.root.add(sun);
    this.floorGroup = new THREE.Group();
    this.sceneGroup = new THREE.Group();
    this.root.add(this.floorGroup, this.sceneGroup);
    this.floorKey = '';

    this.matSingle = new THREE.MeshStandardMaterial({ color: 0xffffff, roughness: 0.75, metalness: 0.05 });
    this.matDouble = this.matSingle.clone();
    this.matDouble.side = THREE.DoubleSide;

    this.ghost = new THREE.Mesh(
      new THREE.BoxGeometry(1, 0.75, 0.6).translate(0.5, 0.375, 0),
      new THREE.MeshStandardMaterial({ color: C.ghost, transparent: true, opacity: 0.35, depthWrite: false }),
    );
    this.ghost.visible = false;
    this.handle = new THREE.Mesh(
      new THREE.BoxGeometry(HANDLE / 1000, HANDLE / 1000, HANDLE / 1000),
      new THREE.MeshBasicMaterial({ color: 0xffffff }),
    );
    this.handle.visible = false;
    this.root.add(this.ghost, this.handle);

    this.scene = null;
    this.insts = [];
    this.selected = -1;
    this.showPorts = false;
    this.running = false;
    this.frame = null;
    this.handleFor = -1; // instance the handle stands at, -1 none
    this.handleLen = 0;
    this.loadRoom = LOAD_ROOM;
    this.loadCount = 0;
    this.timing = new Float64Array(1); // [0]: ms spent applying the last frame
    this.buildMs = 0;
    this.drawCalls = 0;
    this.visibleLabels = 0;
    this.draws = 0;
    this.pending = false;
    this.drawCb = () => this.draw();
    this.onDraw = null; // called after each draw
    this._v = new THREE.Vector3();
    this._labels = [];
    this.empty();

    this.resize();
    new ResizeObserver(() => this.resize()).observe(canvas.parentElement);
  }

  // The state a scene build starts from (also the state without a scene).
  empty() {
    this.entries = [];
    this.meshes = []; // { mesh, lod, slots: entry index per slot }
    this.instParts = [];
    this.eyes = [];
    this.blades = [];
    this.ports = [];
    this.loadMeshes = [];
    this.dx = new Float64Array(0);
    this.dy = new Float64Array(0);
    this.eyeMeshes = null;
    this.bladeMesh = null;
    this.portMesh = null;
  }

  resize() {
    const el = this.canvas.parentElement;
    const w = el.clientWidth;
    const h = el.clientHeight;
    if (w === 0 || h === 0) return;
    this.renderer.setSize(w, h, false);
    this.rig.setSize(w, h);
    this.invalidate();
  }

  size() {
    return { w: this.canvas.clientWidth || 1, h: this.canvas.clientHeight || 1 };
  }

  // Asks for a draw at the next display refresh. The callback is made once: a closure made
  // here would cost an allocation on every call, drawn or not.
  invalidate() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(this.drawCb);
  }

  // ---- scene ----

  setScene(scene) {
    const t0 = performance.now();
    this.disposeScene();
    this.scene = scene;
    const insts = (scene && scene.instances) || [];
    this.insts = insts;
    const n = insts.length;
    this.dx = new Float64Array(n);
    this.dy = new Float64Array(n);
    this.instParts = insts.map(() => []);
    if (this.selected >= n) this.selected = -1;
    this.buildFloor((scene && scene.bounds) || [-5000, -5000, 5000, 5000]);
    this.buildParts(scene, insts);
    this.buildEyes(insts);
    this.buildBlades(insts);
    this.buildPorts(insts);
    this.buildLoads(scene);
    this.buildLabels(insts);
    for (let i = 0; i < n; i++) this.writeInstance(i);
    if (this.frame) this.applyFrame(this.frame);
    this.placeHandle();
    this.buildMs = performance.now() - t0;
    this.invalidate();
  }

  disposeScene() {
    for (const o of [...this.sceneGroup.children]) {
      this.sceneGroup.remove(o);
      o.geometry.dispose();
      if (o.material !== this.matSingle && o.material !== this.matDouble) o.material.dispose();
      if (o.dispose) o.dispose();
    }
    this.empty();
  }

  buildFloor(bounds) {
    const f = floorOf(bounds);
    const key = `${f.side} ${f.cx} ${f.cz}`;
    if (key === this.floorKey) return;
    this.floorKey = key;
    for (const o of [...this.floorGroup.children]) {
      this.floorGroup.remove(o);
      o.geometry.dispose();
      o.material.dispose();
    }
    const plane = new THREE.Mesh(
      new THREE.PlaneGeometry(f.side, f.side).rotateX(-Math.PI / 2),
      new THREE.MeshStandardMaterial({ color: C.floor, roughness: 1 }),
    );
    plane.position.set(f.cx, -0.001, f.cz);
    const grid = new THREE.GridHelper(f.side, f.side, C.gridMajor, C.grid);
    grid.position.set(f.cx, 0, f.cz);
    this.floorGroup.add(plane, grid);
  }

  // One entry per group part with members: its slots offset .. offset + members - 1 in the
  // mesh of its draw key, one per member instance.
  buildParts(scene, insts) {
    const groups = (scene && scene.groups) || [];
    const members = groups.map(() => []);
    insts.forEach((inst, i) => {
      if (members[inst.group]) members[inst.group].push(i);
    });
    const byKey = new Map(); // draw key -> { geom, part, room, entries }
    groups.forEach((g, gi) => {
      const mem = members[gi];
      if (mem.length === 0) return;
      (g.parts || []).forEach((part, pi) => {
        const pose = unitPose(part);
        const key = drawKey(part, pose);
        let draw = byKey.get(key);
        if (draw === undefined) {
          const geom = pose !== null ? unitGeometry(pose.shape) : partGeometry(part);
          if (geom === null) return;
          draw = { geom, double: pose === null && twoSided(part), lod: part.lod || 0, room: 0, entries: [] };
          byKey.set(key, draw);
        }
        const entry = {
          mesh: null, offset: draw.room, part, pose, group: gi, index: pi, members: Int32Array.from(mem),
          base: rgb(part.color),
          styles: (part.style || []).map((r) => ({ bind: r.bind, rgb: r.color ? rgb(r.color) : null, lift: r.lift || 0 })),
          lifts: new Float64Array(mem.length),
        };
        draw.room += mem.length;
        draw.entries.push(entry);
      });
    });
    for (const draw of byKey.values()) {
      const mesh = withColors(instanced(draw.geom, draw.double ? this.matDouble : this.matSingle, draw.room), draw.room);
      const slots = new Int32Array(draw.room);
      for (const entry of draw.entries) {
        const e = this.entries.length;
        entry.mesh = mesh;
        entry.members.forEach((i, k) => {
          setRGB(mesh.instanceColor.array, entry.offset + k, entry.base);
          slots[entry.offset + k] = e;
          this.instParts[i].push(e, k);
        });
        this.entries.push(entry);
      }
      mesh.userData.draw = this.meshes.length;
      this.meshes.push({ mesh, lod: draw.lod, slots });
      this.sceneGroup.add(mesh);
    }
  }

  // Writes the matrix of slot k of entry e (member instance i) from the instance's pose, its
  // move preview and the slot's lift. Allocates nothing.
  writePart(e, k, i) {
    const inst = this.insts[i];
    const x = inst.x + this.dx[i];
    const y = inst.y + this.dy[i];
    const a = e.mesh.instanceMatrix.array;
    const p = e.pose;
    if (p === null) {
      writeTRS(a, e.offset + k, x, y, e.lifts[k], inst.rot);
    } else {
      const r = (inst.rot * Math.PI) / 180;
      const c = Math.cos(r);
      const s = Math.sin(r);
      writeTRS(a, e.offset + k, x + p.x * c - p.y * s, y + p.x * s + p.y * c, p.z + e.lifts[k], inst.rot + p.yaw, p.sx, p.sy, p.sz);
    }
    e.mesh.instanceMatrix.needsUpdate = true;
    e.mesh.boundingSphere = null;
  }

  buildEyes(insts) {
    insts.forEach((inst, i) => {
      for (const s of inst.sensors || []) this.eyes.push({ inst: i, s, blocked: false, px: 0, py: 0, across: 0, lz: 0 });
    });
    const n = this.eyes.length;
    const mk = (g, color) => {
      const m = instanced(g, new THREE.MeshStandardMaterial({ color, roughness: 0.6 }), n);
      this.sceneGroup.add(m);
      return m;
    };
    this.eyeMeshes = {
      housing: mk(new THREE.BoxGeometry(0.06, 0.09, 0.07), C.housing),
      lens: withColors(mk(new THREE.BoxGeometry(0.016, 0.045, 0.045).translate(0.036, 0, 0), 0xffffff), n),
      bracket: mk(new THREE.BoxGeometry(0.02, 1, 0.02).translate(0, 0.5, 0), C.bracket),
      reflector: mk(new THREE.BoxGeometry(0.012, 0.07, 0.05), C.reflector),
      beam: mk(new THREE.BoxGeometry(1, 0.01, 0.01).translate(0.5, 0, 0), C.beam),
    };
    this.eyeMeshes.beam.material.emissive = new THREE.Color(C.beam);
    this.lensRGB = { on: rgb(C.lensBlocked), off: rgb(C.lensClear) };
  }

  buildBlades(insts) {
    insts.forEach((inst, i) => {
      for (const b of inst.blades || []) this.blades.push({ inst: i, b, raised: false, px: 0, py: 0, h: 0 });
    });
    const n = this.blades.length;
    this.bladeMesh = withColors(instanced(new THREE.BoxGeometry(0.02, 0.1, 1), new THREE.MeshStandardMaterial({ color: 0xffffff }), n), n);
    this.sceneGroup.add(this.bladeMesh);
    this.bladeRGB = { up: rgb(C.bladeUp), down: rgb(C.bladeDown) };
  }

  buildPorts(insts) {
    insts.forEach((inst, i) => {
      for (const p of inst.ports || []) this.ports.push({ inst: i, p });
    });
    const n = this.ports.length;
    this.portMesh = withColors(instanced(new THREE.CylinderGeometry(0.06, 0.06, 0.01, 20), new THREE.MeshBasicMaterial({ color: 0xffffff }), n), n);
    const linked = rgb(C.portLinked);
    const free = rgb(C.portFree);
    this.ports.forEach((p, k) => setRGB(this.portMesh.instanceColor.array, k, p.p.linked ? linked : free));
    this.sceneGroup.add(this.portMesh);
  }

  buildLoads(scene) {
    const load = (scene && scene.load) || { length: 600, width: 400, height: 0, parts: [] };
    this.loadLength = load.length || 0;
    let parts = load.parts || [];
    if (parts.length === 0) {
      const L = load.length || 600;
      const W = load.width || 400;
      parts = [{ kind: 'box', color: '#c8a165', x: 0, y: 0, z: 0, size: [L, W, load.height || 300] }];
    }
    this.loadParts = parts;
    this.loadMeshes = [];
    this.loadRoom = LOAD_ROOM;
    for (const part of parts) {
      const geom = partGeometry(part);
      if (geom === null) continue;
      const mat = new THREE.MeshStandardMaterial({ color: part.color || '#c8a165', roughness: 0.8 });
      if (twoSided(part)) mat.side = THREE.DoubleSide;
      const m = instanced(geom, mat, this.loadRoom, 0);
      this.loadMeshes.push({ mesh: m, lod: part.lod || 0 });
      this.sceneGroup.add(m);
    }
  }

  // Makes every load mesh hold `room` loads (a new instance buffer; the frame rewrites it).
  growLoads(room) {
    this.loadRoom = room;
    for (const lm of this.loadMeshes) {
      const old = lm.mesh;
      const m = instanced(old.geometry, old.material, room, 0);
      this.sceneGroup.remove(old);
      old.dispose();
      this.sceneGroup.add(m);
      lm.mesh = m;
    }
  }

  buildLabels(insts) {
    this.labelsEl.replaceChildren();
    this._labels = insts.map((inst) => {
      const el = document.createElement('div');
      el.className = 'label';
      el.textContent = inst.id;
      el.hidden = true;
      this.labelsEl.appendChild(el);
      return { el, shown: false };
    });
  }

  // ---- placement of one instance (scene build, move preview) ----

  writeInstance(i) {
    const inst = this.insts[i];
    const slots = this.instParts[i];
    for (let j = 0; j < slots.length; j += 2) this.writePart(this.entries[slots[j]], slots[j + 1], i);
    this.eyes.forEach((eye, k) => {
      if (eye.inst === i) this.writeEye(k, eye);
    });
    this.blades.forEach((bl, k) => {
      if (bl.inst === i) this.writeBlade(k, bl);
    });
    this.ports.forEach((p, k) => {
      if (p.inst !== i) return;
      writeTRS(this.portMesh.instanceMatrix.array, k, p.p.x + this.dx[i], p.p.y + this.dy[i], (inst.conveyZ ?? 750) + PORT_Z, 0);
      this.portMesh.instanceMatrix.needsUpdate = true;
    });
  }

  // The plan pose of a device of instance i given in its frame (x, y mm, yaw degrees).
  devicePose(i, d) {
    const inst = this.insts[i];
    const p = localToPlan(inst.x + this.dx[i], inst.y + this.dy[i], inst.rot, d.x || 0, d.y || 0);
    return { x: p.x, y: p.y, h: (d.yaw || 0) + inst.rot };
  }

  // Places photo-eye k (housing, lens, bracket, reflector) from its instance's pose and
  // redraws its state.
  writeEye(k, eye) {
    const inst = this.insts[eye.inst];
    const s = eye.s;
    const lz = (inst.conveyZ ?? 750) + EYE_LENS_Z;
    const p = this.devicePose(eye.inst, s);
    const em = this.eyeMeshes;
    const across = p.h + 90;
    eye.px = p.x;
    eye.py = p.y;
    eye.across = across;
    eye.lz = lz;
    writeTRS(em.housing.instanceMatrix.array, k, p.x, p.y, lz, across);
    writeTRS(em.lens.instanceMatrix.array, k, p.x, p.y, lz, across);
    writeTRS(em.bracket.instanceMatrix.array, k, p.x, p.y, 0, across, 1, Math.max(1, lz - 35) / 1000, 1);
    const reach = s.reach || 0;
    if (reach > 0) {
      const a = (across * Math.PI) / 180;
      writeTRS(em.reflector.instanceMatrix.array, k, p.x + reach * Math.cos(a), p.y + reach * Math.sin(a), lz, across);
    } else {
      writeHidden(em.reflector.instanceMatrix.array, k);
    }
    em.housing.instanceMatrix.needsUpdate = true;
    em.lens.instanceMatrix.needsUpdate = true;
    em.bracket.instanceMatrix.needsUpdate = true;
    em.reflector.instanceMatrix.needsUpdate = true;
    em.housing.boundingSphere = null;
    em.lens.boundingSphere = null;
    this.showEye(k, eye, eye.blocked);
  }

  // The lens colour and the beam (only while blocked and with a reach) of photo-eye k.
  showEye(k, eye, blocked) {
    const em = this.eyeMeshes;
    eye.blocked = blocked;
    const reach = eye.s.reach || 0;
    if (reach > 0 && blocked) writeTRS(em.beam.instanceMatrix.array, k, eye.px, eye.py, eye.lz, eye.across, reach / 1000, 1, 1);
    else writeHidden(em.beam.instanceMatrix.array, k);
    setRGB(em.lens.instanceColor.array, k, blocked ? this.lensRGB.on : this.lensRGB.off);
    em.beam.instanceMatrix.needsUpdate = true;
    em.lens.instanceColor.needsUpdate = true;
  }

  // Places blade k from its instance's pose, raised or lowered.
  writeBlade(k, bl) {
    const p = this.devicePose(bl.inst, bl.b);
    bl.px = p.x;
    bl.py = p.y;
    bl.h = p.h;
    this.showBlade(k, bl, bl.raised);
  }

  showBlade(k, bl, raised) {
    bl.raised = raised;
    const cz = this.insts[bl.inst].conveyZ ?? 750;
    const width = bl.b.reach || 600;
    const z = cz - 30 - (raised ? 0 : BLADE_DROP);
    writeTRS(this.bladeMesh.instanceMatrix.array, k, bl.px, bl.py, z, bl.h, 1, 1, width / 1000);
    setRGB(this.bladeMesh.instanceColor.array, k, raised ? this.bladeRGB.up : this.bladeRGB.down);
    this.bladeMesh.instanceMatrix.needsUpdate = true;
    this.bladeMesh.instanceColor.needsUpdate = true;
  }

  // ---- frames ----

  applyFrame(frame) {
    const t0 = performance.now();
    this.frame = frame;
    this.applyLoads(frame);
    this.applyStyles(frame);
    const sen = frame.sen || '';
    for (let k = 0; k < this.eyes.length; k++) {
      const eye = this.eyes[k];
      const blocked = sen.charCodeAt(this.insts[eye.inst].sen + eye.s.slot) === 49;
      if (blocked !== eye.blocked) this.showEye(k, eye, blocked);
    }
    const act = frame.act || '';
    for (let k = 0; k < this.blades.length; k++) {
      const bl = this.blades[k];
      const slot = bl.b.slot;
      const raised = slot >= 0 && act.charCodeAt(this.insts[bl.inst].act + slot) === 49;
      if (raised !== bl.raised) this.showBlade(k, bl, raised);
    }
    this.timing[0] = performance.now() - t0;
    this.invalidate();
  }

  // The load matrices, written inline: no call per load, so that no number is boxed.
  applyLoads(frame) {
    const loads = frame.loads || EMPTY;
    const n = (loads.length / 5) | 0;
    if (n > this.loadRoom) this.growLoads(grownRoom(this.loadRoom, n));
    this.loadCount = n;
    const lens = frame.lens;
    const L = this.loadLength;
    const meshes = this.loadMeshes;
    for (let m = 0; m < meshes.length; m++) {
      const mesh = meshes[m].mesh;
      const a = mesh.instanceMatrix.array;
      for (let k = 0; k < n; k++) {
        const o = k * 5;
        const sx = lens !== undefined && L > 0 ? lens[k] / L : 1;
        const yaw = (-loads[o + 4] * Math.PI) / 1800;
        const c = Math.cos(yaw);
        const s = Math.sin(yaw);
        const j = k * 16;
        a[j] = c * sx;
        a[j + 1] = 0;
        a[j + 2] = -s * sx;
        a[j + 3] = 0;
        a[j + 4] = 0;
        a[j + 5] = 1;
        a[j + 6] = 0;
        a[j + 7] = 0;
        a[j + 8] = s;
        a[j + 9] = 0;
        a[j + 10] = c;
        a[j + 11] = 0;
        a[j + 12] = loads[o + 1] / 1000;
        a[j + 13] = loads[o + 3] / 1000;
        a[j + 14] = loads[o + 2] / 1000;
        a[j + 15] = 1;
      }
      mesh.count = n;
      mesh.instanceMatrix.needsUpdate = true;
    }
  }

  // Whether the style condition `bind` holds for instance i in the frame.
  styleHolds(bind, i, frame) {
    if (bind === -1) return i === this.selected;
    const inst = this.insts[i];
    if (bind === -2) {
      const names = frame && frame.active ? frame.active[inst.id] : undefined;
      return names !== undefined && names.includes('alarm');
    }
    const sty = frame ? frame.sty : undefined;
    return sty !== undefined && sty.charCodeAt(inst.sty + bind) === 49;
  }

  applyStyles(frame) {
    for (let e = 0; e < this.entries.length; e++) {
      const en = this.entries[e];
      if (en.styles.length === 0) continue;
      const colors = en.mesh.instanceColor.array;
      for (let k = 0; k < en.members.length; k++) {
        const i = en.members[k];
        let c = en.base;
        let lift = 0;
        for (let r = 0; r < en.styles.length; r++) {
          const rule = en.styles[r];
          if (!this.styleHolds(rule.bind, i, frame)) continue;
          if (rule.rgb !== null) c = rule.rgb;
          if (rule.lift) lift = rule.lift;
        }
        setRGB(colors, en.offset + k, c);
        if (en.lifts[k] !== lift) {
          en.lifts[k] = lift;
          this.writePart(en, k, i);
        }
      }
      en.mesh.instanceColor.needsUpdate = true;
    }
  }

  get applyMs() {
    return this.timing[0];
  }

  // ---- view state ----

  setSelected(i) {
    this.selected = i;
    if (this.frame) this.applyStyles(this.frame);
    else this.applyStyles(null);
    this.placeHandle();
    this.invalidate();
  }

  setRunning(running) {
    this.running = running;
    this.placeHandle();
    this.invalidate();
  }

  setShowPorts(on) {
    this.showPorts = on;
    this.invalidate();
  }

  // Moves instance i's drawing by (dx, dy) mm (the move preview); null ends every preview.
  setPreview(i, dx, dy) {
    const prev = [];
    for (let j = 0; j < this.dx.length; j++) if (this.dx[j] !== 0 || this.dy[j] !== 0) prev.push(j);
    this.dx.fill(0);
    this.dy.fill(0);
    if (i !== null && i >= 0 && i < this.dx.length) {
      this.dx[i] = dx;
      this.dy[i] = dy;
      prev.push(i);
    }
    for (const j of prev) this.writeInstance(j);
    this.placeHandle();
    this.invalidate();
  }

  // The placing ghost at plan (x, y), or hidden with null.
  setGhost(p) {
    this.ghost.visible = p !== null;
    if (p !== null) this.ghost.position.set(p.x / 1000, 0, p.y / 1000);
    this.invalidate();
  }

  // The resize handle: at the path's end of the selected resizable instance while paused, or
  // at `length` during a resize drag.
  placeHandle(length = null) {
    const i = this.selected;
    const inst = i >= 0 ? this.insts[i] : null;
    if (!inst || !inst.resizable || this.running) {
      this.handle.visible = false;
      this.handleFor = -1;
      return;
    }
    const len = length ?? inst.length;
    const p = localToPlan(inst.x + this.dx[i], inst.y + this.dy[i], inst.rot, len, 0);
    this.handle.position.set(p.x / 1000, ((inst.conveyZ ?? 750) + HANDLE_Z) / 1000, p.y / 1000);
    this.handle.visible = true;
    this.handleFor = i;
    this.handleLen = len;
    this.invalidate();
  }

  // The screen position (canvas pixels) of a view point, or null behind the camera.
  screenOf(vx, vy, vz) {
    const { w, h } = this.size();
    const v = this._v.set(vx, vy, vz).project(this.rig.camera);
    if (v.z > 1 || v.z < -1) return null;
    return { x: ((v.x + 1) / 2) * w, y: ((1 - v.y) / 2) * h };
  }

  // The screen position of the instance-frame point (lx, ly) at height z (mm) of instance i.
  screenOfLocal(i, lx, ly, z) {
    const inst = this.insts[i];
    const p = localToPlan(inst.x + this.dx[i], inst.y + this.dy[i], inst.rot, lx, ly);
    return this.screenOf(p.x / 1000, z / 1000, p.y / 1000);
  }

  handleScreen() {
    if (!this.handle.visible) return null;
    const p = this.handle.position;
    return this.screenOf(p.x, p.y, p.z);
  }

  // The drawn colour ("#rrggbb") and lift (mm) of part `pi` of instance i's group, or null.
  partState(i, pi) {
    const slots = this.instParts[i] || [];
    for (let j = 0; j < slots.length; j += 2) {
      const e = this.entries[slots[j]];
      if (e.index !== pi) continue;
      const k = e.offset + slots[j + 1];
      const a = e.mesh.instanceColor.array;
      return { color: `#${new THREE.Color(a[k * 3], a[k * 3 + 1], a[k * 3 + 2]).getHexString()}`, lift: e.lifts[slots[j + 1]] };
    }
    return null;
  }

  // ---- picking ----

  // The floor point (plan mm) under canvas point (px, py), or null.
  floorPlan(px, py) {
    const { w, h } = this.size();
    const f = this.rig.floorAt(px, py, w, h);
    return f === null ? null : { x: f.x * 1000, y: f.z * 1000 };
  }

  // The first hit under canvas point (px, py): { kind: 'eye', inst, sensor } or
  // { kind: 'part', inst, part } or null. With eyes false only parts count.
  pick(px, py, eyes = true) {
    const { w, h } = this.size();
    const ray = this.rig.ray(px, py, w, h);
    const targets = [];
    if (eyes && this.eyes.length > 0) targets.push(this.eyeMeshes.housing, this.eyeMeshes.lens);
    for (const m of this.meshes) if (m.mesh.visible) targets.push(m.mesh);
    const hits = ray.intersectObjects(targets, false);
    for (const hit of hits) {
      const m = hit.object;
      const id = hit.instanceId;
      if (id === undefined) continue;
      if (m === this.eyeMeshes?.housing || m === this.eyeMeshes?.lens) {
        const eye = this.eyes[id];
        return { kind: 'eye', inst: eye.inst, sensor: eye.s };
      }
      const dm = this.meshes[m.userData.draw];
      if (dm === undefined || id >= dm.slots.length) continue;
      const en = this.entries[dm.slots[id]];
      return { kind: 'part', inst: en.members[id - en.offset], part: en.part };
    }
    return null;
  }

  // ---- drawing ----

  draw() {
    this.pending = false;
    const vd = this.rig.viewDistance * 1000;
    for (const m of this.meshes) m.mesh.visible = !(m.lod > 0 && vd > m.lod);
    for (const lm of this.loadMeshes) lm.mesh.visible = !(lm.lod > 0 && vd > lm.lod);
    if (this.portMesh) this.portMesh.visible = !this.running || this.showPorts;
    this.renderer.render(this.root, this.rig.camera);
    this.drawCalls = this.renderer.info.render.calls;
    this.placeLabels();
    this.draws++;
    if (this.onDraw) this.onDraw();
  }

  placeLabels() {
    const insts = this.insts;
    const onlySel = labelsSelectedOnly(insts.length, this.rig.viewDistance);
    const { w, h } = this.size();
    let shown = 0;
    for (let i = 0; i < insts.length; i++) {
      const lb = this._labels[i];
      if (!lb) continue;
      const inst = insts[i];
      let pos = null;
      if (!onlySel || i === this.selected) {
        const side = inst.flip ? -LABEL_SIDE : LABEL_SIDE;
        const p = localToPlan(inst.x + this.dx[i], inst.y + this.dy[i], inst.rot, (inst.length || 0) / 2, side);
        pos = this.screenOf(p.x / 1000, ((inst.conveyZ ?? 750) + LABEL_Z) / 1000, p.y / 1000);
        if (pos !== null && (pos.x < 0 || pos.y < 0 || pos.x > w || pos.y > h)) pos = null;
      }
      const show = pos !== null;
      if (show) {
        lb.el.style.transform = `translate(${Math.round(pos.x)}px, ${Math.round(pos.y)}px) translate(-50%, -50%)`;
        shown++;
      }
      if (show !== lb.shown) {
        lb.el.hidden = !show;
        lb.shown = show;
      }
      lb.el.classList.toggle('sel', i === this.selected);
    }
    this.visibleLabels = shown;
  }
}
