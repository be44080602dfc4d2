// The Export side: preset and format, the written size, the quality
// report, the caption mark, the date-and-time caption and observer
// initials for solar-system sessions, saving the picture, the stacked
// master or everything, and the rating strip.
import { bridge } from "../bridge";
import { h } from "../dom";
import { t, tn, tr } from "../i18n_runtime";
import { state } from "../state";
import { readSetting, writeSetting } from "../storage";
import {
  cameraSizeEdge, cleanInitials, EXTENSION, FORMATS, fileStem, integrationMinutes, LOSSLESS, outputSize, presetById, PRESETS,
  sanitizeStem, solarCaptionLines, type Format, type PresetId,
} from "./export";
import { rememberDonated } from "../donations";
import { annotationsForExport } from "./annotate_view";
import { en, enhancedPicture, enhanceReport } from "./enhance_view";
import { runFinished } from "../page_reports";
import { button, errorText, isPlanetary, result, rerender, targetName } from "./view";
import { cameraLongSide, planetaryAnalysisExists, solarFilterName } from "./planetary_view";

type Corner = "topLeft" | "topRight" | "bottomLeft" | "bottomRight";
interface Signature { text: string; corner: Corner | "bottomCentre"; scale: number; opacity: number; logo: string | null; integration: boolean }
const SIGNATURE_KEY = "nightloom.signature";
const INITIALS_KEY = "nightloom.observer-initials";

function loadSignature(): Signature {
  const d: Signature = { text: "", corner: "bottomLeft", scale: 1, opacity: 0.85, logo: null, integration: false };
  try {
    const raw = JSON.parse(readSetting(SIGNATURE_KEY) ?? "null") as Partial<Signature> | null;
    if (!raw || typeof raw !== "object") return d;
    const num = (v: unknown, lo: number, hi: number, dflt: number) => (typeof v === "number" && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : dflt);
    return {
      text: typeof raw.text === "string" ? raw.text : d.text,
      corner: ["topLeft", "topRight", "bottomLeft", "bottomRight", "bottomCentre"].includes(raw.corner as string) ? raw.corner as Corner : d.corner,
      scale: num(raw.scale, 0.5, 2, d.scale), opacity: num(raw.opacity, 0.1, 1, d.opacity),
      logo: typeof raw.logo === "string" ? raw.logo : null, integration: raw.integration === true,
    };
  } catch {
    return d; // a corrupt stored caption gives the defaults
  }
}

export const ex = {
  preset: "maximumQuality" as PresetId,
  format: "tiff" as Format,
  twice: true,
  report: { lossless: true, lossy: false },
  saving: false,
  message: null as null | { tone: "good" | "bad"; text: string },
  rated: false,
  saved: false,
  rating: null as number | null,
  solarCaption: false,
  solarCorner: "topLeft" as Corner,
  facts: null as null | { timeUt?: string; filter?: string; telescope?: string; camera?: string; framesStacked?: number },
  factsFor: "",
  factsFailed: false,
  donation: { step: "offer", preview: null } as Donation,
};

// The manual session donation: offered, then what would be sent with
// "Send it", then sent or failed; a failed preview removes the offer.
interface DonationPreview { width: number; height: number; stackMb: number; frames: number }
type Donation = { step: "offer" | "asking" | "preview" | "sending" | "sent" | "failed" | "gone"; preview: DonationPreview | null };

export function exportSideReset(): void {
  Object.assign(ex, { preset: "maximumQuality", format: "tiff", twice: true, report: { lossless: true, lossy: false },
    saving: false, message: null, saved: false, rating: null, solarCaption: false, facts: null, factsFor: "", factsFailed: false,
    donation: { step: "offer", preview: null } });
}

function writeSignature(s: Signature): void {
  writeSetting(SIGNATURE_KEY, JSON.stringify(s));
}

function currentSize(twice = ex.twice) {
  const r = result()!;
  const p = presetById(ex.preset);
  const width = r.width ?? state.analysis?.width ?? 1;
  const height = r.height ?? state.analysis?.height ?? 1;
  // A FITS master is written at the picture's own size: no preset edge,
  // camera size or doubling applies to it, so none is shown or sent.
  if (ex.format === "fits") return { ...outputSize(width, height, null, null, false), twiceOffered: false };
  return outputSize(width, height, cameraLongSide(), p.maxEdge, twice);
}

