// The built-in studio's scene built in Node (three.js makes its geometry without a GPU): what it
// holds, that two builds are identical, the looks and the LED colour, the mirrors' passes, release,
// the birds, and the failure of a texture file.
import { createHash } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import {
  Box3,
  BufferGeometry,
  Color,
  DirectionalLight,
  HemisphereLight,
  InstancedMesh,
  Matrix4,
  Mesh,
  MeshStandardMaterial,
  PerspectiveCamera,
  RectAreaLight,
  Scene,
  Texture,
  Vector3,
  Vector4,
  type Material,
  type Object3D,
  type WebGLRenderer,
} from 'three';
import type { Reflector } from 'three/examples/jsm/objects/Reflector.js';
import build, { buildCeoOffice, LED_REACH, type CeoOfficeBuild } from '../../scene';
import { BOTTOM_STRIP, TOP_STRIP, areaLightsOf } from '../../led_reach';
import { Lcg } from '../../random';
import { TEXTURE_FILES } from '../../textures/generator';
import { nodeSources } from '../support/node_sources';
import { ceoOfficeDefinition } from '../support/definition';

// A build takes about a second in Node, more on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

const byName = (root: Object3D, name: string) => {
  const found: Object3D[] = [];
  root.traverse((node) => {
    if (node.name === name) found.push(node);
  });
  return found;
};
const one = <T extends Object3D>(root: Object3D, name: string) => {
  const found = byName(root, name);
  expect(found, name).toHaveLength(1);
  return found[0] as T;
};

function materialsOf(node: Object3D): Material[] {
  const material = (node as Mesh).material;
  if (!material) return [];
  return Array.isArray(material) ? material : [material];
}

/** A hash over everything a build makes: tree, transforms, attributes, instances, colours, painted pixels. */
function hashBuild(result: CeoOfficeBuild): string {
  const hash = createHash('sha256');
  const seenTextures = new Set<Texture>();
  const texture = (value: Texture | null | undefined) => {
    if (!value || seenTextures.has(value)) return;
    seenTextures.add(value);
    const image = value.image as { getContext?: (kind: '2d') => CanvasRenderingContext2D; width: number; height: number; data?: Uint8Array };
    hash.update(`texture ${value.name} ${value.colorSpace} ${value.repeat.x} ${value.repeat.y} ${value.wrapS} ${value.wrapT}`);
    if (image?.getContext) hash.update(image.getContext('2d').getImageData(0, 0, image.width, image.height).data);
    else if (image?.data) hash.update(image.data);
  };
  texture(result.environment);
  result.root.updateMatrixWorld(true);
  result.root.traverse((node) => {
    hash.update(`${node.type} ${node.name} `);
    hash.update(new Float64Array(node.matrixWorld.elements));
    const geometry = (node as Mesh).geometry as BufferGeometry | undefined;
    if (geometry) {
      for (const [name, attribute] of Object.entries(geometry.attributes)) {
        hash.update(name);
        hash.update(new Uint8Array((attribute.array as Float32Array).buffer));
      }
      if (geometry.index) hash.update(new Uint8Array((geometry.index.array as Uint16Array).buffer));
    }
    if (node instanceof InstancedMesh) {
      hash.update(new Uint8Array(node.instanceMatrix.array.buffer));
      if (node.instanceColor) hash.update(new Uint8Array(node.instanceColor.array.buffer));
    }
    for (const material of materialsOf(node)) {
      const standard = material as MeshStandardMaterial;
      hash.update(`${material.type} ${material.name} ${standard.color?.getHexString()} ${standard.emissive?.getHexString()}`);
      for (const key of ['map', 'normalMap', 'roughnessMap', 'aoMap', 'bumpMap'] as const) texture(standard[key]);
    }
  });
  return hash.digest('hex');
}

async function studio(): Promise<CeoOfficeBuild> {
  return buildCeoOffice(nodeSources());
}

