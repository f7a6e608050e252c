// One smoke test per entry page: it loads in chromium with the fake shell, sends its first
// commands, and logs no error.
import { describe, expect, it } from 'vitest';
import { pageSuite, PageShell } from '../support/page_harness';
import { directorOff, testStudio, testStudioState } from '../support/fixtures';
import { controlShell } from '../support/control_backend';

const suite = pageSuite();
let shell: PageShell;

describe('control UI page', () => {
  it('asks platform, reconciles the performance preferences and shows onboarding until a presenter is chosen', async () => {
    shell = controlShell();
    const page = await suite.open(shell, '/index.html');
    await page.locator('main[data-started="true"]').waitFor();
    expect(await page.title()).toBe('BrindleCast');
    await page.getByTestId('onboarding').waitFor();
    const names = shell.calls.map((call) => call.name);
    expect(names[0]).toBe('platform');
    expect(names.indexOf('perf_get')).toBeLessThan(names.indexOf('snapshot'));
    // No stored preferences on either side: the page sends its defaults.
    const set = await shell.waitForCall('perf_set');
    expect(set.args).toEqual({
      prefs: { antialias: true, shadows: true, displayHz: 15, displayMaxW: 1920, leanAi: false },
    });
    expect(shell.errors).toEqual([]);
  });

  it('shows the backend error text in a toast when platform fails', async () => {
    shell = new PageShell().fail('platform', 'backend error: nope', { delayMs: 50 });
    const page = await suite.open(shell, '/index.html');
    await expect.poll(() => page.getByText('backend error: nope').count()).toBe(1);
    expect(shell.callsOf('perf_get')).toHaveLength(0);
    expect(shell.errors).toEqual([]);
  });
});

describe('overlay page', () => {
  it('reads the studio and the director status and fits its window to the panel', async () => {
    shell = new PageShell()
      .reply('studio_list', [testStudio()])
      .reply('studio_state', testStudioState())
      .reply('director_status', directorOff);
    const page = await suite.open(shell, '/overlay.html');
    await shell.waitForCall('director_status', 2);
    expect(shell.callsOf('studio_list')).toHaveLength(1);
    expect(shell.callsOf('studio_state')).toHaveLength(1);
    await page.getByRole('button', { name: /Angles/ }).click();
    await expect.poll(() => page.getByTestId('angle-grid').getByText('Close-up').count()).toBe(1);
    expect(await page.getByTestId('director').textContent()).toBe('Off');
    expect(await page.title()).toBe('Presenter shortcuts');
    // The inline style runs under the nonce the page was served with.
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgba(0, 0, 0, 0)');
    await expect.poll(async () => (await shell.record()).windowCalls.length).toBeGreaterThan(0);
    const sizes = (await shell.record()).windowCalls.filter((call) => call.op === 'setSize');
    expect(sizes.at(-1)?.args[0]).toBe(300);
    expect(sizes.at(-1)?.args[1]).toBeGreaterThanOrEqual(52);
    expect(shell.errors).toEqual([]);
  });
});

describe('studio renderer page', () => {
  it('creates a WebGL context at the output size, reads the studio and draws it on a tick', async () => {
    shell = new PageShell({ label: 'renderer', inPage: () => window.__fakeShell!.reply('renderer_frame', null) })
      .reply('director_status', directorOff)
      .reply('studio_list', [testStudio()])
      .reply('studio_state', testStudioState())
      .reply('presenter_frame', new Uint8Array(0))
      .reply('display_frame', new Uint8Array(0))
      .reply('thumb_hash', null);
    // The bitmap path keeps the drawing buffer, so the drawn frame can be read back.
    const page = await suite.open(shell, '/renderer.html?w=640&h=360&loop=timer&path=bitmap');
    await page.waitForFunction(() => window.__studioRenderer?.current !== null);
    expect(shell.calls.map((call) => call.name).slice(0, 3)).toEqual(['director_status', 'studio_list', 'studio_state']);
    await shell.pushEvent('renderer-tick');
    await page.waitForFunction(() => window.__studioRenderer!.sendStats.sent === 1);
    const canvas = await page.evaluate(() => {
      const element = document.querySelector('canvas')!;
      const gl = element.getContext('webgl2');
      const read = (x: number, y: number) => {
        const pixel = new Uint8Array(4);
        gl?.readPixels(x, y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
        return [...pixel];
      };
      // Top of the picture: the back of the greybox; bottom: its floor.
      return { width: element.width, height: element.height, webgl2: gl !== null, lost: gl?.isContextLost() ?? true, wall: read(320, 350), floor: read(320, 5) };
    });
    expect(canvas).toMatchObject({ width: 640, height: 360, webgl2: true, lost: false });
    expect(canvas.wall[3]).toBe(255);
    expect(canvas.floor[3]).toBe(255);
    expect(canvas.wall.slice(0, 3)).not.toEqual(canvas.floor.slice(0, 3));
    expect(Math.max(...canvas.floor.slice(0, 3))).toBeGreaterThan(0x40);
    expect(await page.title()).toBe('Renderer');
    // The inline style runs under the nonce the page was served with.
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(0, 0, 0)');
    expect(shell.errors).toEqual([]);
  });
});
