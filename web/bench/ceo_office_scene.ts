// Benchmark of the built-in studio in chromium with WebGL through SwiftShader (software GL):
// build time, first frame (shader compilation, texture upload, shadow map), then frames per second
// at the output size with every frame read back as the renderer does, and the texture memory.
//   npm run bench:scene -- [--width 1280] [--height 720] [--frames 20] [--camera balanced] [--webkit]
// Run the web build first (the texture files come from dist/assets). With --webkit the same page
// also runs in a WebKitGTK web view (needs DISPLAY, e.g. Xvfb, and Debian's python3-gi).
import { execFile } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { ceoOfficeDefinition } from '../studios/ceo_office/test/support/definition';
import { serveView } from '../studios/ceo_office/test/support/view_server';

function chromiumPath(): string {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    try {
      accessSync(join(dir, 'chromium'), constants.X_OK);
      return join(dir, 'chromium');
    } catch {
      // not here
    }
  }
  throw new Error('chromium was not found on PATH');
}

const { values } = parseArgs({
  options: {
    width: { type: 'string', default: '1280' },
    height: { type: 'string', default: '720' },
    frames: { type: 'string', default: '20' },
    camera: { type: 'string', default: 'balanced' },
    webkit: { type: 'boolean', default: false },
  },
});
const width = Number(values.width);
const height = Number(values.height);
const frames = Number(values.frames);
const pose = ceoOfficeDefinition().cameras.find((camera) => camera.id === values.camera)?.pose;
if (!pose) throw new Error(`no camera ${values.camera}`);

const server = await serveView(process.cwd());
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const browser = await chromium.launch({
  executablePath: chromiumPath(),
  headless: true,
  chromiumSandbox: !asRoot,
  args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
});
try {
  const page = await browser.newPage({ viewport: { width, height } });
  await page.goto(`${server.url}/view.html`);
  await page.waitForFunction(() => window.__view !== undefined);
  await page.evaluate(([w, h]) => window.__view!.size(w, h), [width, height] as const);
  const built = await page.evaluate(() => window.__view!.build());
  if (!built.ok) throw new Error(built.error);
  const first = await page.evaluate((p) => {
    const started = performance.now();
    window.__view!.fps(p, 0);
    return performance.now() - started;
  }, pose);
  const fps = await page.evaluate(([p, n]) => window.__view!.fps(p, n), [pose, frames] as const);
  const memory = await page.evaluate(() => window.__view!.memory());
  const programs = await page.evaluate(() => window.__viewScene!.renderer.info.programs?.length ?? 0);
  const result = {
    size: `${width}x${height}`,
    camera: values.camera,
    buildMs: Math.round(built.ms),
    firstFrameMs: Math.round(first),
    fps: Number(fps.toFixed(2)),
    frames,
    textureMiB: Number((memory.textureBytes / 2 ** 20).toFixed(1)),
    textures: memory.textures,
    geometries: memory.geometries,
    programs,
  };
  console.log(JSON.stringify({ engine: 'chromium swiftshader', ...result }));
  if (values.webkit) {
    const query = new URLSearchParams({ bench: '', w: String(width), h: String(height), frames: String(frames), pose: JSON.stringify(pose) });
    // Asynchronous: this process serves the page meanwhile.
    const run = await promisify(execFile)(
      '/usr/bin/python3',
      [join('bench', 'webkit_view.py'), `${server.url}/view.html?${query}`, String(width), String(height), '1500'],
      { encoding: 'utf8', timeout: 1600_000 },
    ).catch((error: { stdout?: string; stderr?: string }) => ({ stdout: error.stdout ?? '', stderr: error.stderr ?? String(error) }));
    const line = run.stdout.trim().split('\n').at(-1) ?? '';
    console.log(JSON.stringify({ engine: 'webkitgtk', size: `${width}x${height}`, camera: values.camera, frames, ...JSON.parse(line || '{}') }));
  }
} finally {
  await browser.close();
  await server.close();
}
