// The command client of the control UI and the overlay: one wrapper per backend command, the
// events and the one streaming channel the pages use, the shell modules they call directly (file
// dialog, global shortcuts, window size), the web storage keys, and the page conventions for
// failures.
//
// Every wrapper sends its command with one argument object whose keys are the names the backend
// reads, in the order the caller passes the values; a value the caller leaves out is not sent.
// Replies pass through unchanged: JSON, null for nothing, an ArrayBuffer for raw bytes. A failure
// rejects with the backend's error text, and the client adds nothing to it.

import {
  channel,
  emit,
  invoke,
  listen,
  openDialog,
  registerShortcuts,
  setWindowSize,
  unregisterAllShortcuts,
  type ShellChannel,
  type ShellEvent,
  type ShortcutMessage,
} from './shell';
import { readStorage, writeStorage } from './storage';
import type {
  DirectorProfile,
  DirectorStatus,
  Diagnostics,
  DisplayFit,
  DriverStatus,
  Easing,
  IngestStats,
  KeyingSettings,
  LogEntry,
  Look,
  ModelProgress,
  Permissions,
  PermissionRequest,
  Placement,
  Platform,
  PresenterStats,
  PrivacyPane,
  RendererOpts,
  Role,
  Shot,
  Snapshot,
  SourceKind,
  SourceListing,
  StudioDefinition,
  StudioState,
  SttEngine,
  SttLanguage,
  TransitionPrefs,
  VirtualCameraConfig,
  BrainStatus,
} from './types';

/** Builds an argument object from key/value pairs, leaving out every value that is not given. */
function args(entries: [string, unknown][]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of entries) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

function send<T>(name: string, entries: [string, unknown][] = []): Promise<T> {
  return invoke<T>(name, args(entries));
}

/** The extensions the video-file dialog offers. */
export const VIDEO_EXTENSIONS: readonly string[] = Object.freeze(['mp4', 'mov', 'm4v', 'avi', 'mkv', 'webm']);

