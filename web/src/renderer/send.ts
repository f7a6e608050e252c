// The one way a rendered frame leaves the page: the whole packet as the raw body of
// "renderer_frame". Every frame goes through here, so the transport can change in one place.
import { invoke } from '../lib/shell';

/** Sends one frame packet and resolves when the backend has taken it. */
export function sendFrame(packet: Uint8Array): Promise<unknown> {
  return invoke('renderer_frame', packet);
}