/// The edge an outcome report's picture is made at: the finished picture at
/// the camera's resolution (null when it is written at its own size).
export function reportPictureEdge(): number | null {
  const r = result();
  if (!r) return null;
  return cameraSizeEdge(r.width ?? state.analysis?.width ?? 1, r.height ?? state.analysis?.height ?? 1, cameraLongSide());
}

function framesLine(): string | null {
  const r = result()!;
  if (!(r.framesStacked > 0)) return null;
  const seconds = r.totalExposureSec ?? state.analysis?.totalExposureSec ?? 0;
  // Without exposure times (a planetary video says none) the integration is
  // unknown: the line gives the frames alone rather than a made-up minute.
  if (!(seconds > 0)) return t("export.solar.frames", { n: r.framesStacked });
  return t("export.caption.line", { frames: r.framesStacked, minutes: integrationMinutes(seconds) });
}

function mark(sig: Signature): Record<string, unknown> | null {
  if (!sig.text.trim() && !sig.logo) return null;
  const line = sig.integration ? framesLine() : null;
  return { text: sig.text.trim(), secondLine: line, corner: sig.corner, scale: sig.scale, opacity: sig.opacity, logo: sig.logo };
}

function solarMark(): Record<string, unknown> | null {
  if (!ex.solarCaption || !ex.facts) return null;
  const lines = solarCaptionLines(ex.facts, solarFilterName, (n) => t("export.solar.frames", { n }));
  if (!lines) return null;
  return { text: lines.text, secondLine: lines.secondLine, corner: ex.solarCorner, scale: 1, opacity: 0.9, logo: null };
}

async function fetchFacts(): Promise<void> {
  const id = state.result?.sessionId ?? "";
  const key = `${id}:${state.result?.framesStacked}`;
  if (!planetaryAnalysisExists() || ex.factsFor === key) return;
  ex.factsFor = key;
  try {
    ex.facts = await bridge.call("solar_caption_facts", { sessionId: id });
  } catch {
    ex.factsFailed = true;
  }
  rerender();
}

async function winjuposStem(): Promise<string | null> {
  if (!planetaryAnalysisExists()) return null;
  try {
    const stem = await bridge.call<string | null>("winjupos_name", { sessionId: state.result!.sessionId, initials: readSetting(INITIALS_KEY) ?? "" });
    return typeof stem === "string" && stem ? stem : null;
  } catch {
    return null;
  }
}

async function chooseSave(defaultPath: string, filter: string, extension: string): Promise<string | null> {
  try {
    return await bridge.call<string | null>("choose_save", { options: { defaultPath, filters: [{ name: filter, extensions: [extension] }] } });
  } catch {
    window.alert(t("app.chooserFailed"));
    return null;
  }
}

/// The save buttons are disabled while a save runs, so the focus leaves
/// them; once it is done it goes back to the one that saved rather than to
/// whatever the rebuilt panel offers first (the rating, the donation).
function refocusAfterSave(id: string): void {
  const again = document.getElementById(id);
  if (again && !(again as HTMLButtonElement).disabled) again.focus();
}

async function save(source: "processed" | "stacked"): Promise<void> {
  const format = ex.format;
  const stem = fileStem(await winjuposStem(), targetName(), state.activeLook, source === "stacked");
  const path = await chooseSave(`${stem}.${EXTENSION[format]}`, t(`export.format.${format}`), EXTENSION[format]);
  if (!path) return;
  ex.saving = true;
  ex.message = null;
  rerender();
  const size = currentSize();
  const request: Record<string, unknown> = {
    sessionId: state.result!.sessionId, style: state.activeLook, path, preset: "custom", format,
    quality: presetById(ex.preset).quality, source, watermark: mark(loadSignature()), annotations: annotationsForExport(),
    report: LOSSLESS[format] ? ex.report.lossless : ex.report.lossy,
    solarCaption: source === "processed" && planetaryAnalysisExists() ? solarMark() : null,
  };
  if (size.maxEdge !== undefined) request.maxEdge = size.maxEdge;
  if (size.upscale) request.upscale = size.upscale;
  // An enhanced picture on show is what a processed export writes.
  const enhanced = enhancedPicture() !== null;
  const writesEnhanced = enhanced && source === "processed";
  const reported = (ok: boolean, error: unknown) => runFinished({
    kind: "export", ok, error, durationMs: 0, frames: state.result?.framesStacked ?? 0, options: {
      preset: ex.preset, format, quality: request.quality, maxEdge: request.maxEdge ?? null, source, style: state.activeLook,
      width: size.shownWidth, height: size.shownHeight, watermark: request.watermark !== null,
      annotations: request.annotations !== null && request.annotations !== undefined, report: request.report === true,
      solarCaption: request.solarCaption !== null,
      enhance: enhanceReport(en.stats, enhanced ? (writesEnhanced ? "ai" : "yours") : null),
    },
  });
  try {
    const written = await bridge.call<string>(writesEnhanced ? "export_ai_enhance" : "export_image", { request });
    ex.message = { tone: "good", text: t("export.saved", { path: written || path }) };
    ex.saved = true;
    state.unsaved = false;
    if (enhanced) {
      bridge.call("ai_enhance_report", { sessionId: request.sessionId, choice: writesEnhanced ? "ai" : "yours" }).catch(() => undefined);
    }
    reported(true, null);
  } catch (e) {
    ex.message = { tone: "bad", text: t("export.failed", { error: errorText(e) }) };
    reported(false, e);
  } finally {
    ex.saving = false;
    rerender();
    refocusAfterSave(source === "stacked" ? "save-stacked" : "save-picture");
  }
}

