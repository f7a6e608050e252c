// Runs the model package's own browser solution (WebAssembly, in headless Chromium) as the
// independent reference for the native segmenter.
//
//   node solution.mjs masks JOB.json   JOB: {"out": DIR, "model": 0|1, "frames": [{"name", "png",
//                                      "width", "height", "letterbox", "segment"}]}; writes
//                                      DIR/NAME.rgba (the picture as the browser decoded it,
//                                      stretched to the frame or, with "letterbox", fitted to its
//                                      height on black) and, unless "segment" is false,
//                                      DIR/NAME.mask (the solution's mask, one byte per pixel, at
//                                      the frame's size). Model 1 is the landscape model.
//   node solution.mjs bench RGBA WIDTH HEIGHT COUNT MODEL
//                                      prints {"ms_per_mask": N} for COUNT masks of one raw RGBA
//                                      frame (model 1 is the landscape model, 0 the general one).
import { createServer } from 'node:http';
import { readFileSync, writeFileSync, existsSync, statSync, accessSync, constants } from 'node:fs';
import { join, resolve, extname, delimiter } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const pkg = resolve(here, '../../node_modules/@mediapipe/selfie_segmentation');

const TYPES = {
  '.js': 'text/javascript',
  '.wasm': 'application/wasm',
  '.html': 'text/html; charset=utf-8',
  '.png': 'image/png',
};

function findOnPath(name) {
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

// Serves the package under /pkg/, the listed pictures under /img/N, and an empty page at /.
function serve(images) {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    let file = null;
    if (path === '/') {
      response.writeHead(200, { 'content-type': TYPES['.html'] });
      response.end('<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>');
      return;
    }
    if (path.startsWith('/pkg/')) file = resolve(pkg, path.slice(5));
    if (path.startsWith('/img/')) file = images[Number(path.slice(5))] ?? null;
    if (!file || (path.startsWith('/pkg/') && !file.startsWith(pkg)) || !existsSync(file)) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

async function openPage(images) {
  const executablePath = findOnPath('chromium');
  if (!executablePath) throw new Error('chromium was not found on PATH (Debian package "chromium")');
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    chromiumSandbox: !asRoot,
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
  });
  const server = await serve(images);
  const page = await browser.newPage();
  page.on('pageerror', (e) => process.stderr.write(`page error: ${e.message}\n`));
  const base = `http://127.0.0.1:${server.address().port}`;
  await page.goto(`${base}/`);
  await page.addScriptTag({ url: `${base}/pkg/selfie_segmentation.js` });
  const close = async () => {
    await browser.close();
    server.close();
  };
  return { page, close };
}

// In the page: the solution with one model, a decoder for pictures, and one call that segments
// a canvas and reads the mask back at the canvas's size.
async function setUp(page, model) {
  await page.evaluate(async (model) => {
    const solution = new window.SelfieSegmentation({ locateFile: (file) => `/pkg/${file}` });
    solution.setOptions({ modelSelection: model, selfieMode: false });
    let pending = null;
    solution.onResults((results) => pending?.(results));
    await solution.initialize();
    // Bytes leave the page as base64 text, far quicker than an array of numbers.
    const base64 = (bytes) => {
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) {
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      }
      return btoa(text);
    };
    const maskCanvas = document.createElement('canvas');
    const maskContext = maskCanvas.getContext('2d', { willReadFrequently: true });
    window.__frame = async (index, width, height, letterbox) => {
      const bitmap = await createImageBitmap(await (await fetch(`/img/${index}`)).blob());
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext('2d', { willReadFrequently: true });
      context.imageSmoothingQuality = 'high';
      if (letterbox) {
        const w = Math.round((bitmap.width * height) / bitmap.height);
        context.fillStyle = '#000';
        context.fillRect(0, 0, width, height);
        context.drawImage(bitmap, Math.round((width - w) / 2), 0, w, height);
      } else {
        context.drawImage(bitmap, 0, 0, width, height);
      }
      window.__canvas = canvas;
      return base64(context.getImageData(0, 0, width, height).data);
    };
    window.__raw = async (index, width, height) => {
      const bytes = new Uint8ClampedArray(await (await fetch(`/img/${index}`)).arrayBuffer());
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      canvas.getContext('2d').putImageData(new ImageData(bytes, width, height), 0, 0);
      window.__canvas = canvas;
    };
    // The graph keeps no state from frame to frame for still pictures (restarting it before each
    // one gives the same masks, only far slower), so frames follow each other directly.
    window.__segment = async (read) => {
      const canvas = window.__canvas;
      const done = new Promise((ok) => {
        pending = ok;
      });
      await solution.send({ image: canvas });
      const results = await done;
      if (!read) return null;
      maskCanvas.width = canvas.width;
      maskCanvas.height = canvas.height;
      maskContext.clearRect(0, 0, canvas.width, canvas.height);
      maskContext.drawImage(results.segmentationMask, 0, 0, canvas.width, canvas.height);
      return base64(maskContext.getImageData(0, 0, canvas.width, canvas.height).data);
    };
  }, model);
}

async function masks(jobPath) {
  const job = JSON.parse(readFileSync(jobPath, 'utf8'));
  const { page, close } = await openPage(job.frames.map((f) => f.png));
  try {
    await setUp(page, job.model);
    for (const [index, frame] of job.frames.entries()) {
      const rgba = await page.evaluate(([i, w, h, l]) => window.__frame(i, w, h, l), [
        index,
        frame.width,
        frame.height,
        Boolean(frame.letterbox),
      ]);
      writeFileSync(join(job.out, `${frame.name}.rgba`), Buffer.from(rgba, 'base64'));
      if (frame.segment === false) continue;
      const mask = Buffer.from(await page.evaluate(() => window.__segment(true)), 'base64');
      // The mask picture carries the person value in its alpha channel.
      const bytes = new Uint8Array(frame.width * frame.height);
      for (let i = 0; i < bytes.length; i++) bytes[i] = mask[4 * i + 3];
      writeFileSync(join(job.out, `${frame.name}.mask`), bytes);
    }
  } finally {
    await close();
  }
}

async function bench(rgba, width, height, count, model) {
  const { page, close } = await openPage([rgba]);
  try {
    await setUp(page, model);
    await page.evaluate(([w, h]) => window.__raw(0, w, h), [width, height]);
    const ms = await page.evaluate(async (count) => {
      for (let i = 0; i < 5; i++) await window.__segment(false);
      const t0 = performance.now();
      for (let i = 0; i < count; i++) await window.__segment(false);
      return (performance.now() - t0) / count;
    }, count);
    process.stdout.write(`${JSON.stringify({ ms_per_mask: ms })}\n`);
  } finally {
    await close();
  }
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === 'masks') {
  await masks(rest[0]);
} else if (mode === 'bench') {
  await bench(resolve(rest[0]), Number(rest[1]), Number(rest[2]), Number(rest[3]), Number(rest[4]));
} else {
  process.stderr.write('usage: solution.mjs masks JOB.json | bench RGBA WIDTH HEIGHT COUNT MODEL\n');
  process.exit(2);
}
