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
    const timer = setTimeout(() => reject(new Error(`norv serve printed nothing in 60 s: ${err}`)), 60000);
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

// Polls fn (async) every 50 ms until it gives a true value, which it returns; fails after ms.
export async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Holds the page's requests to URLs matching pattern (only the first one with `first`) until
// the returned release() is called.
export async function hold(page, pattern, { first = false } = {}) {
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  let n = 0;
  await page.route(pattern, async (route) => {
    if (!first || n++ === 0) await held;
    await route.continue();
  });
  return release;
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
  // before the navigation (routes, listeners).
  async open({ query = 'test=1', setup = null, waitReady = true } = {}) {
    const page = await this.context.newPage();
    this.watch(page);
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`securitypolicyviolation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    if (setup) await setup(page);
    await page.goto(`${this.url}?${query}`);
    if (waitReady) await page.waitForFunction(() => document.body.dataset.state === 'ready', null, { timeout: 60000 });
    return page;
  }

  // The test hook's value of an expression over `t` (window.__norvTest).
  static hook(page, fn, arg) {
    return page.evaluate(([src, a]) => new Function('t', 'a', `return (${src})(t, a);`)(window.__norvTest, a), [fn.toString(), arg]);
  }

  // Forgets the problems seen so far that match re (an answer the test asked for).
  allow(re) {
    this.problems = this.problems.filter((p) => !re.test(p));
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
