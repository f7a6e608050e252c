// The studio renderer's frame loop in chromium: the frame packet on both read-back paths (read
// back through the probe strip), skipped frames behind a slow backend, the timer gate, the
// presenter and display pulls, forced context loss and the benchmark run.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageSuite, PageShell } from '../support/page_harness';
import {
  displayPacket,
  frames,
  keptPackets,
  packetPixel,
  presenterPacket,
  probeValue,
  putBytes,
  rendererShell,
  solidBgra,
  startTicker,
  stopTicker,
  studioInPlace,
  waitForFrames,
} from '../support/renderer_page';

const suite = pageSuite();
let shell: PageShell;

async function open(query: string, setup?: (shell: PageShell) => void): Promise<Page> {
  shell = rendererShell();
  setup?.(shell);
  const page = await suite.open(shell, `/renderer.html?${query}`);
  await studioInPlace(page);
  return page;
}

describe('frame packet and probe', () => {
  it.each([
    ['readpixels', 1],
    ['bitmap', 0],
  ])('on the %s path: header, flags %i, and the probe strip shows each frame number', async (path, flags) => {
    const page = await open(`w=320&h=180&loop=timer&path=${path}&probe=1`);
    await page.evaluate(() => (window.__rendererHarness!.__keepPackets = 4));
    await startTicker(page);
    await waitForFrames(page, 4);
    await stopTicker(page);
    const packets = await keptPackets(page);
    const headers = (await frames(page)).slice(0, 4);
    expect(headers.map((header) => header.frame)).toEqual([1, 2, 3, 4]);
    for (const [i, header] of headers.entries()) {
      expect(header).toMatchObject({ magic: 0x4d524656, version: 1, format: 1, width: 320, height: 180, flags, reserved: 0 });
      expect(header.size).toBe(48 + 320 * 180 * 4);
      const packet = packets[i];
      // Top 40 rows: the frame number; the next 40: the wall clock's low 32 bits in ms.
      expect(probeValue(packet, 20)).toBe(header.frame);
      // The strip takes the clock before drawing, the header at the end of the read-back.
      const clockMs = Math.floor(header.clock / 1000) % 2 ** 32;
      const drawnMs = probeValue(packet, 60);
      expect(clockMs - drawnMs).toBeGreaterThanOrEqual(0);
      expect(clockMs - drawnMs).toBeLessThanOrEqual((header.render + header.readback) / 1000 + 20);
      // Below the strip, the studio (not black).
      expect(Math.max(...packetPixel(packet, 160, 120).slice(0, 3))).toBeGreaterThan(20);
    }
    const now = Date.now() * 1000;
    expect(Math.abs(headers[3].clock - now)).toBeLessThan(30_000_000);
    expect(shell.errors).toEqual([]);
  });

  it('in frame 5 the probe lights the first and third columns counted from the right', async () => {
    const page = await open('w=320&h=180&loop=timer&probe=1');
    await page.evaluate(() => (window.__rendererHarness!.__keepPackets = 5));
    await startTicker(page);
    await waitForFrames(page, 5);
    await stopTicker(page);
    const fifth = (await keptPackets(page))[4];
    const columns = Array.from({ length: 32 }, (_, column) => packetPixel(fifth, Math.floor(((column + 0.5) * 320) / 32), 10)[0] > 128);
    expect(columns.map((on, column) => (on ? 31 - column : -1)).filter((bit) => bit >= 0)).toEqual([2, 0]);
  });
});

