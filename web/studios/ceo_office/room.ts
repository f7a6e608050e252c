// The room: ceiling, walls, the relief triptych, the display wall with its slats, the LED strips,
// the glass curtain walls, the ceiling raft with its glow, the downlights and the mirrored floor.
import {
  BoxGeometry,
  BufferGeometry,
  CapsuleGeometry,
  Float32BufferAttribute,
  Group,
  InstancedMesh,
  Matrix4,
  Mesh,
  MeshBasicMaterial,
  PlaneGeometry,
  RectAreaLight,
  Vector3,
  type Material,
  type Object3D,
  type Texture,
} from 'three';
import { Reflector } from 'three/examples/jsm/objects/Reflector.js';
import { RectAreaLightUniformsLib } from 'three/examples/jsm/lights/RectAreaLightUniformsLib.js';
import type { Materials } from './materials';
import { BoxBatch, cylinder, lathe, mapUv, mesh, roundedBox, roundedSlab, scaleUv } from './shapes';

export interface Room {
  ledLights: RectAreaLight[];
  floorMirror: Reflector;
}

/** Step 2: the ceiling slab. */
function ceiling(root: Object3D, m: Materials): void {
  // Not one of the batched boxes: it carries its own texture coordinates.
  const geometry = scaleUv(new BoxGeometry(16, 0.22, 14), 8, 7);
  root.add(mesh(geometry, m.ivory, [0, 4.76, 1], 'Main ceiling'));
}

/** Steps 3 and 4: wall carcasses and the plaster walls running on round the corner. */
function walls(root: Object3D, m: Materials, boxes: BoxBatch): void {
  boxes.add(m.dark, [8.7, 4.66, 0.35], [3.65, 2.32, -5.15]);
  boxes.add(m.dark, [0.2, 4.7, 12], [7.98, 2.3, 1]);
  const height = 4.65;
  const wall = (width: number, shift: number) => {
    const geometry = new PlaneGeometry(width, height);
    // One texture repeat per 2 m, continuing from the wall before.
    mapUv(geometry, (u, v) => [(shift + u * width) / 2, (v * height) / 2]);
    return geometry;
  };
  const back = mesh(wall(8.492, 0), m.plaster, [3.546, 2.325, -4.875], 'Back wall');
  root.add(back);
  const right = mesh(wall(12.875, 8.492), m.plaster, [7.792, 2.325, 1.5625], 'Right wall');
  right.rotation.y = -Math.PI / 2;
  root.add(right);
}

/** Step 5: three wooden panels with relief ribbons that run on across them like one horizon. */
function triptych(root: Object3D, m: Materials): void {
  const group = new Group();
  group.name = 'Right wall horizon triptych';
  group.position.set(7.754, 2.52, -2.14);
  group.rotation.y = -Math.PI / 2;
  const ribbons = [m.ribbonA, m.ribbonB, m.brass];
  for (const centre of [-1.445, 0, 1.445]) {
    group.add(mesh(roundedBox(1.38, 1.6, 0.052, 0.014), m.triptychWood, [centre, 0, 0]));
    ribbons.forEach((material, j) => group.add(mesh(ribbon(centre, j), material)));
  }
  root.add(group);
}

function ribbon(centre: number, j: number): BufferGeometry {
  const positions: number[] = [];
  for (let i = 0; i <= 60; i++) {
    const x = centre + 1.38 * (i / 60 - 0.5) * 0.95;
    const yc = 0.21 * Math.sin(1.72 * x + 0.37 * j) + 0.067 * Math.cos(3.1 * x) + 0.25 * (j - 1);
    const ridge = 0.068 + 0.029 * Math.cos(2.7 * x + j);
    positions.push(x, yc - 0.11, 0.037, x, yc - 0.015, 0.037 + ridge, x, yc + 0.11, 0.043);
  }
  const index: number[] = [];
  for (let i = 0; i < 60; i++) {
    for (let band = 0; band < 2; band++) {
      const a = i * 3 + band;
      const b = (i + 1) * 3 + band;
      index.push(a, b, b + 1, a, b + 1, a + 1);
    }
  }
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new Float32BufferAttribute(positions, 3));
  geometry.setIndex(index);
  geometry.computeVertexNormals();
  return geometry;
}

