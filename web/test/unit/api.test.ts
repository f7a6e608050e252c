// The command client over the fake shell: every member's command and argument keys, the keys left
// out, replies and failures as they come, images, events, storage and the polling convention.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  api,
  emitOverlayDirector,
  emitThumbs,
  ERROR_TOAST_MS,
  EVENTS,
  onModels,
  onOverlayDirector,
  onThumbs,
  orPrevious,
  paneStorage,
  previewChannel,
  readRgbaImage,
  readStored,
  registerGlobalShortcuts,
  setOwnWindowSize,
  SPLIT_SAVE_ID,
  STORAGE_KEYS,
  storedModelsPromptDeclined,
  storedSttEngine,
  storedSttLang,
  storedSttLog,
  unregisterGlobalShortcuts,
  writeStored,
  type Api,
} from '../../src/lib/api';
import type { KeyingSettings, RendererOpts, TransitionPrefs, VirtualCameraConfig } from '../../src/lib/types';
import { installFakeShell } from '../support/fake_shell';
import { MemoryStorage } from '../support/memory_storage';

let fake: ReturnType<typeof installFakeShell>;
let storage: MemoryStorage;

beforeEach(() => {
  fake = installFakeShell();
  storage = new MemoryStorage();
  vi.stubGlobal('localStorage', storage);
});

afterEach(() => {
  fake.uninstall();
  vi.unstubAllGlobals();
});

