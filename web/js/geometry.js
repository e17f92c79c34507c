// Scene parts as three.js geometries in the instance frame, and instance placement.
//
// The instance frame has x along travel, y to the right of travel and z up, in millimetres;
// a geometry built here is in view metres with the frame's x as the view's x, its y as the
// view's depth z and its z as the view's vertical y. An instance matrix then turns it by the
// instance's rotation and moves it to the instance's entry point.
import * as THREE from '../vendor/three.module.js';
import { planYaw } from './plan.js';

const MIN_H = 0.5; // mm: flatter parts are drawn this high

function h(v) {
  return Math.max(MIN_H, v || 0) / 1000;
}

// The geometry of one scene part (box, cylinder, prism or band); null for an unknown kind or a
// part without its figures.
export function partGeometry(part) {
  switch (part.kind) {
    case 'box':
      return boxGeometry(part);
    case 'cylinder':
      return cylinderGeometry(part);
    case 'prism':
      return prismGeometry(part);
    case 'band':
      return bandGeometry(part);
    default:
      return null;
  }
}

function placeAnchored(g, part) {
  if (part.yaw) g.rotateY(planYaw(part.yaw));
  g.translate((part.x || 0) / 1000, 0, (part.y || 0) / 1000);
  return g;
}

function boxGeometry(part) {
  const size = part.size;
  if (!Array.isArray(size) || size.length !== 3) return null;
  const ht = h(size[2]);
  const g = new THREE.BoxGeometry(Math.max(size[0], MIN_H) / 1000, ht, Math.max(size[1], MIN_H) / 1000);
  g.translate(0, (part.z || 0) / 1000 + ht / 2, 0);
  return placeAnchored(g, part);
}

function cylinderGeometry(part) {
  const r = (part.radius || 0) / 1000;
  if (r <= 0) return null;
  const ht = h(part.height);
  const g = new THREE.CylinderGeometry(r, r, ht, 20);
  const z = (part.z || 0) / 1000;
  if (part.axis === 'across') {
    // lying with its axis across travel (the view's z), resting on z
    g.rotateX(Math.PI / 2);
    g.translate(0, z + r, 0);
  } else if (part.axis === 'along') {
    g.rotateZ(Math.PI / 2);
    g.translate(0, z + r, 0);
  } else {
    g.translate(0, z + ht / 2, 0);
  }
  return placeAnchored(g, part);
}

function prismGeometry(part) {
  const poly = part.poly;
  if (!Array.isArray(poly) || poly.length < 3) return null;
  // The shape is drawn in (x, -y) so that turning it upright (-90° about x) puts the frame's
  // y on the view's +z and the extrusion upwards.
  const shape = new THREE.Shape(poly.map(([x, y]) => new THREE.Vector2(x / 1000, -y / 1000)));
  const g = new THREE.ExtrudeGeometry(shape, { depth: h(part.height), bevelEnabled: false });
  g.rotateX(-Math.PI / 2);
  g.translate(0, (part.z || 0) / 1000, 0);
  return g;
}

// A slab between two polylines, from z to z + height: top, bottom, both sides, both end caps.
function bandGeometry(part) {
  const L = part.left;
  const R = part.right;
  if (!Array.isArray(L) || !Array.isArray(R) || L.length < 2 || L.length !== R.length) return null;
  const z0 = (part.z || 0) / 1000;
  const z1 = z0 + h(part.height);
  const pos = [];
  const v = (p, z) => [p[0] / 1000, z, p[1] / 1000];
  const quad = (a, b, c, d) => pos.push(...a, ...b, ...c, ...a, ...c, ...d);
  for (let i = 0; i + 1 < L.length; i++) {
    const l0 = L[i], l1 = L[i + 1], r0 = R[i], r1 = R[i + 1];
    quad(v(l0, z1), v(l1, z1), v(r1, z1), v(r0, z1)); // top
    quad(v(l0, z0), v(r0, z0), v(r1, z0), v(l1, z0)); // bottom
    quad(v(l0, z0), v(l1, z0), v(l1, z1), v(l0, z1)); // left side
    quad(v(r0, z0), v(r0, z1), v(r1, z1), v(r1, z0)); // right side
  }
  const n = L.length - 1;
  quad(v(L[0], z0), v(L[0], z1), v(R[0], z1), v(R[0], z0)); // entry cap
  quad(v(L[n], z0), v(R[n], z0), v(R[n], z1), v(L[n], z1)); // exit cap
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(pos, 3));
  g.computeVertexNormals();
  return g;
}

// The 1 m unit shape named by unitPose (plan.js): a box or a cylinder (20 segments) standing on
// z = 0 with its middle at the origin; a lying cylinder rests on z = 0 with its axis across or
// along travel. The instance matrix scales it to the part's figures.
export function unitGeometry(shape) {
  switch (shape) {
    case 'box':
      return new THREE.BoxGeometry(1, 1, 1).translate(0, 0.5, 0);
    case 'cylZ':
      return new THREE.CylinderGeometry(1, 1, 1, 20).translate(0, 0.5, 0);
    case 'cylAcross':
      return new THREE.CylinderGeometry(1, 1, 1, 20).rotateX(Math.PI / 2).translate(0, 1, 0);
    case 'cylAlong':
      return new THREE.CylinderGeometry(1, 1, 1, 20).rotateZ(Math.PI / 2).translate(0, 1, 0);
    default:
      return null;
  }
}

// Whether a part's faces may face either way (built from outlines whose winding is not fixed).
export function twoSided(part) {
  return part.kind === 'band' || part.kind === 'prism';
}

// Writes into `array` at instance slot `slot` (16 floats, column-major) the matrix that scales
// a geometry by sx along the frame's x, sy upwards and sz across, turns it by rot degrees
// clockwise on the plan and moves it to plan (x, y) at height z (all mm). Allocates nothing.
export function writeTRS(array, slot, x, y, z, rot, sx = 1, sy = 1, sz = 1) {
  const a = planYaw(rot);
  const c = Math.cos(a);
  const s = Math.sin(a);
  const o = slot * 16;
  array[o] = c * sx;
  array[o + 1] = 0;
  array[o + 2] = -s * sx;
  array[o + 3] = 0;
  array[o + 4] = 0;
  array[o + 5] = sy;
  array[o + 6] = 0;
  array[o + 7] = 0;
  array[o + 8] = s * sz;
  array[o + 9] = 0;
  array[o + 10] = c * sz;
  array[o + 11] = 0;
  array[o + 12] = x / 1000;
  array[o + 13] = z / 1000;
  array[o + 14] = y / 1000;
  array[o + 15] = 1;
}

// A zero matrix: the instance in that slot is not drawn.
export function writeHidden(array, slot) {
  array.fill(0, slot * 16, slot * 16 + 16);
}
