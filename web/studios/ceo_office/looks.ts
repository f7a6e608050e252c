// The studio's lights and its three lighting looks, and the LED colour.
import {
  DirectionalLight,
  FogExp2,
  HemisphereLight,
  Vector3,
  type MeshStandardMaterial,
  type Object3D,
  type RectAreaLight,
} from 'three';
import type { SkyUniforms } from './sky';

export interface LightingLook {
  skyZenith: string;
  skyHorizon: string;
  sunTint: string;
  cityGrade: [number, number, number];
  sunColor: string;
  sunIntensity: number;
  sunPosition: [number, number, number];
  fog: string;
  hemisphereSky: string;
  hemisphereGround: string;
  hemisphereIntensity: number;
  fillColor: string;
  fillIntensity: number;
  environmentIntensity: number;
}

export const LIGHTING_LOOKS: Readonly<Record<'gold' | 'day' | 'blue', Readonly<LightingLook>>> = Object.freeze({
  gold: {
    skyZenith: '#829cae',
    skyHorizon: '#ffd9a8',
    sunTint: '#ffcc88',
    cityGrade: [1.06, 0.99, 0.9],
    sunColor: '#ffdb9c',
    sunIntensity: 3.5,
    sunPosition: [-16, 8, -11],
    fog: '#d4bb9b',
    hemisphereSky: '#ffe2bd',
    hemisphereGround: '#c9b08d',
    hemisphereIntensity: 1.28,
    fillColor: '#ffd2a0',
    fillIntensity: 1.05,
    environmentIntensity: 1,
  },
  day: {
    skyZenith: '#659bc6',
    skyHorizon: '#e2eef1',
    sunTint: '#fff4dd',
    cityGrade: [0.96, 1.01, 1.06],
    sunColor: '#fff0d7',
    sunIntensity: 3.1,
    sunPosition: [-12, 16, -11],
    fog: '#c8d7dc',
    hemisphereSky: '#eaf2ff',
    hemisphereGround: '#cfd3d6',
    hemisphereIntensity: 1.4,
    fillColor: '#f2f6ff',
    fillIntensity: 1,
    environmentIntensity: 1.1,
  },
  blue: {
    skyZenith: '#253958',
    skyHorizon: '#b7afba',
    sunTint: '#ad9aaa',
    cityGrade: [0.38, 0.51, 0.79],
    sunColor: '#b9c8ef',
    sunIntensity: 1,
    sunPosition: [-10, 6, -13],
    fog: '#8c93a2',
    hemisphereSky: '#8fa4d6',
    hemisphereGround: '#6d7185',
    hemisphereIntensity: 0.7,
    fillColor: '#a9b8e6',
    fillIntensity: 0.45,
    environmentIntensity: 0.5,
  },
});

/**
 * The look table's entry for a lighting id. An id the table does not have (the studio state takes
 * any short id) shows the default look's lighting, "gold".
 */
export function lightingLook(id: string): Readonly<LightingLook> {
  return Object.prototype.hasOwnProperty.call(LIGHTING_LOOKS, id)
    ? LIGHTING_LOOKS[id as keyof typeof LIGHTING_LOOKS]
    : LIGHTING_LOOKS.gold;
}

export interface Lights {
  hemisphere: HemisphereLight;
  sun: DirectionalLight;
  fill: DirectionalLight;
}

/** Step 14: the hemisphere light, the shadow-casting sun and the fill light. */
export function makeLights(root: Object3D): Lights {
  const hemisphere = new HemisphereLight();
  hemisphere.name = 'Hemisphere';
  const sun = new DirectionalLight();
  sun.name = 'Sun';
  sun.castShadow = true;
  sun.shadow.mapSize.set(2048, 2048);
  const camera = sun.shadow.camera;
  camera.left = -10;
  camera.right = 10;
  camera.bottom = -8;
  camera.top = 8;
  camera.near = 0.1;
  camera.far = 65;
  camera.updateProjectionMatrix();
  sun.shadow.normalBias = 0.008;
  sun.shadow.bias = -0.00015;
  sun.target.position.set(0, 0, 0);
  const fill = new DirectionalLight();
  fill.name = 'Fill';
  fill.position.set(1, 4, 5);
  fill.castShadow = false;
  root.add(hemisphere, sun, sun.target, fill);
  return { hemisphere, sun, fill };
}

export interface LookTargets {
  lights: Lights;
  sky: SkyUniforms;
  /** The fog, made on the first application and recoloured afterwards. */
  fog: FogExp2 | null;
}

/** Applies a lighting look in place; answers the look's environment intensity. */
export function applyLighting(targets: LookTargets, look: Readonly<LightingLook>): number {
  const { lights, sky } = targets;
  sky.zenith.value.set(look.skyZenith);
  sky.horizon.value.set(look.skyHorizon);
  sky.sunColor.value.set(look.sunTint);
  sky.grade.value.set(...look.cityGrade);
  const [x, y, z] = look.sunPosition;
  sky.sunDir.value.copy(new Vector3(x, 0.27 * y, z).normalize());
  lights.sun.color.set(look.sunColor);
  lights.sun.intensity = look.sunIntensity;
  lights.sun.position.set(x, y, z);
  if (targets.fog) targets.fog.color.set(look.fog);
  else targets.fog = new FogExp2(look.fog, 0.017);
  lights.hemisphere.color.set(look.hemisphereSky);
  lights.hemisphere.groundColor.set(look.hemisphereGround);
  lights.hemisphere.intensity = look.hemisphereIntensity;
  lights.fill.color.set(look.fillColor);
  lights.fill.intensity = look.fillIntensity;
  return look.environmentIntensity;
}

const LED_COLOUR = /^#[0-9a-fA-F]{6}$/;

/** Sets the LED colour ("#rrggbb") on the strips' glow and both LED lights; other text changes nothing. */
export function applyLed(diffuser: MeshStandardMaterial, ledLights: readonly RectAreaLight[], led: string): void {
  if (!LED_COLOUR.test(led)) return;
  diffuser.emissive.set(led);
  for (const light of ledLights) light.color.set(led);
}
