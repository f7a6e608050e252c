// The studio module shared by the control UI and the studio renderer: performance preferences and
// their presets, the default look, the thumbnail-cache hash of a studio, the presenter billboard's
// turn towards the camera, and the camera director that turns shots into a camera pose per frame.
// Both pages must behave identically here, so everything lives in this one module.

import { invoke } from '../lib/shell';
import { readStorage, writeStorage } from '../lib/storage';
import type {
  CameraPose,
  Easing,
  Look,
  PerfPrefs,
  Placement,
  PresenterAnchor,
  SegQuality,
  Shot,
  StudioDefinition,
  Vec3,
} from '../lib/types';

// ---------------------------------------------------------------------------------------------
// Performance preferences

/** The values used wherever a field of the stored preferences is missing. */
export const perfDefaults: Readonly<PerfPrefs> = Object.freeze({
  antialias: true,
  shadows: true,
  displayHz: 15,
  displayMaxW: 1920,
  leanAi: false,
});

/** Web storage key of the performance preferences (JSON text of a `PerfPrefs`). */
export const PERF_KEY = 'perf';

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * The performance preferences of this machine: the defaults overlaid field by field with what web
 * storage holds (stored fields win; stored fields of other names are carried along). Unreadable
 * storage or text that is not JSON gives the defaults alone.
 */
export function loadPerf(): PerfPrefs {
  const text = readStorage(PERF_KEY);
  if (text === null) return { ...perfDefaults };
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...perfDefaults };
  }
  // JSON that is not an object (a number, a list, null) carries no fields.
  if (!isPlainObject(stored)) return { ...perfDefaults };
  return { ...perfDefaults, ...stored } as PerfPrefs;
}

/** Stores `prefs` in web storage and sends them to the backend without waiting; failures are ignored. */
export function savePerf(prefs: PerfPrefs): void {
  writeStorage(PERF_KEY, JSON.stringify(prefs));
  invoke('perf_set', { prefs }).catch(() => {
    // the backend's copy is brought up to date by the next save or start
  });
}

/**
 * Reconciles web storage with the backend's copy once at the control UI's start: the backend's
 * record wins when it has one; when it has none, the page's own preferences are sent to it.
 * A failing `perf_get` changes nothing.
 */
export async function syncPerf(): Promise<void> {
  let stored: unknown;
  try {
    stored = await invoke('perf_get');
  } catch {
    return;
  }
  if (stored === null || stored === undefined) {
    savePerf(loadPerf());
    return;
  }
  writeStorage(PERF_KEY, JSON.stringify(stored));
}

// ---------------------------------------------------------------------------------------------
// Presets

/** The values a preset sets: five preferences, the default camera's format and two keying fields. */
export interface PresetKnobs {
  antialias: boolean;
  shadows: boolean;
  displayHz: number;
  displayMaxW: number;
  leanAi: boolean;
  width: number;
  height: number;
  fps: number;
  seg_quality: SegQuality;
  seg_every: number;
}

export type KnobName = keyof PresetKnobs;
export type PresetId = 'efficient' | 'balanced' | 'performance';

export interface PerfPreset {
  id: PresetId;
  label: string;
  hint: string;
  knobs: Readonly<PresetKnobs>;
}

/** Knob names in a fixed order. */
export const KNOB_NAMES: readonly KnobName[] = Object.freeze([
  'antialias',
  'shadows',
  'displayHz',
  'displayMaxW',
  'leanAi',
  'width',
  'height',
  'fps',
  'seg_quality',
  'seg_every',
]);

function preset(id: PresetId, label: string, hint: string, knobs: PresetKnobs): PerfPreset {
  return Object.freeze({ id, label, hint, knobs: Object.freeze(knobs) });
}

/** The three presets in recognition order: the first one that matches wins. */
export const perfPresets: readonly PerfPreset[] = Object.freeze([
  preset(
    'efficient',
    'Efficient',
    'Coolest and quietest. 720p24, no shadows or smoothing, slower screen and cutout updates, quicker but simpler AI director.',
    {
      antialias: false,
      shadows: false,
      displayHz: 10,
      displayMaxW: 1280,
      leanAi: true,
      width: 1280,
      height: 720,
      fps: 24,
      seg_quality: 'fast',
      seg_every: 2,
    },
  ),
  preset('balanced', 'Balanced', 'Recommended. 720p30 with smooth edges and shadows.', {
    antialias: true,
    shadows: true,
    displayHz: 15,
    displayMaxW: 1920,
    leanAi: false,
    width: 1280,
    height: 720,
    fps: 30,
    seg_quality: 'fast',
    seg_every: 1,
  }),
  preset(
    'performance',
    'Performance',
    'Sharpest picture. 1080p30, smoother screen, finer cutout; uses the most CPU and GPU.',
    {
      antialias: true,
      shadows: true,
      displayHz: 30,
      displayMaxW: 1920,
      leanAi: false,
      width: 1920,
      height: 1080,
      fps: 30,
      seg_quality: 'balanced',
      seg_every: 1,
    },
  ),
]);

