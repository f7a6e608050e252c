// A scripted stand-in for the desktop shell's page interface (the `__BRINDLECAST__` global, with
// the shell script's shape: core, event, window, dialog, globalShortcut).
//
// Unit tests install it in-process; page tests bundle this file into the browser page, where
// commands without an in-page handler go to the test process through `remote`. Each test scripts
// the replies (values, raw bytes, failures, delays), pushes events and channel messages into the
// page, and reads back every call with its JSON arguments or raw body and headers.

import type {
  InvokeArgs,
  InvokeOptions,
  LogicalSize,
  OpenDialogOptions,
  ShellChannel,
  ShellEvent,
  ShellGlobal,
  ShellWindow,
  ShortcutMessage,
} from '../../src/lib/shell';

/** One command as the fake received it. */
export interface FakeCall {
  name: string;
  /** The JSON arguments (channels appear as {__channel__: id}); null for a raw body. */
  args: Record<string, unknown> | null;
  /** The raw body, copied at the moment of the call; null for JSON arguments. */
  body: Uint8Array | null;
  headers: Record<string, string>;
}

/** What a handler may answer: a JSON value, nothing (null), or raw bytes. */
export type FakeReply = unknown;
export type FakeHandler = (call: FakeCall) => FakeReply | Promise<FakeReply>;

export interface Timing {
  /** Milliseconds before the reply or failure arrives. */
  delayMs?: number;
}

export interface FakeShellOptions {
  /** Answers commands that have no handler here; without it they fail with "unknown command: NAME". */
  remote?: (call: FakeCall) => Promise<FakeReply>;
  /** The label of the page's window; "main" unless given. */
  label?: string;
}

export interface WindowCall {
  op: 'setSize' | 'startDragging';
  args: number[];
}

export interface ShortcutRegistration {
  accelerators: string[];
}

export interface FakeShell {
  /** The object to install as `__BRINDLECAST__`. */
  readonly shell: ShellGlobal;
  readonly calls: FakeCall[];
  /** Events the page emitted, in order. */
  readonly emitted: { event: string; payload: unknown }[];
  readonly windowCalls: WindowCall[];
  readonly dialogCalls: OpenDialogOptions[];
  readonly shortcutRegistrations: ShortcutRegistration[];
  /** Commands that reached neither a handler nor `remote`. */
  readonly unhandled: string[];
  on(name: string, handler: FakeHandler): FakeShell;
  reply(name: string, value: FakeReply, timing?: Timing): FakeShell;
  fail(name: string, text: string, timing?: Timing): FakeShell;
  off(name: string): FakeShell;
  callsOf(name: string): FakeCall[];
  /** Delivers an event to the page's listeners. */
  pushEvent(event: string, payload?: unknown): void;
  /** Delivers a message on a channel the page created; false when that channel does not exist. */
  sendChannel(id: number, message: unknown): boolean;
  /** The number of listeners the page holds for an event. */
  listenerCount(event: string): number;
  /** What the file dialog answers next (null = cancelled). */
  setDialogReply(value: string | string[] | null): void;
  /** Sends a press or release to every registration that holds the accelerator. */
  pressShortcut(shortcut: string, state: ShortcutMessage['state']): number;
}

function isBytes(value: unknown): value is ArrayBuffer | ArrayBufferView {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

function copyBytes(value: ArrayBuffer | ArrayBufferView): Uint8Array {
  if (value instanceof ArrayBuffer) return new Uint8Array(value.slice(0));
  return new Uint8Array(value.buffer, value.byteOffset, value.byteLength).slice();
}

function textOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}

function wait(ms: number | undefined): Promise<void> {
  return ms && ms > 0 ? new Promise((resolve) => setTimeout(resolve, ms)) : Promise.resolve();
}

/** A reply as the real shell delivers it: bytes as an ArrayBuffer, JSON as a fresh copy. */
function delivered(reply: FakeReply): unknown {
  if (reply === undefined || reply === null) return null;
  if (isBytes(reply)) return copyBytes(reply).buffer;
  return JSON.parse(JSON.stringify(reply));
}

