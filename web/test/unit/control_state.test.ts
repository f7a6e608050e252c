// The control UI's shared state functions over the fake shell: the poll and its failures, the
// feed, the thumbnail renderer's life, going live, debounced sends, the status texts and the
// main-area layout.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  appendFeed,
  appState,
  checkThumbnails,
  Debouncer,
  goLive,
  headerStatus,
  mainLayout,
  onThumbsWritten,
  outputStatus,
  refresh,
  resetAppState,
  sourceStatus,
  thumbRendererIsOpen,
  THUMB_RENDERER_LIMIT_MS,
} from '../../src/ui/state.svelte';
import { placeholderHue } from '../../src/ui/controls/placeholder';
import { languageOptions, pickScreen, screenValue } from '../../src/ui/screens/sources';
import { readCutout } from '../../src/ui/screens/presenter';
import { clockTime } from '../../src/ui/time';
import type { IngestStats, LogEntry, SourceInfo } from '../../src/lib/types';
import { installFakeShell } from '../support/fake_shell';
import { MemoryStorage } from '../support/memory_storage';
import { brainStatus, camera, listing, snapshot, source } from '../support/control_backend';
import { directorOff, testStudio } from '../support/fixtures';

let fake: ReturnType<typeof installFakeShell>;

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
    .reply('studio_list', [testStudio()])
    .reply('studio_state', { active: 'test_room', placements: {}, looks: {}, display_fit: {}, ai: {}, easing: 'smooth' })
    .reply('director_profiles', [])
    .reply('thumb_get', new Uint8Array(0))
    .reply('renderer_open', null)
    .reply('renderer_close', null)
    .reply('renderer_stats', null);
});

afterEach(() => {
  vi.useRealTimers();
  fake.uninstall();
  vi.unstubAllGlobals();
});

const entry = (id: number): LogEntry => ({ id, ts_ms: id, kind: 'shot', text: `e${id}` });

describe('refresh', () => {
  it('stops at the first failing step and keeps the values of the later ones', async () => {
    appState.overlay = true;
    fake.fail('director_status', 'busy');
    await refresh();
    expect(appState.driver.state).toBe('activated');
    expect(appState.dstat).toBeNull();
    expect(appState.overlay).toBe(true);
    expect(fake.callsOf('overlay_open')).toHaveLength(0);
  });

  it('polls presenter and renderer statistics only while they are shown', async () => {
    fake.reply('presenter_stats', { status: 'keyed', fps: 30, errors_total: 0 }).reply('renderer_stats', null);
    await refresh();
    expect(fake.callsOf('presenter_stats')).toHaveLength(0);
    appState.tab = 'presenter';
    await refresh();
    expect(appState.pstats?.status).toBe('keyed');
  });

  it('asks only for entries newer than the last one held, and overlapping replies add nothing twice', async () => {
    appendFeed([entry(1), entry(2)]);
    fake.reply('brain_events', [entry(2), entry(3)], { delayMs: 20 });
    await Promise.all([refresh(), refresh()]);
    expect(fake.callsOf('brain_events').map((c) => c.args)).toEqual([{ since: 2 }, { since: 2 }]);
    expect(appState.feed.map((e) => e.id)).toEqual([1, 2, 3]);
  });

  it('keeps the 300 newest feed entries', () => {
    appendFeed(Array.from({ length: 250 }, (_, i) => entry(i + 1)));
    appendFeed(Array.from({ length: 100 }, (_, i) => entry(i + 251)));
    expect(appState.feed).toHaveLength(300);
    expect(appState.feed[0].id).toBe(51);
    expect(appState.feed[299].id).toBe(350);
  });
});

