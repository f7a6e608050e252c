// The performance preferences travel between the pages through the shared web storage: the
// control UI takes the backend's copy at start, and a studio renderer opened afterwards draws with it.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { pageSuite, type PageShell } from '../support/page_harness';
import { controlShell } from '../support/control_backend';

const suite = pageSuite();
let shell: PageShell;

/** The whole control UI start-up answered; each test sets its own perf_get. */
function scripted(): PageShell {
  return controlShell();
}

async function contextAntialias(page: Page): Promise<boolean | undefined> {
  return page.evaluate(() => document.querySelector('canvas')?.getContext('webgl2')?.getContextAttributes()?.antialias);
}

const stored = (page: Page) => page.evaluate(() => localStorage.getItem('perf'));

describe('performance preferences across pages', () => {
  it('the renderer draws with the copy the control UI took from the backend', async () => {
    const backend = { antialias: false, shadows: false, displayHz: 10, displayMaxW: 1280, leanAi: true };
    shell = scripted().reply('perf_get', backend);
    const control = await suite.open(shell, '/index.html');
    await control.locator('main[data-started="true"]').waitFor();
    expect(JSON.parse((await stored(control))!)).toEqual(backend);
    expect(shell.callsOf('perf_set')).toHaveLength(0);

    const renderer = await shell.openPage('/renderer.html?w=320&h=180');
    await shell.waitForCall('studio_state');
    expect(await contextAntialias(renderer)).toBe(false);
    expect(shell.errors).toEqual([]);
  });

  it('without a backend copy the control UI stores and sends its own, and the renderer antialiases', async () => {
    shell = scripted().reply('perf_get', null);
    const control = await suite.open(shell, '/index.html');
    // The first load finds nothing on either side and stores the defaults; then storage is set.
    await shell.waitForCall('perf_set', 1);
    await control.evaluate(() => localStorage.setItem('perf', '{"displayHz":30}'));
    await control.reload();
    await shell.waitForCall('perf_set', 2);
    const second = shell.callsOf('perf_set')[1];
    expect(second.args).toEqual({
      prefs: { antialias: true, shadows: true, displayHz: 30, displayMaxW: 1920, leanAi: false },
    });
    const renderer = await shell.openPage('/renderer.html?w=320&h=180');
    await shell.waitForCall('studio_state');
    expect(await contextAntialias(renderer)).toBe(true);
    expect(shell.errors).toEqual([]);
  });

  it('a control UI whose perf_get fails leaves the stored copy alone', async () => {
    shell = scripted().fail('perf_get', 'transport error: closed');
    const control = await suite.open(shell, '/index.html');
    await control.locator('main[data-started="true"]').waitFor();
    await control.evaluate(() => localStorage.setItem('perf', '{"antialias":false}'));
    await control.reload();
    await shell.waitForCall('perf_get', 2);
    await control.locator('main[data-started="true"]').waitFor();
    expect(await stored(control)).toBe('{"antialias":false}');
    expect(shell.callsOf('perf_set')).toHaveLength(0);
    const renderer = await shell.openPage('/renderer.html?w=320&h=180');
    await shell.waitForCall('studio_state');
    expect(await contextAntialias(renderer)).toBe(false);
  });
});
