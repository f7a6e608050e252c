// The texture files the web build makes for the studio: WebP pictures at the sizes the scene is
// made for, painted the same way every time.
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import sharp from 'sharp';
import { describe, expect, it } from 'vitest';
import { TEXTURE_FILES, texturePixels } from '../../textures/generator';

const ASSETS = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../../../dist/assets');

describe('studio texture files', () => {
  it.each(TEXTURE_FILES.map((file) => [file.name, file] as const))('%s is a WebP picture of its size', async (_name, file) => {
    const meta = await sharp(join(ASSETS, file.name)).metadata();
    expect([meta.format, meta.width, meta.height]).toEqual(['webp', file.width, file.height]);
  });

  it('the sizes are those the scene is made for', () => {
    const size = (name: string) => {
      const file = TEXTURE_FILES.find((each) => each.name === name)!;
      return [file.width, file.height];
    };
    expect(TEXTURE_FILES).toHaveLength(24);
    expect(size('Travertine009-Color.webp')).toEqual([4096, 4096]);
    expect(size('Travertine009-NormalGL.webp')).toEqual([2048, 2048]);
    expect(size('walnut-normal.webp')).toEqual([1024, 2048]);
    expect(size('foliage-color.webp')).toEqual([512, 1024]);
    expect(size('city-panorama.webp')).toEqual([2172, 724]);
  });

  it('small variants paint the same pixels every time, and differ between files', () => {
    const pictures = TEXTURE_FILES.map((file) => Buffer.from(texturePixels(file, 32, 32)).toString('base64'));
    expect(TEXTURE_FILES.map((file) => Buffer.from(texturePixels(file, 32, 32)).toString('base64'))).toEqual(pictures);
    expect(new Set(pictures).size).toBe(24);
  });
});