/** The command client: each member sends one command and returns its pending reply. */
export const api = {
  // studio
  studioList: () => send<StudioDefinition[]>('studio_list'),
  studioState: () => send<StudioState>('studio_state'),
  studioSelect: (id: string) => send<null>('studio_select', [['id', id]]),
  studioEasing: (easing: Easing) => send<null>('studio_easing', [['easing', easing]]),
  studioDisplayFit: (studio: string, fit: DisplayFit) =>
    send<null>('studio_display_fit', [
      ['studio', studio],
      ['fit', fit],
    ]),
  /** A null placement returns the studio to its default placement. */
  studioPlacement: (studio: string, placement: Placement | null) =>
    send<null>('studio_placement', [
      ['studio', studio],
      ['placement', placement],
    ]),
  /** A null look returns the studio to the default look. */
  studioLook: (studio: string, look: Look | null) =>
    send<null>('studio_look', [
      ['studio', studio],
      ['look', look],
    ]),
  studioCameraAi: (studio: string, camera: string, enabled: boolean) =>
    send<null>('studio_camera_ai', [
      ['studio', studio],
      ['camera', camera],
      ['enabled', enabled],
    ]),

  // thumbnails
  /** Raw bytes: u32 width, u32 height, then RGBA top row first; see `readRgbaImage`. */
  sourceThumb: (id: string) => send<ArrayBuffer>('source_thumb', [['id', id]]),
  /** The stored studio hash, or null. */
  thumbHash: (studio: string) => send<string | null>('thumb_hash', [['studio', studio]]),
  /** Raw bytes: one JPEG file, empty when there is none. */
  thumbGet: (studio: string, camera: string) =>
    send<ArrayBuffer>('thumb_get', [
      ['studio', studio],
      ['camera', camera],
    ]),

  // director and speech
  studioShot: (shot: Shot) => send<null>('director_manual', [['shot', shot]]),
  brainStatus: () => send<BrainStatus>('brain_status'),
  /** Log entries newer than `since` (the id of the newest entry held, 0 when none), oldest first. */
  brainEvents: (since: number) => send<LogEntry[]>('brain_events', [['since', since]]),
  sttSet: (on: boolean) => send<null>('stt_set', [['on', on]]),
  sttEngineSet: (engine: SttEngine) => send<null>('stt_engine_set', [['engine', engine]]),
  sttLanguages: () => send<SttLanguage[]>('stt_languages'),
  directorLeanSet: (on: boolean) => send<null>('director_lean_set', [['on', on]]),
  /** An empty text selects the system language. */
  sttLanguageSet: (lang: string) => send<null>('stt_language_set', [['lang', lang]]),
  /** A model id left out keeps that kind's choice. */
  modelsSelect: (stt?: string, llm?: string) =>
    send<null>('models_select', [
      ['stt', stt],
      ['llm', llm],
    ]),
  modelsInstall: (id: string) => send<null>('models_install', [['id', id]]),
  directorStatus: () => send<DirectorStatus>('director_status'),
  directorProfiles: () => send<DirectorProfile[]>('director_profiles'),
  directorEnable: (on: boolean) => send<null>('director_enable', [['on', on]]),
  directorResume: () => send<null>('director_resume'),
  directorTransitionsGet: () => send<TransitionPrefs>('director_transitions_get'),
  directorTransitionsSet: (prefs: TransitionPrefs) => send<null>('director_transitions_set', [['prefs', prefs]]),
  directorProfile: (id: string) => send<null>('director_profile', [['id', id]]),

  // presenter and keying
  keyingGet: () => send<KeyingSettings>('keying_get'),
  /** The whole record as last read, with the user's changes. */
  keyingSet: (settings: KeyingSettings) => send<null>('keying_set', [['settings', settings]]),
  keyingReset: () => send<KeyingSettings>('keying_reset'),
  /** Raw bytes: a presenter packet, or empty when nothing is newer than `since`. */
  presenterFrame: (since: number) => send<ArrayBuffer>('presenter_frame', [['since', since]]),
  presenterStats: () => send<PresenterStats>('presenter_stats'),

  // sources and cameras
  /** "pause" with 1 or 0, "loop" with 1 or 0, "restart" (value 0 when not given). */
  sourceControl: (id: string, cmd: 'pause' | 'loop' | 'restart', value = 0) =>
    send<null>('source_control', [
      ['id', id],
      ['cmd', cmd],
      ['value', value],
    ]),
  setRole: (role: Role, sourceId: string) =>
    send<null>('set_role', [
      ['role', role],
      ['sourceId', sourceId],
    ]),
  snapshot: () => send<Snapshot>('snapshot'),
  available: () => send<SourceListing>('list_available_sources'),
  /** The new source's id. */
  addSource: (name: string, kind: SourceKind) =>
    send<string>('add_source', [
      ['name', name],
      ['kind', kind],
    ]),
  removeSource: (id: string) => send<null>('remove_source', [['id', id]]),
  restartSource: (id: string) => send<null>('restart_source', [['id', id]]),
  updateCamera: (config: VirtualCameraConfig) => send<null>('update_camera', [['config', config]]),
  startCamera: (id: string) => send<null>('start_camera', [['id', id]]),
  stopCamera: (id: string) => send<null>('stop_camera', [['id', id]]),
  /** `onFrame` from `previewChannel`: one RGBA image per message. */
  previewStart: (id: string, onFrame: ShellChannel<ArrayBuffer>) =>
    send<null>('preview_start', [
      ['id', id],
      ['onFrame', onFrame],
    ]),
  previewStop: (id: string) => send<null>('preview_stop', [['id', id]]),

  // system
  platform: () => send<Platform>('platform'),
  micStart: (id: string) => send<null>('mic_start', [['id', id]]),
  micStop: () => send<null>('mic_stop'),
  /** A number from 0 to 1. */
  micLevel: () => send<number>('mic_level'),
  /** Without a request the states are only read, nothing is asked of the user. */
  permissions: (request?: PermissionRequest) => send<Permissions>('permissions', [['request', request]]),
  openPrivacy: (pane: PrivacyPane) => send<null>('open_privacy_settings', [['pane', pane]]),
  driverStatus: () => send<DriverStatus>('driver_status'),
  driverInstall: () => send<null>('driver_install'),
  driverUninstall: () => send<null>('driver_uninstall'),

  // windows and renderer
  rendererOpen: (opts: RendererOpts) => send<null>('renderer_open', [['opts', opts]]),
  /** Whether the overlay window is open afterwards. */
  overlayToggle: () => send<boolean>('overlay_toggle'),
  /** Whether the overlay window is open. */
  overlayOpen: () => send<boolean>('overlay_open'),
  rendererClose: () => send<null>('renderer_close'),
  /** Null while no studio renderer is open. */
  rendererStats: () => send<IngestStats | null>('renderer_stats'),

  // logs
  /** The path of the written log file. */
  exportLogs: () => send<string>('export_logs'),
  diagnostics: () => send<Diagnostics>('diagnostics'),

  // file dialog
  /** The chosen video file's path, or null when the user cancels. */
  pickVideo: async (): Promise<string | null> => {
    const chosen = await openDialog({
      multiple: false,
      filters: [{ name: 'Video', extensions: [...VIDEO_EXTENSIONS] }],
    });
    if (Array.isArray(chosen)) return chosen[0] ?? null;
    return chosen ?? null;
  },
};

