// The studio side of the renderer in chromium: studio generations and disposal, the first camera
// of a page load, shots, looks, display fit, the dissolve's mix and thumbnails.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageSuite, PageShell } from '../support/page_harness';
import { directorOff, testStudio, testStudioState } from '../support/fixtures';
import { displayPacket, presenterPacket, putBytes, rendererShell, solidBgra, studioInPlace } from '../support/renderer_page';
import { studioHash } from '../../src/studio/studio';
import type { StudioDefinition, StudioState } from '../../src/lib/types';

const suite = pageSuite();
let shell: PageShell;

function studio(id: string, asset: string | null = null): StudioDefinition {
  return { ...testStudio(), id, name: id, asset };
}

function stateOf(active: string, extra: Partial<StudioState> = {}): StudioState {
  return { ...testStudioState(), active, ...extra };
}

/** Replies with whatever `current.state` holds when asked. */
function liveState(initial: StudioState): { current: { state: StudioState } } {
  return { current: { state: initial } };
}

const gpu = (page: Page) => page.evaluate(() => ({ ...window.__studioRenderer!.renderer.info.memory }));

/** Draws the studio in place from each of its cameras (no send), so that all it shows is uploaded. */
const drawOnce = (page: Page) =>
  page.evaluate(() => {
    const renderer = window.__studioRenderer!;
    for (const camera of renderer.current!.def.cameras) {
      renderer.renderer.setRenderTarget(null);
      renderer.renderer.clear();
      renderer.composeView({ pose: camera.pose });
    }
  });

describe('studio loading', () => {
  it('shows the first listed studio when the active id names none, and starts on the backend director camera', async () => {
    shell = rendererShell([studio('a'), studio('b')], stateOf('nowhere'), { ...directorOff, current: 'closeup' });
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    const seen = await page.evaluate(() => {
      const renderer = window.__studioRenderer!;
      return { studio: renderer.current!.def.id, camera: renderer.director!.active, root: renderer.findObject('studio:a')?.name };
    });
    expect(seen).toEqual({ studio: 'a', camera: 'closeup', root: 'studio:a' });
    expect(shell.console.some((line) => line.includes('studio a (greybox fallback)'))).toBe(false);
    expect(shell.console.some((line) => line.includes('studio a'))).toBe(true);
  });

  it('a superseded load is disposed when it ends, only the newest studio is put in place, and GPU counts return', async () => {
    const live = liveState(stateOf('b'));
    const list = [studio('a', 'slow.glb'), studio('b'), studio('c')];
    shell = rendererShell(list)
      .on('studio_state', () => live.current.state)
      .on('thumb_hash', (call) => studioHash(list.find((one) => one.id === call.args!.studio)!));
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    // The model file of "a" takes 4 s and then fails (the studio falls back to the greybox).
    await page.evaluate(() => {
      const options = (window.__studioRenderer as unknown as { loadOptions: { loadModel: (url: string) => Promise<never> } }).loadOptions;
      const w = window as unknown as { __modelLoads: string[] };
      w.__modelLoads = [];
      options.loadModel = (url) => {
        w.__modelLoads.push(url);
        return new Promise((_, fail) => setTimeout(() => fail(new Error('not found')), 4000));
      };
    });
    await drawOnce(page);
    const alone = await gpu(page);
    const history = () => page.evaluate(() => structuredClone(window.__studioRenderer!.history));
    const modelLoads = () => page.evaluate(() => (window as unknown as { __modelLoads: string[] }).__modelLoads);

    // While "a" loads slowly, polls start no second load of it; then "c" is wanted.
    live.current.state = stateOf('a');
    await page.waitForFunction(() => window.__studioRenderer!.loadingId === 'a');
    const polls = shell.callsOf('studio_state').length;
    await shell.waitForCall('studio_state', polls + 2);
    expect(await modelLoads()).toEqual(['/studios/slow.glb']);
    live.current.state = stateOf('c');
    await page.waitForFunction(() => window.__studioRenderer!.history.disposed.includes('a'), undefined, { timeout: 10000 });
    expect(await history()).toEqual({ placed: ['b', 'c'], disposed: ['b', 'a'] });
    expect(await page.evaluate(() => window.__studioRenderer!.findObject('studio:a') === undefined)).toBe(true);
    await drawOnce(page);
    expect(await gpu(page)).toEqual(alone);
    expect(shell.console.some((line) => line.includes('studio a: asset failed, using greybox'))).toBe(true);

    // Back to the studio in place while "a" loads: the load is dropped and "c" stays.
    live.current.state = stateOf('a');
    await page.waitForFunction(() => window.__studioRenderer!.loadingId === 'a');
    live.current.state = stateOf('c');
    await page.waitForFunction(() => window.__studioRenderer!.history.disposed.filter((id) => id === 'a').length === 2, undefined, { timeout: 10000 });
    expect(await history()).toEqual({ placed: ['b', 'c'], disposed: ['b', 'a', 'a'] });
    expect(shell.errors).toEqual([]);
  });

  it('swapping studios disposes the previous one: geometry and texture counts come back', async () => {
    const live = liveState(stateOf('a'));
    const list = [studio('a'), studio('b')];
    // Thumbnails up to date: no thumbnail pass holds a studio of its own meanwhile.
    shell = rendererShell(list)
      .on('studio_state', () => live.current.state)
      .on('thumb_hash', (call) => studioHash(list.find((one) => one.id === call.args!.studio)!));
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    await drawOnce(page);
    const first = await gpu(page);
    for (const id of ['b', 'a', 'b', 'a']) {
      live.current.state = stateOf(id);
      await page.waitForFunction((wanted) => window.__studioRenderer!.current!.def.id === wanted, id, { timeout: 10000 });
      await drawOnce(page);
    }
    expect({ ...(await gpu(page)), phase: 'after' }).toEqual({ ...first, phase: 'after' });
    const history = await page.evaluate(() => window.__studioRenderer!.history);
    expect(history).toEqual({ placed: ['a', 'b', 'a', 'b', 'a'], disposed: ['a', 'b', 'a', 'b'] });
  });
});

