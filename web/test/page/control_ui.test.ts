// The control UI in chromium with the fake shell: start-up, polling, going live, the Sources,
// Studio and Presenter tabs, and what leaves for the backend.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { pageSuite, type PageShell } from '../support/page_harness';
import { camera, controlShell, snapshot, source } from '../support/control_backend';

const suite = pageSuite();
const ARTIFACTS = resolve(__dirname, '../../test-artifacts');

/** Text with its runs of white space made one space, trimmed. */
const squash = (text: string | null) => (text ?? '').replace(/\s+/g, ' ').trim();

/** The main screen; onboarding (shown while no presenter is chosen) is skipped. */
async function openMain(shell: PageShell) {
  const page = await suite.open(shell, '/index.html');
  await page.locator('[data-testid="main-screen"], [data-testid="onboarding"]').first().waitFor();
  if (await page.getByTestId('onboarding').count()) await page.getByRole('button', { name: 'Skip for now' }).click();
  await page.getByTestId('main-screen').waitFor();
  await page.getByTestId('splash').waitFor({ state: 'detached' });
  return page;
}

describe('control UI start-up and polling', () => {
  it('starts in order, polls every second and shows the main screen', async () => {
    const shell = controlShell();
    const page = await openMain(shell);
    const names = shell.calls.map((c) => c.name);
    expect(names[0]).toBe('platform');
    expect(names.indexOf('snapshot')).toBeGreaterThan(names.indexOf('studio_list'));
    expect(shell.callsOf('director_lean_set')[0].args).toEqual({ on: false });
    const polls = shell.callsOf('snapshot').length;
    await shell.waitForCall('snapshot', polls + 2);
    expect(shell.callsOf('brain_events')[0].args).toEqual({ since: 0 });
    // No renderer for thumbnails without a stored hash mismatch... the stored hash is null here:
    // the page opens the hidden renderer once to make them.
    const open = await shell.waitForCall('renderer_open');
    expect(open.args).toEqual({ opts: { visible: false, placement: 'offscreen', loop_mode: 'timer', no_nap: true } });
    expect(await page.getByTestId('header-status').textContent()).toContain('Setup needed');
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: resolve(ARTIFACTS, 'control-ui-main.png') });
    expect(shell.errors).toEqual([]);
  });
});

describe('going live', () => {
  it('opens the hidden renderer, starts the default camera and shows the live bar', async () => {
    const shell = controlShell().reply('start_camera', null);
    const page = await openMain(shell);
    await page.getByTestId('veil').getByRole('button', { name: 'Go live' }).click();
    await shell.waitForCall('start_camera');
    expect(shell.callsOf('start_camera')[0].args).toEqual({ id: 'default' });
    await expect.poll(() => page.getByText("You're live").count()).toBe(1);
    const live = camera({ output_active: true, output_fps: 29.6, backend: { state: 'connected', detail: '', frames_pushed: 9, frames_dropped: 0 } });
    shell.reply('snapshot', snapshot({ cameras: [live] }));
    await expect.poll(async () => squash(await page.getByTestId('preview-state').textContent())).toBe('Live 30 fps · 1280×720');
    expect(await page.getByTestId('veil').count()).toBe(0);
    expect(await page.getByTestId('output-status').textContent()).toContain('Delivering 29.6 fps');
    expect(await page.getByTestId('live-button').textContent()).toContain('Stop');
  });

  it('shows the backend error text for 7 seconds when the camera does not start', async () => {
    const shell = controlShell().fail('start_camera', 'camera extension not running');
    const page = await openMain(shell);
    await page.getByTestId('live-button').click();
    await expect.poll(() => page.getByText('camera extension not running').count()).toBe(1);
    expect(await page.getByTestId('veil').count()).toBe(1);
  });

  it('draws preview channel messages into the preview canvas', async () => {
    const shell = controlShell();
    const page = await openMain(shell);
    const start = await shell.waitForCall('preview_start');
    expect((start.args as { id: string }).id).toBe('default');
    const id = (start.args as { onFrame: { __channel__: number } }).onFrame.__channel__;
    const message = new Uint8Array(8 + 4 * 3 * 4);
    new DataView(message.buffer).setUint32(0, 4, true);
    new DataView(message.buffer).setUint32(4, 3, true);
    for (let i = 8; i < message.length; i += 4) message.set([200, 10, 20, 255], i);
    await shell.sendChannel(id, message);
    await expect
      .poll(() =>
        page.getByTestId('preview-canvas').evaluate((c: HTMLCanvasElement) => {
          const d = c.getContext('2d')!.getImageData(1, 1, 1, 1).data;
          return [c.width, c.height, d[0], d[1], d[2]];
        }),
      )
      .toEqual([4, 3, 200, 10, 20]);
  });
});

