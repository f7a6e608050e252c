// The thumbnail-cache hash of a studio definition and the presenter billboard's yaw.
import { describe, expect, it } from 'vitest';
import { hashText, MAX_PRESENTER_YAW, presenterYaw, studioHash } from '../../src/studio/studio';
import { testStudio } from '../support/fixtures';

/** Reference FNV-1a (32 bit) over a list of 16-bit units, in BigInt arithmetic. */
function referenceFnv(units: number[]): string {
  let h = 2166136261n;
  for (const unit of units) h = ((h ^ BigInt(unit)) * 16777619n) % 2n ** 32n;
  return h.toString(16);
}

// Reference values computed outside this code base for fixed texts.
const CEO_TEXT =
  '{"id":"ceo_office","name":"CEO Office","asset":null,"presenter_anchor":{"position":[0.9,0.5,-2.6],"facing":[0,1],"height":1.7},' +
  '"display_surface":{"position":[2.85,2.47,-4.628],"size":[5.04,2.835],"yaw_deg":0},"cameras":[{"id":"wide","name":"Wide",' +
  '"description":"Whole room","pose":{"position":[0,1.6,4],"target":[0,1.2,-3],"fov":40},"ai_enabled":true}]}';

describe('studioHash', () => {
  it.each([
    ['the empty text', '', '811c9dc5'],
    ['abc', 'abc', '1a47e90b'],
    ['a studio text', CEO_TEXT, '6fac392d'],
    ['a text with Latin-1 letters', '{"id":"caf\u00e9","name":"Caf\u00e9 \u00fcber","cameras":[]}', '71cba5c2'],
    ['a text with a character above U+FFFF (high surrogate only)', '{"name":"Studio \u{1F3AC} \u2013 A"}', '72e3b8c6'],
  ])('of %s', (_name, text, expected) => {
    expect(studioHash(text)).toBe(expected);
  });

  it('hashes a definition object as its compact JSON text in key order', () => {
    const definition = JSON.parse(CEO_TEXT);
    expect(studioHash(definition)).toBe('6fac392d');
  });

  it('writes a number sent as 40.0 as 40', () => {
    const definition = JSON.parse(CEO_TEXT.replace('"fov":40', '"fov":40.0'));
    expect(studioHash(definition)).toBe('6fac392d');
  });

  it('depends on the key order the backend sent', () => {
    const { id, name, ...rest } = JSON.parse(CEO_TEXT);
    expect(studioHash({ name, id, ...rest })).not.toBe('6fac392d');
  });

  it('changes when one camera\'s field of view changes', () => {
    const first = testStudio();
    const second = testStudio();
    second.cameras[2].pose.fov = 31;
    expect(studioHash(first)).not.toBe(studioHash(second));
  });

  it('equals FNV-1a of the Latin-1 bytes for text below U+0100', () => {
    const text = JSON.stringify(testStudio()) + '\u00ff\u0080';
    expect(hashText(text)).toBe(referenceFnv([...Buffer.from(text, 'latin1')]));
  });

  it('hashes only the high surrogate of a character above U+FFFF', () => {
    expect(hashText('a\u{1F600}b')).toBe(referenceFnv([0x61, 0xd83d, 0x62]));
    expect(hashText('a\u{1F600}b')).toBe(hashText('a\u{1F601}b'));
  });

  it('has no leading zeros', () => {
    // Search a small range of texts for one whose hash has fewer than 8 digits.
    const short = Array.from({ length: 5000 }, (_, i) => `s${i}`).find((text) => referenceFnv([...Buffer.from(text, 'latin1')]).length < 8);
    expect(short).toBeDefined();
    expect(hashText(short!)).toBe(referenceFnv([...Buffer.from(short!, 'latin1')]));
    expect(hashText(short!)).not.toMatch(/^0/);
  });
});

describe('presenterYaw', () => {
  const anchor = { position: [0.9, 0.5, -2.6] as [number, number, number], facing: [0, 1] as [number, number] };
  const origin = { x: 0, z: 0 };
  const deg = (radians: number) => (radians * 180) / Math.PI;

  it('is 70 degrees at most', () => {
    expect(MAX_PRESENTER_YAW).toBe(1.2217304763960306);
  });

  it.each([
    ['straight along the facing', [0.9, 1.6, 3], 0],
    ['30 degrees to the right', [0.9 + Math.tan(Math.PI / 6) * 4, 1.6, 1.4], 30],
    ['30 degrees to the left', [0.9 - Math.tan(Math.PI / 6) * 4, 1.6, 1.4], -30],
    ['90 degrees to the right', [5, 1.6, -2.6], 70],
    ['90 degrees to the left', [-5, 1.6, -2.6], -70],
    ['behind, a little to the right', [1.0, 1.6, -6], 70],
    ['behind, a little to the left', [0.8, 1.6, -6], -70],
  ] as [string, [number, number, number], number][])('camera %s', (_name, camera, expected) => {
    expect(deg(presenterYaw(anchor, origin, camera))).toBeCloseTo(expected, 9);
  });

  it('measures from the anchor moved by the placement', () => {
    // The camera is straight in front of the placed presenter, though not of the anchor.
    expect(presenterYaw(anchor, { x: 1, z: 0.5 }, [1.9, 1.6, 3])).toBeCloseTo(0, 12);
    expect(deg(presenterYaw(anchor, { x: -1, z: 0 }, [0.9, 1.6, -0.6]))).toBeCloseTo(26.565051177, 6);
  });

  it('measures from the anchor\'s facing', () => {
    const facingX = { position: [0, 0, 0] as [number, number, number], facing: [1, 0] as [number, number] };
    expect(presenterYaw(facingX, origin, [4, 1, 0])).toBeCloseTo(0, 12);
    expect(deg(presenterYaw(facingX, origin, [4, 1, -4]))).toBeCloseTo(45, 9);
    expect(deg(presenterYaw(facingX, origin, [4, 1, 4]))).toBeCloseTo(-45, 9);
  });

  it('wraps across the back before limiting', () => {
    // Facing (-1, -1) points at -135°; a camera at +170° is 305° away unwrapped, -55° wrapped.
    const back = { position: [0, 0, 0] as [number, number, number], facing: [-1, -1] as [number, number] };
    const at = (degrees: number): [number, number, number] => [Math.sin((degrees * Math.PI) / 180), 0, Math.cos((degrees * Math.PI) / 180)];
    expect(deg(presenterYaw(back, origin, at(170)))).toBeCloseTo(-55, 9);
    expect(deg(presenterYaw(back, origin, at(-100)))).toBeCloseTo(35, 9);
  });
});