describe('thumbnail renderer', () => {
  it('opens no renderer when every stored hash matches', async () => {
    const { studioHash } = await import('../../src/studio/studio');
    fake.reply('thumb_hash', studioHash(testStudio()));
    await checkThumbnails();
    expect(fake.callsOf('renderer_open')).toHaveLength(0);
  });

  it('gives up after 20 waits of 500 ms without a default camera', async () => {
    vi.useFakeTimers();
    fake.reply('thumb_hash', null).reply('snapshot', snapshot({ cameras: [] }));
    const done = checkThumbnails();
    await vi.advanceTimersByTimeAsync(20 * 500 + 100);
    await done;
    expect(fake.callsOf('snapshot')).toHaveLength(20);
    expect(fake.callsOf('renderer_open')).toHaveLength(0);
  });

  it('closes the renderer it opened when "thumbs" comes, or after 60 s without it', async () => {
    vi.useFakeTimers();
    fake.reply('thumb_hash', null);
    await refresh();
    await checkThumbnails();
    expect(thumbRendererIsOpen()).toBe(true);
    await onThumbsWritten();
    expect(fake.callsOf('renderer_close')).toHaveLength(1);

    await checkThumbnails();
    await vi.advanceTimersByTimeAsync(THUMB_RENDERER_LIMIT_MS);
    expect(fake.callsOf('renderer_close')).toHaveLength(2);
    expect(thumbRendererIsOpen()).toBe(false);
  });

  it('going live while the thumbnail renderer is open keeps it open when "thumbs" comes', async () => {
    fake.reply('thumb_hash', null).reply('start_camera', null, { delayMs: 30 });
    await refresh();
    await checkThumbnails();
    const live = goLive();
    await onThumbsWritten();
    await live;
    expect(fake.callsOf('renderer_open')).toHaveLength(2);
    expect(fake.callsOf('start_camera')[0].args).toEqual({ id: 'default' });
    expect(fake.callsOf('renderer_close')).toHaveLength(0);
  });

  it('leaves the thumbnails to a studio renderer that is already open, and does not close it', async () => {
    const open: IngestStats = { accepted: 5, rejected: 0, dropped: 0, fps: 1, render_ms: 900, readback_ms: 4, ipc_ms: 2, stalled: false, stall_events: 0, last_error: null };
    fake.reply('thumb_hash', null).reply('renderer_stats', open);
    await refresh();
    await checkThumbnails();
    expect(fake.callsOf('renderer_open')).toHaveLength(0);
    expect(thumbRendererIsOpen()).toBe(false);
    await onThumbsWritten();
    expect(fake.callsOf('renderer_close')).toHaveLength(0);
  });

  it('a "thumbs" event for a renderer the page did not open closes nothing', async () => {
    await onThumbsWritten();
    expect(fake.callsOf('renderer_close')).toHaveLength(0);
  });
});

describe('debounced sends', () => {
  it('sends only the last value of a burst, per key', () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const d = new Debouncer(40);
    d.run('look:a', () => sent.push('a1'));
    vi.advanceTimersByTime(30);
    d.run('look:a', () => sent.push('a2'));
    d.run('look:b', () => sent.push('b1'));
    vi.advanceTimersByTime(39);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent.sort()).toEqual(['a2', 'b1']);
  });
});

describe('status texts', () => {
  const cases: [Partial<SourceInfo>, string, string][] = [
    [{ error: 'permission denied' }, 'bad', 'permission denied'],
    [{ status: 'stream stopped' }, 'bad', 'stream stopped'],
    [{ frames_in: 3, age_ms: 40, input_fps: 29.96 }, 'ok', '30.0 fps'],
    [{ frames_in: 3, age_ms: 2500 }, 'ok', 'live (static content)'],
    [{ frames_in: 3, age_ms: null }, 'ok', 'live (static content)'],
    [{ frames_in: 0 }, 'warn', 'waiting for frames'],
  ];
  it.each(cases)('source %o is %s "%s"', (fields, tone, text) => {
    expect(sourceStatus(source({ id: 's', kind: { type: 'test_pattern' }, ...fields }))).toEqual({ tone, text });
  });

  it('header and output follow the extension and the default camera', () => {
    appState.platform = { os: 'linux', native_capture: true, fixed_default_camera: false };
    appState.perms = { screen: true, camera: 1, mic: 1 };
    expect(headerStatus()).toEqual({ tone: 'warn', text: 'Setup needed' });
    appState.driver = { state: 'activated', detail: '' };
    appState.snap = snapshot({ roles: { presenter: 'w', display: null } });
    expect(headerStatus()).toEqual({ tone: 'ok', text: 'Ready' });
    expect(outputStatus()).toEqual({ tone: null, text: 'Registered, output stopped' });
    appState.snap = snapshot({ roles: { presenter: 'w', display: null }, cameras: [camera({ output_active: true })] });
    expect(headerStatus()).toEqual({ tone: 'warn', text: 'Starting…' });
    appState.snap = snapshot({
      roles: { presenter: 'w', display: null },
      cameras: [camera({ output_active: true, output_fps: 30, backend: { state: 'connected', detail: '', frames_pushed: 1, frames_dropped: 0 } })],
    });
    expect(headerStatus()).toEqual({ tone: 'live', text: 'Live' });
    expect(outputStatus().text).toBe('Delivering 30.0 fps');
  });

  it('colours placeholders from their key', () => {
    expect(placeholderHue('abc')).toBe(331);
  });
});