const keying: KeyingSettings = {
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
const prefs: TransitionPrefs = { style: 'dissolve', dissolve_ms: 400, track_ms: null };
const config: VirtualCameraConfig = { id: 'default', name: 'BrindleCast Camera', width: 1280, height: 720, fps: 30 };
const opts: RendererOpts = { visible: false, placement: 'offscreen', loop_mode: 'timer', no_nap: true };

type Case = [member: keyof Api, call: (client: Api) => Promise<unknown>, command: string, args: Record<string, unknown>];

// One row per member (pickVideo and previewStart have their own tests below).
const cases: Case[] = [
  ['studioList', (c) => c.studioList(), 'studio_list', {}],
  ['studioState', (c) => c.studioState(), 'studio_state', {}],
  ['studioSelect', (c) => c.studioSelect('ceo_office'), 'studio_select', { id: 'ceo_office' }],
  ['studioEasing', (c) => c.studioEasing('snappy'), 'studio_easing', { easing: 'snappy' }],
  ['studioDisplayFit', (c) => c.studioDisplayFit('ceo_office', 'cover'), 'studio_display_fit', { studio: 'ceo_office', fit: 'cover' }],
  [
    'studioPlacement',
    (c) => c.studioPlacement('ceo_office', { x: 0.1, y: 0, z: -0.2, scale: 1.2 }),
    'studio_placement',
    { studio: 'ceo_office', placement: { x: 0.1, y: 0, z: -0.2, scale: 1.2 } },
  ],
  ['studioLook', (c) => c.studioLook('ceo_office', null), 'studio_look', { studio: 'ceo_office', look: null }],
  [
    'studioCameraAi',
    (c) => c.studioCameraAi('ceo_office', 'wide', false),
    'studio_camera_ai',
    { studio: 'ceo_office', camera: 'wide', enabled: false },
  ],
  ['sourceThumb', (c) => c.sourceThumb('cam1'), 'source_thumb', { id: 'cam1' }],
  ['thumbHash', (c) => c.thumbHash('ceo_office'), 'thumb_hash', { studio: 'ceo_office' }],
  ['thumbGet', (c) => c.thumbGet('ceo_office', 'wide'), 'thumb_get', { studio: 'ceo_office', camera: 'wide' }],
  ['studioShot', (c) => c.studioShot({ kind: 'cut', camera: 'wide' }), 'director_manual', { shot: { kind: 'cut', camera: 'wide' } }],
  ['brainStatus', (c) => c.brainStatus(), 'brain_status', {}],
  ['brainEvents', (c) => c.brainEvents(41), 'brain_events', { since: 41 }],
  ['sttSet', (c) => c.sttSet(true), 'stt_set', { on: true }],
  ['sttEngineSet', (c) => c.sttEngineSet('whisper'), 'stt_engine_set', { engine: 'whisper' }],
  ['sttLanguages', (c) => c.sttLanguages(), 'stt_languages', {}],
  ['directorLeanSet', (c) => c.directorLeanSet(false), 'director_lean_set', { on: false }],
  ['sttLanguageSet', (c) => c.sttLanguageSet(''), 'stt_language_set', { lang: '' }],
  ['modelsSelect', (c) => c.modelsSelect('whisper-base', 'qwen'), 'models_select', { stt: 'whisper-base', llm: 'qwen' }],
  ['modelsInstall', (c) => c.modelsInstall('qwen'), 'models_install', { id: 'qwen' }],
  ['directorStatus', (c) => c.directorStatus(), 'director_status', {}],
  ['directorProfiles', (c) => c.directorProfiles(), 'director_profiles', {}],
  ['directorEnable', (c) => c.directorEnable(true), 'director_enable', { on: true }],
  ['directorResume', (c) => c.directorResume(), 'director_resume', {}],
  ['directorTransitionsGet', (c) => c.directorTransitionsGet(), 'director_transitions_get', {}],
  ['directorTransitionsSet', (c) => c.directorTransitionsSet(prefs), 'director_transitions_set', { prefs }],
  ['directorProfile', (c) => c.directorProfile('calm'), 'director_profile', { id: 'calm' }],
  ['keyingGet', (c) => c.keyingGet(), 'keying_get', {}],
  ['keyingSet', (c) => c.keyingSet(keying), 'keying_set', { settings: keying }],
  ['keyingReset', (c) => c.keyingReset(), 'keying_reset', {}],
  ['presenterFrame', (c) => c.presenterFrame(0), 'presenter_frame', { since: 0 }],
  ['presenterStats', (c) => c.presenterStats(), 'presenter_stats', {}],
  ['sourceControl', (c) => c.sourceControl('vid', 'pause', 1), 'source_control', { id: 'vid', cmd: 'pause', value: 1 }],
  ['setRole', (c) => c.setRole('display', 'screen1'), 'set_role', { role: 'display', sourceId: 'screen1' }],
  ['snapshot', (c) => c.snapshot(), 'snapshot', {}],
  ['available', (c) => c.available(), 'list_available_sources', {}],
  [
    'addSource',
    (c) => c.addSource('Clip', { type: 'video_file', path: '/tmp/a.mp4' }),
    'add_source',
    { name: 'Clip', kind: { type: 'video_file', path: '/tmp/a.mp4' } },
  ],
  ['removeSource', (c) => c.removeSource('vid'), 'remove_source', { id: 'vid' }],
  ['restartSource', (c) => c.restartSource('vid'), 'restart_source', { id: 'vid' }],
  ['updateCamera', (c) => c.updateCamera(config), 'update_camera', { config }],
  ['startCamera', (c) => c.startCamera('default'), 'start_camera', { id: 'default' }],
  ['stopCamera', (c) => c.stopCamera('default'), 'stop_camera', { id: 'default' }],
  ['previewStop', (c) => c.previewStop('default'), 'preview_stop', { id: 'default' }],
  ['platform', (c) => c.platform(), 'platform', {}],
  ['micStart', (c) => c.micStart('mic1'), 'mic_start', { id: 'mic1' }],
  ['micStop', (c) => c.micStop(), 'mic_stop', {}],
  ['micLevel', (c) => c.micLevel(), 'mic_level', {}],
  ['permissions', (c) => c.permissions('camera'), 'permissions', { request: 'camera' }],
  ['openPrivacy', (c) => c.openPrivacy('extensions'), 'open_privacy_settings', { pane: 'extensions' }],
  ['driverStatus', (c) => c.driverStatus(), 'driver_status', {}],
  ['driverInstall', (c) => c.driverInstall(), 'driver_install', {}],
  ['driverUninstall', (c) => c.driverUninstall(), 'driver_uninstall', {}],
  ['rendererOpen', (c) => c.rendererOpen(opts), 'renderer_open', { opts }],
  ['overlayToggle', (c) => c.overlayToggle(), 'overlay_toggle', {}],
  ['overlayOpen', (c) => c.overlayOpen(), 'overlay_open', {}],
  ['rendererClose', (c) => c.rendererClose(), 'renderer_close', {}],
  ['rendererStats', (c) => c.rendererStats(), 'renderer_stats', {}],
  ['exportLogs', (c) => c.exportLogs(), 'export_logs', {}],
  ['diagnostics', (c) => c.diagnostics(), 'diagnostics', {}],
];

describe('api members', () => {
  it('has a row in the table for every member but the two with their own tests', () => {
    const covered = new Set([...cases.map(([member]) => member), 'pickVideo', 'previewStart']);
    expect(Object.keys(api).filter((member) => !covered.has(member))).toEqual([]);
    expect(covered.size).toBe(Object.keys(api).length);
  });

  it.each(cases)('%s sends %s with its argument keys in order', async (_member, call, command, args) => {
    fake.on(command, () => null);
    await call(api);
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].name).toBe(command);
    expect(fake.calls[0].args).toEqual(args);
    expect(Object.keys(fake.calls[0].args!)).toEqual(Object.keys(args));
    expect(fake.calls[0].body).toBeNull();
  });

  it.each([
    ['sourceControl restart without a value sends value 0', () => api.sourceControl('vid', 'restart'), { id: 'vid', cmd: 'restart', value: 0 }],
    ['modelsSelect with only a language model sends no stt key', () => api.modelsSelect(undefined, 'qwen'), { llm: 'qwen' }],
    ['modelsSelect with only a speech model sends no llm key', () => api.modelsSelect('whisper-base'), { stt: 'whisper-base' }],
    ['permissions without a request sends no request key', () => api.permissions(), {}],
    ['studioPlacement with null sends the null', () => api.studioPlacement('s', null), { studio: 's', placement: null }],
  ] as const)('%s', async (_name, call, args) => {
    fake.on('source_control', () => null)
      .on('models_select', () => null)
      .on('permissions', () => ({ screen: false, camera: 0, mic: 0 }))
      .on('studio_placement', () => null);
    await call();
    expect(fake.calls[0].args).toEqual(args);
    expect(Object.keys(fake.calls[0].args!)).toEqual(Object.keys(args));
  });

  it('passes replies through unchanged: JSON, null for nothing, bytes as an ArrayBuffer', async () => {
    fake.reply('add_source', 'src-7').reply('stop_camera', undefined).reply('thumb_get', new Uint8Array([0xff, 0xd8, 1]));
    await expect(api.addSource('Pattern', { type: 'test_pattern' })).resolves.toBe('src-7');
    await expect(api.stopCamera('default')).resolves.toBeNull();
    const jpeg = await api.thumbGet('ceo_office', 'wide');
    expect(jpeg).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(jpeg)]).toEqual([0xff, 0xd8, 1]);
  });

  it('rejects with the backend error text, adding nothing', async () => {
    fake.fail('start_camera', 'backend error: camera extension did not answer');
    await expect(api.startCamera('default')).rejects.toBe('backend error: camera extension did not answer');
  });

  it('sends calls in the order they are made, also when replies come back in another order', async () => {
    fake.reply('mic_start', null, { delayMs: 30 }).reply('permissions', { screen: true, camera: 1, mic: 1 });
    const done: string[] = [];
    await Promise.all([
      api.micStart('mic1').then(() => done.push('mic_start')),
      api.permissions().then(() => done.push('permissions')),
    ]);
    expect(fake.calls.map((call) => call.name)).toEqual(['mic_start', 'permissions']);
    expect(done).toEqual(['permissions', 'mic_start']);
  });
});

