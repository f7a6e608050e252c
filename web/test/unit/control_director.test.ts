// The director switch, listening, model downloads and their texts; the attention items, the
// performance write path and the shortcuts, over the fake shell.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  installModel,
  missingModels,
  modelsReady,
  setDirector,
  setListening,
  speechModelStatus,
} from '../../src/ui/director.svelte';
import { applyPerformance, attentionItems, attentionTitle, perfPage, registerShortcuts } from '../../src/ui/guide.svelte';
import { appState, resetAppState } from '../../src/ui/state.svelte';
import type { BrainStatus, ModelInfo } from '../../src/lib/types';
import { installFakeShell } from '../support/fake_shell';
import { MemoryStorage } from '../support/memory_storage';
import { brainStatus, camera, keying, listing, snapshot } from '../support/control_backend';
import { directorOff, testStudio } from '../support/fixtures';

let fake: ReturnType<typeof installFakeShell>;

const model = (id: string, kind: 'stt' | 'llm', installed: boolean, selected = true): ModelInfo => ({
  id,
  kind,
  name: id,
  size: 148_000_000,
  license: 'MIT',
  installed,
  selected,
});
const bstat = (models: ModelInfo[], extra: Partial<BrainStatus> = {}): BrainStatus => ({ ...(brainStatus as BrainStatus), models, ...extra });

beforeEach(() => {
  vi.stubGlobal('localStorage', new MemoryStorage());
  fake = installFakeShell();
  resetAppState();
  fake
    .reply('snapshot', snapshot())
    .reply('driver_status', { state: 'activated', detail: '' })
    .reply('director_status', directorOff)
    .reply('brain_status', brainStatus)
    .reply('overlay_open', false)
    .reply('brain_events', [])
    .reply('director_enable', null)
    .reply('stt_set', null)
    .reply('mic_start', null);
});

afterEach(() => {
  fake.uninstall();
  vi.unstubAllGlobals();
});

describe('setDirector', () => {
  it('sends nothing and opens the models page while a model is missing', async () => {
    appState.bstat = bstat([model('base', 'stt', false), model('qwen', 'llm', true)]);
    expect(modelsReady()).toBe(false);
    await setDirector(true);
    expect(fake.calls).toHaveLength(0);
    expect(appState.settings).toBe('models');
  });

  it('starts the first microphone, enables the director and switches listening on', async () => {
    appState.bstat = bstat([model('base', 'stt', true), model('qwen', 'llm', true)]);
    appState.available = { ...listing };
    await setDirector(true);
    const names = fake.calls.map((c) => c.name).filter((n) => ['mic_start', 'director_enable', 'stt_set'].includes(n));
    expect(names).toEqual(['mic_start', 'director_enable', 'stt_set']);
    expect(fake.callsOf('mic_start')[0].args).toEqual({ id: 'mic-1' });
    expect(appState.micOn).toBe(true);
  });

  it('enables the director without listening when no microphone is listed or it fails', async () => {
    appState.bstat = bstat([model('base', 'stt', true), model('qwen', 'llm', true)]);
    appState.available = { ...listing, microphones: [] };
    await setDirector(true);
    expect(fake.callsOf('director_enable')[0].args).toEqual({ on: true });
    expect(fake.callsOf('stt_set')).toHaveLength(0);

    // (the poll after the first switch brought a status without models; put them back)
    appState.bstat = bstat([model('base', 'stt', true), model('qwen', 'llm', true)]);
    appState.available = { ...listing };
    fake.fail('mic_start', 'device busy');
    await setDirector(true);
    expect(fake.callsOf('director_enable')).toHaveLength(2);
    expect(fake.callsOf('stt_set')).toHaveLength(0);
  });

  it('listening needs the microphone', async () => {
    await setListening(true);
    expect(fake.callsOf('stt_set')).toHaveLength(0);
    appState.micOn = true;
    await setListening(true);
    expect(fake.callsOf('stt_set')[0].args).toEqual({ on: true });
  });
});