/**
 * The id of the first preset whose every knob, except those in `ignore`, has exactly the value in
 * `values` (a knob missing from `values` does not match); "custom" when none matches.
 */
export function presetOf(
  values: Partial<Record<KnobName, unknown>>,
  ignore: Iterable<string> = [],
): PresetId | 'custom' {
  const skipped = new Set(ignore);
  for (const candidate of perfPresets) {
    const matches = KNOB_NAMES.every(
      (knob) => skipped.has(knob) || (knob in values && values[knob] === candidate.knobs[knob]),
    );
    if (matches) return candidate.id;
  }
  return 'custom';
}

// ---------------------------------------------------------------------------------------------
// Looks

/** The look of a studio that has no saved look. */
export const defaultLook: Readonly<Look> = Object.freeze({ lighting: 'gold', led: '#ffdcad' });

// ---------------------------------------------------------------------------------------------
// Studio hash

const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;

/**
 * FNV-1a over the first UTF-16 code unit of each character of `text` (for a character above
 * U+FFFF only its high surrogate counts), as lower-case hexadecimal without leading zeros.
 */
export function hashText(text: string): string {
  let h = FNV_OFFSET;
  for (const character of text) {
    h = Math.imul(h ^ character.charCodeAt(0), FNV_PRIME) >>> 0;
  }
  return h.toString(16);
}

/**
 * The 32-bit hash that keys a studio's thumbnails: the hash of the definition's compact JSON text
 * with its keys in the order the backend sent them. Both pages hash the same object the same way,
 * so the control UI's hash equals the one the renderer stored. A text is taken as that JSON text
 * already serialised.
 */
export function studioHash(definition: StudioDefinition | string): string {
  const text = typeof definition === 'string' ? definition : JSON.stringify(definition);
  return hashText(text);
}

// ---------------------------------------------------------------------------------------------
// Presenter yaw

/** The most the presenter billboard turns away from its anchor's facing: 70 degrees. */
export const MAX_PRESENTER_YAW = (70 * Math.PI) / 180;

/**
 * The angle (radians, within ±70°) by which the presenter billboard turns from its anchor's facing
 * towards the viewing camera. The caller adds atan2(facing.x, facing.z) for the billboard's
 * rotation about the vertical axis.
 */
export function presenterYaw(
  anchor: Pick<PresenterAnchor, 'position' | 'facing'>,
  placement: Pick<Placement, 'x' | 'z'>,
  camera: Vec3,
): number {
  const dx = camera[0] - (anchor.position[0] + placement.x);
  const dz = camera[2] - (anchor.position[2] + placement.z);
  const raw = Math.atan2(dx, dz) - Math.atan2(anchor.facing[0], anchor.facing[1]);
  const wrapped = Math.atan2(Math.sin(raw), Math.cos(raw));
  return Math.min(MAX_PRESENTER_YAW, Math.max(-MAX_PRESENTER_YAW, wrapped));
}

// ---------------------------------------------------------------------------------------------
// Camera director

export type EaseFunction = (t: number) => number;

/** The easing curves for progress t from 0 to 1. */
export const easings: Readonly<Record<Easing, EaseFunction>> = Object.freeze({
  smooth: (t: number) => (t < 0.5 ? 4 * t * t * t : 1 - (2 - 2 * t) ** 3 / 2),
  snappy: (t: number) => 1 - (1 - t) ** 3,
  linear: (t: number) => t,
});

export interface DurationLimits {
  default: number;
  lowest: number;
  highest: number;
}

/** Transition durations in milliseconds: the shot's `ms` or the default, limited to the range. */
export const transitionDurations: Readonly<Record<'dissolve' | 'track', Readonly<DurationLimits>>> =
  Object.freeze({
    dissolve: Object.freeze({ default: 500, lowest: 100, highest: 600 }),
    track: Object.freeze({ default: 2500, lowest: 500, highest: 8000 }),
  });

export interface Transition {
  kind: 'dissolve' | 'track';
  /** Clock value when the transition began. */
  start: number;
  /** Duration after limiting. */
  ms: number;
  /** Pose of the camera that was on air when the transition began (a copy). */
  fromPose: CameraPose;
  toCam: string;
}

/**
 * The view to draw now: `pose` alone; during a dissolve also `from` and `mix` (draw both and blend,
 * `mix` being the weight of `pose`); during a camera move `pose` is the interpolated pose.
 */
export interface DirectorFrame {
  pose: CameraPose;
  from?: CameraPose;
  mix?: number;
}

export type RequestResult =
  | 'ok'
  | 'ignored: unknown camera'
  | 'ignored: already active'
  | 'queued: dissolve in progress'
  | 'queued: track in progress';

function copyPose(pose: CameraPose): CameraPose {
  return { position: [...pose.position], target: [...pose.target], fov: pose.fov };
}

function lerp(a: number, b: number, t: number): number {
  return a + (b - a) * t;
}

function lerpVec(a: Vec3, b: Vec3, t: number): Vec3 {
  return [lerp(a[0], b[0], t), lerp(a[1], b[1], t), lerp(a[2], b[2], t)];
}

