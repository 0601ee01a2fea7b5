// Draw time of a generated snapshot of N objects of mixed kinds:
//   node tools/bench-draw.mjs [N]
import { startMockServer } from '../lib/mock-server.js';
import { launch, openDashboard } from '../lib/browser.js';
import { bigScene } from '../lib/scenes.js';

const n = Number(process.argv[2] || 300);
const snapshot = bigScene(n);
const srv = await startMockServer({ snapshot });
const b = await launch();
try {
  await openDashboard(b.page, srv.url);
  await b.page.evaluate((s) => window.__visorlab.applySnapshot(s), snapshot);
  await b.page.evaluate(() => window.__visorlab.settled());
  // Script time of a draw, and the time until its pixels exist (a one-pixel
  // read forces the canvas to rasterise what was recorded).
  const [script, total] = await b.page.evaluate(() => {
    const s = [], t = [];
    const ctx = document.getElementById('display').getContext('2d');
    for (let i = 0; i < 60; i++) {
      const a = performance.now();
      s.push(window.__visorlab.drawNow());
      ctx.getImageData(0, 0, 1, 1);
      t.push(performance.now() - a);
    }
    return [s.sort((x, y) => x - y), t.sort((x, y) => x - y)];
  });
  const q = (arr, f) => arr[Math.min(arr.length - 1, Math.floor(arr.length * f))].toFixed(2);
  console.log(`${n} objects: script median ${q(script, 0.5)} ms (p90 ${q(script, 0.9)}); with rasterisation median ${q(total, 0.5)} ms (p90 ${q(total, 0.9)})`);
} finally {
  await b.close();
  await srv.close();
}