describe('models', () => {
  it('names what is missing, leaving out what an on-device engine replaces', () => {
    const status = bstat([model('base', 'stt', false), model('qwen', 'llm', false)], { stt_engine: 'native' });
    expect(missingModels(status).map((m) => m.id)).toEqual(['qwen']);
    expect(speechModelStatus(status)).toEqual({ speech: 'Ready · on-device speech', model: 'Needs the language model download' });
    expect(speechModelStatus(null)).toEqual({ speech: 'checking…', model: 'checking…' });
    const withReason = bstat([model('qwen', 'llm', true)], { llm_ready: true, llm_apple: 'device_not_eligible' });
    expect(speechModelStatus(withReason).model).toBe('Ready · llama (this system has no on-device language model)');
  });

  it('keeps a progress entry only while the download runs, also when it fails', async () => {
    fake.fail('models_install', 'download failed (22); partial file kept, retry resumes it', { delayMs: 10 });
    const running = installModel('base');
    expect(appState.progress).toEqual({ base: 0 });
    await running;
    expect(appState.progress).toEqual({});
  });
});

describe('attention and performance', () => {
  it('lists the extension first and counts its items', () => {
    appState.driver = { state: 'not_installed', detail: '' };
    appState.platform = { os: 'linux', native_capture: true, fixed_default_camera: false };
    appState.perms = { screen: false, camera: 2, mic: 1 };
    const items = attentionItems();
    expect(items.map((i) => i.id)).toEqual(['driver', 'camera']);
    expect(items[1].text.startsWith('Denied. ')).toBe(true);
    expect(attentionTitle(1)).toBe('One thing needs your attention');
    expect(attentionTitle(3)).toBe('3 things need your attention');
  });

  it('the efficient preset while live stores the preferences, sends the lean flag and keying, keeps the format and reopens the renderer', async () => {
    fake.reply('perf_set', null).reply('director_lean_set', null).reply('keying_set', null).reply('renderer_open', null);
    appState.snap = snapshot({ cameras: [camera({ output_active: true })] });
    appState.keying = { ...(keying as typeof appState.keying & object) };
    appState.rstats = { accepted: 1, rejected: 0, dropped: 0, fps: 30, render_ms: 1, readback_ms: 1, ipc_ms: 1, stalled: false, stall_events: 0, last_error: null };
    const { perfPresets } = await import('../../src/studio/studio');
    await applyPerformance({ ...perfPresets[0].knobs });
    expect(perfPage.prefs).toEqual({ antialias: false, shadows: false, displayHz: 10, displayMaxW: 1280, leanAi: true });
    expect(fake.callsOf('director_lean_set')[0].args).toEqual({ on: true });
    expect(fake.callsOf('update_camera')).toHaveLength(0);
    expect(fake.callsOf('keying_set')[0].args).toMatchObject({ settings: { seg_quality: 'fast', seg_every: 2 } });
    expect(fake.callsOf('renderer_open')).toHaveLength(1);
  });
});

describe('shortcuts', () => {
  it('registers the director switch and nine angles; the director shortcut reads the status first', async () => {
    fake.reply('studio_list', [testStudio()]);
    await registerShortcuts();
    const registered = fake.shortcutRegistrations.flatMap((r) => r.accelerators);
    expect(registered).toEqual(['CommandOrControl+Alt+D', ...Array.from({ length: 9 }, (_, i) => `CommandOrControl+Alt+${i + 1}`)]);
    expect(appState.dstat).toBeNull();
    fake.pressShortcut('CommandOrControl+Alt+D', 'Pressed');
    await vi.waitFor(() => expect(fake.callsOf('director_enable')).toHaveLength(1));
    expect(fake.callsOf('director_status').length).toBeGreaterThanOrEqual(1);
    expect(fake.callsOf('director_enable')[0].args).toEqual({ on: true });
  });

  it('an angle shortcut beyond the studio cameras does nothing', async () => {
    fake.reply('director_manual', null);
    appState.studios = [testStudio()];
    await registerShortcuts();
    fake.pressShortcut('CommandOrControl+Alt+5', 'Pressed');
    fake.pressShortcut('CommandOrControl+Alt+2', 'Released');
    fake.pressShortcut('CommandOrControl+Alt+2', 'Pressed');
    await vi.waitFor(() => expect(fake.callsOf('director_manual')).toHaveLength(1));
    expect(fake.callsOf('director_manual')[0].args).toEqual({ shot: { kind: 'cut', camera: 'balanced' } });
  });
});