describe('ticks', () => {
  it('skips ticks while the previous frame is still being sent, and spends their numbers', async () => {
    const page = await open('w=160&h=90&loop=timer');
    await page.evaluate(() => {
      window.__rendererHarness!.__frameDelayMs = 50;
      // Count the ticks that draw.
      const renderer = window.__studioRenderer! as unknown as { composeFrame: () => void; composed: number };
      const compose = renderer.composeFrame.bind(renderer);
      renderer.composed = 0;
      renderer.composeFrame = () => {
        renderer.composed += 1;
        compose();
      };
    });
    await startTicker(page);
    await page.waitForFunction(() => window.__studioRenderer!.frame >= 40, undefined, { timeout: 20000 });
    await stopTicker(page);
    await page.waitForFunction(() => !window.__studioRenderer!.sendPending);
    const stats = await page.evaluate(() => ({
      ...window.__studioRenderer!.sendStats,
      frame: window.__studioRenderer!.frame,
      composed: (window.__studioRenderer! as unknown as { composed: number }).composed,
    }));
    const sent = (await frames(page)).map((header) => header.frame);
    expect(stats.sent).toBe(sent.length);
    expect(stats.sent + stats.skipped).toBe(stats.frame);
    // About every other tick finds the send of the previous frame still under way.
    expect(stats.skipped / stats.frame).toBeGreaterThan(0.3);
    expect(stats.skipped / stats.frame).toBeLessThan(0.7);
    expect(stats.errors).toBe(0);
    // A skipped tick draws nothing: only the frames that are sent are drawn.
    expect(stats.composed).toBe(stats.sent);
    // Frame numbers rise, with gaps where ticks were skipped.
    expect(sent[0]).toBe(1);
    for (let i = 1; i < sent.length; i += 1) expect(sent[i]).toBeGreaterThan(sent[i - 1]);
    expect(sent.at(-1)! - sent[0] + 1).toBeGreaterThan(sent.length);
    expect(stats.rtt).toBeGreaterThanOrEqual(45);
  });

  it('starts one tick for two timer events 20 ms apart, and one per event 33 ms apart', async () => {
    const page = await open('w=160&h=90&loop=timer');
    const counts = await page.evaluate(() => {
      const renderer = window.__studioRenderer!;
      // The page clock by hand, and the ticks the gate lets through counted instead of drawn.
      let clock = 100_000;
      (renderer as unknown as { now: () => number }).now = () => clock;
      let ticks = 0;
      renderer.renderTick = async () => {
        ticks += 1;
      };
      renderer.onTimerTick();
      clock += 20;
      renderer.onTimerTick();
      const close = ticks;
      clock += 13;
      renderer.onTimerTick();
      clock += 33;
      renderer.onTimerTick();
      clock += 29;
      renderer.onTimerTick();
      return { close, spaced: ticks - close };
    });
    expect(counts).toEqual({ close: 1, spaced: 2 });
  });

  it('with the display refresh loop ticks at about 30 per second', async () => {
    const page = await open('w=160&h=90&loop=raf');
    await waitForFrames(page, 30);
    const sent = await frames(page);
    const starts = await page.evaluate(() => window.__rendererHarness!.__frames.length);
    expect(starts).toBeGreaterThanOrEqual(30);
    // Frames leave no faster than the 31.33 ms gate allows (arrival times jitter by a few ms).
    const gaps = sent.slice(5, 30).map((header, i) => header.at - sent[4 + i].at);
    const mean = gaps.reduce((sum, gap) => sum + gap, 0) / gaps.length;
    expect(mean).toBeGreaterThan(30);
  });
});

