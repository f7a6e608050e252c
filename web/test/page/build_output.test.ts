// The build output the shell embeds: page files, chunk names and what each page loads.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DIST, STYLE_NONCE_PLACEHOLDER } from '../support/page_harness';
import { TEXTURE_FILES } from '../../studios/ceo_office/textures/generator';

const HASHED = /^([a-z]+)-[A-Za-z0-9_-]{8}\.(js|css|png|webp)$/;

function page(name: string) {
  const html = readFileSync(join(DIST, name), 'utf8');
  const names = (pattern: RegExp) => [...html.matchAll(pattern)].map((match) => match[1].replace(/-[A-Za-z0-9_-]{8}\.(js|css)$/, ''));
  return {
    html,
    title: html.match(/<title>([^<]*)<\/title>/)?.[1],
    scripts: names(/<script type="module"[^>]* src="\/assets\/([^"]+)"/g),
    preloads: names(/<link rel="modulepreload"[^>]* href="\/assets\/([^"]+)"/g).sort(),
    styles: names(/<link rel="stylesheet"[^>]* href="\/assets\/([^"]+)"/g),
    inlineScripts: [...html.matchAll(/<script(?![^>]*\ssrc=)[^>]*>/g)].length,
    inlineStyles: [...html.matchAll(/<style[\s>]/g)].length,
    styleNonces: [...html.matchAll(/<style[^>]*\snonce="([^"]*)"/g)].map((match) => match[1]),
  };
}

describe('build output', () => {
  it('names every asset after its chunk with a content hash, the studio textures by their own names', () => {
    const all = readdirSync(join(DIST, 'assets'));
    const textures = TEXTURE_FILES.map((texture) => texture.name);
    expect(all.filter((file) => textures.includes(file)).sort()).toEqual([...textures].sort());
    const files = all.filter((file) => !textures.includes(file));
    for (const file of files) expect(file).toMatch(HASHED);
    const chunks = (extension: string) =>
      files.filter((file) => file.endsWith(extension)).map((file) => file.match(HASHED)![1]).sort();
    expect(chunks('.js')).toEqual(['event', 'main', 'overlay', 'renderer', 'scene', 'studio', 'x']);
    expect(chunks('.css')).toEqual(['main', 'x']);
    expect(readdirSync(DIST).filter((file) => file.endsWith('.html')).sort()).toEqual([
      'index.html',
      'overlay.html',
      'renderer.html',
    ]);
  });

  it('control UI page: main script, preloads event, x and studio, style sheets x and main, nothing inline', () => {
    const index = page('index.html');
    expect(index.title).toBe('BrindleCast');
    expect(index.scripts).toEqual(['main']);
    expect(index.preloads).toEqual(['event', 'studio', 'x']);
    expect(index.styles).toEqual(['x', 'main']);
    expect(index.inlineScripts).toBe(0);
    expect(index.inlineStyles).toBe(0);
    expect(index.html).toContain('<div id="app"></div>');
  });

  it('overlay page: overlay script, preloads event and x, style sheet x, transparent inline style with the nonce placeholder', () => {
    const overlay = page('overlay.html');
    expect(overlay.title).toBe('Presenter shortcuts');
    expect(overlay.scripts).toEqual(['overlay']);
    expect(overlay.preloads).toEqual(['event', 'x']);
    expect(overlay.styles).toEqual(['x']);
    expect(overlay.inlineStyles).toBe(1);
    expect(overlay.styleNonces).toEqual([STYLE_NONCE_PLACEHOLDER]);
    expect(overlay.html).toMatch(/background:\s*transparent/);
  });

  it('studio renderer page: renderer script, preloads event and studio, no style sheet, inline style with the nonce placeholder', () => {
    const renderer = page('renderer.html');
    expect(renderer.title).toBe('Renderer');
    expect(renderer.scripts).toEqual(['renderer']);
    expect(renderer.preloads).toEqual(['event', 'studio']);
    expect(renderer.styles).toEqual([]);
    expect(renderer.inlineStyles).toBe(1);
    expect(renderer.styleNonces).toEqual([STYLE_NONCE_PLACEHOLDER]);
    // One inline script: the error report, admitted by its hash.
    expect(renderer.inlineScripts).toBe(1);
    expect(renderer.html).toContain("'renderer_report'");
  });

  it('keeps the 3D library in the renderer chunk alone', () => {
    const files = readdirSync(join(DIST, 'assets')).filter((file) => file.endsWith('.js'));
    const withThree = files.filter((file) => readFileSync(join(DIST, 'assets', file), 'utf8').includes('THREE.WebGLRenderer'));
    expect(withThree.map((file) => file.match(HASHED)![1])).toEqual(['renderer']);
  });
});