describe('ceo_office scene: what the build holds', async () => {
  const sources = nodeSources();
  const result = await buildCeoOffice(sources);
  const root = result.root;

  it('loads the 24 texture files from the assets folder, colour maps as sRGB', () => {
    expect([...sources.loaded.keys()]).toEqual(TEXTURE_FILES.map((file) => `./assets/${file.name}`));
    expect(sources.loaded.size).toBe(24);
    const floor = one<Mesh>(root, 'Travertine floor').material as MeshStandardMaterial;
    expect(floor.map!.colorSpace).toBe('srgb');
    expect(floor.normalMap!.colorSpace).toBe('');
    expect(floor.map!.anisotropy).toBe(8);
    expect(floor.map!.repeat.toArray()).toEqual([8, 7]);
    expect(floor.opacity).toBe(0.92);
    expect(floor.transparent).toBe(true);
  });

  it.each([
    ['Display acoustic slats', 55],
    ['Desk acoustic slats', 148],
    ['Olive leaves', 1140],
    ['Olive branches', 19 * 7],
  ])('instances %s: %i', (name, count) => {
    const batch = one<InstancedMesh>(root, name);
    expect(batch).toBeInstanceOf(InstancedMesh);
    expect(batch.count).toBe(count);
  });

  it('batches the plain boxes into one instanced mesh per material', () => {
    const batches = new Map<string, number>();
    root.traverse((node) => {
      if (node.name.startsWith('Boxes: ')) batches.set(node.name.slice(7), (node as InstancedMesh).count);
    });
    // dark: two carcasses and the display backing; the curtain walls: 11 mullions, 10 transoms
    // and the sill and head of both walls; 19 floor joints; 4 sofa legs; 20 panes.
    expect(Object.fromEntries(batches)).toEqual({
      dark: 3,
      matte: 11 + 10,
      'dark metal': 11 + 10 + 4,
      metal: 11 + 10 + 4,
      'Curtain wall glass': 20,
      'floor joint': 19,
      brass: 4,
    });
    expect((one<InstancedMesh>(root, 'Boxes: Curtain wall glass')).castShadow).toBe(false);
    expect((one<InstancedMesh>(root, 'Boxes: dark')).castShadow).toBe(true);
  });

  it('has six downlights, nine birds, two LED strips with their area lights, and the sky dome', () => {
    expect(byName(root, 'Downlight lens')).toHaveLength(6);
    expect(byName(root, 'Bird')).toHaveLength(9);
    expect(byName(root, 'Opal strip diffuser')).toHaveLength(2);
    const leds = byName(root, 'LED light') as RectAreaLight[];
    expect(leds.map((light) => [light.width, light.height, light.intensity, light.position.y])).toEqual([
      [8.54, 0.022, 12, 4.48],
      [8.54, 0.022, 12, 0.12],
    ]);
    const dome = one<Mesh>(root, 'City skyline');
    expect((dome.geometry as BufferGeometry & { parameters: { radius: number } }).parameters.radius).toBe(195);
    expect(byName(root, 'Right wall horizon triptych')[0].children).toHaveLength(12);
  });

  it('draws the sky dome after every other opaque object, so that it is shaded only where it shows', () => {
    const dome = one<Mesh>(root, 'City skyline');
    const opaque: number[] = [];
    root.traverse((node) => {
      const material = (node as Mesh).material as Material | Material[] | undefined;
      if (!material || node === dome) return;
      if (!(Array.isArray(material) ? material : [material]).some((each) => each.transparent)) opaque.push(node.renderOrder);
    });
    expect(opaque.length).toBeGreaterThan(50);
    expect(Math.max(...opaque)).toBeLessThan(dome.renderOrder);
    expect((dome.material as Material).depthTest).toBe(true);
  });

  it('has the sun with its 2048² shadow map, the hemisphere and the fill light', () => {
    const sun = result.sun;
    expect(sun).toBeInstanceOf(DirectionalLight);
    expect(sun.castShadow).toBe(true);
    expect(sun.shadow.mapSize.toArray()).toEqual([2048, 2048]);
    const camera = sun.shadow.camera;
    expect([camera.left, camera.right, camera.bottom, camera.top, camera.near, camera.far]).toEqual([-10, 10, -8, 8, 0.1, 65]);
    expect([sun.shadow.normalBias, sun.shadow.bias]).toEqual([0.008, -0.00015]);
    expect(sun.position.toArray()).toEqual([-16, 8, -11]);
    expect(one<DirectionalLight>(root, 'Fill').castShadow).toBe(false);
    expect(result.groundY).toBe(0.137);
    expect(result.exposure).toBe(1.04);
    expect(result.shadows).toBe(true);
    expect(result.fog.density).toBe(0.017);
  });

  it('olive tree: 19 branches, 95 twigs, 1140 leaves, leaf blade of 9 rows of 3', () => {
    const leaves = one<InstancedMesh>(root, 'Olive leaves');
    expect(leaves.geometry.getAttribute('position').count).toBe(27);
    expect(leaves.geometry.index!.count).toBe(8 * 4 * 3);
    expect(leaves.instanceColor!.count).toBe(1140);
    // 2 segments per branch and one per twig.
    expect(one<InstancedMesh>(root, 'Olive branches').count).toBe(19 * 2 + 95);
  });

  it('bird-of-paradise: 16 blades of 48 bands of 10 vertices, exactly one tear each on the right half', () => {
    const blades = byName(root, 'Strelitzia blade') as Mesh[];
    expect(blades).toHaveLength(16);
    for (const blade of blades) {
      const position = blade.geometry.getAttribute('position');
      expect(position.count).toBe(48 * 10);
      // Bands share no vertices: a band's lower row repeats the band below's upper row, except
      // where the tear opens.
      const torn: [number, number][] = [];
      for (let half = 0; half < 2; half++) {
        for (let band = 1; band < 24; band++) {
          const lower = (half * 24 + band) * 10;
          const below = (half * 24 + band - 1) * 10 + 5;
          let apart = 0;
          for (let g = 0; g < 5; g++) {
            apart += new Vector3().fromBufferAttribute(position, lower + g).distanceTo(new Vector3().fromBufferAttribute(position, below + g));
          }
          if (apart > 1e-6) torn.push([half, band]);
        }
      }
      expect(torn).toHaveLength(1);
      expect(torn[0][0]).toBe(1);
    }
  });

  it('the upright blades are numbered 0, 4, 8 and 12: they rise more steeply', () => {
    const blades = byName(root, 'Strelitzia blade') as Mesh[];
    const steep = blades.map((blade) => {
      blade.geometry.computeBoundingBox();
      const box = blade.geometry.boundingBox!;
      const size = box.getSize(new Vector3());
      return size.y / Math.hypot(size.x, size.z);
    });
    const ranked = steep.map((value, k) => [value, k] as const).sort((a, b) => b[0] - a[0]);
    expect(ranked.slice(0, 4).map(([, k]) => k).sort((a, b) => a - b)).toEqual([0, 4, 8, 12]);
  });

  it('the default export loads through the page (which Node has not) and fails as a missing file does', async () => {
    await expect(build(ceoOfficeDefinition())).rejects.toThrow('ceo_office: ./assets/Travertine009-Color.webp failed');
  });
});

