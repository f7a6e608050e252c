// The page-side shell access module over the fake shell, and the fake shell's own scripting.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  allocBody,
  channel,
  emit,
  errorText,
  hasShell,
  invoke,
  listen,
  NO_SHELL,
  openDialog,
  registerShortcuts,
  setWindowSize,
  startDragging,
  unregisterAllShortcuts,
  windowLabel,
  type ShellGlobal,
} from '../../src/lib/shell';
import { createFakeShell, installFakeShell } from '../support/fake_shell';

let fake: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  fake = installFakeShell();
});

afterEach(() => {
  fake.uninstall();
  vi.useRealTimers();
});

describe('without a shell', () => {
  it('rejects every call with a clear text', async () => {
    fake.uninstall();
    expect(hasShell()).toBe(false);
    await expect(invoke('platform')).rejects.toBe(NO_SHELL);
    await expect(listen('models', () => {})).rejects.toBe(NO_SHELL);
    await expect(setWindowSize(300, 52)).rejects.toBe(NO_SHELL);
    await expect(emit('thumbs')).rejects.toBe(NO_SHELL);
    await expect(registerShortcuts(['CommandOrControl+Alt+D'], () => {})).rejects.toBe(NO_SHELL);
    expect(() => channel(() => {})).toThrow();
    await expect(openDialog({})).rejects.toBe(NO_SHELL);
  });
});

describe('allocBody', () => {
  it('is a plain zeroed Uint8Array of the length where the shell offers no shared buffers', () => {
    for (const installed of [true, false]) {
      if (!installed) fake.uninstall();
      const body = allocBody(1280 * 720 * 4 + 48);
      expect(Object.getPrototypeOf(body)).toBe(Uint8Array.prototype);
      expect(body.byteLength).toBe(1280 * 720 * 4 + 48);
      expect(body.every((b) => b === 0)).toBe(true);
    }
  });

  it("takes the shell's own buffer where it offers one, and that buffer is sent as it is", async () => {
    const own = new Uint8Array(16);
    const asked: number[] = [];
    const shell = (globalThis as { __BRINDLECAST__?: ShellGlobal }).__BRINDLECAST__!;
    (globalThis as { __BRINDLECAST__?: ShellGlobal }).__BRINDLECAST__ = {
      ...shell,
      core: { ...shell.core, allocBody: (n: number) => (asked.push(n), own) },
    };
    expect(allocBody(16)).toBe(own);
    expect(asked).toEqual([16]);
  });
});

