// The rig ends what it starts on every way out: a browser file whose browser cannot start fails
// at once and leaves no server and no folder, and a process that ends while its server runs
// takes the server with it. norv serve is played by norv_stub.mjs; no browser runs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { processesWith } from './rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = fs.readdirSync(here).filter((f) => f.endsWith('.browser.test.mjs'));

// Far above the seconds that each run here takes; what it catches is a run that never ends.
const RUN_MS = 60000;

let root; // this test's folder: the norv stub, a copy of the files, a TMPDIR per run
let norv;
let copy;

before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'norv-ui-rig-test-'));
  norv = path.join(root, 'norv');
  fs.writeFileSync(norv, `#!/bin/sh\nexec '${process.execPath}' '${path.join(here, 'norv_stub.mjs')}' "$@"\n`, { mode: 0o755 });
  // The rig and the browser files where no playwright-core can be found.
  copy = path.join(root, 'copy');
  fs.mkdirSync(path.join(copy, 'tests', 'ui'), { recursive: true });
  fs.copyFileSync(path.join(here, '..', '..', 'package.json'), path.join(copy, 'package.json'));
  for (const f of ['rig.mjs', ...files]) fs.copyFileSync(path.join(here, f), path.join(copy, 'tests', 'ui', f));
  assert.throws(() => createRequire(path.join(copy, 'package.json')).resolve('playwright-core'), /Cannot find module/);
});

after(() => {
  if (!root) return; // its folder could not be made: nothing was started
  for (const p of processesWith(root)) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
  fs.rmSync(root, { recursive: true, force: true });
});

// The environment of a run: this one's, without the marks of the test runner that runs this file,
// with the norv stub, TMPDIR a fresh folder of this test's and extra.
function runEnv(extra) {
  const env = { ...process.env, NORV_BIN: norv, TMPDIR: fs.mkdtempSync(path.join(root, 'tmp-')), ...extra };
  delete env.NODE_TEST_CONTEXT;
  delete env.NODE_PATH;
  return env;
}

// What promise gives, or undefined when it has given nothing after RUN_MS.
async function bounded(promise) {
  let timer;
  const late = new Promise((r) => {
    timer = setTimeout(r, RUN_MS);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Spawns node with args in a process group of its own. exit gives its exit code (or signal)
// once all it wrote has been read ('close': at 'exit' the last of it may still be on its way);
// ended() the same, or kills the group and throws when it has not ended after RUN_MS.
function node(args, env) {
  const child = spawn(process.execPath, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
  });
  child.stderr.on('data', (d) => {
    out += d;
  });
  const exit = new Promise((r) => child.once('close', (code, signal) => r(code ?? signal)));
  return {
    child,
    exit,
    out: () => out,
    async ended() {
      const code = await bounded(exit);
      if (code !== undefined) return code;
      process.kill(-child.pid, 'SIGKILL');
      throw new Error(`node ${args.join(' ')} had not ended after ${RUN_MS / 1000} s:\n${out}`);
    },
  };
}

// Waits until no process has text in its command line (a killed one can take a moment to go).
async function gone(text) {
  const end = Date.now() + RUN_MS;
  while (processesWith(text).length > 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(processesWith(text), [], 'left running');
}

const cannotStart = [
  { name: 'chromium fails to start', dir: () => here, env: { CHROMIUM: '/bin/false' }, message: /browserType\.launchPersistentContext: / },
  { name: 'playwright-core is missing', dir: () => path.join(copy, 'tests', 'ui'), env: {}, message: /playwright-core is not installed \(run scripts\/install-deps\.sh\)/ },
];

// Both groups and every case of each at once: a rig at fault fails them all in RUN_MS.
describe('the rig', { concurrency: true }, () => {
  describe('a browser file whose browser cannot start fails at once and leaves nothing', { concurrency: true }, () => {
    for (const c of cannotStart) {
      for (const f of files) {
        test(`${f}: ${c.name}`, async () => {
          const env = runEnv(c.env);
          const run = node(['--test', '--test-reporter=tap', path.join(c.dir(), f)], env);
          assert.equal(await run.ended(), 1, run.out());
          assert.match(run.out(), c.message);
          assert.match(run.out(), /^# pass 0$/m);
          assert.deepEqual(processesWith(env.TMPDIR), [], 'its server is left running');
          assert.deepEqual(fs.readdirSync(env.TMPDIR), [], 'its folders are left');
        });
      }
    }
  });

  describe('a process that ends while its server runs takes the server with it', { concurrency: true }, () => {
    const rig = JSON.stringify(pathToFileURL(path.join(here, 'rig.mjs')).href);
    const script = `import { startServer } from ${rig}; await startServer(); console.log('up'); setInterval(() => {}, 1000);`;
    for (const c of [
      { signal: 'SIGKILL', how: 'no handler runs: the parent-death signal' },
      { signal: 'SIGTERM', how: 'the rig ends it and removes its folder', code: 143 },
    ]) {
      test(`${c.signal}: ${c.how}`, async () => {
        const env = runEnv({});
        const run = node(['--input-type=module', '-e', script], env);
        const up = new Promise((r) => run.child.stdout.on('data', () => run.out().includes('up\n') && r(true)));
        if (!(await bounded(Promise.race([up, run.exit.then(() => false)])))) {
          process.kill(-run.child.pid, 'SIGKILL');
          assert.fail(`its server is not up:\n${run.out()}`);
        }
        assert.equal(processesWith(env.TMPDIR).length, 1, 'its server runs');
        run.child.kill(c.signal);
        assert.equal(await run.ended(), c.code ?? c.signal, run.out());
        await gone(env.TMPDIR);
        if (c.code) assert.deepEqual(fs.readdirSync(env.TMPDIR), [], 'its folder is left');
      });
    }
  });
});
