import type { MapKind } from './generator';

/** WebP quality per kind of map: normal maps keep more detail, since their errors show as bumps. */
export const WEBP_QUALITY: Readonly<Record<MapKind, number>> = Object.freeze({
  color: 84,
  normal: 90,
  roughness: 80,
  ao: 80,
});
