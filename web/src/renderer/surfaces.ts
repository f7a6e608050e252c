// The page's own surfaces, which survive studio swaps: the presenter billboard with its ground
// shadow, and the display quad with its placeholder. Pictures arrive as BGRA bytes (the presenter
// and display packets) and are uploaded as they are; the shaders swap the channels. Rows are
// stored first row first and drawn with the first row at the top.

import {
  CanvasTexture,
  CustomBlending,
  DataTexture,
  DoubleSide,
  LinearFilter,
  Matrix4,
  Mesh,
  NoColorSpace,
  NormalBlending,
  OneFactor,
  OneMinusSrcAlphaFactor,
  PlaneGeometry,
  RedFormat,
  RGBAFormat,
  ShaderMaterial,
  UnsignedByteType,
  Vector3,
  type Texture,
} from 'three';
import type { DisplayFit } from '../lib/types';

/** An 8-bit picture texture (RGBA bytes or one-channel mask) updated in place while its size stays. */
export class Picture {
  texture: DataTexture;
  private readonly channels: 1 | 4;

  constructor(channels: 1 | 4, width = 1, height = 1) {
    this.channels = channels;
    this.texture = Picture.make(channels, new Uint8Array(width * height * channels), width, height);
  }

  private static make(channels: 1 | 4, data: Uint8Array<ArrayBuffer>, width: number, height: number): DataTexture {
    const texture = new DataTexture(data, width, height, channels === 4 ? RGBAFormat : RedFormat, UnsignedByteType);
    texture.colorSpace = NoColorSpace;
    texture.minFilter = LinearFilter;
    texture.magFilter = LinearFilter;
    texture.generateMipmaps = false;
    texture.unpackAlignment = 1;
    texture.flipY = false;
    texture.needsUpdate = true;
    return texture;
  }

  get width(): number {
    return this.texture.image.width;
  }

  get height(): number {
    return this.texture.image.height;
  }

  /**
   * Copies `bytes` (width × height × channels) into the picture: in place when the size is the
   * same, else into a new texture that replaces (and releases) the old one. Returns whether the
   * texture object changed.
   */
  set(bytes: Uint8Array, width: number, height: number): boolean {
    const data = this.texture.image.data as Uint8Array;
    if (width === this.width && height === this.height) {
      data.set(bytes.subarray(0, width * height * this.channels));
      this.texture.needsUpdate = true;
      return false;
    }
    const old = this.texture;
    this.texture = Picture.make(this.channels, new Uint8Array(bytes.subarray(0, width * height * this.channels)), width, height);
    old.dispose();
    return true;
  }

  dispose(): void {
    this.texture.dispose();
  }
}

