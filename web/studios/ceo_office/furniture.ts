// Furniture and props: contact shadows, the desk platform, the desk with its glossy top and
// fluted body, the things on the desk, and the lounge corner.
import {
  CapsuleGeometry,
  CatmullRomCurve3,
  Color,
  InstancedMesh,
  Matrix4,
  Mesh,
  MeshBasicMaterial,
  PlaneGeometry,
  Quaternion,
  ShapeGeometry,
  type ShaderMaterial,
  TubeGeometry,
  Vector3,
  type Object3D,
} from 'three';
import { Reflector } from 'three/examples/jsm/objects/Reflector.js';
import type { Materials } from './materials';
import { paintContactShadow, type CanvasFactory } from './painted';
import type { Lcg } from './random';
import {
  BoxBatch,
  cylinder,
  lathe,
  mapUv,
  mesh,
  roundedBox,
  roundedRectPerimeter,
  roundedRectPoint,
  roundedRectShape,
  roundedSlab,
  scaleUv,
} from './shapes';

/** The desk-top mirror's program: the reflection times the colour, drawn at 32 % over the wood. */
export const DeskReflectorShader = {
  name: 'DeskReflector',
  uniforms: {
    color: { value: null },
    tDiffuse: { value: null },
    textureMatrix: { value: null },
  },
  vertexShader: /* glsl */ `
    uniform mat4 textureMatrix;
    varying vec4 vUv;
    #include <common>
    #include <logdepthbuf_pars_vertex>
    void main() {
      vUv = textureMatrix * vec4(position, 1.0);
      gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
      #include <logdepthbuf_vertex>
    }`,
  fragmentShader: /* glsl */ `
    uniform vec3 color;
    uniform sampler2D tDiffuse;
    varying vec4 vUv;
    #include <logdepthbuf_pars_fragment>
    void main() {
      #include <logdepthbuf_fragment>
      vec4 base = texture2DProj(tDiffuse, vUv);
      gl_FragColor = vec4(base.rgb * color, 0.32);
      #include <tonemapping_fragment>
      #include <colorspace_fragment>
    }`,
};

export interface Furniture {
  platform: Mesh[];
  deskMirror: Reflector;
  flutes: InstancedMesh;
}

/** Step 1: soft contact shadows, flat on the floor (or the platform), drawn after the floor. */
function contactShadows(root: Object3D, canvas: CanvasFactory): void {
  const shadows: [string, [number, number, number], number, number, number, number][] = [
    ['desk platform', [-0.5, 0.008, -1.42], 5.5, 3.06, 0.31, 0.25],
    ['desk', [-0.52, 0.14, -1.3], 3.9, 0.91, 0.34, 0.23],
    ['sofa', [-5.75, 0.008, -2.34], 2.1, 0.84, 0.13, 0.45],
    ['olive tree', [-3.45, 0.008, -4.25], 0.51, 0.51, 0.25, 0.24],
    ['bird-of-paradise', [6.3, 0.008, -3.92], 0.59, 0.59, 0.29, 0.26],
  ];
  for (const [under, [x, y, z], w, d, corner, spread] of shadows) {
    const material = new MeshBasicMaterial({
      name: 'contact shadow',
      map: paintContactShadow(canvas, w, d, corner, spread),
      transparent: true,
      opacity: 0.59,
      depthWrite: false,
    });
    const plane = new Mesh(new PlaneGeometry(w + 2 * spread, d + 2 * spread), material);
    plane.name = `Contact shadow: ${under}`;
    plane.position.set(x, y, z);
    plane.rotation.x = -Math.PI / 2;
    plane.renderOrder = 1;
    root.add(plane);
  }
}

/** Step 2: the two slabs of the desk platform; its top, at 0.137 m, is the presenter's ground. */
function platform(root: Object3D, m: Materials): Mesh[] {
  const slab = (w: number, h: number, d: number, c: number, e: number) => scaleUv(roundedSlab(w, h, d, c, e), w / 2, d / 2);
  const base = mesh(slab(5.55, 0.105, 3.12, 0.34, 0.014), m.wood066, [-0.5, 0.055, -1.42], 'Desk platform base');
  const surface = mesh(slab(5.62, 0.043, 3.19, 0.36, 0.009), m.wood066, [-0.5, 0.115, -1.42], 'Desk platform surface');
  root.add(base, surface);
  return [base, surface];
}