describe('presenter pull', () => {
  type Expect = { visible: boolean; useMask?: boolean; aspect?: number; size?: [number, number]; status?: number; empty?: number };
  const colour = solidBgra(8, 4, [0, 0, 255]);
  const cases: [string, Uint8Array, Expect][] = [
    ['an empty reply leaves the presenter as it was and counts as empty', new Uint8Array(0), { visible: true, useMask: true, aspect: 2, size: [8, 4], empty: 1 }],
    ['a wrong magic is ignored', presenterPacket({ magic: 0x11223344, width: 2, height: 2, colour: solidBgra(2, 2, [1, 2, 3]) }), { visible: true, aspect: 2, size: [8, 4] }],
    ['a wrong version is ignored', presenterPacket({ version: 2, width: 2, height: 2, colour: solidBgra(2, 2, [1, 2, 3]) }), { visible: true, aspect: 2, size: [8, 4] }],
    ['status 5 shows the grey silhouette', presenterPacket({ width: 0, height: 0, status: 5, seq: 9 }), { visible: true, useMask: true, aspect: 0.75, size: [64, 64], status: 5 }],
    ['colour without a mask shows the whole picture', presenterPacket({ width: 6, height: 3, status: 3, seq: 9, colour: solidBgra(6, 3, [9, 9, 9]) }), { visible: true, useMask: false, aspect: 2, size: [6, 3], status: 3 }],
    ['a header-only packet hides the presenter', presenterPacket({ width: 0, height: 0, status: 4, seq: 9 }), { visible: false, status: 4 }],
    ['a packet shorter than its picture hides the presenter', presenterPacket({ width: 8, height: 8, status: 0, seq: 9, colour: solidBgra(8, 2, [9, 9, 9]) }), { visible: false, status: 0 }],
  ];

  it.each(cases)('%s', async (_name, reply, expected) => {
    const page = await open('w=160&h=90&loop=timer');
    // First a keyed 8 × 4 picture with a mask, then the case.
    const keyed = presenterPacket({ width: 8, height: 4, maskWidth: 3, maskHeight: 1, status: 0, seq: 7, colour, mask: new Uint8Array([0, 128, 255]) });
    await putBytes(page, '__first', keyed);
    await putBytes(page, '__second', reply);
    const seen = await page.evaluate(async () => {
      const renderer = window.__studioRenderer!;
      const h = window.__rendererHarness!;
      const w = window as unknown as { __first: Uint8Array; __second: Uint8Array };
      h.__presenterReplies.push(w.__first, w.__second);
      await renderer.pullPresenter();
      const emptyBefore = renderer.presenterStats.empty;
      await renderer.pullPresenter();
      const surface = renderer.presenterSurface;
      return {
        visible: surface.visible,
        useMask: surface.useMask,
        aspect: surface.aspect,
        size: [surface.colour.width, surface.colour.height],
        status: renderer.presenterStats.status,
        empty: renderer.presenterStats.empty - emptyBefore,
        since: h.__presenterSince.slice(-2),
      };
    });
    expect(seen).toMatchObject(expected);
    // The first pull asks since 0, the next since the first packet's sequence number.
    expect(seen.since).toEqual([0, 7]);
  });

  it('draws a keyed presenter with its mask and a lost one as the silhouette', async () => {
    const page = await open('w=320&h=180&loop=timer');
    const packet = presenterPacket({ width: 4, height: 4, maskWidth: 4, maskHeight: 4, seq: 3, colour: solidBgra(4, 4, [0, 0, 255]), mask: new Uint8Array(16).fill(255) });
    await putBytes(page, '__red', packet);
    const red = await page.evaluate(async () => {
      const renderer = window.__studioRenderer!;
      renderer.applyPresenter((window as unknown as { __red: Uint8Array }).__red.buffer as ArrayBuffer);
      // The close-up looks at the presenter anchor.
      renderer.composeView({ pose: renderer.director!.pose('closeup') });
      renderer.readBack();
      const pixels = renderer.packet.pixels;
      let reddest = 0;
      for (let i = 0; i < pixels.length; i += 4) if (pixels[i] > 200 && pixels[i + 1] < 40 && pixels[i + 2] < 40) reddest += 1;
      return reddest / (pixels.length / 4);
    });
    expect(red).toBeGreaterThan(0.05);
  });
});

