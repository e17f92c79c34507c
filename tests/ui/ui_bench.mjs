// The page's speed in headless chromium over a served line (bench/ui_bench writes the
// 100-component benchmark line as a project and runs this):
//
//   node tests/ui/ui_bench.mjs <norv> <project file>
//
// The line runs at full speed until its load count settles, then at speed 1, so that frames
// arrive about 25 times a second; the script time of applying each of them is read from the
// test hook. Then the last frame is applied again many times to see what one application
// allocates once warm (heap growth over 20000 applications after a collection), the scene is
// built again a few times (best time), and the draw calls of one draw are counted. The same
// count is then taken of the built-in sample line (served by a second norv without a project,
// run for a few seconds at full speed so that loads are aboard, then paused). Prints
//   ui: N components, M loads, frame apply X ms, scene build Y ms, Z draw calls; sample line N2 components, Z2 draw calls
// and the details on the lines after it, among them
//   ui: stats refresh X ms (N stats messages, max Y ms)
// the script time of refreshing the panels from one stats message.
import { Rig } from './rig.mjs';

const [norv, project] = process.argv.slice(2);
if (!norv || !project) {
  console.error('usage: ui_bench.mjs <norv> <project file>');
  process.exit(2);
}
process.env.NORV_BIN = norv;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The draw calls of one draw of the built-in sample line with loads aboard, paused.
async function sampleDrawCalls() {
  const rig = await Rig.start();
  try {
    const page = await rig.open({ query: 'test=1' });
    const hook = (fn) => Rig.hook(page, fn);
    await rig.api('/api/sim/speed', { speed: 0 });
    await rig.api('/api/sim/run', {});
    for (let k = 0; k < 60 && (await hook((t) => t.sceneLoads)) < 5; k++) await sleep(500);
    await rig.api('/api/sim/pause', {});
    for (let k = 0; k < 100 && (await hook((t) => t.state.running)); k++) await sleep(50);
    await sleep(500);
    const r = await hook((t) => ({ insts: t.state.instances, calls: t.drawCalls }));
    rig.assertClean();
    return r;
  } finally {
    await rig.stop();
  }
}

const rig = await Rig.start({ serverArgs: ['-project', project], extraArgs: ['--enable-precise-memory-info', '--js-flags=--expose-gc'] });
try {
  const page = await rig.open({ query: 'test=1' });
  const hook = (fn) => Rig.hook(page, fn);
  await rig.api('/api/sim/speed', { speed: 0 });
  await rig.api('/api/sim/run', {});
  // fill the line: until the load count stops growing
  let last = -1;
  for (let k = 0; k < 120; k++) {
    await sleep(1000);
    const n = await hook((t) => t.sceneLoads);
    if (n > 0 && n <= last) break;
    last = n;
  }
  await rig.api('/api/sim/speed', { speed: 1 });
  await sleep(1000);
  const f0 = await hook((t) => ({ n: t.frames, ms: t.applyTotalMs, stats: t.statsRefresh }));
  const samples = [];
  const statsSamples = [];
  const end = Date.now() + 6000;
  while (Date.now() < end) {
    const s = await hook((t) => ({ apply: t.applyMs, stats: t.statsRefresh.last }));
    samples.push(s.apply);
    statsSamples.push(s.stats);
    await sleep(40);
  }
  const f1 = await hook((t) => ({ n: t.frames, ms: t.applyTotalMs, loads: t.sceneLoads, insts: t.state.instances, stats: t.statsRefresh }));
  await rig.api('/api/sim/pause', {});
  await sleep(500);
  const frames = f1.n - f0.n;
  const applyAvg = (f1.ms - f0.ms) / Math.max(1, frames);
  const applyMax = Math.max(...samples);

  const warm = await page.evaluate(() => {
    const t = window.__norvTest;
    t.reapply(20000); // warm the optimiser
    const runs = [];
    for (let r = 0; r < 5; r++) {
      gc();
      const m0 = performance.memory.usedJSHeapSize;
      const ms = t.reapply(20000);
      runs.push({ ms, bytes: (performance.memory.usedJSHeapSize - m0) / 20000 });
    }
    return runs;
  });
  const reapplyMs = Math.min(...warm.map((r) => r.ms));
  const allocPerFrame = Math.min(...warm.map((r) => r.bytes));

  const builds = [];
  for (let k = 0; k < 5; k++) builds.push(await hook((t) => t.rebuild()));
  await sleep(300);
  const calls = await hook((t) => t.drawCalls);
  const buildMs = Math.min(...builds);

  rig.assertClean();
  await rig.stop();
  const sample = await sampleDrawCalls();
  console.log(`ui: ${f1.insts} components, ${f1.loads} loads, frame apply ${applyAvg.toFixed(3)} ms, scene build ${buildMs.toFixed(1)} ms, ${calls} draw calls; sample line ${sample.insts} components, ${sample.calls} draw calls`);
  console.log(`ui: ${frames} frames at speed 1 in 6 s, apply max ${applyMax.toFixed(3)} ms; same frame again ${reapplyMs.toFixed(4)} ms, ${allocPerFrame.toFixed(1)} heap bytes per application once warm (best of 5 × 20000)`);
  const statsN = f1.stats.n - f0.stats.n;
  console.log(`ui: stats refresh ${((f1.stats.ms - f0.stats.ms) / Math.max(1, statsN)).toFixed(3)} ms (${statsN} stats messages, max ${Math.max(...statsSamples).toFixed(3)} ms)`);
  console.log(`ui: scene build runs ${builds.map((b) => b.toFixed(1)).join(', ')} ms`);
} finally {
  await rig.stop();
}
