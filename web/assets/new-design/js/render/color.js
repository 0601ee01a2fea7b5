// ARGB colours (alpha in the top byte) as canvas styles.

const cssCache = new Map();

export function argbParts(argb) {
  const c = argb >>> 0;
  return [(c >>> 16) & 255, (c >>> 8) & 255, c & 255, (c >>> 24) & 255];
}

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

// Hex notation: the canvas parses it much faster than rgba(…).
export function cssRgba(r, g, b, a) {
  const h = `#${HEX[r & 255]}${HEX[g & 255]}${HEX[b & 255]}`;
  return (a & 255) === 255 ? h : h + HEX[a & 255];
}

export function argbCss(argb) {
  const c = argb >>> 0;
  let s = cssCache.get(c);
  if (s === undefined) {
    const [r, g, b, a] = argbParts(c);
    s = cssRgba(r, g, b, a);
    if (cssCache.size > 4096) cssCache.clear();
    cssCache.set(c, s);
  }
  return s;
}

// A bright colour derived from an object id, used to make black objects
// visible while "Show blacks" is on (every channel in 128…255).
export function brightFromId(id) {
  let x = ((id >>> 0) ^ 0x9e3779b9) >>> 0;
  x = Math.imul(x, 0x85ebca6b) >>> 0;
  return [(x & 255) | 128, ((x >>> 8) & 255) | 128, ((x >>> 16) & 255) | 128];
}

export function mixArgb(a, b, t) {
  const pa = argbParts(a), pb = argbParts(b);
  return pa.map((v, i) => v * (1 - t) + pb[i] * t);
}
