// The studio's texture files and materials.
import {
  Color,
  DoubleSide,
  LoadingManager,
  MeshBasicMaterial,
  MeshPhysicalMaterial,
  MeshStandardMaterial,
  MirroredRepeatWrapping,
  ClampToEdgeWrapping,
  NoColorSpace,
  RepeatWrapping,
  SRGBColorSpace,
  TextureLoader,
  Vector2,
  type Texture,
} from 'three';
import { TEXTURE_FILES } from './textures/generator';

/** Address of a texture file, relative to the page. */
export function textureUrl(name: string): string {
  return `./assets/${name}`;
}

/** Loads one texture file; rejects when it cannot be loaded. */
export type TextureLoad = (url: string, manager: LoadingManager) => Promise<Texture>;

export const loadWithTextureLoader: TextureLoad = (url, manager) =>
  new Promise((done, fail) => {
    new TextureLoader(manager).load(url, done, undefined, fail);
  });

export type Textures = ReadonlyMap<string, Texture>;

function isColourMap(name: string): boolean {
  return /-colou?r\.webp$/i.test(name) || name === 'city-panorama.webp';
}

/**
 * Loads all 24 texture files through one loading tracker. The answer comes once every file has
 * settled: all textures, or the error "ceo_office: {url} failed" naming the first file (in file
 * order) that failed, with every texture that did load released again.
 */
export async function loadTextures(load: TextureLoad): Promise<Textures> {
  const manager = new LoadingManager();
  const urls = TEXTURE_FILES.map((file) => textureUrl(file.name));
  const settled = await Promise.allSettled(urls.map((url) => load(url, manager)));
  const failed = settled.findIndex((result) => result.status === 'rejected');
  if (failed >= 0) {
    for (const result of settled) if (result.status === 'fulfilled') result.value.dispose();
    throw new Error(`ceo_office: ${urls[failed]} failed`);
  }
  const textures = new Map<string, Texture>();
  settled.forEach((result, i) => {
    const texture = (result as PromiseFulfilledResult<Texture>).value;
    const name = TEXTURE_FILES[i].name;
    texture.name = name;
    texture.colorSpace = isColourMap(name) ? SRGBColorSpace : NoColorSpace;
    texture.anisotropy = 8;
    if (name === 'city-panorama.webp') {
      texture.wrapS = MirroredRepeatWrapping;
      texture.wrapT = ClampToEdgeWrapping;
    } else {
      texture.wrapS = RepeatWrapping;
      texture.wrapT = RepeatWrapping;
    }
    texture.needsUpdate = true;
    textures.set(name, texture);
  });
  return textures;
}

export interface Materials {
  wood066: MeshStandardMaterial;
  wood028: MeshStandardMaterial;
  plaster: MeshStandardMaterial;
  fabric: MeshStandardMaterial;
  travertine: MeshStandardMaterial;
  ivory: MeshStandardMaterial;
  walnut: MeshStandardMaterial;
  stone: MeshStandardMaterial;
  upholstery: MeshPhysicalMaterial;
  glass: MeshPhysicalMaterial;
  darkMetal: MeshStandardMaterial;
  dark: MeshStandardMaterial;
  brass: MeshStandardMaterial;
  metal: MeshStandardMaterial;
  matte: MeshStandardMaterial;
  ledDiffuser: MeshStandardMaterial;
  downlightLens: MeshStandardMaterial;
  floorJoint: MeshStandardMaterial;
  screen: MeshStandardMaterial;
  glassware: MeshStandardMaterial;
  water: MeshStandardMaterial;
  piping: MeshStandardMaterial;
  triptychWood: MeshStandardMaterial;
  ribbonA: MeshStandardMaterial;
  ribbonB: MeshStandardMaterial;
  branch: MeshStandardMaterial;
  pot: MeshStandardMaterial;
  soil: MeshStandardMaterial;
  stalk: MeshStandardMaterial;
  foliage: MeshPhysicalMaterial;
  bird: MeshBasicMaterial;
}

function standard(name: string, color: string, roughness = 0.65, metalness = 0): MeshStandardMaterial {
  return new MeshStandardMaterial({ name, color: new Color(color), roughness, metalness });
}

/** A PBR set: white, roughness 1, metalness 0, with the colour, normal and roughness maps of a family. */
function pbrSet(textures: Textures, family: string): MeshStandardMaterial {
  return new MeshStandardMaterial({
    name: family,
    color: new Color('#ffffff'),
    roughness: 1,
    metalness: 0,
    map: textures.get(`${family}-Color.webp`)!,
    normalMap: textures.get(`${family}-NormalGL.webp`)!,
    roughnessMap: textures.get(`${family}-Roughness.webp`)!,
  });
}

