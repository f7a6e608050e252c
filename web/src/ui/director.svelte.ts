// The director and the speech and language models as the control UI drives them: the one
// director switch, listening, model downloads, and the status texts of the models.

import { api, errorText, storedModelsPromptDeclined, writeStored, STORAGE_KEYS } from '../lib/api';
import type { BrainStatus, ModelInfo } from '../lib/types';
import { appState, notify, runAndRefresh } from './state.svelte';

/** Where the model files come from (the catalogue's download host). */
export const MODEL_HOST = 'huggingface.co';

function selectedModel(bstat: BrainStatus, kind: 'stt' | 'llm'): ModelInfo | undefined {
  return bstat.models.find((m) => m.kind === kind && m.selected);
}

/** Both the speech engine and the language-model engine can run now. */
export function modelsReady(bstat: BrainStatus | null = appState.bstat): boolean {
  if (!bstat) return false;
  const stt = bstat.stt_engine === 'native' || !!selectedModel(bstat, 'stt')?.installed;
  const llm = bstat.llm_engine === 'apple' || !!selectedModel(bstat, 'llm')?.installed;
  return stt && llm;
}

const ON_DEVICE_REASONS: Record<string, string> = {
  needs_macos_26: 'the on-device model needs a newer system',
  device_not_eligible: 'this system has no on-device language model',
  apple_intelligence_off: 'the on-device model is switched off',
  model_not_ready: 'the on-device model is still downloading',
};

/** Why the on-device language model is unavailable; empty when there is no reason. */
export function onDeviceReason(code: string): string {
  if (!code || code === 'none') return '';
  return ON_DEVICE_REASONS[code] ?? 'the on-device model is unavailable';
}

export interface SpeechModelStatus {
  speech: string;
  model: string;
}

export function speechModelStatus(bstat: BrainStatus | null = appState.bstat): SpeechModelStatus {
  if (!bstat) return { speech: 'checking…', model: 'checking…' };
  const sttModel = selectedModel(bstat, 'stt');
  const llmModel = selectedModel(bstat, 'llm');
  let speech = 'Not available';
  if (bstat.stt_engine === 'native') speech = 'Ready · on-device speech';
  else if (bstat.stt_ready) speech = 'Ready · Whisper (on-device speech needs its recogniser and a supported language)';
  else if (sttModel && !sttModel.installed) speech = 'Needs the Whisper model download';
  const reason = onDeviceReason(bstat.llm_apple);
  const because = reason ? ` (${reason})` : '';
  let model = 'Not available';
  if (bstat.llm_engine === 'apple') model = 'Ready · on-device model';
  else if (bstat.llm_ready) model = 'Ready · llama' + because;
  else if (llmModel && !llmModel.installed) model = 'Needs the language model download' + because;
  return { speech, model };
}

export function directorOn(): boolean {
  return !!appState.dstat && appState.dstat.state !== 'DISABLED';
}

/** The one director switch: models first, then the microphone, the director and listening. */
export async function setDirector(on: boolean): Promise<void> {
  if (!on) {
    await runAndRefresh(api.directorEnable(false));
    return;
  }
  if (!modelsReady()) {
    notify('Download the AI models first (one time).');
    appState.settings = 'models';
    return;
  }
  const mic = selectedMicrophone();
  if (!appState.micOn && mic) {
    try {
      await api.micStart(mic);
      appState.micOn = true;
    } catch (error) {
      notify(errorText(error), true);
    }
  }
  await runAndRefresh(api.directorEnable(true));
  if (appState.micOn) await runAndRefresh(api.sttSet(true));
}

/** The microphone the Sources tab chose, else the first one listed. */
let chosenMicrophone: string | null = null;
export function chooseMicrophone(id: string | null): void {
  chosenMicrophone = id;
}
function selectedMicrophone(): string | undefined {
  const mics = appState.available?.microphones ?? [];
  return mics.find((m) => m.id === chosenMicrophone)?.id ?? mics[0]?.id;
}

export async function setListening(on: boolean): Promise<void> {
  if (on && !appState.micOn) {
    notify('Start the microphone first (Sources → Microphone).', true);
    return;
  }
  await runAndRefresh(api.sttSet(on));
}

function dropProgress(id: string): void {
  const { [id]: _, ...rest } = appState.progress;
  appState.progress = rest;
}

export async function installModel(id: string, success = 'Model installed'): Promise<void> {
  appState.progress = { ...appState.progress, [id]: 0 };
  try {
    await runAndRefresh(api.modelsInstall(id), success);
  } finally {
    dropProgress(id);
  }
}

/** The selected models still to download, leaving out those an on-device engine replaces. */
export function missingModels(bstat: BrainStatus | null = appState.bstat): ModelInfo[] {
  if (!bstat) return [];
  return bstat.models.filter(
    (m) =>
      m.selected &&
      !m.installed &&
      !(m.kind === 'stt' && bstat.stt_engine === 'native') &&
      !(m.kind === 'llm' && bstat.llm_engine === 'apple'),
  );
}

export function sizeText(bytes: number): string {
  return `${Math.round(bytes / 1_000_000)} MB`;
}

/** The download prompt's memory: declined for good once the user said "Not now". */
export const prompt = $state({ declined: storedModelsPromptDeclined() });

export function declinePrompt(): void {
  prompt.declined = true;
  writeStored(STORAGE_KEYS.modelsPromptDeclined, '1');
}

export function promptShown(): boolean {
  return !!appState.bstat && !modelsReady() && !prompt.declined && missingModels().length > 0;
}

export const DIRECTOR_STYLES = [
  { value: 'auto', label: 'AI decides', hint: 'The AI picks cut, soft cut or camera move for each switch.' },
  { value: 'cut', label: 'Hard cut', hint: 'Instant switch. Snappy and predictable.' },
  { value: 'dissolve', label: 'Soft cut', hint: 'Short cross-fade. Calm.' },
  { value: 'track', label: 'Tracking shot', hint: 'Camera glides between angles.' },
];
