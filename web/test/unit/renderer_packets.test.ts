// The renderer's packets, URL parameters and display fit, without a browser.
import { describe, expect, it } from 'vitest';
import { FramePacket, readDisplayPacket, readPresenterPacket, silhouette } from '../../src/renderer/packets';
import { readParams } from '../../src/renderer/params';
import { fitPicture } from '../../src/renderer/surfaces';
import { displayPacket, presenterPacket, solidBgra } from '../support/renderer_page';

describe('frame packet', () => {
  it('writes the fixed header once and the per-frame fields little-endian', () => {
    const packet = new FramePacket(3, 2);
    expect(packet.bytes.length).toBe(48 + 3 * 2 * 4);
    packet.setFlags(1);
    packet.stamp(1234.4, 56.6, 7, 1_765_000_000_123_456.7);
    const view = new DataView(packet.bytes.buffer);
    expect([...packet.bytes.subarray(0, 4)]).toEqual([0x56, 0x46, 0x52, 0x4d]); // "VFRM"
    expect([view.getUint16(4, true), view.getUint16(6, true), view.getUint32(8, true), view.getUint32(12, true)]).toEqual([1, 1, 3, 2]);
    expect([view.getUint32(16, true), view.getUint32(20, true), view.getUint32(24, true), view.getUint32(28, true)]).toEqual([1, 1234, 57, 0]);
    expect(view.getBigUint64(32, true)).toBe(7n);
    expect(view.getBigUint64(40, true)).toBe(1_765_000_000_123_457n);
    expect(packet.pixels.byteOffset).toBe(48);
    expect(packet.pixels.length).toBe(24);
  });
});

describe('presenter packet', () => {
  it.each([
    ['an empty reply', new Uint8Array(0), 'empty'],
    ['55 bytes', new Uint8Array(55), 'empty'],
    ['a wrong magic', presenterPacket({ magic: 1, width: 0, height: 0 }), 'bad'],
    ['a wrong version', presenterPacket({ version: 2, width: 0, height: 0 }), 'bad'],
  ])('reads %s as %s', (_name, bytes, kind) => {
    expect(readPresenterPacket(bytes).kind).toBe(kind);
  });

  it('reads colour and mask after the header, and no picture when bytes are missing', () => {
    const colour = solidBgra(2, 1, [1, 2, 3]);
    const whole = readPresenterPacket(presenterPacket({ width: 2, height: 1, maskWidth: 3, maskHeight: 1, status: 0, seq: 2 ** 40, colour, mask: new Uint8Array([7, 8, 9]) }));
    expect(whole).toMatchObject({ kind: 'packet', status: 0, seq: 2n ** 40n, width: 2, height: 1, maskWidth: 3, maskHeight: 1 });
    if (whole.kind !== 'packet') throw new Error('not a packet');
    expect([...whole.colour!]).toEqual([...colour]);
    expect([...whole.mask!]).toEqual([7, 8, 9]);
    const short = readPresenterPacket(presenterPacket({ width: 2, height: 1, maskWidth: 3, maskHeight: 1, colour, mask: new Uint8Array([7, 8]) }));
    expect(short).toMatchObject({ kind: 'packet', colour: null, mask: null });
  });

  it('draws the silhouette: a head and a body cut off by the bottom edge', () => {
    const { colour, mask, size } = silhouette();
    expect(size).toBe(64);
    expect([...colour.subarray(0, 4)]).toEqual([150, 150, 150, 255]);
    const at = (x: number, y: number) => mask[y * 64 + x];
    expect([at(32, 20), at(32, 9), at(32, 31), at(23, 20), at(41, 20)]).toEqual([255, 255, 255, 255, 255]);
    expect([at(32, 8), at(22, 20), at(0, 0), at(32, 35)]).toEqual([0, 0, 0, 0]);
    expect([at(32, 63), at(32, 38), at(9, 63), at(55, 63)]).toEqual([255, 255, 255, 255]);
    expect([at(7, 63), at(32, 37)]).toEqual([0, 0]);
  });
});

describe('display packet', () => {
  it('reads flags, size and sequence number, and the picture only when it is all there', () => {
    const full = readDisplayPacket(displayPacket({ width: 2, height: 2, seq: 9, flags: 3, pixels: solidBgra(2, 2, [4, 5, 6]) }));
    expect(full).toMatchObject({ kind: 'packet', assigned: true, unavailable: true, seq: 9n, width: 2, height: 2 });
    if (full.kind !== 'packet') throw new Error('not a packet');
    expect(full.pixels!.length).toBe(16);
    expect(readDisplayPacket(displayPacket({ width: 2, height: 2, flags: 1 }))).toMatchObject({ kind: 'packet', assigned: true, pixels: null });
    expect(readDisplayPacket(new Uint8Array(31)).kind).toBe('bad');
    const wrongVersion = displayPacket({ width: 0, height: 0, flags: 0 });
    new DataView(wrongVersion.buffer).setUint32(4, 2, true);
    expect(readDisplayPacket(wrongVersion).kind).toBe('bad');
    // Only the low 16 bits of the version field count.
    new DataView(wrongVersion.buffer).setUint32(4, 0x00070001, true);
    expect(readDisplayPacket(wrongVersion).kind).toBe('packet');
  });
});

describe('URL parameters', () => {
  it.each([
    ['', { w: 1280, h: 720, loop: 'raf', path: 'readpixels', bench: 0, lose: 0, probe: false }],
    ['?w=640&h=360&loop=timer&path=bitmap&bench=120&lose=5&probe=1', { w: 640, h: 360, loop: 'timer', path: 'bitmap', bench: 120, lose: 5, probe: true }],
    ['?w=0&h=abc&bench=-3&probe=true', { w: 1280, h: 720, bench: 0, probe: false }],
  ])('%s', (search, expected) => {
    expect(readParams(search)).toMatchObject(expected);
  });
});

describe('display fit', () => {
  it.each([
    ['contain', 4 / 3, { width: 3.78, height: 2.835, crop: [0, 0, 1, 1] }],
    ['cover', 4 / 3, { width: 5.04, height: 2.835, crop: [0, 0.125, 1, 0.75] }],
    ['contain', 21 / 9, { width: 5.04, height: 5.04 / (21 / 9), crop: [0, 0, 1, 1] }],
    ['cover', 21 / 9, { width: 5.04, height: 2.835, crop: [(1 - (5.04 / 2.835) / (21 / 9)) / 2, 0, (5.04 / 2.835) / (21 / 9), 1] }],
  ] as const)('%s of aspect %d on the built-in surface', (fit, aspect, expected) => {
    const got = fitPicture(5.04, 2.835, aspect, fit);
    expect(got.width).toBeCloseTo(expected.width, 9);
    expect(got.height).toBeCloseTo(expected.height, 9);
    got.crop.forEach((value, i) => expect(value).toBeCloseTo(expected.crop[i], 9));
  });
});
