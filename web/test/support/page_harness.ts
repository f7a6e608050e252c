// Page tests in a real browser: Debian's chromium driven through playwright-core, the built pages
// (dist/) served on 127.0.0.1, and the fake shell injected into every page before its scripts
// run. A test scripts the shell from here: replies, failures, delays, events and channel messages.

import { createHash, randomBytes } from 'node:crypto';
import { accessSync, constants, existsSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { delimiter, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSync } from 'esbuild';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import type { EncodedCall, EncodedReply } from './fake_shell_page';

const here = fileURLToPath(new URL('.', import.meta.url));
export const DIST = resolve(here, '../../dist');

/** The policy every page is served with (the shell's policy without its script hashes). */
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "img-src 'self' data: blob:",
  "style-src 'self' 'unsafe-inline'",
  'connect-src ipc: http://ipc.localhost',
].join('; ');

/**
 * The text a page's inline style element carries as its nonce. Like the shell, the test server
 * replaces it by a fresh nonce per response and admits that nonce in style-src (which makes the
 * browser ignore 'unsafe-inline' for that page).
 */
export const STYLE_NONCE_PLACEHOLDER = '__STYLE_NONCE__';

/** The hashes of a page's inline scripts, in the policy's "sha256-…" form. */
export function inlineScriptHashes(html: string): string[] {
  return [...html.matchAll(/<script(?![^>]*\ssrc=)[^>]*>([\s\S]*?)<\/script>/g)].map(
    (match) => `'sha256-${createHash('sha256').update(match[1], 'utf8').digest('base64')}'`,
  );
}

/**
 * A page's text and policy as the shell serves them: the style-nonce placeholder filled in, and
 * the page's own inline scripts admitted by their hashes (the shell's policy carries the hashes the
 * build computed for them).
 */
function withStyleNonce(html: string): { body: string; policy: string } {
  const hashes = inlineScriptHashes(html);
  let policy = CONTENT_SECURITY_POLICY;
  if (hashes.length > 0) policy = policy.replace("default-src 'self'", `default-src 'self' ${hashes.join(' ')}`);
  if (!html.includes(STYLE_NONCE_PLACEHOLDER)) return { body: html, policy };
  const nonce = randomBytes(16).toString('base64');
  return {
    body: html.split(STYLE_NONCE_PLACEHOLDER).join(nonce),
    policy: policy.replace("style-src 'self' 'unsafe-inline'", `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`),
  };
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.jpg': 'image/jpeg',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.glb': 'model/gltf-binary',
};

/** An empty page (served by the test server only) for tests of the harness itself. */
export const HARNESS_PAGE = '/__harness__.html';

/** Finds an executable by name on PATH. */
export function findOnPath(name: string): string | null {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (!dir) continue;
    const candidate = join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

/** Starts Debian's chromium headless, with WebGL through SwiftShader. */
export async function launchBrowser(): Promise<Browser> {
  const executablePath = findOnPath('chromium');
  if (!executablePath) throw new Error('chromium was not found on PATH (Debian package "chromium")');
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath,
    headless: true,
    // The sandbox cannot run as root; everyone else keeps it.
    chromiumSandbox: !asRoot,
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
  });
}

export interface DistServer {
  url: string;
  close(): Promise<void>;
}

/** Serves the built pages on 127.0.0.1 at a free port. */
export async function serveDist(root = DIST): Promise<DistServer> {
  if (!existsSync(join(root, 'index.html'))) {
    throw new Error(`no built pages in ${root}: run the build first`);
  }
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    if (path === HARNESS_PAGE) {
      response.writeHead(200, { 'content-type': CONTENT_TYPES['.html'], 'content-security-policy': CONTENT_SECURITY_POLICY });
      response.end('<!doctype html><html><head><meta charset="utf-8"><title>harness</title></head><body></body></html>');
      return;
    }
    if (path === '/favicon.ico') {
      // chromium asks for it by itself; the pages never do
      response.writeHead(204);
      response.end();
      return;
    }
    const file = resolve(root, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(root + sep) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
      return;
    }
    const type = CONTENT_TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) {
      const { body, policy } = withStyleNonce(readFileSync(file, 'utf8'));
      headers['content-security-policy'] = policy;
      response.writeHead(200, headers);
      response.end(body);
      return;
    }
    response.writeHead(200, headers);
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