function repeat(material: MeshStandardMaterial, u: number, v: number): void {
  for (const map of [material.map, material.normalMap, material.roughnessMap, material.aoMap]) map?.repeat.set(u, v);
}

export function makeMaterials(textures: Textures, veins: Texture, speckle: Texture): Materials {
  const wood066 = pbrSet(textures, 'Wood066');
  const fabric = pbrSet(textures, 'Fabric066');
  fabric.aoMap = textures.get('Fabric066-AmbientOcclusion.webp')!;
  repeat(fabric, 9.18, 4.66);
  const travertine = pbrSet(textures, 'Travertine009');
  travertine.aoMap = textures.get('Travertine009-AmbientOcclusion.webp')!;
  repeat(travertine, 8, 7);
  travertine.transparent = true;
  travertine.opacity = 0.92;

  const ivory = standard('Warm ivory plaster', '#f6f2e9', 1, 0);
  ivory.normalMap = textures.get('beige_wall_001-NormalGL.webp')!;
  ivory.roughnessMap = textures.get('beige_wall_001-Roughness.webp')!;

  const walnut = standard('walnut', '#f3ddc7', 0.44, 0);
  walnut.map = textures.get('walnut-color.webp')!;
  walnut.normalMap = textures.get('walnut-normal.webp')!;
  walnut.normalScale = new Vector2(0.36, 0.36);

  const stone = standard('stone', '#ffffff', 0.34, 0.02);
  stone.map = veins;
  stone.bumpMap = veins;
  stone.bumpScale = 0.0025;

  const upholstery = new MeshPhysicalMaterial({
    name: 'upholstery',
    color: new Color('#94684c'),
    roughness: 0.65,
    metalness: 0,
    sheen: 0.38,
    sheenColor: new Color('#c9a38a'),
    bumpMap: speckle,
    bumpScale: 0.0017,
  });

  const glass = new MeshPhysicalMaterial({
    name: 'Curtain wall glass',
    color: new Color('#b8d8dc'),
    roughness: 0.08,
    metalness: 0.2,
    transparent: true,
    opacity: 0.055,
    depthWrite: false,
  });

  const ledDiffuser = standard('LED diffuser', '#ffeddb', 0.52, 0);
  ledDiffuser.emissive = new Color('#ffdeb1');
  ledDiffuser.emissiveIntensity = 1.55;
  const downlightLens = standard('downlight lens', '#f6e2be', 0.48, 0);
  downlightLens.emissive = new Color('#ffcb8b');
  downlightLens.emissiveIntensity = 0.75;

  const glassware = standard('glassware', '#dce9e7', 0.09, 0.08);
  glassware.transparent = true;
  glassware.opacity = 0.3;
  glassware.side = DoubleSide;
  glassware.depthWrite = false;
  const water = standard('water', '#c4d8d6', 0.1, 0.16);
  water.transparent = true;
  water.opacity = 0.23;

  const triptychWood = wood066.clone();
  triptychWood.name = 'triptych wood';
  triptychWood.color = new Color('#776a5d');

  const foliage = new MeshPhysicalMaterial({
    name: 'foliage',
    color: new Color('#ffffff'),
    roughness: 0.48,
    metalness: 0,
    map: textures.get('foliage-color.webp')!,
    normalMap: textures.get('foliage-normal.webp')!,
    normalScale: new Vector2(0.48, 0.48),
    side: DoubleSide,
    sheen: 0.26,
    sheenColor: new Color('#9cae77'),
  });

  return {
    wood066,
    wood028: pbrSet(textures, 'Wood028'),
    plaster: pbrSet(textures, 'patterned_clay_plaster'),
    fabric,
    travertine,
    ivory,
    walnut,
    stone,
    upholstery,
    glass,
    darkMetal: standard('dark metal', '#373a38', 0.31, 0.66),
    dark: standard('dark', '#272623'),
    brass: standard('brass', '#b19360', 0.33, 0.79),
    metal: standard('metal', '#756b58', 0.36, 0.78),
    matte: standard('matte', '#302e29', 0.85, 0),
    ledDiffuser,
    downlightLens,
    floorJoint: standard('floor joint', '#9b9281'),
    screen: standard('screen', '#263336', 0.17, 0.35),
    glassware,
    water,
    piping: standard('piping', '#78523e', 0.64, 0),
    triptychWood,
    ribbonA: standard('ribbon A', '#52665c', 0.48, 0.58),
    ribbonB: standard('ribbon B', '#bba68b', 0.71, 0.04),
    branch: standard('branch', '#665643'),
    pot: standard('pot', '#b7aa93', 0.88, 0),
    soil: standard('soil', '#302a20'),
    stalk: standard('stalk', '#78844c', 0.51, 0),
    foliage,
    bird: new MeshBasicMaterial({ name: 'bird', color: new Color('#4c4941'), side: DoubleSide }),
  };
}
