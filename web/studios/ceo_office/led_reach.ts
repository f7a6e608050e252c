// The two LED strips' rectangular area lights are the dearest lights of the scene per shaded pixel
// (two lookup tables and two polygon integrals each), and the 3D library evaluates every light for
// every lit material. An area light shines from one face only and gives exactly nothing to a point
// behind the plane of its rectangle: the top strip (lighting downwards) gives nothing to the
// ceiling and the raft above it, the bottom strip (lighting upwards) nothing to the floor below
// it. Those materials are compiled with the one strip that can reach them.
import { ShaderChunk, type Material } from 'three';

/** The strips' lights in the order the room adds them (the library keeps that order). */
export const TOP_STRIP = 0;
export const BOTTOM_STRIP = 1;

const LIGHTS_BEGIN = '#include <lights_fragment_begin>';
const LOOP = /#pragma unroll_loop_start\s*for \( int i = 0; i < NUM_RECT_AREA_LIGHTS; i \+\+ \) \{\s*rectAreaLight = rectAreaLights\[ i \];([^}]*)\}\s*#pragma unroll_loop_end/;

/** The lights chunk with its area-light loop replaced by the one light `index`. */
function lightsWithOneAreaLight(index: number): string {
  const chunk = ShaderChunk.lights_fragment_begin;
  const loop = LOOP.exec(chunk);
  if (!loop) throw new Error('the lights chunk has no area-light loop');
  return chunk.replace(LOOP, `rectAreaLight = rectAreaLights[ ${index} ];${loop[1]}`);
}

/** The one area light `material` is compiled with, or null when it has them all. */
export function areaLightsOf(material: Material): number | null {
  const key = /^one area light (\d+)$/.exec(material.customProgramCacheKey());
  return key ? Number(key[1]) : null;
}

/** Compiles `material` with the area light `index` alone (the scene has both strips' lights). */
export function reachedByOneStrip(material: Material, index: number): void {
  const lights = lightsWithOneAreaLight(index);
  material.onBeforeCompile = (shader) => {
    shader.fragmentShader = shader.fragmentShader.replace(LIGHTS_BEGIN, lights);
  };
  material.customProgramCacheKey = () => `one area light ${index}`;
  material.needsUpdate = true;
}

/** Compiles `material` with every area light again (the library's own way). */
export function reachedByBothStrips(material: Material): void {
  delete (material as Partial<Material>).onBeforeCompile;
  delete (material as Partial<Material>).customProgramCacheKey;
  material.needsUpdate = true;
}