let pageScript: string | null = null;

/** The browser-side fake shell, bundled once per test process. */
function fakeShellScript(): string {
  if (pageScript === null) {
    const result = buildSync({
      entryPoints: [join(here, 'fake_shell_page.ts')],
      bundle: true,
      format: 'iife',
      target: 'es2022',
      write: false,
    });
    pageScript = result.outputFiles[0].text;
  }
  return pageScript;
}

/** A command as the page sent it; `body` holds a raw body. */
export interface PageCall {
  name: string;
  args: Record<string, unknown> | null;
  body: Uint8Array | null;
  headers: Record<string, string>;
}

export type PageHandler = (call: PageCall) => unknown | Promise<unknown>;

export interface Timing {
  delayMs?: number;
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

/** What the page's side of the fake recorded: emitted events and shell module calls. */
export interface PageShellRecord {
  emitted: { event: string; payload: unknown }[];
  windowCalls: { op: string; args: number[] }[];
  dialogCalls: unknown[];
  shortcutRegistrations: { accelerators: string[] }[];
}

export interface PageShellOptions {
  /** The window label the page sees ("main", "renderer" or "overlay"). */
  label?: string;
  /**
   * Runs in every page right after the fake is installed and before the page's own scripts, for
   * scripting hot commands inside the page (no round trip to the test), for example
   * `() => window.__fakeShell!.reply('renderer_frame', null)`.
   */
  inPage?: () => void;
}

/** The fake shell of one page, scripted from the test. */
export class PageShell {
  readonly calls: PageCall[] = [];
  /** Console errors, uncaught page errors and failed requests of the page. */
  readonly errors: string[] = [];
  readonly console: string[] = [];
  private readonly handlers = new Map<string, PageHandler>();
  private readonly waiters: { name: string; count: number; done: () => void }[] = [];
  context: BrowserContext | null = null;
  page: Page | null = null;
  private baseUrl = '';
  private readonly options: PageShellOptions;

  constructor(options: PageShellOptions = {}) {
    this.options = options;
  }

  on(name: string, handler: PageHandler): this {
    this.handlers.set(name, handler);
    return this;
  }

  reply(name: string, value: unknown, timing: Timing = {}): this {
    return this.on(name, async () => {
      if (timing.delayMs) await sleep(timing.delayMs);
      return value;
    });
  }

  fail(name: string, text: string, timing: Timing = {}): this {
    return this.on(name, async () => {
      if (timing.delayMs) await sleep(timing.delayMs);
      throw text;
    });
  }

  callsOf(name: string): PageCall[] {
    return this.calls.filter((call) => call.name === name);
  }

  /** Resolves once the page has sent `name` at least `count` times. */
  waitForCall(name: string, count = 1, timeoutMs = 15000): Promise<PageCall> {
    return new Promise((done, fail) => {
      const ready = () => this.callsOf(name).length >= count;
      if (ready()) {
        done(this.callsOf(name)[count - 1]);
        return;
      }
      const timer = setTimeout(() => fail(new Error(`timed out waiting for ${count} × ${name}`)), timeoutMs);
      this.waiters.push({
        name,
        count,
        done: () => {
          clearTimeout(timer);
          done(this.callsOf(name)[count - 1]);
        },
      });
    });
  }

  /** Opens `path` (for example "/index.html?w=640") in a fresh browser context with the fake installed. */
  async open(browser: Browser, baseUrl: string, path: string): Promise<Page> {
    this.baseUrl = baseUrl;
    this.context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    await this.context.exposeBinding('__fakeShellRemote', (_source, call: EncodedCall) => this.answer(call));
    const label = JSON.stringify(this.options.label ?? 'main');
    await this.context.addInitScript({ content: `window.__fakeShellLabel = ${label};\n${fakeShellScript()}` });
    if (this.options.inPage) await this.context.addInitScript(this.options.inPage);
    return this.openPage(path);
  }

  /**
   * Opens another page in the same context, as a second window of the application: it shares web
   * storage and this fake's handlers. It becomes the page that `pushEvent` and `record` address.
   */
  async openPage(path: string): Promise<Page> {
    if (!this.context) throw new Error('open the first page with open()');
    const page = await this.context.newPage();
    this.page = page;
    page.on('console', (message) => {
      const line = `${message.type()}: ${message.text()}`;
      this.console.push(line);
      if (message.type() === 'error') this.errors.push(line);
    });
    page.on('pageerror', (error) => this.errors.push(`pageerror: ${error.message}`));
    page.on('requestfailed', (request) => this.errors.push(`requestfailed: ${request.url()}`));
    page.on('response', (response) => {
      if (response.status() >= 400) this.errors.push(`http ${response.status()}: ${response.url()}`);
    });
    await page.goto(this.baseUrl + path);
    return page;
  }

