// The plants: an olive tree in a clay pot and a bird-of-paradise with torn-edged blades.
import {
  BufferGeometry,
  CatmullRomCurve3,
  Color,
  Euler,
  Float32BufferAttribute,
  InstancedMesh,
  Matrix4,
  Quaternion,
  TubeGeometry,
  Vector3,
  type Object3D,
} from 'three';
import type { Materials } from './materials';
import type { Lcg } from './random';
import { cylinder, lathe, mesh, segmentMatrix } from './shapes';

const POT_PROFILE: [number, number][] = [
  [0.25, 0.01],
  [0.29, 0.025],
  [0.32, 0.08],
  [0.36, 0.21],
  [0.39, 0.45],
  [0.397, 0.64],
  [0.393, 0.681],
  [0.383, 0.695],
  [0.365, 0.69],
  [0.36, 0.67],
  [0.357, 0.63],
];

/** A pot of scale s standing on the floor at (x, z), with its soil disc. */
function pot(root: Object3D, m: Materials, x: number, z: number, s: number): void {
  const shell = mesh(lathe(POT_PROFILE), m.pot, [x, 0, z], 'Pot');
  shell.scale.setScalar(s);
  root.add(shell);
  root.add(mesh(cylinder(0.372 * s, 0.372 * s, 0.018), m.soil, [x, 0.687 * s, z], 'Soil'));
}

/** The olive leaf: a bent blade of 9 rows of 3 vertices. */
export function leafGeometry(): BufferGeometry {
  const positions: number[] = [];
  const uvs: number[] = [];
  for (let i = 0; i <= 8; i++) {
    const t = i / 8;
    const w = 0.015 + 0.985 * Math.sin(Math.PI * t) ** 0.86;
    const b = 0.75 * t * t;
    const y = 2 * t - 1;
    positions.push(-w, y, b, 0, y, b + 0.28 * w, w, y, b);
    uvs.push(0, t, 0.5, t, 1, t);
  }
  const index: number[] = [];
  for (let i = 0; i < 8; i++) {
    for (let c = 0; c < 2; c++) {
      const a = i * 3 + c;
      const up = a + 3;
      index.push(a, a + 1, up + 1, a, up + 1, up);
    }
  }
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new Float32BufferAttribute(positions, 3));
  geometry.setAttribute('uv', new Float32BufferAttribute(uvs, 2));
  geometry.setIndex(index);
  geometry.computeVertexNormals();
  return geometry;
}

export interface OliveTree {
  leaves: InstancedMesh;
  segments: InstancedMesh;
  branches: number;
  twigs: number;
}

function oliveTree(root: Object3D, m: Materials, random: Lcg): OliveTree {
  const s = 0.98;
  const o = (x: number, y: number, z: number) => new Vector3(-3.45 + s * x, s * y, -4.25 + s * z);
  pot(root, m, -3.45, -4.25, s);
  const trunk = new CatmullRomCurve3([o(0, 0.65, 0), o(-0.06, 0.96, 0.04), o(0.035, 1.28, 0.012), o(0.08, 1.58, -0.045), o(0.01, 1.86, -0.02)]);
  root.add(mesh(new TubeGeometry(trunk, 28, 0.038 * s, 12, false), m.branch, [0, 0, 0], 'Olive trunk'));

  const segments: Matrix4[] = [];
  const leaves: { matrix: Matrix4; tint: Color }[] = [];
  let twigs = 0;
  const rotation = new Euler(0, 0, 0, 'YXZ');
  for (let k = 0; k < 19; k++) {
    const theta = 2.399 * k;
    const spread = 0.36 + 0.39 * random.next();
    const height = 1.92 + 0.95 * random.next();
    const tx = spread * Math.cos(theta);
    const tz = spread * Math.sin(theta);
    const start = trunk.getPointAt(0.32 + 0.53 * random.next());
    const elbow = o(0.6 * tx, height - 0.31, 0.46 * tz);
    const tip = o(tx, height, tz);
    segments.push(segmentMatrix(start, elbow, 0.021 * s), segmentMatrix(elbow, tip, 0.014 * s));
    for (let t = 0; t < 5; t++) {
      const zeta = theta + 0.79 * (t - 2);
      const length = 0.23 + 0.16 * random.next();
      const rise = 0.3 * (random.next() - 0.36);
      segments.push(segmentMatrix(tip, o(tx + length * Math.cos(zeta), height + rise, tz + length * Math.sin(zeta)), 0.0045 * s));
      twigs++;
      for (let j = 0; j < 12; j++) {
        const side = j % 2 === 0 ? -1 : 1;
        const kappa = (j + 0.5) / 12;
        const position = o(
          tx + kappa * length * Math.cos(zeta) - 0.034 * side * Math.sin(zeta),
          height + kappa * rise,
          tz + kappa * length * Math.sin(zeta) + 0.034 * side * Math.cos(zeta),
        );
        rotation.set(0.5 + 0.55 * random.next(), zeta + 0.8 * side, 0);
        rotation.z = side * (0.6 + 0.7 * random.next());
        const f = 0.68 + 0.55 * random.next();
        const matrix = new Matrix4().compose(
          position,
          new Quaternion().setFromEuler(rotation),
          new Vector3(f * 0.016 * s, f * 0.06 * s, f * 0.02 * s),
        );
        const h = 0.17 + 0.04 * random.next();
        const sat = 0.12 + 0.16 * random.next();
        const light = 0.54 + 0.25 * random.next();
        leaves.push({ matrix, tint: new Color().setHSL(h, sat, light) });
      }
    }
  }
  const leafMesh = new InstancedMesh(leafGeometry(), m.foliage, leaves.length);
  leafMesh.name = 'Olive leaves';
  leaves.forEach(({ matrix, tint }, i) => {
    leafMesh.setMatrixAt(i, matrix);
    leafMesh.setColorAt(i, tint);
  });
  const segmentMesh = new InstancedMesh(cylinder(0.7, 1, 1, 8), m.branch, segments.length);
  segmentMesh.name = 'Olive branches';
  segments.forEach((matrix, i) => segmentMesh.setMatrixAt(i, matrix));
  for (const batch of [leafMesh, segmentMesh]) {
    batch.instanceMatrix.needsUpdate = true;
    if (batch.instanceColor) batch.instanceColor.needsUpdate = true;
    batch.computeBoundingSphere();
    batch.castShadow = true;
    batch.receiveShadow = true;
    root.add(batch);
  }
  return { leaves: leafMesh, segments: segmentMesh, branches: 19, twigs };
}

