// The gift card: a printable 1400 × 1900 artwork composed by the page
// around the active look (fetched at 1800 px), lettered in DejaVu Serif,
// and saved through the back end as a PNG.
import { bridge } from "../bridge";
import { h } from "../dom";
import { t, tn, tr } from "../i18n_runtime";
import { state } from "../state";
import { giftFileName, giftTitle } from "./export";
import { button, errorText, openDialog, overlayDialog, rerender, result, ws } from "./view";

export const GIFT_WIDTH = 1400;
export const GIFT_HEIGHT = 1900;
export const OCCASIONS = ["birthday", "anniversary", "wedding", "graduation", "newBaby", "inMemory", "justBecause"] as const;
const SERIF = '"DejaVu Serif", serif';

const gift = {
  recipient: "",
  occasion: "birthday" as (typeof OCCASIONS)[number],
  date: "",
  title: null as string | null,      // null: follows the occasion and target
  message: null as string | null,    // null: the default message
  picture: null as HTMLImageElement | null,
  canvas: null as HTMLCanvasElement | null,
  status: null as null | { tone: "good" | "bad"; text: string },
  saving: false,
};

/// The title the card shows until the user edits it.
export function autoTitle(): string {
  const target = result()?.target ?? state.analysis?.target ?? null;
  const tt = giftTitle(gift.occasion, target ? { name: target.name, kind: target.kind } : null);
  const occasion = (o: "birthday" | "special") => t(o === "birthday" ? "gift.title.onBirthday" : "gift.title.onSpecialDay");
  switch (tt.kind) {
    case "night": return t("gift.title.night", { occasion: occasion(tt.occasion) });
    case "galaxy": return t("gift.title.galaxy");
    case "cluster": return t("gift.title.cluster", { occasion: occasion(tt.occasion) });
    case "named": return t("gift.title.named", { name: tt.name, occasion: occasion(tt.occasion) });
  }
}

export async function openGift(): Promise<void> {
  gift.status = null;
  gift.picture = null;
  if (gift.canvas) delete gift.canvas.dataset.drawn;
  openDialog("gift");
  try {
    const url = await bridge.call<string>("get_render", { sessionId: state.result!.sessionId, style: state.activeLook, maxEdge: 1800 });
    const img = new Image();
    img.src = url;
    await img.decode();
    gift.picture = img;
  } catch {
    gift.picture = null; // the card is drawn with an empty square
  }
  drawGift();
  // Whether the card holds the picture, for tests and assistive tools to follow.
  if (gift.canvas) gift.canvas.dataset.drawn = gift.picture ? "picture" : "empty";
}

/// Lines of at most `width` pixels, broken at spaces; a word wider than a
/// line (text without spaces, as in Japanese or Thai) breaks between
/// characters.
function wrap(g: CanvasRenderingContext2D, text: string, width: number): string[] {
  const lines: string[] = [];
  let line = "";
  const push = (piece: string, glue: string) => {
    const next = line ? `${line}${glue}${piece}` : piece;
    if (line && g.measureText(next).width > width) {
      lines.push(line);
      line = piece;
    } else line = next;
  };
  for (const word of text.split(/\s+/).filter((w) => w)) {
    if (g.measureText(word).width <= width) {
      push(word, " ");
      continue;
    }
    let first = true;
    for (const ch of Array.from(word)) {
      push(ch, first ? " " : "");
      first = false;
    }
  }
  if (line) lines.push(line);
  return lines;
}

function details(): string {
  const r = result();
  const name = r?.target?.name || state.analysis?.target?.name || t("gift.deepSkyField");
  const parts = [name];
  if (r?.framesStacked) parts.push(tn("gift.frames", r.framesStacked));
  const seconds = r?.totalExposureSec ?? state.analysis?.totalExposureSec ?? 0;
  if (seconds > 0) parts.push(tr().duration(seconds));
  return parts.join(" · ");
}

