// The "Help" dialog: four tabs (getting started, what it does, what the
// words mean, shortcuts), every text from the help.* entries of the text
// table.

import { h } from "./dom";
import { giveBackFocus, takeFocus } from "./focus";

type Translate = (key: string, vars?: Record<string, string | number>) => string;

export type HelpTab = "start" | "stages" | "terms" | "shortcuts";
export const HELP_TABS: readonly HelpTab[] = ["start", "stages", "terms", "shortcuts"];

export const START_STEPS = ["choose", "drop", "review", "process"] as const;
export const START_NOTES = ["privacy", "originals"] as const;
export const STAGES = ["measure", "calibrate", "align", "integrate", "gradient", "colour", "sharpen"] as const;
export const TERMS = ["fwhm", "eccentricity", "integration", "stacking", "drizzle", "deconvolution", "stretch", "starless", "lucky"] as const;
/// Shortcut rows: the key's label (a text-table key, or the key itself when
/// it needs no words) and what it does.
export const SHORTCUTS: readonly { key: string; label: string | null }[] = [
  { key: "scroll", label: null },
  { key: "drag", label: null },
  { key: "doubleClick", label: null },
  { key: "arrows", label: null },
  { key: "esc", label: "Esc" },
  { key: "fit", label: null },
  { key: "zoom", label: "+ / −" },
];

/// Every help.* key the dialog reads (the text tables carry each one).
export function helpKeys(): string[] {
  return [
    "help.title", ...HELP_TABS.map((tab) => `help.tab.${tab}`),
    ...START_STEPS.flatMap((s) => [`help.start.${s}.title`, `help.start.${s}.body`]),
    ...START_NOTES.map((n) => `help.start.${n}`),
    "help.stages.lede", ...STAGES.flatMap((s) => [`help.stages.${s}.title`, `help.stages.${s}.body`]),
    "help.terms.lede", ...TERMS.flatMap((s) => [`help.terms.${s}.term`, `help.terms.${s}.meaning`]),
    ...SHORTCUTS.flatMap((s) => (s.label ? [`help.keys.${s.key}.does`] : [`help.keys.${s.key}`, `help.keys.${s.key}.does`])),
    "help.keys.note",
  ];
}

export function helpPanel(tab: HelpTab, t: Translate): HTMLElement {
  switch (tab) {
    case "start":
      return h("div", { class: "help-panel", id: "help-panel-start" },
        h("ol", { class: "help-steps" }, START_STEPS.map((s) =>
          h("li", null, h("strong", null, t(`help.start.${s}.title`)), h("p", null, t(`help.start.${s}.body`))))),
        START_NOTES.map((n) => h("p", { class: "hint" }, t(`help.start.${n}`))));
    case "stages":
      return h("div", { class: "help-panel", id: "help-panel-stages" },
        h("p", { class: "lede" }, t("help.stages.lede")),
        h("ol", { class: "help-stages" }, STAGES.map((s) =>
          h("li", null, h("strong", null, t(`help.stages.${s}.title`)), h("p", null, t(`help.stages.${s}.body`))))));
    case "terms":
      return h("div", { class: "help-panel", id: "help-panel-terms" },
        h("p", { class: "lede" }, t("help.terms.lede")),
        h("dl", { class: "help-terms" }, TERMS.map((s) =>
          [h("dt", null, t(`help.terms.${s}.term`)), h("dd", null, t(`help.terms.${s}.meaning`))])));
    case "shortcuts":
      return h("div", { class: "help-panel", id: "help-panel-shortcuts" },
        h("table", { class: "help-keys" }, h("tbody", null, SHORTCUTS.map((s) =>
          h("tr", null, h("th", { scope: "row" }, h("kbd", null, s.label ?? t(`help.keys.${s.key}`))),
            h("td", null, t(`help.keys.${s.key}.does`)))))),
        h("p", { class: "hint" }, t("help.keys.note")));
  }
}

/// The dialog's body on `tab`, with its tab row; `choose` switches tabs.
export function helpBody(tab: HelpTab, t: Translate, choose: (tab: HelpTab) => void): HTMLElement {
  return h("div", { class: "help" },
    h("div", { class: "tabs", role: "tablist" }, HELP_TABS.map((x) =>
      h("button", {
        type: "button", role: "tab", id: `help-tab-${x}`, class: x === tab ? "tab active" : "tab",
        "aria-selected": x === tab ? "true" : "false", onclick: () => choose(x),
      }, t(`help.tab.${x}`)))),
    helpPanel(tab, t));
}

/// Opens (or moves the open dialog to) `tab`.
export function showHelp(tab: HelpTab, t: Translate): HTMLElement {
  const already = document.getElementById("help-overlay");
  already?.remove();
  if (!already) takeFocus();
  const root = h("div", { class: "overlay", id: "help-overlay" });
  const onKey = (e: KeyboardEvent) => { if (e.key === "Escape") close(); };
  const close = () => {
    root.remove();
    document.removeEventListener("keydown", onKey);
    giveBackFocus();
  };
  document.addEventListener("keydown", onKey);
  const draw = (current: HelpTab) => {
    root.replaceChildren(h("div", { class: "dialog", role: "dialog", "aria-modal": "true", id: "help-dialog" },
      h("div", { class: "dialog-head" }, h("h2", null, t("help.title")),
        h("button", { type: "button", class: "close", id: "help-close", onclick: close }, t("common.close"))),
      h("div", { class: "dialog-body" }, helpBody(current, t, draw))));
    // The dialog holds the focus on its tab row, also across a switch of tab.
    if (root.isConnected) document.getElementById(`help-tab-${current}`)?.focus();
  };
  draw(tab);
  document.body.appendChild(root);
  document.getElementById(`help-tab-${tab}`)?.focus();
  return root;
}
