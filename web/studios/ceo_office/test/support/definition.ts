// The built-in studio's definition as the backend sends it (cameras and the two surfaces).
import type { StudioCamera, StudioDefinition } from '../../../../src/lib/types';

function camera(id: string, name: string, position: [number, number, number], target: [number, number, number], fov: number): StudioCamera {
  return { id, name, description: name, pose: { position, target, fov }, ai_enabled: true };
}

export function ceoOfficeDefinition(): StudioDefinition {
  return {
    id: 'ceo_office',
    name: 'CEO Office',
    asset: null,
    presenter_anchor: { position: [0.9, 0.5, -2.6], facing: [0, 1], height: 1.7 },
    display_surface: { position: [2.85, 2.47, -4.628], size: [5.04, 2.835], yaw_deg: 0 },
    cameras: [
      camera('wide', 'Wide', [2.8, 1.92, 7.3], [-0.35, 1.68, -2.5], 40),
      camera('presenter', 'Presenter', [1.15, 1.65, 4.35], [0.6, 1.5, -2.6], 37),
      camera('balanced', 'Balanced', [1.8, 1.7, 2.4], [1.6, 1.7, -3.4], 42),
      camera('display', 'Display', [2.9, 1.9, 3.8], [2.8, 2.1, -4.8], 33),
      camera('right_angle', 'Right Angle', [4.6, 1.7, 2.2], [0.8, 1.6, -2.8], 40),
      camera('left_angle', 'Left Angle', [-3.4, 1.7, 2.6], [1.0, 1.7, -3.0], 42),
      camera('closeup', 'Close-up', [2.6, 1.65, 1.2], [0.9, 1.6, -2.6], 26),
      camera('low_hero', 'Low Hero', [1.0, 0.9, 4.0], [1.4, 1.9, -3.5], 38),
    ],
  };
}