  private async answer(encoded: EncodedCall): Promise<EncodedReply> {
    const call: PageCall = {
      name: encoded.name,
      args: encoded.args,
      body: encoded.body === null ? null : new Uint8Array(Buffer.from(encoded.body, 'base64')),
      headers: encoded.headers,
    };
    this.calls.push(call);
    for (const waiter of [...this.waiters]) {
      if (waiter.name === call.name && this.callsOf(call.name).length >= waiter.count) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.done();
      }
    }
    const handler = this.handlers.get(call.name);
    if (!handler) return { kind: 'error', text: `unknown command: ${call.name}` };
    try {
      const reply = await handler(call);
      if (reply instanceof Uint8Array || reply instanceof ArrayBuffer) {
        return { kind: 'bytes', b64: Buffer.from(reply instanceof ArrayBuffer ? new Uint8Array(reply) : reply).toString('base64') };
      }
      return { kind: 'json', value: reply === undefined ? null : reply };
    } catch (error) {
      return { kind: 'error', text: typeof error === 'string' ? error : error instanceof Error ? error.message : String(error) };
    }
  }

  private required(): Page {
    if (!this.page) throw new Error('no page is open');
    return this.page;
  }

  /** Delivers an event to the page's listeners. */
  async pushEvent(event: string, payload?: unknown): Promise<void> {
    await this.required().evaluate(([name, value]) => window.__fakeShell!.pushEvent(name as string, value), [
      event,
      payload ?? null,
    ] as const);
  }

  /** Sends a message (JSON, or bytes) on a channel the page created. */
  async sendChannel(id: number, message: unknown): Promise<boolean> {
    if (message instanceof Uint8Array) {
      const b64 = Buffer.from(message).toString('base64');
      return this.required().evaluate(
        ([channel, text]) => {
          const decode = (window as unknown as { __fakeShellBase64: (t: string) => Uint8Array }).__fakeShellBase64;
          return window.__fakeShell!.sendChannel(channel, decode(text));
        },
        [id, b64] as const,
      );
    }
    return this.required().evaluate(([channel, value]) => window.__fakeShell!.sendChannel(channel, value), [
      id,
      message,
    ] as const);
  }

  /** Sets what the page's file dialog answers next (null = cancelled). */
  async setDialogReply(value: string | string[] | null): Promise<void> {
    await this.required().evaluate((reply) => window.__fakeShell!.setDialogReply(reply), value);
  }

  /** Presses or releases a registered global shortcut; resolves with the number of handlers reached. */
  pressShortcut(shortcut: string, state: 'Pressed' | 'Released'): Promise<number> {
    return this.required().evaluate(([accelerator, how]) => window.__fakeShell!.pressShortcut(accelerator, how), [
      shortcut,
      state,
    ] as const);
  }

  /** What the page side recorded so far. */
  record(): Promise<PageShellRecord> {
    return this.required().evaluate(() => {
      const fake = window.__fakeShell!;
      return {
        emitted: fake.emitted,
        windowCalls: fake.windowCalls,
        dialogCalls: fake.dialogCalls,
        shortcutRegistrations: fake.shortcutRegistrations,
      };
    });
  }

  async close(): Promise<void> {
    await this.context?.close();
    this.context = null;
    this.page = null;
  }
}

/** One browser and one page server for a test file; every shell opened through it is closed after each test. */
export function pageSuite(): { open(shell: PageShell, path: string): Promise<Page> } {
  let browser: Browser | undefined;
  let server: DistServer | undefined;
  const opened = new Set<PageShell>();
  beforeAll(async () => {
    [browser, server] = await Promise.all([launchBrowser(), serveDist()]);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    for (const shell of opened) await shell.close();
    opened.clear();
  });
  return {
    open(shell, path) {
      if (!browser || !server) throw new Error('the page suite is not set up yet');
      opened.add(shell);
      return shell.open(browser, server.url, path);
    },
  };
}
