// A bare page that builds the studio the way the studio renderer uses a build (environment, fog,
// tone mapping, exposure, shadow maps drawn once, the look, the bird clock) and draws it from a
// camera pose. Bundled for the browser by the view server; driven through `window.__view`.
import { Color, PerspectiveCamera, Scene, WebGLRenderer, type Material, type Texture } from 'three';
import type { Reflector } from 'three/examples/jsm/objects/Reflector.js';
import build, { LED_REACH, type CeoOfficeBuild } from '../../scene';
import { reachedByBothStrips, reachedByOneStrip } from '../../led_reach';
import type { CameraPose, Look } from '../../../../src/lib/types';

export interface ViewApi {
  /** Builds the studio; answers the build time in ms, or the error text. */
  build(): Promise<{ ok: true; ms: number } | { ok: false; error: string; children: number }>;
  look(look: Look): void;
  /** Draws one pose at the canvas size and answers the picture as a PNG data URL. */
  shoot(pose: CameraPose, seconds: number): string;
  /** Draws `frames` frames of the pose, each read back like the renderer's frames; answers frames per second. */
  fps(pose: CameraPose, frames: number): number;
  /** Draws one pose at the canvas size and answers its RGBA bytes (bottom row first). */
  pixels(pose: CameraPose, seconds: number): Uint8Array;
  /** How two pictures of the same size differ: bytes that differ and the largest channel difference. */
  difference(a: Uint8Array, b: Uint8Array): { bytes: number; largest: number; first?: [number, number] };
  /** Fills the whole reflection target of the named mirror with magenta (what a pass leaves undrawn then shows). */
  spoilReflection(name: string): void;
  /** Compiles the materials only one LED strip reaches with that strip alone (the build's way) or with both. */
  ledReach(limited: boolean): number;
  /** Bytes of texture data the scene holds (mip levels counted), and the renderer's counts. */
  memory(): { textureBytes: number; textures: number; geometries: number };
  size(width: number, height: number): void;
}

declare global {
  interface Window {
    __view?: ViewApi;
    /** The scene and renderer, for probing from tests and benchmarks. */
    __viewScene?: { scene: Scene; renderer: WebGLRenderer };
  }
}

const renderer = new WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(1);
renderer.setSize(640, 360, false);
// Shadow maps as the studio renderer has them: the default filter, drawn only when marked.
renderer.shadowMap.enabled = true;
renderer.shadowMap.autoUpdate = false;
document.body.appendChild(renderer.domElement);

const scene = new Scene();
const camera = new PerspectiveCamera(40, 16 / 9, 0.05, 400);
let studio: CeoOfficeBuild | null = null;

function place(pose: CameraPose): void {
  camera.fov = pose.fov;
  camera.aspect = renderer.domElement.width / renderer.domElement.height;
  camera.position.set(...pose.position);
  camera.up.set(0, 1, 0);
  camera.lookAt(...pose.target);
  camera.updateProjectionMatrix();
}

function draw(pose: CameraPose, seconds: number): void {
  place(pose);
  studio?.animate(seconds);
  renderer.render(scene, camera);
}

const pixel = new Uint8Array(4);
window.__viewScene = { scene, renderer };