/** Step 6: the display wall's backing, 55 wooden slats and the display bezel. */
function displayWall(root: Object3D, m: Materials, boxes: BoxBatch): void {
  boxes.add(m.dark, [6.06, 4.2, 0.028], [2.85, 2.32, -4.858]);
  const slat = mapUv(roundedBox(0.078, 4.18, 0.054, 0.005, 2), (u, v) => [2 * v, 1 - 0.041 * u]);
  const slats = new InstancedMesh(slat, m.wood028, 55);
  slats.name = 'Display acoustic slats';
  for (let i = 0; i < 55; i++) slats.setMatrixAt(i, new Matrix4().makeTranslation(2.85 + 0.11 * (i - 27), 2.32, -4.82));
  slats.instanceMatrix.needsUpdate = true;
  slats.computeBoundingSphere();
  slats.castShadow = true;
  slats.receiveShadow = true;
  root.add(slats);
  root.add(mesh(roundedBox(5.13, 2.91, 0.145, 0.035), m.darkMetal, [2.85, 2.47, -4.71], 'Display bezel'));
}

/** Step 7: two LED strips grazing the back wall, each with its rectangular area light. */
function ledStrips(root: Object3D, m: Materials): RectAreaLight[] {
  RectAreaLightUniformsLib.init();
  const lights: RectAreaLight[] = [];
  for (const [y, aim] of [
    [4.48, -0.2],
    [0.12, 0.2],
  ] as const) {
    root.add(mesh(roundedBox(8.562, 0.032, 0.048, 0.006), m.darkMetal, [3.65, y, -4.854], 'LED channel'));
    const diffuser = mesh(new CapsuleGeometry(0.008, 8.524, 6, 20), m.ledDiffuser, [3.65, y, -4.829], 'Opal strip diffuser');
    diffuser.rotation.z = Math.PI / 2;
    root.add(diffuser);
    for (const side of [-1, 1]) {
      root.add(mesh(roundedBox(0.011, 0.033, 0.052, 0.003), m.darkMetal, [3.65 + side * 4.276, y, -4.851], 'LED end cap'));
    }
    const light = new RectAreaLight('#ffdcad', 12, 8.54, 0.022);
    light.name = 'LED light';
    light.position.set(3.65, y, -4.827);
    light.lookAt(3.65, y + aim, -4.875);
    root.add(light);
    lights.push(light);
  }
  return lights;
}

/**
 * Step 8: one glass curtain wall running along x (the back wall) or along z (the left wall) from
 * `start`; u is measured along the wall, f into the room. Mullions stand from `firstMullion` on.
 */
function curtainWall(
  m: Materials,
  boxes: BoxBatch,
  start: Vector3,
  alongX: boolean,
  length: number,
  bays: number,
  firstMullion: number,
): void {
  const bay = length / bays;
  const put = (material: Material, u: number, f: number, along: number, height: number, across: number, y: number) => {
    const x = alongX ? start.x + u : start.x + f;
    const z = alongX ? start.z + f : start.z + u;
    const size: [number, number, number] = alongX ? [along, height, across] : [across, height, along];
    boxes.add(material, size, [x, y, z]);
  };
  for (let k = firstMullion; k <= bays; k++) {
    put(m.matte, k * bay, 0, 0.088, 4.65, 0.093, 2.325);
    put(m.darkMetal, k * bay, 0.078, 0.05, 4.65, 0.12, 2.325);
    put(m.metal, k * bay, 0.146, 0.069, 4.65, 0.018, 2.325);
  }
  for (let k = 0; k < bays; k++) {
    const u = (k + 0.5) * bay;
    put(m.glass, u, -0.011, bay - 0.069, 3.69, 0.019, 1.97);
    put(m.glass, u, -0.011, bay - 0.069, 0.709, 0.019, 4.217);
    put(m.matte, u, 0, bay - 0.086, 0.058, 0.084, 3.84);
    put(m.darkMetal, u, 0.065, bay - 0.049, 0.039, 0.096, 3.84);
    put(m.metal, u, 0.119, bay - 0.067, 0.046, 0.014, 3.84);
  }
  put(m.darkMetal, length / 2, 0.016, length, 0.13, 0.19, 0.065);
  put(m.metal, length / 2, 0.04, length, 0.018, 0.22, 0.139);
  put(m.darkMetal, length / 2, 0.018, length, 0.068, 0.2, 4.616);
  put(m.metal, length / 2, 0.05, length, 0.012, 0.22, 4.577);
}

