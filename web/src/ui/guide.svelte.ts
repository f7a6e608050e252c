// What guides the user and reaches everything quickly: the attention items and the camera
// extension's texts, the performance page's one write path, the command palette's items, the
// system-wide shortcuts and the main window's keys.

import { api, errorText, registerGlobalShortcuts, unregisterGlobalShortcuts } from '../lib/api';
import type { DriverStatus, PerfPrefs } from '../lib/types';
import { loadPerf, savePerf, type PresetKnobs } from '../studio/studio';
import { directorOn, setDirector } from './director.svelte';
import {
  activeStudio,
  appState,
  defaultCamera,
  extensionReady,
  loadPermissions,
  loadStudioData,
  notify,
  refresh,
  reopenRenderer,
  runAndRefresh,
  toggleLive,
  type TabId,
} from './state.svelte';

// ---------------------------------------------------------------------------------------------
// Camera extension

export interface GuideAction {
  text: string;
  label: string;
  action: () => Promise<unknown>;
}

export function extensionAwaiting(driver: DriverStatus = appState.driver): boolean {
  return driver.state === 'awaiting_approval' || driver.state === 'activation_requested';
}

export function extensionAction(driver: DriverStatus = appState.driver): GuideAction {
  const awaiting = extensionAwaiting(driver);
  return {
    text: driver.state === 'not_installed' ? 'Install BrindleCast Camera so Zoom, Meet and Teams can use it.' : driver.detail,
    label: awaiting ? 'Open extension settings' : 'Install',
    action: () =>
      awaiting
        ? runAndRefresh(api.openPrivacy('extensions'))
        : runAndRefresh(api.driverInstall(), 'Activation requested'),
  };
}

export const EXTENSION_TEXTS: Record<string, string> = {
  not_installed: 'Not installed. Install the camera extension to get started.',
  activation_requested: 'Requested. The system has not confirmed yet — this is not the same as activated.',
  awaiting_approval: 'Waiting for camera extension approval.',
  activated: 'Active. Apps such as Zoom, Teams and Meet can pick “BrindleCast Camera”.',
  unavailable: 'Unavailable on this system (see diagnostics).',
  error: 'The system reported an error (see diagnostics).',
  unsupported: 'Not needed on this OS.',
};

/** "awaiting_approval" → "Awaiting Approval". */
export function stateTitle(state: string): string {
  return state
    .split('_')
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(' ');
}

// ---------------------------------------------------------------------------------------------
// Attention items

export interface AttentionItem extends GuideAction {
  id: string;
  title: string;
}

const PERMISSION_ITEMS = [
  { id: 'camera', title: 'Camera access missing', text: "The studio can't see you without it." },
  { id: 'mic', title: 'Microphone access missing', text: "The auto-director can't hear you without it." },
  {
    id: 'screen',
    title: 'Screen recording access missing',
    text: "Your shared screen or window can't be captured. The system needs an app restart after granting it.",
  },
] as const;

export function attentionItems(): AttentionItem[] {
  const items: AttentionItem[] = [];
  if (!extensionReady()) items.push({ id: 'driver', title: 'Camera extension not active', ...extensionAction() });
  if (!appState.platform.native_capture) return items;
  const capturesScreen = appState.snap.sources.some((s) => s.kind.type === 'display' || s.kind.type === 'window');
  for (const p of PERMISSION_ITEMS) {
    if (p.id === 'screen' && !capturesScreen) continue;
    const value = p.id === 'screen' ? (appState.perms.screen ? 1 : 0) : appState.perms[p.id];
    if (value === 1) continue;
    if (value === 2) {
      items.push({
        id: p.id,
        title: p.title,
        text: `Denied. ${p.text} Allow it in the system's privacy settings, then restart the app.`,
        label: 'Open privacy settings',
        action: () => api.openPrivacy(p.id).catch(() => {}),
      });
    } else {
      items.push({
        id: p.id,
        title: p.title,
        text: p.text,
        label: 'Allow',
        action: async () => {
          await api.permissions(p.id).catch(() => {});
          await loadPermissions();
        },
      });
    }
  }
  return items;
}

