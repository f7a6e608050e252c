// Procedural stand-ins for the studio's texture files: stone, woods, fabric, plaster, foliage and
// the city panorama, painted from tileable noise so every map repeats without a seam. Everything is
// a pure function of the file name and the pixel size, so the same pixels come out on every machine,
// and tests can ask for the same picture at a few pixels instead of thousands.

/** What a texture file is for: a colour picture (sRGB) or one of the data maps. */
export type MapKind = 'color' | 'normal' | 'roughness' | 'ao';

export interface TextureFile {
  /** File name inside the assets folder. */
  name: string;
  width: number;
  height: number;
  family: Family;
  kind: MapKind;
}

export type Family =
  | 'travertine'
  | 'wood066'
  | 'wood028'
  | 'fabric'
  | 'plaster'
  | 'beige_wall'
  | 'walnut'
  | 'foliage'
  | 'city';

function file(name: string, width: number, height: number, family: Family, kind: MapKind): TextureFile {
  return { name, width, height, family, kind };
}

/** The 24 texture files of the studio, in loading order, at their shipped sizes. */
export const TEXTURE_FILES: readonly TextureFile[] = Object.freeze([
  file('Travertine009-Color.webp', 4096, 4096, 'travertine', 'color'),
  file('Travertine009-NormalGL.webp', 2048, 2048, 'travertine', 'normal'),
  file('Travertine009-Roughness.webp', 2048, 2048, 'travertine', 'roughness'),
  file('Travertine009-AmbientOcclusion.webp', 2048, 2048, 'travertine', 'ao'),
  file('Wood066-Color.webp', 4096, 4096, 'wood066', 'color'),
  file('Wood066-NormalGL.webp', 2048, 2048, 'wood066', 'normal'),
  file('Wood066-Roughness.webp', 2048, 2048, 'wood066', 'roughness'),
  file('Wood028-Color.webp', 2048, 2048, 'wood028', 'color'),
  file('Wood028-NormalGL.webp', 2048, 2048, 'wood028', 'normal'),
  file('Wood028-Roughness.webp', 2048, 2048, 'wood028', 'roughness'),
  file('Fabric066-Color.webp', 2048, 2048, 'fabric', 'color'),
  file('Fabric066-NormalGL.webp', 2048, 2048, 'fabric', 'normal'),
  file('Fabric066-Roughness.webp', 2048, 2048, 'fabric', 'roughness'),
  file('Fabric066-AmbientOcclusion.webp', 2048, 2048, 'fabric', 'ao'),
  file('patterned_clay_plaster-Color.webp', 4096, 4096, 'plaster', 'color'),
  file('patterned_clay_plaster-NormalGL.webp', 2048, 2048, 'plaster', 'normal'),
  file('patterned_clay_plaster-Roughness.webp', 2048, 2048, 'plaster', 'roughness'),
  file('beige_wall_001-NormalGL.webp', 2048, 2048, 'beige_wall', 'normal'),
  file('beige_wall_001-Roughness.webp', 2048, 2048, 'beige_wall', 'roughness'),
  file('walnut-color.webp', 1024, 2048, 'walnut', 'color'),
  file('walnut-normal.webp', 1024, 2048, 'walnut', 'normal'),
  file('foliage-color.webp', 512, 1024, 'foliage', 'color'),
  file('foliage-normal.webp', 512, 1024, 'foliage', 'normal'),
  file('city-panorama.webp', 2172, 724, 'city', 'color'),
]);

// ---------------------------------------------------------------------------------------------
// Noise

/** A small deterministic generator (xorshift32) for lattice values and scattered features. */
class Random {
  private state: number;
  constructor(seed: number) {
    this.state = seed >>> 0 || 0x9e3779b9;
  }
  next(): number {
    let x = this.state;
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    this.state = x;
    return x / 4294967296;
  }
}

function seedOf(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  return h;
}

export interface NoiseOptions {
  /** Lattice cells across the texture at the first octave (the field repeats after one texture). */
  cx: number;
  cy: number;
  octaves?: number;
  gain?: number;
  seed: string;
}

/**
 * Tileable fractal value noise sampled on a w × h grid covering one texture repeat, scaled to
 * 0 … 1. Each octave doubles the lattice; cells wrap, so opposite edges meet without a seam.
 */
