// The backend records the pages read and send, in their JSON forms.

export type Vec3 = [number, number, number];

export interface CameraPose {
  position: Vec3;
  target: Vec3;
  /** Vertical field of view in degrees. */
  fov: number;
}

export interface StudioCamera {
  id: string;
  name: string;
  description: string;
  pose: CameraPose;
  ai_enabled: boolean;
}

export interface PresenterAnchor {
  position: Vec3;
  /** Floor direction (x, z) the presenter faces. */
  facing: [number, number];
  height: number;
}

export interface DisplaySurface {
  position: Vec3;
  size: [number, number];
  yaw_deg: number;
}

export interface StudioDefinition {
  id: string;
  name: string;
  asset: string | null;
  presenter_anchor: PresenterAnchor;
  display_surface: DisplaySurface;
  cameras: StudioCamera[];
}

export type Easing = 'smooth' | 'snappy' | 'linear';
export type DisplayFit = 'contain' | 'cover';

export interface Placement {
  x: number;
  y: number;
  z: number;
  scale: number;
}

export interface Look {
  lighting: string;
  led: string;
}

export interface StudioState {
  active: string | null;
  placements: Record<string, Placement>;
  looks: Record<string, Look>;
  display_fit: Record<string, DisplayFit>;
  ai: Record<string, Record<string, boolean>>;
  easing: Easing;
}

/** A request to put a studio camera on air; `ms` only for dissolves and camera moves. */
export type Shot =
  | { kind: 'cut'; camera: string }
  | { kind: 'dissolve' | 'track'; camera: string; ms?: number | null };

/** Performance preferences (the one record with camelCase keys). */
export interface PerfPrefs {
  antialias: boolean;
  shadows: boolean;
  displayHz: number;
  displayMaxW: number;
  leanAi: boolean;
}

export type SegQuality = 'fast' | 'balanced';