describe('shots and looks', () => {
  it('passes "shot" events to the director and reports the end of a dissolve', async () => {
    shell = rendererShell();
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    expect(await page.evaluate(() => window.__studioRenderer!.director!.active)).toBe('balanced');
    await shell.pushEvent('shot', { kind: 'dissolve', camera: 'wide', ms: 100 });
    await shell.pushEvent('shot', { kind: 'track', camera: 'closeup', ms: 500 });
    await page.waitForFunction(() => window.__studioRenderer!.director!.pending !== null);
    // Frames settle the transitions: the dissolve ends, the pending move starts and ends.
    await page.evaluate(async () => {
      const renderer = window.__studioRenderer!;
      for (let i = 0; i < 60 && (renderer.director!.busy() || renderer.director!.active !== 'closeup'); i += 1) {
        renderer.composeFrame();
        await new Promise((done) => setTimeout(done, 20));
      }
    });
    expect(await page.evaluate(() => window.__studioRenderer!.director!.active)).toBe('closeup');
    expect(await page.evaluate(() => window.__fakeShell!.callsOf('director_transition_done').length)).toBe(2);
    expect(shell.console.some((line) => line.includes('shot {"kind":"dissolve","camera":"wide","ms":100} ok'))).toBe(true);
    expect(shell.console.some((line) => line.includes('queued: dissolve in progress'))).toBe(true);
  });

  it('applies a look once per change and marks the shadow maps for refresh', async () => {
    const live = liveState(stateOf('test_room'));
    shell = rendererShell().on('studio_state', () => live.current.state);
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    const key = () => page.evaluate(() => window.__studioRenderer!.lastLookKey);
    expect(await key()).toBe('test_room{"lighting":"gold","led":"#ffdcad"}');
    live.current.state = stateOf('test_room', { looks: { test_room: { lighting: 'blue', led: '#00ff00' } } });
    await page.waitForFunction(() => window.__studioRenderer!.lastLookKey.includes('blue'), undefined, { timeout: 3000 });
    await page.evaluate(() => (window.__studioRenderer!.renderer.shadowMap.needsUpdate = false));
    const polls = shell.callsOf('studio_state').length;
    await shell.waitForCall('studio_state', polls + 2);
    expect(await page.evaluate(() => window.__studioRenderer!.renderer.shadowMap.needsUpdate)).toBe(false);
  });
});

