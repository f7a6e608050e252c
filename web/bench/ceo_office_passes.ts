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
//   node node_modules/.cache/bench/ceo_office_passes.mjs [--width 1280] [--height 720] [--frames 3]
//     [--camera balanced] [--only 'label,label'] [--pictures-only]
import { readdirSync, readFileSync } from 'node:fs';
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
    // Only these variants (labels, comma-separated) besides the whole frame.
    only: { type: 'string', default: '' },
  },
});
const width = Number(values.width);
const height = Number(values.height);
const frames = Number(values.frames);
const pose = ceoOfficeDefinition().cameras.find((camera) => camera.id === values.camera)?.pose;
if (!pose) throw new Error(`no camera ${values.camera}`);

/** A process below `ancestor` whose command line holds `marker` (Linux /proc), or null. */
function descendantWith(ancestor: number, marker: string): number | null {
  const parents = new Map<number, number>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  for (const pid of parents.keys()) {
    let up = parents.get(pid);
    while (up !== undefined && up > 1 && up !== ancestor) up = parents.get(up);
    if (up !== ancestor) continue;
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(marker)) return pid;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

/** User and system CPU time of a process in ms, or NaN without one. */
function cpuMs(pid: number | null): number {
  if (pid === null) return NaN;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // utime and stime are fields 14 and 15 of the line, in clock ticks (100 per second on Linux).
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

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
  // the program variants) is not counted. Each frame is read back. Besides the wall time of a
  // frame, the CPU time the GPU process (where SwiftShader draws, on several threads) spent on it:
  // on a shared machine the wall time follows the load, the CPU time much less.
  await page.evaluate((p) => {
    const { scene, renderer } = window.__viewScene!;
    const view = window.__view!;
    const byName = (name: string) => scene.getObjectByName(name)!;
    const kinds = (test: (node: { isRectAreaLight?: boolean }) => boolean) => {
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
        // Program variants change here: each switch is followed by a frame that is not counted.
        label: 'area lights on every lit material',
        apply: () => {
          view.ledReach(false);
          view.fps(p, 1);
          return () => {
            view.ledReach(true);
            view.fps(p, 1);
          };
        },
      },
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
    (window as unknown as { __variants: typeof variants }).__variants = variants;
  }, pose);
  const all = await page.evaluate(() => (window as unknown as { __variants: { label: string }[] }).__variants.map((v) => v.label));
  const only = values.only ? values.only.split(',') : null;
  const chosen = all.map((label, i) => ({ label, i })).filter(({ label, i }) => i === 0 || !only || only.includes(label));
  const labels = chosen.map(({ label }) => label);
  const gpu = descendantWith(process.pid, '--type=gpu-process');
  if (gpu === null) console.warn('no GPU process found: CPU times are missing');
  type Slot = { __variants: { apply: () => () => void }[]; __restore?: () => void };
  const frame = async (i: number) => {
    await page.evaluate((index) => {
      const slot = window as unknown as Slot;
      slot.__restore = slot.__variants[index].apply();
    }, i);
    const cpu0 = cpuMs(gpu);
    const started = performance.now();
    await page.evaluate((p) => window.__view!.fps(p, 1), pose);
    const timed = { ms: performance.now() - started, cpu: cpuMs(gpu) - cpu0 };
    await page.evaluate(() => (window as unknown as Slot).__restore!());
    return timed;
  };
  const times: { ms: number; cpu: number }[][] = labels.map(() => []);
  for (let round = 0; !values['pictures-only'] && round <= frames; round++) {
    for (let i = 0; i < labels.length; i++) {
      const t = await frame(chosen[i].i);
      if (round > 0) times[i].push(t);
    }
  }
  const median = (list: number[]) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const wholeMs = median(times[0].map((t) => t.ms));
  const wholeCpu = median(times[0].map((t) => t.cpu));
  const rows = values['pictures-only'] ? [] : labels.map((label, i) => ({
    label,
    'wall ms': Math.round(median(times[i].map((t) => t.ms))),
    'wall vs whole': Math.round(median(times[i].map((t) => t.ms)) - wholeMs),
    'gpu cpu ms': Math.round(median(times[i].map((t) => t.cpu))),
    'cpu vs whole': Math.round(median(times[i].map((t) => t.cpu)) - wholeCpu),
  }));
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
