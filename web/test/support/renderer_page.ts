// Support for studio renderer page tests: the hot commands answered inside the page (frames are
// recorded there, packets only on request), packet builders, and reading packets back.
import type { Page } from 'playwright-core';
import { PageShell } from './page_harness';
import { directorOff, testStudio, testStudioState } from './fixtures';
import type { StudioDefinition, StudioState } from '../../src/lib/types';

/** A frame header as the page wrote it. */
export interface FrameHeader {
  magic: number;
  version: number;
  format: number;
  width: number;
  height: number;
  flags: number;
  render: number;
  readback: number;
  reserved: number;
  frame: number;
  clock: number;
  size: number;
  /** Page clock when the send arrived. */
  at: number;
}

interface HarnessWindow {
  __frames: FrameHeader[];
  __packets: Uint8Array[];
  __keepPackets: number;
  __frameDelayMs: number;
  __presenterReplies: Uint8Array[];
  __presenterSince: number[];
  __displayReply: Uint8Array;
  __displayCalls: { since: number; maxW: number; at: number }[];
  __ticker?: ReturnType<typeof setInterval>;
}

declare global {
  interface Window {
    __rendererHarness?: HarnessWindow;
  }
}

/**
 * Runs in the page before its scripts: answers renderer_frame (recording each header and keeping
 * the packets asked for), presenter_frame (a queue, empty when drained), display_frame (one reply,
 * every call recorded) and director_transition_done. Frames are dropped from the fake's call list
 * so long runs stay small.
 */
export function rendererInPage(): void {
  const fake = window.__fakeShell!;
  const header = new Uint8Array(32);
  new DataView(header.buffer).setUint32(0, 0x50534456, true);
  new DataView(header.buffer).setUint32(4, 1, true);
  const h: HarnessWindow = {
    __frames: [],
    __packets: [],
    __keepPackets: 0,
    __frameDelayMs: 0,
    __presenterReplies: [],
    __presenterSince: [],
    __displayReply: header,
    __displayCalls: [],
  };
  window.__rendererHarness = h;
  const forget = (call: unknown) => {
    const index = fake.calls.indexOf(call as (typeof fake.calls)[number]);
    if (index >= 0) fake.calls.splice(index, 1);
  };
  fake.on('renderer_frame', async (call) => {
    forget(call);
    const body = call.body!;
    const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
    h.__frames.push({
      magic: view.getUint32(0, true),
      version: view.getUint16(4, true),
      format: view.getUint16(6, true),
      width: view.getUint32(8, true),
      height: view.getUint32(12, true),
      flags: view.getUint32(16, true),
      render: view.getUint32(20, true),
      readback: view.getUint32(24, true),
      reserved: view.getUint32(28, true),
      frame: Number(view.getBigUint64(32, true)),
      clock: Number(view.getBigUint64(40, true)),
      size: body.byteLength,
      at: performance.now(),
    });
    if (h.__keepPackets > 0) {
      h.__keepPackets -= 1;
      h.__packets.push(body);
    }
    if (h.__frameDelayMs > 0) await new Promise((done) => setTimeout(done, h.__frameDelayMs));
    return null;
  });
  fake.on('presenter_frame', (call) => {
    forget(call);
    h.__presenterSince.push(Number((call.args as { since: number }).since));
    return h.__presenterReplies.shift() ?? new Uint8Array(0);
  });
  fake.on('display_frame', (call) => {
    forget(call);
    const args = call.args as { since: number; maxW: number };
    h.__displayCalls.push({ since: args.since, maxW: args.maxW, at: performance.now() });
    return h.__displayReply;
  });
  fake.on('director_transition_done', () => null);
}

/** A shell for the renderer with the studio commands scripted (thumbnails already up to date). */
export function rendererShell(
  studios: StudioDefinition[] = [testStudio()],
  state: StudioState = testStudioState(),
  director: unknown = directorOff,
): PageShell {
  return new PageShell({ label: 'renderer', inPage: rendererInPage })
    .reply('director_status', director)
    .reply('studio_list', studios)
    .reply('studio_state', state)
    .reply('thumb_hash', null)
    .reply('thumb_save', null)
    .reply('thumb_commit', null)
    .reply('renderer_report', '/data/renderer-report.json');
}

/** Waits until the page has a studio in place. */
export async function studioInPlace(page: Page): Promise<void> {
  await page.waitForFunction(() => window.__studioRenderer?.current != null, undefined, { timeout: 15000 });
}

/** Sends "renderer-tick" from inside the page every `ms`, as the backend's watchdog does. */
export async function startTicker(page: Page, ms = 33): Promise<void> {
  await page.evaluate((every) => {
    const h = window.__rendererHarness!;
    h.__ticker = setInterval(() => window.__fakeShell!.pushEvent('renderer-tick'), every);
  }, ms);
}