export function attentionTitle(count: number): string {
  return count === 1 ? 'One thing needs your attention' : `${count} things need your attention`;
}

// ---------------------------------------------------------------------------------------------
// Settings pages

export const SETTINGS_PAGES = [
  { id: 'output', label: 'Output' },
  { id: 'models', label: 'AI models' },
  { id: 'performance', label: 'Performance' },
  { id: 'system', label: 'Camera & permissions' },
  { id: 'diagnostics', label: 'Diagnostics' },
] as const;

export function settingsPage(id: string | null): (typeof SETTINGS_PAGES)[number] {
  return SETTINGS_PAGES.find((p) => p.id === id) ?? SETTINGS_PAGES[0];
}

/** The Performance page's copy of the preferences, taken when the page is created. */
export const perfPage = $state({ prefs: loadPerf() as PerfPrefs });

export function performanceLocked(): boolean {
  return !!defaultCamera()?.output_active || appState.platform.fixed_default_camera;
}

const RENDER_KNOBS = ['antialias', 'shadows', 'displayHz', 'displayMaxW'] as const;

/** The Performance page's one write path. */
export async function applyPerformance(patch: Partial<PresetKnobs>): Promise<void> {
  const old = perfPage.prefs;
  const next: PerfPrefs = {
    antialias: patch.antialias ?? old.antialias,
    shadows: patch.shadows ?? old.shadows,
    displayHz: patch.displayHz ?? old.displayHz,
    displayMaxW: patch.displayMaxW ?? old.displayMaxW,
    leanAi: patch.leanAi ?? old.leanAi,
  };
  const rendering = RENDER_KNOBS.some((k) => next[k] !== old[k]);
  perfPage.prefs = next;
  savePerf(next);
  if (next.leanAi !== old.leanAi) {
    await api.directorLeanSet(next.leanAi).catch((error) => notify(errorText(error), true));
  }
  let cameraUpdated = false;
  const camera = defaultCamera();
  const format = { width: patch.width, height: patch.height, fps: patch.fps };
  if (camera && !performanceLocked() && (format.width !== undefined || format.height !== undefined || format.fps !== undefined)) {
    const config = {
      id: camera.id,
      name: camera.name,
      width: format.width ?? camera.width,
      height: format.height ?? camera.height,
      fps: format.fps ?? camera.fps,
    };
    cameraUpdated = (await runAndRefresh(api.updateCamera(config), 'Saved')) !== undefined;
  }
  if (appState.keying && (patch.seg_quality !== undefined || patch.seg_every !== undefined)) {
    const keying = {
      ...appState.keying,
      ...(patch.seg_quality !== undefined ? { seg_quality: patch.seg_quality } : {}),
      ...(patch.seg_every !== undefined ? { seg_every: patch.seg_every } : {}),
    };
    appState.keying = keying;
    try {
      await api.keyingSet(keying);
    } catch (error) {
      notify(errorText(error), true);
      appState.keying = await api.keyingGet().catch(() => appState.keying);
    }
  }
  if (appState.rstats !== null && (rendering || cameraUpdated)) await reopenRenderer('Applied');
}

// ---------------------------------------------------------------------------------------------
// Command palette

export interface PaletteItem {
  group: string;
  text: string;
  keys?: string;
  search: string;
  run: () => unknown;
}

const TAB_LABELS: { id: TabId; label: string }[] = [
  { id: 'studio', label: 'Studio' },
  { id: 'presenter', label: 'Presenter' },
  { id: 'sources', label: 'Sources' },
  { id: 'director', label: 'Director' },
];

function cutTo(camera: string): void {
  api.studioShot({ kind: 'cut', camera }).catch((error) => notify(errorText(error), true));
}