export function noiseField(w: number, h: number, options: NoiseOptions): Float32Array {
  const octaves = options.octaves ?? 5;
  const gain = options.gain ?? 0.5;
  const out = new Float32Array(w * h);
  const random = new Random(seedOf(options.seed));
  let amplitude = 1;
  let total = 0;
  const xi0 = new Int32Array(w);
  const xi1 = new Int32Array(w);
  const xs = new Float32Array(w);
  for (let o = 0; o < octaves; o++) {
    const cx = Math.max(1, Math.round(options.cx * 2 ** o));
    const cy = Math.max(1, Math.round(options.cy * 2 ** o));
    const lattice = new Float32Array(cx * cy);
    for (let i = 0; i < lattice.length; i++) lattice[i] = random.next();
    for (let x = 0; x < w; x++) {
      const p = ((x + 0.5) / w) * cx;
      const i = Math.floor(p);
      const f = p - i;
      xi0[x] = i % cx;
      xi1[x] = (i + 1) % cx;
      xs[x] = f * f * (3 - 2 * f);
    }
    for (let y = 0; y < h; y++) {
      const p = ((y + 0.5) / h) * cy;
      const j = Math.floor(p);
      const f = p - j;
      const sy = f * f * (3 - 2 * f);
      const r0 = (j % cy) * cx;
      const r1 = ((j + 1) % cy) * cx;
      const row = y * w;
      for (let x = 0; x < w; x++) {
        const a = lattice[r0 + xi0[x]];
        const b = lattice[r0 + xi1[x]];
        const c = lattice[r1 + xi0[x]];
        const d = lattice[r1 + xi1[x]];
        const s = xs[x];
        const top = a + (b - a) * s;
        const bottom = c + (d - c) * s;
        out[row + x] += (top + (bottom - top) * sy) * amplitude;
      }
    }
    total += amplitude;
    amplitude *= gain;
  }
  for (let i = 0; i < out.length; i++) out[i] /= total;
  return out;
}

const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);
const smoothstep = (a: number, b: number, v: number) => {
  const t = clamp01((v - a) / (b - a));
  return t * t * (3 - 2 * t);
};

