// The page-test fake shell end to end: what a page sends reaches the test intact, and what the
// test scripts reaches the page as the real shell would deliver it.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { HARNESS_PAGE, pageSuite, PageShell } from '../support/page_harness';

const suite = pageSuite();
let shell: PageShell;
let page: Page;

async function openHarness(script: (shell: PageShell) => void = () => {}, options = {}): Promise<void> {
  shell = new PageShell(options);
  script(shell);
  page = await suite.open(shell, HARNESS_PAGE);
}

describe('page-test fake shell', () => {
  it('captures a large raw body with its headers and answers with bytes', async () => {
    await openHarness((s) => s.on('thumb_save', (call) => call.body!.subarray(0, 4)));
    const reply = await page.evaluate(async () => {
      const body = new Uint8Array(3 * 1024 * 1024 + 3);
      for (let i = 0; i < body.length; i += 1) body[i] = (i * 7) & 0xff;
      const bytes = await window.__BRINDLECAST__!.core.invoke('thumb_save', body, { headers: { studio: 'ceo_office', camera: 'wide' } });
      return { isBuffer: bytes instanceof ArrayBuffer, values: [...new Uint8Array(bytes as ArrayBuffer)] };
    });
    expect(reply).toEqual({ isBuffer: true, values: [0, 7, 14, 21] });
    const call = shell.callsOf('thumb_save')[0];
    expect(call.args).toBeNull();
    expect(call.headers).toEqual({ studio: 'ceo_office', camera: 'wide' });
    expect(call.body!.length).toBe(3 * 1024 * 1024 + 3);
    expect(call.body![1000]).toBe((1000 * 7) & 0xff);
  });

  it('delivers JSON replies, failure texts and delays in reply order', async () => {
    await openHarness((s) =>
      s.reply('slow', { v: 'slow' }, { delayMs: 900 }).reply('fast', [1, 'two'], { delayMs: 150 }).fail('broken', 'backend error: no', { delayMs: 500 }),
    );
    const order = await page.evaluate(async () => {
      const shell = window.__BRINDLECAST__!;
      const seen: unknown[] = [];
      await Promise.all([
        shell.core.invoke('slow', {}).then((value) => seen.push(value)),
        shell.core.invoke('fast', {}).then((value) => seen.push(value)),
        shell.core.invoke('broken', {}).catch((error) => seen.push(`failed: ${error} (${typeof error})`)),
        shell.core.invoke('unscripted', {}).catch((error) => seen.push(`failed: ${error}`)),
      ]);
      return seen;
    });
    expect(order).toEqual(['failed: unknown command: unscripted', [1, 'two'], 'failed: backend error: no (string)', { v: 'slow' }]);
    expect(shell.calls.map((call) => call.name).sort()).toEqual(['broken', 'fast', 'slow', 'unscripted']);
  });

  it('pushes events and channel messages into the page and records what the page emits', async () => {
    await openHarness((s) => s.reply('preview_start', null));
    await page.evaluate(async () => {
      const shell = window.__BRINDLECAST__!;
      const log: unknown[] = [];
      (window as unknown as { log: unknown[] }).log = log;
      await shell.event.listen('models', (event) => log.push(['event', event.event, event.payload]));
      const preview = new shell.core.Channel();
      preview.onmessage = (message: unknown) =>
        log.push(['channel', message instanceof ArrayBuffer ? [...new Uint8Array(message)] : message]);
      await shell.core.invoke('preview_start', { id: 'default', onFrame: preview });
      await shell.event.emit('overlay:director', true);
      await shell.window.getCurrentWindow().setSize({ type: 'Logical', width: 300, height: 120 });
    });
    const channelId = (shell.callsOf('preview_start')[0].args!.onFrame as { __channel__: number }).__channel__;
    await shell.pushEvent('models', { id: 'base.en', done: 1, total: 4 });
    expect(await shell.sendChannel(channelId, new Uint8Array([4, 0, 0, 0, 2]))).toBe(true);
    expect(await shell.sendChannel(channelId, { state: 'Pressed' })).toBe(true);
    await expect.poll(() => page.evaluate(() => (window as unknown as { log: unknown[] }).log.length)).toBe(3);
    expect(await page.evaluate(() => (window as unknown as { log: unknown[] }).log)).toEqual([
      ['event', 'models', { id: 'base.en', done: 1, total: 4 }],
      ['channel', [4, 0, 0, 0, 2]],
      ['channel', { state: 'Pressed' }],
    ]);
    const record = await shell.record();
    expect(record.emitted).toEqual([{ event: 'overlay:director', payload: true }]);
    expect(record.windowCalls).toEqual([{ op: 'setSize', args: [300, 120] }]);
  });

  it('scripts the file dialog and global shortcuts, and gives the window label', async () => {
    await openHarness(() => {}, { label: 'overlay' });
    expect(await page.evaluate(() => window.__BRINDLECAST__!.window.getCurrentWindow().label)).toBe('overlay');
    await page.evaluate(async () => {
      const shell = window.__BRINDLECAST__!;
      const presses: unknown[] = [];
      (window as unknown as { presses: unknown[] }).presses = presses;
      await shell.globalShortcut.register(['CommandOrControl+Alt+D'], (message) => presses.push(message));
    });
    expect(await shell.pressShortcut('CommandOrControl+Alt+D', 'Pressed')).toBe(1);
    expect(await shell.pressShortcut('CommandOrControl+Alt+D', 'Released')).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { presses: unknown[] }).presses)).toEqual([
      { shortcut: 'CommandOrControl+Alt+D', state: 'Pressed' },
      { shortcut: 'CommandOrControl+Alt+D', state: 'Released' },
    ]);
    const options = { multiple: false, filters: [{ name: 'Video', extensions: ['mp4'] }] };
    expect(await page.evaluate((o) => window.__BRINDLECAST__!.dialog.open(o), options)).toBeNull();
    await shell.setDialogReply('/home/me/demo.mp4');
    expect(await page.evaluate((o) => window.__BRINDLECAST__!.dialog.open(o), options)).toBe('/home/me/demo.mp4');
    const record = await shell.record();
    expect(record.dialogCalls).toEqual([options, options]);
    expect(record.shortcutRegistrations).toEqual([{ accelerators: ['CommandOrControl+Alt+D'] }]);
  });

  it('answers commands scripted inside the page without a round trip to the test', async () => {
    await openHarness(() => {}, {
      inPage: () => {
        window.__fakeShell!.on('renderer_frame', (call) => call.body!.length);
      },
    });
    const length = await page.evaluate(() => window.__BRINDLECAST__!.core.invoke('renderer_frame', new Uint8Array(1234)));
    expect(length).toBe(1234);
    expect(shell.calls).toEqual([]);
    expect(await page.evaluate(() => window.__fakeShell!.callsOf('renderer_frame').length)).toBe(1);
  });

  it('reports console errors and uncaught page errors', async () => {
    await openHarness();
    await page.evaluate(() => {
      console.error('something broke');
      setTimeout(() => {
        throw new Error('uncaught here');
      });
    });
    await expect.poll(() => shell.errors.length).toBe(2);
    expect(shell.errors).toEqual(['error: something broke', 'pageerror: uncaught here']);
  });

  it('serves the pages under the shell\'s content security policy: inline scripts are blocked', async () => {
    await openHarness();
    const ran = await page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.inlineRan = true';
      document.body.appendChild(script);
      await new Promise((done) => setTimeout(done, 50));
      return (window as unknown as { inlineRan?: boolean }).inlineRan === true;
    });
    expect(ran).toBe(false);
    expect(shell.errors.some((line) => line.includes('Content Security Policy'))).toBe(true);
  });
});
