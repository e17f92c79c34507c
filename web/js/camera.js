// The camera rig: a perspective camera orbiting a target on the floor and a top-down
// orthographic camera with its own pan and zoom. The figures (metres, radians) live in a
// plain state (plan.js); this module turns them into three.js cameras and handles the
// pointer gestures on the floor.
import * as THREE from '../vendor/three.module.js';
import {
  CAM, eyeOf, fitBounds, nearFar, newCamState, orbit, setTop, viewDistance, wheelFactor, zoom,
} from './plan.js';

export class CameraRig {
  constructor() {
    this.s = newCamState();
    this.aspect = 1.5;
    this.measured = false;
    this.persp = new THREE.PerspectiveCamera(CAM.fov, this.aspect, 0.05, 1600);
    this.ortho = new THREE.OrthographicCamera(-15, 15, 10, -10, 1, 1000);
    this.ortho.up.set(0, 0, -1); // plan +Y (the view's +z) points down the screen
    this._ray = new THREE.Raycaster();
    this._ndc = new THREE.Vector2();
    this._floor = new THREE.Plane(new THREE.Vector3(0, 1, 0), 0);
    this._hit = new THREE.Vector3();
    this.update();
  }

  get camera() {
    return this.s.top ? this.ortho : this.persp;
  }

  get viewDistance() {
    return viewDistance(this.s);
  }

  setSize(w, h) {
    if (w <= 0 || h <= 0) return;
    this.aspect = w / h;
    this.measured = true;
    this.update();
  }

  update() {
    const s = this.s;
    const p = this.persp;
    const eye = eyeOf(s);
    const nf = nearFar(s.dist);
    p.aspect = this.aspect;
    p.near = nf.near;
    p.far = nf.far;
    p.position.set(eye.x, eye.y, eye.z);
    p.lookAt(s.tx, 0, s.tz);
    p.updateProjectionMatrix();
    p.updateMatrixWorld();
    const o = this.ortho;
    o.top = s.half;
    o.bottom = -s.half;
    o.left = -s.half * this.aspect;
    o.right = s.half * this.aspect;
    o.near = 1;
    o.far = CAM.topHeight + 500;
    o.position.set(s.tx, CAM.topHeight, s.tz);
    o.lookAt(s.tx, 0, s.tz);
    o.updateProjectionMatrix();
    o.updateMatrixWorld();
  }

  // The ray through a canvas point (pixels from the canvas' top left) of size w × h.
  ray(px, py, w, h) {
    this._ndc.set((px / w) * 2 - 1, -(py / h) * 2 + 1);
    this._ray.setFromCamera(this._ndc, this.camera);
    return this._ray;
  }

  // The floor point (view metres, {x, z}) under a canvas point, or null when the ray misses.
  floorAt(px, py, w, h) {
    const r = this.ray(px, py, w, h);
    const p = r.ray.intersectPlane(this._floor, this._hit);
    return p === null ? null : { x: p.x, z: p.z };
  }

  orbit(dx, dy) {
    orbit(this.s, dx, dy);
    this.update();
  }

  // Moves the target so that the floor point `grab` is under canvas point (px, py).
  panTo(grab, px, py, w, h) {
    const now = this.floorAt(px, py, w, h);
    if (now === null) return;
    this.s.tx += grab.x - now.x;
    this.s.tz += grab.z - now.z;
    this.update();
  }

  // One wheel event at canvas point (px, py); the floor point under it stays under it.
  wheel(deltaY, px, py, w, h) {
    const before = this.floorAt(px, py, w, h);
    zoom(this.s, wheelFactor(deltaY));
    this.update();
    if (before !== null) this.panTo(before, px, py, w, h);
  }

  setTop(on) {
    setTop(this.s, on);
    this.update();
  }

  fit(bounds) {
    fitBounds(this.s, bounds, this.measured ? this.aspect : 1.5);
    this.update();
  }

  figures() {
    const s = this.s;
    return { dist: s.dist, az: s.az, el: s.el, half: s.half, top: s.top, target: [s.tx, s.tz],
      viewDistance: this.viewDistance };
  }
}
