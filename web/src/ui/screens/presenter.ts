// Reading the presenter packet the cut-out preview polls: the 56-byte header (little-endian:
// magic, version, format, colour width and height, mask width and height, status, reserved,
// sequence, placement) and the colour and mask pixels after it. The colour is turned into RGBA
// where it lies, so the reply's buffer is the picture's (no copy).

export const PRESENTER_HEADER = 56;

export type CutoutFrame =
  | { kind: 'none' } // too short: nothing changes
  | { kind: 'clear'; sequence: number; width: number; height: number }
  | { kind: 'picture'; sequence: number; width: number; height: number; rgba: Uint8ClampedArray<ArrayBuffer>; maskWidth: number; maskHeight: number; mask: Uint8Array | null };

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
  // BGRA to RGBA, alpha 255, in the reply's own bytes (a reply is read once): one 32-bit word
  // per pixel (the pages run on little-endian processors, so a word holds B in its low byte),
  // R and B swapped and alpha set. The header's 56 bytes keep the words aligned.
  const words = new Uint32Array(buffer, PRESENTER_HEADER, width * height);
  for (let i = 0; i < words.length; i += 1) {
    const v = words[i];
    words[i] = ((v >>> 16) & 0xff) | (v & 0xff00) | ((v & 0xff) << 16) | 0xff000000;
  }
  const rgba = new Uint8ClampedArray(buffer, PRESENTER_HEADER, colourBytes);
  const mask = maskWidth > 0 ? new Uint8Array(buffer, PRESENTER_HEADER + colourBytes, maskBytes) : null;
  return { kind: 'picture', sequence, width, height, rgba, maskWidth, maskHeight, mask };
}