async function saveEverything(): Promise<void> {
  let dirs: string[] | null = null;
  try {
    dirs = await bridge.call<string[] | null>("choose_open", { options: { directory: true, title: t("export.chooseFolder") } });
  } catch {
    window.alert(t("app.chooserFailed"));
    return;
  }
  const dir = dirs?.[0];
  if (!dir) return;
  ex.saving = true;
  ex.message = null;
  rerender();
  try {
    const stem = (await winjuposStem()) ?? sanitizeStem(targetName());
    const written = await bridge.call<string[]>("export_everything", { sessionId: state.result!.sessionId, style: state.activeLook, dir, stem });
    ex.message = { tone: "good", text: tn("export.everything.saved", written?.length ?? 0, { path: dir }) };
    ex.saved = true;
    state.unsaved = false;
  } catch (e) {
    ex.message = { tone: "bad", text: t("export.failed", { error: errorText(e) }) };
  } finally {
    ex.saving = false;
    rerender();
    refocusAfterSave("save-everything");
  }
}

async function chooseLogo(): Promise<void> {
  let paths: string[] | null = null;
  try {
    paths = await bridge.call<string[] | null>("choose_open", { options: { filters: [{ name: "PNG, JPEG", extensions: ["png", "jpg", "jpeg"] }] } });
  } catch {
    window.alert(t("app.chooserFailed"));
    return;
  }
  if (!paths?.[0]) return;
  writeSignature({ ...loadSignature(), logo: paths[0] });
  rerender();
}

function captionBlock(): HTMLElement {
  const sig = loadSignature();
  const set = (patch: Partial<Signature>, rebuild = true) => { writeSignature({ ...loadSignature(), ...patch }); if (rebuild) rerender(); };
  const line = framesLine();
  const corners: Corner[] = ["topLeft", "topRight", "bottomLeft", "bottomRight"];
  const preview = afterUrl();
  return h("div", { class: "caption-block" },
    h("label", null, h("span", null, t("export.caption.title")),
      h("input", { type: "text", id: "caption-text", value: sig.text, placeholder: t("export.caption.placeholder"),
        oninput: (e: Event) => {
          set({ text: (e.target as HTMLInputElement).value }, false);
          const p = document.getElementById("caption-preview-text");
          if (p) p.textContent = (e.target as HTMLInputElement).value;
        }, onchange: () => rerender() })),
    h("div", { class: "chips" }, corners.map((c) => button(t(`export.corner.${c}`), () => set({ corner: c }),
      { class: sig.corner === c ? "active" : "", dataset: { corner: c } }))),
    h("label", { class: "slider-row" }, h("span", null, t("export.caption.size")),
      h("input", { type: "range", min: 0.5, max: 2, step: 0.1, value: String(sig.scale), onchange: (e: Event) => set({ scale: Number((e.target as HTMLInputElement).value) }) }),
      h("span", { class: "value" }, `${tr().number(sig.scale, 1)}×`)),
    h("label", { class: "slider-row" }, h("span", null, t("export.caption.opacity")),
      h("input", { type: "range", min: 0.1, max: 1, step: 0.05, value: String(sig.opacity), onchange: (e: Event) => set({ opacity: Number((e.target as HTMLInputElement).value) }) }),
      h("span", { class: "value" }, tr().percent(sig.opacity))),
    h("div", { class: "chips" }, button(t("export.caption.logo"), chooseLogo, { id: "caption-logo" }),
      sig.logo ? [h("span", { class: "path" }, sig.logo), button(t("common.remove"), () => set({ logo: null }))] : null),
    line ? h("label", { class: "check" }, h("input", { type: "checkbox", checked: sig.integration, onchange: (e: Event) => set({ integration: (e.target as HTMLInputElement).checked }) }),
      t("export.caption.integration", { line })) : null,
    preview && (sig.text.trim() || sig.logo) ? h("div", { class: `caption-preview corner-${sig.corner}` },
      h("img", { src: preview, alt: "" }),
      h("div", { class: "caption-mark", style: { opacity: String(sig.opacity), fontSize: `${(100 / 44) * sig.scale}cqw` } },
        h("span", { id: "caption-preview-text" }, sig.text),
        sig.integration && line ? h("small", null, line) : null)) : null);
}

