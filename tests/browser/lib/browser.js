// Headless Chromium (Debian's /usr/bin/chromium) through playwright-core,
// with a fresh empty profile per launch.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.VISORLAB_CHROMIUM || '/usr/bin/chromium';

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function chromiumAvailable() {
  return fs.existsSync(CHROMIUM);
}

export async function launch({ width = 1440, height = 900 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'visorlab-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width, height },
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  return {
    context,
    page,
    problems,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the dashboard and waits until its modules have started.
export async function openDashboard(page, baseUrl) {
  await page.goto(`${baseUrl}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__visorlab && typeof window.__visorlab.applySnapshot === 'function', null, { timeout: 10000 });
}

// RGBA of one display pixel (display coordinates 0…639, 0…399).
export async function pixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.getElementById('display');
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data);
  }, [x, y]);
}

export async function applyFixture(page, snapshot) {
  const r = await page.evaluate((s) => window.__visorlab.applySnapshot(s), snapshot);
  if (!r.ok) throw new Error(`fixture refused: ${r.error}`);
  await page.evaluate(() => window.__visorlab.settled());
}
