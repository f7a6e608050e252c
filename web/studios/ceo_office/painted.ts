// Textures painted once per build on 2D canvases: the stone veins, the upholstery speckle, the glow
// round the ceiling raft, the soft contact shadows and the small environment picture.
import {
  CanvasTexture,
  EquirectangularReflectionMapping,
  NoColorSpace,
  RepeatWrapping,
  SRGBColorSpace,
  type Texture,
} from 'three';
import type { Lcg } from './random';

/** The 2D canvas operations the painting uses (a browser canvas, or a canvas of a Node library). */
export interface PaintContext {
  fillStyle: unknown;
  strokeStyle: unknown;
  lineWidth: number;
  fillRect(x: number, y: number, w: number, h: number): void;
  beginPath(): void;
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  arcTo(x1: number, y1: number, x2: number, y2: number, radius: number): void;
  closePath(): void;
  fill(): void;
  stroke(): void;
  createLinearGradient(x0: number, y0: number, x1: number, y1: number): { addColorStop(offset: number, color: string): void };
}

export interface PaintCanvas {
  width: number;
  height: number;
  getContext(kind: '2d'): unknown;
}

export type CanvasFactory = (width: number, height: number) => PaintCanvas;

/** A canvas of the page's document. */
export const documentCanvas: CanvasFactory = (width, height) => {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
};

function canvasOf(factory: CanvasFactory, width: number, height: number): { canvas: PaintCanvas; ctx: PaintContext } {
  const canvas = factory(width, height);
  const ctx = canvas.getContext('2d') as PaintContext | null;
  if (!ctx) throw new Error('ceo_office: no 2D canvas');
  return { canvas, ctx };
}

function texture(canvas: PaintCanvas, colour: boolean, anisotropy = 4): Texture {
  const result = new CanvasTexture(canvas as unknown as HTMLCanvasElement);
  result.colorSpace = colour ? SRGBColorSpace : NoColorSpace;
  result.anisotropy = anisotropy;
  return result;
}

/** A rounded rectangle path; the radius is limited to half the shorter side. */
function roundedRect(ctx: PaintContext, x: number, y: number, w: number, h: number, radius: number): void {
  const r = Math.max(0, Math.min(radius, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

/** Veined stone, 1024 × 512: 1300 veins, then 18000 specks. */
export function paintVeins(factory: CanvasFactory, random: Lcg): Texture {
  const { canvas, ctx } = canvasOf(factory, 1024, 512);
  ctx.fillStyle = '#cec5b1';
  ctx.fillRect(0, 0, 1024, 512);
  for (let i = 0; i < 1300; i++) {
    const a = random.next() * 512;
    const phase = random.next() * 6.28;
    const b = 1 + 4 * random.next();
    ctx.strokeStyle = i % 3 !== 0 ? 'rgba(246,236,215,.12)' : 'rgba(139,123,97,.11)';
    ctx.lineWidth = 0.4 + 2.5 * random.next();
    ctx.beginPath();
    for (let x = 0; x <= 1024; x += 8) {
      const y = a + 0.13 * x - 66 + 14 * Math.sin(0.005 * x + 0.004 * a) + b * Math.sin(0.024 * x + phase);
      if (x === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }
  for (let i = 0; i < 18000; i++) {
    const x = random.next() * 1024;
    const y = random.next() * 512;
    const w = random.next() ** 3 * 6 + 0.4;
    const h = 0.4 + 1.1 * random.next();
    ctx.fillStyle = i % 4 !== 0 ? 'rgba(249,241,222,.16)' : 'rgba(100,83,60,.19)';
    ctx.fillRect(x, y, w, h);
  }
  return texture(canvas, true);
}

/** Upholstery speckle, 256 × 256, data (no colour conversion), repeated 3 × 3. */
export function paintSpeckle(factory: CanvasFactory, random: Lcg): Texture {
  const { canvas, ctx } = canvasOf(factory, 256, 256);
  ctx.fillStyle = '#b8b8b8';
  ctx.fillRect(0, 0, 256, 256);
  for (let i = 0; i < 14000; i++) {
    const x = random.next() * 256;
    const y = random.next() * 256;
    const w = 1 + 1.5 * random.next();
    const h = 0.7 + random.next();
    ctx.fillStyle = i % 2 === 0 ? 'rgba(48,48,48,.21)' : 'rgba(255,255,255,.26)';
    ctx.fillRect(x, y, w, h);
  }
  const result = texture(canvas, false);
  result.wrapS = RepeatWrapping;
  result.wrapT = RepeatWrapping;
  result.repeat.set(3, 3);
  return result;
}

/** The glow round the ceiling raft, 800 × 448: 32 faint nested rounded rectangles. */
export function paintRaftGlow(factory: CanvasFactory): Texture {
  const { canvas, ctx } = canvasOf(factory, 800, 448);
  ctx.fillStyle = 'rgba(255,215,155,.047)';
  for (let a = 64; a >= 2; a -= 2) {
    roundedRect(ctx, 72 - a, 62 - 0.86 * a, 656 + 2 * a, 324 + 1.72 * a, 60 + a);
    ctx.fill();
  }
  return texture(canvas, true);
}

/** Pixels per metre of a contact shadow. */
export const CONTACT_SHADOW_PPM = 70;

/** A soft shadow under a footprint of w × d metres with corner radius c, spreading s beyond it. */
export function paintContactShadow(factory: CanvasFactory, w: number, d: number, c: number, s: number): Texture {
  const width = Math.ceil((w + 2 * s) * CONTACT_SHADOW_PPM);
  const height = Math.ceil((d + 2 * s) * CONTACT_SHADOW_PPM);
  const { canvas, ctx } = canvasOf(factory, width, height);
  ctx.fillStyle = 'rgba(40,29,20,.060)';
  for (let k = 1; k <= 26; k++) {
    const q = s * (k / 26) ** 2;
    const rw = (w + q) * CONTACT_SHADOW_PPM;
    const rh = (d + q) * CONTACT_SHADOW_PPM;
    roundedRect(ctx, (width - rw) / 2, (height - rh) / 2, rw, rh, (c + q / 2) * CONTACT_SHADOW_PPM);
    ctx.fill();
  }
  return texture(canvas, true);
}

/** The reflection environment, 256 × 128 (equirectangular): sky, floor and two patches. */
export function paintEnvironment(factory: CanvasFactory): Texture {
  const { canvas, ctx } = canvasOf(factory, 256, 128);
  const gradient = ctx.createLinearGradient(0, 0, 0, 128);
  gradient.addColorStop(0, '#bfd0d9');
  gradient.addColorStop(0.48, '#ede1cb');
  gradient.addColorStop(0.55, '#847665');
  gradient.addColorStop(1, '#aa9f90');
  ctx.fillStyle = gradient;
  ctx.fillRect(0, 0, 256, 128);
  ctx.fillStyle = '#fffae9';
  ctx.fillRect(24, 36, 73, 30);
  ctx.fillStyle = '#45423c';
  ctx.fillRect(146, 31, 86, 43);
  const result = texture(canvas, true);
  result.mapping = EquirectangularReflectionMapping;
  return result;
}
