// Hint cards and collapsible sections: small pieces of the page whose state
// the user sets once and the page remembers in local storage.
//   - a hint card ("compare-slider", "frame-table") shows a title, a text and
//     "Got it"; once dismissed it never comes back;
//   - a collapsible section shows a switch and its title, and its body only
//     while the switch is on; every section starts off except "ai-enhance".
import { h, type Child } from "./dom";
import { t } from "./i18n_runtime";
import { KEYS, readSetting, writeSetting } from "./storage";

export const HINTS = ["compare-slider", "frame-table"] as const;
export type HintId = (typeof HINTS)[number];

export const SECTIONS = ["ai-enhance", "style", "sharpening", "advanced", "cast", "frame", "finishing", "video"] as const;
export type SectionId = (typeof SECTIONS)[number];

export function hintDismissed(id: HintId): boolean {
  return readSetting(KEYS.hint(id)) === "1";
}

export function dismissHint(id: HintId): void {
  writeSetting(KEYS.hint(id), "1");
}

/// "1" and "0" are the stored answers; anything else (or nothing, or a
/// storage that cannot be read) gives the section's default.
export function sectionOn(id: SectionId): boolean {
  const stored = readSetting(KEYS.editSection(id));
  if (stored === "1") return true;
  if (stored === "0") return false;
  return id === "ai-enhance";
}

export function setSectionOn(id: SectionId, on: boolean): void {
  writeSetting(KEYS.editSection(id), on ? "1" : "0");
}

/// The hint card, or null once it was dismissed. `changed` re-renders.
export function hintCard(id: HintId, title: string, body: string, changed: () => void): HTMLElement | null {
  if (hintDismissed(id)) return null;
  return h("div", { class: "hint-card", dataset: { hint: id } },
    h("strong", null, title), h("p", null, body),
    h("button", { type: "button", onclick: () => { dismissHint(id); changed(); } }, t("common.gotIt")));
}

/// A section with its switch; `body` is built only while the switch is on.
export function collapsibleSection(id: SectionId, title: string, body: () => Child, changed: () => void): HTMLElement {
  const on = sectionOn(id);
  return h("section", { class: `collapsible${on ? " on" : ""}`, dataset: { section: id } },
    h("label", { class: "switch" },
      h("input", { type: "checkbox", role: "switch", checked: on,
        onchange: (e: Event) => { setSectionOn(id, (e.target as HTMLInputElement).checked); changed(); } }),
      h("span", { class: "title" }, title)),
    on ? h("div", { class: "section-body" }, body()) : null);
}