/** Step 3: the desk-top mirror. */
function deskMirror(root: Object3D): Reflector {
  const mirror = new Reflector(new ShapeGeometry(roundedRectShape(4.27, 1.2, 0.46), 24), {
    textureWidth: 768,
    textureHeight: 448,
    multisample: 2,
    clipBias: 0.002,
    color: '#ffffff',
    shader: DeskReflectorShader,
  });
  mirror.name = 'Desk-top mirror';
  const material = mirror.material as ShaderMaterial;
  material.transparent = true;
  material.depthWrite = false;
  mirror.position.set(-0.52, 1.2585, -1.3);
  mirror.rotation.x = -Math.PI / 2;
  mirror.renderOrder = 2;
  root.add(mirror);
  return mirror;
}

/** Step 4: the desk; the flutes' tints are drawn from the generator. */
function desk(root: Object3D, m: Materials, random: Lcg): InstancedMesh {
  const at = (y: number): [number, number, number] => [-0.52, y, -1.3];
  root.add(mesh(roundedSlab(3.92, 0.18, 0.93, 0.35, 0.017), m.dark, at(0.23), 'Desk plinth'));
  root.add(mesh(roundedSlab(3.94, 0.018, 0.95, 0.36, 0.004), m.brass, at(0.33), 'Desk lower band'));
  root.add(mesh(roundedSlab(4.06, 0.81, 1.04, 0.39, 0.015), m.wood066, at(0.745), 'Desk body'));
  const flute = mapUv(cylinder(0.032, 0.032, 0.784, 16), (u, v) => [0.39 * v, 1 - 0.1 * u]);
  const flutes = new InstancedMesh(flute, m.wood028, 148);
  flutes.name = 'Desk acoustic slats';
  const perimeter = roundedRectPerimeter(4.06, 1.04, 0.39);
  const tint = new Color();
  for (let i = 0; i < 148; i++) {
    const [x, z] = roundedRectPoint(4.06, 1.04, 0.39, (i * perimeter) / 148);
    flutes.setMatrixAt(i, new Matrix4().makeTranslation(-0.52 + x, 0.747, -1.3 + z));
    const grey = 0.85 + 0.15 * random.next();
    flutes.setColorAt(i, tint.setRGB(grey, grey, grey));
  }
  flutes.instanceMatrix.needsUpdate = true;
  flutes.instanceColor!.needsUpdate = true;
  flutes.computeBoundingSphere();
  flutes.castShadow = true;
  flutes.receiveShadow = true;
  root.add(flutes);
  root.add(mesh(roundedSlab(4.17, 0.029, 1.11, 0.425, 0.006), m.brass, at(1.113), 'Desk upper band'));
  const top = scaleUv(roundedSlab(4.27, 0.14, 1.2, 0.46, 0.023), 4.27 / 2, 1.2 / 2);
  root.add(mesh(top, m.wood066, at(1.187), 'Wood desktop'));
  return flutes;
}

