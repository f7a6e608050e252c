// Where one frame of the built-in studio goes, in chromium with WebGL through SwiftShader: the
// frame time at the output size with parts of the frame switched off in turn (each mirror's
// reflection pass, shadows, the area lights, the sky, the transparent floor), every frame read
// back as the renderer does. The differences against the whole frame are each part's share.
// A last check draws the picture with the sky in distance order and after the opaque room and
// counts the bytes that differ (0 expected). Run the web build first (the texture files come from
// dist/assets), then:
//   npx esbuild bench/ceo_office_passes.ts --bundle --platform=node --format=esm --packages=external \
//     --outfile=node_modules/.cache/bench/ceo_office_passes.mjs
//   node node_modules/.cache/bench/ceo_office_passes.mjs [--width 1280] [--height 720] [--frames 4]
//     [--camera balanced] [--pictures-only]
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { ceoOfficeDefinition } from '../studios/ceo_office/test/support/definition';
import { serveView } from '../studios/ceo_office/test/support/view_server';

const { values } = parseArgs({
  options: {
    width: { type: 'string', default: '1280' },
    height: { type: 'string', default: '720' },
    frames: { type: 'string', default: '4' },
    camera: { type: 'string', default: 'balanced' },
    'pictures-only': { type: 'boolean', default: false },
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
  executablePath: '/usr/bin/chromium',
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
  const rows = values['pictures-only'] ? [] : await page.evaluate(
    ([p, n]) => {
      const { scene, renderer } = window.__viewScene!;
      const view = window.__view!;
      const byName = (name: string) => scene.getObjectByName(name)!;
      const kinds = (test: (node: { type: string; isRectAreaLight?: boolean }) => boolean) => {
        const found: { visible: boolean }[] = [];
        scene.traverse((node) => {
          if (test(node as never)) found.push(node);
        });
        return found;
      };
      const timed = (label: string, hide: { visible: boolean }[], shadows = true) => {
        for (const node of hide) node.visible = false;
        renderer.shadowMap.enabled = shadows;
        renderer.shadowMap.needsUpdate = true;
        view.fps(p, 1); // compiles any new program variant and draws the shadow map
        const fps = view.fps(p, n);
        // Draw calls of the last render: the main pass (each reflection pass counts its own).
        const calls = renderer.info.render.calls;
        for (const node of hide) node.visible = true;
        return { label, ms: Math.round(1000 / fps), calls };
      };
      const floorMirror = byName('Floor mirror');
      const deskMirror = byName('Desk-top mirror');
      const sky = byName('City skyline') as { visible: boolean; renderOrder: number };
      const order = sky.renderOrder;
      const ordered = (label: string, value: number) => {
        sky.renderOrder = value;
        const row = timed(label, []);
        sky.renderOrder = order;
        return row;
      };
      return [
        timed('whole frame', []),
        ordered('sky drawn in distance order', 0),
        ordered('sky drawn after the opaque room', 1),
        ordered('sky drawn in distance order', 0),
        ordered('sky drawn after the opaque room', 1),
        timed('no floor reflection', [floorMirror]),
        timed('no desk reflection', [deskMirror]),
        timed('no reflections', [floorMirror, deskMirror]),
        timed('no reflections, no shadows', [floorMirror, deskMirror], false),
        timed('no reflections, no area lights', [floorMirror, deskMirror, ...kinds((node) => node.isRectAreaLight === true)]),
        timed('no reflections, no sky', [floorMirror, deskMirror, byName('City skyline')]),
        timed('no reflections, no floor', [floorMirror, deskMirror, byName('Travertine floor')]),
        timed('whole frame again', []),
      ];
    },
    [pose, frames] as const,
  );
  console.table(rows);
  // The sky's place in the drawing order must not change the picture.
  const differing = await page.evaluate(async (p) => {
    const { scene } = window.__viewScene!;
    const sky = scene.getObjectByName('City skyline')!;
    const order = sky.renderOrder;
    const pixels = async (value: number) => {
      sky.renderOrder = value;
      const url = window.__view!.shoot(p, 0);
      const image = new Image();
      image.src = url;
      await image.decode();
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext('2d')!;
      context.drawImage(image, 0, 0);
      return context.getImageData(0, 0, image.width, image.height).data;
    };
    const before = await pixels(0);
    const after = await pixels(1);
    sky.renderOrder = order;
    let count = 0;
    for (let i = 0; i < before.length; i++) if (before[i] !== after[i]) count++;
    return count;
  }, pose);
  console.log(JSON.stringify({ skyOrderDifferingBytes: differing }));
} finally {
  await browser.close();
  await server.close();
}