describe('invoke', () => {
  it('sends JSON arguments and resolves with the JSON reply', async () => {
    fake.reply('studio_select', { ok: true });
    expect(hasShell()).toBe(true);
    await expect(invoke('studio_select', { id: 'ceo_office' })).resolves.toEqual({ ok: true });
    expect(fake.calls).toEqual([{ name: 'studio_select', args: { id: 'ceo_office' }, body: null, headers: {} }]);
  });

  it('sends an empty object when a command has no arguments', async () => {
    fake.reply('snapshot', { cameras: [] });
    await invoke('snapshot');
    expect(fake.calls[0].args).toEqual({});
  });

  it('resolves with null for a reply of nothing', async () => {
    fake.reply('stop_camera', undefined);
    await expect(invoke('stop_camera', { id: 'default' })).resolves.toBeNull();
  });

  it('sends a raw body with headers, captured as sent', async () => {
    fake.reply('thumb_save', null);
    const jpeg = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3]);
    await invoke('thumb_save', jpeg.subarray(1, 5), { headers: { studio: 'ceo_office', camera: 'wide' } });
    jpeg.fill(0);
    expect(fake.calls[0].args).toBeNull();
    expect([...fake.calls[0].body!]).toEqual([0xd8, 0xff, 0xe0, 1]);
    expect(fake.calls[0].headers).toEqual({ studio: 'ceo_office', camera: 'wide' });
  });

  it('delivers byte replies as an ArrayBuffer', async () => {
    fake.reply('thumb_get', new Uint8Array([9, 8, 7]));
    const reply = await invoke<ArrayBuffer>('thumb_get', { studio: 's', camera: 'c' });
    expect(reply).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(reply)]).toEqual([9, 8, 7]);
  });

  it('turns a typed-array reply of a real shell into an ArrayBuffer of just its bytes', async () => {
    const backing = new Uint8Array([0, 1, 2, 3, 4, 5]);
    const shell = { core: { invoke: () => Promise.resolve(backing.subarray(2, 5)) } } as unknown as ShellGlobal;
    fake.uninstall();
    (globalThis as { __BRINDLECAST__?: ShellGlobal }).__BRINDLECAST__ = shell;
    try {
      const reply = await invoke<ArrayBuffer>('presenter_frame', { since: 0 });
      expect([...new Uint8Array(reply)]).toEqual([2, 3, 4]);
    } finally {
      delete (globalThis as { __BRINDLECAST__?: ShellGlobal }).__BRINDLECAST__;
    }
  });

  it.each([
    ['a plain text', 'camera not found: cam-9', 'camera not found: cam-9'],
    ['an Error', new Error('transport error: closed'), 'transport error: closed'],
    ['an object with a message', { message: 'io error: denied' }, 'io error: denied'],
  ])('rejects with the error text when the shell rejects with %s', async (_name, failure, text) => {
    fake.on('start_camera', () => Promise.reject(failure));
    await expect(invoke('start_camera', { id: 'default' })).rejects.toBe(text);
  });

  it('fails an unscripted command and notes it', async () => {
    await expect(invoke('mystery')).rejects.toBe('unknown command: mystery');
    expect(fake.unhandled).toEqual(['mystery']);
  });

  it('answers after the scripted delay, replies in any order', async () => {
    vi.useFakeTimers();
    fake.reply('slow', 'slow', { delayMs: 300 }).reply('fast', 'fast', { delayMs: 100 }).fail('late', 'nope', { delayMs: 200 });
    const order: string[] = [];
    const pending = [
      invoke<string>('slow').then((value) => order.push(value)),
      invoke<string>('fast').then((value) => order.push(value)),
      invoke('late').catch((error) => order.push(`failed: ${error}`)),
    ];
    await vi.advanceTimersByTimeAsync(150);
    expect(order).toEqual(['fast']);
    await vi.advanceTimersByTimeAsync(200);
    await Promise.all(pending);
    expect(order).toEqual(['fast', 'failed: nope', 'slow']);
  });

  it('hands each reply as a fresh copy', async () => {
    const record = { list: [1, 2] };
    fake.reply('studio_state', record);
    const first = await invoke<{ list: number[] }>('studio_state');
    first.list.push(3);
    expect(await invoke('studio_state')).toEqual({ list: [1, 2] });
  });

  it('lets a handler see the call', async () => {
    fake.on('add_source', (call) => `id-of-${(call.args as { name: string }).name}`);
    await expect(invoke('add_source', { name: 'Desk', kind: { type: 'test_pattern' } })).resolves.toBe('id-of-Desk');
  });

  it('forwards unscripted commands to a remote', async () => {
    const remote = createFakeShell({ remote: async (call) => ({ echoed: call.name }) });
    await expect(remote.shell.core.invoke('anything', {})).resolves.toEqual({ echoed: 'anything' });
  });
});

describe('events', () => {
  it('delivers pushed events to listeners until they stop listening', async () => {
    const seen: unknown[] = [];
    const stop = await listen<{ id: string }>('models', (event) => seen.push([event.event, event.payload]));
    expect(fake.listenerCount('models')).toBe(1);
    fake.pushEvent('models', { id: 'whisper', done: 5, total: 10 });
    await Promise.resolve();
    stop();
    fake.pushEvent('models', { id: 'whisper', done: 10, total: 10 });
    await Promise.resolve();
    expect(seen).toEqual([['models', { id: 'whisper', done: 5, total: 10 }]]);
    expect(fake.listenerCount('models')).toBe(0);
  });

  it('accepts a shell whose listen returns the stop function directly', async () => {
    const stop = vi.fn();
    fake.uninstall();
    (globalThis as { __BRINDLECAST__?: unknown }).__BRINDLECAST__ = { event: { listen: () => stop } };
    try {
      (await listen('thumbs', () => {}))();
      expect(stop).toHaveBeenCalledOnce();
    } finally {
      delete (globalThis as { __BRINDLECAST__?: unknown }).__BRINDLECAST__;
    }
  });

  it('records emitted events and delivers them to every window, this one included', async () => {
    const seen: unknown[] = [];
    await listen('overlay:director', (event) => seen.push(event.payload));
    await emit('overlay:director', true);
    await emit('thumbs');
    await Promise.resolve();
    expect(fake.emitted).toEqual([
      { event: 'overlay:director', payload: true },
      { event: 'thumbs', payload: null },
    ]);
    expect(seen).toEqual([true]);
  });
});

