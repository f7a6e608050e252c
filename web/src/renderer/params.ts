// The studio renderer's URL parameters (the shell always passes every one; the defaults apply only
// when one is missing).

export interface RendererParams {
  w: number;
  h: number;
  /** "timer": one tick per "renderer-tick" event; anything else: display refresh callbacks. */
  loop: string;
  /** "bitmap": read back through a 2D canvas; anything else: read the drawing buffer directly. */
  path: string;
  bench: number;
  lose: number;
  probe: boolean;
}

function positive(params: URLSearchParams, name: string, fallback: number): number {
  if (!params.has(name)) return fallback;
  const value = Number(params.get(name));
  return Number.isFinite(value) && value > 0 ? Math.floor(value) : fallback;
}

function count(params: URLSearchParams, name: string): number {
  const value = Number(params.get(name) ?? 0);
  return Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

export function readParams(search: string): RendererParams {
  const params = new URLSearchParams(search);
  return {
    w: positive(params, 'w', 1280),
    h: positive(params, 'h', 720),
    loop: params.get('loop') ?? 'raf',
    path: params.get('path') ?? 'readpixels',
    bench: count(params, 'bench'),
    lose: count(params, 'lose'),
    probe: params.get('probe') === '1',
  };
}