const PICTURE_VERTEX = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = vec2(uv.x, 1.0 - uv.y);
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}
`;

// Premultiplied output: (RGB × alpha, alpha); the colour picture's BGRA bytes read in RGB order.
const BILLBOARD_FRAGMENT = /* glsl */ `
uniform sampler2D colour;
uniform sampler2D mask;
uniform bool useMask;
varying vec2 vUv;
void main() {
  vec3 rgb = texture2D(colour, vUv).bgr;
  float alpha = useMask ? texture2D(mask, vUv).r : 1.0;
  gl_FragColor = vec4(rgb * alpha, alpha);
}
`;

const SHADOW_FRAGMENT = /* glsl */ `
uniform sampler2D mask;
uniform bool useMask;
varying vec2 vUv;
void main() {
  float alpha = 0.32 * (useMask ? texture2D(mask, vUv).r : 1.0);
  gl_FragColor = vec4(0.0, 0.0, 0.0, alpha);
}
`;

// The display picture (BGRA, swizzled) or the placeholder (RGBA); `crop` selects the shown part.
const DISPLAY_FRAGMENT = /* glsl */ `
uniform sampler2D picture;
uniform bool bgra;
uniform vec4 crop;
varying vec2 vUv;
void main() {
  vec4 texel = texture2D(picture, crop.xy + vUv * crop.zw);
  gl_FragColor = vec4(bgra ? texel.bgr : texel.rgb, 1.0);
}
`;

/** The state of the presenter surface the pulls update. */
export interface PresenterSurface {
  colour: Picture;
  mask: Picture;
  useMask: boolean;
  /** Colour width / height. */
  aspect: number;
  visible: boolean;
}

export interface DisplaySurfaceState {
  picture: Picture;
  /** Whether a display picture is held. */
  has: boolean;
  aspect: number;
}

/** The presenter billboard and its ground shadow. */
export class Billboard {
  readonly mesh: Mesh<PlaneGeometry, ShaderMaterial>;
  readonly shadow: Mesh<PlaneGeometry, ShaderMaterial>;
  private readonly surface: PresenterSurface;

  constructor(surface: PresenterSurface) {
    this.surface = surface;
    const geometry = new PlaneGeometry(1, 1);
    this.mesh = new Mesh(
      geometry,
      new ShaderMaterial({
        uniforms: { colour: { value: surface.colour.texture }, mask: { value: surface.mask.texture }, useMask: { value: false } },
        vertexShader: PICTURE_VERTEX,
        fragmentShader: BILLBOARD_FRAGMENT,
        transparent: true,
        depthWrite: false,
        blending: CustomBlending,
        blendSrc: OneFactor,
        blendDst: OneMinusSrcAlphaFactor,
        blendSrcAlpha: OneFactor,
        blendDstAlpha: OneMinusSrcAlphaFactor,
        toneMapped: false,
        side: DoubleSide,
      }),
    );
    this.mesh.name = 'presenter';
    this.mesh.frustumCulled = false;
    this.shadow = new Mesh(
      geometry,
      new ShaderMaterial({
        uniforms: { mask: { value: surface.mask.texture }, useMask: { value: false } },
        vertexShader: PICTURE_VERTEX,
        fragmentShader: SHADOW_FRAGMENT,
        transparent: true,
        depthWrite: false,
        blending: NormalBlending,
        polygonOffset: true,
        polygonOffsetFactor: -2,
        polygonOffsetUnits: 0,
        toneMapped: false,
        side: DoubleSide,
      }),
    );
    this.shadow.name = 'presenter_shadow';
    this.shadow.frustumCulled = false;
    this.shadow.matrixAutoUpdate = false;
    this.shadow.renderOrder = -1;
    this.mesh.visible = false;
    this.shadow.visible = false;
  }

  /** Hands the current pictures to the shaders (textures are replaced when a size changes). */
  syncTextures(): void {
    const { colour, mask, useMask } = this.surface;
    const u = this.mesh.material.uniforms;
    u.colour.value = colour.texture;
    u.mask.value = mask.texture;
    u.useMask.value = useMask;
    const s = this.shadow.material.uniforms;
    s.mask.value = mask.texture;
    s.useMask.value = useMask;
  }

  /**
   * Places the billboard: `height` metres tall at the presenter aspect, lower edge at `base`,
   * turned `yaw` radians about the vertical axis.
   */
  place(base: Vector3, height: number, yaw: number): void {
    const width = height * this.surface.aspect;
    this.mesh.position.set(base.x, base.y + height / 2, base.z);
    this.mesh.rotation.set(0, yaw, 0);
    this.mesh.scale.set(width, height, 1);
    this.mesh.updateMatrixWorld(true);
  }

  /**
   * Shows the ground shadow for a sun at `sunPosition` falling on the floor at height `groundY`:
   * the billboard quad projected along the sun direction onto that plane. Hidden when the sun is
   * (nearly) level with the horizon.
   */
  placeShadow(sunPosition: Vector3 | null, groundY: number): void {
    if (!sunPosition || !this.mesh.visible) {
      this.shadow.visible = false;
      return;
    }
    const d = sunPosition.clone().normalize();
    if (Math.abs(d.y) < 1e-3) {
      this.shadow.visible = false;
      return;
    }
    const a = d.x / d.y;
    const c = d.z / d.y;
    const g = groundY;
    const projection = new Matrix4().set(1, -a, 0, a * g, 0, 0, 0, g, 0, -c, 1, c * g, 0, 0, 0, 1);
    this.shadow.matrix.multiplyMatrices(projection, this.mesh.matrixWorld);
    this.shadow.matrixWorld.copy(this.shadow.matrix);
    this.shadow.visible = true;
  }

  dispose(): void {
    this.mesh.geometry.dispose();
    this.mesh.material.dispose();
    this.shadow.material.dispose();
  }
}

/** The 960 × 540 placeholder picture of the display surface. */
export class Placeholder {
  readonly canvas: HTMLCanvasElement;
  readonly texture: CanvasTexture;
  text = '';

  constructor() {
    this.canvas = document.createElement('canvas');
    this.canvas.width = 960;
    this.canvas.height = 540;
    this.texture = new CanvasTexture(this.canvas);
    // The canvas holds sRGB values; the display shader outputs them as they are.
    this.texture.colorSpace = NoColorSpace;
    this.texture.flipY = false;
    this.texture.minFilter = LinearFilter;
    this.texture.generateMipmaps = false;
  }

  /** Paints the text when it changed. */
  show(text: string): void {
    if (text === this.text) return;
    this.text = text;
    const context = this.canvas.getContext('2d');
    if (!context) return;
    context.fillStyle = '#1b1e24';
    context.fillRect(0, 0, 960, 540);
    context.fillStyle = '#9aa3b2';
    context.font = 'bold 44px system-ui, -apple-system, "Segoe UI", sans-serif';
    context.textAlign = 'center';
    context.textBaseline = 'alphabetic';
    context.fillText(text, 480, 290);
    this.texture.needsUpdate = true;
  }

  dispose(): void {
    this.texture.dispose();
  }
}

/** What `fitDisplay` decided, for the quad and for inspection. */
export interface DisplayFitResult {
  /** Quad size in metres. */
  width: number;
  height: number;
  /** The shown part of the picture: u, v offset and size. */
  crop: [number, number, number, number];
  /** The placeholder text, or null when the picture is shown. */
  placeholder: string | null;
}

/**
 * How the display picture of aspect `aspect` fills a surface of `surfaceW` × `surfaceH` metres:
 * "cover" fills the surface and crops the picture about its centre; "contain" shows the whole
 * picture on a quad shrunk to its shape.
 */
export function fitPicture(surfaceW: number, surfaceH: number, aspect: number, fit: DisplayFit): Omit<DisplayFitResult, 'placeholder'> {
  const s = surfaceW / surfaceH;
  if (fit === 'cover') {
    if (aspect > s) {
      const shown = s / aspect;
      return { width: surfaceW, height: surfaceH, crop: [(1 - shown) / 2, 0, shown, 1] };
    }
    const shown = aspect / s;
    return { width: surfaceW, height: surfaceH, crop: [0, (1 - shown) / 2, 1, shown] };
  }
  if (aspect > s) return { width: surfaceW, height: surfaceW / aspect, crop: [0, 0, 1, 1] };
  return { width: surfaceH * aspect, height: surfaceH, crop: [0, 0, 1, 1] };
}

/** The display quad: 1 cm in front of the display group's origin, centred on it. */
export class DisplayQuad {
  readonly mesh: Mesh<PlaneGeometry, ShaderMaterial>;
  readonly placeholder = new Placeholder();
  last: DisplayFitResult | null = null;

  constructor() {
    this.mesh = new Mesh(
      new PlaneGeometry(1, 1),
      new ShaderMaterial({
        uniforms: { picture: { value: this.placeholder.texture }, bgra: { value: false }, crop: { value: [0, 0, 1, 1] } },
        vertexShader: PICTURE_VERTEX,
        fragmentShader: DISPLAY_FRAGMENT,
        toneMapped: false,
      }),
    );
    this.mesh.name = 'display_picture';
    this.mesh.position.set(0, 0, 0.01);
  }

  /** Shows `picture` fitted into the surface, or the placeholder with `placeholderText`. */
  show(surfaceW: number, surfaceH: number, picture: Texture | null, aspect: number, fit: DisplayFit, placeholderText: string): DisplayFitResult {
    const u = this.mesh.material.uniforms;
    let result: DisplayFitResult;
    if (picture) {
      result = { ...fitPicture(surfaceW, surfaceH, aspect, fit), placeholder: null };
      u.picture.value = picture;
      u.bgra.value = true;
    } else {
      this.placeholder.show(placeholderText);
      result = { width: surfaceW, height: surfaceH, crop: [0, 0, 1, 1], placeholder: placeholderText };
      u.picture.value = this.placeholder.texture;
      u.bgra.value = false;
    }
    u.crop.value = result.crop;
    this.mesh.scale.set(result.width, result.height, 1);
    this.last = result;
    return result;
  }
}
