// Screenshots of the dashboard fed with a fixture, for looking at the page:
//   node tools/screenshot.mjs fixtures/scene.json out.png [--display-only] [--release] [--tab NAME]
import fs from 'node:fs';
import { startMockServer } from '../lib/mock-server.js';
import { launch, openDashboard, applyFixture } from '../lib/browser.js';

const [fixture, out, ...rest] = process.argv.slice(2);
const snapshot = JSON.parse(fs.readFileSync(fixture, 'utf8'));
const srv = await startMockServer({ snapshot, release: rest.includes('--release') });
const b = await launch();
try {
  await openDashboard(b.page, srv.url);
  const tabIdx = rest.indexOf('--tab');
  if (tabIdx >= 0) await b.page.click(`.tab[data-tab="${rest[tabIdx + 1]}"]`);
  await applyFixture(b.page, snapshot);
  srv.log('[12:00:00.000] VIEW_WS: Web viewer connected from 127.0.0.1:5555');
  srv.log('[12:00:00.100] ⚠️ CLIP: 1 unmatched ClipStart object(s)');
  srv.log('[12:00:00.200] CACHE ERR: Inspector failed: exit 1');
  await b.page.waitForTimeout(800);
  if (rest.includes('--display-only')) await b.page.locator('#display').screenshot({ path: out });
  else await b.page.screenshot({ path: out });
  if (b.problems.length) console.log(b.problems.join('\n'));
  console.log(JSON.stringify(await b.page.evaluate(() => window.__visorlab.state())));
} finally {
  await b.close();
  await srv.close();
}