function clamp01(t: number): number {
  return Math.min(1, Math.max(0, t));
}

function durationOf(kind: 'dissolve' | 'track', ms: number | null | undefined): number {
  const limits = transitionDurations[kind];
  const wanted = ms ?? limits.default;
  return Math.min(limits.highest, Math.max(limits.lowest, wanted));
}

/**
 * Runs the studio renderer's camera transitions: instant cuts, timed dissolves and timed camera
 * moves. All members are called from the page's one event loop; time comes from `now`, a
 * monotonic clock in milliseconds.
 */
export class CameraDirector {
  readonly def: StudioDefinition;
  readonly now: () => number;
  /** The camera on air; during a transition still the camera it started from. */
  active: string;
  /** The running transition, or null. */
  tr: Transition | null = null;
  /** The easing curve; a change applies from the next `frame`, also mid-transition. */
  easing: Easing = 'smooth';
  /** Called once with the target camera id when a dissolve or camera move ends. */
  onDone: (camera: string) => void = () => {};
  /**
   * The request that came during the running transition (the newest one wins); it starts when
   * that transition ends, so the picture ends on the camera the backend asked for last.
   */
  pending: Shot | null = null;

  constructor(def: StudioDefinition, now: () => number, initial?: string | null) {
    this.def = def;
    this.now = now;
    this.active = this.has(initial) ? (initial as string) : (def.cameras[0]?.id ?? '');
  }

  private has(id: string | null | undefined): boolean {
    return !!id && this.def.cameras.some((camera) => camera.id === id);
  }

  /** The camera "balanced" when the studio has it, else the first camera. */
  safe(): string {
    return this.has('balanced') ? 'balanced' : (this.def.cameras[0]?.id ?? '');
  }

  /** The id when it is non-empty and names a camera of the studio, else undefined. */
  pick(id: string | null | undefined): string | undefined {
    return this.has(id) ? (id as string) : undefined;
  }

  /** The pose of a camera of the studio. */
  pose(id: string): CameraPose {
    const camera = this.def.cameras.find((candidate) => candidate.id === id);
    if (!camera) throw new Error(`unknown studio camera: ${id}`);
    return camera.pose;
  }

  /** Whether a transition is running. */
  busy(): boolean {
    return this.tr !== null;
  }

  /** The camera the picture is heading to: the running transition's target, else the one on air. */
  heading(): string {
    return this.tr ? this.tr.toCam : this.active;
  }

  /**
   * Handles a shot. A cut takes effect at once and drops a running transition and any pending
   * request. A dissolve or camera move during a transition is kept as the one pending request
   * ("queued: …", replacing an earlier pending one) and starts when the transition ends.
   */
  request(shot: Shot): RequestResult {
    this.settle();
    if (shot.kind === 'cut') {
      const camera = this.pick(shot.camera);
      if (camera === undefined) return 'ignored: unknown camera';
      this.tr = null;
      this.pending = null;
      this.active = camera;
      return 'ok';
    }
    if (this.pick(shot.camera) === undefined) return 'ignored: unknown camera';
    if (this.tr) {
      this.pending = { ...shot };
      return this.tr.kind === 'dissolve' ? 'queued: dissolve in progress' : 'queued: track in progress';
    }
    return this.begin(shot);
  }

  private begin(shot: Shot): RequestResult {
    const kind = shot.kind === 'dissolve' ? 'dissolve' : 'track';
    const camera = this.pick(shot.camera);
    if (camera === undefined) return 'ignored: unknown camera';
    if (camera === this.active) return 'ignored: already active';
    this.tr = {
      kind,
      start: this.now(),
      ms: durationOf(kind, shot.kind === 'cut' ? undefined : shot.ms),
      fromPose: copyPose(this.pose(this.active)),
      toCam: camera,
    };
    return 'ok';
  }

  /**
   * Finishes the running transition when its time is up, calling `onDone` once, then starts the
   * pending request (unless `onDone` started a transition itself; the pending one then waits for
   * that one to end).
   */
  settle(): void {
    for (;;) {
      const tr = this.tr;
      if (!tr || this.now() - tr.start < tr.ms) return;
      this.tr = null;
      this.active = tr.toCam;
      this.onDone(tr.toCam);
      if (this.tr || !this.pending) return;
      const next = this.pending;
      this.pending = null;
      this.begin(next);
    }
  }

  /** The view to draw now. */
  frame(): DirectorFrame {
    this.settle();
    const tr = this.tr;
    if (!tr) return { pose: this.pose(this.active) };
    const ease = easings[this.easing] ?? easings.smooth;
    const progress = clamp01((this.now() - tr.start) / tr.ms);
    const target = this.pose(tr.toCam);
    if (tr.kind === 'dissolve') {
      return { pose: target, from: tr.fromPose, mix: ease(progress) };
    }
    const e = ease(progress);
    return {
      pose: {
        position: lerpVec(tr.fromPose.position, target.position, e),
        target: lerpVec(tr.fromPose.target, target.target, e),
        fov: tr.fromPose.fov + (target.fov - tr.fromPose.fov) * e,
      },
    };
  }
}