export function paletteItems(): PaletteItem[] {
  const items: PaletteItem[] = [];
  const liveText = defaultCamera()?.output_active ? 'Stop the virtual camera' : 'Go live';
  items.push({ group: 'Actions', text: liveText, keys: 'Ctrl+↵', search: liveText, run: toggleLive });
  const on = directorOn();
  const directorText = on ? 'Turn auto-director off' : 'Turn auto-director on';
  items.push({ group: 'Actions', text: directorText, keys: 'Ctrl+Alt+D', search: directorText, run: () => setDirector(!on) });
  items.push({
    group: 'Actions',
    text: 'Toggle mirrored preview',
    search: 'Toggle mirrored preview',
    run: () => (appState.mirror = !appState.mirror),
  });
  activeStudio()?.cameras.forEach((camera, i) =>
    items.push({ group: 'Cut to camera', text: camera.name, keys: `Ctrl+Alt+${i + 1}`, search: `cut ${camera.name}`, run: () => cutTo(camera.id) }),
  );
  for (const studio of appState.studios) {
    items.push({
      group: 'Studio',
      text: studio.name,
      search: `studio ${studio.name}`,
      run: async () => {
        await runAndRefresh(api.studioSelect(studio.id));
        await loadStudioData().catch(() => {});
      },
    });
  }
  for (const tab of TAB_LABELS) {
    items.push({ group: 'Go to', text: tab.label, search: `show ${tab.label}`, run: () => (appState.tab = tab.id) });
  }
  for (const page of SETTINGS_PAGES) {
    items.push({ group: 'Go to', text: `Settings · ${page.label}`, search: `settings ${page.label}`, run: () => (appState.settings = page.id) });
  }
  return items;
}

// ---------------------------------------------------------------------------------------------
// Shortcuts

export const DIRECTOR_SHORTCUT = 'CommandOrControl+Alt+D';
export const ANGLE_SHORTCUTS = Array.from({ length: 9 }, (_, i) => `CommandOrControl+Alt+${i + 1}`);

async function onShortcut(shortcut: string): Promise<void> {
  if (shortcut === DIRECTOR_SHORTCUT) {
    // Without a polled status yet, read it first so the toggle goes the right way.
    if (!appState.dstat) appState.dstat = await api.directorStatus().catch(() => null);
    await runAndRefresh(api.directorEnable(appState.dstat?.state === 'DISABLED'));
    return;
  }
  const n = ANGLE_SHORTCUTS.indexOf(shortcut);
  const camera = n >= 0 ? activeStudio()?.cameras[n] : undefined;
  if (!camera) return;
  try {
    await api.studioShot({ kind: 'cut', camera: camera.id });
    await refresh();
  } catch (error) {
    notify(errorText(error), true);
  }
}

/** Registers the system-wide shortcuts: the director switch and the nine angles. */
export async function registerShortcuts(): Promise<void> {
  const handler = (message: { shortcut: string; state: string }) => {
    if (message.state === 'Pressed') void onShortcut(message.shortcut);
  };
  try {
    await unregisterGlobalShortcuts();
    await registerGlobalShortcuts([DIRECTOR_SHORTCUT], handler);
    for (const accelerator of ANGLE_SHORTCUTS) await registerGlobalShortcuts([accelerator], handler);
  } catch (error) {
    notify('Shortcuts unavailable: ' + errorText(error), true);
  }
}

/** The main window's keys, with Ctrl held: K the palette, "," the output settings, Enter live. */
export function onWindowKey(event: KeyboardEvent): void {
  if (!event.ctrlKey) return;
  if (event.key === 'k' || event.key === 'K') appState.palette = !appState.palette;
  else if (event.key === ',') appState.settings = 'output';
  else if (event.key === 'Enter') void toggleLive();
  else return;
  event.preventDefault();
}
