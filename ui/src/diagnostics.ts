// The diagnostic report: a plain text about this machine, the open session,
// its result and the user's adjustments, with home folders shortened. It
// is read in the "Diagnostics" dialog (nothing is sent from there) and,
// scrubbed, travels with outcome notes.
//
// The inputs are the back end's replies as the page holds them; anything
// missing or of the wrong type reads as absent.

import { h } from "./dom";
import { dialogEntry, giveBackFocus, takeFocus } from "./focus";
import { shortenHomes } from "./reports";

type Translate = (key: string, vars?: Record<string, string | number>) => string;
type Loose = Record<string, unknown> | null | undefined;

export interface SystemFacts {
  version: string;
  platform: string;
  arch: string;
  threads: number | null;
}

export interface DiagnosticInput {
  generated: Date;
  /// null: the back end did not answer.
  system: SystemFacts | null;
  /// The automatic update check is on and the platform installs by itself.
  automaticUpdates: boolean;
  analysis: Loose;
  result: Loose;
  adjustments: Loose;
}

const UNREADABLE_LIMIT = 20;
const LEFT_OUT_LIMIT = 200;

const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const fixed = (v: unknown, digits: number) => (num(v) ?? 0).toFixed(digits);
const count = (v: unknown) => String(Math.max(0, Math.trunc(num(v) ?? 0)));

function section(lines: string[], title: string): void {
  lines.push("", title, "-".repeat(title.length));
}

function shortName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length > 2 ? `…/${parts.slice(-2).join("/")}` : path;
}

export function diagnosticReport(input: DiagnosticInput): string {
  const lines = ["NIGHTLOOM DIAGNOSTIC REPORT", `Generated ${input.generated.toISOString()}`];

  section(lines, "Application");
  const sys = input.system;
  if (sys) {
    lines.push(`Version    ${sys.version}`, `Platform   ${sys.platform} ${sys.arch}`, `Threads    ${sys.threads ?? "unknown"}`);
  } else {
    lines.push("Version    unavailable (the backend did not answer)");
  }
  lines.push(`update: ${input.automaticUpdates ? "auto" : "manual"}`);

  section(lines, "Session");
  const a = obj(input.analysis);
  if (!a) {
    lines.push("No session is open.");
  } else {
    const frames = arr(a.frames).map(obj).filter((f): f is Record<string, unknown> => f !== null);
    const unreadable = frames.filter((f) => typeof f.error === "string" && f.error !== "");
    const selected = frames.filter((f) => f.selected === true).length;
    const target = obj(a.target);
    lines.push(
      `Frames imported   ${num(a.totalFiles) ?? frames.length}`,
      `Frames selected   ${selected}`,
      `Frames unreadable ${unreadable.length}`,
      `Target            ${str(target?.name) ?? "not identified"}`,
      `Kind              ${str(target?.kind) ?? "unknown"}`,
      `Integration       ${Math.round(num(a.selectedExposureSec) ?? num(a.totalExposureSec) ?? 0)} s`,
    );
    const capture = obj(a.capture);
    if (capture) {
      const restoration = obj(capture.restoration);
      lines.push(
        `Capture           ${str(capture.summary) ?? ""}`,
        `Capture rule      ${str(capture.rule) ?? ""}: ${arr(capture.evidence).filter((e) => typeof e === "string").join("; ")}`,
        `Restoration       ${str(restoration?.text) ?? "not wanted"}`,
      );
    }
    if (unreadable.length) {
      lines.push("", "Unreadable frames:");
      for (const f of unreadable.slice(0, UNREADABLE_LIMIT)) lines.push(`  ${shortName(str(f.path) ?? str(f.fileName) ?? "")} - ${f.error as string}`);
      if (unreadable.length > UNREADABLE_LIMIT) lines.push(`  … and ${unreadable.length - UNREADABLE_LIMIT} more`);
    }
  }

  section(lines, "Result");
  const r = obj(input.result);
  if (!r) {
    lines.push("Nothing has been processed yet.");
  } else {
    lines.push(
      `Output        ${count(r.width)} x ${count(r.height)}`,
      `Stacked       ${count(r.framesStacked)}`,
      `Rejected      ${count(r.framesRejected)}`,
      `Reg failures  ${count(r.registrationFailures)}`,
      `Method        ${str(r.stackMethod) ?? ""} (${str(r.stackReason) ?? ""})`,
      `Pixels clipped ${((num(r.rejectedPixelFraction) ?? 0) * 100).toFixed(2)}%`,
      `Background    ${str(r.backgroundModel) ?? ""}, amplitude ${fixed(r.gradientAmplitude, 4)}`,
      `Colour        ${str(r.colorMethod) ?? ""}`,
      `Drizzle       ${r.drizzled === true ? "applied" : "not applied"}`,
      `Scene         ${str(r.scene) ?? ""}`,
    );
    if (obj(r.photometric)) lines.push(`Photometric   ${JSON.stringify(r.photometric)}`);
    const groups = arr(r.leftOutGroups).map(obj).filter((g): g is Record<string, unknown> => g !== null);
    if (groups.length) {
      const leftOut = arr(r.leftOut).map(obj).filter((f): f is Record<string, unknown> => f !== null);
      lines.push("", "Frames left out:");
      for (const g of groups) {
        lines.push(`  ${str(g.summary) ?? ""}.`);
        const members = leftOut.filter((f) => f.group === g.group);
        for (const f of members.slice(0, LEFT_OUT_LIMIT)) {
          lines.push(`    frame ${(num(f.index) ?? 0) + 1} file "${str(f.fileName) ?? ""}": ${str(f.reason) ?? ""}`);
        }
        if (members.length > LEFT_OUT_LIMIT) lines.push(`    and ${members.length - LEFT_OUT_LIMIT} more`);
      }
    }
  }

  section(lines, "Manual adjustments");
  const adjusted = Object.entries(obj(input.adjustments) ?? {}).filter(([, v]) => v !== null && v !== undefined);
  if (!adjusted.length) lines.push("All controls are on AUTO.");
  for (const [key, value] of adjusted) lines.push(`${key.padEnd(20)} ${JSON.stringify(value)}`);

  const tuning = obj(r?.tuning);
  if (tuning) {
    const m = obj(tuning.measurement) ?? {};
    section(lines, "Automatic tuning");
    lines.push(
      `sky fraction ${fixed(m.skyFraction, 3)}   object fraction ${fixed(m.objectFraction, 3)}`,
      `object SNR ${fixed(m.objectSnr, 2)} (median) ${fixed(m.brightSnr, 2)} (brightest)   dynamic range ${fixed(m.dynamicRange, 2)}`,
      `relative noise ${fixed(m.relativeNoise, 4)}   stars/Mpx ${fixed(m.starDensity, 1)}`,
      "",
    );
    for (const n of arr(tuning.notes).map(obj)) {
      if (n) lines.push(`${str(n.parameter) ?? ""}: ${fixed(n.from, 3)} -> ${fixed(n.to, 3)} - ${str(n.reason) ?? ""}`);
    }
  }
  const warnings = arr(r?.warnings).filter((w): w is string => typeof w === "string");
  if (warnings.length) {
    section(lines, "Warnings");
    for (const w of warnings) lines.push(`- ${w}`);
  }
  const log = arr(r?.log).filter((l): l is string => typeof l === "string");
  if (log.length) {
    section(lines, "Processing log");
    lines.push(...log);
  }
  return shortenHomes(lines.join("\n"));
}

