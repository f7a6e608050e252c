// The texture build: paints and encodes the studio's texture files once per generator version into
// a cache folder (in parallel worker threads), and hands the web build the finished files.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { buildSync } from 'esbuild';
import type { Plugin } from 'vite';
import { TEXTURE_FILES } from './generator';

const here = dirname(fileURLToPath(import.meta.url));
const WEB = resolve(here, '../../..');
const CACHE = join(WEB, 'node_modules', '.cache', 'ceo-office-textures');
const SOURCES = ['generator.ts', 'worker.ts', 'quality.ts'];

/** Folder of the texture files for the current generator sources. */
function versionDir(): string {
  const hash = createHash('sha256');
  for (const name of SOURCES) hash.update(readFileSync(join(here, name)));
  hash.update(readFileSync(join(WEB, 'node_modules', 'sharp', 'package.json')));
  return join(CACHE, hash.digest('hex').slice(0, 16));
}

/** Runs the workers over the missing files. */
async function paint(dir: string, missing: string[]): Promise<void> {
  const script = join(dir, 'worker.mjs');
  buildSync({
    entryPoints: [join(here, 'worker.ts')],
    bundle: true,
    platform: 'node',
    format: 'esm',
    external: ['sharp'],
    outfile: script,
    logLevel: 'warning',
  });
  const queue = [...missing];
  const count = Math.max(1, Math.min(queue.length, cpus().length - 1, 8));
  const run = () =>
    new Promise<void>((done, fail) => {
      const worker = new Worker(script);
      const next = () => {
        const name = queue.shift();
        if (name === undefined) {
          worker.terminate().then(() => done(), fail);
          return;
        }
        worker.postMessage({ name, path: join(dir, `${name}.${process.pid}.part`) });
      };
      worker.on('message', (reply: { name: string; error: string | null }) => {
        if (reply.error !== null) {
          worker.terminate();
          fail(new Error(`texture ${reply.name}: ${reply.error}`));
          return;
        }
        // Written aside and renamed, so that a file in the folder is always whole.
        renameSync(join(dir, `${reply.name}.${process.pid}.part`), join(dir, reply.name));
        next();
      });
      worker.on('error', fail);
      next();
    });
  await Promise.all(Array.from({ length: count }, run));
}

/** Makes sure every texture file exists for the current generator; returns their folder. */
export async function ensureTextures(): Promise<string> {
  const dir = versionDir();
  mkdirSync(dir, { recursive: true });
  const missing = TEXTURE_FILES.map((file) => file.name).filter((name) => !existsSync(join(dir, name)));
  if (missing.length > 0) {
    const started = Date.now();
    await paint(dir, missing);
    writeFileSync(join(dir, 'made.txt'), `${missing.length} files in ${Date.now() - started} ms\n`);
    // Older versions are of no further use.
    for (const entry of readdirSync(CACHE)) {
      if (join(CACHE, entry) !== dir) rmSync(join(CACHE, entry), { recursive: true, force: true });
    }
  }
  return dir;
}

/**
 * Vite plugin: the built pages get the texture files under "assets/" with their own names (the
 * studio scene asks for them by name); the development server serves them from the cache.
 */
export function ceoOfficeTextures(): Plugin {
  let dir = '';
  return {
    name: 'ceo-office-textures',
    async buildStart() {
      dir = await ensureTextures();
    },
    generateBundle() {
      for (const file of TEXTURE_FILES) {
        this.emitFile({ type: 'asset', fileName: `assets/${file.name}`, source: readFileSync(join(dir, file.name)) });
      }
    },
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const name = (request.url ?? '').split('?')[0].replace(/^\/assets\//, '');
        if (!dir || !TEXTURE_FILES.some((file) => file.name === name)) return next();
        response.setHeader('content-type', 'image/webp');
        response.end(readFileSync(join(dir, name)));
      });
    },
  };
}
