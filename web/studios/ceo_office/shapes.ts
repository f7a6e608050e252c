// The shapes the studio is made of: rounded slabs, rounded boxes, lathes and cylinders, outlines of
// rounded rectangles, and batches of plain boxes drawn as one instanced mesh per material.
import {
  BoxGeometry,
  BufferGeometry,
  CylinderGeometry,
  ExtrudeGeometry,
  InstancedMesh,
  LatheGeometry,
  Matrix4,
  Mesh,
  Quaternion,
  Shape,
  Vector2,
  Vector3,
  type Material,
  type Object3D,
} from 'three';
import { RoundedBoxGeometry } from 'three/examples/jsm/geometries/RoundedBoxGeometry.js';

/** A w × d rounded rectangle centred on the origin of the shape plane. */
export function roundedRectShape(w: number, d: number, corner: number): Shape {
  const c = Math.max(1e-4, Math.min(corner, w / 2, d / 2));
  const x = w / 2;
  const y = d / 2;
  const shape = new Shape();
  shape.moveTo(-x + c, -y);
  shape.lineTo(x - c, -y);
  shape.absarc(x - c, -y + c, c, -Math.PI / 2, 0, false);
  shape.lineTo(x, y - c);
  shape.absarc(x - c, y - c, c, 0, Math.PI / 2, false);
  shape.lineTo(-x + c, y);
  shape.absarc(-x + c, y - c, c, Math.PI / 2, Math.PI, false);
  shape.lineTo(-x, -y + c);
  shape.absarc(-x + c, -y + c, c, Math.PI, Math.PI * 1.5, false);
  return shape;
}

/**
 * Rounded slab: a w × d rounded rectangle (corner c) extruded upwards to height h with a bevel of
 * e on every edge, centred on its origin, with planar texture coordinates: top and bottom faces
 * (x/w + ½, z/d + ½), faces along z (x/w + ½, y/h + ½), faces along x (z/d + ½, y/h + ½).
 */
export function roundedSlab(w: number, h: number, d: number, c: number, e: number): BufferGeometry {
  const shape = roundedRectShape(w - 2 * e, d - 2 * e, Math.max(c - e, 1e-4));
  const geometry = new ExtrudeGeometry(shape, {
    depth: Math.max(h - 2 * e, 1e-4),
    bevelEnabled: e > 0,
    bevelThickness: e,
    bevelSize: e,
    bevelOffset: 0,
    bevelSegments: 4,
    curveSegments: 18,
  });
  // The shape lies in x/y and is extruded along z: turn it so that the extrusion rises along y.
  geometry.rotateX(-Math.PI / 2);
  geometry.translate(0, -(h / 2 - e), 0);
  geometry.computeVertexNormals();
  const position = geometry.getAttribute('position');
  const normal = geometry.getAttribute('normal');
  const uv = geometry.getAttribute('uv');
  for (let i = 0; i < position.count; i++) {
    const x = position.getX(i);
    const y = position.getY(i);
    const z = position.getZ(i);
    const nx = Math.abs(normal.getX(i));
    const ny = Math.abs(normal.getY(i));
    const nz = Math.abs(normal.getZ(i));
    if (ny >= nx && ny >= nz) uv.setXY(i, x / w + 0.5, z / d + 0.5);
    else if (nz >= nx) uv.setXY(i, x / w + 0.5, y / h + 0.5);
    else uv.setXY(i, z / d + 0.5, y / h + 0.5);
  }
  uv.needsUpdate = true;
  return geometry;
}

/** The rounded-box add-on with 3 segments unless said otherwise. */
export function roundedBox(w: number, h: number, d: number, radius: number, segments = 3): BufferGeometry {
  return new RoundedBoxGeometry(w, h, d, segments, radius);
}

/** A surface of revolution of (radius, height) points with 64 segments. */
export function lathe(profile: readonly (readonly [number, number])[]): BufferGeometry {
  return new LatheGeometry(profile.map(([r, y]) => new Vector2(r, y)), 64);
}

export function cylinder(top: number, bottom: number, height: number, sides = 40): BufferGeometry {
  return new CylinderGeometry(top, bottom, height, sides);
}

/** Multiplies the texture coordinates of a geometry. */
export function scaleUv(geometry: BufferGeometry, su: number, sv: number): BufferGeometry {
  const uv = geometry.getAttribute('uv');
  for (let i = 0; i < uv.count; i++) uv.setXY(i, uv.getX(i) * su, uv.getY(i) * sv);
  uv.needsUpdate = true;
  return geometry;
}

