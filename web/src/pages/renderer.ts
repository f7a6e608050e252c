// Studio renderer entry. For now it sets up the WebGL drawing context at the output size with the
// stored performance preferences, draws the empty studio background on every "renderer-tick" and
// reads the studio list and state; the frame loop and the studio drop in here.
import { Color, PerspectiveCamera, Scene, WebGLRenderer } from 'three';
import { invoke, listen } from '../lib/shell';
import { loadPerf } from '../studio/studio';
import type { StudioDefinition, StudioState } from '../lib/types';

function numberParam(params: URLSearchParams, name: string, fallback: number): number {
  const value = Number(params.get(name));
  return params.has(name) && Number.isFinite(value) && value > 0 ? Math.floor(value) : fallback;
}

const params = new URLSearchParams(location.search);
const width = numberParam(params, 'w', 1280);
const height = numberParam(params, 'h', 720);
const perf = loadPerf();

const renderer = new WebGLRenderer({ antialias: perf.antialias, preserveDrawingBuffer: params.get('path') === 'bitmap' });
renderer.setPixelRatio(1);
renderer.setSize(width, height, false);
renderer.autoClear = false;
document.body.appendChild(renderer.domElement);

const scene = new Scene();
scene.background = new Color('#14161a');
const camera = new PerspectiveCamera(50, width / height, 0.05, 400);

let studios: StudioDefinition[] = [];

function draw(): void {
  renderer.clear();
  renderer.render(scene, camera);
}

async function syncStudio(): Promise<void> {
  try {
    if (studios.length === 0) studios = await invoke<StudioDefinition[]>('studio_list');
    await invoke<StudioState>('studio_state');
  } catch (error) {
    console.warn('studio sync', error);
  }
}

draw();
listen('renderer-tick', draw).catch((error) => console.warn('renderer-tick', error));
syncStudio();
