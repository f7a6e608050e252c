// A mirror's reflection pass drawn only where the mirror's picture reads it.
//
// A planar mirror renders the whole scene into its reflection target every frame, and its own
// program then reads that target through its texture matrix at the points of the mirror that are
// on screen. Those points fill only part of the target (the desk top a thin band across the
// middle, the floor the lower part), so the pass is limited by a scissor to the part the mirror's
// outline maps to, with a margin for the linear filter. Texels outside it are never read, so the
// picture stays the same to the bit while the pass shades a fraction of the pixels.
import { Matrix4, Vector4, type WebGLRenderer, type WebGLRenderTarget } from 'three';
import type { Reflector } from 'three/examples/jsm/objects/Reflector.js';

/** Texels kept round the region: the linear filter reads one neighbour on each side. */
const MARGIN = 2;

/**
 * The scissor (target pixels, origin bottom left) that holds every texel the mirror's program can
 * read: the outline (the mirror's corners in its own coordinates) taken through the texture
 * matrix, clipped where it comes nearer than `near` to the camera (nothing nearer is drawn), as
 * a box widened by the margin and cut to the target. An outline wholly nearer gives an empty box.
 */
export function readRegion(
  textureMatrix: Matrix4,
  outline: readonly (readonly [number, number])[],
  near: number,
  width: number,
  height: number,
): Vector4 {
  const e = textureMatrix.elements;
  // Each corner (x, y, 0, 1) through the matrix: texture coordinates s, t over the depth q.
  const points = outline.map(([x, y]) => ({
    s: e[0] * x + e[4] * y + e[12],
    t: e[1] * x + e[5] * y + e[13],
    q: e[3] * x + e[7] * y + e[15],
  }));
  // The outline cut at q = near (one clipping plane of a convex polygon).
  const kept: { s: number; t: number; q: number }[] = [];
  points.forEach((a, i) => {
    const b = points[(i + 1) % points.length];
    if (a.q >= near) kept.push(a);
    if (a.q >= near !== b.q >= near) {
      const f = (near - a.q) / (b.q - a.q);
      kept.push({ s: a.s + (b.s - a.s) * f, t: a.t + (b.t - a.t) * f, q: near });
    }
  });
  if (kept.length === 0) return new Vector4(0, 0, 0, 0);
  let uMin = Infinity;
  let uMax = -Infinity;
  let vMin = Infinity;
  let vMax = -Infinity;
  for (const { s, t, q } of kept) {
    uMin = Math.min(uMin, s / q);
    uMax = Math.max(uMax, s / q);
    vMin = Math.min(vMin, t / q);
    vMax = Math.max(vMax, t / q);
  }
  const clamp = (value: number, size: number) => Math.min(size, Math.max(0, value));
  const x0 = clamp(Math.floor(uMin * width) - MARGIN, width);
  const x1 = clamp(Math.ceil(uMax * width) + MARGIN, width);
  const y0 = clamp(Math.floor(vMin * height) - MARGIN, height);
  const y1 = clamp(Math.ceil(vMax * height) + MARGIN, height);
  return new Vector4(x0, y0, Math.max(0, x1 - x0), Math.max(0, y1 - y0));
}

/**
 * Limits `mirror`'s reflection pass to the region its program reads (see `readRegion`); the
 * outline is the mirror's flat shape (corners in its own x, y plane, convex, in order round it).
 * The region is taken as the pass selects the mirror's target, once its texture matrix is set
 * for the camera being drawn.
 */
export function drawReflectionWhereRead(mirror: Reflector, outline: readonly (readonly [number, number])[]): void {
  const target: WebGLRenderTarget = mirror.getRenderTarget();
  const uniforms = (mirror.material as unknown as { uniforms: { textureMatrix: { value: Matrix4 } } }).uniforms;
  target.scissorTest = true;
  const pass = mirror.onBeforeRender;
  mirror.onBeforeRender = function (...args: Parameters<Reflector['onBeforeRender']>) {
    const [renderer, , camera] = args;
    const near = (camera as { near?: number }).near ?? 0;
    const select = renderer.setRenderTarget;
    renderer.setRenderTarget = function (this: WebGLRenderer, next, ...rest) {
      if (next === target) {
        target.scissor.copy(readRegion(uniforms.textureMatrix.value, outline, near, target.width, target.height));
      }
      return select.call(this, next, ...rest);
    };
    try {
      pass.apply(this, args);
    } finally {
      renderer.setRenderTarget = select;
    }
  };
}
