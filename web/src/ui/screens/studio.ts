// The option lists and defaults of the Studio and Presenter tabs.

import type { Look, Placement, PresenterStatus, StudioDefinition, StudioState } from '../../lib/types';
import { defaultLook } from '../../studio/studio';

export const LIGHTING = [
  { value: 'gold', label: 'Golden hour' },
  { value: 'day', label: 'Daylight' },
  { value: 'blue', label: 'Blue hour' },
];

export const LED_COLOURS = [
  { value: '#ffdcad', label: 'Warm white' },
  { value: '#ffffff', label: 'Cool white' },
  { value: '#ff4fa3', label: 'Pink' },
  { value: '#8a5cff', label: 'Violet' },
  { value: '#3ea0ff', label: 'Blue' },
  { value: '#2ee6a6', label: 'Mint' },
  { value: '#ff5a3c', label: 'Red' },
];

export const EASINGS = [
  { value: 'smooth', label: 'Smooth — slow in, slow out' },
  { value: 'snappy', label: 'Snappy — fast start, soft landing' },
  { value: 'linear', label: 'Linear — constant speed' },
];

export const DISPLAY_FITS = [
  { value: 'contain', label: 'Fit whole picture' },
  { value: 'cover', label: 'Fill, crop edges' },
];

export const FALLBACKS = [
  { value: 'original', label: 'Show whole camera picture' },
  { value: 'hide', label: 'Hide me' },
];

export interface PositionSlider {
  key: keyof Placement;
  label: string;
  min: number;
  max: number;
  unit: string;
  low: string;
  high: string;
  signed: boolean;
}

export const POSITION_SLIDERS: PositionSlider[] = [
  { key: 'x', label: 'Left / right', min: -100, max: 100, unit: ' cm', low: 'Left', high: 'Right', signed: true },
  { key: 'y', label: 'Up / down', min: -100, max: 100, unit: ' cm', low: 'Down', high: 'Up', signed: true },
  { key: 'z', label: 'Forward / back', min: -100, max: 100, unit: ' cm', low: 'Back', high: 'Front', signed: true },
  { key: 'scale', label: 'Size', min: 50, max: 200, unit: '%', low: 'Smaller', high: 'Larger', signed: false },
];

export const PRESENTER_WORDS: Record<PresenterStatus, string> = {
  keyed: 'keyed',
  fallback_original: 'segmentation failing — showing the whole camera picture',
  fallback_hidden: 'segmentation failing — presenter hidden',
  original: 'keying off — whole camera picture',
  no_source: 'no presenter webcam delivering frames',
  lost: 'webcam lost — placeholder shown',
};

export function lookOf(state: StudioState, studio: string): Look {
  return state.looks[studio] ?? { ...defaultLook };
}

export function placementOf(state: StudioState, studio: string): Placement {
  return state.placements[studio] ?? { x: 0, y: 0, z: 0, scale: 1 };
}

/** The camera whose thumbnail stands for the studio: "wide", else the first. */
export function coverCamera(studio: StudioDefinition): string | undefined {
  return (studio.cameras.find((c) => c.id === 'wide') ?? studio.cameras[0])?.id;
}
