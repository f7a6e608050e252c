// The pages' one way to reach the desktop shell.
//
// The shell's page-side script installs its interface as `window.__BRINDLECAST__` before any page
// script runs; the test harness installs a scripted fake of the same shape in the same place.
// Every page module goes through the functions below and never touches the global itself, so both
// plug in here.

/** A streaming channel created by the page; the shell delivers each message to `onmessage`. */
export interface ShellChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
}

/** What a listener receives: the event's name, a delivery number and its payload. */
export interface ShellEvent<T = unknown> {
  event: string;
  id?: number;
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
  directory?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** A press or release of a registered global shortcut. */
export interface ShortcutMessage {
  shortcut: string;
  state: 'Pressed' | 'Released';
}

/** Command arguments: a JSON object, or raw bytes for the commands that take a binary body. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

/** A size in logical pixels. */
export interface LogicalSize {
  type: 'Logical';
  width: number;
  height: number;
}

/** The calling window. */
export interface ShellWindow {
  readonly label: string;
  setSize(size: LogicalSize): Promise<void>;
  startDragging(): Promise<void>;
}

/** The interface the shell's page script (or the test fake) installs as `__BRINDLECAST__`. */
export interface ShellGlobal {
  core: {
    /**
     * Sends a command. Resolves with the reply: a JSON value, null for nothing, or an ArrayBuffer
     * for raw bytes. Rejects with the backend's error text (a plain string).
     */
    invoke(name: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
    /**
     * A buffer for a large request body: inside the application it is sent through memory shared
     * with the backend (absent in older shells and the test fake).
     */
    allocBody?(byteLength: number): Uint8Array;
    /** A channel; passed inside command arguments it travels as {"__channel__": id}. */
    Channel: new (onmessage?: (message: any) => void) => ShellChannel<any>;
  };
  event: {
    /** Starts listening; resolves with the function that stops listening. */
    listen(event: string, handler: (event: ShellEvent<any>) => void): Promise<() => void>;
    /** Sends an event to every window of the application. */
    emit(event: string, payload?: unknown): Promise<void>;
  };
  window: {
    getCurrentWindow(): ShellWindow;
  };
  dialog: {
    /** Shows the file-open dialog; null when the user cancels. */
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
  };
  globalShortcut: {
    register(shortcuts: string | string[], handler: (message: ShortcutMessage) => void): Promise<void>;
    unregisterAll(): Promise<void>;
  };
}

declare global {
  interface Window {
    __BRINDLECAST__?: ShellGlobal;
  }
}

/** The error text a call gets when the page runs outside the application. */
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

/**
 * Makes a shell call at once (so calls reach the shell in the order they are made); a missing
 * shell or a throw becomes a rejection.
 */
function call<T>(run: (shell: ShellGlobal) => T | Promise<T>): Promise<T> {
  try {
    return Promise.resolve(run(required()));
  } catch (error) {
    return Promise.reject(error);
  }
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
    reply = await call((shell) => shell.core.invoke(name, args, options));
  } catch (error) {
    throw errorText(error);
  }
  if (reply === undefined) return null as T;
  if (ArrayBuffer.isView(reply)) return toArrayBuffer(reply) as T;
  return reply as T;
}

/**
 * A buffer for a large command body (a frame), allocated once and reused: inside the application
 * it travels through memory shared with the backend, elsewhere it is a plain Uint8Array.
 */
export function allocBody(byteLength: number): Uint8Array {
  const alloc = shellGlobal()?.core.allocBody;
  return alloc ? alloc(byteLength) : new Uint8Array(byteLength);
}

/** Creates a channel whose messages go to `onmessage`; pass it inside command arguments. */
export function channel<T>(onmessage: (message: T) => void): ShellChannel<T> {
  const created = new (required().core.Channel)(onmessage) as ShellChannel<T>;
  created.onmessage = onmessage;
  return created;
}

/** Listens to an event; resolves with the function that stops listening. */
export function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> {
  return call((shell) => shell.event.listen(event, handler as (event: ShellEvent<any>) => void));
}

/** Sends an event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return call((shell) => shell.event.emit(event, payload));
}

/** The label of the page's own window ("main", "renderer" or "overlay"). */
export function windowLabel(): string {
  return required().window.getCurrentWindow().label;
}

/** Sets the own window's inner size in logical pixels. */
export function setWindowSize(width: number, height: number): Promise<void> {
  return call((shell) => shell.window.getCurrentWindow().setSize({ type: 'Logical', width, height }));
}

/**
 * Starts moving the own window with the pointer. (In the shell, elements carrying the attribute
 * data-drag-region start a drag by themselves.)
 */
export function startDragging(): Promise<void> {
  return call((shell) => shell.window.getCurrentWindow().startDragging());
}

/** Shows the file-open dialog; resolves with the chosen path(s) or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return call((shell) => shell.dialog.open(options));
}

/** Registers global shortcuts; every press and release arrives at `handler`. */
export function registerShortcuts(
  accelerators: string[],
  handler: (message: ShortcutMessage) => void,
): Promise<void> {
  return call((shell) => shell.globalShortcut.register(accelerators, handler));
}

/** Removes every global shortcut the application registered. */
export function unregisterAllShortcuts(): Promise<void> {
  return call((shell) => shell.globalShortcut.unregisterAll());
}
