// The workspace's graphs are SVG elements made with DOM calls from the
// page's numbers; each serialises to the markup the views drew before.
import { describe, expect, test } from "vitest";
import { colourLevelsGraph, curveGraph, levelsGraph, qualityGraph } from "../src/workspace/graphs";

const SVG_NS = "http://www.w3.org/2000/svg";
const markup = (el: Element) => {
  const box = document.createElement("div");
  box.appendChild(el);
  return box.innerHTML;
};
const wide = (inner: string) => `<svg viewBox="0 0 1000 100" preserveAspectRatio="none" aria-hidden="true">${inner}</svg>`;

describe("graphs", () => {
  test.each([
    ["the levels histogram, one channel", () => levelsGraph([[1, 10]]),
      wide('<path d="M250.0,72.2 L750.0,4.0" fill="none" stroke="#c8d3e0" stroke-width="2" opacity=".8"></path>')],
    ["the quality graph, two of three kept", () => qualityGraph([80, 40, 60], 2 / 3),
      wide('<rect x="0" y="0" width="666.6666666666666" height="100" fill="rgba(122,167,255,.12)"></rect>' +
        '<rect x="666.6666666666666" y="0" width="333.33333333333337" height="100" fill="rgba(0,0,0,.35)"></rect>' +
        '<path d="M0.0,20.0 L500.0,60.0 L1000.0,40.0" stroke="rgba(230,237,243,.25)" fill="none"></path>' +
        '<path d="M0.0,20.0 L500.0,40.0 L1000.0,60.0" stroke="#7aa7ff" stroke-width="2" fill="none"></path>' +
        '<line x1="666.6666666666666" x2="666.6666666666666" y1="0" y2="100" stroke="#fff" stroke-dasharray="6 4"></line>')],
    ["the colour tools' histogram, an empty green channel", () => colourLevelsGraph([[1, 10], [], [5]], { lo: 0.1, mid: 0.5, hi: 0.9 }),
      wide('<path d="M0.0,72.2 L3.9,4.0" stroke="#f66" fill="none" opacity=".7"></path>' +
        '<path d="M0.0,4.0" stroke="#69f" fill="none" opacity=".7"></path>' +
        '<line x1="100" x2="100" y1="0" y2="100" stroke="#fff" stroke-width="3"></line>' +
        '<line x1="500" x2="500" y1="0" y2="100" stroke="#aaa" stroke-width="3"></line>' +
        '<line x1="900" x2="900" y1="0" y2="100" stroke="#fff" stroke-width="3"></line>')],
  ])("%s", (_, build, expected) => {
    const el = build();
    expect(markup(el)).toBe(expected);
    for (const node of [el, ...el.querySelectorAll("*")]) expect(node.namespaceURI).toBe(SVG_NS);
  });

  test("the curve editor: the identity diagonal, the sampled curve and the finite control points", () => {
    const el = curveGraph({ points: [[0, 0], [0.5, 0.6], [1, 1], [NaN, 0.2]] });
    const html = markup(el);
    expect(html.startsWith('<svg viewBox="0 0 300 300" aria-hidden="true">' +
      '<rect width="300" height="300" fill="#0d1320" stroke="#243247"></rect><path d="M0,300 L300,0" stroke="#334"></path>' +
      '<path d="M0.0,300.0 L0.6,')).toBe(true);
    expect(html.endsWith('L300.0,0.0" stroke="#e6edf3" fill="none" stroke-width="2"></path>' +
      '<circle cx="0" cy="300" r="6" fill="#7aa7ff"></circle><circle cx="150" cy="120" r="6" fill="#7aa7ff"></circle>' +
      '<circle cx="300" cy="0" r="6" fill="#7aa7ff"></circle></svg>')).toBe(true);
    expect(el.querySelectorAll("path")[1].getAttribute("d")!.split(" ")).toHaveLength(512);
    for (const node of [el, ...el.querySelectorAll("*")]) expect(node.namespaceURI).toBe(SVG_NS);
  });
});
