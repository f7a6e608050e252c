// BrindleCast window shell: the page-side script. The shell injects it at document start into
// every page of its windows (before any page script), after setting
// window.__BRINDLECAST_INTERNAL__ = {label, origin, ipc}.
//
// Page-side interface, the global window.__BRINDLECAST__ (ES-module wrapper: ./api.js):
//
//   core.invoke(cmd: string, args?: object | ArrayBuffer | ArrayBufferView,
//               options?: { headers?: Record<string, string> }) -> Promise<any>
//       JSON args (default {}) or a raw binary body. Resolves with the JSON reply (null for
//       "nothing") or an ArrayBuffer for a byte reply; rejects with the failure text (a plain
//       string). A byte reply may be a view of shared memory: it stays valid until the page's
//       next call of the same command (copy it to keep it longer).
//   core.allocBody(byteLength) -> Uint8Array
//       A buffer for a large request body (a frame). In the app it gets a slot of memory shared
//       with the backend at its first send: invoke(cmd, thatBuffer) copies it there once and
//       sends only the slot's name; the backend reads the bytes in place. The slot is the
//       backend's until that invoke settles; sending the buffer again before then fails.
//       Allocate once and reuse: a page load has a few slots; further buffers, and sends before
//       the shared memory is there, take the plain path.
//   core.sharedReady() -> Promise<boolean>     whether this page has the shared memory
//   new core.Channel(onmessage?)  .onmessage = (message) => {}   .id
//       Pass it inside invoke args (it serialises to {"__channel__": id}); the backend's messages
//       arrive in order: ArrayBuffer for raw bytes, the parsed value for JSON messages.
//   event.listen(event: string, handler: ({event, id, payload}) => void) -> Promise<() => void>
//   event.once(event, handler) -> Promise<() => void>
//   event.emit(event: string, payload?: any) -> Promise<void>        (to every window)
//   window.getCurrentWindow() -> { label, setSize(size: {width, height}), startDragging() }
//       size is in logical pixels (window.LogicalSize(width, height) builds one).
//       Elements with the attribute data-drag-region start a window drag on primary mouse down.
//   dialog.open({ multiple?, directory?, title?, defaultPath?,
//                 filters?: [{ name, extensions: ["mp4", ...] }] })
//       -> Promise<string | string[] | null>                         (null when cancelled)
//   globalShortcut.register(shortcuts: string | string[],
//                           handler: ({shortcut, state: "Pressed" | "Released"}) => void)
//       -> Promise<void>                                              e.g. "CommandOrControl+Alt+D"
//   globalShortcut.unregisterAll() -> Promise<void>
(function () {
  "use strict";
  const boot = window.__BRINDLECAST_INTERNAL__;
  if (!boot || window.__BRINDLECAST__) return;
  const ipc = boot.ipc;

  // ---- shared memory with the backend (the shell's web-process extension defines it on app
  // pages only; nothing else on the page keeps a reference)
  const shm = window.__BRINDLECAST_SHM__;
  try {
    delete window.__BRINDLECAST_SHM__;
  } catch (_) {}
  let ring = null;
  const ringReady = shm
    ? new Promise((resolve) => shm.open((info) => resolve((ring = info || null))))
    : Promise.resolve(null);
  const wantsSlot = new WeakSet(); // buffers given by allocBody
  const sharedSlots = new WeakMap(); // such a buffer -> its upload slot, bound at its first send
  const slotBusy = [];
  let nextSlot = 0;
  function allocBody(byteLength) {
    const buffer = new Uint8Array(Math.max(0, Math.floor(Number(byteLength) || 0)));
    if (shm) wantsSlot.add(buffer.buffer);
    return buffer;
  }
  function slotOf(buffer) {
    if (!ring || !wantsSlot.has(buffer)) return undefined;
    let slot = sharedSlots.get(buffer);
    if (slot === undefined && nextSlot < ring.uploadSlots && buffer.byteLength <= ring.slotBytes) {
      slot = nextSlot++;
      sharedSlots.set(buffer, slot);
    }
    return slot;
  }
  const sharedReady = () => ringReady.then((r) => r !== null);

  async function readReply(res) {
    const type = res.headers.get("Content-Type") || "";
    if (res.ok) {
      if (type.startsWith("application/octet-stream")) return await res.arrayBuffer();
      if (type.startsWith("application/x-brindlecast-slot")) {
        const place = JSON.parse(await res.text());
        const view = shm && shm.reply(place.slot, place.length);
        if (!view) throw "the shared reply is not available";
        return view;
      }
      const text = await res.text();
      if (text === "") return null;
      try {
        return JSON.parse(text);
      } catch (_) {
        throw "invalid JSON reply";
      }
    }
    const text = await res.text();
    let message = text;
    try {
      message = JSON.parse(text);
    } catch (_) {}
    throw typeof message === "string" ? message : String(text);
  }

  async function post(path, body, headers) {
    let res;
    try {
      res = await fetch(ipc + path, { method: "POST", body, headers, cache: "no-store" });
    } catch (e) {
      throw "ipc request failed: " + (e && e.message ? e.message : String(e));
    }
    return await readReply(res);
  }

  // A command with JSON arguments through the extension's user message (app pages): one message
  // each way instead of a request, its response and its body.
  function call(cmd, body, headers) {
    return new Promise((resolve, reject) => {
      shm.call(cmd, body, JSON.stringify(headers), (kind, value) => {
        if (kind === 0) {
          if (value === "") return resolve(null);
          try {
            resolve(JSON.parse(value));
          } catch (_) {
            reject("invalid JSON reply");
          }
        } else if (kind === 1) {
          reject(typeof value === "string" ? value : String(value));
        } else if (value) {
          resolve(value);
        } else {
          reject("the shared reply is not available");
        }
      });
    });
  }

  function invoke(cmd, args, options) {
    const headers = Object.assign({}, (options && options.headers) || {});
    let body;
    if (ring) headers["X-BC-Ring"] = ring.token;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers["Content-Type"] = "application/octet-stream";
      const buffer = args instanceof ArrayBuffer ? args : args.buffer;
      const slot = slotOf(buffer);
      if (slot !== undefined) {
        // the backend reads the slot until this call settles: the bytes are not copied over it
        if (slotBusy[slot]) return Promise.reject("the shared buffer is still in use by an earlier request");
        if (shm.put(slot, args)) {
          headers["X-BC-Slot"] = String(slot);
          headers["X-BC-Offset"] = "0";
          headers["X-BC-Length"] = String(args.byteLength);
          slotBusy[slot] = true;
          const done = () => {
            slotBusy[slot] = false;
          };
          const sent = post("/" + encodeURIComponent(cmd), undefined, headers);
          sent.then(done, done);
          return sent;
        }
        headers["X-BC-Length"] = String(args.byteLength);
        body = args;
      } else {
        headers["X-BC-Length"] = String(args.byteLength);
        body = args;
      }
    } else {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(args === undefined ? {} : args);
      if (shm && shm.call) return call(String(cmd), body, headers);
    }
    return post("/" + encodeURIComponent(cmd), body, headers);
  }

  function shellOp(op, args) {
    return post("/__shell/" + op, JSON.stringify(args === undefined ? {} : args), {
      "Content-Type": "application/json",
    });
  }

  // ---- channels: one pull request per channel stays open; each answer is a batch of
  // [u8 kind (0 bytes, 1 JSON)][u32 little-endian length][payload] records.
  let nextChannelId = 1;
  const decoder = new TextDecoder();
  class Channel {
    constructor(onmessage) {
      this.id = nextChannelId++;
      this.onmessage = onmessage || (() => {});
      this._pulling = false;
    }
    _start() {
      if (this._pulling) return;
      this._pulling = true;
      this._pull();
    }
    async _pull() {
      for (;;) {
        let res;
        try {
          res = await fetch(ipc + "/__shell/channel_pull", {
            method: "POST",
            headers: { "X-BC-Channel": String(this.id) },
            cache: "no-store",
          });
        } catch (_) {
          return;
        }
        if (!res.ok) return;
        const buf = await res.arrayBuffer();
        const view = new DataView(buf);
        let at = 0;
        while (at + 5 <= buf.byteLength) {
          const kind = view.getUint8(at);
          const len = view.getUint32(at + 1, true);
          const start = at + 5;
          at = start + len;
          if (at > buf.byteLength) break;
          const slice = buf.slice(start, at);
          let message = slice;
          if (kind === 1) {
            try {
              message = JSON.parse(decoder.decode(slice));
            } catch (_) {
              continue;
            }
          }
          try {
            this.onmessage(message);
          } catch (e) {
            setTimeout(() => {
              throw e;
            });
          }
        }
      }
    }
    toJSON() {
      this._start();
      return { __channel__: this.id };
    }
  }

  // ---- events
  const listeners = new Map();
  let nextListenerId = 1;
  function listen(event, handler) {
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) set.delete(id);
    });
  }
  function once(event, handler) {
    let stop = null;
    const p = listen(event, (e) => {
      if (stop) stop();
      handler(e);
    });
    p.then((s) => (stop = s));
    return p;
  }
  function emit(event, payload) {
    return shellOp("emit", { event, payload: payload === undefined ? null : payload }).then(() => undefined);
  }
  let eventCounter = 0;
  boot.event = function (event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    const message = { event, id: ++eventCounter, payload };
    for (const handler of Array.from(set.values())) {
      try {
        handler(message);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  };

  // ---- windows
  function LogicalSize(width, height) {
    return { type: "Logical", width, height };
  }
  const currentWindow = {
    label: boot.label,
    setSize(size) {
      return shellOp("window_set_size", { width: size.width, height: size.height }).then(() => undefined);
    },
    startDragging() {
      return shellOp("window_start_drag").then(() => undefined);
    },
  };
  document.addEventListener(
    "mousedown",
    (e) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      const region = e.target.closest("[data-drag-region]");
      if (!region) return;
      if (e.target.closest("button, a, input, textarea, select, [role=button]") &&
          !e.target.hasAttribute("data-drag-region"))
        return;
      e.preventDefault();
      currentWindow.startDragging().catch(() => {});
    },
    true
  );

  // ---- dialog and shortcuts
  function open(options) {
    return shellOp("dialog_open", options || {});
  }
  function register(shortcuts, handler) {
    const channel = new Channel(handler);
    return shellOp("shortcut_register", { shortcuts, handler: channel }).then(() => undefined);
  }
  function unregisterAll() {
    return shellOp("shortcut_unregister_all").then(() => undefined);
  }

  Object.defineProperty(window, "__BRINDLECAST__", {
    value: Object.freeze({
      core: Object.freeze({ invoke, Channel, allocBody, sharedReady }),
      event: Object.freeze({ listen, once, emit }),
      window: Object.freeze({ getCurrentWindow: () => currentWindow, LogicalSize }),
      dialog: Object.freeze({ open }),
      globalShortcut: Object.freeze({ register, unregisterAll }),
    }),
    writable: false,
    configurable: false,
  });
})();
