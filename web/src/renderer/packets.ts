// The binary packets of the studio renderer, little-endian: the rendered-frame packet the page
// writes (48-byte header, then RGBA pixels), and the presenter and display packets it pulls.

import { allocBody } from '../lib/shell';

export const FRAME_MAGIC = 0x4d524656; // "VFRM"
export const FRAME_HEADER_BYTES = 48;
export const PRESENTER_MAGIC = 0x53525056; // "VPRS"
export const PRESENTER_HEADER_BYTES = 56;
export const DISPLAY_MAGIC = 0x50534456; // "VDSP"
export const DISPLAY_HEADER_BYTES = 32;

/** Flag bit 0 of a frame: rows stored bottom row first. */
export const FLAG_BOTTOM_UP = 1;

/** Presenter packet statuses. */
export const PresenterStatus = Object.freeze({
  keyed: 0,
  fallbackOriginal: 1,
  fallbackHidden: 2,
  original: 3,
  noSource: 4,
  lost: 5,
});

/** The one frame packet of a page, allocated once and reused for every frame. */
export class FramePacket {
  readonly width: number;
  readonly height: number;
  readonly bytes: Uint8Array;
  /** The pixel area after the header: width × height × 4 bytes of RGBA. */
  readonly pixels: Uint8Array;
  private readonly view: DataView;

  constructor(width: number, height: number) {
    this.width = width;
    this.height = height;
    this.bytes = allocBody(FRAME_HEADER_BYTES + width * height * 4);
    this.pixels = this.bytes.subarray(FRAME_HEADER_BYTES);
    this.view = new DataView(this.bytes.buffer);
    this.view.setUint32(0, FRAME_MAGIC, true);
    this.view.setUint16(4, 1, true);
    this.view.setUint16(6, 1, true);
    this.view.setUint32(8, width, true);
    this.view.setUint32(12, height, true);
  }

  setFlags(flags: number): void {
    this.view.setUint32(16, flags >>> 0, true);
  }

  /** Writes the per-frame fields: times in microseconds, the frame number and the wall clock. */
  stamp(renderUs: number, readbackUs: number, frame: number, wallClockUs: number): void {
    this.view.setUint32(20, clampU32(renderUs), true);
    this.view.setUint32(24, clampU32(readbackUs), true);
    this.view.setBigUint64(32, BigInt(Math.max(0, Math.floor(frame))), true);
    this.view.setBigUint64(40, BigInt(Math.max(0, Math.round(wallClockUs))), true);
  }
}

function clampU32(value: number): number {
  return Math.min(0xffffffff, Math.max(0, Math.round(value)));
}

function viewOf(reply: ArrayBuffer | ArrayBufferView | null | undefined): Uint8Array {
  if (!reply) return new Uint8Array(0);
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
}

/** A presenter packet as read from a reply. */
export type PresenterReading =
  /** Shorter than the header: nothing newer than `since`. */
  | { kind: 'empty' }
  /** Wrong magic, version or format: ignored. */
  | { kind: 'bad' }
  | {
      kind: 'packet';
      status: number;
      seq: bigint;
      width: number;
      height: number;
      maskWidth: number;
      maskHeight: number;
      /** The colour bytes (BGRA), or null when the packet holds no whole picture. */
      colour: Uint8Array | null;
      /** The mask bytes when there is a mask and a whole picture. */
      mask: Uint8Array | null;
    };

export function readPresenterPacket(reply: ArrayBuffer | ArrayBufferView | null | undefined): PresenterReading {
  const bytes = viewOf(reply);
  if (bytes.byteLength < PRESENTER_HEADER_BYTES) return { kind: 'empty' };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(0, true) !== PRESENTER_MAGIC || view.getUint16(4, true) !== 1 || view.getUint16(6, true) !== 1) {
    return { kind: 'bad' };
  }
  const width = view.getUint32(8, true);
  const height = view.getUint32(12, true);
  const maskWidth = view.getUint32(16, true);
  const maskHeight = view.getUint32(20, true);
  const status = view.getUint32(24, true);
  const seq = view.getBigUint64(32, true);
  const colourBytes = width * height * 4;
  const maskBytes = maskWidth * maskHeight;
  const whole = width > 0 && height > 0 && bytes.byteLength >= PRESENTER_HEADER_BYTES + colourBytes + maskBytes;
  const colour = whole ? bytes.subarray(PRESENTER_HEADER_BYTES, PRESENTER_HEADER_BYTES + colourBytes) : null;
  const mask =
    whole && maskBytes > 0
      ? bytes.subarray(PRESENTER_HEADER_BYTES + colourBytes, PRESENTER_HEADER_BYTES + colourBytes + maskBytes)
      : null;
  return { kind: 'packet', status, seq, width, height, maskWidth, maskHeight, colour, mask };
}

/** A display packet as read from a reply. */
export type DisplayReading =
  | { kind: 'bad' }
  | {
      kind: 'packet';
      assigned: boolean;
      unavailable: boolean;
      seq: bigint;
      width: number;
      height: number;
      /** The BGRA picture, or null when the packet carries none (nothing newer). */
      pixels: Uint8Array | null;
    };

export function readDisplayPacket(reply: ArrayBuffer | ArrayBufferView | null | undefined): DisplayReading {
  const bytes = viewOf(reply);
  if (bytes.byteLength < DISPLAY_HEADER_BYTES) return { kind: 'bad' };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(0, true) !== DISPLAY_MAGIC || (view.getUint32(4, true) & 0xffff) !== 1) return { kind: 'bad' };
  const width = view.getUint32(8, true);
  const height = view.getUint32(12, true);
  const seq = view.getBigUint64(16, true);
  const flags = view.getUint32(28, true);
  const size = width * height * 4;
  const pixels =
    width > 0 && height > 0 && bytes.byteLength >= DISPLAY_HEADER_BYTES + size
      ? bytes.subarray(DISPLAY_HEADER_BYTES, DISPLAY_HEADER_BYTES + size)
      : null;
  return { kind: 'packet', assigned: (flags & 1) !== 0, unavailable: (flags & 2) !== 0, seq, width, height, pixels };
}

/** The 64 × 64 silhouette shown while the presenter is lost: grey colour and a head-and-body mask. */
export function silhouette(): { colour: Uint8Array; mask: Uint8Array; size: number } {
  const size = 64;
  const colour = new Uint8Array(size * size * 4);
  const mask = new Uint8Array(size * size);
  const inside = (x: number, y: number, cx: number, cy: number, rx: number, ry: number) =>
    ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1;
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const i = y * size + x;
      colour.set([150, 150, 150, 255], i * 4);
      mask[i] = inside(x, y, 32, 20, 9, 11) || inside(x, y, 32, 66, 24, 28) ? 255 : 0;
    }
  }
  return { colour, mask, size };
}