describe('channels', () => {
  it('carry messages pushed into the page, bytes as ArrayBuffers', async () => {
    const messages: unknown[] = [];
    const preview = channel<unknown>((message) => messages.push(message));
    fake.reply('preview_start', null);
    await invoke('preview_start', { id: 'default', onFrame: preview });
    const sent = fake.callsOf('preview_start')[0].args as { onFrame: { __channel__: number } };
    const id = sent.onFrame.__channel__;
    expect(typeof id).toBe('number');
    expect(fake.sendChannel(id, new Uint8Array([2, 0, 0, 0]))).toBe(true);
    expect(fake.sendChannel(id, { hello: 1 })).toBe(true);
    expect(fake.sendChannel(id + 100, 'nobody')).toBe(false);
    expect(messages[0]).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(messages[0] as ArrayBuffer)]).toEqual([2, 0, 0, 0]);
    expect(messages[1]).toEqual({ hello: 1 });
  });
});

describe('shell modules', () => {
  it('names the page\'s window', () => {
    expect(windowLabel()).toBe('main');
    const overlay = createFakeShell({ label: 'overlay' });
    expect(overlay.shell.window.getCurrentWindow().label).toBe('overlay');
  });

  it('records window calls', async () => {
    await setWindowSize(300, 97);
    await startDragging();
    expect(fake.windowCalls).toEqual([
      { op: 'setSize', args: [300, 97] },
      { op: 'startDragging', args: [] },
    ]);
  });

  it('answers the file dialog as scripted', async () => {
    const options = { multiple: false, filters: [{ name: 'Video', extensions: ['mp4', 'mov'] }] };
    await expect(openDialog(options)).resolves.toBeNull();
    fake.setDialogReply('/home/me/talk.mp4');
    await expect(openDialog(options)).resolves.toBe('/home/me/talk.mp4');
    expect(fake.dialogCalls).toEqual([options, options]);
  });

  it('delivers presses and releases of registered shortcuts on their channel', async () => {
    const presses: unknown[] = [];
    await registerShortcuts(['CommandOrControl+Alt+D', 'CommandOrControl+Alt+1'], (message) => presses.push(message));
    expect(fake.shortcutRegistrations.map((registration) => registration.accelerators)).toEqual([
      ['CommandOrControl+Alt+D', 'CommandOrControl+Alt+1'],
    ]);
    expect(fake.pressShortcut('CommandOrControl+Alt+D', 'Pressed')).toBe(1);
    expect(fake.pressShortcut('CommandOrControl+Alt+D', 'Released')).toBe(1);
    expect(fake.pressShortcut('CommandOrControl+Alt+9', 'Pressed')).toBe(0);
    expect(presses).toEqual([
      { shortcut: 'CommandOrControl+Alt+D', state: 'Pressed' },
      { shortcut: 'CommandOrControl+Alt+D', state: 'Released' },
    ]);
    await unregisterAllShortcuts();
    expect(fake.pressShortcut('CommandOrControl+Alt+D', 'Pressed')).toBe(0);
  });
});

describe('errorText', () => {
  it.each([
    ['text', 'text'],
    [new Error('boom'), 'boom'],
    [{ message: 'inner' }, 'inner'],
    [42, '42'],
  ])('of %o is %s', (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

describe('call order', () => {
  it('hands commands to the shell at once, in the order they are made', () => {
    fake.reply('a', null).reply('b', null);
    void invoke('a');
    void emit('thumbs');
    void invoke('b');
    expect(fake.calls.map((entry) => entry.name)).toEqual(['a', 'b']);
    expect(fake.emitted.map((entry) => entry.event)).toEqual(['thumbs']);
  });
});