describe('display surface', () => {
  // The built-in studio's surface: 5.04 × 2.835 m.
  it.each([
    ['contain', { width: 3.78, height: 2.835, crop: [0, 0, 1, 1] }],
    ['cover', { width: 5.04, height: 2.835, crop: [0, 0.125, 1, 0.75] }],
  ] as const)('a 4:3 picture in %s', async (fit, expected) => {
    shell = rendererShell([testStudio()], stateOf('test_room', { display_fit: { test_room: fit } }));
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    await putBytes(page, '__reply', displayPacket({ width: 8, height: 6, seq: 3, flags: 1, pixels: solidBgra(8, 6, [10, 20, 30]) }));
    const last = await page.evaluate(() => {
      const renderer = window.__studioRenderer!;
      renderer.applyDisplay((window as unknown as { __reply: Uint8Array }).__reply.buffer as ArrayBuffer);
      renderer.composeFrame();
      return renderer.displayQuad.last!;
    });
    expect(last.placeholder).toBeNull();
    expect(last.width).toBeCloseTo(expected.width, 9);
    expect(last.height).toBeCloseTo(expected.height, 9);
    last.crop.forEach((value, i) => expect(value).toBeCloseTo(expected.crop[i], 9));
  });

  it.each([
    ['no display source', 0, 'No display source'],
    ['an unavailable source', 3, 'Source unavailable'],
    ['a source without a picture yet', 1, 'Source unavailable'],
  ])('shows the placeholder for %s', async (_name, flags, text) => {
    shell = rendererShell();
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    await putBytes(page, '__reply', displayPacket({ width: 0, height: 0, flags }));
    const last = await page.evaluate(() => {
      const renderer = window.__studioRenderer!;
      renderer.applyDisplay((window as unknown as { __reply: Uint8Array }).__reply.buffer as ArrayBuffer);
      renderer.composeFrame();
      return renderer.displayQuad.last!;
    });
    expect(last).toEqual({ width: 5.04, height: 2.835, crop: [0, 0, 1, 1], placeholder: text });
  });
});

describe('dissolve', () => {
  /** Draws the plain views of two cameras and dissolves at the given mixes, with tone mapping on. */
  async function dissolve(page: Page, mixes: number[]): Promise<{ from: number[]; to: number[]; mixed: number[][] }> {
    return page.evaluate((wanted) => {
      const renderer = window.__studioRenderer!;
      // ACES filmic tone mapping at exposure 1.04, as the built-in studio asks for.
      renderer.applyBuild({ root: renderer.current!.root, toneMapping: 4, exposure: 1.04 } as never);
      const director = renderer.director!;
      const from = director.pose('wide');
      const to = director.pose('closeup');
      const grab = () => {
        renderer.readBack();
        return Array.from(renderer.packet.pixels);
      };
      const draw = (view: Parameters<typeof renderer.composeView>[0]) => {
        renderer.renderer.setRenderTarget(null);
        renderer.renderer.clear();
        renderer.composeView(view);
        return grab();
      };
      return {
        from: draw({ pose: from }),
        to: draw({ pose: to }),
        mixed: wanted.map((mix) => draw({ pose: to, from, mix })),
      };
    }, mixes);
  }

  function worst(actual: number[], expected: (i: number) => number): { share: number; max: number } {
    let off = 0;
    let max = 0;
    let count = 0;
    for (let i = 0; i < actual.length; i += 1) {
      if (i % 4 === 3) continue;
      count += 1;
      const d = Math.abs(actual[i] - expected(i));
      max = Math.max(max, d);
      if (d > 2) off += 1;
    }
    return { share: off / count, max };
  }

  it.each([
    ['without antialiasing', false],
    ['with antialiasing', true],
  ])('%s: mix 0 is the outgoing frame, mix 0.25 is 0.75 × old + 0.25 × new within ±2', async (_name, antialias) => {
    shell = rendererShell();
    const first = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await first.evaluate((on) => localStorage.setItem('perf', JSON.stringify({ antialias: on })), antialias);
    const page = await shell.openPage('/renderer.html?w=320&h=180&loop=timer');
    await studioInPlace(page);
    // A keyed presenter in the picture: it is drawn without tone mapping in both views.
    await putBytes(page, '__presenter', presenterPacket({ width: 4, height: 4, maskWidth: 4, maskHeight: 4, seq: 2, colour: solidBgra(4, 4, [40, 160, 220]), mask: new Uint8Array(16).fill(200) }));
    await page.evaluate(() => window.__studioRenderer!.applyPresenter((window as unknown as { __presenter: Uint8Array }).__presenter.buffer as ArrayBuffer));
    const { from, to, mixed } = await dissolve(page, [0, 0.25]);
    expect(from).not.toEqual(to);
    const atZero = worst(mixed[0], (i) => from[i]);
    const atQuarter = worst(mixed[1], (i) => 0.75 * from[i] + 0.25 * to[i]);
    // Multisampled edges may resolve slightly differently in the target and on the canvas.
    const allowed = antialias ? 0.005 : 0;
    expect(atZero.share).toBeLessThanOrEqual(allowed);
    expect(atQuarter.share).toBeLessThanOrEqual(allowed);
    if (!antialias) expect(Math.max(atZero.max, atQuarter.max)).toBeLessThanOrEqual(2);
    expect(shell.errors).toEqual([]);
  });
});

