// The studio renderer page: draws the studio at the output size, reads each frame back into the
// frame packet and sends it; pulls the keyed presenter and the display picture; keeps the studio
// in step with the backend's studio state; turns "shot" events into camera transitions; and makes
// the studio thumbnails once per page load.
//
// Everything runs on the page's one event loop. A tick is started and not waited for; a tick that
// finds the previous frame still being sent is skipped before its read-back, so at most one frame
// is in transit and the packet buffer is written only while no send is pending. Such a tick
// draws nothing either: its picture would never be read, and with software GL a drawn but unread
// frame still costs its full drawing time before the next read-back can finish.

import {
  Color,
  DataTexture,
  Mesh,
  NearestFilter,
  NoColorSpace,
  NoToneMapping,
  NormalBlending,
  OrthographicCamera,
  PerspectiveCamera,
  PlaneGeometry,
  RGBAFormat,
  SRGBColorSpace,
  Scene,
  ShaderMaterial,
  UnsignedByteType,
  Vector3,
  WebGLRenderTarget,
  WebGLRenderer,
  type Object3D,
} from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { emit, invoke, listen } from '../lib/shell';
import type { CameraPose, DirectorStatus, Look, Placement, Shot, StudioDefinition, StudioState } from '../lib/types';
import { CameraDirector, defaultLook, loadPerf, presenterYaw, studioHash, type DirectorFrame } from '../studio/studio';
import { FLAG_BOTTOM_UP, FramePacket, PresenterStatus, readDisplayPacket, readPresenterPacket, silhouette } from './packets';
import type { RendererParams } from './params';
import { sendFrame } from './send';
import { disposeStudio, loadStudio, type LoadOptions, type SceneModuleFinder, type StudioBuild, type StudioRuntime } from './studio_runtime';
import { Billboard, DisplayQuad, Picture, type PresenterSurface } from './surfaces';

const TARGET_FPS = 30;
const TIMER_GATE_MS = 1000 / TARGET_FPS - 4;
const RAF_GATE_MS = 1000 / TARGET_FPS - 2;
const STUDIO_POLL_MS = 500;
const STATS_MS = 5000;
const THUMB_DELAY_MS = 2000;
const THUMB_W = 400;
const THUMB_H = 225;
const THUMB_QUALITY = 0.82;
const BENCH_STUDIO_WAIT_MS = 10000;
const RESTORE_AFTER_MS = 2000;
const DEFAULT_PLACEMENT: Placement = Object.freeze({ x: 0, y: 0, z: 0, scale: 1 }) as Placement;

/** Running average: a statistic that is exactly 0 takes the first sample unchanged. */
function average(old: number, sample: number): number {
  return old === 0 ? sample : 0.9 * old + 0.1 * sample;
}

