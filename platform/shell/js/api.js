// ES-module face of the BrindleCast shell's page-side script (brindlecast-shell.js documents the
// interface). Each function forwards to window.__BRINDLECAST__, which the shell injects into every
// page (a fake shell in page tests provides the same object).

function shell() {
  const s = globalThis.__BRINDLECAST__;
  if (!s) throw new Error("BrindleCast shell is not available");
  return s;
}

export function invoke(cmd, args, options) {
  return shell().core.invoke(cmd, args, options);
}

// A buffer for a large body: shared with the backend inside the app, a plain Uint8Array where
// the shell offers none.
export function allocBody(byteLength) {
  const core = shell().core;
  return core.allocBody ? core.allocBody(byteLength) : new Uint8Array(byteLength);
}

export class Channel {
  constructor(onmessage) {
    return new (shell().core.Channel)(onmessage);
  }
}

export function listen(event, handler) {
  return shell().event.listen(event, handler);
}
export function once(event, handler) {
  return shell().event.once(event, handler);
}
export function emit(event, payload) {
  return shell().event.emit(event, payload);
}

export function getCurrentWindow() {
  return shell().window.getCurrentWindow();
}
export function LogicalSize(width, height) {
  return { type: "Logical", width, height };
}

export function open(options) {
  return shell().dialog.open(options);
}

export function register(shortcuts, handler) {
  return shell().globalShortcut.register(shortcuts, handler);
}
export function unregisterAll() {
  return shell().globalShortcut.unregisterAll();
}