describe('thumbnails', () => {
  it('saves and commits thumbnails only for studios whose stored hash differs, then emits "thumbs"', async () => {
    const fresh = studio('fresh');
    const stale = studio('stale');
    shell = rendererShell([fresh, stale], stateOf('fresh')).on('thumb_hash', (call) =>
      call.args!.studio === 'fresh' ? studioHash(fresh) : 'deadbeef',
    );
    const page = await suite.open(shell, '/renderer.html?w=320&h=180&loop=timer');
    await studioInPlace(page);
    await shell.waitForCall('thumb_commit', 1, 20000);
    await page.waitForFunction(() => window.__fakeShell!.emitted.some((event) => event.event === 'thumbs'));
    const saves = shell.callsOf('thumb_save');
    expect(saves.map((call) => call.headers)).toEqual(stale.cameras.map((camera) => ({ studio: 'stale', camera: camera.id })));
    for (const save of saves) {
      expect([...save.body!.subarray(0, 3)]).toEqual([0xff, 0xd8, 0xff]);
      expect(save.args).toBeNull();
    }
    expect(shell.callsOf('thumb_commit').map((call) => call.args)).toEqual([{ studio: 'stale', hash: studioHash(stale) }]);
    // The other studio was loaded for the pass only and released again; the studio in place stayed.
    const seen = await page.evaluate(() => ({
      current: window.__studioRenderer!.current!.def.id,
      disposed: window.__studioRenderer!.history.disposed,
      stale: window.__studioRenderer!.findObject('studio:stale') !== undefined,
    }));
    expect(seen).toEqual({ current: 'fresh', disposed: ['stale'], stale: false });
  });

  it('saves nothing when every stored hash matches, and still emits "thumbs"', async () => {
    const only = testStudio();
    shell = rendererShell([only]).reply('thumb_hash', studioHash(only));
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    await page.waitForFunction(() => window.__fakeShell!.emitted.some((event) => event.event === 'thumbs'), undefined, { timeout: 10000 });
    expect(shell.callsOf('thumb_hash')).toHaveLength(1);
    expect(shell.callsOf('thumb_save')).toHaveLength(0);
    expect(shell.callsOf('thumb_commit')).toHaveLength(0);
  });

  it('goes on with the next studio when one fails, which gets no commit', async () => {
    const broken = studio('broken');
    const good = studio('good');
    shell = rendererShell([broken, good], stateOf('good')).on('thumb_hash', (call) => {
      if (call.args!.studio === 'broken') throw 'io error: disk full';
      return null;
    });
    const page = await suite.open(shell, '/renderer.html?w=160&h=90&loop=timer');
    await studioInPlace(page);
    await page.waitForFunction(() => window.__fakeShell!.emitted.some((event) => event.event === 'thumbs'), undefined, { timeout: 20000 });
    expect(shell.callsOf('thumb_commit').map((call) => call.args!.studio)).toEqual(['good']);
    expect(shell.console.some((line) => line.includes('thumbnails broken'))).toBe(true);
  });
});
