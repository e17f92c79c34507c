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
// What the rig starts ends on every way out of the process. A start that fails stops what it
// had started before it throws; stop() ends every server this process still runs; the process's
// exit (the end of a file, an uncaught error, process.exit, SIGHUP, SIGINT, SIGTERM) kills the
// servers and browsers left and removes the rig's folders. A process that is SIGKILLed (CTest's
// timeout) runs no handler: its servers are spawned with a parent-death signal and die with it,
// and chromium exits by itself when its pipe to Playwright closes.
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

// How long a server has to exit after SIGTERM (norv serve takes well under a second) and a
// browser to close before they are killed; and a killed server to be gone.
const STOP_MS = 10000;

// What this process has started and not yet seen end: server processes, the profiles of the
// browsers (chromium runs with --user-data-dir=<profile>), and folders.
const servers = new Set();
const browsers = new Set();
const folders = new Set();

// The way out of a process that did not stop its rig (or stopped it in vain): the exit handler
// runs synchronously, so it kills and removes instead of waiting. A signal ends the process
// through it.
process.on('exit', () => {
  for (const child of servers) child.kill('SIGKILL');
  for (const profile of browsers) killBrowser(profile);
  for (const dir of folders) {
    try {
      removeFolder(dir);
    } catch {
      // nothing more can be done on the way out
    }
  }
});
for (const [signal, n] of [['SIGHUP', 1], ['SIGINT', 2], ['SIGTERM', 15]]) {
  process.on(signal, () => process.exit(128 + n));
}

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  folders.add(dir);
  return dir;
}

// Removes dir; for a browser's profile also the folder chromium keeps its singleton socket in
// (under TMPDIR, linked from the profile), which it leaves behind when it is killed.
function removeFolder(dir) {
  if (!dir) return;
  let socket = null;
  try {
    socket = path.dirname(fs.readlinkSync(path.join(dir, 'SingletonSocket')));
  } catch {
    // no browser ran there, or it removed the link on its way out
  }
  if (socket && path.basename(socket).startsWith('org.chromium.')) fs.rmSync(socket, { recursive: true, force: true });
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
  folders.delete(dir);
}

// The processes whose command line (its arguments joined by NULs) holds text, each as its pid
// and its command line with spaces.
export function processesWith(text) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let cmd;
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue; // gone already
    }
    if (cmd.includes(text)) found.push({ pid: Number(pid), cmd: cmd.replaceAll('\0', ' ') });
  }
  return found;
}

// SIGKILLs the browser that runs on profile with its renderer and GPU processes: Playwright
// launches chromium as the leader of a process group of its own.
function killBrowser(profile) {
  for (const { pid } of processesWith(`--user-data-dir=${profile}\0`)) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // gone already, or not a group leader
    }
  }
  browsers.delete(profile);
}

// Whether promise settles within ms (a rejection is thrown).
async function within(promise, ms) {
  let timer;
  const late = new Promise((r) => {
    timer = setTimeout(() => r(false), ms);
  });
  try {
    return await Promise.race([promise.then(() => true), late]);
  } finally {
    clearTimeout(timer);
  }
}

// Starts `norv serve -port <port> -dir <dir> ...extra` and resolves with its address once it
// has printed its first line. A server that fails to start is killed before the rejection.
export function startServer(extra = [], { dir = tempDir('norv-ui-projects-'), port = 0 } = {}) {
  const bin = process.env.NORV_BIN || path.join(repoRoot, 'build', 'test', 'norv');
  // setpriv execs norv with a parent-death signal: the server is killed when this process ends.
  const child = spawn('/usr/bin/setpriv', ['--pdeathsig', 'KILL', bin, 'serve', '-port', String(port), '-dir', dir, ...extra], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0' },
  });
  servers.add(child);
  child.once('exit', () => servers.delete(child));
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
  });
  return new Promise((resolve, reject) => {
    let out = '';
    let settled = false;
    const fail = (message) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(message));
    };
    const timer = setTimeout(() => fail(`norv serve printed nothing in ${START_MS / 1000} s: ${err}`), START_MS);
    child.on('error', (e) => fail(`norv serve: ${e.message}`));
    child.once('exit', (code, signal) => fail(`norv serve exited with ${code ?? signal}: ${err}`));
    child.stdout.on('data', (d) => {
      if (settled) return;
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      const m = /serving (http:\/\/[^ ]+\/)/.exec(out.slice(0, nl));
      if (!m) {
        fail(`unexpected first line: ${out.slice(0, nl)}`);
        return;
      }
      settled = true;
      clearTimeout(timer);
      resolve({ url: m[1], child, dir, stderr: () => err });
    });
  });
}

// Ends a server: SIGTERM, and SIGKILL when it has not exited STOP_MS later. Resolves once it
// has exited.
export async function stopServer(srv) {
  if (srv) await endServer(srv.child);
}

async function endServer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  if (await within(exited, STOP_MS)) return;
  child.kill('SIGKILL');
  if (!(await within(exited, STOP_MS))) throw new Error(`norv serve (pid ${child.pid}) still runs after SIGKILL`);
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

// Playwright's chromium; loaded before the rig starts anything.
function loadChromium() {
  try {
    return require('playwright-core').chromium;
  } catch (e) {
    throw new Error(`playwright-core is not installed (run scripts/install-deps.sh): ${e.message}`);
  }
}

export class Rig {
  static async start({ serverArgs = [], viewport = { width: 1400, height: 860 }, extraArgs = [] } = {}) {
    const chromium = loadChromium();
    const rig = new Rig();
    try {
      rig.projects = tempDir('norv-ui-projects-');
      rig.server = await startServer(serverArgs, { dir: rig.projects });
      rig.profile = tempDir('norv-ui-chromium-');
      browsers.add(rig.profile);
      rig.context = await chromium.launchPersistentContext(rig.profile, {
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: [...BROWSER_ARGS, ...extraArgs],
        viewport,
        timeout: START_MS,
        // the rig's exit handler ends the browser on these
        handleSIGHUP: false,
        handleSIGINT: false,
        handleSIGTERM: false,
      });
    } catch (e) {
      await rig.stop().catch(() => {});
      throw e;
    }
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

  // Closes the browser (killed when it has not closed in STOP_MS), ends every server this
  // process still runs (the rig's and any a test started beside it) and removes the rig's
  // folders. Each step is taken whatever the ones before gave; the first failure is thrown
  // after the last step. Also right on a rig whose start failed halfway, and when called again.
  async stop() {
    const failures = [];
    const step = (fn) => Promise.resolve().then(fn).catch((e) => failures.push(e));
    const { context } = this;
    this.context = null;
    if (context) {
      await step(async () => {
        if (await within(context.close().catch(() => {}), STOP_MS)) return;
        killBrowser(this.profile);
        throw new Error(`the browser did not close in ${STOP_MS / 1000} s; killed`);
      });
    }
    browsers.delete(this.profile);
    await Promise.all([...servers].map((child) => step(() => endServer(child))));
    await step(() => removeFolder(this.profile));
    await step(() => removeFolder(this.projects));
    if (failures.length > 0) throw failures[0];
  }
}