describe('ceo_office scene: determinism', () => {
  it('the generator draws 1664525 × state + 1013904223 modulo 2³² from seed 1057', () => {
    let state = 1057n;
    const random = new Lcg();
    for (let i = 0; i < 1000; i++) {
      state = (1664525n * state + 1013904223n) % 4294967296n;
      expect(random.next()).toBe(Number(state) / 4294967296);
    }
  });

  it('two builds hash identically over attributes, instance matrices, colours and painted pixels', async () => {
    const [a, b] = await Promise.all([studio(), studio()]);
    expect(hashBuild(a)).toBe(hashBuild(b));
    // The hash sees a change: a moved leaf.
    const leaves = one<InstancedMesh>(b.root, 'Olive leaves');
    leaves.instanceMatrix.array[12] += 0.001;
    expect(hashBuild(a)).not.toBe(hashBuild(b));
  });

  it('flute tints are greys from 0.85 to 1, all different', async () => {
    const flutes = one<InstancedMesh>((await studio()).root, 'Desk acoustic slats');
    const greys = new Set<number>();
    for (let i = 0; i < 148; i++) {
      const colour = new Color();
      flutes.getColorAt(i, colour);
      expect(colour.r).toBe(colour.g);
      expect(colour.r).toBe(colour.b);
      expect(colour.r).toBeGreaterThanOrEqual(0.85);
      expect(colour.r).toBeLessThan(1);
      greys.add(colour.r);
    }
    expect(greys.size).toBe(148);
  });
});

