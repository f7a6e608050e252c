// The studio renderer with the built-in studio's scene module in chromium. Drawing the whole studio
// in software GL takes the machine for a minute, so this runs after the other browser tests.
import { mkdirSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { pageSuite, PageShell } from '../support/page_harness';
import { testStudioState } from '../support/fixtures';
import { presenterPacket, putBytes, rendererShell } from '../support/renderer_page';
import { studioHash } from '../../src/studio/studio';
import { ceoOfficeDefinition } from '../../studios/ceo_office/test/support/definition';

const suite = pageSuite();
let shell: PageShell;
const stateOf = (active: string) => ({ ...testStudioState(), active });

describe('built-in studio', () => {
  it('loads the ceo_office scene module with its tone mapping and shadow maps, and draws it with the presenter', async () => {
    const office = ceoOfficeDefinition();
    shell = rendererShell([office], stateOf('ceo_office')).reply('thumb_hash', studioHash(office));
    const page = await suite.open(shell, '/renderer.html?w=640&h=360&loop=timer');
    await page.waitForFunction(() => window.__studioRenderer?.current != null, undefined, { timeout: 200000 });
    const grey = presenterPacket({ width: 0, height: 0, status: 5, seq: 1 });
    await putBytes(page, '__lost', grey);
    const seen = await page.evaluate(() => {
      const renderer = window.__studioRenderer!;
      renderer.applyPresenter((window as unknown as { __lost: Uint8Array }).__lost.buffer as ArrayBuffer);
      renderer.renderer.setRenderTarget(null);
      renderer.renderer.clear();
      renderer.composeFrame();
      return {
        fallback: renderer.current!.usedFallback,
        build: renderer.current!.build !== null,
        toneMapping: renderer.renderer.toneMapping,
        exposure: renderer.renderer.toneMappingExposure,
        shadows: renderer.renderer.shadowMap.enabled,
        camera: renderer.director!.active,
        shadow: renderer.billboard.shadow.visible,
        picture: renderer.canvas.toDataURL('image/png'),
      };
    });
    expect(seen).toMatchObject({ fallback: false, build: true, toneMapping: 4, exposure: 1.04, shadows: true, camera: 'balanced', shadow: true });
    const folder = fileURLToPath(new URL('../../test-artifacts/renderer/', import.meta.url));
    mkdirSync(folder, { recursive: true });
    writeFileSync(`${folder}ceo_office-balanced.png`, Buffer.from(seen.picture.split(',')[1], 'base64'));
    expect(shell.console.some((line) => line.includes('studio ceo_office') && !line.includes('fallback'))).toBe(true);
    expect(shell.errors).toEqual([]);
  }, 240000);
});

