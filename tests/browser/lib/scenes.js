// Snapshot builders for tests: a base object entry with every key of a
// screen object, a snapshot around a list of objects, and a large mixed
// scene for timing.

export const TEX_URL = 'http://127.0.0.1:8765/texture/5/0123456789abcdef';

export function obj(id, type, fields = {}) {
  return {
    id, type, x: 0, y: 0, w: 0, h: 0, color: 0xffffffff, penSize: 1, penShape: 0, lineStyle: 0,
    rx: 0, ry: 0, a0: 0, a1: 0, points: null, text: null, mat3: null, modelMatrix: null, noViewMat: false,
    vec: null, vecType: 0, spriteSize: null, projectedVec: null, projectedBillboard: null,
    vertices3d: null, indices3d: null, uvs3d: null, lightSourceId: 0,
    textureSlot: 127, fontSlot: 0, isVideoTexture: false, textScale: 1, textAlign: 0,
    ...fields,
  };
}

export function scene(objs, { stats = {}, ...extra } = {}) {
  const objects = {};
  for (const o of objs) objects[String(o.id)] = o;
  return {
    w: 640, h: 400, order: objs.map((o) => o.id), objects,
    viewport: { x: 0, y: 0, w: 640, h: 400 },
    simulatorVersion: '0.1.0', fwVersion: '35',
    stats: {
      connected: true, frames: 10, objects: {}, brightness: 255, ambientLux: 150, autoBrightnessEnabled: false,
      autoBrightnessGain: 120, battery: 100, batteryCharging: false, poweredOn: true, displayOn: true,
      cameraPreviewTs: 0, micLevel: 0, micGain: 1, micEnabled: false, cameraEnabled: false, quatEnabled: false,
      clippingEnabled: true, isRecording: false, ...stats,
    },
    images: [], fonts: [{ slot: 0, size: 1000, type: 'active', param: 'stock' }], animators: [], uploads: [], cacheMax: 49136,
    vp_matrix: null, sim_quat: [0, 0, 0, 1], offscreenOrders: {}, userTextures: {},
    playbackIndex: -1, playbackPaused: true, playbackNextDelay: 0, playbackNextTs: 0, serverTime: 0, totalCommands: 0,
    ...extra,
  };
}

// A busy but realistic screen: cards, labels, icons, progress rings, charts.
export function bigScene(n) {
  const objs = [];
  for (let i = 0; i < n; i++) {
    const id = i + 1;
    const x = (i * 37) % 600, y = ((i * 53) % 370) + 5;
    const color = (0xff000000 | ((i * 2654435761) & 0xffffff)) >>> 0;
    switch (i % 10) {
      case 0: objs.push(obj(id, 6, { x, y, w: 60, h: 24, rx: 6, color })); break;
      case 1: objs.push(obj(id, 4, { x, y, text: `Label ${i}`, color })); break;
      case 2: objs.push(obj(id, 5, { x, y, w: 40, h: 30, penSize: 2, color })); break;
      case 3: objs.push(obj(id, 8, { x, y, rx: 12, ry: 12, color })); break;
      case 4: objs.push(obj(id, 9, { x, y, rx: 14, ry: 10, penSize: 14, a0: 0, a1: (i * 7) % 360, color })); break;
      case 5: objs.push(obj(id, 10, { x, y, points: [[0, 0], [10, 8], [20, 2], [30, 12]], penSize: 2, penShape: 2, color })); break;
      case 6: objs.push(obj(id, 6, { x, y, w: 28, h: 28, textureSlot: 5, textureUrl: TEX_URL, sprite: [16 * (i % 4), 0, 16, 16] })); break;
      case 7: objs.push(obj(id, 4, { x, y, text: `${i}%`, textAlign: 1, color })); break;
      case 8: objs.push(obj(id, 6, { x, y, w: 50, h: 8, color, grad: i % 20 === 8 ? { size: 10, color2: 0xff000000, flags: 8, angle: 90 } : undefined })); break;
      default: objs.push(obj(id, 13, { x, y, points: [[0, 0], [16, 0], [8, 14]], color })); break;
    }
  }
  return scene(objs);
}
