// The warning that a picture was processed before: which marks count, the
// line it makes in English and in a translated table, and that the marks'
// names stay text.
import { describe, expect, test } from "vitest";
import { LOCALES, Translator } from "../src/i18n";
import { en } from "../src/locales/en";
import { tableFor } from "../src/locales";
import { alreadyProcessedNote, alreadyProcessedText, countedMarks, PROCESSED_LEVELS } from "../src/processing_marks";

const english = new Translator("en", en, en);
const text = (marks: unknown) => alreadyProcessedText(marks, english);
const clean = { blotch: 0, blocks: 0, framePx: 0 };

const BLOTCH = "soft blotches in the dark background";
const BLOCKS = "compression blocks";
const line = (marks: string) =>
  `This picture looks processed already: ${marks}. Stacking and finishing work best on the original captures.`;

describe("which marks count", () => {
  test("no record, no warning", () => {
    expect(text(null)).toBeNull();
    expect(text(undefined)).toBeNull();
    expect(countedMarks("blotch")).toEqual([]);
  });

  test("marks below their levels give no warning", () => {
    expect(text(clean)).toBeNull();
    expect(text({ blotch: 0.99, blocks: 0.2499, framePx: 1 })).toBeNull();
  });

  test("the levels themselves count", () => {
    expect(PROCESSED_LEVELS).toEqual({ blotch: 1.0, blocks: 0.25, framePx: 2 });
    expect(countedMarks({ blotch: 1.0, blocks: 0.25, framePx: 2 })).toEqual([
      { kind: "blotch" }, { kind: "blocks" }, { kind: "frame", px: 2 },
    ]);
  });

  test("a value that is not a number counts as absent", () => {
    expect(text({ blotch: Number.NaN, blocks: "0.9", framePx: Number.POSITIVE_INFINITY })).toBeNull();
    expect(text({ blocks: 0.5 })).toBe(line(BLOCKS));
  });
});

describe("the warning's line", () => {
  test("blotches alone", () => expect(text({ ...clean, blotch: 1.7 })).toBe(line(BLOTCH)));
  test("compression blocks alone", () => expect(text({ ...clean, blocks: 0.31 })).toBe(line(BLOCKS)));
  test("a frame alone, with its width", () => {
    expect(text({ ...clean, framePx: 2 })).toBe(line("a coloured frame of 2 px"));
    expect(text({ ...clean, framePx: 14 })).toBe(line("a coloured frame of 14 px"));
  });
  test("all three, joined as a list", () =>
    expect(text({ blotch: 3, blocks: 1.2, framePx: 1250 })).toBe(
      line(`${BLOTCH}, ${BLOCKS}, and a coloured frame of 1,250 px`)));
  test("two of them", () =>
    expect(text({ blotch: 1, blocks: 0, framePx: 6 })).toBe(line(`${BLOTCH} and a coloured frame of 6 px`)));
});

describe("translated tables", () => {
  test("German fills its own placeholders", () => {
    const de = new Translator("de", tableFor("de"), en);
    expect(alreadyProcessedText({ blotch: 2, blocks: 0, framePx: 9 }, de)).toBe(
      "Dieses Bild scheint bereits bearbeitet zu sein: weiche Flecken im dunklen Hintergrund und ein farbiger Rahmen von 9 px. " +
      "Stapeln und Fertigstellen gelingen am besten mit den Originalaufnahmen.");
  });

  test.each(LOCALES.filter((c) => c !== "en"))("%s carries the warning in its own words with its placeholders", (code) => {
    const table = tableFor(code);
    for (const key of ["analysis.alreadyProcessed", "analysis.alreadyProcessed.blotch",
      "analysis.alreadyProcessed.blocks", "analysis.alreadyProcessed.frame"]) {
      expect(table[key], `${code} ${key}`).toBeDefined();
      expect(table[key], `${code} ${key}`).not.toBe((en as Record<string, string>)[key]);
    }
    expect(table["analysis.alreadyProcessed"]).toContain("{marks}");
    expect(table["analysis.alreadyProcessed.frame"]).toContain("{n}");
    const words = new Translator(code, table, en);
    const filled = alreadyProcessedText({ blotch: 5, blocks: 5, framePx: 37 }, words)!;
    expect(filled).not.toMatch(/\{\w+\}/);
    expect(filled).toContain(table["analysis.alreadyProcessed.blotch"]);
    expect(filled).toContain(table["analysis.alreadyProcessed.blocks"]);
    expect(filled).toContain(table["analysis.alreadyProcessed.frame"].replace("{n}", words.number(37)));
  });
});

describe("the note on the page", () => {
  test("nothing to show, no element", () => expect(alreadyProcessedNote(clean, english)).toBeNull());

  test("the names go in as text, never as markup", () => {
    const hostile = new Translator("en", {
      "analysis.alreadyProcessed.blocks": "<img src=x onerror=alert(1)>",
    }, en);
    const note = alreadyProcessedNote({ blotch: 0, blocks: 1, framePx: 0 }, hostile)!;
    expect(note.id).toBe("already-processed");
    expect(note.children).toHaveLength(0);
    expect(note.textContent).toBe(line("<img src=x onerror=alert(1)>"));
  });
});
