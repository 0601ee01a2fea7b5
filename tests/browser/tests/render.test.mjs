// The display: what the canvas shows for hand-made snapshots.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openMockDashboard, fixture, applyFixture, assertPixel, pixel, MARKER, skipWithoutChromium } from '../lib/harness.js';
import { obj, scene } from '../lib/scenes.js';
import { viewProjection, projectVertex, mul44x44, identity44, PROJ_MATRIX } from '../../../web/assets/new-design/js/render/projection.js';

describe('display rendering', { skip: skipWithoutChromium, timeout: 120000 }, () => {
  let d;
  before(async () => {
    d = await openMockDashboard();
  });
  after(async () => d && d.close());

  describe('2D shapes of the fixture scene', () => {
    before(async () => applyFixture(d.page, fixture('scene.json')));

    test('rectangles: square-flagged corners, rounded corners and an inset outline', async () => {
      // Object 1: rx 14 with the top-left and bottom-right corners flagged square.
      await assertPixel(d.page, 21, 16, [59, 130, 246], 10, 'square top-left corner');
      await assertPixel(d.page, 138, 16, MARKER, 10, 'rounded top-right corner');
      await assertPixel(d.page, 138, 84, [59, 130, 246], 10, 'square bottom-right corner');
      await assertPixel(d.page, 80, 50, [59, 130, 246], 10, 'inside');
      // Object 2: pen 3 outline lies inside the box, shrunk by half the pen.
      await assertPixel(d.page, 163, 50, [255, 255, 255], 10, 'outline');
      await assertPixel(d.page, 159, 50, MARKER, 10, 'left of the box');
      await assertPixel(d.page, 170, 50, MARKER, 10, 'inside the outline');
    });

    test('arcs run clockwise from 12 o\'clock: pie, ring and stroke', async () => {
      // Object 5: 0°→90° covers the upper-right quarter only.
      await assertPixel(d.page, 90, 140, [250, 204, 21], 10, 'upper-right quarter');
      await assertPixel(d.page, 50, 140, MARKER, 10, 'upper-left quarter');
      await assertPixel(d.page, 90, 180, MARKER, 10, 'lower-right quarter');
      // Object 6: equal angles make a full ring between radii 28 and 45.
      await assertPixel(d.page, 190, 160, MARKER, 10, 'ring hole');
      await assertPixel(d.page, 190 + 36, 160, [34, 211, 238], 10, 'ring body');
      await assertPixel(d.page, 190, 160 - 36, [34, 211, 238], 10, 'ring body above');
      // Object 7: 90°→0° sweeps 270° and leaves the upper-right quarter open.
      await assertPixel(d.page, 283, 187, [232, 121, 249], 20, 'stroke lower-left');
      await assertPixel(d.page, 337, 133, MARKER, 10, 'gap upper-right');
    });

    test('clip pairs cut shapes to the opening clip\'s rectangle; round masks black out the corners', async () => {
      // Object 21 (230…330 × 300…390) lies between clip 20 (250…310 × 310…370) and clip 22.
      await assertPixel(d.page, 280, 340, [220, 38, 38], 10, 'clipped rectangle inside the clip');
      await assertPixel(d.page, 240, 350, MARKER, 10, 'clipped rectangle outside the clip');
      // Object 24 masks object 23 with an ellipse touching its edges.
      await assertPixel(d.page, 352, 312, [0, 0, 0], 4, 'masked corner');
      await assertPixel(d.page, 400, 345, [168, 85, 247], 10, 'window of the mask');
    });

    test('gradients: alpha ramp at the start edge, colour ramp from color2, both edges', async () => {
      // Object 10: white, alpha ramp 50 px from the left edge (angle 90).
      const left = await pixel(d.page, 22, 255);
      const right = await pixel(d.page, 150, 255);
      assert.ok(left[0] < 90, `left edge should be faded, got ${left}`);
      await assertPixel(d.page, 150, 255, [255, 255, 255], 6, 'far from the ramp');
      assert.ok(right[0] > left[0]);
      // Object 11: orange at the bottom edge, the object's blue 50 px above it.
      const bottom = await pixel(d.page, 260, 283);
      assert.ok(bottom[0] > 200 && bottom[2] < 100, `bottom edge should be near color2, got ${bottom}`);
      await assertPixel(d.page, 260, 228, [37, 99, 235], 12, 'top of the colour gradient');
      // Object 25: both edges fade, the middle keeps the colour.
      const l25 = await pixel(d.page, 472, 345), m25 = await pixel(d.page, 545, 345), r25 = await pixel(d.page, 617, 345);
      assert.ok(l25[2] < m25[2] - 100 && r25[2] < m25[2] - 100, `edges ${l25} / ${r25} should fade against ${m25}`);
    });

    test('textures: sprite cell with nearest sampling, object alpha halves the image', async () => {
      // Object 13 shows cell 1 (green) of the 64 × 16 strip, enlarged.
      await assertPixel(d.page, 500, 255, [0, 255, 0], 4, 'sprite cell');
      // Object 14: the whole strip at colour alpha 0x80 over the grey marker.
      const p = await pixel(d.page, 555, 232);
      assert.ok(p[0] > 120 && p[0] < 170 && p[1] < 60, `half-transparent red expected, got ${p}`);
    });

    test('texts are server images placed at the reported offsets, with the object\'s colour', async () => {
      const reqs = d.server.state.textRequests.filter((r) => r.t === 'centred');
      assert.ok(reqs.length >= 1, 'the centred text was requested');
      assert.deepEqual({ slot: reqs[0].slot, a: reqs[0].a, c: reqs[0].c, s: reqs[0].s }, { slot: 0, a: 1, c: 0xfffacc15, s: 1 });
      // 7 characters × 6 px centred on x = 150: 129…171.
      await assertPixel(d.page, 133, 345, [250, 204, 21], 10, 'centred text');
      await assertPixel(d.page, 125, 345, MARKER, 10, 'left of the centred text');
      // A text whose font slot is 127 is drawn with the built-in font.
      assert.ok(!d.server.state.textRequests.some((r) => r.t === 'no font'), 'no image is requested for font slot 127');
      const fallback = await d.page.evaluate(() => {
        const data = document.getElementById('display').getContext('2d').getImageData(20, 370, 50, 12).data;
        let lit = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i] > 100) lit++;
        return lit;
      });
      assert.ok(fallback > 20, `fallback text pixels expected, got ${fallback}`);
    });
  });

  test('ellipse gradients: the angular ramp is transparent along the gradient\'s angle (0° right, clockwise); feathering fades the rim', async () => {
    const s = scene([
      obj(1, 8, { x: 150, y: 200, rx: 80, ry: 80, grad: { size: 40, color2: 0, flags: 32, angle: 0 } }),
      obj(2, 8, { x: 350, y: 200, rx: 80, ry: 80, grad: { size: 40, color2: 0, flags: 32, angle: 90 } }),
      obj(3, 8, { x: 540, y: 200, rx: 50, ry: 50, grad: { size: 10, color2: 0, flags: 128, angle: 0 } }),
    ]);
    await applyFixture(d.page, s);
    await assertPixel(d.page, 220, 200, MARKER, 10, 'angle 0, right');
    await assertPixel(d.page, 80, 200, [255, 255, 255], 4, 'angle 0, left');
    await assertPixel(d.page, 150, 270, [255, 255, 255], 4, 'angle 0, down');
    await assertPixel(d.page, 350, 270, MARKER, 10, 'angle 90, down');
    await assertPixel(d.page, 420, 200, [255, 255, 255], 4, 'angle 90, right');
    // size 10 against a diameter of 100: the outer tenth of the radius fades.
    await assertPixel(d.page, 540, 200, [255, 255, 255], 4, 'feathered centre');
    await assertPixel(d.page, 540 + 40, 200, [255, 255, 255], 6, 'inside the feather');
    const rim = await pixel(d.page, 540 + 48, 200);
    assert.ok(rim[0] > 60 && rim[0] < 200, `rim should be half faded, got ${rim}`);
  });

  test('focused objects are drawn on top of later ones', async () => {
    const s = scene([
      obj(1, 6, { x: 100, y: 100, w: 100, h: 100, color: 0xffff0000 }),
      obj(2, 6, { x: 150, y: 150, w: 100, h: 100, color: 0xff0000ff }),
    ]);
    await applyFixture(d.page, s);
    await assertPixel(d.page, 175, 175, [0, 0, 255], 4, 'later object on top');
    await d.page.click('.tab[data-tab="scene"]');
    await d.page.click('.obj-row[data-id="1"]');
    await d.page.waitForFunction(() => window.__visorlab.state().focus.includes(1));
    await d.page.evaluate(() => window.__visorlab.drawNow());
    await assertPixel(d.page, 175, 175, [255, 0, 0], 4, 'focused object on top');
    const req = d.server.requestsTo('/focus').at(-1);
    assert.deepEqual(req.body, { ids: [1], focus: true });
    await d.page.click('#focus-clear');
    await d.page.evaluate(() => window.__visorlab.drawNow());
    await assertPixel(d.page, 175, 175, [0, 0, 255], 4, 'order restored');
    assert.deepEqual(d.server.requestsTo('/focus').at(-1).body, { ids: [1], focus: false });
    await d.page.click('.tab[data-tab="device"]');
  });

  test('clipping off draws across clip pairs and the viewport; brightness dims the frame', async () => {
    const objs = [
      obj(1, 1, { x: 0, y: 0, w: 50, h: 50 }),
      obj(2, 6, { x: 0, y: 0, w: 200, h: 200, color: 0xffffffff }),
      obj(3, 1, {}),
    ];
    await applyFixture(d.page, scene(objs));
    await assertPixel(d.page, 100, 100, MARKER, 10, 'clipped away');
    await applyFixture(d.page, scene(objs, { stats: { clippingEnabled: false } }));
    await assertPixel(d.page, 100, 100, [255, 255, 255], 4, 'not clipped');
    await applyFixture(d.page, scene(objs, { stats: { clippingEnabled: false, brightness: 128 } }));
    await assertPixel(d.page, 100, 100, [128, 128, 128], 2, 'dimmed to 128');
    await applyFixture(d.page, scene(objs, { stats: { clippingEnabled: false, brightness: 0 } }));
    await assertPixel(d.page, 100, 100, [0, 0, 0], 1, 'brightness 0');
  });

  test('viewport: marker in the viewport, shapes clipped to it, origin moved', async () => {
    const s = scene([obj(1, 6, { x: 0, y: 0, w: 400, h: 400, color: 0xff00ff00 })], { viewport: { x: 100, y: 50, w: 200, h: 100 } });
    await applyFixture(d.page, s);
    await assertPixel(d.page, 150, 100, [0, 255, 0], 4, 'shape inside the viewport');
    await assertPixel(d.page, 50, 100, [0, 0, 0], 2, 'left of the viewport');
    await assertPixel(d.page, 150, 200, [0, 0, 0], 2, 'below the viewport');
    await applyFixture(d.page, scene([], { viewport: { x: 0, y: 0, w: 0, h: 400 } }));
    await assertPixel(d.page, 320, 200, [0, 0, 0], 1, 'no marker for an empty viewport');
  });

  test('3D: points and lines projected with the head orientation, shaded mesh, client-projected textured mesh, offscreen buffer', async () => {
    const s = fixture('scene3d.json');
    await applyFixture(d.page, s);
    const vp = viewProjection([0, 0, 0, 1]);
    const p = projectVertex(vp, -0.4, 0.3, -5);
    await assertPixel(d.page, Math.round(p[0]), Math.round(p[1]), [255, 255, 255], 10, 'projected 3D point');
    // A 2-pixel line: the brightest pixel across it has the line's colour.
    const l = projectVertex(vp, -0.3, 0.1, -5);
    const across = [];
    for (let dy = -2; dy <= 2; dy++) across.push(await pixel(d.page, Math.round(l[0]), Math.round(l[1]) + dy));
    const best = across.sort((a, b) => b[1] - a[1])[0];
    assert.ok(Math.abs(best[0] - 34) < 12 && Math.abs(best[1] - 211) < 12 && Math.abs(best[2] - 238) < 12, `3D line colour expected, got ${best}`);
    // Pyramid faces shaded 255, 140 and 60 from the green 0xff22c55e.
    const tri = s.objects['3'].projectedMeshTriangles[1];
    const cx = Math.round((tri[0][0] + tri[1][0] + tri[2][0]) / 3), cy = Math.round((tri[0][1] + tri[1][1] + tri[2][1]) / 3);
    await assertPixel(d.page, cx, cy, [Math.trunc(0x22 * 140 / 255), Math.trunc(0xc5 * 140 / 255), Math.trunc(0x5e * 140 / 255)], 6, 'shaded face');
    // Client-projected quad shows texture cell 1 (green).
    const model = identity44();
    model[3] = -0.35; model[7] = -0.2; model[11] = -5;
    const q = projectVertex(mul44x44(vp, model), 0.06, 0.06, 0);
    await assertPixel(d.page, Math.round(q[0]), Math.round(q[1]), [0, 255, 0], 10, 'textured mesh');
    // Offscreen buffer 0 (red square, cyan circle) in texture slot 9, sprite 64 × 32 scaled 2×.
    await assertPixel(d.page, 440, 50, [239, 68, 68], 12, 'buffer square');
    await assertPixel(d.page, 430 + 96, 40 + 32, [34, 211, 238], 20, 'buffer circle');
    // A point without the view matrix stays put when the head turns.
    const turned = { ...s, sim_quat: [0, 0.2588, 0, 0.9659], vp_matrix: viewProjection([0, 0.2588, 0, 0.9659]) };
    const fixed = projectVertex(PROJ_MATRIX, 0, -0.35, -5);
    await applyFixture(d.page, turned);
    const pm = await pixel(d.page, Math.round(fixed[0]), Math.round(fixed[1]));
    assert.ok(pm[0] > 200 && pm[2] > 200 && pm[1] < 60, `no-view point should stay in place, got ${pm}`);
  });

  test('bad input: a malformed snapshot is refused with a message and the picture stays', async () => {
    await applyFixture(d.page, scene([obj(1, 6, { x: 10, y: 10, w: 50, h: 50, color: 0xffff0000 })]));
    for (const bad of ['{"order": 5, "objects": {}}', '[1, 2]', 'not json']) {
      const r = await d.page.evaluate((t) => window.__visorlab.applySnapshot(t), bad);
      assert.equal(r.ok, false);
      assert.match(r.error, /order|object|JSON/);
    }
    await assertPixel(d.page, 30, 30, [255, 0, 0], 4, 'previous picture');
    // Objects with nonsense fields are skipped; the others still draw.
    const junk = scene([
      obj(1, 6, { x: 'a', y: null, w: {}, h: [], color: 'red', points: 'x', grad: { size: 'q' } }),
      obj(2, 10, { points: [[1], null, 'p'], penSize: -4 }),
      obj(3, 16, { projectedMeshTriangles: [[null, 1], 'x'], vertices3d: 'v' }),
      obj(4, 4, { text: 42, fontSlot: 'z' }),
      obj(5, 6, { x: 200, y: 200, w: 40, h: 40, color: 0xff00ff00 }),
    ]);
    junk.order.push(999);
    junk.userTextures = { 7: { target: 0, w: -1, h: 'x' } };
    await applyFixture(d.page, junk);
    await assertPixel(d.page, 220, 220, [0, 255, 0], 4, 'good object among bad ones');
    assert.deepEqual(d.browser.problems, []);
  });
});
