// Serves the studio view page on 127.0.0.1: the page, its bundled script, and the built texture
// files from dist/assets (run the web build first). Files named in `failing` answer 404.
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { buildSync } from 'esbuild';
import { TEXTURE_FILES } from '../../textures/generator';

export interface ViewServer {
  url: string;
  /** Texture file names that answer 404 from now on. */
  failing: Set<string>;
  close(): Promise<void>;
}

/** The policy the studio renderer page is served with. */
const POLICY = "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'";

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>ceo_office view</title>
<script type="module" src="/view.js"></script></head><body style="margin:0;background:#000"></body></html>`;

/** `web` is the web project's folder. */
export async function serveView(web: string): Promise<ViewServer> {
  const assets = join(web, 'dist', 'assets');
  for (const file of TEXTURE_FILES) {
    if (!existsSync(join(assets, file.name))) throw new Error(`no built texture ${file.name} in ${assets}: run the build first`);
  }
  const script = buildSync({
    entryPoints: [join(web, 'studios', 'ceo_office', 'test', 'support', 'view_page.ts')],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    write: false,
    logLevel: 'warning',
  }).outputFiles[0].text;
  const failing = new Set<string>();
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://127.0.0.1').pathname;
    if (path === '/view.html') {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': POLICY });
      response.end(PAGE);
      return;
    }
    if (path === '/favicon.ico') {
      // chromium asks for it by itself
      response.writeHead(204);
      response.end();
      return;
    }
    if (path === '/view.js') {
      response.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
      response.end(script);
      return;
    }
    const name = path.replace(/^\/assets\//, '');
    if (path.startsWith('/assets/') && TEXTURE_FILES.some((file) => file.name === name) && !failing.has(name)) {
      response.writeHead(200, { 'content-type': 'image/webp', 'cache-control': 'no-store' });
      response.end(readFileSync(join(assets, name)));
      return;
    }
    response.writeHead(404, { 'content-type': 'text/plain' });
    response.end('not found');
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    failing,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}