function nextLoop(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export interface SendStats {
  sent: number;
  skipped: number;
  errors: number;
  render: number;
  readback: number;
  rtt: number;
}

export interface PageOptions {
  params: RendererParams;
  findScene: SceneModuleFinder;
  /** Page clock in milliseconds. */
  now?: () => number;
}

// Full-screen quad that lays the outgoing view of a dissolve over the canvas with one opacity.
const COMPOSITE_VERTEX = /* glsl */ `
varying vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position.xy, 0.0, 1.0);
}
`;
const COMPOSITE_FRAGMENT = /* glsl */ `
uniform sampler2D picture;
uniform float opacity;
varying vec2 vUv;
void main() {
  gl_FragColor = vec4(texture2D(picture, vUv).rgb, opacity);
}
`;
const PROBE_FRAGMENT = /* glsl */ `
uniform sampler2D bits;
varying vec2 vUv;
void main() {
  gl_FragColor = texture2D(bits, vUv);
}
`;

export class RendererPage {
  readonly params: RendererParams;
  readonly perf = loadPerf();
  readonly now: () => number;
  readonly renderer: WebGLRenderer;
  readonly canvas: HTMLCanvasElement;
  readonly scene = new Scene();
  readonly camera: PerspectiveCamera;
  readonly packet: FramePacket;

  // Shared tick state.
  frame = 0;
  sendPending = false;
  contextLost = false;
  readonly sendStats: SendStats = { sent: 0, skipped: 0, errors: 0, render: 0, readback: 0, rtt: 0 };
  readonly presenterStats = { status: PresenterStatus.noSource as number, pulls: 0, empty: 0, rtt: 0 };
  readonly displayStats = { assigned: false, unavailable: false, pulls: 0 };
  private presenterSince = 0n;
  private displaySince = 0n;
  private presenterPullInFlight = false;
  private displayPullInFlight = false;
  private lastDisplayPull = -Infinity;
  private lastTick = -Infinity;

  // Surfaces.
  readonly presenterSurface: PresenterSurface = {
    colour: new Picture(4),
    mask: new Picture(1),
    useMask: false,
    aspect: 16 / 9,
    visible: false,
  };
  readonly displayPicture = new Picture(4);
  displayHas = false;
  displayAspect = 16 / 9;
  readonly billboard: Billboard;
  readonly displayQuad = new DisplayQuad();

  // Studio state.
  studios: StudioDefinition[] = [];
  state: StudioState = { active: null, placements: {}, looks: {}, display_fit: {}, ai: {}, easing: 'smooth' };
  current: StudioRuntime | null = null;
  /** The studio used for drawing: the one in place, or another during a thumbnail pass. */
  drawing: StudioRuntime | null = null;
  director: CameraDirector | null = null;
  loadingId: string | null = null;
  generation = 0;
  lastLookKey = '';
  thumbnailsScheduled = false;
  /** Studios put in place and studios disposed, for inspection. */
  readonly history: { placed: string[]; disposed: string[] } = { placed: [], disposed: [] };
  private firstStudioWaiters: (() => void)[] = [];
  private readonly backendCamera: Promise<string | null>;
  private readonly loadOptions: LoadOptions;

  // Drawing helpers.
  private dissolveTarget: WebGLRenderTarget | null = null;
  private readonly compositeScene = new Scene();
  private readonly compositeQuad: Mesh<PlaneGeometry, ShaderMaterial>;
  private readonly overlayCamera = new OrthographicCamera(-1, 1, 1, -1, 0, 1);
  private readonly probeScene = new Scene();
  private readonly probeBits: DataTexture;
  private bitmapContext: CanvasRenderingContext2D | null = null;

  constructor(options: PageOptions) {
    this.params = options.params;
    this.now = options.now ?? (() => performance.now());
    const { w, h } = this.params;
    this.renderer = new WebGLRenderer({ antialias: this.perf.antialias, preserveDrawingBuffer: this.params.path === 'bitmap' });
    this.renderer.setPixelRatio(1);
    this.renderer.setSize(w, h, false);
    this.renderer.autoClear = false;
    this.renderer.shadowMap.autoUpdate = false;
    this.canvas = this.renderer.domElement;
    this.scene.background = new Color('#14161a');
    this.camera = new PerspectiveCamera(50, w / h, 0.05, 400);
    this.packet = new FramePacket(w, h);

    this.billboard = new Billboard(this.presenterSurface);
    this.scene.add(this.billboard.mesh, this.billboard.shadow);

    this.compositeQuad = new Mesh(
      new PlaneGeometry(2, 2),
      new ShaderMaterial({
        uniforms: { picture: { value: null }, opacity: { value: 1 } },
        vertexShader: COMPOSITE_VERTEX,
        fragmentShader: COMPOSITE_FRAGMENT,
        transparent: true,
        blending: NormalBlending,
        depthTest: false,
        depthWrite: false,
        toneMapped: false,
      }),
    );
    this.compositeQuad.frustumCulled = false;
    this.compositeScene.add(this.compositeQuad);

    this.probeBits = new DataTexture(new Uint8Array(32 * 2 * 4), 32, 2, RGBAFormat, UnsignedByteType);
    this.probeBits.colorSpace = NoColorSpace;
    this.probeBits.minFilter = NearestFilter;
    this.probeBits.magFilter = NearestFilter;
    this.probeBits.generateMipmaps = false;
    this.probeBits.flipY = false;
    const probeHeight = (80 / h) * 2;
    const probeQuad = new Mesh(
      new PlaneGeometry(2, probeHeight),
      new ShaderMaterial({
        uniforms: { bits: { value: this.probeBits } },
        vertexShader: COMPOSITE_VERTEX,
        fragmentShader: PROBE_FRAGMENT,
        depthTest: false,
        depthWrite: false,
        toneMapped: false,
      }),
    );
    probeQuad.frustumCulled = false;
    // The overlay vertex shader takes positions as they are, so the strip's place is in the geometry.
    probeQuad.geometry.translate(0, 1 - probeHeight / 2, 0);
    this.probeScene.add(probeQuad);

    const gltf = new GLTFLoader();
    this.loadOptions = {
      findScene: options.findScene,
      loadModel: async (url) => (await gltf.loadAsync(url)).scene,
      log: (...parts) => console.warn(...parts),
    };

    this.canvas.addEventListener('webglcontextlost', (event) => {
      event.preventDefault();
      this.contextLost = true;
      console.warn('webgl context lost');
    });
    this.canvas.addEventListener('webglcontextrestored', () => {
      this.contextLost = false;
      this.renderer.shadowMap.needsUpdate = true;
      console.info('webgl context restored');
    });

    this.backendCamera = invoke<DirectorStatus>('director_status').then(
      (status) => (typeof status?.current === 'string' ? status.current : null),
      () => null,
    );
  }

  // -------------------------------------------------------------------------------------------
  // Start-up

  /** Starts the studio polling, the shot listener, the statistics line and the one driver. */
  start(): void {
    const poll = () => {
      this.syncStudio().finally(() => setTimeout(poll, STUDIO_POLL_MS));
    };
    poll();
    listen<Shot>('shot', (event) => this.onShot(event.payload)).catch((error) => console.warn('shot', error));
    setInterval(() => console.info('renderer', JSON.stringify(this.statsLine())), STATS_MS);
    if (this.params.lose > 0) {
      setTimeout(() => {
        this.renderer.forceContextLoss();
        setTimeout(() => this.renderer.forceContextRestore(), RESTORE_AFTER_MS);
      }, this.params.lose * 1000);
    }
    if (this.params.bench > 0) {
      void this.runBench();
    } else if (this.params.loop === 'timer') {
      listen('renderer-tick', () => this.onTimerTick()).catch((error) => console.warn('renderer-tick', error));
    } else {
      const step = (timestamp: number) => {
        if (timestamp - this.lastTick >= RAF_GATE_MS) {
          this.lastTick = timestamp;
          void this.renderTick();
        }
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    }
  }

  /** One "renderer-tick" event: a tick when at least 29.33 ms have passed since the last one began. */
  onTimerTick(): void {
    const now = this.now();
    if (now - this.lastTick < TIMER_GATE_MS) return;
    this.lastTick = now;
    void this.renderTick();
  }

  statsLine(): Record<string, unknown> {
    return {
      ...this.sendStats,
      presenter: { ...this.presenterStats },
      display: { ...this.displayStats },
      gpu: { ...this.renderer.info.memory },
      studio: this.current?.def.id ?? null,
    };
  }

  // -------------------------------------------------------------------------------------------
  // The tick

  async renderTick(): Promise<void> {
    if (this.contextLost) return;
    this.frame += 1;
    const frame = this.frame;
    if (this.sendPending) {
      // Skipped: the number is spent, the pulls still start, nothing is drawn or read back.
      void this.pullPresenter();
      void this.pullDisplay();
      this.sendStats.skipped += 1;
      return;
    }
    const t0 = this.now();
    if (this.params.probe) this.drawProbe(frame);
    this.renderer.setRenderTarget(null);
    this.renderer.clear();
    void this.pullPresenter();
    void this.pullDisplay();
    this.composeFrame();
    if (this.params.probe) this.renderer.render(this.probeScene, this.overlayCamera);
    const t1 = this.now();
    this.readBack();
    const t2 = this.now();
    this.sendStats.render = average(this.sendStats.render, t1 - t0);
    this.sendStats.readback = average(this.sendStats.readback, t2 - t1);
    this.packet.stamp((t1 - t0) * 1000, (t2 - t1) * 1000, frame, (performance.timeOrigin + performance.now()) * 1000);
    this.sendPending = true;
    try {
      await sendFrame(this.packet.bytes);
      this.sendStats.sent += 1;
    } catch (error) {
      this.sendStats.errors += 1;
      console.warn('renderer_frame', error);
    }
    this.sendStats.rtt = average(this.sendStats.rtt, this.now() - t2);
    this.sendPending = false;
  }

  /** Reads the drawn frame into the packet's pixel area and writes the flags. */
  readBack(): void {
    const { w, h } = this.params;
    if (this.params.path === 'bitmap') {
      if (!this.bitmapContext) {
        const copy = document.createElement('canvas');
        copy.width = w;
        copy.height = h;
        this.bitmapContext = copy.getContext('2d', { willReadFrequently: true });
      }
      const context = this.bitmapContext;
      if (context) {
        context.clearRect(0, 0, w, h);
        context.drawImage(this.canvas, 0, 0);
        this.packet.pixels.set(context.getImageData(0, 0, w, h).data);
      }
      this.packet.setFlags(0);
      return;
    }
    const gl = this.renderer.getContext();
    gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, this.packet.pixels);
    this.packet.setFlags(FLAG_BOTTOM_UP);
  }

  /** Fills the probe picture: the top row the frame counter, the next the wall clock in ms (low 32 bits). */
  drawProbe(frame: number): void {
    const data = this.probeBits.image.data as Uint8Array;
    const clock = Math.floor(performance.timeOrigin + performance.now()) % 2 ** 32;
    // Texture row 1 is drawn on top (rows go upwards in texture space).
    const rows: [number, number][] = [
      [1, frame % 2 ** 32],
      [0, clock],
    ];
    for (const [row, value] of rows) {
      for (let column = 0; column < 32; column += 1) {
        const bit = Math.floor(value / 2 ** (31 - column)) % 2;
        const v = bit ? 255 : 0;
        data.set([v, v, v, 255], (row * 32 + column) * 4);
      }
    }
    this.probeBits.needsUpdate = true;
  }

  // -------------------------------------------------------------------------------------------
  // Pulls

  async pullPresenter(): Promise<void> {
    if (this.presenterPullInFlight) return;
    this.presenterPullInFlight = true;
    const started = this.now();
    try {
      const reply = await invoke<ArrayBuffer>('presenter_frame', { since: Number(this.presenterSince) });
      this.presenterStats.pulls += 1;
      this.presenterStats.rtt = average(this.presenterStats.rtt, this.now() - started);
      this.applyPresenter(reply);
    } catch (error) {
      console.warn('presenter_frame', error);
    } finally {
      this.presenterPullInFlight = false;
    }
  }

  applyPresenter(reply: ArrayBuffer | null): void {
    const reading = readPresenterPacket(reply);
    if (reading.kind === 'empty') {
      this.presenterStats.empty += 1;
      return;
    }
    if (reading.kind === 'bad') return;
    const surface = this.presenterSurface;
    this.presenterStats.status = reading.status;
    this.presenterSince = reading.seq;
    if (reading.status === PresenterStatus.lost) {
      const shape = silhouette();
      surface.colour.set(shape.colour, shape.size, shape.size);
      surface.mask.set(shape.mask, shape.size, shape.size);
      surface.useMask = true;
      surface.aspect = 0.75;
      surface.visible = true;
    } else if (!reading.colour) {
      surface.visible = false;
    } else {
      surface.colour.set(reading.colour, reading.width, reading.height);
      if (reading.mask) {
        surface.mask.set(reading.mask, reading.maskWidth, reading.maskHeight);
        surface.useMask = true;
      } else {
        surface.useMask = false;
      }
      surface.aspect = reading.width / reading.height;
      surface.visible = true;
    }
    this.billboard.syncTextures();
  }

  async pullDisplay(): Promise<void> {
    const started = this.now();
    if (this.displayPullInFlight || started - this.lastDisplayPull < 1000 / this.perf.displayHz) return;
    this.displayPullInFlight = true;
    this.lastDisplayPull = started;
    try {
      const reply = await invoke<ArrayBuffer>('display_frame', { since: Number(this.displaySince), maxW: this.perf.displayMaxW });
      this.applyDisplay(reply);
    } catch (error) {
      console.warn('display_frame', error);
    } finally {
      this.displayPullInFlight = false;
    }
  }

  applyDisplay(reply: ArrayBuffer | null): void {
    const reading = readDisplayPacket(reply);
    if (reading.kind === 'bad') return;
    this.displayStats.pulls += 1;
    this.displayStats.assigned = reading.assigned;
    this.displayStats.unavailable = reading.unavailable;
    this.displaySince = reading.seq;
    if (!reading.assigned) {
      this.displayHas = false;
      this.displayPicture.set(new Uint8Array(4), 1, 1);
      this.displaySince = 0n;
      return;
    }
    if (!reading.pixels) return;
    this.displayPicture.set(reading.pixels, reading.width, reading.height);
    this.displayHas = true;
    this.displayAspect = reading.width / reading.height;
  }

  // -------------------------------------------------------------------------------------------
  // Studio polling and loading

  /**
   * One studio poll. The load of a newly wanted studio runs on without being waited for, so polls
   * go on meanwhile; the returned promise ends with the poll's commands.
   */
  async syncStudio(): Promise<void> {
    try {
      if (this.studios.length === 0) this.studios = await invoke<StudioDefinition[]>('studio_list');
      this.state = await invoke<StudioState>('studio_state');
    } catch (error) {
      console.warn('studio sync', error);
      return;
    }
    if (this.director) this.director.easing = this.state.easing ?? 'smooth';
    const wanted = this.studios.find((studio) => studio.id === this.state.active) ?? this.studios[0];
    if (!wanted) return;
    if (this.current?.def.id === wanted.id && this.loadingId === null) {
      this.applyLook();
      return;
    }
    if (this.loadingId === wanted.id) return;
    if (this.current?.def.id === wanted.id) {
      // Back to the studio in place while another one loads: that load is superseded.
      this.generation += 1;
      this.loadingId = null;
      this.applyLook();
      return;
    }
    const generation = ++this.generation;
    this.loadingId = wanted.id;
    this.loading = this.loadAndPlace(wanted, generation);
  }

  /** The load started by the last poll that started one (for tests and the benchmark). */
  loading: Promise<void> = Promise.resolve();

  private async loadAndPlace(wanted: StudioDefinition, generation: number): Promise<void> {
    const runtime = await loadStudio(wanted, this.loadOptions);
    if (generation !== this.generation) {
      this.dispose(runtime);
      return;
    }
    await this.putInPlace(runtime, generation);
  }

  private async putInPlace(runtime: StudioRuntime, generation: number): Promise<void> {
    // A page load starts from the camera the backend's director has on air.
    const initial = this.history.placed.length === 0 ? await this.backendCamera : null;
    if (generation !== this.generation) {
      this.dispose(runtime);
      return;
    }
    const previous = this.current;
    this.applyBuild(runtime.build);
    this.scene.add(runtime.root);
    this.current = runtime;
    this.drawing = runtime;
    this.loadingId = null;
    this.applyLook();
    const director = new CameraDirector(runtime.def, this.now);
    director.easing = this.state.easing ?? 'smooth';
    director.onDone = () => {
      invoke('director_transition_done').catch(() => {});
    };
    director.request({ kind: 'cut', camera: director.pick(initial) ?? director.safe() });
    this.director = director;
    runtime.display.add(this.displayQuad.mesh);
    if (previous) this.dispose(previous);
    this.history.placed.push(runtime.def.id);
    console.info('studio', runtime.def.id + (runtime.usedFallback ? ' (greybox fallback)' : ''));
    if (!this.thumbnailsScheduled) {
      this.thumbnailsScheduled = true;
      setTimeout(() => void this.makeThumbnails(), THUMB_DELAY_MS);
    }
    for (const done of this.firstStudioWaiters.splice(0)) done();
  }

  dispose(runtime: StudioRuntime): void {
    disposeStudio(runtime, [this.displayQuad.mesh]);
    this.history.disposed.push(runtime.def.id);
  }

  /** Takes the scene's environment, fog, tone mapping, exposure and shadow maps from a build. */
  applyBuild(build: StudioBuild | null): void {
    this.scene.environment = build?.environment ?? null;
    this.scene.fog = build?.fog ?? null;
    this.renderer.toneMapping = build?.toneMapping ?? NoToneMapping;
    this.renderer.toneMappingExposure = build?.exposure ?? 1;
    this.renderer.shadowMap.enabled = build?.shadows === true && this.perf.shadows;
    this.renderer.shadowMap.needsUpdate = true;
  }

  applyLook(): void {
    const runtime = this.current;
    if (!runtime) return;
    const look: Look = this.state.looks?.[runtime.def.id] ?? defaultLook;
    const key = runtime.def.id + JSON.stringify(look);
    if (key === this.lastLookKey) return;
    this.lastLookKey = key;
    try {
      runtime.build?.look?.(look);
    } catch (error) {
      console.warn(`studio ${runtime.def.id}: look failed`, error);
    }
    this.scene.environmentIntensity = runtime.build?.environmentIntensity ?? 1;
    this.renderer.shadowMap.needsUpdate = true;
  }

  onShot(shot: Shot): void {
    if (!this.director) return;
    const result = this.director.request(shot);
    console.info('shot', JSON.stringify(shot), result);
  }

  /** Resolves once a studio is in place, or after `ms` at the latest. */
  whenStudio(ms: number): Promise<void> {
    if (this.current) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      this.firstStudioWaiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  // -------------------------------------------------------------------------------------------
  // Drawing

  composeFrame(): void {
    if (!this.director || !this.drawing) return;
    this.composeView(this.director.frame());
  }

  /** Draws one director view on the canvas (a dissolve blends the outgoing view over the new one). */
  composeView(view: DirectorFrame): void {
    const runtime = this.drawing;
    if (!runtime) return;
    this.fitDisplay(runtime);
    if (view.from && view.mix !== undefined) {
      const target = this.dissolveTargetFor();
      this.renderer.setRenderTarget(target);
      this.renderer.clear();
      this.renderPose(view.from);
      this.renderer.setRenderTarget(null);
      this.renderer.clear();
      this.renderPose(view.pose);
      const material = this.compositeQuad.material;
      material.uniforms.picture.value = target.texture;
      material.uniforms.opacity.value = 1 - view.mix;
      this.renderer.render(this.compositeScene, this.overlayCamera);
      return;
    }
    this.renderPose(view.pose);
  }

  /**
   * The off-screen target of a dissolve's outgoing view. It holds 8-bit values in the output
   * colour space, drawn with the canvas's tone mapping: the renderer applies both only to targets
   * it treats as presentation targets, so the target is marked as one, with a plain (not sRGB)
   * storage format so that the encoded values are stored and read back unchanged.
   */
  private dissolveTargetFor(): WebGLRenderTarget {
    if (this.dissolveTarget) return this.dissolveTarget;
    const { w, h } = this.params;
    const target = new WebGLRenderTarget(w, h, {
      samples: this.perf.antialias ? 4 : 0,
      colorSpace: SRGBColorSpace,
      type: UnsignedByteType,
      depthBuffer: true,
      generateMipmaps: false,
    });
    target.texture.internalFormat = 'RGBA8';
    (target as unknown as { isXRRenderTarget: boolean }).isXRRenderTarget = true;
    this.dissolveTarget = target;
    return target;
  }

  renderPose(pose: CameraPose): void {
    const camera = this.camera;
    camera.fov = pose.fov;
    camera.position.set(...pose.position);
    camera.up.set(0, 1, 0);
    camera.lookAt(...pose.target);
    camera.updateProjectionMatrix();
    const runtime = this.drawing;
    if (runtime) {
      try {
        runtime.build?.animate?.(this.now() / 1000);
      } catch (error) {
        console.warn(`studio ${runtime.def.id}: animate failed`, error);
      }
      this.placePresenter(runtime, pose);
    }
    this.renderer.render(this.scene, camera);
  }

  private placePresenter(runtime: StudioRuntime, pose: CameraPose): void {
    const surface = this.presenterSurface;
    const mesh = this.billboard.mesh;
    mesh.visible = surface.visible;
    if (!surface.visible) {
      this.billboard.shadow.visible = false;
      return;
    }
    const def = runtime.def;
    const placement = this.state.placements?.[def.id] ?? DEFAULT_PLACEMENT;
    runtime.root.updateMatrixWorld(true);
    const anchor = runtime.anchor.getWorldPosition(new Vector3());
    const height = def.presenter_anchor.height * placement.scale;
    const facing = def.presenter_anchor.facing;
    const yaw = presenterYaw(def.presenter_anchor, placement, pose.position) + Math.atan2(facing[0], facing[1]);
    this.billboard.place(new Vector3(anchor.x + placement.x, anchor.y + placement.y, anchor.z + placement.z), height, yaw);
    const sun = runtime.build?.sun ?? null;
    const sunPosition = sun && this.perf.shadows ? sun.getWorldPosition(new Vector3()) : null;
    this.billboard.placeShadow(sunPosition, runtime.build?.groundY ?? 0);
  }

  fitDisplay(runtime: StudioRuntime): void {
    const [surfaceW, surfaceH] = runtime.def.display_surface.size;
    const fit = this.state.display_fit?.[runtime.def.id] === 'cover' ? 'cover' : 'contain';
    const showPicture = this.displayStats.assigned && !this.displayStats.unavailable && this.displayHas;
    const text = this.displayStats.assigned ? 'Source unavailable' : 'No display source';
    this.displayQuad.show(surfaceW, surfaceH, showPicture ? this.displayPicture.texture : null, this.displayAspect, fit, text);
  }

  // -------------------------------------------------------------------------------------------
  // Benchmark

  async runBench(): Promise<void> {
    await this.whenStudio(BENCH_STUDIO_WAIT_MS);
    const frames = this.params.bench;
    const started = this.now();
    for (let i = 0; i < frames; i += 1) {
      await this.renderTick();
      await nextLoop();
    }
    const seconds = (this.now() - started) / 1000;
    const { w, h, path, loop } = this.params;
    const report = {
      path,
      loop,
      frames,
      seconds,
      fps: frames / seconds,
      ...this.sendStats,
      mb_per_s: (this.sendStats.sent * w * h * 4) / seconds / 1_000_000,
    };
    try {
      await invoke('renderer_report', { name: `bench-${path}-${loop}`, json: JSON.stringify(report) });
    } catch (error) {
      console.warn('renderer_report', error);
    }
  }

  // -------------------------------------------------------------------------------------------
  // Thumbnails

  async makeThumbnails(): Promise<void> {
    for (const def of [...this.studios]) {
      try {
        await this.thumbnailsOf(def);
      } catch (error) {
        console.warn(`thumbnails ${def.id}`, error);
      }
    }
    await emit('thumbs').catch((error) => console.warn('thumbs', error));
  }

  private async thumbnailsOf(def: StudioDefinition): Promise<void> {
    const hash = studioHash(def);
    const stored = await invoke<string | null>('thumb_hash', { studio: def.id });
    if (stored === hash) return;
    const own = this.current?.def.id === def.id ? this.current : null;
    const runtime = own ?? (await loadStudio(def, this.loadOptions));
    const previous = this.current;
    let saves: Promise<unknown>[] = [];
    try {
      // From here until the previous studio is back nothing yields, so no tick sees the swap.
      const billboardVisible = this.presenterSurface.visible;
      this.presenterSurface.visible = false;
      if (!own) {
        if (previous) previous.root.visible = false;
        this.scene.add(runtime.root);
        this.drawing = runtime;
        this.applyBuild(runtime.build);
        runtime.display.add(this.displayQuad.mesh);
      }
      try {
        this.fitDisplay(runtime);
        const small = document.createElement('canvas');
        small.width = THUMB_W;
        small.height = THUMB_H;
        const context = small.getContext('2d');
        if (!context) throw new Error('no 2D canvas for thumbnails');
        saves = def.cameras.map((camera) => {
          this.renderer.setRenderTarget(null);
          this.renderer.clear();
          this.renderPose(camera.pose);
          context.drawImage(this.canvas, 0, 0, THUMB_W, THUMB_H);
          return jpegOf(small).then((bytes) =>
            invoke('thumb_save', bytes, { headers: { studio: def.id, camera: camera.id } }),
          );
        });
      } finally {
        this.presenterSurface.visible = billboardVisible;
        if (!own) {
          if (previous) {
            previous.root.visible = true;
            this.applyBuild(previous.build);
            previous.display.add(this.displayQuad.mesh);
          }
          this.scene.remove(runtime.root);
          this.drawing = previous;
        }
      }
      await Promise.all(saves);
    } finally {
      if (!own) {
        await Promise.allSettled(saves);
        this.dispose(runtime);
      }
    }
    await invoke('thumb_commit', { studio: def.id, hash });
  }

  /** Inspection of the scene for tests and diagnostics. */
  findObject(name: string): Object3D | undefined {
    return this.scene.getObjectByName(name);
  }
}

/** Encodes a canvas as JPEG; the picture is taken at once, the bytes come when the encoding ends. */
function jpegOf(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    canvas.toBlob(
      (blob) => {
        if (!blob) {
          reject(new Error('JPEG encoding failed'));
          return;
        }
        blob.arrayBuffer().then((buffer) => resolve(new Uint8Array(buffer)), reject);
      },
      'image/jpeg',
      THUMB_QUALITY,
    );
  });
}

