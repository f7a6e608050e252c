// The backend records the pages read and send, in their JSON forms.

export type Vec3 = [number, number, number];

export interface CameraPose {
  position: Vec3;
  target: Vec3;
  /** Vertical field of view in degrees. */
  fov: number;
}

export interface StudioCamera {
  id: string;
  name: string;
  description: string;
  pose: CameraPose;
  ai_enabled: boolean;
}

export interface PresenterAnchor {
  position: Vec3;
  /** Floor direction (x, z) the presenter faces. */
  facing: [number, number];
  height: number;
}

export interface DisplaySurface {
  position: Vec3;
  size: [number, number];
  yaw_deg: number;
}

export interface StudioDefinition {
  id: string;
  name: string;
  asset: string | null;
  presenter_anchor: PresenterAnchor;
  display_surface: DisplaySurface;
  cameras: StudioCamera[];
}

export type Easing = 'smooth' | 'snappy' | 'linear';
export type DisplayFit = 'contain' | 'cover';

export interface Placement {
  x: number;
  y: number;
  z: number;
  scale: number;
}

export interface Look {
  lighting: string;
  led: string;
}

export interface StudioState {
  active: string | null;
  placements: Record<string, Placement>;
  looks: Record<string, Look>;
  display_fit: Record<string, DisplayFit>;
  ai: Record<string, Record<string, boolean>>;
  easing: Easing;
}

/** A request to put a studio camera on air; `ms` only for dissolves and camera moves. */
export type Shot =
  | { kind: 'cut'; camera: string }
  | { kind: 'dissolve' | 'track'; camera: string; ms?: number | null };

/** Performance preferences (the one record with camelCase keys). */
export interface PerfPrefs {
  antialias: boolean;
  shadows: boolean;
  displayHz: number;
  displayMaxW: number;
  leanAi: boolean;
}

export type SegQuality = 'fast' | 'balanced';

/** A lighting id of the built-in scene ("gold", "day", "blue") or of another studio. */
export type LightingId = string;

/** The kind of a source, tagged by "type". */
export type SourceKind =
  | { type: 'webcam'; device_id: string }
  | { type: 'display'; display_id: number }
  | { type: 'window'; window_id: number; app: string; title: string }
  | { type: 'video_file'; path: string }
  | { type: 'test_pattern' }
  | { type: 'renderer' };

export type Role = 'presenter' | 'display';

export interface Roles {
  presenter: string | null;
  display: string | null;
}

export interface SourceInfo {
  id: string;
  name: string;
  kind: SourceKind;
  status: string;
  error: string | null;
  frames_in: number;
  age_ms: number | null;
  input_fps: number;
}

