// Names and small formatters shared by the renderer and the panels.

export const OBJ_TYPE = Object.freeze({
  INVALID: 0, CLIP: 1, MASK_ROUND: 3, TEXT: 4, RECT: 5, RECT_FILLED: 6, ELLIPSE: 7,
  ELLIPSE_FILLED: 8, ARC: 9, PATH: 10, POLY_TRI: 11, POLY_STRIP: 12, POLY_FAN: 13,
  POINT_3D: 14, LINE_3D: 15, MESH_3D: 16, LIGHT_3D: 17,
});

const OBJ_TYPE_NAMES = new Map(Object.entries(OBJ_TYPE).map(([k, v]) => [v, k]));

export function objTypeName(code) {
  return OBJ_TYPE_NAMES.get(code) ?? `typ_${code}`;
}

export const SLOT_INVALID = 127;
export const ROOT_SCREEN = 0xfff0;

const ANIM_NAMES = [
  null, 'X', 'Y', 'W', 'H', 'ALPHA', 'R', 'G', 'B', 'RX', 'RY', 'A0', 'A1', 'SCALE_FONT', 'SPRITE',
  'MAT_SCALE', 'MAT_SX', 'MAT_SY', 'MAT_SZ', 'MAT_DX', 'MAT_DY', 'MAT_DZ', 'MAT_RX', 'MAT_RY', 'MAT_RZ',
  'WV_DX', 'WV_DY', 'WV_DZ', 'G_ALPHA', 'G_RED', 'G_GREEN', 'G_BLUE', 'G_SIZE', 'G_ANGLE', 'PEN_SIZE',
];

export function animTypeName(type) {
  return (Number.isInteger(type) && ANIM_NAMES[type]) || `#${type}`;
}

export function cacheTypeName(type) {
  if (type === 3) return 'IMAGE';
  if (type === 4) return 'FONT';
  if (type === 5) return 'GEOMETRY';
  return `T${type}`;
}

export function fmtBytes(n) {
  if (!Number.isInteger(n)) return '0B';
  if (n < 1024) return `${n}B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)}KB`;
  return `${(n / 1048576).toFixed(2)}MB`;
}

export function hex(n, digits) {
  return (n >>> 0).toString(16).toUpperCase().padStart(digits, '0');
}

export function fmtNum(v, digits = 1) {
  return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '–';
}
