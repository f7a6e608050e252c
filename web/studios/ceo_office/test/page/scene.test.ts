// The built-in studio in chromium (WebGL through SwiftShader) with the built texture files: it
// builds and draws from every studio camera without a console error, and a texture file that
// fails makes the build fail with its address and put nothing in the scene. The pictures of the
// cameras are kept in test-artifacts/ceo_office/ for people to look at.
import { cpSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { DIST, launchBrowser, serveDist } from '../../../../test/support/page_harness';
import { rendererShell } from '../../../../test/support/renderer_page';
import { studioHash } from '../../../../src/studio/studio';
import { ceoOfficeDefinition } from '../support/definition';
import { serveView, type ViewServer } from '../support/view_server';

const WEB = resolve(fileURLToPath(new URL('.', import.meta.url)), '../../../..');
const ARTIFACTS = join(WEB, 'test-artifacts', 'ceo_office');

let browser: Browser;
let server: ViewServer;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), serveView(WEB)]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function openView(width: number, height: number): Promise<{ page: Page; errors: string[]; close: () => Promise<void> }> {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  await page.goto(`${server.url}/view.html`);
  await page.waitForFunction(() => window.__view !== undefined);
  await page.evaluate(([w, h]) => window.__view!.size(w, h), [width, height] as const);
  return { page, errors, close: () => context.close() };
}

// Software GL compiles the studio's shaders slowly (a minute or more on a busy machine) and draws
// a frame in seconds: the drawing test has a generous bound of its own.
describe('ceo_office in chromium', () => {
  it('builds and draws from every camera at 640 × 360 without console errors; the pictures are kept', async () => {
    const view = await openView(640, 360);
    try {
      const built = await view.page.evaluate(() => window.__view!.build());
      expect(built).toMatchObject({ ok: true });
      mkdirSync(ARTIFACTS, { recursive: true });
      for (const camera of ceoOfficeDefinition().cameras) {
        const png = await view.page.evaluate((pose) => window.__view!.shoot(pose, 4), camera.pose);
        const bytes = Buffer.from(png.replace(/^data:image\/png;base64,/, ''), 'base64');
        writeFileSync(join(ARTIFACTS, `${camera.id}.png`), bytes);
        // A drawn picture, not an empty canvas: PNGs of a flat colour are a few hundred bytes.
        expect(bytes.length, camera.id).toBeGreaterThan(40000);
      }
      await view.page.evaluate(() => window.__view!.look({ lighting: 'blue', led: '#ff0000' }));
      const blue = await view.page.evaluate((pose) => window.__view!.shoot(pose, 4), ceoOfficeDefinition().cameras[0].pose);
      writeFileSync(join(ARTIFACTS, 'wide-blue-red-led.png'), Buffer.from(blue.split(',')[1], 'base64'));
      expect(view.errors).toEqual([]);
    } finally {
      await view.close();
    }
  }, 600_000);

  it('a texture file that fails: the build fails with "ceo_office: {url} failed" and adds nothing', async () => {
    server.failing.add('Wood028-NormalGL.webp');
    const view = await openView(640, 360);
    try {
      const built = await view.page.evaluate(() => window.__view!.build());
      expect(built).toEqual({ ok: false, error: 'ceo_office: ./assets/Wood028-NormalGL.webp failed', children: 0 });
      // The only error is the browser's own report of the missing file.
      expect(view.errors).toHaveLength(1);
      expect(view.errors[0]).toMatch(/404/);
    } finally {
      server.failing.clear();
      await view.close();
    }
  });
});

describe('ceo_office in the studio renderer', () => {
  it('a texture file that fails: the renderer logs the failure and shows the greybox', async () => {
    // The built pages without one texture file.
    const missing = 'Wood066-Roughness.webp';
    const root = mkdtempSync(join(tmpdir(), 'ceo-office-dist-'));
    cpSync(DIST, root, { recursive: true, filter: (path) => basename(path) !== missing });
    const pages = await serveDist(root);
    const office = ceoOfficeDefinition();
    const shell = rendererShell([office], { active: 'ceo_office', placements: {}, looks: {}, display_fit: {}, ai: {}, easing: 'smooth' }).reply(
      'thumb_hash',
      studioHash(office),
    );
    try {
      const page = await shell.open(browser, pages.url, '/renderer.html?w=320&h=180&loop=timer');
      await page.waitForFunction(() => window.__studioRenderer?.current != null, undefined, { timeout: 60000 });
      const seen = await page.evaluate(() => ({
        fallback: window.__studioRenderer!.current!.usedFallback,
        build: window.__studioRenderer!.current!.build,
      }));
      expect(seen).toEqual({ fallback: true, build: null });
      const failure = shell.console.find((line) => line.includes('studio ceo_office: plugin failed, using fallback'));
      expect(failure).toContain(`ceo_office: ./assets/${missing} failed`);
      expect(shell.console.some((line) => line.includes('studio ceo_office (greybox fallback)'))).toBe(true);
      // The only errors are the browser's reports of the missing file.
      expect(shell.errors.length).toBeGreaterThan(0);
      for (const error of shell.errors) expect(error).toMatch(/404/);
    } finally {
      await shell.close();
      await pages.close();
      rmSync(root, { recursive: true, force: true });
    }
  });
});
