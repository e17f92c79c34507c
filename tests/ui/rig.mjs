// The real-browser rig of the page's tests: Debian's chromium driven by playwright-core, and
// a norv server per test file started as a child process.
//
//   const rig = await Rig.start();            // norv serve -port 0 -dir <fresh folder>
//   const page = await rig.open();            // the page with ?test=1, ready
//   ...
//   rig.assertClean();                         // no page error, console error or CSP refusal
//   await rig.stop();
//
// NORV_BIN names the norv program (CTest passes the test build's); CHROMIUM the browser
// (/usr/bin/chromium by default).
//
// No verdict here depends on the machine's speed: a test waits for what it expects (until,
// Playwright's waits), and a check that something did not happen is made once the page has
// reported that it is past the point where it would have done it (settled, a state of the test
// hook, a later request). The deadlines only turn a wait that never ends into a message.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const require = createRequire(path.join(repoRoot, 'package.json'));

export const BROWSER_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu-sandbox',
  '--use-angle=swiftshader',
  '--enable-unsafe-swiftshader',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];

// The deadline of every wait for something the page or the server is to do: a request answered
// by the sanitizer build, a scene rebuilt, a frame drawn by software WebGL, on a machine that
// ctest -j and other work keep busy. Each of these takes seconds at worst; what a deadline
// catches is the thing never happening. Playwright's own waits (actions, locators,
// waitForFunction, waitForEvent) get the same deadline instead of their 30 s. A file's waits
// that time out one after another still report within its ctest TIMEOUT.
export const WAIT_MS = 60000;

// The deadline of a start-up: norv serve's first line (a sanitizer build loading its package
// library), or a page that loads (a navigation) and builds and draws its first scene.
export const START_MS = 120000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts `norv serve -port <port> -dir <dir> ...extra` and resolves with its address once it
// has printed its first line.
export function startServer(extra = [], { dir = tempDir('norv-ui-projects-'), port = 0 } = {}) {
  const bin = process.env.NORV_BIN || path.join(repoRoot, 'build', 'test', 'norv');
  const child = spawn(bin, ['serve', '-port', String(port), '-dir', dir, ...extra], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0' },
  });
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.removeAllListeners('exit');
      child.kill('SIGKILL');
      reject(new Error(`norv serve printed nothing in ${START_MS / 1000} s: ${err}`));
    }, START_MS);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`norv serve exited with ${code}: ${err}`));
    });
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      const m = /serving (http:\/\/[^ ]+\/)/.exec(out.slice(0, nl));
      if (!m) {
        reject(new Error(`unexpected first line: ${out.slice(0, nl)}`));
        return;
      }
      child.removeAllListeners('exit');
      resolve({ url: m[1], child, dir, stderr: () => err });
    });
  });
}

export async function stopServer(srv) {
  if (!srv || srv.child.exitCode !== null) return;
  const done = new Promise((r) => srv.child.once('exit', r));
  srv.child.kill('SIGTERM');
  await done;
}

