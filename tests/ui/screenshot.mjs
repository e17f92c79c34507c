// Takes the README's screenshot of the page: the built-in sample line after a few seconds of
// running, paused, with one instance selected.
//
//   node tests/ui/screenshot.mjs [out.png]     (default docs/ui-sample.png)
//
// NORV_BIN names the norv program (default build/release/norv).
import path from 'node:path';

import { Rig, repoRoot } from './rig.mjs';

const out = path.resolve(process.argv[2] || path.join(repoRoot, 'docs', 'ui-sample.png'));
process.env.NORV_BIN ||= path.join(repoRoot, 'build', 'release', 'norv');

const rig = await Rig.start({ viewport: { width: 1600, height: 900 } });
try {
  const page = await rig.open({ query: 'test=1' });
  await rig.api('/api/sim/speed', { speed: 5 });
  await rig.api('/api/sim/run', {});
  await new Promise((r) => setTimeout(r, 9000));
  await rig.api('/api/sim/pause', {});
  await page.waitForFunction(() => !window.__norvTest.state.running);
  const p = await page.evaluate(() => window.__norvTest.instanceScreen('BF1'));
  const box = await page.locator('#view').boundingBox();
  if (p) await page.mouse.click(box.x + p.x, box.y + p.y);
  await page.mouse.move(box.x + box.width - 5, box.y + 5);
  await new Promise((r) => setTimeout(r, 700));
  await page.screenshot({ path: out });
  rig.assertClean();
  console.log(`screenshot: ${out}`);
} finally {
  await rig.stop();
}