/** Rewrites the texture coordinates of a geometry through `turn` (u, v) → [u', v']. */
export function mapUv(geometry: BufferGeometry, turn: (u: number, v: number) => [number, number]): BufferGeometry {
  const uv = geometry.getAttribute('uv');
  for (let i = 0; i < uv.count; i++) {
    const [u, v] = turn(uv.getX(i), uv.getY(i));
    uv.setXY(i, u, v);
  }
  uv.needsUpdate = true;
  return geometry;
}

/** A mesh that casts and receives shadows, placed at `position`. */
export function mesh(
  geometry: BufferGeometry,
  material: Material,
  position: readonly [number, number, number] = [0, 0, 0],
  name = '',
): Mesh {
  const result = new Mesh(geometry, material);
  result.position.set(position[0], position[1], position[2]);
  result.castShadow = true;
  result.receiveShadow = true;
  if (name) result.name = name;
  return result;
}

/**
 * A point at arc length `s` (taken modulo the perimeter) round the outline of a w × d rounded
 * rectangle with corner c, centred on the origin in the x/z plane; the walk starts at the middle
 * of the +z edge and runs towards +x.
 */
export function roundedRectPoint(w: number, d: number, c: number, s: number): [number, number] {
  const sx = w - 2 * c;
  const sz = d - 2 * c;
  const arc = (Math.PI / 2) * c;
  const perimeter = 2 * sx + 2 * sz + 4 * arc;
  let t = ((s % perimeter) + perimeter) % perimeter;
  // Pieces in walking order: half front edge, corner, right edge, corner, back edge, corner,
  // left edge, corner, other half of the front edge.
  const corner = (cx: number, cz: number, from: number, along: number): [number, number] => {
    const angle = from + along / c;
    return [cx + c * Math.cos(angle), cz + c * Math.sin(angle)];
  };
  const pieces: [number, (a: number) => [number, number]][] = [
    [sx / 2, (a) => [a, d / 2]],
    [arc, (a) => corner(sx / 2, sz / 2, Math.PI / 2, -a)],
    [sz, (a) => [w / 2, sz / 2 - a]],
    [arc, (a) => corner(sx / 2, -sz / 2, 0, -a)],
    [sx, (a) => [sx / 2 - a, -d / 2]],
    [arc, (a) => corner(-sx / 2, -sz / 2, -Math.PI / 2, -a)],
    [sz, (a) => [-w / 2, -sz / 2 + a]],
    [arc, (a) => corner(-sx / 2, sz / 2, Math.PI, -a)],
    [sx / 2, (a) => [-sx / 2 + a, d / 2]],
  ];
  for (const [length, at] of pieces) {
    if (t <= length) return at(t);
    t -= length;
  }
  return [0, d / 2];
}

export function roundedRectPerimeter(w: number, d: number, c: number): number {
  return 2 * (w - 2 * c) + 2 * (d - 2 * c) + 2 * Math.PI * c;
}

const UP = new Vector3(0, 1, 0);

/**
 * Plain boxes collected per material and drawn as one instanced mesh of a unit cube per material;
 * such a mesh casts shadows unless its material is transparent, and always receives them.
 */
export class BoxBatch {
  private readonly boxes = new Map<Material, Matrix4[]>();

  add(
    material: Material,
    size: readonly [number, number, number],
    position: readonly [number, number, number],
    rotation: Quaternion = new Quaternion(),
  ): void {
    const matrix = new Matrix4().compose(
      new Vector3(position[0], position[1], position[2]),
      rotation,
      new Vector3(size[0], size[1], size[2]),
    );
    const list = this.boxes.get(material);
    if (list) list.push(matrix);
    else this.boxes.set(material, [matrix]);
  }

  /** Adds one instanced mesh per material under `parent`. */
  finish(parent: Object3D): InstancedMesh[] {
    const meshes: InstancedMesh[] = [];
    for (const [material, matrices] of this.boxes) {
      const batch = new InstancedMesh(new BoxGeometry(1, 1, 1), material, matrices.length);
      batch.name = `Boxes: ${material.name}`;
      matrices.forEach((matrix, i) => batch.setMatrixAt(i, matrix));
      batch.instanceMatrix.needsUpdate = true;
      batch.computeBoundingSphere();
      batch.castShadow = !material.transparent;
      batch.receiveShadow = true;
      parent.add(batch);
      meshes.push(batch);
    }
    this.boxes.clear();
    return meshes;
  }
}

/** The matrix of a segment piece: a +y unit shape centred on a→b, turned onto it and scaled. */
export function segmentMatrix(a: Vector3, b: Vector3, thickness: number): Matrix4 {
  const direction = new Vector3().subVectors(b, a);
  const length = direction.length();
  const turn = new Quaternion().setFromUnitVectors(UP, direction.clone().divideScalar(length || 1));
  const middle = new Vector3().addVectors(a, b).multiplyScalar(0.5);
  return new Matrix4().compose(middle, turn, new Vector3(thickness, length, thickness));
}