const afterUrl = () => state.previews[state.activeLook] ?? Object.values(state.previews)[0] ?? null;

function solarBlock(): HTMLElement | null {
  if (!planetaryAnalysisExists()) return null;
  void fetchFacts();
  const initials = readSetting(INITIALS_KEY) ?? "";
  return h("div", { class: "solar-block" },
    ex.facts && !ex.factsFailed ? [
      h("label", { class: "check" }, h("input", { type: "checkbox", id: "solar-caption", checked: ex.solarCaption,
        onchange: (e: Event) => { ex.solarCaption = (e.target as HTMLInputElement).checked; rerender(); } }), t("export.solar.caption")),
      ex.solarCaption ? h("div", { class: "chips" }, (["topLeft", "topRight", "bottomLeft", "bottomRight"] as Corner[]).map((c) =>
        button(t(`export.corner.${c}`), () => { ex.solarCorner = c; rerender(); }, { class: ex.solarCorner === c ? "active" : "" }))) : null,
    ] : null,
    h("label", null, h("span", null, t("export.initials")),
      h("input", { type: "text", id: "observer-initials", maxlength: 16, value: initials,
        // Stored at every keystroke, so a rebuild of the panel while typing
        // (the caption facts arriving) loses nothing; the field shows the
        // cleaned text once it is left.
        oninput: (e: Event) => writeSetting(INITIALS_KEY, cleanInitials((e.target as HTMLInputElement).value)),
        onchange: (e: Event) => {
          const clean = cleanInitials((e.target as HTMLInputElement).value);
          writeSetting(INITIALS_KEY, clean);
          (e.target as HTMLInputElement).value = clean;
        } })));
}

export function exportPanel(): HTMLElement {
  const r = result()!;
  const size = currentSize();
  const lossless = LOSSLESS[ex.format];
  const reportOn = lossless ? ex.report.lossless : ex.report.lossy;
  const frames = r.framesStacked;
  const flags = [size.flag === "camera" ? t("export.flag.camera") : size.flag === "resized"
    ? t("export.flag.resized", { width: String(r.width ?? 0), height: String(r.height ?? 0) }) : size.twiceFlag ? null : t("export.flag.full"),
  size.twiceFlag ? t("export.flag.twice") : null].filter((x): x is string => !!x);
  return h("div", { class: "export-panel", id: "export-panel" },
    h("p", { class: "sub" }, t("export.resultLine", { width: String(r.width ?? 0), height: String(r.height ?? 0), frames })),
    h("div", { class: "presets", role: "radiogroup" }, PRESETS.map((p) => button(
      [h("strong", null, t(`export.preset.${p.id}`)), h("small", null, t(`export.preset.${p.id}.blurb`))],
      () => { ex.preset = p.id; ex.format = p.format; rerender(); },
      { class: ex.preset === p.id ? "active" : "", dataset: { preset: p.id }, role: "radio", "aria-checked": String(ex.preset === p.id) }))),
    h("div", { class: "chips formats" }, FORMATS.map((f) => button(t(`export.format.${f}`), () => { ex.format = f; rerender(); },
      { class: ex.format === f ? "active" : "", dataset: { format: f }, title: t(`export.format.${f}.note`) }))),
    h("p", { class: "size-line", id: "export-size" }, `${size.shownWidth} × ${size.shownHeight}`, " · ", t(`export.format.${ex.format}.note`),
      flags.map((f) => h("span", { class: "pill" }, f))),
    size.twiceOffered ? h("label", { class: "check" }, h("input", { type: "checkbox", id: "twice", checked: ex.twice,
      onchange: (e: Event) => { ex.twice = (e.target as HTMLInputElement).checked; rerender(); } }),
    h("span", null, h("strong", null, t("export.twice")), " ", h("small", null, t("export.twiceBlurb", {
      // Pixel counts read as plain digits, without grouping.
      width: String(size.width), height: String(size.height),
      width2: String(currentSize(true).shownWidth), height2: String(currentSize(true).shownHeight) })))) : null,
    h("label", { class: "check" }, h("input", { type: "checkbox", id: "quality-report", checked: reportOn,
      onchange: (e: Event) => { const on = (e.target as HTMLInputElement).checked; if (lossless) ex.report.lossless = on; else ex.report.lossy = on; } }),
    t("export.report")),
    ex.format === "jpeg" ? h("p", { class: "note warn", id: "jpeg-warning" }, t("export.jpegWarning")) : null,
    captionBlock(),
    solarBlock(),
    h("div", { class: "save-buttons" },
      button(ex.saving ? t("export.saving") : t("export.save", { format: t(`export.format.${ex.format}`) }), () => save("processed"),
        { id: "save-picture", class: "primary", disabled: ex.saving, "data-autofocus": "" }),
      button(t("export.saveStacked"), () => save("stacked"), { id: "save-stacked", disabled: ex.saving }),
      button(t("export.everything"), saveEverything, { id: "save-everything", disabled: ex.saving })),
    isPlanetary() ? null : h("p", { class: "sub" }, t("export.everything.hint")),
    ex.message ? h("p", { class: `note ${ex.message.tone}`, id: "export-message", role: "status" }, ex.message.text) : null,
    ex.saved ? ratingStrip() : null,
    donationBlock());
}

