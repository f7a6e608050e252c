// Performance preferences: defaults, the web-storage copy, reconciliation with the backend, presets.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  KNOB_NAMES,
  loadPerf,
  perfDefaults,
  perfPresets,
  presetOf,
  savePerf,
  syncPerf,
  defaultLook,
} from '../../src/studio/studio';
import { installFakeShell } from '../support/fake_shell';
import { MemoryStorage } from '../support/memory_storage';

let storage: MemoryStorage;
let fake: ReturnType<typeof installFakeShell>;

const defaults = { antialias: true, shadows: true, displayHz: 15, displayMaxW: 1920, leanAi: false };

/** Lets queued promise callbacks (fire-and-forget commands) run. */
const drain = () => new Promise((done) => setTimeout(done, 0));

beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal('localStorage', storage);
  fake = installFakeShell();
});

afterEach(() => {
  fake.uninstall();
  vi.unstubAllGlobals();
});

describe('perfDefaults', () => {
  it('holds the default preferences', () => {
    expect(perfDefaults).toEqual(defaults);
  });
});

describe('loadPerf', () => {
  it.each([
    ['nothing stored', null, defaults],
    ['only displayHz 30', '{"displayHz":30}', { ...defaults, displayHz: 30 }],
    ['every field', '{"antialias":false,"shadows":false,"displayHz":10,"displayMaxW":1280,"leanAi":true}',
      { antialias: false, shadows: false, displayHz: 10, displayMaxW: 1280, leanAi: true }],
    ['fields of other names carried along', '{"shadows":false,"extra":"kept"}', { ...defaults, shadows: false, extra: 'kept' }],
    ['an empty object', '{}', defaults],
    ['text that is not JSON', 'not json {', defaults],
    ['JSON that is no object', '[1,2]', defaults],
    ['JSON null', 'null', defaults],
  ])('%s', (_name, stored, expected) => {
    if (stored !== null) storage.setItem('perf', stored);
    expect(loadPerf()).toEqual(expected);
  });

  it('gives the defaults when storage throws', () => {
    storage.setItem('perf', '{"displayHz":30}');
    storage.failReads = true;
    expect(loadPerf()).toEqual(defaults);
  });

  it('gives the defaults when there is no storage at all', () => {
    vi.stubGlobal('localStorage', undefined);
    expect(loadPerf()).toEqual(defaults);
  });

  it('returns a fresh record each time', () => {
    const first = loadPerf();
    first.displayHz = 99;
    expect(loadPerf().displayHz).toBe(15);
    expect(perfDefaults.displayHz).toBe(15);
  });
});

describe('savePerf', () => {
  const prefs = { antialias: false, shadows: true, displayHz: 30, displayMaxW: 1280, leanAi: true };

  it('writes web storage and sends perf_set without waiting', async () => {
    let release: () => void = () => {};
    fake.on('perf_set', () => new Promise<null>((done) => (release = () => done(null))));
    expect(savePerf(prefs)).toBeUndefined();
    expect(JSON.parse(storage.getItem('perf')!)).toEqual(prefs);
    expect(fake.callsOf('perf_set').map((call) => call.args)).toEqual([{ prefs }]);
    release();
    await drain();
  });

  it('ignores a failing perf_set', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    fake.fail('perf_set', 'backend error: disk full');
    savePerf(prefs);
    await drain();
    process.off('unhandledRejection', unhandled);
    expect(unhandled).not.toHaveBeenCalled();
    expect(JSON.parse(storage.getItem('perf')!)).toEqual(prefs);
  });

  it('still sends perf_set when storage refuses the write', async () => {
    fake.reply('perf_set', null);
    storage.failWrites = true;
    savePerf(prefs);
    await drain();
    expect(fake.callsOf('perf_set')).toHaveLength(1);
  });
});

describe('syncPerf', () => {
  it('lets the backend copy win when it has one', async () => {
    storage.setItem('perf', '{"displayHz":10}');
    const backend = { antialias: false, shadows: false, displayHz: 30, displayMaxW: 1920, leanAi: true };
    fake.reply('perf_get', backend);
    await syncPerf();
    await drain();
    expect(storage.getItem('perf')).toBe(JSON.stringify(backend));
    expect(loadPerf()).toEqual(backend);
    expect(fake.callsOf('perf_set')).toHaveLength(0);
  });

  it('sends the page copy when the backend has none', async () => {
    storage.setItem('perf', '{"displayHz":30}');
    fake.reply('perf_get', null).reply('perf_set', null);
    await syncPerf();
    await drain();
    expect(fake.callsOf('perf_set').map((call) => call.args)).toEqual([{ prefs: { ...defaults, displayHz: 30 } }]);
    expect(JSON.parse(storage.getItem('perf')!)).toEqual({ ...defaults, displayHz: 30 });
  });

  it('sends the defaults when neither side has preferences', async () => {
    fake.reply('perf_get', null).reply('perf_set', null);
    await syncPerf();
    await drain();
    expect(fake.callsOf('perf_set').map((call) => call.args)).toEqual([{ prefs: defaults }]);
  });

  it('changes nothing when perf_get fails', async () => {
    storage.setItem('perf', '{"displayHz":10}');
    fake.fail('perf_get', 'transport error: gone');
    await expect(syncPerf()).resolves.toBeUndefined();
    await drain();
    expect(storage.getItem('perf')).toBe('{"displayHz":10}');
    expect(fake.callsOf('perf_set')).toHaveLength(0);
  });

  it('ignores a storage failure when taking the backend copy', async () => {
    storage.failWrites = true;
    fake.reply('perf_get', { ...defaults, displayHz: 30 });
    await expect(syncPerf()).resolves.toBeUndefined();
    expect(fake.callsOf('perf_set')).toHaveLength(0);
  });
});