describe('ceo_office scene: looks', () => {
  it('"blue" turns the environment to 0.5 and the hemisphere to 0.7; "gold" restores 1 and 1.28', async () => {
    const result = await studio();
    const hemisphere = result.root.getObjectByName('Hemisphere') as HemisphereLight;
    const fog = result.fog;
    expect([result.environmentIntensity, hemisphere.intensity]).toEqual([1, 1.28]);
    result.look({ lighting: 'blue', led: '#ffdcad' });
    expect([result.environmentIntensity, hemisphere.intensity]).toEqual([0.5, 0.7]);
    expect(result.sun.intensity).toBe(1);
    expect(result.sun.position.toArray()).toEqual([-10, 6, -13]);
    expect(fog.color.getHexString()).toBe('8c93a2');
    result.look({ lighting: 'gold', led: '#ffdcad' });
    expect([result.environmentIntensity, hemisphere.intensity]).toEqual([1, 1.28]);
    expect(result.sun.intensity).toBe(3.5);
    // The fog is recoloured in place, never replaced.
    expect(result.fog).toBe(fog);
    expect(fog.color.getHexString()).toBe('d4bb9b');
    result.look({ lighting: 'day', led: '#ffdcad' });
    expect(result.environmentIntensity).toBe(1.1);
  });

  it('a lighting id the table does not have shows the "gold" lighting', async () => {
    const result = await studio();
    result.look({ lighting: 'blue', led: '#ffdcad' });
    result.look({ lighting: 'sunset', led: '#ffdcad' });
    expect(result.environmentIntensity).toBe(1);
    expect(result.sun.intensity).toBe(3.5);
  });

  it('the LED colour reaches the strips’ glow and both LED lights; they keep their colours until then', async () => {
    const result = await studio();
    const diffuser = (result.root.getObjectByName('Opal strip diffuser') as Mesh).material as MeshStandardMaterial;
    const lights = byName(result.root, 'LED light') as RectAreaLight[];
    expect(diffuser.emissive.getHexString()).toBe('ffdeb1');
    expect(lights.map((light) => light.color.getHexString())).toEqual(['ffdcad', 'ffdcad']);
    result.look({ lighting: 'gold', led: '#ff0000' });
    expect(diffuser.emissive.getHexString()).toBe('ff0000');
    expect(lights.map((light) => light.color.getHexString())).toEqual(['ff0000', 'ff0000']);
    // Both strips share the one diffuser material.
    const diffusers = byName(result.root, 'Opal strip diffuser') as Mesh[];
    expect(diffusers[1].material).toBe(diffusers[0].material);
  });
});

/** A renderer stand-in that records what was visible whenever a pass drew the scene. */
function recordingRenderer(watch: Record<string, Object3D>) {
  const passes: Record<string, boolean>[] = [];
  let target: unknown = null;
  const renderer = {
    autoClear: false,
    xr: { enabled: false },
    shadowMap: { autoUpdate: false },
    state: { buffers: { depth: { setMask: () => {} } }, viewport: () => {} },
    getRenderTarget: () => target,
    setRenderTarget: (next: unknown) => (target = next),
    clear: () => {},
    render: () => {
      passes.push(Object.fromEntries(Object.entries(watch).map(([name, node]) => [name, node.visible])));
    },
  };
  return { renderer: renderer as unknown as WebGLRenderer, passes };
}