/** Step 5: laptop, desk lamp and a glass of water. */
function deskObjects(root: Object3D, m: Materials): void {
  root.add(mesh(roundedBox(0.55, 0.028, 0.34, 0.012), m.darkMetal, [-0.86, 1.273, -1.31], 'Laptop base'));
  const lid = mesh(roundedBox(0.52, 0.315, 0.022, 0.01), m.dark, [-0.86, 1.4, -1.47], 'Laptop lid');
  const screen = mesh(roundedBox(0.493, 0.287, 0.004, 0.002), m.screen, [-0.86, 1.4, -1.455], 'Laptop screen');
  lid.rotation.x = -0.3;
  screen.rotation.x = -0.3;
  root.add(lid, screen);

  root.add(
    mesh(
      lathe([
        [0, 0],
        [0.087, 0],
        [0.096, 0.008],
        [0.092, 0.021],
        [0.075, 0.03],
        [0.022, 0.031],
      ]),
      m.darkMetal,
      [0.56, 1.257, -1.33],
      'Lamp base',
    ),
  );
  const arm = new CatmullRomCurve3(
    [new Vector3(0.56, 1.285, -1.33), new Vector3(0.56, 1.48, -1.33), new Vector3(0.555, 1.585, -1.355), new Vector3(0.54, 1.65, -1.49)],
    false,
    'centripetal',
  );
  root.add(mesh(new TubeGeometry(arm, 28, 0.009, 12, false), m.darkMetal, [0, 0, 0], 'Lamp arm'));
  const head = mesh(new CapsuleGeometry(0.019, 0.065, 6, 16), m.dark, [0.538, 1.659, -1.52], 'Lamp head');
  head.quaternion.copy(new Quaternion().setFromUnitVectors(new Vector3(0, 1, 0), arm.getTangentAt(1).normalize()));
  root.add(head);

  root.add(
    mesh(
      lathe([
        [0, 0],
        [0.042, 0],
        [0.045, 0.007],
        [0.052, 0.168],
        [0.051, 0.174],
        [0.048, 0.174],
        [0.047, 0.167],
        [0.04, 0.014],
        [0, 0.014],
      ]),
      m.glassware,
      [-1.88, 1.257, -1.26],
      'Glass',
    ),
  );
  root.add(mesh(cylinder(0.045, 0.04, 0.078), m.water, [-1.88, 1.309, -1.26], 'Water'));
}

/** Step 6: the sofa (its legs join the box batches) and the side table. */
function lounge(root: Object3D, m: Materials, boxes: BoxBatch): void {
  for (const x of [-6.65, -4.85]) for (const z of [-2.7, -1.93]) boxes.add(m.brass, [0.065, 0.37, 0.065], [x, 0.21, z]);
  root.add(mesh(roundedSlab(2.26, 0.12, 1, 0.1, 0.018), m.walnut, [-5.75, 0.38, -2.34], 'Sofa base'));
  const piping = new CatmullRomCurve3(
    Array.from({ length: 100 }, (_, i) => {
      const [x, z] = roundedRectPoint(0.737, 0.928, 0.12, (i * roundedRectPerimeter(0.737, 0.928, 0.12)) / 100);
      return new Vector3(x, 0, z);
    }),
    true,
  );
  for (const x of [-6.5, -5.748, -4.996]) {
    root.add(mesh(roundedSlab(0.748, 0.205, 0.94, 0.13, 0.048), m.upholstery, [x, 0.53, -2.31], 'Seat cushion'));
    root.add(mesh(new TubeGeometry(piping, 120, 0.004, 6, true), m.piping, [x, 0.586, -2.31], 'Seat piping'));
    const back = mesh(roundedSlab(0.748, 0.18, 0.59, 0.12, 0.044), m.upholstery, [x, 0.81, -2.74], 'Back cushion');
    back.rotation.x = 1.68;
    root.add(back);
  }
  root.add(
    mesh(
      lathe([
        [0, 0.01],
        [0.22, 0.01],
        [0.22, 0.024],
        [0.19, 0.036],
        [0.067, 0.065],
        [0.039, 0.12],
        [0.037, 0.53],
        [0.072, 0.585],
        [0.17, 0.592],
      ]),
      m.brass,
      [-4.12, 0, -2.9],
      'Side table pedestal',
    ),
  );
  root.add(
    mesh(
      lathe([
        [0, 0],
        [0.4, 0],
        [0.427, 0.006],
        [0.433, 0.017],
        [0.43, 0.04],
        [0.414, 0.05],
        [0, 0.05],
      ]),
      m.stone,
      [-4.12, 0.59, -2.9],
      'Side table top',
    ),
  );
}

/** Steps 1 to 6 of the furniture. */
export function buildFurniture(root: Object3D, m: Materials, boxes: BoxBatch, canvas: CanvasFactory, random: Lcg): Furniture {
  contactShadows(root, canvas);
  const slabs = platform(root, m);
  const mirror = deskMirror(root);
  const flutes = desk(root, m, random);
  deskObjects(root, m);
  lounge(root, m, boxes);
  return { platform: slabs, deskMirror: mirror, flutes };
}