/** Rows of a bird-of-paradise blade (the points run K = 0 … 24). */
export const BLADE_ROWS = 24;

export interface BirdOfParadise {
  blades: BufferGeometry[];
  /** The band index (row) of each blade's tear, on the half p = +1. */
  tears: number[];
  upright: number[];
}

function birdOfParadise(root: Object3D, m: Materials, random: Lcg): BirdOfParadise {
  const s = 1.11;
  pot(root, m, 6.3, -3.92, s);
  const result: BirdOfParadise = { blades: [], tears: [], upright: [] };
  const up = new Vector3(0, 1, 0);
  for (let k = 0; k < 16; k++) {
    const theta = 2.399 * k + 0.22 * Math.sin(k);
    const reach = 0.35 + 0.33 * random.next();
    const base = new Vector3(6.3 + 0.13 * Math.cos(theta), 0.74, -3.92 + 0.1 * Math.sin(theta));
    const out = new Vector3(Math.cos(theta), 0, Math.sin(theta));
    const side = new Vector3(-Math.sin(theta), 0, Math.cos(theta));
    const upright = k % 4 === 0;
    if (upright) result.upright.push(k);
    const tip = base
      .clone()
      .addScaledVector(out, upright ? 0.22 : reach)
      .addScaledVector(up, 0.62 + 0.61 * random.next());
    const radius = 0.013 + 0.006 * random.next();
    const middle = base.clone().lerp(tip, 0.55).addScaledVector(out, -0.055);
    const stalk = new CatmullRomCurve3([base, middle, tip]);
    root.add(mesh(new TubeGeometry(stalk, 12, radius, 8, false), m.stalk, [0, 0, 0], 'Strelitzia stalk'));

    const length = 0.77 + 0.55 * random.next();
    const halfWidth = 0.12 + 0.105 * random.next();
    const tear = 9 + Math.floor(10 * random.next());
    result.tears.push(tear);
    const point = (f: number, g: number, p: number, extraSink: number): Vector3 => {
      const h = halfWidth * Math.sin(Math.PI * f) ** 0.72;
      const sink = h * g * (0.21 + 0.19 * f) + 0.014 * Math.sin(21 * f + k) * g * g + extraSink;
      return tip
        .clone()
        .addScaledVector(out, length * ((upright ? 0.28 : 0.5) * f + 0.27 * f * f))
        .addScaledVector(up, length * ((upright ? 1.26 : 1.04) * f - 0.53 * f ** 3) - sink)
        .addScaledVector(side, p * g * h + 0.028 * Math.sin(Math.PI * f));
    };
    const positions: number[] = [];
    const uvs: number[] = [];
    const index: number[] = [];
    for (const p of [-1, 1]) {
      for (let band = 0; band < BLADE_ROWS; band++) {
        const first = positions.length / 3;
        for (let row = 0; row < 2; row++) {
          const f = (band + row) / BLADE_ROWS;
          for (let column = 0; column <= 4; column++) {
            const g = column / 4;
            // The lower row of the torn band sinks further, which opens the tear.
            const extra = p === 1 && band === tear && row === 0 ? 0.036 * g * g : 0;
            const at = point(f, g, p, extra);
            positions.push(at.x, at.y, at.z);
            uvs.push(0.5 + 0.5 * p * g, f);
          }
        }
        for (let column = 0; column < 4; column++) {
          const a = first + column;
          const b = a + 5;
          index.push(a, a + 1, b + 1, a, b + 1, b);
        }
      }
    }
    const blade = new BufferGeometry();
    blade.setAttribute('position', new Float32BufferAttribute(positions, 3));
    blade.setAttribute('uv', new Float32BufferAttribute(uvs, 2));
    blade.setIndex(index);
    blade.computeVertexNormals();
    root.add(mesh(blade, m.foliage, [0, 0, 0], 'Strelitzia blade'));
    result.blades.push(blade);
  }
  return result;
}

export interface Plants {
  olive: OliveTree;
  birdOfParadise: BirdOfParadise;
}

/** Step 7: the olive tree, then the bird-of-paradise (their random draws in that order). */
export function buildPlants(root: Object3D, m: Materials, random: Lcg): Plants {
  const olive = oliveTree(root, m, random);
  const bop = birdOfParadise(root, m, random);
  return { olive, birdOfParadise: bop };
}