// ---- the dialog ----------------------------------------------------------------

export const COPIED_FOR_MS = 2200;

/// The "Diagnostics" dialog's body: the report in a scrolling block, "Copy
/// report" (the button reads "Copied" for a moment) and the note that
/// nothing is sent.
export function diagnosticsBody(
  report: string,
  t: Translate,
  copy: (text: string) => Promise<void>,
  later: (f: () => void, ms: number) => unknown = setTimeout,
): HTMLElement {
  const button = h("button", { type: "button", id: "diagnostics-copy" }, t("diagnostics.copy"));
  button.addEventListener("click", () => {
    void copy(report).then(() => {
      button.textContent = t("diagnostics.copied");
      later(() => { button.textContent = t("diagnostics.copy"); }, COPIED_FOR_MS);
    }, () => undefined);
  });
  return h("div", { class: "diagnostics" },
    h("pre", { class: "diagnostic-report", id: "diagnostic-report", tabindex: "0" }, report),
    h("div", { class: "dialog-actions" }, button),
    h("p", { class: "hint" }, t("diagnostics.nothingSent")));
}

/// Opens the dialog over the page (in place of an open one); Close or Esc
/// removes it. It takes the focus as every dialog does (`dialogEntry`: the
/// report, which the keys then scroll) and gives it back to what had it
/// before when it closes.
export function showDiagnostics(report: string, t: Translate): HTMLElement {
  const already = document.getElementById("diagnostics-overlay");
  if (already) closeOpen?.(false);
  already?.remove();
  if (!already) takeFocus();
  const root = h("div", { class: "overlay", id: "diagnostics-overlay" });
  const onKey = (e: KeyboardEvent) => { if (e.key === "Escape") close(); };
  const close = (giveBack = true) => {
    if (!root.isConnected) return;
    root.remove();
    document.removeEventListener("keydown", onKey);
    closeOpen = null;
    if (giveBack) giveBackFocus();
  };
  closeOpen = close;
  document.addEventListener("keydown", onKey);
  const copy = (text: string) => navigator.clipboard.writeText(text);
  root.appendChild(h("div", { class: "dialog", role: "dialog", "aria-modal": "true", id: "diagnostics-dialog" },
    h("div", { class: "dialog-head" }, h("h2", null, t("diagnostics.title")),
      h("button", { type: "button", class: "close", id: "diagnostics-close", onclick: () => close() }, t("common.close"))),
    h("div", { class: "dialog-body" }, diagnosticsBody(report, t, copy))));
  document.body.appendChild(root);
  dialogEntry(root.querySelector<HTMLElement>("[role=dialog]")!).focus();
  return root;
}

/// Closes the open dialog; `false` keeps the noted focus for the dialog
/// that takes its place.
let closeOpen: ((giveBack?: boolean) => void) | null = null;
