// One loaded studio of the renderer: its node tree, the presenter anchor and display group, and
// what its scene module built. Loading tries the studio's scene module, then its model file, then
// a plain greybox room; disposing releases everything the studio made.

import {
  AmbientLight,
  BoxGeometry,
  Color,
  DirectionalLight,
  Group,
  Mesh,
  MeshLambertMaterial,
  Object3D,
  PlaneGeometry,
  Quaternion,
  Vector3,
  type Fog,
  type FogExp2,
  type Material,
  type Texture,
  type ToneMapping,
} from 'three';
import type { Look, StudioDefinition } from '../lib/types';

/** What a studio's scene module delivers; every member but `root` may be absent. */
export interface StudioBuild {
  root: Object3D;
  look?: (look: Look) => void;
  environmentIntensity?: number;
  environment?: Texture | null;
  fog?: Fog | FogExp2 | null;
  toneMapping?: ToneMapping;
  exposure?: number;
  shadows?: boolean;
  sun?: DirectionalLight | Object3D | null;
  groundY?: number;
  animate?: (seconds: number) => void;
  dispose?: () => void;
}

/** A scene module's default export. */
export type BuildStudio = (definition: StudioDefinition) => Promise<StudioBuild>;

/** Finds and loads the scene module of a studio id; undefined when the studio has none. */
export type SceneModuleFinder = (id: string) => (() => Promise<{ default: BuildStudio }>) | undefined;

/** Loads a glTF model by URL and resolves with its scene. */
export type ModelLoader = (url: string) => Promise<Object3D>;

export interface StudioRuntime {
  def: StudioDefinition;
  root: Group;
  anchor: Object3D;
  display: Group;
  usedFallback: boolean;
  build: StudioBuild | null;
}

export interface LoadOptions {
  findScene: SceneModuleFinder;
  loadModel: ModelLoader;
  log: (...parts: unknown[]) => void;
}

function matte(color: string): MeshLambertMaterial {
  return new MeshLambertMaterial({ color: new Color(color) });
}

/** The plain room drawn when a studio has neither a working scene module nor a model file. */
function addGreybox(runtime: StudioRuntime): void {
  const { root, display, def } = runtime;
  const floor = new Mesh(new PlaneGeometry(14, 14), matte('#8a8f98'));
  floor.name = 'greybox_floor';
  floor.rotation.x = -Math.PI / 2;
  floor.receiveShadow = true;
  // The back wall stands at z −2.4, or further back when the studio's presenter or display
  // surface lies behind that (the built-in studio's do), so that the wall never hides them.
  const wallZ = Math.min(-2.4, def.presenter_anchor.position[2] - 0.3, def.display_surface.position[2] - 0.1);
  const wall = new Mesh(new PlaneGeometry(14, 5), matte('#d9dde3'));
  wall.name = 'greybox_back_wall';
  wall.position.set(0, 2.5, wallZ);
  const stripe = new Mesh(new BoxGeometry(5, 0.08, 0.08), matte('#2d6a5f'));
  stripe.name = 'greybox_stripe';
  stripe.position.set(0, 2.2, wallZ + 0.05);
  const [surfaceW, surfaceH] = def.display_surface.size;
  const frame = new Mesh(new BoxGeometry(surfaceW + 0.12, surfaceH + 0.12, 0.05), matte('#15171a'));
  frame.name = 'greybox_display_frame';
  frame.position.set(0, 0, -0.04);
  display.add(frame);
  const marker = new Mesh(new BoxGeometry(0.5, 0.05, 0.5), matte('#2d6a5f'));
  marker.name = 'greybox_floor_marker';
  marker.position.set(-0.9, 0.025, 0.3);
  root.add(floor, wall, stripe, marker);
}

/** Builds the runtime of a definition: root, anchor and display group, then its content. */
export async function loadStudio(def: StudioDefinition, options: LoadOptions): Promise<StudioRuntime> {
  const root = new Group();
  root.name = `studio:${def.id}`;
  const anchor = new Object3D();
  anchor.name = 'presenter_anchor';
  anchor.position.set(...def.presenter_anchor.position);
  const display = new Group();
  display.name = 'display_surface';
  display.position.set(...def.display_surface.position);
  display.rotation.y = (def.display_surface.yaw_deg * Math.PI) / 180;
  root.add(anchor, display);
  const runtime: StudioRuntime = { def, root, anchor, display, usedFallback: false, build: null };

  const scene = options.findScene(def.id);
  if (scene) {
    try {
      const module = await scene();
      const build = await module.default(def);
      if (!build || !build.root) throw new Error('the scene module built no root');
      runtime.build = build;
      root.add(build.root);
      return runtime;
    } catch (error) {
      options.log(`studio ${def.id}: plugin failed, using fallback`, error);
      runtime.build = null;
      runtime.usedFallback = true;
    }
  }

  const sun = new DirectionalLight(0xffffff, 1.4);
  sun.position.set(2, 4, 3);
  sun.target.position.set(0, 0, 0);
  root.add(sun, sun.target, new AmbientLight(0xffffff, 1.1));

  if (def.asset) {
    try {
      const model = await options.loadModel(`/studios/${def.asset}`);
      root.add(model);
      root.updateMatrixWorld(true);
      const modelAnchor = model.getObjectByName('presenter_anchor');
      if (modelAnchor) anchor.position.copy(modelAnchor.getWorldPosition(new Vector3()));
      const modelDisplay = model.getObjectByName('display_surface');
      if (modelDisplay) {
        display.position.copy(modelDisplay.getWorldPosition(new Vector3()));
        display.quaternion.copy(modelDisplay.getWorldQuaternion(new Quaternion()));
      }
      return runtime;
    } catch (error) {
      options.log(`studio ${def.id}: asset failed, using greybox`, error);
      runtime.usedFallback = true;
    }
  }

  addGreybox(runtime);
  return runtime;
}

function texturesOf(material: Material): Texture[] {
  const found: Texture[] = [];
  for (const value of Object.values(material as unknown as Record<string, unknown>)) {
    if (value && (value as Texture).isTexture) found.push(value as Texture);
  }
  const uniforms = (material as unknown as { uniforms?: Record<string, { value: unknown }> }).uniforms;
  if (uniforms) {
    for (const uniform of Object.values(uniforms)) {
      const value = uniform?.value;
      if (value && (value as Texture).isTexture) found.push(value as Texture);
    }
  }
  return found;
}

/**
 * Releases a studio: the build's own `dispose`, then every geometry, material and texture of the
 * node tree; the root leaves its parent and is emptied. Objects the page owns (`keep`) are
 * detached first and left alone.
 */
export function disposeStudio(runtime: StudioRuntime, keep: Object3D[] = []): void {
  for (const object of keep) {
    if (object.parent && isInside(object, runtime.root)) object.parent.remove(object);
  }
  try {
    runtime.build?.dispose?.();
  } catch (error) {
    console.warn(`studio ${runtime.def.id}: dispose failed`, error);
  }
  runtime.root.traverse((node) => {
    const mesh = node as Mesh;
    if (mesh.geometry) mesh.geometry.dispose();
    const material = mesh.material as Material | Material[] | undefined;
    if (!material) return;
    for (const one of Array.isArray(material) ? material : [material]) {
      for (const texture of texturesOf(one)) texture.dispose();
      one.dispose();
    }
  });
  runtime.root.removeFromParent();
  runtime.root.clear();
}

function isInside(object: Object3D, root: Object3D): boolean {
  for (let node: Object3D | null = object; node; node = node.parent) {
    if (node === root) return true;
  }
  return false;
}