describe('layout', () => {
  it('keeps the preview at least 240 wide and sizes the strip for 4 cameras without a studio', () => {
    expect(mainLayout(900 * 0.7, 700, 4).previewWidth).toBeGreaterThanOrEqual(240);
    expect(mainLayout(200, 100, 0).previewWidth).toBe(240);
    const four = mainLayout(1000, 800, 4);
    expect(four.thumbWidth).toBe(Math.round((1000 - 32 - 30) / 4));
    expect(four.stripHeight).toBe(72 + (four.thumbWidth * 9) / 16);
  });
});

describe('studio screen choices', () => {
  it('reuses an existing display source and adds one for a new window', () => {
    const snap = snapshot({ sources: [source({ id: 'scr', kind: { type: 'display', display_id: 1 } })], roles: { presenter: null, display: 'scr' } });
    expect(screenValue(snap)).toBe('display:1');
    expect(pickScreen('display:1', listing, snap)).toEqual({ existing: 'scr' });
    expect(pickScreen('window:7', listing, snap)).toEqual({
      add: { name: 'Editor — notes.txt', kind: { type: 'window', window_id: 7, app: 'Editor', title: 'notes.txt' } },
    });
    expect(pickScreen('display:5', listing, snap)).toBeNull();
  });

  it('orders speech languages: system, preferred, the rest', () => {
    const list = [
      { id: 'sv-SE', name: 'Swedish' },
      { id: 'de-DE', name: 'German' },
      { id: 'en-US', name: 'English' },
    ];
    expect(languageOptions(list).map((o) => o.value)).toEqual(['system', 'en-US', 'de-DE', 'sv-SE']);
    expect(languageOptions([])).toEqual([]);
  });
});

describe('cut-out packets', () => {
  function packet(w: number, h: number, mw: number, mh: number, seq: number, pixels = true): ArrayBuffer {
    const size = 56 + (pixels ? w * h * 4 + mw * mh : 0);
    const bytes = new Uint8Array(size);
    const v = new DataView(bytes.buffer);
    v.setUint32(0, 0x53525056, true);
    v.setUint32(8, w, true);
    v.setUint32(12, h, true);
    v.setUint32(16, mw, true);
    v.setUint32(20, mh, true);
    v.setBigUint64(32, BigInt(seq), true);
    if (pixels) for (let i = 56; i < 56 + w * h * 4; i += 4) bytes.set([10, 20, 30, 0], i);
    return bytes.buffer;
  }
  it('reads nothing from a short reply, clears on a header only, swaps BGRA to opaque RGBA', () => {
    expect(readCutout(new ArrayBuffer(0)).kind).toBe('none');
    expect(readCutout(new ArrayBuffer(55)).kind).toBe('none');
    expect(readCutout(packet(2, 2, 2, 2, 9, false))).toMatchObject({ kind: 'clear', sequence: 9 });
    const frame = readCutout(packet(2, 1, 0, 0, 4));
    expect(frame.kind).toBe('picture');
    if (frame.kind === 'picture') {
      expect(Array.from(frame.rgba.slice(0, 4))).toEqual([30, 20, 10, 255]);
      expect(frame.mask).toBeNull();
    }
  });
});

describe('entry times', () => {
  it('reads as the locale’s 24-hour time with seconds, out-of-range times as the date’s text', () => {
    const cases = [0, 1_700_000_000_000, 1_700_000_000_999, 1_734_612_345_678, -1, 8.64e15, 8.64e15 + 1, Number.NaN];
    for (const ms of cases) expect(clockTime(ms)).toBe(new Date(ms).toLocaleTimeString([], { hour12: false }));
    expect(clockTime(Number.NaN)).toBe('Invalid Date');
  });
});