export type Api = typeof api;

// ---------------------------------------------------------------------------------------------
// Raw-byte images

/** An RGBA picture, top row first. */
export interface RgbaImage {
  width: number;
  height: number;
  /** width × height × 4 bytes. */
  pixels: Uint8ClampedArray;
}

/**
 * Reads the [u32 LE width][u32 LE height][RGBA pixels] layout of source thumbnails and camera
 * previews. 8 bytes or fewer, a zero size or fewer pixel bytes than the header announces give null.
 */
export function readRgbaImage(bytes: ArrayBuffer | ArrayBufferView | null | undefined): RgbaImage | null {
  if (!bytes) return null;
  const view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.byteLength <= 8) return null;
  const header = new DataView(view.buffer, view.byteOffset, 8);
  const width = header.getUint32(0, true);
  const height = header.getUint32(4, true);
  const size = width * height * 4;
  if (width === 0 || height === 0 || view.byteLength - 8 < size) return null;
  return {
    width,
    height,
    pixels: new Uint8ClampedArray(view.buffer, view.byteOffset + 8, size),
  };
}

/** A channel for `previewStart`: each message is handed on as bytes. */
export function previewChannel(onImage: (bytes: ArrayBuffer) => void): ShellChannel<ArrayBuffer> {
  return channel<ArrayBuffer>((message) => {
    if (message instanceof ArrayBuffer) onImage(message);
    else if (ArrayBuffer.isView(message)) {
      const view = message as ArrayBufferView;
      onImage(new Uint8Array(view.buffer, view.byteOffset, view.byteLength).slice().buffer);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Events

/** Event names, exact. */
export const EVENTS = Object.freeze({
  /** Backend to all windows: download progress {id, done, total}. */
  models: 'models',
  /** Studio renderer to all windows: the studio thumbnails were written. */
  thumbs: 'thumbs',
  /** Overlay to all windows: whether the director should be on. */
  overlayDirector: 'overlay:director',
  /** Backend to the renderer window: a `Shot`. */
  shot: 'shot',
  /** Backend to the renderer window: the frame clock of the timer loop. */
  rendererTick: 'renderer-tick',
});

/** Listens to "models"; resolves with the function that stops listening. */
export function onModels(handler: (progress: ModelProgress) => void): Promise<() => void> {
  return listen<ModelProgress>(EVENTS.models, (event: ShellEvent<ModelProgress>) => handler(event.payload));
}

/** Listens to "thumbs"; resolves with the function that stops listening. */
export function onThumbs(handler: () => void): Promise<() => void> {
  return listen(EVENTS.thumbs, () => handler());
}

/** Listens to "overlay:director"; resolves with the function that stops listening. */
export function onOverlayDirector(handler: (on: boolean) => void): Promise<() => void> {
  return listen<unknown>(EVENTS.overlayDirector, (event) => handler(event.payload === true));
}

/** Tells every window that the director should be on or off. */
export function emitOverlayDirector(on: boolean): Promise<void> {
  return emit(EVENTS.overlayDirector, on);
}

/** Tells every window that the studio thumbnails were written. */
export function emitThumbs(): Promise<void> {
  return emit(EVENTS.thumbs);
}

// ---------------------------------------------------------------------------------------------
// Shell modules the pages call directly

/** Registers global shortcuts ("CommandOrControl+Alt+D"); every press and release reaches `handler`. */
export function registerGlobalShortcuts(
  accelerators: string[],
  handler: (message: ShortcutMessage) => void,
): Promise<void> {
  return registerShortcuts(accelerators, handler);
}

/** Removes every global shortcut the application registered. */
export function unregisterGlobalShortcuts(): Promise<void> {
  return unregisterAllShortcuts();
}

/** Sets the own window's inner size in logical pixels. */
export function setOwnWindowSize(width: number, height: number): Promise<void> {
  return setWindowSize(width, height);
}

// ---------------------------------------------------------------------------------------------
// Web storage

/** The web storage keys of the pages (shared by all pages of the application). */
export const STORAGE_KEYS = Object.freeze({
  perf: 'perf',
  sttEngine: 'sttEngine',
  sttLang: 'sttLang',
  sttLog: 'sttLog',
  modelsPromptDeclined: 'models-prompt-declined',
});

/** The save id of the main screen's resizable split. */
export const SPLIT_SAVE_ID = 'main-split';

/** The stored text under `key`, or `fallback` when there is none or storage fails. */
export function readStored(key: string, fallback: string): string {
  return readStorage(key) ?? fallback;
}

/** Stores a text; skipped silently when storage fails. */
export function writeStored(key: string, value: string): void {
  writeStorage(key, value);
}

/** The stored speech engine, or null when none is stored (then nothing is sent). */
export function storedSttEngine(): SttEngine | null {
  const value = readStorage(STORAGE_KEYS.sttEngine);
  return value === 'auto' || value === 'native' || value === 'whisper' ? value : null;
}

/** The stored speech language; empty (the system language) by default. */
export function storedSttLang(): string {
  return readStored(STORAGE_KEYS.sttLang, '');
}

/** Whether speech timing entries show in the activity feed; hidden by default. */
export function storedSttLog(): boolean {
  return readStorage(STORAGE_KEYS.sttLog) === '1';
}

/** Whether the user declined the model download prompt. */
export function storedModelsPromptDeclined(): boolean {
  return readStorage(STORAGE_KEYS.modelsPromptDeclined) === '1';
}

/** Guarded storage for the resizable-pane component (its `storage` option). */
export const paneStorage = Object.freeze({
  getItem: (name: string): string | null => readStorage(name),
  setItem: (name: string, value: string): void => writeStorage(name, value),
});

// ---------------------------------------------------------------------------------------------
// Page conventions

/** How long an error toast stays: the backend's error text is shown for 7 seconds. */
export const ERROR_TOAST_MS = 7000;

/**
 * For polling sites: the reply, or `previous` when the command fails. Poll failures are silent
 * and keep the previous value.
 */
export async function orPrevious<T>(pending: Promise<T>, previous: T): Promise<T> {
  try {
    return await pending;
  } catch {
    return previous;
  }
}

export { errorText } from './shell';
