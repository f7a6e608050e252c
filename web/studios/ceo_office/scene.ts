// The built-in studio "ceo_office": an executive office suite high above a city, built from code.
// The studio renderer loads this module for the studio's id and calls its default export with the
// studio definition; the answer is everything the renderer needs to draw the studio (its node
// tree, environment, fog, tone mapping, the sun for the presenter's shadow, the looks, the bird
// animation and the release of what it made).
//
// The build is deterministic: one random generator, restarted at its seed for every build, makes
// every random choice in a fixed order (vein texture, speckle texture, desk flute tints, olive tree,
// bird-of-paradise, birds), so two builds are identical.
import {
  ACESFilmicToneMapping,
  Group,
  ShaderMaterial,
  type FogExp2,
  type Object3D,
  type Texture,
  type ToneMapping,
  type DirectionalLight,
} from 'three';
import type { Reflector } from 'three/examples/jsm/objects/Reflector.js';
import type { Look, StudioDefinition } from '../../src/lib/types';
import { buildFurniture } from './furniture';
import { applyLed, applyLighting, lightingLook, makeLights, type LookTargets } from './looks';
import { loadTextures, loadWithTextureLoader, makeMaterials, type TextureLoad } from './materials';
import { documentCanvas, paintEnvironment, paintRaftGlow, paintSpeckle, paintVeins, type CanvasFactory } from './painted';
import { BOTTOM_STRIP, reachedByOneStrip, TOP_STRIP } from './led_reach';
import { buildPlants } from './plants';
import { drawReflectionWhereRead } from './mirror_region';
import { Lcg } from './random';
import { buildRoom } from './room';
import { BoxBatch } from './shapes';
import { birds, flyBirds, skyDome } from './sky';

/** What the studio renderer receives from the build. */
export interface CeoOfficeBuild {
  root: Group;
  animate: (seconds: number) => void;
  environment: Texture;
  fog: FogExp2;
  sun: DirectionalLight;
  groundY: number;
  look: (look: Look) => void;
  environmentIntensity: number;
  shadows: boolean;
  toneMapping: ToneMapping;
  exposure: number;
  dispose: () => void;
}

/**
 * Materials that only one LED strip's light can reach, with that strip: the floor lies below the
 * plane of the bottom strip, which lights upwards; the ceiling and the raft's fabric lie above the
 * plane of the top strip, which lights downwards.
 */
export const LED_REACH: Readonly<Record<string, number>> = Object.freeze({
  Travertine009: TOP_STRIP,
  'Warm ivory plaster': BOTTOM_STRIP,
  Fabric066: BOTTOM_STRIP,
});

/** Where the build gets its texture files and its 2D canvases (replaced in tests). */
export interface SceneSources {
  loadTexture: TextureLoad;
  canvas: CanvasFactory;
}

const pageSources: SceneSources = { loadTexture: loadWithTextureLoader, canvas: documentCanvas };

/** Hides `others` while `mirror` draws its reflection, and shows them as they were afterwards. */
function hideDuringPass(mirror: Reflector, others: readonly Object3D[]): void {
  const pass = mirror.onBeforeRender;
  mirror.onBeforeRender = function (...args: Parameters<Reflector['onBeforeRender']>) {
    const shown = others.map((other) => other.visible);
    for (const other of others) other.visible = false;
    try {
      pass.apply(this, args);
    } finally {
      others.forEach((other, i) => (other.visible = shown[i]));
    }
  };
}

/** The corners of a w × h rectangle centred on the origin, in order round it. */
function corners(w: number, h: number): [number, number][] {
  return [
    [-w / 2, -h / 2],
    [w / 2, -h / 2],
    [w / 2, h / 2],
    [-w / 2, h / 2],
  ];
}

/** Releases every texture held in a shader material's parameters anywhere under `root`. */
function releaseShaderTextures(root: Object3D): void {
  root.traverse((node) => {
    const material = (node as { material?: unknown }).material;
    for (const each of Array.isArray(material) ? material : [material]) {
      if (!(each instanceof ShaderMaterial)) continue;
      for (const uniform of Object.values(each.uniforms)) {
        const value = uniform.value as { isTexture?: boolean; dispose?: () => void } | null;
        if (value?.isTexture) value.dispose?.();
      }
    }
  });
}

/** Builds the studio with the given sources; fails with "ceo_office: {url} failed" and builds nothing when a texture file fails. */
export async function buildCeoOffice(sources: SceneSources = pageSources): Promise<CeoOfficeBuild> {
  // 1. Textures (all or nothing), painted textures, materials.
  const textures = await loadTextures(sources.loadTexture);
  const random = new Lcg();
  const veins = paintVeins(sources.canvas, random);
  const speckle = paintSpeckle(sources.canvas, random);
  const m = makeMaterials(textures, veins, speckle);
  for (const material of [m.travertine, m.ivory, m.fabric]) reachedByOneStrip(material, LED_REACH[material.name]);

  const root = new Group();
  root.name = 'ceo_office';
  const boxes = new BoxBatch();
  // 2.–11. The room.
  const room = buildRoom(root, m, boxes, paintRaftGlow(sources.canvas));
  // 12. Furniture and plants.
  const furniture = buildFurniture(root, m, boxes, sources.canvas, random);
  buildPlants(root, m, random);
  boxes.finish(root);
  // The mirrors hide each other (and the floor mirror the platform) while drawing.
  hideDuringPass(room.floorMirror, [...furniture.platform, furniture.deskMirror]);
  hideDuringPass(furniture.deskMirror, [room.floorMirror]);
  // Each reflection is drawn only where its mirror reads it (corners of the 16 × 14 floor and of
  // the desk top's 4.27 × 1.2 outline).
  drawReflectionWhereRead(room.floorMirror, corners(16, 14));
  drawReflectionWhereRead(furniture.deskMirror, corners(4.27, 1.2));
  const releaseFloor = room.floorMirror.dispose.bind(room.floorMirror);
  room.floorMirror.dispose = () => {
    releaseFloor();
    furniture.deskMirror.dispose();
  };
  // 13. Sky and birds.
  const sky = skyDome(textures.get('city-panorama.webp')!);
  root.add(sky.dome);
  const flock = birds(root, m.bird, random);
  // 14. Lights.
  const lights = makeLights(root);
  // 15. Environment and the starting look.
  const environment = paintEnvironment(sources.canvas);
  const targets: LookTargets = { lights, sky: sky.uniforms, fog: null };
  const startIntensity = applyLighting(targets, lightingLook('gold'));

  const build: CeoOfficeBuild = {
    root,
    animate: (seconds) => flyBirds(flock, seconds),
    environment,
    fog: targets.fog!,
    sun: lights.sun,
    groundY: 0.137,
    look: (look) => {
      build.environmentIntensity = applyLighting(targets, lightingLook(look.lighting));
      applyLed(m.ledDiffuser, room.ledLights, look.led);
    },
    environmentIntensity: startIntensity,
    shadows: true,
    toneMapping: ACESFilmicToneMapping,
    exposure: 1.04,
    dispose: () => {
      environment.dispose();
      room.floorMirror.dispose();
      releaseShaderTextures(root);
    },
  };
  return build;
}

/** The studio renderer's entry: the definition is not needed, the room is built for it. */
export default function build(definition: StudioDefinition): Promise<CeoOfficeBuild> {
  void definition;
  return buildCeoOffice();
}
