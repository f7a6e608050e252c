// A scripted backend for the control UI's page tests: every command the page polls or loads at
// start-up answers with a small, consistent world (one studio, the default camera, a test
// pattern), and each test changes what it needs.
import type { CameraInfo, Snapshot, SourceInfo } from '../../src/lib/types';
import { PageShell } from './page_harness';
import { directorOff, platformLinux, testStudio, testStudioState } from './fixtures';

export function camera(overrides: Partial<CameraInfo> = {}): CameraInfo {
  return {
    id: 'default',
    name: 'BrindleCast Camera',
    width: 1280,
    height: 720,
    fps: 30,
    output_active: false,
    output_fps: 0,
    dropped_frames: 0,
    process_ms: 0,
    backend: { state: 'stopped', detail: '', frames_pushed: 0, frames_dropped: 0 },
    composition: { background: [0, 0, 0], layers: [] },
    ...overrides,
  };
}

export function source(overrides: Partial<SourceInfo> & Pick<SourceInfo, 'id' | 'kind'>): SourceInfo {
  return { name: overrides.id, status: 'running', error: null, frames_in: 10, age_ms: 30, input_fps: 30, ...overrides };
}

export function snapshot(overrides: Partial<Snapshot> = {}): Snapshot {
  return { roles: { presenter: null, display: null }, sources: [], cameras: [camera()], ...overrides };
}

export const listing = {
  displays: [{ id: 1, name: 'Built-in', width: 1920, height: 1080 }],
  windows: [
    { id: 7, app: 'Editor', title: 'notes.txt', on_screen: true },
    { id: 8, app: 'Hidden', title: 'off', on_screen: false },
    { id: 9, app: 'Untitled', title: '', on_screen: true },
  ],
  cameras: [{ id: 'cam-1', name: 'USB Webcam' }],
  microphones: [{ id: 'mic-1', name: 'Headset' }],
};

export const keying = {
  auto_keying: true,
  edge_softness: 0.3,
  mask_stabilization: 0.5,
  x: 0.5,
  y: 0.5,
  scale: 1,
  fallback: 'original',
  seg_quality: 'fast',
  seg_every: 1,
};

export const brainStatus = {
  stt_listening: false,
  stt_ready: true,
  stt_engine: 'whisper',
  stt_pref: 'auto',
  stt_asr_ms: 0,
  stt_finals: 0,
  stt_end_to_text_ms: 0,
  stt_error: null,
  partial: '',
  llm_ready: false,
  llm_engine: '',
  llm_apple: '',
  llm_ok: 0,
  llm_failed: 0,
  llm_ms: 0,
  llm_error: null,
  last_decision: null,
  models: [],
};

/** The page shell with the whole start-up and poll answered. */
export function controlShell(snap: Snapshot = snapshot()): PageShell {
  return new PageShell()
    .reply('platform', platformLinux)
    .reply('perf_get', null)
    .reply('perf_set', null)
    .reply('permissions', { screen: true, camera: 1, mic: 1 })
    .reply('list_available_sources', listing)
    .reply('studio_list', [testStudio()])
    .reply('studio_state', testStudioState())
    .reply('director_status', directorOff)
    .reply('director_profiles', [])
    .reply('brain_status', brainStatus)
    .reply('director_lean_set', null)
    .reply('snapshot', snap)
    .reply('driver_status', { state: 'activated', detail: '' })
    .reply('overlay_open', false)
    .reply('brain_events', [])
    .reply('thumb_get', new Uint8Array(0))
    .reply('thumb_hash', null)
    .reply('renderer_open', null)
    .reply('preview_start', null)
    .reply('preview_stop', null)
    .reply('keying_get', keying)
    .reply('keying_set', null)
    .reply('stt_languages', [])
    .reply('source_thumb', new Uint8Array(0))
    .reply('presenter_stats', { status: 'no_source', fps: 0, errors_total: 0 })
    .reply('renderer_stats', null)
    .reply('presenter_frame', new Uint8Array(0))
    .reply('director_transitions_get', { style: 'auto', dissolve_ms: null, track_ms: null })
    .reply('director_transitions_set', null)
    .reply('register_shortcuts', null)
    .reply('diagnostics', { os: 'linux', arch: 'x86_64', version: '0.1.0', data_dir: '/home/u/.local/share/x', logs: [] });
}