describe('ceo_office scene: LED strips', () => {
  it('the strip a material is drawn without gives it nothing: every point of it in the room lies behind that light', async () => {
    const result = await studio();
    result.root.updateMatrixWorld(true);
    // The strips' lights in tree order, as the 3D library numbers them.
    const lights = byName(result.root, 'LED light') as RectAreaLight[];
    expect(lights.map((light) => light.position.y)).toEqual([4.48, 0.12]);
    expect([TOP_STRIP, BOTTOM_STRIP]).toEqual([0, 1]);
    const facing = (light: RectAreaLight) => new Vector3().setFromMatrixColumn(light.matrixWorld, 2).negate();
    const checked: Record<string, number> = {};
    result.root.traverse((node) => {
      const material = (node as Mesh).material as Material | undefined;
      if (!material || !(material.name in LED_REACH)) return;
      expect(areaLightsOf(material), material.name).toBe(LED_REACH[material.name]);
      const left = lights.filter((_, i) => i !== LED_REACH[material.name]);
      // The part of the mesh's bounding box inside the room (within the walls, in front of the
      // back glazing): when all its corners lie behind a light's plane, so does every point of
      // the mesh in the room, the space behind a plane being convex.
      const inside = new Box3().setFromObject(node).intersect(new Box3(new Vector3(-8, -1, -5), new Vector3(7.792, 6, 8)));
      expect(inside.isEmpty(), material.name).toBe(false);
      for (let corner = 0; corner < 8; corner++) {
        const point = new Vector3(
          corner & 1 ? inside.max.x : inside.min.x,
          corner & 2 ? inside.max.y : inside.min.y,
          corner & 4 ? inside.max.z : inside.min.z,
        );
        for (const light of left) {
          expect(facing(light).dot(point.clone().sub(light.getWorldPosition(new Vector3()))), material.name).toBeLessThan(0);
        }
      }
      checked[material.name] = (checked[material.name] ?? 0) + 1;
    });
    expect(Object.keys(checked).sort()).toEqual(['Fabric066', 'Travertine009', 'Warm ivory plaster']);
  });
});