export interface BackendStatus {
  state: 'stopped' | 'connected' | 'disconnected';
  detail: string;
  frames_pushed: number;
  frames_dropped: number;
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type Fit = 'contain' | 'cover' | 'stretch';

export interface Layer {
  id: string;
  source_id: string;
  rect: Rect;
  crop: Rect;
  fit: Fit;
  visible: boolean;
  opacity: number;
}

export interface Composition {
  background: [number, number, number];
  layers: Layer[];
}

export interface CameraInfo {
  id: string;
  name: string;
  width: number;
  height: number;
  fps: number;
  output_active: boolean;
  output_fps: number;
  dropped_frames: number;
  process_ms: number;
  backend: BackendStatus;
  composition: Composition;
}

/** The engine view the control UI polls. */
export interface Snapshot {
  roles: Roles;
  sources: SourceInfo[];
  cameras: CameraInfo[];
}

/** One virtual camera as the pages send it. */
export interface VirtualCameraConfig {
  id: string;
  name: string;
  width: number;
  height: number;
  fps: number;
}

export interface KeyingSettings {
  auto_keying: boolean;
  edge_softness: number;
  mask_stabilization: number;
  x: number;
  y: number;
  scale: number;
  fallback: 'original' | 'hide';
  seg_quality: SegQuality;
  seg_every: number;
}

export type PresenterStatus = 'keyed' | 'fallback_original' | 'fallback_hidden' | 'original' | 'no_source' | 'lost';

export interface PresenterStats {
  status: PresenterStatus;
  fps: number;
  errors_total: number;
}

/** The renderer-frame ingest's statistics. */
export interface IngestStats {
  accepted: number;
  rejected: number;
  dropped: number;
  fps: number;
  render_ms: number;
  readback_ms: number;
  ipc_ms: number;
  stalled: boolean;
  stall_events: number;
  last_error: string | null;
}

export interface ModelInfo {
  id: string;
  kind: 'stt' | 'llm';
  name: string;
  size: number;
  license: string;
  installed: boolean;
  selected: boolean;
}

/** The speech and language-model coordinator's status (the fields the pages read). */
export interface BrainStatus {
  stt_listening: boolean;
  stt_ready: boolean;
  stt_engine: string;
  stt_pref: 'auto' | 'native' | 'whisper';
  stt_asr_ms: number;
  stt_finals: number;
  stt_end_to_text_ms: number;
  stt_error: string | null;
  partial: string;
  llm_ready: boolean;
  llm_engine: string;
  llm_apple: string;
  llm_ok: number;
  llm_failed: number;
  llm_ms: number;
  llm_error: string | null;
  last_decision: unknown;
  models: ModelInfo[];
}

export type DirectorState =
  | 'DISABLED'
  | 'IDLE'
  | 'HOLDING'
  | 'TRANSITION_PENDING'
  | 'TRANSITIONING'
  | 'MANUAL_OVERRIDE'
  | 'DEGRADED';

/** The director's status record. */
export interface DirectorStatus {
  state: DirectorState;
  current: string;
  pending?: string | null;
  profile: string;
  reason?: string | null;
  rejected: string[];
  stt_failures: number;
  llm_failures: number;
}

/** A director personality (the fields the pages read). */
export interface DirectorProfile {
  id: string;
  name: string;
  description: string;
}

export interface TransitionPrefs {
  style: 'auto' | 'cut' | 'dissolve' | 'track';
  dissolve_ms: number | null;
  track_ms: number | null;
}

/** One entry of the director's activity log. */
export interface LogEntry {
  id: number;
  ts_ms: number;
  kind: 'speech' | 'llm' | 'decision' | 'shot' | 'state' | 'stt' | 'error';
  text: string;
}

export interface SttLanguage {
  id: string;
  name: string;
}

export interface Platform {
  os: string;
  native_capture: boolean;
  fixed_default_camera: boolean;
}

/** The native source listing. */
export interface SourceListing {
  displays: { id: number; name: string; width: number; height: number }[];
  windows: { id: number; app: string; title: string; on_screen: boolean }[];
  cameras: { id: string; name: string }[];
  microphones: { id: string; name: string }[];
  error?: string;
  screen_permission?: boolean;
  camera_permission?: 0 | 1 | 2;
}

export interface Permissions {
  screen: boolean;
  camera: 0 | 1 | 2;
  mic: 0 | 1 | 2;
}

export type PermissionRequest = 'camera' | 'mic' | 'screen';
export type PrivacyPane = 'camera' | 'mic' | 'screen' | 'extensions';

export type DriverState =
  | 'not_installed'
  | 'activation_requested'
  | 'awaiting_approval'
  | 'activated'
  | 'unavailable'
  | 'error'
  | 'unsupported';

export interface DriverStatus {
  state: DriverState;
  detail: string;
}

export interface DiagnosticsLine {
  ts_ms: number;
  level: string;
  target: string;
  message: string;
}

export interface Diagnostics {
  os: string;
  arch: string;
  version: string;
  data_dir: string;
  logs: DiagnosticsLine[];
}

/** Options of the studio renderer window. */
export interface RendererOpts {
  visible: boolean;
  no_nap: boolean;
  loop_mode?: 'raf' | 'timer' | null;
  placement?: 'offscreen' | 'minimized' | 'hidden' | null;
  path?: 'readpixels' | 'bitmap' | null;
  bench_frames?: number | null;
  lose_after_s?: number | null;
  probe?: boolean | null;
}

export type SttEngine = 'auto' | 'native' | 'whisper';

/** Progress of one model download ("models" event). */
export interface ModelProgress {
  id: string;
  done: number;
  total: number;
}
