// Guarded access to the pages' web storage. Storage can be missing (a page opened without an
// origin) or throw (quota, privacy settings): a read then gives null and a write is skipped, so a
// storage failure never reaches the user.

function store(): Storage | null {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored text under `key`, or null when there is none or storage cannot be read. */
export function readStorage(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores `value` under `key`; a storage failure is ignored. */
export function writeStorage(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // storage unavailable or full: the value is simply not kept
  }
}
