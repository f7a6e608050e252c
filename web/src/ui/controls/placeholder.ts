/** The placeholder picture's hue for a key: 7, then (hue × 31 + unit) mod 360 per character. */
export function placeholderHue(key: string): number {
  let hue = 7;
  for (const ch of key) hue = (hue * 31 + ch.charCodeAt(0)) % 360;
  return hue;
}
