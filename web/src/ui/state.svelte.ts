// The control UI's one reactive application state and the functions every screen shares: toasts,
// command runs followed by a poll, the poll itself, the loaders, the studio thumbnail check, the
// shared status texts and the start-up sequence.

import { toast } from 'svelte-sonner';
import { api, ERROR_TOAST_MS, errorText, onModels, onThumbs, orPrevious, storedSttEngine, storedSttLog } from '../lib/api';
import type {
  BrainStatus,
  CameraInfo,
  Diagnostics,
  DirectorProfile,
  DirectorStatus,
  DriverStatus,
  IngestStats,
  KeyingSettings,
  LogEntry,
  Permissions,
  Platform,
  PresenterStats,
  Snapshot,
  SourceInfo,
  SourceListing,
  StudioDefinition,
  StudioState,
} from '../lib/types';
import { loadPerf, studioHash, syncPerf } from '../studio/studio';

export type TabId = 'studio' | 'presenter' | 'sources' | 'director';
export type Tone = 'ok' | 'warn' | 'bad' | 'live' | null;

/** The most activity entries the page keeps. */
export const FEED_LIMIT = 300;
/** How often the page polls the backend. */
export const REFRESH_MS = 1000;

export function emptySnapshot(): Snapshot {
  return { roles: { presenter: null, display: null }, sources: [], cameras: [] };
}

function initialState() {
  return {
    tab: 'studio' as TabId,
    settings: null as string | null,
    overlay: false,
    palette: false,
    snap: emptySnapshot(),
    platform: { os: '', native_capture: false, fixed_default_camera: false } as Platform,
    driver: { state: 'not_installed', detail: '' } as DriverStatus,
    perms: { screen: false, camera: 0, mic: 0 } as Permissions,
    available: null as SourceListing | null,
    studios: [] as StudioDefinition[],
    sstate: { active: null, placements: {}, looks: {}, display_fit: {}, ai: {}, easing: 'smooth' } as StudioState,
    dstat: null as DirectorStatus | null,
    dprofiles: [] as DirectorProfile[],
    bstat: null as BrainStatus | null,
    sttLog: storedSttLog(),
    feed: [] as LogEntry[],
    keying: null as KeyingSettings | null,
    pstats: null as PresenterStats | null,
    rstats: null as IngestStats | null,
    diag: null as Diagnostics | null,
    thumbs: {} as Record<string, string>,
    micOn: false,
    mirror: false,
    progress: {} as Record<string, number>,
  };
}

export type AppState = ReturnType<typeof initialState>;

export const appState: AppState = $state(initialState());

/** Puts every field back to its initial value (for tests of the shared functions). */
export function resetAppState(): void {
  Object.assign(appState, initialState());
  thumbRendererOpened = false;
}

/** Whether the page itself opened the hidden studio renderer to make thumbnails. */
let thumbRendererOpened = false;
export function thumbRendererIsOpen(): boolean {
  return thumbRendererOpened;
}
/** Going live or reopening the renderer makes the renderer the user's, not the thumbnails'. */
export function clearThumbRenderer(): void {
  thumbRendererOpened = false;
  clearTimeout(thumbRendererTimer);
}
let thumbRendererTimer: ReturnType<typeof setTimeout> | undefined;
/** A thumbnail renderer whose "thumbs" never comes is closed after this long. */
export const THUMB_RENDERER_LIMIT_MS = 60_000;

// ---------------------------------------------------------------------------------------------
// Accessors

export function activeStudio(state: AppState = appState): StudioDefinition | undefined {
  return state.studios.find((s) => s.id === state.sstate.active) ?? state.studios[0];
}

export function defaultCamera(state: AppState = appState): CameraInfo | undefined {
  return state.snap.cameras.find((c) => c.id === 'default');
}

// ---------------------------------------------------------------------------------------------
// Toasts and command runs

export function notify(text: string, error = false): void {
  if (error) toast.error(text, { duration: ERROR_TOAST_MS });
  else toast.success(text);
}

/**
 * Runs one user action: waits for the reply, shows the success text (when given) or the error
 * text, then waits for one poll. Resolves with the reply, or undefined after a failure.
 */
