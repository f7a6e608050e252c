// Backend replies the page tests and unit tests share.
import type { StudioDefinition, StudioState } from '../../src/lib/types';

export const platformLinux = { os: 'linux', native_capture: true, fixed_default_camera: true };

/** A small studio with three cameras, keys in the backend's order. */
export function testStudio(): StudioDefinition {
  return {
    id: 'test_room',
    name: 'Test Room',
    asset: null,
    presenter_anchor: { position: [0.9, 0.5, -2.6], facing: [0, 1], height: 1.7 },
    display_surface: { position: [2.85, 2.47, -4.628], size: [5.04, 2.835], yaw_deg: 0 },
    cameras: [
      {
        id: 'wide',
        name: 'Wide',
        description: 'The whole room',
        pose: { position: [0, 1.6, 4], target: [0, 1.2, -3], fov: 50 },
        ai_enabled: true,
      },
      {
        id: 'balanced',
        name: 'Balanced',
        description: 'Presenter and screen',
        pose: { position: [2, 1.5, 2], target: [1, 1.3, -3], fov: 40 },
        ai_enabled: true,
      },
      {
        id: 'closeup',
        name: 'Close-up',
        description: 'The presenter close',
        pose: { position: [1, 1.6, 0], target: [0.9, 1.5, -2.6], fov: 30 },
        ai_enabled: true,
      },
    ],
  };
}

export function testStudioState(): StudioState {
  return { active: 'test_room', placements: {}, looks: {}, display_fit: {}, ai: {}, easing: 'smooth' };
}

export const directorOff = { state: 'DISABLED', current: 'balanced', profile: 'calm', rejected: [], stt_failures: 0, llm_failures: 0 };