// Polls fn (async) every 50 ms until it gives a true value, which it returns; fails when it has
// still given none after ms (fn is always asked once more after the deadline has passed). what
// names the awaited thing in the failure (a function: called for the text then).
export async function until(fn, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Resolves once the page has drawn its next animation frame: the callbacks requested before
// (a tooltip refresh after a pointer move, a draw after a change) have run, and the input
// events that wait for a frame have been dispatched.
export function nextFrame(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

// Resolves once the page is past the inputs given so far: the next animation frame has run and
// a request the page makes after it has been answered. A request the page made while handling
// those inputs has been seen by the test's request listeners by then, so a count of requests
// taken after settled() is final for them.
export async function settled(page) {
  await nextFrame(page);
  await page.evaluate(() => fetch('/api/version', { cache: 'no-store' }).then((r) => r.text()));
}

// Turns the mouse wheel by deltaY at the pointer and resolves once the page has handled the
// event (page.mouse.wheel does not wait for that), so that the camera read next is the one
// after it.
export async function wheel(page, deltaY) {
  await page.evaluate(() => {
    window.__rigWheel = new Promise((r) => window.addEventListener('wheel', () => r(), { once: true }));
  });
  await page.mouse.wheel(0, deltaY);
  await page.evaluate(() => window.__rigWheel);
}

// Waits until nothing covers page point (x, y) but the element with that id (a toast shown for a
// while lies over the top of the view), so that a click there reaches it.
export function uncovered(page, id, x, y) {
  return until(() => page.evaluate(([i, px, py]) => document.elementFromPoint(px, py)?.id === i, [id, x, y]), `#${id} uncovered at ${x}, ${y}`);
}

// The holds on each page's requests, consulted by the route the rig gives every page it opens.
const holdsOf = new WeakMap();

// Routes the page's requests to /api/ through the holds. The route is made once, before the
// page loads, and stays: turning Playwright's interception on while requests are under way
// can lose the events of the requests that were under way.
async function routeApi(page) {
  const holds = [];
  holdsOf.set(page, holds);
  await page.route('**/api/**', async (route) => {
    const p = new URL(route.request().url()).pathname;
    const h = holds.find((x) => x.takes(p));
    if (h) await h.held;
    await route.fallback();
  });
}

// Holds the page's requests to pathname path (only the first one with `first`) until the
// returned release() is called; they go on then, and later ones are not held.
export function hold(page, path, { first = false } = {}) {
  const holds = holdsOf.get(page);
  let release;
  const h = {
    held: new Promise((r) => {
      release = r;
    }),
    taken: 0,
    takes(p) {
      if (p !== path || (first && this.taken > 0)) return false;
      this.taken++;
      return true;
    },
  };
  holds.push(h);
  return () => {
    holds.splice(holds.indexOf(h), 1);
    release();
  };
}

export class Rig {
  static async start({ serverArgs = [], viewport = { width: 1400, height: 860 }, extraArgs = [] } = {}) {
    const rig = new Rig();
    rig.server = await startServer(serverArgs);
    let chromium;
    try {
      ({ chromium } = require('playwright-core'));
    } catch (e) {
      throw new Error(`playwright-core is not installed (run scripts/install-deps.sh): ${e.message}`);
    }
    rig.profile = tempDir('norv-ui-chromium-');
    rig.context = await chromium.launchPersistentContext(rig.profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [...BROWSER_ARGS, ...extraArgs],
      viewport,
    });
    rig.context.setDefaultTimeout(WAIT_MS);
    rig.context.setDefaultNavigationTimeout(START_MS);
    return rig;
  }

  constructor() {
    this.problems = [];
  }

  get url() {
    return this.server.url;
  }

  // Watches a page for page errors, console errors and CSP refusals.
  watch(page) {
    page.on('pageerror', (e) => this.problems.push(`pageerror: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') this.problems.push(`console error: ${m.text()} (${m.location().url})`);
    });
    page.on('framenavigated', () => page.evaluate(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`securitypolicyviolation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    }).catch(() => {}));
  }

  // Opens the page (with ?test=1) in a new tab and waits until it is ready. setup(page) runs
  // before the navigation (routes, listeners; its routes come before the rig's, which holds
  // requests for hold()).
  async open({ query = 'test=1', setup = null, waitReady = true } = {}) {
    const page = await this.context.newPage();
    this.watch(page);
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`securitypolicyviolation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    await routeApi(page);
    if (setup) await setup(page);
    await page.goto(`${this.url}?${query}`);
    if (waitReady) await Rig.ready(page);
    return page;
  }

  // Waits until the page's start-up has finished (after a navigation or a reload).
  static ready(page) {
    return page.waitForFunction(() => document.body.dataset.state === 'ready', null, { timeout: START_MS });
  }

  // The test hook's value of an expression over `t` (window.__norvTest).
  static hook(page, fn, arg) {
    return page.evaluate(([src, a]) => new Function('t', 'a', `return (${src})(t, a);`)(window.__norvTest, a), [fn.toString(), arg]);
  }

  // Forgets the problems seen so far that match re (an answer the test asked for).
  allow(re) {
    this.problems = this.problems.filter((p) => !re.test(p));
  }

  // Waits until a problem matching re has been seen (the browser reports a refused request in
  // the console some time after the page has it), then forgets those problems.
  async expect(re, what) {
    await until(() => this.problems.some((p) => re.test(p)), what);
    this.allow(re);
  }

  // Fails on the problems seen since the last call.
  assertClean() {
    const seen = this.problems;
    this.problems = [];
    if (seen.length > 0) throw new Error(`page problems:\n${seen.join('\n')}`);
  }

  // POST or GET against the server from the test itself.
  async api(pathname, body) {
    const init = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
    const res = await fetch(new URL(pathname, this.url), init);
    const text = await res.text();
    if (!res.ok) throw new Error(`${pathname}: ${res.status} ${text}`);
    return text === '' ? null : JSON.parse(text);
  }

  async stop() {
    if (this.context) await this.context.close().catch(() => {});
    await stopServer(this.server);
    fs.rmSync(this.profile, { recursive: true, force: true });
    fs.rmSync(this.server.dir, { recursive: true, force: true });
  }
}