describe('pickVideo', () => {
  it('opens one-file dialog with the video filter and yields the path', async () => {
    fake.setDialogReply('/home/me/clip.mov');
    await expect(api.pickVideo()).resolves.toBe('/home/me/clip.mov');
    expect(fake.dialogCalls).toEqual([
      { multiple: false, filters: [{ name: 'Video', extensions: ['mp4', 'mov', 'm4v', 'avi', 'mkv', 'webm'] }] },
    ]);
    expect(fake.calls).toEqual([]);
  });

  it('yields null when the dialog is cancelled and sends no command', async () => {
    fake.setDialogReply(null);
    await expect(api.pickVideo()).resolves.toBeNull();
    expect(fake.calls).toEqual([]);
  });
});

describe('preview channel', () => {
  it('passes the channel as onFrame and delivers each image as bytes', async () => {
    fake.reply('preview_start', null);
    const images: (ReturnType<typeof readRgbaImage>)[] = [];
    const onFrame = previewChannel((bytes) => images.push(readRgbaImage(bytes)));
    await api.previewStart('default', onFrame);
    expect(fake.calls[0].args).toEqual({ id: 'default', onFrame: { __channel__: onFrame.id } });
    const message = new Uint8Array(8 + 2 * 1 * 4);
    new DataView(message.buffer).setUint32(0, 2, true);
    new DataView(message.buffer).setUint32(4, 1, true);
    message.set([1, 2, 3, 255, 4, 5, 6, 255], 8);
    expect(fake.sendChannel(onFrame.id, message)).toBe(true);
    expect(images).toHaveLength(1);
    expect(images[0]!.width).toBe(2);
    expect(images[0]!.height).toBe(1);
    expect([...images[0]!.pixels]).toEqual([1, 2, 3, 255, 4, 5, 6, 255]);
  });
});

