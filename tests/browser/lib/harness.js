// Shared set-up of the browser tests: one mock server and one headless
// Chromium per test file, plus small assertion helpers.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startMockServer } from './mock-server.js';
import { launch, openDashboard, pixel, applyFixture, chromiumAvailable } from './browser.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(HERE, '..', 'fixtures', name), 'utf8'));
}

export const skipWithoutChromium = chromiumAvailable() ? false : 'Chromium is not installed (/usr/bin/chromium)';

export async function openMockDashboard(options = {}) {
  const server = await startMockServer(options);
  const browser = await launch(options.viewport || {});
  await openDashboard(browser.page, server.url);
  return {
    server,
    browser,
    page: browser.page,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export async function waitFor(fn, { timeout = 5000, interval = 50, message = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${message} (last: ${JSON.stringify(last)})`);
}

// Asserts a display pixel's colour within a tolerance per channel.
export async function assertPixel(page, x, y, rgb, tol = 10, what = '') {
  const p = await pixel(page, x, y);
  const ok = rgb.every((v, i) => Math.abs(p[i] - v) <= tol);
  assert.ok(ok, `pixel (${x}, ${y})${what ? ` of ${what}` : ''} is [${p.slice(0, 3)}], expected about [${rgb}]`);
}

export { pixel, applyFixture };

// Background of an empty viewport at brightness 255: the grey marker.
export const MARKER = [51, 51, 51];
