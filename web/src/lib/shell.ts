// The pages' one way to reach the desktop shell.
//
// The shell's page-side script installs its interface as `window.__BRINDLECAST__` before any page
// script runs; the test harness installs a scripted fake in the same place. Every page module goes
// through the functions below and never touches the global itself, so both plug in here.

/** A streaming channel created by the page; the shell delivers each message to `onmessage`. */
export interface ShellChannel<T = unknown> {
  onmessage: (message: T) => void;
}

/** What a listener receives: the event's name and its payload. */
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface InvokeOptions {
  /** Request headers, sent beside a raw binary body (for example `studio` and `camera`). */
  headers?: Record<string, string>;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  filters?: DialogFilter[];
}

/** A press or release of a registered global shortcut. */
export interface ShortcutMessage {
  shortcut: string;
  state: 'Pressed' | 'Released';
}

/** Command arguments: a JSON object, or raw bytes for the commands that take a binary body. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

/** The interface the shell's page script (or the test fake) installs. */
export interface ShellGlobal {
  /**
   * Sends a command. Resolves with the reply: a JSON value, null for nothing, or an ArrayBuffer
   * (or a typed array) for raw bytes. Rejects with the backend's error text.
   */
  invoke(name: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
  Channel: new () => ShellChannel<any>;
  /** Starts listening; the result (or what it resolves to) stops listening. */
  listen(event: string, handler: (event: ShellEvent<any>) => void): Promise<() => void> | (() => void);
  /** Sends an event to every window of the application. */
  emit(event: string, payload?: unknown): Promise<void> | void;
  window: {
    /** Sets the calling window's inner size in logical pixels. */
    setSize(width: number, height: number): Promise<void>;
    /** Starts moving the calling window with the pointer (drag regions). */
    startDragging(): Promise<void>;
  };
  dialog: {
    /** Shows the file-open dialog; null when the user cancels. */
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
  };
  shortcuts: {
    register(accelerators: string[], handler: ShellChannel<ShortcutMessage>): Promise<void>;
    unregisterAll(): Promise<void>;
  };
}

declare global {
  interface Window {
    __BRINDLECAST__?: ShellGlobal;
  }
}

/** The error text a command gets when the page runs outside the application. */
export const NO_SHELL = 'the BrindleCast shell is not available';

function shellGlobal(): ShellGlobal | undefined {
  return (globalThis as { __BRINDLECAST__?: ShellGlobal }).__BRINDLECAST__;
}

/** Whether the page runs inside the shell (or under the test fake). */
export function hasShell(): boolean {
  return shellGlobal() !== undefined;
}

function required(): ShellGlobal {
  const shell = shellGlobal();
  if (!shell) throw NO_SHELL;
  return shell;
}

/** Turns a failure into the plain text the pages show. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}

function toArrayBuffer(view: ArrayBufferView): ArrayBuffer {
  const { buffer, byteOffset, byteLength } = view;
  if (buffer instanceof ArrayBuffer && byteOffset === 0 && byteLength === buffer.byteLength) {
    return buffer;
  }
  return new Uint8Array(buffer, byteOffset, byteLength).slice().buffer;
}

/**
 * Sends a command and resolves with its reply; raw-byte replies arrive as an ArrayBuffer.
 * A failure rejects with the error text (a string).
 */
export async function invoke<T = unknown>(
  name: string,
  args: InvokeArgs = {},
  options?: InvokeOptions,
): Promise<T> {
  let reply: unknown;
  try {
    reply = await required().invoke(name, args, options);
  } catch (error) {
    throw errorText(error);
  }
  if (reply === undefined) return null as T;
  if (ArrayBuffer.isView(reply)) return toArrayBuffer(reply) as T;
  return reply as T;
}

/** Creates a channel whose messages go to `onmessage`. */
export function channel<T>(onmessage: (message: T) => void): ShellChannel<T> {
  const created = new (required().Channel)() as ShellChannel<T>;
  created.onmessage = onmessage;
  return created;
}

/** Listens to an event; resolves with the function that stops listening. */
export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> {
  const stop = await required().listen(event, handler as (event: ShellEvent<any>) => void);
  return stop;
}

/** Sends an event to every window. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await required().emit(event, payload);
}

/** Sets the own window's inner size in logical pixels. */
export function setWindowSize(width: number, height: number): Promise<void> {
  return Promise.resolve().then(() => required().window.setSize(width, height));
}

/** Starts dragging the own window (called from a drag region's pointer-down). */
export function startDragging(): Promise<void> {
  return Promise.resolve().then(() => required().window.startDragging());
}

/** Shows the file-open dialog; resolves with the chosen path(s) or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return Promise.resolve().then(() => required().dialog.open(options));
}

/** Registers global shortcuts; every press and release arrives at `handler`. */
export function registerShortcuts(
  accelerators: string[],
  handler: (message: ShortcutMessage) => void,
): Promise<void> {
  return Promise.resolve().then(() => required().shortcuts.register(accelerators, channel(handler)));
}

/** Removes every global shortcut the application registered. */
export function unregisterAllShortcuts(): Promise<void> {
  return Promise.resolve().then(() => required().shortcuts.unregisterAll());
}
