// Reading the presenter packet the cut-out preview polls: the 56-byte header (little-endian:
// magic, version, format, colour width and height, mask width and height, status, reserved,
// sequence, placement) and the colour and mask pixels after it.

export const PRESENTER_HEADER = 56;

export type CutoutFrame =
  | { kind: 'none' } // too short: nothing changes
  | { kind: 'clear'; sequence: number; width: number; height: number }
  | { kind: 'picture'; sequence: number; width: number; height: number; rgba: Uint8ClampedArray; maskWidth: number; maskHeight: number; mask: Uint8Array | null };

export function readCutout(buffer: ArrayBuffer | null): CutoutFrame {
  if (!buffer || buffer.byteLength < PRESENTER_HEADER) return { kind: 'none' };
  const view = new DataView(buffer);
  const width = view.getUint32(8, true);
  const height = view.getUint32(12, true);
  const maskWidth = view.getUint32(16, true);
  const maskHeight = view.getUint32(20, true);
  const sequence = Number(view.getBigUint64(32, true));
  const colourBytes = width * height * 4;
  const maskBytes = maskWidth * maskHeight;
  if (width === 0 || height === 0 || buffer.byteLength < PRESENTER_HEADER + colourBytes + maskBytes) {
    return { kind: 'clear', sequence, width, height };
  }
  // BGRA to RGBA, alpha 255.
  const rgba = new Uint8ClampedArray(buffer.slice(PRESENTER_HEADER, PRESENTER_HEADER + colourBytes));
  for (let i = 0; i < rgba.length; i += 4) {
    const b = rgba[i];
    rgba[i] = rgba[i + 2];
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
  const mask = maskWidth > 0 ? new Uint8Array(buffer, PRESENTER_HEADER + colourBytes, maskBytes) : null;
  return { kind: 'picture', sequence, width, height, rgba, maskWidth, maskHeight, mask };
}
