// Locks between the tabs of one browser (Web Locks). A page holds a lock for
// work that goes on in it (a drop it copies, a run); a page that finds a note
// of such work in its session storage asks whether another tab still holds
// it. A duplicated tab starts with a copy of the original's session storage
// but not its locks; a reloaded page's predecessor lets go as it goes away.
// A browser without locks cannot tell a reload from a duplicated tab, so
// every note counts as held elsewhere: the page names no predecessor, and
// leaves the work a note speaks of to whoever may still be doing it.

/// How long a page waits for the page it replaced to let go of a lock.
const RELOAD_LOCK_WAIT_MS = 5000;

function lockManager(): LockManager | undefined {
  return (navigator as Navigator & { locks?: LockManager }).locks;
}

/// A new id for a page or a piece of its work.
export function freshId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `p-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

/// Holds the lock `name` until the answer is called.
export function holdLock(name: string): () => void {
  let release: () => void = () => undefined;
  const held = new Promise<void>((r) => { release = r; });
  void lockManager()?.request(name, () => held).catch(() => undefined);
  return release;
}

/// Whether another tab holds the lock `name` (after giving the page this one
/// replaced its time to let go). A lock that cannot be asked about counts as
/// held: the work is then left to whoever may still be doing it.
export async function heldElsewhere(name: string): Promise<boolean> {
  const locks = lockManager();
  if (!locks) return true;
  try {
    if (await locks.request(name, { ifAvailable: true }, (lock) => lock !== null)) return false;
    await locks.request(name, { signal: AbortSignal.timeout(RELOAD_LOCK_WAIT_MS) }, () => true);
    return false;
  } catch {
    return true;
  }
}

const PAGE_KEY = "nightloom.page";
const pageLockName = (page: string): string => `nightloom.page.${page}`;

function sessionValue(key: string, value?: string): string | null {
  try {
    const previous = window.sessionStorage.getItem(key);
    if (value !== undefined) window.sessionStorage.setItem(key, value);
    return previous;
  } catch {
    return null;
  }
}

/// Names this load of the page in a browser tab: a fresh id, held under a
/// lock for as long as the page lives and kept in the tab's session storage.
/// `replaces` answers, once known, the page this one took the place of when
/// the tab was reloaded: none for a new tab, none for a duplicated tab,
/// whose copy of the storage names a page that goes on in the original, and
/// none in a browser without locks, which cannot tell the two apart.
export function namePage(): { page: string; replaces: Promise<string | null> } {
  const page = freshId();
  const previous = sessionValue(PAGE_KEY, page);
  holdLock(pageLockName(page));
  const replaces = previous
    ? heldElsewhere(pageLockName(previous)).then((held) => (held ? null : previous))
    : Promise.resolve(null);
  return { page, replaces };
}