/** Step 9: the acoustic ceiling raft and the glow round it. */
function ceilingRaft(root: Object3D, m: Materials, glow: Texture): void {
  root.add(mesh(roundedSlab(8.86, 0.19, 4.34, 0.73, 0.02), m.darkMetal, [-0.5, 4.56, -1.05], 'Raft top'));
  root.add(mesh(roundedSlab(9.12, 0.025, 4.6, 0.83, 0.008), m.metal, [-0.5, 4.475, -1.05], 'Raft band'));
  root.add(mesh(roundedSlab(9.18, 0.096, 4.66, 0.86, 0.021), m.fabric, [-0.5, 4.421, -1.05], 'Acoustic ceiling raft'));
  const plane = new Mesh(
    new PlaneGeometry(10.96, 6.32),
    new MeshBasicMaterial({ name: 'raft glow', map: glow, transparent: true, opacity: 0.75, depthWrite: false }),
  );
  plane.name = 'Raft glow';
  plane.position.set(-0.5, 4.644, -1.05);
  plane.rotation.x = Math.PI / 2;
  root.add(plane);
}

/** Step 10: six decorative downlights. */
function downlights(root: Object3D, m: Materials): void {
  const ring: [number, number][] = [
    [0.046, 0.003],
    [0.053, -0.007],
    [0.061, -0.008],
    [0.067, -0.004],
    [0.068, 0.003],
  ];
  for (const x of [-3.75, -0.5, 2.75]) {
    for (const z of [-2.83, 0.72]) {
      root.add(mesh(lathe(ring), m.metal, [x, 4.374, z], 'Downlight trim'));
      root.add(mesh(cylinder(0.051, 0.051, 0.004), m.darkMetal, [x, 4.37, z], 'Downlight disc'));
      root.add(mesh(cylinder(0.034, 0.034, 0.002), m.downlightLens, [x, 4.367, z], 'Downlight lens'));
    }
  }
}

/** Step 11: the floor mirror, the travertine floor over it and the joints. */
function floor(root: Object3D, m: Materials, boxes: BoxBatch): Reflector {
  const mirror = new Reflector(new PlaneGeometry(16, 14), {
    textureWidth: 768,
    textureHeight: 448,
    color: '#9d9588',
    multisample: 2,
    clipBias: 0.004,
  });
  mirror.name = 'Floor mirror';
  mirror.position.set(0, -0.013, 1);
  mirror.rotation.x = -Math.PI / 2;
  root.add(mirror);
  const stone = mesh(new PlaneGeometry(16, 14), m.travertine, [0, 0, 1], 'Travertine floor');
  stone.rotation.x = -Math.PI / 2;
  root.add(stone);
  for (let x = -8; x <= 8; x += 2) boxes.add(m.floorJoint, [0.009, 0.003, 14], [x, 0.002, 1]);
  for (let k = 0; k <= 9; k++) boxes.add(m.floorJoint, [16, 0.003, 0.008], [0, 0.002, -6 + 1.6 * k]);
  return mirror;
}

/** Steps 2 to 11 of the build. */
export function buildRoom(root: Object3D, m: Materials, boxes: BoxBatch, glow: Texture): Room {
  ceiling(root, m);
  walls(root, m, boxes);
  triptych(root, m);
  displayWall(root, m, boxes);
  const ledLights = ledStrips(root, m);
  curtainWall(m, boxes, new Vector3(-8, 0, -5), true, 7.3, 4, 0);
  curtainWall(m, boxes, new Vector3(-8, 0, -5), false, 13, 6, 1);
  ceilingRaft(root, m, glow);
  downlights(root, m);
  const floorMirror = floor(root, m, boxes);
  return { ledLights, floorMirror };
}