async function previewDonation(): Promise<void> {
  const id = state.result?.sessionId ?? "";
  ex.donation = { step: "asking", preview: null };
  rerender();
  try {
    const p = await bridge.call<DonationPreview>("donation_preview", { sessionId: id });
    if (id !== state.result?.sessionId) return;
    ex.donation = p && [p.width, p.height, p.stackMb, p.frames].every(Number.isFinite)
      ? { step: "preview", preview: p } : { step: "gone", preview: null };
  } catch {
    ex.donation = { step: "gone", preview: null };
  }
  rerender();
}

async function sendDonation(): Promise<void> {
  const id = state.result?.sessionId ?? "";
  ex.donation = { ...ex.donation, step: "sending" };
  rerender();
  try {
    await bridge.call("donate_session", { sessionId: id, style: state.activeLook, kind: null });
    rememberDonated(id);
    ex.donation = { ...ex.donation, step: "sent" };
  } catch {
    ex.donation = { ...ex.donation, step: "failed" };
  }
  rerender();
}

function donationBlock(): HTMLElement | null {
  const d = ex.donation;
  if (d.step === "gone") return null;
  const p = d.preview;
  return h("div", { class: "donation", id: "donation", dataset: { step: d.step } },
    d.step === "offer" || d.step === "asking"
      ? button(t("donation.give"), previewDonation, { id: "donate", disabled: d.step === "asking" }) : null,
    p && d.step !== "offer" ? h("p", { class: "sub", id: "donation-preview" }, t("donation.preview", {
      width: String(p.width), height: String(p.height), mb: tr().number(Math.round(p.stackMb)), frames: tr().number(p.frames) })) : null,
    d.step === "preview" || d.step === "sending" || d.step === "failed"
      ? button(t("donation.send"), sendDonation, { id: "donate-send", class: "primary", disabled: d.step === "sending" }) : null,
    d.step === "sent" ? h("p", { class: "note good", id: "donation-status", role: "status" }, t("donation.sent")) : null,
    d.step === "failed" ? h("p", { class: "note bad", id: "donation-status", role: "status" }, t("donation.failed")) : null);
}

function ratingStrip(): HTMLElement {
  return h("div", { class: "rating", id: "rating" }, h("span", null, t("export.rating.ask")),
    [1, 2, 3, 4, 5].map((n) => button(n <= (ex.rating ?? 0) ? "★" : "☆", () => {
      ex.rating = n;
      bridge.call("open_feedback_page", { rating: n }).catch(() => undefined);
      rerender();
    }, { "aria-label": tn("export.rating.star", n), dataset: { star: n } })),
    ex.rating ? h("p", { class: "sub" }, t("export.rating.thanks")) : null);
}