export function drawGift(): void {
  const c = gift.canvas ?? (gift.canvas = h("canvas", { id: "gift-canvas", width: GIFT_WIDTH, height: GIFT_HEIGHT, class: "gift-canvas" }));
  const g = c.getContext("2d");
  if (!g) return;
  const W = GIFT_WIDTH;
  const H = GIFT_HEIGHT;
  const grad = g.createLinearGradient(0, 0, 0, H);
  grad.addColorStop(0, "#080a12");
  grad.addColorStop(0.55, "#0b0e1a");
  grad.addColorStop(1, "#05060c");
  g.fillStyle = grad;
  g.fillRect(0, 0, W, H);
  g.strokeStyle = "rgba(255,255,255,0.16)";
  g.lineWidth = 2;
  g.strokeRect(46, 46, W - 92, H - 92);
  g.textAlign = "center";
  g.textBaseline = "alphabetic";
  g.fillStyle = "#f2efe6";
  const title = (gift.title ?? autoTitle()).toLocaleUpperCase();
  g.font = `600 ${title.length > 34 ? 44 : 56}px ${SERIF}`;
  wrap(g, title, 1180).forEach((line, i) => g.fillText(line, W / 2, 176 + i * 64));
  const side = 1140;
  const x0 = (W - side) / 2;
  const y0 = 300;
  g.fillStyle = "#000";
  g.fillRect(x0, y0, side, side);
  const img = gift.picture;
  if (img && img.naturalWidth > 0 && img.naturalHeight > 0) {
    const s = Math.min(side / img.naturalWidth, side / img.naturalHeight);
    const w = img.naturalWidth * s;
    const hh = img.naturalHeight * s;
    g.drawImage(img, x0 + (side - w) / 2, y0 + (side - hh) / 2, w, hh);
  }
  g.strokeStyle = "rgba(255,255,255,0.28)";
  g.lineWidth = 3;
  g.strokeRect(x0, y0, side, side);
  const below = y0 + side;
  g.fillStyle = "rgba(242,239,230,0.75)";
  g.font = `24px ${SERIF}`;
  g.fillText(`${t("gift.realImage")} · ${details()}`, W / 2, below + 46);
  let y = below + 132;
  g.font = `22px ${SERIF}`;
  g.fillStyle = "rgba(242,239,230,0.6)";
  g.fillText(t("gift.capturedFor"), W / 2, y);
  y += 70;
  g.fillStyle = "#f2efe6";
  g.font = `62px ${SERIF}`;
  g.fillText(gift.recipient || " ", W / 2, y);
  y += 48;
  if (gift.date) {
    g.font = `26px ${SERIF}`;
    g.fillStyle = "rgba(242,239,230,0.75)";
    g.fillText(gift.date, W / 2, y);
    y += 44;
  }
  const message = gift.message ?? t("gift.defaultMessage");
  if (message.trim()) {
    g.font = `italic 30px ${SERIF}`;
    g.fillStyle = "#e9e4d6";
    wrap(g, `“${message.trim()}”`, 1080).forEach((line, i) => g.fillText(line, W / 2, y + i * 40));
  }
  g.font = `18px ${SERIF}`;
  g.fillStyle = "rgba(242,239,230,0.5)";
  g.fillText(t("gift.footer1"), W / 2, H - 92);
  g.fillText(t("gift.footer2"), W / 2, H - 62);
}

async function saveArtwork(): Promise<void> {
  let path: string | null = null;
  try {
    path = await bridge.call<string | null>("choose_save", { options: { defaultPath: giftFileName(gift.recipient), filters: [{ name: "PNG", extensions: ["png"] }] } });
  } catch {
    window.alert(t("app.chooserFailed"));
    return;
  }
  if (!path || !gift.canvas) return;
  gift.saving = true;
  rerender();
  try {
    drawGift();
    const written = await bridge.call<string>("save_data_url", { sessionId: state.result!.sessionId, path, dataUrl: gift.canvas.toDataURL("image/png") });
    gift.status = { tone: "good", text: t("export.saved", { path: written || path }) };
  } catch (e) {
    gift.status = { tone: "bad", text: t("gift.couldNotSave", { error: errorText(e) }) };
  } finally {
    gift.saving = false;
    rerender();
  }
}

function field(label: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", null, label), input);
}

export function giftDialog(): HTMLElement | null {
  if (ws.dialog !== "gift") return null;
  const redraw = () => drawGift();
  const text = (key: "recipient" | "date", placeholder?: string) => h("input", { type: "text", value: gift[key], placeholder, dataset: { gift: key },
    oninput: (e: Event) => { gift[key] = (e.target as HTMLInputElement).value; redraw(); } });
  if (!gift.canvas) drawGift();
  const form = h("div", { class: "gift-form" },
    field(t("gift.recipient"), text("recipient")),
    field(t("gift.occasion"), h("select", { dataset: { gift: "occasion" }, onchange: (e: Event) => {
      gift.occasion = (e.target as HTMLSelectElement).value as typeof gift.occasion;
      rerender();
      redraw();
    } }, OCCASIONS.map((o) => h("option", { value: o, selected: o === gift.occasion }, t(`gift.occasion.${o}`))))),
    field(t("gift.date"), text("date", t("gift.datePlaceholder"))),
    field(t("gift.titleField"), h("input", { type: "text", value: gift.title ?? autoTitle(), dataset: { gift: "title" },
      oninput: (e: Event) => { gift.title = (e.target as HTMLInputElement).value; redraw(); } })),
    field(t("gift.message"), h("textarea", { dataset: { gift: "message" },
      oninput: (e: Event) => { gift.message = (e.target as HTMLTextAreaElement).value; redraw(); } }, gift.message ?? t("gift.defaultMessage"))),
    gift.status ? h("p", { class: `note ${gift.status.tone}`, id: "gift-status", role: "status" }, gift.status.text) : null);
  return overlayDialog(t("gift.create"), h("div", { class: "gift" }, h("div", { class: "gift-preview" }, gift.canvas), form),
    [h("span", { class: "sub" }, t("gift.footer", { width: String(GIFT_WIDTH), height: String(GIFT_HEIGHT) })),
      button(gift.saving ? t("export.saving") : t("gift.save"), saveArtwork, { id: "gift-save", class: "primary", disabled: gift.saving })],
    "gift-dialog");
}