describe('display pull', () => {
  it('with displayHz 10 pulls at most every 100 ms at 30 ticks per second, asking for displayMaxW', async () => {
    shell = rendererShell();
    const first = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await first.evaluate(() => localStorage.setItem('perf', JSON.stringify({ displayHz: 10, displayMaxW: 960 })));
    const page = await shell.openPage('/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    await startTicker(page);
    await page.waitForFunction(() => window.__studioRenderer!.frame >= 30, undefined, { timeout: 20000 });
    await stopTicker(page);
    const calls = await page.evaluate(() => window.__rendererHarness!.__displayCalls);
    const gaps = calls.slice(1).map((call, i) => call.at - calls[i].at);
    expect(calls.length).toBeGreaterThanOrEqual(3);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(99);
    const span = calls.at(-1)!.at - calls[0].at;
    expect(calls.length - 1).toBeLessThanOrEqual(span / 100 + 0.01);
    expect(new Set(calls.map((call) => call.maxW))).toEqual(new Set([960]));
  });

  it('keeps the picture on a reply without one, and releases it and asks since 0 when no source is assigned', async () => {
    const page = await open('w=160&h=90&loop=timer');
    const steps: [string, Uint8Array][] = [
      ['picture', displayPacket({ width: 4, height: 3, seq: 7, flags: 1, pixels: solidBgra(4, 3, [1, 2, 3]) })],
      ['unchanged', displayPacket({ width: 4, height: 3, seq: 7, flags: 1 })],
      ['unassigned', displayPacket({ width: 0, height: 0, seq: 8, flags: 0 })],
      ['bad magic', new Uint8Array(40)],
    ];
    const seen: unknown[] = [];
    for (const [name, reply] of steps) {
      await putBytes(page, '__reply', reply);
      seen.push(
        await page.evaluate(async (step) => {
          const renderer = window.__studioRenderer!;
          const h = window.__rendererHarness!;
          h.__displayReply = (window as unknown as { __reply: Uint8Array }).__reply;
          // Past the rate limit.
          await new Promise((done) => setTimeout(done, 80));
          await renderer.pullDisplay();
          renderer.composeFrame();
          return {
            step,
            has: renderer.displayHas,
            aspect: renderer.displayAspect,
            assigned: renderer.displayStats.assigned,
            pulls: renderer.displayStats.pulls,
            since: h.__displayCalls.at(-1)!.since,
            placeholder: renderer.displayQuad.last?.placeholder ?? null,
          };
        }, name),
      );
    }
    expect(seen).toEqual([
      { step: 'picture', has: true, aspect: 4 / 3, assigned: true, pulls: 1, since: 0, placeholder: null },
      { step: 'unchanged', has: true, aspect: 4 / 3, assigned: true, pulls: 2, since: 7, placeholder: null },
      { step: 'unassigned', has: false, aspect: 4 / 3, assigned: false, pulls: 3, since: 7, placeholder: 'No display source' },
      { step: 'bad magic', has: false, aspect: 4 / 3, assigned: false, pulls: 3, since: 0, placeholder: 'No display source' },
    ]);
  });
});

describe('context loss and benchmark', () => {
  it('with lose=1 frames stop about 1 s after load and resume about 2 s later with the next number', async () => {
    const page = await open('w=160&h=90&loop=timer&lose=1');
    await startTicker(page);
    await page.waitForFunction(() => window.__studioRenderer!.contextLost, undefined, { timeout: 10000 });
    await page.waitForFunction(() => !window.__studioRenderer!.contextLost, undefined, { timeout: 10000 });
    const lostAt = await page.evaluate(() => window.__rendererHarness!.__frames.length);
    await waitForFrames(page, lostAt + 10);
    await stopTicker(page);
    const sent = await frames(page);
    const numbers = sent.map((header) => header.frame);
    expect(numbers).toEqual(Array.from({ length: numbers.length }, (_, i) => i + 1));
    const gaps = sent.slice(1).map((header, i) => header.at - sent[i].at);
    const longest = Math.max(...gaps);
    expect(longest).toBeGreaterThan(1500);
    expect(longest).toBeLessThan(3500);
    expect(shell.console.some((line) => line.includes('webgl context lost'))).toBe(true);
    expect(shell.console.some((line) => line.includes('webgl context restored'))).toBe(true);
  });

  it('with bench=10 runs ten ticks back to back once the studio is in place, reports them and draws no more', async () => {
    const page = await open('w=160&h=90&bench=10');
    const report = await shell.waitForCall('renderer_report');
    expect(report.args!.name).toBe('bench-readpixels-raf');
    const json = JSON.parse(report.args!.json as string);
    expect(json).toMatchObject({ path: 'readpixels', loop: 'raf', frames: 10, sent: 10, skipped: 0, errors: 0 });
    expect(json.fps).toBeCloseTo(10 / json.seconds, 6);
    expect(json.mb_per_s).toBeCloseTo((10 * 160 * 90 * 4) / json.seconds / 1e6, 6);
    await new Promise((done) => setTimeout(done, 300));
    expect((await frames(page)).map((header) => header.frame)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  });
});
