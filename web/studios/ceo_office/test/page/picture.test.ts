// The built-in studio's cheaper drawing keeps its picture: in chromium (WebGL through SwiftShader)
// each saving is switched off and on again at every studio camera, and the two pictures are
// compared byte by byte (bytes that differ and the largest channel difference).
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from '../../../../test/support/page_harness';
import { ceoOfficeDefinition } from '../support/definition';
import { serveView, type ViewServer } from '../support/view_server';

const WEB = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../../..');

let browser: Browser;
let server: ViewServer;
let page: Page;
const errors: string[] = [];

// Software GL compiles the studio's shaders slowly and draws a frame in seconds: the set-up and
// each comparison have generous bounds of their own.
beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), serveView(WEB)]);
  const context = await browser.newContext({ viewport: { width: 640, height: 360 } });
  page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  await page.goto(`${server.url}/view.html`);
  await page.waitForFunction(() => window.__view !== undefined);
  await page.evaluate(() => window.__view!.size(640, 360));
  const built = await page.evaluate(() => window.__view!.build());
  expect(built).toMatchObject({ ok: true });
}, 600_000);
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe('ceo_office picture', () => {
  it('reflection passes drawn only where their mirrors read them give the picture of whole passes at every camera', async () => {
    const differences = await page.evaluate(async (cameras) => {
      const { scene } = window.__viewScene!;
      const mirrors = ['Floor mirror', 'Desk-top mirror'];
      const targets = mirrors.map(
        (name) => (scene.getObjectByName(name) as unknown as { getRenderTarget(): { scissorTest: boolean } }).getRenderTarget(),
      );
      const shot = (pose: (typeof cameras)[number]['pose'], limited: boolean) => {
        for (const target of targets) target.scissorTest = limited;
        // Both pictures start from magenta targets: whatever a limited pass leaves undrawn and
        // the mirror still reads differs from the whole pass's picture.
        for (const name of mirrors) window.__view!.spoilReflection(name);
        return window.__view!.pixels(pose, 4);
      };
      const found: Record<string, { bytes: number; largest: number }> = {};
      for (const camera of cameras) {
        const whole = shot(camera.pose, false);
        const limited = shot(camera.pose, true);
        found[camera.id] = window.__view!.difference(whole, limited);
      }
      for (const target of targets) target.scissorTest = true;
      return found;
    }, ceoOfficeDefinition().cameras);
    console.info('reflections where read vs whole:', JSON.stringify(differences));
    for (const camera of ceoOfficeDefinition().cameras) expect(differences[camera.id], camera.id).toEqual({ bytes: 0, largest: 0 });
    expect(errors).toEqual([]);
  }, 600_000);

  it('materials only one LED strip reaches, drawn with that strip alone, give the picture of both strips at every camera', async () => {
    const differences = await page.evaluate(async (cameras) => {
      const view = window.__view!;
      const found: Record<string, { bytes: number; largest: number }> = {};
      for (const camera of cameras) {
        view.ledReach(false);
        const both = view.pixels(camera.pose, 4);
        const materials = view.ledReach(true);
        const one = view.pixels(camera.pose, 4);
        found[camera.id] = { ...view.difference(both, one), materials } as never;
      }
      return found;
    }, ceoOfficeDefinition().cameras);
    console.info('LED strips where they reach vs both strips:', JSON.stringify(differences));
    // Inside the room the strip left out adds exactly nothing to these surfaces; the programs
    // differ, though, so the shader compiler rounds a few pixels the other way, by one level.
    for (const camera of ceoOfficeDefinition().cameras) {
      const found = differences[camera.id] as { bytes: number; largest: number; materials: number };
      expect(found.materials, camera.id).toBe(3);
      expect(found.largest, camera.id).toBeLessThanOrEqual(1);
      expect(found.bytes, camera.id).toBeLessThan(640 * 360 * 4 * 0.0005);
    }
    expect(errors).toEqual([]);
  }, 600_000);
});