function hexRgb(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// ---------------------------------------------------------------------------------------------
// Surfaces: every family is a height field, a colour rule and a roughness rule

interface Surface {
  /** Relief, 0 … 1, tileable. */
  height: Float32Array;
  /** Colour of pixel i (0 … 255 per channel). */
  color(i: number, out: Float32Array): void;
  roughness(i: number): number;
  /** Depth of the relief in pixels of a 1024-pixel texture, for the normal map. */
  relief: number;
}

function mixRgb(a: ArrayLike<number>, b: ArrayLike<number>, t: number, out: Float32Array): void {
  out[0] = a[0] + (b[0] - a[0]) * t;
  out[1] = a[1] + (b[1] - a[1]) * t;
  out[2] = a[2] + (b[2] - a[2]) * t;
}

function travertine(w: number, h: number): Surface {
  // Stone laid in beds: stretched noise makes the horizontal banding, fine noise the pores.
  const bands = noiseField(w, h, { cx: 2, cy: 22, octaves: 5, seed: 'travertine bands' });
  const cloud = noiseField(w, h, { cx: 4, cy: 4, octaves: 5, seed: 'travertine cloud' });
  const pores = noiseField(w, h, { cx: 48, cy: 160, octaves: 2, seed: 'travertine pores' });
  const height = new Float32Array(w * h);
  const pit = new Float32Array(w * h);
  for (let i = 0; i < height.length; i++) {
    pit[i] = smoothstep(0.7, 0.84, pores[i]);
    height[i] = 0.55 + 0.25 * (cloud[i] - 0.5) - 0.45 * pit[i];
  }
  const light = hexRgb('#e4d6bd');
  const dark = hexRgb('#c3ad8c');
  const hole = hexRgb('#9c8665');
  const tmp = new Float32Array(3);
  return {
    height,
    relief: 1.2,
    color(i, out) {
      mixRgb(light, dark, clamp01(0.25 + 1.3 * (bands[i] - 0.5) + 0.4 * (cloud[i] - 0.5)), tmp);
      mixRgb(tmp, hole, 0.7 * pit[i], out);
    },
    roughness: (i) => clamp01(0.42 + 0.25 * pit[i] + 0.12 * (cloud[i] - 0.5)),
  };
}

function woodGrain(w: number, h: number, name: string, planks: number, rings: number) {
  // Grain runs along u: rings are stripes across v, bent by low-frequency noise.
  const warp = noiseField(w, h, { cx: 2, cy: 6, octaves: 4, seed: `${name} warp` });
  const fibre = noiseField(w, h, { cx: 6, cy: 180, octaves: 3, seed: `${name} fibre` });
  const tone = noiseField(w, h, { cx: 3, cy: planks, octaves: 3, seed: `${name} tone` });
  const grain = new Float32Array(w * h);
  const joint = new Float32Array(w * h);
  const plankShift = new Random(seedOf(`${name} planks`));
  const shifts = Array.from({ length: planks }, () => plankShift.next());
  for (let y = 0; y < h; y++) {
    const v = (y + 0.5) / h;
    const p = v * planks;
    const k = Math.floor(p);
    const edge = Math.min(p - k, 1 - (p - k)) * (h / planks);
    for (let x = 0; x < w; x++) {
      const i = y * w + x;
      const t = (v + shifts[k]) * rings + 3.2 * warp[i];
      const ring = t - Math.floor(t);
      grain[i] = Math.pow(Math.sin(Math.PI * ring), 6) * 0.7 + 0.3 * fibre[i];
      joint[i] = planks > 1 ? 1 - smoothstep(0.6, 2.2, edge) : 0;
    }
  }
  return { grain, joint, tone, fibre };
}

function wood(w: number, h: number, name: string, palette: [string, string, string], planks: number, rings: number): Surface {
  const { grain, joint, tone, fibre } = woodGrain(w, h, name, planks, rings);
  const height = new Float32Array(w * h);
  for (let i = 0; i < height.length; i++) height[i] = 0.6 - 0.25 * grain[i] - 0.5 * joint[i] + 0.1 * fibre[i];
  const early = hexRgb(palette[0]);
  const late = hexRgb(palette[1]);
  const seam = hexRgb(palette[2]);
  const tmp = new Float32Array(3);
  return {
    height,
    relief: 0.8,
    color(i, out) {
      mixRgb(early, late, clamp01(grain[i] * 0.9 + 0.35 * (tone[i] - 0.5)), tmp);
      mixRgb(tmp, seam, 0.8 * joint[i], out);
    },
    roughness: (i) => clamp01(0.5 + 0.2 * grain[i] + 0.3 * joint[i]),
  };
}

function fabric(w: number, h: number): Surface {
  // A plain weave: warp and weft threads crossing over and under, with slubs from noise.
  const threads = 192;
  const slub = noiseField(w, h, { cx: 8, cy: 64, octaves: 3, seed: 'fabric slub' });
  const mottle = noiseField(w, h, { cx: 5, cy: 5, octaves: 4, seed: 'fabric mottle' });
  const height = new Float32Array(w * h);
  for (let y = 0; y < h; y++) {
    const ty = ((y + 0.5) / h) * threads;
    const cy = Math.floor(ty);
    const fy = ty - cy;
    for (let x = 0; x < w; x++) {
      const tx = ((x + 0.5) / w) * threads;
      const cx = Math.floor(tx);
      const fx = tx - cx;
      const over = (cx + cy) % 2 === 0;
      const warpThread = Math.sin(Math.PI * fx);
      const weftThread = Math.sin(Math.PI * fy);
      const i = y * w + x;
      height[i] = (over ? 0.55 * warpThread + 0.25 * weftThread : 0.25 * warpThread + 0.55 * weftThread) + 0.2 * slub[i];
    }
  }
  const base = hexRgb('#8d867b');
  const lightTone = hexRgb('#b3aa9b');
  return {
    height,
    relief: 0.45,
    color(i, out) {
      mixRgb(base, lightTone, clamp01(0.75 * height[i] + 0.3 * (mottle[i] - 0.5)), out);
    },
    roughness: (i) => clamp01(0.82 + 0.15 * (1 - height[i])),
  };
}

function plaster(w: number, h: number, name: string, palette: [string, string]): Surface {
  // Trowelled clay: broad soft swells with flattened, slightly glossier trowel patches.
  const swell = noiseField(w, h, { cx: 3, cy: 3, octaves: 6, gain: 0.55, seed: `${name} swell` });
  const trowel = noiseField(w, h, { cx: 7, cy: 5, octaves: 3, seed: `${name} trowel` });
  const grit = noiseField(w, h, { cx: 256, cy: 256, octaves: 2, seed: `${name} grit` });
  const height = new Float32Array(w * h);
  const flat = new Float32Array(w * h);
  for (let i = 0; i < height.length; i++) {
    flat[i] = smoothstep(0.55, 0.68, trowel[i]);
    height[i] = (1 - 0.7 * flat[i]) * swell[i] + 0.7 * flat[i] * 0.5 + 0.06 * grit[i];
  }
  const a = hexRgb(palette[0]);
  const b = hexRgb(palette[1]);
  return {
    height,
    relief: 0.9,
    color(i, out) {
      mixRgb(a, b, clamp01(0.5 + 1.1 * (swell[i] - 0.5) - 0.15 * flat[i] + 0.1 * (grit[i] - 0.5)), out);
    },
    roughness: (i) => clamp01(0.88 - 0.3 * flat[i] + 0.08 * (grit[i] - 0.5)),
  };
}

function foliage(w: number, h: number): Surface {
  // One leaf across the picture: u across the blade, v along it; a midrib at u = ½ and side veins
  // running out and up from it.
  const mottle = noiseField(w, h, { cx: 4, cy: 8, octaves: 4, seed: 'foliage mottle' });
  const height = new Float32Array(w * h);
  const vein = new Float32Array(w * h);
  for (let y = 0; y < h; y++) {
    const v = 1 - (y + 0.5) / h;
    for (let x = 0; x < w; x++) {
      const u = (x + 0.5) / w;
      const i = y * w + x;
      const fromRib = Math.abs(u - 0.5);
      const rib = 1 - smoothstep(0.004, 0.018, fromRib);
      const phase = (v - fromRib * 0.9) * 28;
      const side = Math.pow(Math.abs(Math.sin(Math.PI * phase)), 40) * smoothstep(0.02, 0.08, fromRib);
      vein[i] = Math.max(rib, 0.6 * side);
      height[i] = 0.5 + 0.35 * vein[i] + 0.1 * (mottle[i] - 0.5);
    }
  }
  const leaf = hexRgb('#5d7a3c');
  const pale = hexRgb('#a6b878');
  const deep = hexRgb('#3f5a2b');
  const tmp = new Float32Array(3);
  return {
    height,
    relief: 0.7,
    color(i, out) {
      mixRgb(deep, leaf, clamp01(0.5 + 1.4 * (mottle[i] - 0.5)), tmp);
      mixRgb(tmp, pale, 0.8 * vein[i], out);
    },
    roughness: (i) => clamp01(0.5 - 0.1 * vein[i]),
  };
}

function surfaceOf(family: Family, w: number, h: number): Surface {
  switch (family) {
    case 'travertine':
      return travertine(w, h);
    case 'wood066':
      return wood(w, h, 'wood066', ['#b98a5c', '#8a5f3a', '#4f3522'], 8, 38);
    case 'wood028':
      return wood(w, h, 'wood028', ['#a7774c', '#6e4a2c', '#3d2818'], 1, 26);
    case 'walnut':
      return wood(w, h, 'walnut', ['#7a5238', '#4a2f1e', '#2c1b10'], 1, 30);
    case 'fabric':
      return fabric(w, h);
    case 'plaster':
      return plaster(w, h, 'plaster', ['#d2c3ad', '#e5dacb']);
    case 'beige_wall':
      return plaster(w, h, 'beige wall', ['#e9e1d3', '#f3ede3']);
    case 'foliage':
      return foliage(w, h);
    case 'city':
      throw new Error('the city panorama is painted, not a surface');
  }
}

// ---------------------------------------------------------------------------------------------
// Maps

/** Normal map (OpenGL convention, +y up) of a tileable height field. */
function normalMap(surface: Surface, w: number, h: number, out: Uint8Array): void {
  const height = surface.height;
  // Relief is given for a 1024-pixel texture; slopes shrink as the pixel count grows.
  const k = surface.relief * (Math.max(w, h) / 1024) * 6;
  for (let y = 0; y < h; y++) {
    const up = ((y + h - 1) % h) * w;
    const down = ((y + 1) % h) * w;
    const row = y * w;
    for (let x = 0; x < w; x++) {
      const left = (x + w - 1) % w;
      const right = (x + 1) % w;
      const dx = (height[row + right] - height[row + left]) * 0.5 * k;
      // Rows run downwards and v upwards: the slope along v is the negated slope along rows.
      const dv = -(height[down + x] - height[up + x]) * 0.5 * k;
      const nx = -dx;
      const ny = -dv;
      const inv = 1 / Math.sqrt(nx * nx + ny * ny + 1);
      const o = (row + x) * 3;
      out[o] = Math.round((nx * inv * 0.5 + 0.5) * 255);
      out[o + 1] = Math.round((ny * inv * 0.5 + 0.5) * 255);
      out[o + 2] = Math.round((inv * 0.5 + 0.5) * 255);
    }
  }
}

/** Ambient occlusion from how far a pixel lies below its blurred surroundings. */
function aoMap(surface: Surface, w: number, h: number, out: Uint8Array): void {
  const height = surface.height;
  const radius = Math.max(2, Math.round(Math.max(w, h) / 256));
  const blurred = boxBlur(boxBlur(height, w, h, radius, true), w, h, radius, false);
  for (let i = 0; i < w * h; i++) {
    const v = Math.round(clamp01(1 - 2.2 * Math.max(0, blurred[i] - height[i])) * 255);
    out[i * 3] = v;
    out[i * 3 + 1] = v;
    out[i * 3 + 2] = v;
  }
}

function boxBlur(src: Float32Array, w: number, h: number, r: number, horizontal: boolean): Float32Array {
  const dst = new Float32Array(w * h);
  const n = 2 * r + 1;
  const lines = horizontal ? h : w;
  const length = horizontal ? w : h;
  const at = horizontal ? (line: number, p: number) => line * w + p : (line: number, p: number) => p * w + line;
  for (let line = 0; line < lines; line++) {
    let sum = 0;
    for (let p = -r; p <= r; p++) sum += src[at(line, (p + length) % length)];
    for (let p = 0; p < length; p++) {
      dst[at(line, p)] = sum / n;
      sum += src[at(line, (p + r + 1) % length)] - src[at(line, (p - r + length) % length)];
    }
  }
  return dst;
}

// ---------------------------------------------------------------------------------------------
// City panorama

/**
 * A city seen from high up, 360° of it folded into one picture that the sky dome mirrors: sky in
 * the upper part, towers rising above the horizon at 52 % of the height (counted from the bottom),
 * and the roofs and streets below, with lit windows and haze that thickens with distance.
 */
function cityPanorama(w: number, h: number, out: Uint8Array): void {
  const random = new Random(seedOf('city panorama'));
  const horizonRow = Math.round((1 - 0.52) * h);
  const zenith = hexRgb('#9fb6c6');
  const horizonSky = hexRgb('#e8dcc8');
  const haze = hexRgb('#cfc6b8');
  const color = new Float32Array(w * h * 3);
  // Sky.
  for (let y = 0; y < h; y++) {
    const t = clamp01(y / horizonRow);
    for (let x = 0; x < w; x++) {
      const o = (y * w + x) * 3;
      for (let c = 0; c < 3; c++) color[o + c] = zenith[c] + (horizonSky[c] - zenith[c]) * Math.pow(t, 1.6);
    }
  }
  // Ground far below: streets and roofs in a dim grid, fading into haze near the horizon.
  const ground = noiseField(w, h, { cx: 40, cy: 14, octaves: 3, seed: 'city ground' });
  for (let y = horizonRow; y < h; y++) {
    const depth = (y - horizonRow) / (h - horizonRow);
    for (let x = 0; x < w; x++) {
      const i = y * w + x;
      const street = (x % 37 < 3 || (y * 3) % 41 < 3) && depth > 0.15 ? 0.6 : 1;
      const v = (60 + 70 * ground[i]) * street;
      const fade = Math.pow(1 - depth, 3);
      const o = i * 3;
      color[o] = v * 1.05 + (haze[0] - v) * fade;
      color[o + 1] = v + (haze[1] - v) * fade;
      color[o + 2] = v * 0.92 + (haze[2] - v) * fade;
    }
  }
  // Three rows of towers, far to near: the far ones low and pale, the near ones tall and dark.
  const layers = [
    { top: [0.03, 0.12], base: 0.06, width: [10, 34], tone: 150, hazeMix: 0.62 },
    { top: [0.04, 0.22], base: 0.12, width: [16, 48], tone: 105, hazeMix: 0.4 },
    { top: [0.06, 0.34], base: 0.22, width: [24, 70], tone: 62, hazeMix: 0.18 },
  ];
  for (const layer of layers) {
    let x = Math.floor(-random.next() * 40);
    while (x < w) {
      const bw = Math.round(layer.width[0] + (layer.width[1] - layer.width[0]) * random.next());
      const gap = Math.round(random.next() ** 2 * layer.width[1]);
      const riseRows = (layer.top[0] + (layer.top[1] - layer.top[0]) * random.next() ** 1.5) * h;
      const top = Math.max(4, Math.round(horizonRow - riseRows));
      const bottom = Math.min(h, Math.round(horizonRow + layer.base * h));
      const tint = layer.tone * (0.85 + 0.3 * random.next());
      const warm = random.next() < 0.5;
      const lit = 0.25 + 0.4 * random.next();
      const windowSeed = random.next() * 1e6;
      for (let yy = top; yy < bottom; yy++) {
        for (let xx = Math.max(0, x); xx < Math.min(w, x + bw); xx++) {
          const local = xx - x;
          const row = yy - top;
          const facade = local / bw < 0.5 ? 1 : 0.82; // a lit and a shaded face
          let r = tint * facade;
          let g = tint * facade * 0.98;
          let b = tint * facade * (warm ? 0.9 : 1.05);
          if (local % 5 >= 1 && local % 5 <= 3 && row % 6 >= 2 && row % 6 <= 4 && local > 1 && local < bw - 2) {
            const cell = Math.floor(local / 5) * 131 + Math.floor(row / 6) * 977 + windowSeed;
            const on = (Math.sin(cell) * 43758.5453) % 1;
            if (Math.abs(on) < lit) {
              r += 70;
              g += 58;
              b += 30;
            } else {
              r *= 0.8;
              g *= 0.84;
              b *= 0.92;
            }
          }
          const o = (yy * w + xx) * 3;
          color[o] = r + (haze[0] - r) * layer.hazeMix;
          color[o + 1] = g + (haze[1] - g) * layer.hazeMix;
          color[o + 2] = b + (haze[2] - b) * layer.hazeMix;
        }
      }
      x += bw + gap;
    }
  }
  for (let i = 0; i < color.length; i++) out[i] = Math.round(Math.max(0, Math.min(255, color[i])));
}

// ---------------------------------------------------------------------------------------------

/**
 * The pixels of one texture file as RGB bytes, row by row from the top. `width` and `height`
 * default to the file's own size; smaller sizes give the same picture at a lower resolution.
 */
export function texturePixels(spec: TextureFile, width = spec.width, height = spec.height): Uint8Array {
  const out = new Uint8Array(width * height * 3);
  if (spec.family === 'city') {
    cityPanorama(width, height, out);
    return out;
  }
  const surface = surfaceOf(spec.family, width, height);
  switch (spec.kind) {
    case 'color': {
      const rgb = new Float32Array(3);
      for (let i = 0; i < width * height; i++) {
        surface.color(i, rgb);
        out[i * 3] = Math.round(Math.max(0, Math.min(255, rgb[0])));
        out[i * 3 + 1] = Math.round(Math.max(0, Math.min(255, rgb[1])));
        out[i * 3 + 2] = Math.round(Math.max(0, Math.min(255, rgb[2])));
      }
      break;
    }
    case 'normal':
      normalMap(surface, width, height, out);
      break;
    case 'roughness':
      for (let i = 0; i < width * height; i++) {
        const v = Math.round(surface.roughness(i) * 255);
        out[i * 3] = v;
        out[i * 3 + 1] = v;
        out[i * 3 + 2] = v;
      }
      break;
    case 'ao':
      aoMap(surface, width, height, out);
      break;
  }
  return out;
}
