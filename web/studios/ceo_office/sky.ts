// The sky dome with the city panorama round the horizon, and the birds drifting past.
import {
  BackSide,
  BufferGeometry,
  Color,
  Float32BufferAttribute,
  Mesh,
  ShaderMaterial,
  SphereGeometry,
  Vector3,
  type Material,
  type Object3D,
  type Texture,
} from 'three';
import type { Lcg } from './random';

const skyVertex = /* glsl */ `
varying vec3 vDirection;
void main() {
  vDirection = position;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}
`;

const skyFragment = /* glsl */ `
#include <common>
uniform sampler2D panorama;
uniform vec3 zenith;
uniform vec3 horizon;
uniform vec3 sunColor;
uniform vec3 grade;
uniform vec3 sunDir;
varying vec3 vDirection;
void main() {
  vec3 d = normalize(vDirection);
  float azimuth = atan(d.x, -d.z);
  float elevation = asin(clamp(d.y, -1.0, 1.0));
  // Two panorama widths round the horizon (mirrored repeat), held at the top and bottom rows.
  vec2 uv = vec2(0.5 + (azimuth + 0.73) / PI, 0.52 + elevation / 0.85);
  vec3 city = texture2D(panorama, uv, 1.35).rgb;
  float lum = dot(city, vec3(0.2126, 0.7152, 0.0722));
  vec3 haze = mix(vec3(0.29), horizon, 0.14);
  vec3 plate = mix(haze, mix(vec3(lum), city, 0.63), 0.64) * grade;
  float sun = max(0.0, dot(d, sunDir));
  vec3 upper = mix(horizon, zenith, pow(clamp(1.9 * d.y, 0.0, 1.0), 0.66)) + sunColor * 0.19 * pow(sun, 24.0);
  gl_FragColor = vec4(mix(plate, 0.75 * upper, smoothstep(0.88, 1.02, uv.y)), 1.0);
  #include <tonemapping_fragment>
  #include <colorspace_fragment>
}
`;

export interface SkyUniforms {
  panorama: { value: Texture };
  zenith: { value: Color };
  horizon: { value: Color };
  sunColor: { value: Color };
  grade: { value: Vector3 };
  sunDir: { value: Vector3 };
}

/** Above the render order of every opaque object of the studio, so the sky is drawn after them. */
export const SKY_RENDER_ORDER = 10;

export function skyDome(panorama: Texture): { dome: Mesh; uniforms: SkyUniforms } {
  const uniforms: SkyUniforms = {
    panorama: { value: panorama },
    zenith: { value: new Color() },
    horizon: { value: new Color() },
    sunColor: { value: new Color() },
    grade: { value: new Vector3(1, 1, 1) },
    sunDir: { value: new Vector3(0, 1, 0) },
  };
  const material = new ShaderMaterial({
    name: 'City skyline',
    uniforms: uniforms as unknown as Record<string, { value: unknown }>,
    vertexShader: skyVertex,
    fragmentShader: skyFragment,
    side: BackSide,
    depthWrite: false,
  });
  const dome = new Mesh(new SphereGeometry(195, 64, 32), material);
  dome.name = 'City skyline';
  // The dome shows only where nothing else was drawn, but it writes no depth and is sorted by its
  // centre, which sits in the room: in distance order it came before the walls and was shaded over
  // the whole picture. Drawn after every other opaque object, the depth test leaves it only the
  // pixels it shows (the same picture at a fraction of the shading cost, which on a software GL
  // is most of a frame's time).
  dome.renderOrder = SKY_RENDER_ORDER;
  return { dome, uniforms };
}

export interface Bird {
  mesh: Mesh;
  home: Vector3;
}

/** Nine V-shaped birds with home positions drawn from the generator (x, y, z in turn). */
export function birds(parent: Object3D, material: Material, random: Lcg): Bird[] {
  const shape = new BufferGeometry();
  shape.setAttribute(
    'position',
    new Float32BufferAttribute([0, 0, 0, -0.22, 0.13, 0.01, -0.4, 0.05, 0.06, 0, 0, 0, 0.4, 0.06, 0.04, 0.22, 0.13, 0], 3),
  );
  shape.computeVertexNormals();
  const flock: Bird[] = [];
  for (let i = 0; i < 9; i++) {
    const x = -19 + 8 * random.next();
    const y = 4 + 2.2 * random.next();
    const z = -25 - 5 * random.next();
    const bird = new Mesh(shape, material);
    bird.name = 'Bird';
    bird.position.set(x, y, z);
    parent.add(bird);
    flock.push({ mesh: bird, home: new Vector3(x, y, z) });
  }
  return flock;
}

/** Places the birds for page time t (seconds): a 36 m drift towards +x, bobbing, flapping, rolling. */
export function flyBirds(flock: readonly Bird[], t: number): void {
  flock.forEach(({ mesh, home }, i) => {
    const drift = (((0.55 * t) % 36) + 36) % 36;
    mesh.position.set(home.x + drift, home.y + 0.15 * Math.sin(0.58 * t + i), home.z);
    mesh.scale.set(1, 0.7 + 0.55 * Math.sin(4 * t + i), 1);
    mesh.rotation.z = 0.1 * Math.sin(t + i);
  });
}
