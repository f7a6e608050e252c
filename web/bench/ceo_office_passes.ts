// Where one frame of the built-in studio goes, in chromium with WebGL through SwiftShader: the
// frame time at the output size with parts of the frame switched off in turn (each mirror's
// reflection pass, the passes' limits to what their mirrors read, shadows, the area lights, the
// transparent floor, the glass, the sky), every frame read back as the renderer does. The
// differences against the whole frame are each part's share; --frames counts the rounds.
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
    frames: { type: 'string', default: '3' },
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
  // Parts switched off in turn, interleaved: every round draws each variant once, so a change of
  // the machine's load during the run falls on all of them alike; the first round (which compiles
  // the program variants and draws the shadow maps) is not counted. Each frame is read back.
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
      const floorMirror = byName('Floor mirror');
      const deskMirror = byName('Desk-top mirror');
      const targets = [floorMirror, deskMirror].map((mirror) => (mirror as unknown as { getRenderTarget(): { scissorTest: boolean } }).getRenderTarget());
      const hiding = (hide: { visible: boolean }[]) => () => {
        for (const node of hide) node.visible = false;
        return () => {
          for (const node of hide) node.visible = true;
        };
      };
      const variants: { label: string; apply: () => () => void }[] = [
        { label: 'whole frame', apply: () => () => {} },
        {
          label: 'reflection passes drawn whole',
          apply: () => {
            for (const target of targets) target.scissorTest = false;
            return () => {
              for (const target of targets) target.scissorTest = true;
            };
          },
        },
        { label: 'no floor reflection', apply: hiding([floorMirror]) },
        { label: 'no desk reflection', apply: hiding([deskMirror]) },
        {
          label: 'no shadows',
          apply: () => {
            renderer.shadowMap.enabled = false;
            return () => {
              renderer.shadowMap.enabled = true;
            };
          },
        },
        { label: 'no area lights', apply: hiding(kinds((node) => node.isRectAreaLight === true)) },
        { label: 'no travertine floor', apply: hiding([byName('Travertine floor')]) },
        { label: 'no glass', apply: hiding([byName('Boxes: Curtain wall glass')]) },
        { label: 'no sky', apply: hiding([byName('City skyline')]) },
      ];
      const times: number[][] = variants.map(() => []);
      const calls: number[] = variants.map(() => 0);
      for (let round = 0; round <= n; round++) {
        variants.forEach((variant, i) => {
          const restore = variant.apply();
          const started = performance.now();
          view.fps(p, 1);
          const ms = performance.now() - started;
          calls[i] = renderer.info.render.calls;
          restore();
          if (round > 0) times[i].push(ms);
        });
      }
      const median = (list: number[]) => {
        const sorted = [...list].sort((a, b) => a - b);
        return sorted[Math.floor(sorted.length / 2)];
      };
      const whole = median(times[0]);
      return variants.map((variant, i) => ({
        label: variant.label,
        ms: Math.round(median(times[i])),
        'vs whole': Math.round(median(times[i]) - whole),
        min: Math.round(Math.min(...times[i])),
        max: Math.round(Math.max(...times[i])),
        calls: calls[i],
      }));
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