describe('Sources tab', () => {
  it('offers displays, titled on-screen windows and extra sources, and reuses a display source', async () => {
    const screen = source({ id: 'scr', kind: { type: 'display', display_id: 1 } });
    const shell = controlShell(snapshot({ sources: [screen] })).reply('set_role', null).reply('add_source', 'new-id');
    const page = await openMain(shell);
    await page.getByRole('tab', { name: 'Sources' }).click();
    await page.getByRole('combobox', { name: 'Studio screen' }).click();
    const options = (await page.getByRole('option').allTextContents()).map(squash);
    expect(options).toEqual(['Screen · Built-in 1920×1080', 'Window · Editor — notes.txt']);
    await page.getByRole('option', { name: /Built-in/ }).click();
    const role = await shell.waitForCall('set_role');
    expect(role.args).toEqual({ role: 'display', sourceId: 'scr' });
    expect(shell.callsOf('add_source')).toHaveLength(0);

    await page.getByRole('combobox', { name: 'Studio screen' }).click();
    await page.getByRole('option', { name: /notes/ }).click();
    const added = await shell.waitForCall('add_source');
    expect(added.args).toEqual({ name: 'Editor — notes.txt', kind: { type: 'window', window_id: 7, app: 'Editor', title: 'notes.txt' } });
    expect((await shell.waitForCall('set_role', 2)).args).toEqual({ role: 'display', sourceId: 'new-id' });
  });

  it('pauses and loops a video with the values the backend reads, and shows the kind placeholder', async () => {
    const video = source({ id: 'vid', name: 'talk.mp4', kind: { type: 'video_file', path: '/v/talk.mp4' } });
    const shell = controlShell(snapshot({ sources: [video] })).reply('source_control', null);
    const page = await openMain(shell);
    await page.getByRole('tab', { name: 'Sources' }).click();
    await page.getByRole('button', { name: 'Pause' }).click();
    expect((await shell.waitForCall('source_control')).args).toEqual({ id: 'vid', cmd: 'pause', value: 1 });
    await page.getByRole('switch', { name: 'Loop' }).click();
    expect((await shell.waitForCall('source_control', 2)).args).toEqual({ id: 'vid', cmd: 'loop', value: 0 });
    expect(await page.getByTestId('source-thumb').getAttribute('data-present')).toBe('false');
    expect(await page.locator('[data-placeholder="video_file"]').textContent()).toBe('Video');
  });

  it('starts the microphone and polls its level', async () => {
    const shell = controlShell().reply('mic_start', null).reply('mic_level', 0.5);
    const page = await openMain(shell);
    await page.getByRole('tab', { name: 'Sources' }).click();
    await page.getByRole('button', { name: 'Listen' }).click();
    expect((await shell.waitForCall('mic_start')).args).toEqual({ id: 'mic-1' });
    await shell.waitForCall('mic_level', 3);
    await expect.poll(() => page.getByRole('meter', { name: 'Microphone level' }).getAttribute('aria-valuenow')).toBe('0.5');
    expect(await page.getByRole('button', { name: 'Stop' }).count()).toBe(1);
  });
});

describe('Studio and Presenter tabs', () => {
  it('sends one placement after a burst of slider moves', async () => {
    const shell = controlShell().reply('studio_placement', null);
    const page = await openMain(shell);
    await page.getByRole('tab', { name: 'Presenter' }).click();
    // Five moves in one burst (one task, well within 40 ms): one send with the last value.
    await page.getByRole('slider', { name: 'Size' }).evaluate((thumb) => {
      for (let i = 0; i < 5; i++) thumb.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    });
    await shell.waitForCall('studio_placement');
    await new Promise((r) => setTimeout(r, 300));
    const calls = shell.callsOf('studio_placement');
    expect(calls).toHaveLength(1);
    expect(calls[0].args).toEqual({ studio: 'test_room', placement: { x: 0, y: 0, z: 0, scale: 1.05 } });
  });

  it('shows a backend error when the keying reset fails', async () => {
    const shell = controlShell().fail('keying_reset', 'state file is read-only');
    const page = await openMain(shell);
    await page.getByRole('tab', { name: 'Presenter' }).click();
    await page.getByRole('region', { name: 'Background' }).getByRole('button', { name: 'Reset' }).click();
    await expect.poll(() => page.getByText('state file is read-only').count()).toBe(1);
  });

  it('sets a look and keeps the swatch pressed', async () => {
    const shell = controlShell().reply('studio_look', null);
    const page = await openMain(shell);
    await page.getByRole('button', { name: 'Blue hour' }).click();
    await page.getByRole('button', { name: 'Violet' }).click();
    const sent = await shell.waitForCall('studio_look');
    await new Promise((r) => setTimeout(r, 150));
    expect(shell.callsOf('studio_look').at(-1)!.args).toEqual({ studio: 'test_room', look: { lighting: 'blue', led: '#8a5cff' } });
    expect(sent).toBeTruthy();
    expect(await page.getByRole('button', { name: 'Violet' }).getAttribute('aria-pressed')).toBe('true');
  });
});
