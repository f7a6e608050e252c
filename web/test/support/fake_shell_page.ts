// Browser-side half of the page-test fake shell: installs the fake as the page's shell interface
// before any page script runs and forwards commands without an in-page handler to the test
// process (raw bodies and byte replies travel as Base64).
import { createFakeShell, type FakeShell } from './fake_shell';

/** A reply as the test process encodes it. */
export type EncodedReply =
  | { kind: 'json'; value: unknown }
  | { kind: 'bytes'; b64: string }
  | { kind: 'error'; text: string };

/** A call as it travels to the test process. */
export interface EncodedCall {
  name: string;
  args: Record<string, unknown> | null;
  body: string | null;
  headers: Record<string, string>;
}

declare global {
  interface Window {
    __fakeShellRemote?: (call: EncodedCall) => Promise<EncodedReply>;
    __fakeShell?: FakeShell;
  }
}

function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

export function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

const fake = createFakeShell({
  label: (window as unknown as { __fakeShellLabel?: string }).__fakeShellLabel ?? 'main',
  remote: async (call) => {
    const remote = window.__fakeShellRemote;
    if (!remote) throw 'the test process is not connected';
    const reply = await remote({
      name: call.name,
      args: call.args,
      body: call.body ? toBase64(call.body) : null,
      headers: call.headers,
    });
    if (reply.kind === 'error') throw reply.text;
    if (reply.kind === 'bytes') return fromBase64(reply.b64);
    return reply.value;
  },
});

window.__fakeShell = fake;
window.__BRINDLECAST__ = fake.shell;
(window as unknown as { __fakeShellBase64: typeof fromBase64 }).__fakeShellBase64 = fromBase64;