export async function stopTicker(page: Page): Promise<void> {
  await page.evaluate(() => clearInterval(window.__rendererHarness!.__ticker));
}

export function frames(page: Page): Promise<FrameHeader[]> {
  return page.evaluate(() => window.__rendererHarness!.__frames);
}

export async function waitForFrames(page: Page, count: number, timeout = 20000): Promise<void> {
  await page.waitForFunction((n) => window.__rendererHarness!.__frames.length >= n, count, { timeout });
}

/** The kept packets, as Base64 (to move them out of the page quickly). */
export async function keptPackets(page: Page): Promise<Uint8Array[]> {
  const texts = await page.evaluate(() =>
    window.__rendererHarness!.__packets.map((bytes) => {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    }),
  );
  return texts.map((text) => new Uint8Array(Buffer.from(text, 'base64')));
}

/** Puts bytes into the page as a Uint8Array under `window[name]`. */
export async function putBytes(page: Page, name: string, bytes: Uint8Array): Promise<void> {
  await page.evaluate(
    ([key, text]) => {
      const decode = (window as unknown as { __fakeShellBase64: (t: string) => Uint8Array }).__fakeShellBase64;
      (window as unknown as Record<string, unknown>)[key] = decode(text);
    },
    [name, Buffer.from(bytes).toString('base64')] as const,
  );
}

/** A presenter packet: header, then colour (BGRA) and mask bytes as given (may be shorter). */
export function presenterPacket(fields: {
  magic?: number;
  version?: number;
  width: number;
  height: number;
  maskWidth?: number;
  maskHeight?: number;
  status?: number;
  seq?: number;
  colour?: Uint8Array;
  mask?: Uint8Array;
}): Uint8Array {
  const colour = fields.colour ?? new Uint8Array(0);
  const mask = fields.mask ?? new Uint8Array(0);
  const bytes = new Uint8Array(56 + colour.length + mask.length);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, fields.magic ?? 0x53525056, true);
  view.setUint16(4, fields.version ?? 1, true);
  view.setUint16(6, 1, true);
  view.setUint32(8, fields.width, true);
  view.setUint32(12, fields.height, true);
  view.setUint32(16, fields.maskWidth ?? 0, true);
  view.setUint32(20, fields.maskHeight ?? 0, true);
  view.setUint32(24, fields.status ?? 0, true);
  view.setBigUint64(32, BigInt(fields.seq ?? 1), true);
  view.setFloat32(40, 0.5, true);
  view.setFloat32(44, 0.5, true);
  view.setFloat32(48, 1, true);
  bytes.set(colour, 56);
  bytes.set(mask, 56 + colour.length);
  return bytes;
}

/** A display packet with flags (bit 0 assigned, bit 1 unavailable) and an optional BGRA picture. */
export function displayPacket(fields: { width: number; height: number; seq?: number; flags: number; pixels?: Uint8Array }): Uint8Array {
  const pixels = fields.pixels ?? new Uint8Array(0);
  const bytes = new Uint8Array(32 + pixels.length);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, 0x50534456, true);
  view.setUint32(4, 1, true);
  view.setUint32(8, fields.width, true);
  view.setUint32(12, fields.height, true);
  view.setBigUint64(16, BigInt(fields.seq ?? 1), true);
  view.setUint32(24, 0, true);
  view.setUint32(28, fields.flags, true);
  bytes.set(pixels, 32);
  return bytes;
}

/** A solid BGRA picture. */
export function solidBgra(width: number, height: number, [b, g, r]: [number, number, number]): Uint8Array {
  const bytes = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i += 1) bytes.set([b, g, r, 255], i * 4);
  return bytes;
}

/** The RGBA pixel at column x of the picture row counted from the top, from a frame packet. */
export function packetPixel(packet: Uint8Array, x: number, rowFromTop: number): [number, number, number, number] {
  const view = new DataView(packet.buffer, packet.byteOffset, packet.byteLength);
  const width = view.getUint32(8, true);
  const height = view.getUint32(12, true);
  const bottomUp = (view.getUint32(16, true) & 1) === 1;
  const row = bottomUp ? height - 1 - rowFromTop : rowFromTop;
  const at = 48 + (row * width + x) * 4;
  return [packet[at], packet[at + 1], packet[at + 2], packet[at + 3]];
}

/** Reads the 32 bits the probe strip shows in the given picture row (leftmost column = bit 31). */
export function probeValue(packet: Uint8Array, rowFromTop: number): number {
  const width = new DataView(packet.buffer, packet.byteOffset).getUint32(8, true);
  let value = 0;
  for (let column = 0; column < 32; column += 1) {
    const x = Math.floor(((column + 0.5) * width) / 32);
    const bit = packetPixel(packet, x, rowFromTop)[0] > 128 ? 1 : 0;
    value = value * 2 + bit;
  }
  return value;
}
