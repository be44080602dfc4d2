// Local storage that never throws: a failed read gives the default, a
// failed write is dropped.

export function readSetting(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSetting(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    /* dropped: the default applies next time */
  }
}

export const KEYS = {
  locale: "nightloom.locale",
  hint: (id: string) => `nightloom.hint.${id}`,
  editSection: (id: string) => `nightloom:edit-section:${id}`,
  seenIntro: "nightloom.seen-intro",
  hideDefaultsPopup: "nightloom.hide-defaults-popup",
  runInFlight: "nightloom.run-in-flight",
} as const;

/// Where the record of a run going on is kept: in the window, its local
/// storage (kept across the program's restarts, for the report of a run a
/// crash ended); in a browser, the tab's session storage, kept across a
/// reload of the tab but not seen by the server's other tabs.
function runStore(): Storage | null {
  try {
    const shell = (window as Window & { __NIGHTLOOM_SHELL__?: { kind?: string } }).__NIGHTLOOM_SHELL__;
    return shell?.kind === "window" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function readRunRecord(): string | null {
  try {
    return runStore()?.getItem(KEYS.runInFlight) ?? null;
  } catch {
    return null;
  }
}

export function writeRunRecord(value: string | null): void {
  try {
    const store = runStore();
    if (value === null) store?.removeItem(KEYS.runInFlight);
    else store?.setItem(KEYS.runInFlight, value);
  } catch {
    /* dropped: a run goes unrecorded */
  }
}

/// The lock a page holds while its run is recorded, named by the run's id:
/// a duplicated tab finds the record in its copy of the session storage
/// but the lock held, since the run goes on in the original tab.
export function runLockName(runId: string): string {
  return `nightloom.run.${runId}`;
}
