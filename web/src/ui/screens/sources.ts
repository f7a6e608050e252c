// What the Sources and Presenter tabs decide from the listing and the snapshot: the choices of
// the studio screen, the source a choice stands for, the speech-language order.

import type { Snapshot, SourceInfo, SourceKind, SourceListing, SttLanguage } from '../../lib/types';
import type { ChoiceOption } from '../controls/choice';

export const KIND_LABELS: Record<string, string> = {
  webcam: 'Webcam',
  display: 'Screen',
  window: 'Window',
  video_file: 'Video',
  test_pattern: 'Test',
  renderer: 'Studio',
};

export function kindLabel(kind: SourceKind): string {
  return KIND_LABELS[kind.type] ?? kind.type;
}

export const PREFERRED_LANGUAGES = ['en-US', 'de-DE', 'es-ES', 'fr-FR', 'it-IT', 'pt-BR', 'nl-NL', 'ja-JP', 'zh-CN', 'ko-KR'];

const isExtra = (s: SourceInfo) => s.kind.type === 'video_file' || s.kind.type === 'test_pattern';

export function extraSources(snap: Snapshot): SourceInfo[] {
  return snap.sources.filter(isExtra);
}

/** The studio screen's options: displays, titled on-screen windows, then videos and patterns. */
export function screenOptions(listing: SourceListing | null, snap: Snapshot): ChoiceOption[] {
  const out: ChoiceOption[] = [];
  for (const d of listing?.displays ?? []) {
    out.push({ value: `display:${d.id}`, label: `Screen · ${d.name}`, hint: `${d.width}×${d.height}` });
  }
  for (const w of listing?.windows ?? []) {
    if (w.on_screen && w.title) out.push({ value: `window:${w.id}`, label: `Window · ${w.app} — ${w.title}` });
  }
  for (const s of extraSources(snap)) out.push({ value: `src:${s.id}`, label: `${kindLabel(s.kind)} · ${s.name}` });
  return out;
}

export function displaySource(snap: Snapshot): SourceInfo | undefined {
  return snap.sources.find((s) => s.id === snap.roles.display);
}

export function presenterSource(snap: Snapshot): SourceInfo | undefined {
  return snap.sources.find((s) => s.id === snap.roles.presenter);
}

/** The selected studio-screen value, derived from the display-role source. */
export function screenValue(snap: Snapshot): string | null {
  const source = displaySource(snap);
  if (!source) return null;
  if (source.kind.type === 'display') return `display:${source.kind.display_id}`;
  if (source.kind.type === 'window') return `window:${source.kind.window_id}`;
  return `src:${source.id}`;
}

/** What choosing a studio-screen value needs: a source that exists, one to add, or nothing. */
export type ScreenPick = { existing: string } | { add: { name: string; kind: SourceKind } } | null;

export function pickScreen(value: string, listing: SourceListing | null, snap: Snapshot): ScreenPick {
  const colon = value.indexOf(':');
  const what = value.slice(0, colon);
  const rest = value.slice(colon + 1);
  if (what === 'src') return { existing: rest };
  const id = Number(rest);
  if (what === 'display') {
    const found = snap.sources.find((s) => s.kind.type === 'display' && s.kind.display_id === id);
    if (found) return { existing: found.id };
    const display = listing?.displays.find((d) => d.id === id);
    return display ? { add: { name: display.name, kind: { type: 'display', display_id: id } } } : null;
  }
  if (what === 'window') {
    const found = snap.sources.find((s) => s.kind.type === 'window' && s.kind.window_id === id);
    if (found) return { existing: found.id };
    const w = listing?.windows.find((x) => x.id === id);
    return w ? { add: { name: `${w.app} — ${w.title}`, kind: { type: 'window', window_id: id, app: w.app, title: w.title } } } : null;
  }
  return null;
}

/** "System language", then the preferred languages the list has, then the rest in list order. */
export function languageOptions(list: SttLanguage[]): ChoiceOption[] {
  if (!list.length) return [];
  const preferred = PREFERRED_LANGUAGES.flatMap((id) => list.filter((l) => l.id === id));
  const rest = list.filter((l) => !PREFERRED_LANGUAGES.includes(l.id));
  return [{ value: 'system', label: 'System language' }, ...[...preferred, ...rest].map((l) => ({ value: l.id, label: l.name }))];
}

/** The last part of a path, split at "/" or "\". */
export function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}