export function createFakeShell(options: FakeShellOptions = {}): FakeShell {
  const handlers = new Map<string, FakeHandler>();
  const calls: FakeCall[] = [];
  const emitted: { event: string; payload: unknown }[] = [];
  const listeners = new Map<string, Set<(event: ShellEvent) => void>>();
  const channels = new Map<number, ShellChannel>();
  const windowCalls: WindowCall[] = [];
  const dialogCalls: OpenDialogOptions[] = [];
  const shortcutRegistrations: ShortcutRegistration[] = [];
  const shortcutHandlers: ((message: ShortcutMessage) => void)[] = [];
  let nextEvent = 1;
  const unhandled: string[] = [];
  let dialogReply: string | string[] | null = null;
  let nextChannel = 1;

  class Channel<T = unknown> implements ShellChannel<T> {
    readonly id = nextChannel++;
    onmessage: (message: T) => void;
    constructor(onmessage?: (message: T) => void) {
      this.onmessage = onmessage ?? (() => {});
      channels.set(this.id, this as ShellChannel);
    }
    toJSON(): { __channel__: number } {
      return { __channel__: this.id };
    }
  }

  function deliver(event: string, payload: unknown): void {
    // Events arrive asynchronously, as from the real shell.
    const copy = payload === undefined ? null : JSON.parse(JSON.stringify(payload));
    Promise.resolve().then(() => {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, id: nextEvent++, payload: copy });
    });
  }

  function invoke(name: string, args?: InvokeArgs, invokeOptions?: InvokeOptions): Promise<unknown> {
    const raw = isBytes(args);
    const call: FakeCall = {
      name,
      args: raw ? null : JSON.parse(JSON.stringify(args ?? {})),
      body: raw ? copyBytes(args) : null,
      headers: { ...(invokeOptions?.headers ?? {}) },
    };
    calls.push(call);
    const handler = handlers.get(name);
    let pending: Promise<FakeReply>;
    if (handler) {
      pending = new Promise((resolve) => resolve(handler(call)));
    } else if (options.remote) {
      pending = options.remote(call);
    } else {
      unhandled.push(name);
      pending = Promise.reject(`unknown command: ${name}`);
    }
    return pending.then(delivered, (error) => {
      throw textOf(error);
    });
  }

  const currentWindow: ShellWindow = {
    label: options.label ?? 'main',
    setSize(size: LogicalSize): Promise<void> {
      windowCalls.push({ op: 'setSize', args: [size.width, size.height] });
      return Promise.resolve();
    },
    startDragging(): Promise<void> {
      windowCalls.push({ op: 'startDragging', args: [] });
      return Promise.resolve();
    },
  };

  const shell: ShellGlobal = {
    core: { invoke, Channel },
    event: {
      listen(event: string, handler: (event: ShellEvent<any>) => void): Promise<() => void> {
        let set = listeners.get(event);
        if (!set) listeners.set(event, (set = new Set()));
        set.add(handler);
        return Promise.resolve(() => {
          listeners.get(event)?.delete(handler);
        });
      },
      emit(event: string, payload?: unknown): Promise<void> {
        emitted.push({ event, payload: payload === undefined ? null : JSON.parse(JSON.stringify(payload)) });
        deliver(event, payload);
        return Promise.resolve();
      },
    },
    window: { getCurrentWindow: () => currentWindow },
    dialog: {
      open(dialogOptions: OpenDialogOptions): Promise<string | string[] | null> {
        dialogCalls.push(JSON.parse(JSON.stringify(dialogOptions ?? {})));
        return Promise.resolve(dialogReply);
      },
    },
    globalShortcut: {
      register(shortcuts: string | string[], handler: (message: ShortcutMessage) => void): Promise<void> {
        if (typeof handler !== 'function') return Promise.reject('shortcut handler is not a function');
        shortcutRegistrations.push({ accelerators: Array.isArray(shortcuts) ? [...shortcuts] : [shortcuts] });
        shortcutHandlers.push(handler);
        return Promise.resolve();
      },
      unregisterAll(): Promise<void> {
        shortcutRegistrations.length = 0;
        shortcutHandlers.length = 0;
        return Promise.resolve();
      },
    },
  };

  const fake: FakeShell = {
    shell,
    calls,
    emitted,
    windowCalls,
    dialogCalls,
    shortcutRegistrations,
    unhandled,
    on(name, handler) {
      handlers.set(name, handler);
      return fake;
    },
    reply(name, value, timing = {}) {
      return fake.on(name, async () => {
        await wait(timing.delayMs);
        return value;
      });
    },
    fail(name, text, timing = {}) {
      return fake.on(name, async () => {
        await wait(timing.delayMs);
        throw text;
      });
    },
    off(name) {
      handlers.delete(name);
      return fake;
    },
    callsOf(name) {
      return calls.filter((call) => call.name === name);
    },
    pushEvent(event, payload) {
      deliver(event, payload);
    },
    sendChannel(id, message) {
      const target = channels.get(id);
      if (!target) return false;
      target.onmessage(isBytes(message) ? copyBytes(message).buffer : message);
      return true;
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    setDialogReply(value) {
      dialogReply = value;
    },
    pressShortcut(shortcut, state) {
      let sent = 0;
      shortcutRegistrations.forEach((registration, index) => {
        if (!registration.accelerators.includes(shortcut)) return;
        shortcutHandlers[index]({ shortcut, state });
        sent += 1;
      });
      return sent;
    },
  };
  return fake;
}

/** Installs a fresh fake as the global shell interface; the result removes it again. */
export function installFakeShell(options: FakeShellOptions = {}): FakeShell & { uninstall(): void } {
  const fake = createFakeShell(options);
  const root = globalThis as { __BRINDLECAST__?: ShellGlobal };
  const previous = root.__BRINDLECAST__;
  root.__BRINDLECAST__ = fake.shell;
  return Object.assign(fake, {
    uninstall() {
      root.__BRINDLECAST__ = previous;
    },
  });
}
