// Studio renderer entry: reads the URL parameters, sets up the page at the output size and starts
// its studio polling and frame loop. Scene modules live at studios/<id>/scene; a studio without
// one (or whose module fails) is drawn from its model file or as the greybox room.
import { readParams } from '../renderer/params';
import { RendererPage } from '../renderer/page';
import type { BuildStudio } from '../renderer/studio_runtime';

type SceneModule = { default: BuildStudio };

const scenes = import.meta.glob<SceneModule>(['../../studios/*/scene.ts', '../../studios/*/scene.js', '../../studios/*/scene/index.ts']);

function findScene(id: string): (() => Promise<SceneModule>) | undefined {
  const base = `../../studios/${id}/scene`;
  return scenes[`${base}.ts`] ?? scenes[`${base}.js`] ?? scenes[`${base}/index.ts`];
}

declare global {
  interface Window {
    /** The running page, for inspection by tests and diagnostics. */
    __studioRenderer?: RendererPage;
  }
}

const page = new RendererPage({ params: readParams(location.search), findScene });
document.body.appendChild(page.canvas);
window.__studioRenderer = page;
page.start();
