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
