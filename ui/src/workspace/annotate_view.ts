// The optional "Annotate" section (deep sky): identifying the objects in
// the field, the list of labels, and applying them to the viewer and every
// export. The overlay is drawn in the result's pixel space.
import { bridge } from "../bridge";
import { h } from "../dom";
import { t, tr } from "../i18n_runtime";
import { state } from "../state";
import { button, errorText, rerender, type FullResult } from "./view";

export interface Annotation {
  kind: "deepSky" | "star" | "grid"; label: string; sublabel: string | null; x: number; y: number; radius: number;
  minorRadius: number | null; angleDeg: number | null; priority?: number;
}
interface Reply { annotations: Annotation[]; note: string; fieldDeg: number; solution: { pixelScale: number } | null }

const an = {
  options: { deepSky: true, messier: true, ngc: true, ic: true, otherCatalogues: true, stars: true, starLimitMag: 7.5, maxLabels: 60, grid: false },
  reply: null as Reply | null,
  applied: false,
  busy: false,
  open: false,
  /// Why the last identification failed, shown under its button: the section
  /// sits low on the side, where the page's error note above the viewer is
  /// out of sight.
  error: null as string | null,
};

export function resetAnnotation(): void {
  an.reply = null;
  an.applied = false;
  an.busy = false;
  an.error = null;
}

export const annotationsForExport = () => (an.applied && an.reply ? an.reply.annotations : null);

async function identify(): Promise<void> {
  an.busy = true;
  an.error = null;
  rerender();
  try {
    const reply = await bridge.call<Reply>("annotate_image", { sessionId: state.result!.sessionId, options: { ...an.options } });
    an.reply = { ...reply, annotations: Array.isArray(reply?.annotations) ? reply.annotations : [] };
  } catch (e) {
    an.reply = null;
    an.applied = false;
    an.error = errorText(e);
  } finally {
    an.busy = false;
    rerender();
  }
}

function check(key: keyof typeof an.options, label: string): HTMLElement {
  return h("label", { class: "check" }, h("input", {
    type: "checkbox", checked: an.options[key] as boolean, dataset: { option: key },
    onchange: (e: Event) => {
      (an.options as Record<string, unknown>)[key] = (e.target as HTMLInputElement).checked;
      if (an.reply) void identify(); else rerender();
    },
  }), label);
}

export function annotateSection(): HTMLElement {
  // Optional and not remembered: a plain disclosure, open while in use.
  const body = () => {
    const r = an.reply;
    const deep = r ? r.annotations.filter((a) => a.kind === "deepSky") : [];
    return [
      button(an.busy ? t("annotation.solving") : t("annotation.identify"), identify, { id: "identify", disabled: an.busy }),
      an.error ? h("p", { class: "note bad", id: "annotation-error", role: "alert" }, an.error) : null,
      h("div", { class: "checks" }, check("deepSky", t("annotation.deepSky")),
        an.options.deepSky ? h("div", { class: "sub-checks" }, check("messier", "Messier"), check("ngc", "NGC"), check("ic", "IC"),
          check("otherCatalogues", t("annotation.other"))) : null,
        check("stars", t("annotation.stars")), check("grid", t("annotation.grid"))),
      r ? h("p", { class: "sub", id: "annotation-note" }, [r.note,
        Number.isFinite(r.fieldDeg) ? t("annotation.across", { deg: tr().number(r.fieldDeg, 2) }) : "",
        r.solution && Number.isFinite(r.solution.pixelScale) ? `${tr().number(r.solution.pixelScale, 2)}″/px` : ""].filter((s) => s).join(" · ")) : null,
      r ? h("ul", { class: "annotation-list", id: "annotation-list" }, deep.map((a) =>
        h("li", null, "• ", a.label, a.sublabel ? ` - ${a.sublabel}` : ""))) : null,
      r ? (an.applied
        ? [h("p", { class: "note good", id: "annotation-applied" }, t("annotation.applied")),
          button(t("annotation.remove"), () => { an.applied = false; rerender(); }, { id: "remove-annotations" })]
        : button(t("annotation.apply"), () => { an.applied = true; rerender(); }, { id: "apply-annotations", class: "primary" })) : null,
    ];
  };
  return h("details", { class: "collapsible annotate", id: "annotate", open: an.open || !!an.reply || !!an.error,
    ontoggle: (e: Event) => { an.open = (e.target as HTMLDetailsElement).open; } },
  h("summary", { class: "title" }, t("annotation.title")), h("div", { class: "section-body" }, body()));
}

/// The applied labels over the viewer, in the result's pixel space.
export function annotationOverlay(r: FullResult): SVGElement | null {
  if (!an.applied || !an.reply || !r.width || !r.height) return null;
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", `0 0 ${r.width} ${r.height}`);
  svg.setAttribute("class", "annotation-overlay");
  svg.setAttribute("id", "annotation-overlay");
  const unit = r.width / 900;
  for (const a of an.reply.annotations) {
    if (![a.x, a.y, a.radius].every(Number.isFinite)) continue;
    const grid = a.kind === "grid";
    const rad = grid ? a.radius : Math.max(a.radius, 6 * unit);
    const shape = document.createElementNS(ns, a.minorRadius && a.angleDeg !== null ? "ellipse" : "circle");
    shape.setAttribute("cx", String(a.x));
    shape.setAttribute("cy", String(a.y));
    if (shape.tagName === "ellipse") {
      shape.setAttribute("rx", String(rad));
      shape.setAttribute("ry", String(Math.max(a.minorRadius ?? rad, 2 * unit)));
      shape.setAttribute("transform", `rotate(${a.angleDeg} ${a.x} ${a.y})`);
    } else shape.setAttribute("r", String(rad));
    shape.setAttribute("fill", "none");
    shape.setAttribute("stroke", "white");
    shape.setAttribute("stroke-width", String(Math.max(1.1 * unit, 1)));
    shape.setAttribute("opacity", grid ? "0.35" : "0.85");
    svg.appendChild(shape);
    if (!a.label || grid) continue;
    const text = document.createElementNS(ns, "text");
    const above = a.y - rad - 4 * unit > 13 * unit;
    text.setAttribute("x", String(Math.min(r.width - 4 * unit, Math.max(4 * unit, a.x))));
    text.setAttribute("y", String(above ? a.y - rad - 4 * unit : Math.min(r.height - 2 * unit, a.y + rad + 14 * unit)));
    text.setAttribute("font-size", String(13 * unit));
    text.setAttribute("text-anchor", "middle");
    text.setAttribute("fill", "white");
    text.setAttribute("stroke", "rgba(0,0,0,.8)");
    text.setAttribute("stroke-width", String(3 * unit));
    text.setAttribute("paint-order", "stroke");
    text.textContent = a.label;
    svg.appendChild(text);
  }
  return svg;
}
