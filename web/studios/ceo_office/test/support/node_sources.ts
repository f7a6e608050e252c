// Scene sources for Node: the generator's pictures at a few pixels as data textures, and 2D
// canvases from a Node canvas library, so the whole build runs without a browser or a GPU.
import { createCanvas } from '@napi-rs/canvas';
import { DataTexture, RGBAFormat, type Texture } from 'three';
import type { CanvasFactory } from '../../painted';
import type { SceneSources } from '../../scene';
import { TEXTURE_FILES, texturePixels } from '../../textures/generator';

/** The texture file a URL of the scene names. */
function fileOf(url: string) {
  const name = url.replace(/^\.\/assets\//, '');
  const file = TEXTURE_FILES.find((each) => each.name === name);
  if (!file) throw new Error(`no such texture file: ${url}`);
  return file;
}

const painted = new Map<string, Uint8Array>();

/** A small variant of a texture file: the same picture at `size` pixels across. */
export function smallTexture(url: string, size = 8): Texture {
  const file = fileOf(url);
  const height = Math.max(1, Math.round((size * file.height) / file.width));
  const key = `${url} ${size}`;
  let rgba = painted.get(key);
  if (!rgba) {
    const rgb = texturePixels(file, size, height);
    rgba = new Uint8Array(size * height * 4);
    for (let i = 0; i < size * height; i++) {
      rgba.set(rgb.subarray(i * 3, i * 3 + 3), i * 4);
      rgba[i * 4 + 3] = 255;
    }
    painted.set(key, rgba);
  }
  const texture = new DataTexture(rgba.slice(), size, height, RGBAFormat);
  texture.needsUpdate = true;
  return texture;
}

export const nodeCanvas: CanvasFactory = (width, height) => createCanvas(width, height) as unknown as ReturnType<CanvasFactory>;

export interface RecordingSources extends SceneSources {
  /** Every texture handed out, by URL. */
  loaded: Map<string, Texture>;
}

/** Node sources; `failing` URLs reject as a missing file would. */
export function nodeSources(failing: readonly string[] = []): RecordingSources {
  const loaded = new Map<string, Texture>();
  return {
    loaded,
    canvas: nodeCanvas,
    loadTexture: async (url) => {
      if (failing.includes(url)) throw new Error(`404 ${url}`);
      const texture = smallTexture(url);
      loaded.set(url, texture);
      return texture;
    },
  };
}