describe('readRgbaImage', () => {
  function image(width: number, height: number, pixelBytes: number): Uint8Array {
    const bytes = new Uint8Array(8 + pixelBytes);
    new DataView(bytes.buffer).setUint32(0, width, true);
    new DataView(bytes.buffer).setUint32(4, height, true);
    return bytes;
  }

  it.each([
    ['an empty reply', new Uint8Array(0)],
    ['exactly 8 bytes', image(4, 4, 0)],
    ['fewer bytes than the header announces', image(2, 2, 15)],
    ['a zero width', image(0, 2, 8)],
  ])('gives no image for %s', (_name, bytes) => {
    expect(readRgbaImage(bytes)).toBeNull();
  });

  it('reads a whole image and ignores bytes beyond it', () => {
    const bytes = image(1, 2, 12);
    bytes.set([10, 20, 30, 255, 40, 50, 60, 255], 8);
    const read = readRgbaImage(bytes.buffer as ArrayBuffer)!;
    expect([read.width, read.height, [...read.pixels]]).toEqual([1, 2, [10, 20, 30, 255, 40, 50, 60, 255]]);
  });
});

describe('events', () => {
  it('hands "models" payloads, "thumbs" and "overlay:director" to their listeners until stopped', async () => {
    const progress: unknown[] = [];
    const director: boolean[] = [];
    let thumbs = 0;
    const stops = await Promise.all([
      onModels((payload) => progress.push(payload)),
      onThumbs(() => (thumbs += 1)),
      onOverlayDirector((on) => director.push(on)),
    ]);
    fake.pushEvent('models', { id: 'qwen', done: 10, total: 100 });
    await emitThumbs();
    await emitOverlayDirector(true);
    await emitOverlayDirector(false);
    await vi.waitFor(() => expect(director).toEqual([true, false]));
    expect(progress).toEqual([{ id: 'qwen', done: 10, total: 100 }]);
    expect(thumbs).toBe(1);
    expect(fake.emitted).toEqual([
      { event: 'thumbs', payload: null },
      { event: 'overlay:director', payload: true },
      { event: 'overlay:director', payload: false },
    ]);
    for (const stop of stops) stop();
    expect([EVENTS.models, EVENTS.thumbs, EVENTS.overlayDirector].map((name) => fake.listenerCount(name))).toEqual([0, 0, 0]);
  });

  it('names the renderer events exactly', () => {
    expect(EVENTS).toEqual({
      models: 'models',
      thumbs: 'thumbs',
      overlayDirector: 'overlay:director',
      shot: 'shot',
      rendererTick: 'renderer-tick',
    });
  });
});

