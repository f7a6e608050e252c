// Studio renderer benchmark in chromium (WebGL through SwiftShader): the page's own benchmark run
// at 1280 × 720 on both read-back paths, with the greybox studio and with the built-in studio.
// Frames are taken inside the page (the fake shell copies each body once, as a shell does), so
// the send time is the page's share of the transport. Run:
//   BRINDLECAST_BENCH=1 npx vitest run --project bench
// Results: printed, and kept in test-artifacts/bench/renderer-chromium.json.
import { mkdirSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { pageSuite } from '../test/support/page_harness';
import { rendererShell } from '../test/support/renderer_page';
import { testStudio, testStudioState } from '../test/support/fixtures';
import { ceoOfficeDefinition } from '../studios/ceo_office/test/support/definition';
import { studioHash } from '../src/studio/studio';
import type { StudioDefinition } from '../src/lib/types';

const FRAMES = Number(process.env.BRINDLECAST_BENCH_FRAMES ?? 150);
const suite = pageSuite();
const results: Record<string, unknown>[] = [];

async function bench(studio: StudioDefinition, path: string): Promise<Record<string, unknown>> {
  const shell = rendererShell([studio], { ...testStudioState(), active: studio.id }).reply('thumb_hash', studioHash(studio));
  const page = await suite.open(shell, `/renderer.html?w=1280&h=720&loop=timer&path=${path}`);
  await page.waitForFunction(() => window.__studioRenderer?.current != null, undefined, { timeout: 120000 });
  const report = await page.evaluate(async (frames) => {
    const renderer = window.__studioRenderer!;
    // Warm-up: shaders compiled, shadow maps drawn.
    for (let i = 0; i < 5; i += 1) await renderer.renderTick();
    Object.assign(renderer.sendStats, { sent: 0, skipped: 0, errors: 0, render: 0, readback: 0, rtt: 0 });
    (renderer.params as { bench: number }).bench = frames;
    await renderer.runBench();
    return null;
  }, FRAMES);
  expect(report).toBeNull();
  const call = shell.callsOf('renderer_report').at(-1)!;
  const json = JSON.parse(call.args!.json as string) as Record<string, number | string>;
  const budgetMs = 1000 / 30;
  return {
    studio: studio.id,
    path,
    fps: Number(json.fps).toFixed(1),
    render_ms: Number(json.render).toFixed(2),
    readback_ms: Number(json.readback).toFixed(2),
    send_ms: Number(json.rtt).toFixed(2),
    send_share_of_budget: `${((Number(json.rtt) / budgetMs) * 100).toFixed(1)} %`,
    mb_per_s: Number(json.mb_per_s).toFixed(0),
  };
}

describe('studio renderer at 1280 × 720 in chromium', () => {
  for (const studio of [testStudio(), ceoOfficeDefinition()]) {
    for (const path of ['readpixels', 'bitmap']) {
      it(`${studio.id} on the ${path} path`, async () => {
        const result = await bench(studio, path);
        results.push(result);
        console.log(JSON.stringify(result));
      });
    }
  }

  it('writes the results', () => {
    console.table(results);
    const folder = fileURLToPath(new URL('../test-artifacts/bench/', import.meta.url));
    mkdirSync(folder, { recursive: true });
    writeFileSync(`${folder}renderer-chromium.json`, JSON.stringify({ frames: FRAMES, results }, null, 2));
    expect(results.length).toBe(4);
  });
});