window.__view = {
  async build() {
    const started = performance.now();
    try {
      studio = await build({} as never);
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : String(error), children: scene.children.length };
    }
    const ms = performance.now() - started;
    scene.add(studio.root);
    scene.environment = studio.environment;
    scene.fog = studio.fog;
    renderer.toneMapping = studio.toneMapping;
    renderer.toneMappingExposure = studio.exposure;
    studio.look({ lighting: 'gold', led: '#ffdcad' });
    scene.environmentIntensity = studio.environmentIntensity;
    renderer.shadowMap.needsUpdate = true;
    return { ok: true, ms };
  },
  look(look) {
    studio?.look(look);
    if (studio) scene.environmentIntensity = studio.environmentIntensity;
    renderer.shadowMap.needsUpdate = true;
  },
  shoot(pose, seconds) {
    draw(pose, seconds);
    return renderer.domElement.toDataURL('image/png');
  },
  pixels(pose, seconds) {
    draw(pose, seconds);
    const gl = renderer.getContext();
    const bytes = new Uint8Array(gl.drawingBufferWidth * gl.drawingBufferHeight * 4);
    gl.readPixels(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight, gl.RGBA, gl.UNSIGNED_BYTE, bytes);
    return bytes;
  },
  difference(a, b) {
    if (a.length !== b.length) throw new Error(`pictures of ${a.length} and ${b.length} bytes`);
    let bytes = 0;
    let largest = 0;
    let first = -1;
    for (let i = 0; i < a.length; i++) {
      const d = Math.abs(a[i] - b[i]);
      if (d === 0) continue;
      bytes += 1;
      if (d > largest) largest = d;
      if (first < 0) first = i;
    }
    if (first < 0) return { bytes, largest };
    // The first differing pixel, counted from the top left.
    const width = renderer.getContext().drawingBufferWidth;
    const pixel = Math.floor(first / 4);
    return { bytes, largest, first: [pixel % width, renderer.getContext().drawingBufferHeight - 1 - Math.floor(pixel / width)] };
  },
  spoilReflection(name) {
    const mirror = scene.getObjectByName(name) as Reflector;
    const target = mirror.getRenderTarget();
    const limited = target.scissorTest;
    const colour = renderer.getClearColor(new Color());
    const alpha = renderer.getClearAlpha();
    target.scissorTest = false;
    renderer.setRenderTarget(target);
    renderer.setClearColor('#ff00ff', 1);
    // Drawing an empty scene clears the target and resolves its samples into the texture.
    renderer.render(new Scene(), camera);
    renderer.setRenderTarget(null);
    renderer.setClearColor(colour, alpha);
    target.scissorTest = limited;
  },
  ledReach(limited) {
    const found = new Set<Material>();
    scene.traverse((node) => {
      const material = (node as { material?: Material | Material[] }).material;
      for (const each of Array.isArray(material) ? material : material ? [material] : []) {
        if (each.name in LED_REACH) found.add(each);
      }
    });
    for (const material of found) {
      if (limited) reachedByOneStrip(material, LED_REACH[material.name]);
      else reachedByBothStrips(material);
    }
    return found.size;
  },
  fps(pose, frames) {
    const gl = renderer.getContext();
    draw(pose, 0);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    const started = performance.now();
    for (let i = 0; i < frames; i++) {
      draw(pose, i / 30);
      // The renderer reads every frame back: that waits for the frame to finish.
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    }
    return (frames * 1000) / (performance.now() - started);
  },
  memory() {
    const seen = new Set<Texture>();
    scene.traverse((node) => {
      const material = (node as { material?: Record<string, unknown> | Record<string, unknown>[] }).material;
      for (const each of Array.isArray(material) ? material : material ? [material] : []) {
        for (const value of Object.values(each)) if ((value as Texture)?.isTexture) seen.add(value as Texture);
        const uniforms = each.uniforms as Record<string, { value: unknown }> | undefined;
        for (const uniform of Object.values(uniforms ?? {})) if ((uniform.value as Texture)?.isTexture) seen.add(uniform.value as Texture);
      }
    });
    let textureBytes = 0;
    for (const texture of seen) {
      const image = texture.image as { width?: number; height?: number } | undefined;
      if (!image?.width || !image.height) continue;
      textureBytes += image.width * image.height * 4 * (texture.generateMipmaps ? 4 / 3 : 1);
    }
    return { textureBytes: Math.round(textureBytes), textures: renderer.info.memory.textures, geometries: renderer.info.memory.geometries };
  },
  size(width, height) {
    renderer.setSize(width, height, false);
  },
};

// "?bench&w=1280&h=720&frames=20&camera=balanced": run the benchmark by itself and put the result
// in the document title ("bench:" followed by JSON), for browsers driven without a test protocol.
async function benchFromQuery(): Promise<void> {
  const query = new URLSearchParams(location.search);
  if (!query.has('bench')) return;
  const view = window.__view!;
  const pose: CameraPose = JSON.parse(query.get('pose') ?? 'null');
  view.size(Number(query.get('w') ?? 1280), Number(query.get('h') ?? 720));
  const built = await view.build();
  if (!built.ok) {
    document.title = `bench:${JSON.stringify({ error: built.error })}`;
    return;
  }
  const started = performance.now();
  view.fps(pose, 0);
  const firstFrameMs = performance.now() - started;
  const fps = view.fps(pose, Number(query.get('frames') ?? 20));
  document.title = `bench:${JSON.stringify({
    buildMs: Math.round(built.ms),
    firstFrameMs: Math.round(firstFrameMs),
    fps: Number(fps.toFixed(2)),
    ...view.memory(),
    programs: renderer.info.programs?.length ?? 0,
    gl: renderer.getContext().getParameter(renderer.getContext().VERSION),
  })}`;
}
void benchFromQuery();