describe('ceo_office scene: mirrors', () => {
  it('each mirror hides the other (the floor mirror also the platform) while it draws, and shows them again', async () => {
    const result = await studio();
    const root = result.root;
    const floor = one<Reflector>(root, 'Floor mirror');
    const desk = one<Reflector>(root, 'Desk-top mirror');
    const watch = {
      floor,
      desk,
      base: one(root, 'Desk platform base'),
      surface: one(root, 'Desk platform surface'),
      desktop: one(root, 'Wood desktop'),
    };
    const scene = new Scene().add(root);
    scene.updateMatrixWorld(true);
    const camera = new PerspectiveCamera(40, 16 / 9, 0.05, 400);
    camera.position.set(2.8, 1.92, 7.3);
    camera.lookAt(-0.35, 1.68, -2.5);
    camera.updateMatrixWorld(true);
    const { renderer, passes } = recordingRenderer(watch);
    const draw = (mirror: Reflector) => mirror.onBeforeRender(renderer, scene, camera, mirror.geometry, mirror.material as Material, null as never);

    draw(floor);
    expect(passes).toEqual([{ floor: false, desk: false, base: false, surface: false, desktop: true }]);
    draw(desk);
    expect(passes[1]).toEqual({ floor: false, desk: false, base: true, surface: true, desktop: true });
    expect(Object.values(watch).every((node) => node.visible)).toBe(true);

    // What was hidden before a pass stays hidden after it.
    watch.base.visible = false;
    draw(floor);
    expect(watch.base.visible).toBe(false);
    expect(watch.desk.visible).toBe(true);
  });

  it('each reflection pass draws the part of its target that the mirror reads at every camera, and little more', async () => {
    const result = await studio();
    const scene = new Scene().add(result.root);
    scene.updateMatrixWorld(true);
    const camera = new PerspectiveCamera(40, 16 / 9, 0.05, 400);
    const mirrors = [
      { mirror: one<Reflector>(result.root, 'Floor mirror'), w: 16, h: 14 },
      { mirror: one<Reflector>(result.root, 'Desk-top mirror'), w: 4.27, h: 1.2 },
    ];
    const share: Record<string, number[]> = { floor: [], desk: [] };
    for (const { pose } of ceoOfficeDefinition().cameras) {
      camera.fov = pose.fov;
      camera.position.set(...pose.position);
      camera.lookAt(...pose.target);
      camera.updateProjectionMatrix();
      camera.updateMatrixWorld(true);
      for (const [k, { mirror, w, h }] of mirrors.entries()) {
        const { renderer } = recordingRenderer({});
        const target = mirror.getRenderTarget();
        let region: number[] | null = null;
        const select = renderer.setRenderTarget;
        renderer.setRenderTarget = (next) => {
          select(next);
          // The region the pass draws is the target's scissor as the pass selects the target.
          if (next === target && target.scissorTest) region = target.scissor.toArray();
        };
        mirror.onBeforeRender(renderer, scene, camera, mirror.geometry, mirror.material as Material, null as never);
        // A camera below the mirror sees its back: no pass (the low camera under the desk top).
        if (camera.position.y < mirror.getWorldPosition(new Vector3()).y) {
          expect(region).toBeNull();
          continue;
        }
        expect(region).not.toBeNull();
        const [x, y, width, height] = region!;
        const textureMatrix = (mirror.material as Material & { uniforms: { textureMatrix: { value: Matrix4 } } }).uniforms.textureMatrix.value;
        // Points of the mirror in the camera's view (a grid over its outline), and the texel each reads.
        let seen = 0;
        for (let i = 0; i <= 40; i++) {
          for (let j = 0; j <= 40; j++) {
            const local = new Vector3((i / 40 - 0.5) * w, (j / 40 - 0.5) * h, 0);
            const world = local.clone().applyMatrix4(mirror.matrixWorld);
            const depth = -world.clone().applyMatrix4(camera.matrixWorldInverse).z;
            const ndc = world.clone().project(camera);
            if (depth < camera.near || Math.abs(ndc.x) > 1 || Math.abs(ndc.y) > 1) continue;
            seen += 1;
            const read = new Vector4(local.x, local.y, 0, 1).applyMatrix4(textureMatrix);
            const u = (read.x / read.w) * target.width;
            const v = (read.y / read.w) * target.height;
            // The texel and its filter neighbours (those inside the target) lie inside the region.
            expect(Math.max(0, u - 1), `${k} u`).toBeGreaterThanOrEqual(x);
            expect(Math.min(target.width, u + 1), `${k} u`).toBeLessThanOrEqual(x + width);
            expect(Math.max(0, v - 1), `${k} v`).toBeGreaterThanOrEqual(y);
            expect(Math.min(target.height, v + 1), `${k} v`).toBeLessThanOrEqual(y + height);
          }
        }
        expect(seen).toBeGreaterThan(0);
        share[k === 0 ? 'floor' : 'desk'].push((width * height) / (target.width * target.height));
      }
    }
    // From these cameras the desk top reads a thin band of its target, the floor its lower part.
    expect(Math.max(...share.desk)).toBeLessThan(0.2);
    expect(Math.max(...share.floor)).toBeLessThan(0.5);
  });

  it('the desk-top mirror draws its reflection at 32 % over the wood, after the contact shadows', async () => {
    const result = await studio();
    const desk = one<Reflector>(result.root, 'Desk-top mirror');
    const material = desk.material as Material & { fragmentShader: string; name: string };
    expect(material.name).toBe('DeskReflector');
    expect(material.fragmentShader).toContain('vec4(base.rgb * color, 0.32)');
    expect([material.transparent, material.depthWrite, desk.renderOrder]).toEqual([true, false, 2]);
    expect([desk.getRenderTarget().width, desk.getRenderTarget().height, desk.getRenderTarget().samples]).toEqual([768, 448, 2]);
    expect(byName(result.root, 'Contact shadow: desk')[0].renderOrder).toBe(1);
  });

  it('dispose releases the environment map, both mirrors’ targets and the sky’s panorama', async () => {
    const result = await studio();
    const root = result.root;
    const released: string[] = [];
    const watch = (name: string, thing: { addEventListener(type: 'dispose', listener: () => void): void }) =>
      thing.addEventListener('dispose', () => released.push(name));
    watch('floor target', one<Reflector>(root, 'Floor mirror').getRenderTarget());
    watch('desk target', one<Reflector>(root, 'Desk-top mirror').getRenderTarget());
    watch('environment', result.environment);
    const sky = one<Mesh>(root, 'City skyline').material as Material & { uniforms: { panorama: { value: Texture } } };
    watch('panorama', sky.uniforms.panorama.value);
    result.dispose();
    expect(released.sort()).toEqual(['desk target', 'environment', 'floor target', 'panorama']);
  });
});

