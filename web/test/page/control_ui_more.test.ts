// The control UI's director tab, settings dialog, command palette and onboarding, and the
// overlay page, in chromium with the fake shell.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { pageSuite, PageShell } from '../support/page_harness';
import { controlShell, snapshot, source } from '../support/control_backend';
import { directorOff, testStudio, testStudioState } from '../support/fixtures';

const suite = pageSuite();
const ARTIFACTS = resolve(__dirname, '../../test-artifacts');
const withPresenter = () => snapshot({ roles: { presenter: 'w', display: null }, sources: [source({ id: 'w', kind: { type: 'webcam', device_id: 'cam-1' } })] });

async function openMain(shell: PageShell) {
  const page = await suite.open(shell, '/index.html');
  await page.getByTestId('main-screen').waitFor();
  await page.getByTestId('splash').waitFor({ state: 'detached' });
  return page;
}

describe('Director tab', () => {
  it('shows the duration sliders the style needs and sends the whole record', async () => {
    const shell = controlShell(withPresenter());
    const page = await openMain(shell);
    await page.getByRole('tab', { name: 'Director' }).click();
    const sliders = () => page.getByRole('slider').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    await expect.poll(sliders).toEqual(['Soft cut length', 'Camera move length']);
    await page.getByRole('button', { name: 'Hard cut' }).click();
    expect((await shell.waitForCall('director_transitions_set')).args).toEqual({ prefs: { style: 'cut', dissolve_ms: null, track_ms: null } });
    await expect.poll(sliders).toEqual([]);
    await page.getByRole('button', { name: 'Tracking shot' }).click();
    await expect.poll(sliders).toEqual(['Camera move length']);
    expect(await page.getByText('2500 ms').count()).toBe(1);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: resolve(ARTIFACTS, 'control-ui-director.png') });
  });
});

describe('settings and palette', () => {
  it('opens the output page with Ctrl+, and moves between pages', async () => {
    const shell = controlShell(withPresenter());
    const page = await openMain(shell);
    await page.keyboard.press('Control+Comma');
    await page.getByRole('dialog', { name: 'Settings' }).waitFor();
    expect(await page.getByTestId('output-note').textContent()).toContain('The built-in camera has a fixed format.');
    await page.getByRole('navigation', { name: 'Settings pages' }).getByRole('button', { name: 'Diagnostics' }).click();
    await shell.waitForCall('diagnostics');
    await expect.poll(() => page.getByText('Data folder:').count()).toBe(1);
    await page.screenshot({ path: resolve(ARTIFACTS, 'control-ui-settings.png') });
  });

  it('shows no tooltip over the tabs when the dialog closed by a click hands the focus back to its button', async () => {
    const shell = controlShell(withPresenter());
    const page = await openMain(shell);
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Settings');
    // A tooltip opened by that focus would lie over the tabs and take the click.
    await page.getByRole('tab', { name: 'Sources' }).click({ timeout: 2000 });
    await expect.poll(() => page.getByRole('tab', { name: 'Sources' }).getAttribute('aria-selected')).toBe('true');
  });

  it('runs a camera cut from the keyboard alone, closing the palette first', async () => {
    const shell = controlShell(withPresenter()).reply('director_manual', null);
    const page = await openMain(shell);
    await page.keyboard.press('Control+k');
    await page.getByPlaceholder('Type a command…').waitFor();
    await page.keyboard.type('cut close');
    await page.keyboard.press('Enter');
    const call = await shell.waitForCall('director_manual');
    expect(call.args).toEqual({ shot: { kind: 'cut', camera: 'closeup' } });
    await expect.poll(() => page.getByPlaceholder('Type a command…').count()).toBe(0);
  });
});

describe('onboarding', () => {
  it('shows the steps until a webcam is picked, then the main screen', async () => {
    const shell = controlShell().reply('add_source', 'w').reply('set_role', null);
    const page = await suite.open(shell, '/index.html');
    await page.getByTestId('onboarding').waitFor();
    await page.getByTestId('splash').waitFor({ state: 'detached' });
    await page.screenshot({ path: resolve(ARTIFACTS, 'control-ui-onboarding.png') });
    await page.getByRole('button', { name: 'USB Webcam' }).click();
    expect((await shell.waitForCall('add_source')).args).toEqual({ name: 'USB Webcam', kind: { type: 'webcam', device_id: 'cam-1' } });
    expect((await shell.waitForCall('set_role')).args).toEqual({ role: 'presenter', sourceId: 'w' });
    shell.reply('snapshot', withPresenter());
    await page.getByTestId('main-screen').waitFor();
  });
});

describe('overlay page', () => {
  it('grows with the angle grid, blends on click and hands the director switch to the control UI', async () => {
    const shell = new PageShell({ label: 'overlay' })
      .reply('studio_list', [testStudio()])
      .reply('studio_state', testStudioState())
      .reply('director_status', directorOff)
      .reply('director_manual', null);
    const page = await suite.open(shell, '/overlay.html');
    await expect.poll(() => page.getByTestId('director').textContent()).toBe('Off');
    const sizes = async () => (await shell.record()).windowCalls.filter((c) => c.op === 'setSize').map((c) => c.args[1]);
    await expect.poll(async () => (await sizes()).length).toBeGreaterThan(0);
    const closed = (await sizes()).at(-1)!;
    await page.getByRole('button', { name: /Angles/ }).click();
    await page.getByTestId('angle-grid').waitFor();
    await expect.poll(async () => (await sizes()).at(-1)!).toBeGreaterThan(closed);
    await page.locator('[data-camera="wide"]').click();
    expect((await shell.waitForCall('director_manual')).args).toEqual({ shot: { kind: 'dissolve', camera: 'wide' } });
    await page.getByRole('button', { name: /Director/ }).click();
    await expect.poll(async () => (await shell.record()).emitted).toContainEqual({ event: 'overlay:director', payload: true });
  });
});