export async function runAndRefresh<T>(pending: Promise<T>, success?: string): Promise<T | undefined> {
  let reply: T | undefined;
  try {
    reply = await pending;
    if (success) notify(success);
  } catch (error) {
    notify(errorText(error), true);
    reply = undefined;
  }
  await refresh();
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Polling and loaders

/** One poll; stops silently at the first failing step, which keeps that step's old values. */
export async function refresh(): Promise<void> {
  try {
    const [snap, driver] = await Promise.all([api.snapshot(), api.driverStatus()]);
    appState.snap = snap;
    appState.driver = driver;
    const [dstat, bstat] = await Promise.all([api.directorStatus(), api.brainStatus()]);
    appState.dstat = dstat;
    appState.bstat = bstat;
    appState.overlay = await api.overlayOpen();
    const feed = appState.feed;
    const newest = feed.length ? feed[feed.length - 1].id : 0;
    const entries = await api.brainEvents(newest);
    if (entries.length) appendFeed(entries);
    if (appState.settings !== null || appState.tab === 'presenter') {
      const [pstats, rstats] = await Promise.all([api.presenterStats(), api.rendererStats()]);
      appState.pstats = pstats;
      appState.rstats = rstats;
    }
  } catch {
    // a poll failure is silent; the next one tries again
  }
}

/**
 * Adds the entries newer than the newest one held (overlapping polls may bring the same entries
 * twice), keeping the last FEED_LIMIT.
 */
export function appendFeed(entries: LogEntry[]): void {
  const held = appState.feed;
  const newest = held.length ? held[held.length - 1].id : 0;
  const fresh = entries.filter((e) => e.id > newest);
  if (!fresh.length) return;
  appState.feed = [...held, ...fresh].slice(-FEED_LIMIT);
}

export async function loadSources(): Promise<void> {
  try {
    appState.available = await api.available();
  } catch (error) {
    appState.available = { displays: [], windows: [], cameras: [], microphones: [], error: errorText(error) };
  }
}

export async function loadPermissions(): Promise<void> {
  appState.perms = await orPrevious(api.permissions(), appState.perms);
}

export async function loadStudioData(): Promise<void> {
  const [studios, sstate, dstat, dprofiles, bstat] = await Promise.all([
    api.studioList(),
    api.studioState(),
    api.directorStatus(),
    api.directorProfiles(),
    api.brainStatus(),
  ]);
  appState.studios = studios;
  appState.sstate = sstate;
  appState.dstat = dstat;
  appState.dprofiles = dprofiles;
  appState.bstat = bstat;
}

export function thumbKey(studio: string, camera: string): string {
  return `${studio}/${camera}`;
}

export async function loadThumbnails(): Promise<void> {
  for (const studio of appState.studios) {
    for (const camera of studio.cameras) {
      const bytes = await orPrevious(api.thumbGet(studio.id, camera.id), null);
      if (!bytes || bytes.byteLength === 0) continue;
      const key = thumbKey(studio.id, camera.id);
      const old = appState.thumbs[key];
      const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
      appState.thumbs = { ...appState.thumbs, [key]: url };
      if (old) URL.revokeObjectURL(old);
    }
  }
}

/** The hidden, off-screen studio renderer, driven by the backend's frame tick. */
export const hiddenRendererOptions = Object.freeze({
  visible: false,
  placement: 'offscreen',
  loop_mode: 'timer',
  no_nap: true,
} as const);

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function checkThumbnails(): Promise<void> {
  await loadStudioData();
  await loadThumbnails();
  let current = true;
  for (const studio of appState.studios) {
    const stored = await orPrevious(api.thumbHash(studio.id), null);
    if (stored !== studioHash(studio)) current = false;
  }
  if (current) return;
  for (let i = 0; i < 20 && !defaultCamera(); i++) {
    await sleep(500);
    await refresh();
  }
  const camera = defaultCamera();
  if (!camera || camera.output_active) return;
  // A studio renderer that is already open (opened at start-up from the environment, say) makes
  // the thumbnails itself; opening one here would replace it, and "thumbs" would then close it.
  if ((await orPrevious(api.rendererStats(), null)) !== null) return;
  thumbRendererOpened = true;
  try {
    await api.rendererOpen({ ...hiddenRendererOptions });
    clearTimeout(thumbRendererTimer);
    thumbRendererTimer = setTimeout(closeThumbRenderer, THUMB_RENDERER_LIMIT_MS);
  } catch (error) {
    thumbRendererOpened = false;
    notify('Studio thumbnails: ' + errorText(error), true);
  }
}

/** Closes the renderer the page opened for thumbnails, unless the output went live meanwhile. */
function closeThumbRenderer(): void {
  if (!thumbRendererOpened) return;
  thumbRendererOpened = false;
  clearTimeout(thumbRendererTimer);
  if (!defaultCamera()?.output_active) api.rendererClose().catch(() => {});
}

/** What the "thumbs" event does: load the pictures, then close the thumbnail renderer. */
export async function onThumbsWritten(): Promise<void> {
  await loadThumbnails();
  closeThumbRenderer();
}

// ---------------------------------------------------------------------------------------------
// Shared status texts

export interface StatusText {
  tone: Tone;
  text: string;
}

const BAD_WORDS = ['stopped', 'closed', 'disconnected', 'error'];

export function sourceStatus(source: SourceInfo): StatusText {
  const bad = !!source.error || BAD_WORDS.some((w) => source.status.includes(w));
  const tone: Tone = bad ? 'bad' : source.frames_in > 0 ? 'ok' : 'warn';
  if (source.error) return { tone, text: source.error };
  if (bad) return { tone, text: source.status };
  if (tone === 'ok') {
    const text =
      source.age_ms !== null && source.age_ms < 2000 ? `${source.input_fps.toFixed(1)} fps` : 'live (static content)';
    return { tone, text };
  }
  return { tone, text: 'waiting for frames' };
}

export function extensionReady(state: AppState = appState): boolean {
  return state.driver.state === 'activated' || state.driver.state === 'unsupported';
}

export function outputStatus(state: AppState = appState): StatusText {
  if (!extensionReady(state)) return { tone: 'warn', text: 'Camera not registered with the system yet' };
  const camera = defaultCamera(state);
  if (camera?.output_active) {
    if (camera.backend.state === 'connected' && camera.output_fps > 0) {
      return { tone: 'ok', text: `Delivering ${camera.output_fps.toFixed(1)} fps` };
    }
    return { tone: 'warn', text: 'Output on, waiting for the camera extension' };
  }
  return { tone: null, text: 'Registered, output stopped' };
}

/** With native capture the camera must be accessible (this system answers granted). */
export function cameraAccessReady(state: AppState = appState): boolean {
  return !state.platform.native_capture || state.perms.camera === 1;
}

export function setupComplete(state: AppState = appState): boolean {
  return extensionReady(state) && cameraAccessReady(state) && !!state.snap.roles.presenter;
}

export function headerStatus(state: AppState = appState): StatusText {
  if (!setupComplete(state)) return { tone: 'warn', text: 'Setup needed' };
  if (defaultCamera(state)?.output_active) {
    return outputStatus(state).tone === 'ok' ? { tone: 'live', text: 'Live' } : { tone: 'warn', text: 'Starting…' };
  }
  return { tone: 'ok', text: 'Ready' };
}

const DIRECTOR_WORDS: Record<string, string> = {
  DISABLED: 'off',
  IDLE: 'waiting for the first shot',
  HOLDING: 'holding',
  TRANSITION_PENDING: 'next shot queued',
  TRANSITIONING: 'camera moving',
  MANUAL_OVERRIDE: 'manual — AI paused',
  DEGRADED: 'degraded — rule-based fallback',
};

export function directorWord(state: string): string {
  return DIRECTOR_WORDS[state] ?? state;
}

// ---------------------------------------------------------------------------------------------
// Main-area layout

export interface MainLayout {
  thumbWidth: number;
  stripHeight: number;
  previewWidth: number;
  showActivity: boolean;
}

/** Sizes of the main area's parts for a pane W × H pixels and N studio cameras. */
export function mainLayout(width: number, height: number, cameras: number): MainLayout {
  const n = Math.max(1, cameras);
  const thumbWidth = Math.round(Math.min(240, Math.max(112, (width - 32 - (n - 1) * 10) / n)));
  const stripHeight = 72 + (thumbWidth * 9) / 16;
  const budget = Math.max(0, height - 36 - stripHeight - 20);
  const previewWidth = Math.max(240, Math.floor(Math.min(width - 32, (budget * 16) / 9)));
  return { thumbWidth, stripHeight, previewWidth, showActivity: budget - (previewWidth * 9) / 16 >= 100 };
}

// ---------------------------------------------------------------------------------------------
// Debounced sends

/** One pending send per key: a change within `ms` replaces the pending one. */
export class Debouncer {
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  constructor(private readonly ms = 40) {}

  run(key: string, send: () => void): void {
    clearTimeout(this.timers.get(key));
    this.timers.set(
      key,
      setTimeout(() => {
        this.timers.delete(key);
        send();
      }, this.ms),
    );
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up

let refreshTimer: ReturnType<typeof setInterval> | undefined;

/** Extra start-up work other screens add (the global shortcuts); started without waiting. */
export const startupHooks: (() => Promise<void> | void)[] = [];

export async function startControlUi(): Promise<void> {
  appState.platform = await api.platform();
  await onModels((p) => {
    appState.progress = { ...appState.progress, [p.id]: p.done / Math.max(1, p.total) };
  });
  await onThumbs(() => void onThumbsWritten());
  await Promise.all([loadPermissions(), loadSources(), loadStudioData(), syncPerf()]);
  const engine = storedSttEngine();
  if (engine) api.sttEngineSet(engine).catch(() => {});
  api.directorLeanSet(loadPerf().leanAi).catch(() => {});
  await refresh();
  void checkThumbnails().catch(() => {});
  for (const hook of startupHooks) void Promise.resolve(hook()).catch(() => {});
  clearInterval(refreshTimer);
  refreshTimer = setInterval(() => void refresh(), REFRESH_MS);
}

// ---------------------------------------------------------------------------------------------
// Going live

export async function goLive(): Promise<void> {
  clearThumbRenderer();
  await runAndRefresh(api.rendererOpen({ ...hiddenRendererOptions }));
  await runAndRefresh(api.startCamera('default'), "You're live");
}

export async function stopLive(): Promise<void> {
  await runAndRefresh(api.stopCamera('default'), 'Stopped');
}

export async function reopenRenderer(success?: string): Promise<void> {
  clearThumbRenderer();
  await runAndRefresh(api.rendererOpen({ ...hiddenRendererOptions }), success);
}

export async function toggleLive(): Promise<void> {
  if (defaultCamera()?.output_active) await stopLive();
  else await goLive();
}