describe('perfPresets', () => {
  it('lists the three presets in recognition order with their texts', () => {
    expect(perfPresets.map((preset) => [preset.id, preset.label, preset.hint])).toEqual([
      ['efficient', 'Efficient',
        'Coolest and quietest. 720p24, no shadows or smoothing, slower screen and cutout updates, quicker but simpler AI director.'],
      ['balanced', 'Balanced', 'Recommended. 720p30 with smooth edges and shadows.'],
      ['performance', 'Performance', 'Sharpest picture. 1080p30, smoother screen, finer cutout; uses the most CPU and GPU.'],
    ]);
  });

  it('holds each preset\'s knobs', () => {
    const table = Object.fromEntries(perfPresets.map((preset) => [preset.id, KNOB_NAMES.map((knob) => preset.knobs[knob])]));
    expect(KNOB_NAMES).toEqual(['antialias', 'shadows', 'displayHz', 'displayMaxW', 'leanAi', 'width', 'height', 'fps', 'seg_quality', 'seg_every']);
    expect(table).toEqual({
      efficient: [false, false, 10, 1280, true, 1280, 720, 24, 'fast', 2],
      balanced: [true, true, 15, 1920, false, 1280, 720, 30, 'fast', 1],
      performance: [true, true, 30, 1920, false, 1920, 1080, 30, 'balanced', 1],
    });
  });

  it('balanced knobs are the preference defaults', () => {
    const balanced = perfPresets[1].knobs;
    for (const [key, value] of Object.entries(perfDefaults)) {
      expect(balanced[key as keyof typeof balanced]).toBe(value);
    }
  });
});

describe('presetOf', () => {
  const knobs = (id: string) => ({ ...perfPresets.find((preset) => preset.id === id)!.knobs });

  it.each([
    ['the efficient knobs', knobs('efficient'), [], 'efficient'],
    ['the balanced knobs', knobs('balanced'), [], 'balanced'],
    ['the performance knobs', knobs('performance'), [], 'performance'],
    ['balanced with displayHz 20', { ...knobs('balanced'), displayHz: 20 }, [], 'custom'],
    ['balanced with a 1920 × 1080 output', { ...knobs('balanced'), width: 1920, height: 1080 }, [], 'custom'],
    ['balanced with 1920 × 1080, format ignored', { ...knobs('balanced'), width: 1920, height: 1080 },
      ['width', 'height', 'fps'], 'balanced'],
    ['balanced with a knob missing', (({ seg_every: _drop, ...rest }) => rest)(knobs('balanced')), [], 'custom'],
    ['balanced with a knob missing that is ignored', (({ seg_every: _drop, ...rest }) => rest)(knobs('balanced')),
      ['seg_every'], 'balanced'],
    ['a number sent as text', { ...knobs('balanced'), displayHz: '15' }, [], 'custom'],
    ['a boolean sent as a number', { ...knobs('balanced'), antialias: 1 }, [], 'custom'],
    ['nothing at all', {}, [], 'custom'],
    ['everything ignored: the first preset wins', {}, KNOB_NAMES, 'efficient'],
    ['performance knobs but 720p, format ignored: still performance', { ...knobs('performance'), width: 1280, height: 720 },
      ['width', 'height', 'fps'], 'performance'],
  ] as [string, Record<string, unknown>, string[], string][])('%s', (_name, values, ignore, expected) => {
    expect(presetOf(values, new Set(ignore))).toBe(expected);
  });

  it('takes the first preset in table order when several match', () => {
    // efficient and balanced differ only in the knobs below; with all of them ignored both match.
    const ignore = ['antialias', 'shadows', 'displayHz', 'displayMaxW', 'leanAi', 'fps', 'seg_every'];
    expect(presetOf(knobs('balanced'), ignore)).toBe('efficient');
  });
});

describe('defaultLook', () => {
  it('is gold lighting with a warm LED colour', () => {
    expect(defaultLook).toEqual({ lighting: 'gold', led: '#ffdcad' });
  });
});