describe('ceo_office scene: birds', () => {
  it('sit at their home x and z at t = 0, drift 0.55 m/s towards +x and are home again after 65.45 s', async () => {
    const result = await studio();
    const birds = byName(result.root, 'Bird');
    const homes = birds.map((bird) => bird.position.clone());
    for (const home of homes) {
      expect(home.x).toBeGreaterThanOrEqual(-19);
      expect(home.x).toBeLessThan(-11);
      expect(home.z).toBeLessThanOrEqual(-25);
    }
    result.animate(0);
    birds.forEach((bird, i) => {
      expect(bird.position.x).toBe(homes[i].x);
      expect(bird.position.z).toBe(homes[i].z);
      expect(bird.position.y).toBeCloseTo(homes[i].y + 0.15 * Math.sin(i), 12);
      expect(bird.scale.y).toBeCloseTo(0.7 + 0.55 * Math.sin(i), 12);
      expect(bird.rotation.z).toBeCloseTo(0.1 * Math.sin(i), 12);
    });
    result.animate(10);
    birds.forEach((bird, i) => expect(bird.position.x - homes[i].x).toBeCloseTo(5.5, 9));
    result.animate(65.45);
    birds.forEach((bird, i) => {
      const drift = bird.position.x - homes[i].x;
      // 36 m at 0.55 m/s: the flight wraps round at 65.4545… s, so at 65.45 s it is within 3 mm.
      expect(Math.min(Math.abs(drift), Math.abs(36 - drift))).toBeLessThan(0.003);
      expect(bird.position.z).toBe(homes[i].z);
    });
    result.animate(36 / 0.55);
    birds.forEach((bird, i) => expect(bird.position.x - homes[i].x).toBeCloseTo(0, 9));
  });

  it('the birds cast no shadows', async () => {
    const result = await studio();
    expect(byName(result.root, 'Bird').every((bird) => !bird.castShadow)).toBe(true);
  });
});

describe('ceo_office scene: a texture file that fails', () => {
  it.each([
    ['./assets/Travertine009-Color.webp'],
    ['./assets/city-panorama.webp'],
  ])('fails with "ceo_office: %s failed", builds nothing and releases what loaded', async (url) => {
    const sources = nodeSources([url]);
    const released: string[] = [];
    const load = sources.loadTexture;
    sources.loadTexture = async (each, manager) => {
      const texture = await load(each, manager);
      texture.addEventListener('dispose', () => released.push(each));
      return texture;
    };
    await expect(buildCeoOffice(sources)).rejects.toThrow(new Error(`ceo_office: ${url} failed`));
    expect(released.sort()).toEqual([...sources.loaded.keys()].sort());
    expect(released).toHaveLength(23);
  });

  it('names the first failing file in file order when several fail', async () => {
    const sources = nodeSources(['./assets/foliage-normal.webp', './assets/Wood028-Color.webp']);
    await expect(buildCeoOffice(sources)).rejects.toThrow('ceo_office: ./assets/Wood028-Color.webp failed');
  });
});