describe('shell modules', () => {
  it('registers shortcuts, sizes the window and removes the shortcuts', async () => {
    const presses: string[] = [];
    await registerGlobalShortcuts(['CommandOrControl+Alt+D'], (message) => presses.push(message.state));
    expect(fake.pressShortcut('CommandOrControl+Alt+D', 'Pressed')).toBe(1);
    expect(presses).toEqual(['Pressed']);
    await setOwnWindowSize(300, 52);
    expect(fake.windowCalls).toEqual([{ op: 'setSize', args: [300, 52] }]);
    await unregisterGlobalShortcuts();
    expect(fake.shortcutRegistrations).toEqual([]);
  });
});

describe('web storage', () => {
  it('names the keys exactly', () => {
    expect(STORAGE_KEYS).toEqual({
      perf: 'perf',
      sttEngine: 'sttEngine',
      sttLang: 'sttLang',
      sttLog: 'sttLog',
      modelsPromptDeclined: 'models-prompt-declined',
    });
    expect(SPLIT_SAVE_ID).toBe('main-split');
  });

  it('gives the defaults when nothing is stored', () => {
    expect([storedSttEngine(), storedSttLang(), storedSttLog(), storedModelsPromptDeclined()]).toEqual([null, '', false, false]);
  });

  it('reads stored values', () => {
    writeStored('sttEngine', 'native');
    writeStored('sttLang', 'de-DE');
    writeStored('sttLog', '1');
    writeStored('models-prompt-declined', '1');
    expect([storedSttEngine(), storedSttLang(), storedSttLog(), storedModelsPromptDeclined()]).toEqual(['native', 'de-DE', true, true]);
  });

  it('treats an unknown engine word as none and "0" as hidden', () => {
    writeStored('sttEngine', 'siri');
    writeStored('sttLog', '0');
    expect([storedSttEngine(), storedSttLog()]).toEqual([null, false]);
  });

  it('never lets a storage failure through: reads give the default, writes are skipped', () => {
    storage.failReads = true;
    storage.failWrites = true;
    expect(() => writeStored('sttLang', 'fr-FR')).not.toThrow();
    expect(readStored('sttLang', 'fallback')).toBe('fallback');
    expect([storedSttEngine(), storedSttLang(), storedSttLog()]).toEqual([null, '', false]);
    expect(() => paneStorage.setItem('paneforge:main-split', '{}')).not.toThrow();
    expect(paneStorage.getItem('paneforge:main-split')).toBeNull();
    vi.stubGlobal('localStorage', undefined);
    expect(storedSttLang()).toBe('');
  });

  it('keeps the split layout through the guarded pane storage', () => {
    paneStorage.setItem('paneforge:main-split', '{"layout":[60,40]}');
    expect(storage.getItem('paneforge:main-split')).toBe('{"layout":[60,40]}');
    expect(paneStorage.getItem('paneforge:main-split')).toBe('{"layout":[60,40]}');
  });
});

describe('page conventions', () => {
  it('shows error toasts for 7 seconds', () => {
    expect(ERROR_TOAST_MS).toBe(7000);
  });

  it('keeps the previous value when a poll fails, silently', async () => {
    fake.fail('snapshot', 'camera not found: x').reply('mic_level', 0.25);
    const previous = { roles: { presenter: null, display: null }, sources: [], cameras: [] };
    await expect(orPrevious(api.snapshot(), previous)).resolves.toBe(previous);
    await expect(orPrevious(api.micLevel(), 0)).resolves.toBe(0.25);
  });
});
