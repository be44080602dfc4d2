import { describe, expect, test } from "vitest";
import { chooseLocale, direction, fill, LOCALES, mapLanguage, Translator } from "../src/i18n";
import { en } from "../src/locales/en";
import { ar } from "../src/locales/ar";
import { tableFor } from "../src/locales";

describe("locale mapping", () => {
  test.each([
    ["pt-PT", "pt-BR"], ["zh-Hant-HK", "zh-TW"], ["zh-Hans-CN", "zh-CN"], ["zh_TW", "zh-TW"],
    ["sr-Latn", "sr"], ["de-AT", "de"], ["en-US", "en"], ["nb-NO", "nb"], ["ar-EG", "ar"],
  ])("%s selects %s", (tag, code) => expect(mapLanguage(tag)).toBe(code));

  test("a language without a table falls back to English", () => {
    expect(mapLanguage("xx-YY")).toBeNull();
    expect(chooseLocale(null, ["xx-YY", "qq"])).toBe("en");
  });
  test("a stored code wins, an unknown stored code is ignored", () => {
    expect(chooseLocale("ja", ["de-DE"])).toBe("ja");
    expect(chooseLocale("klingon", ["de-DE"])).toBe("de");
  });
  test("the first system language that maps wins", () => expect(chooseLocale(null, ["xx", "fr-CA", "de"])).toBe("fr"));
  test("37 locales, English first", () => {
    expect(LOCALES).toHaveLength(37);
    expect(LOCALES[0]).toBe("en");
  });
  test("only Arabic of the offered locales is right to left", () => {
    expect(LOCALES.filter((c) => direction(c) === "rtl")).toEqual(["ar"]);
  });
});

describe("lookup", () => {
  const de = new Translator("de", { "app.newSession": "Neue Sitzung" }, en);
  test("own table, then English, then the key", () => {
    expect(de.t("app.newSession")).toBe("Neue Sitzung");
    expect(de.t("app.title")).toBe("Nightloom");
    expect(de.t("no.such.key")).toBe("no.such.key");
  });
  test("a placeholder without a value stays as written", () => {
    expect(fill("Frame {i} of {count}", { i: 3 }, String)).toBe("Frame 3 of {count}");
    expect(de.t("frames.preview.position", { i: 2 })).toBe("Frame 2 of {count}");
  });
  test("numbers are formatted by the locale", () => {
    expect(de.t("sidebar.version", { v: "1.0" })).toBe("Version 1.0");
    expect(de.tn("app.threads", 1234)).toBe("1.234 processing threads available");
  });
});

describe("lengths of time", () => {
  test.each([
    ["en", 42, "42 sec"], ["en", 425, "7 min 5 sec"], ["en", 7500, "2 hr 5 min"],
    ["de", 425, "7 Min. 5 Sek."], ["ja", 425, "7 分 5 秒"], ["en", -3, "0 sec"],
  ])("%s %d s reads %s", (code, seconds, text) =>
    expect(new Translator(code as "en", {}, en).duration(seconds)).toBe(text));
});

describe("plural fallback order", () => {
  const english = { "k.one": "E one {n}", "k.other": "E other {n}", "m.other": "E m {n}" };
  test("category in the own table first", () => {
    const tr = new Translator("ar", { "k.two": "A two {n}", "k.other": "A other {n}" }, english);
    expect(tr.tn("k", 2)).toBe(`A two ${new Intl.NumberFormat("ar").format(2)}`);
  });
  test("then other in the own table", () => {
    const tr = new Translator("ar", { "k.other": "A other" }, english);
    expect(tr.tn("k", 3)).toBe("A other");
  });
  test("then the category in English, then other in English, then the key", () => {
    const tr = new Translator("en", {}, english);
    expect(tr.tn("k", 1)).toBe("E one 1");
    expect(new Translator("de", {}, english).tn("m", 1)).toBe("E m 1");
    expect(new Translator("de", {}, english).tn("missing", 1)).toBe("missing");
  });
  test("Arabic's own forms are used", () => {
    const tr = new Translator("ar", ar, en);
    expect(tr.tn("app.threads", 1)).toBe("مسار معالجة واحد متاح");
    expect(tr.tn("app.threads", 2)).toBe("مساران للمعالجة متاحان");
    expect(tr.tn("app.threads", 5)).toBe(`${new Intl.NumberFormat("ar").format(5)} مسارات معالجة متاحة`);
  });
});

describe("every locale's table", () => {
  const placeholders = (text: string) => new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]));
  const categories = ["zero", "one", "two", "few", "many", "other"];
  const englishFor = (key: string): string | undefined => {
    if (key in en) return (en as Record<string, string>)[key];
    const dot = key.lastIndexOf(".");
    if (categories.includes(key.slice(dot + 1))) return (en as Record<string, string>)[`${key.slice(0, dot)}.other`];
    return undefined;
  };
  test.each(LOCALES.filter((c) => c !== "en"))("%s uses only English keys and their placeholders", (code) => {
    for (const [key, text] of Object.entries(tableFor(code))) {
      const english = englishFor(key);
      expect(english, `${code} ${key}`).toBeDefined();
      const allowed = placeholders(english!);
      if (key !== englishFor(key) && key.match(/\.(zero|one|two|few|many|other)$/)) allowed.add("n");
      for (const p of placeholders(text)) expect(allowed.has(p), `${code} ${key} {${p}}`).toBe(true);
      expect(text.trim(), `${code} ${key}`).not.toBe("");
    }
  });
});

test.each(LOCALES.filter((c) => c !== "en"))("%s carries its own after-processing note", (code) => {
  const table = tableFor(code);
  for (const key of ["title", "body", "bodySingle", "fineTune", "fineTuneSingle", "editTab", "dontShow"]) {
    expect(table[`result.defaults.${key}`], `${code} ${key}`).toBeDefined();
  }
  for (const key of ["fineTune", "fineTuneSingle"]) expect(table[`result.defaults.${key}`]).toContain("{edit}");
  expect(table["workflow.doneOfTotal"]).toMatch(/\{done\}.*\{total\}/);
});

// The result workspace's texts (between "styles.title" and the Image
// Enhance block in the English table) are carried by every locale in its own
// words; names such as "TIFF" or "Instagram" may stay as they are.
test.each(LOCALES.filter((c) => c !== "en"))("%s translates the result workspace", (code) => {
  const keys = Object.keys(en);
  const block = keys.slice(keys.indexOf("styles.title"), keys.indexOf("enhance.failed") + 1)
    .filter((k) => !k.endsWith(".one"));
  expect(block.length).toBeGreaterThan(250);
  const table = tableFor(code);
  const missing = block.filter((k) => table[k] === undefined);
  expect(missing, code).toEqual([]);
  const same = block.filter((k) => table[k] === (en as Record<string, string>)[k]);
  expect(same.length / block.length, `${code}: ${same.join(", ")}`).toBeLessThan(0.1);
});

// German speaks to the user in one form of address, the polite "Sie":
// none of the familiar form's pronouns or verb forms may appear.
test("German uses one form of address throughout", () => {
  const familiar = /(^|[^\p{L}])(du|dich|dir|dein|deine|deinen|deinem|deiner|deines|Du|Dich|Dir|Dein|Deine|Deinen|Deinem|Deiner|Deines|hast|kannst|möchtest|Möchtest|willst|musst|bist|wirst|Wähle|wähle|Ziehe|ziehe|Zieh|Prüfe|prüfe|Klicke|Drücke|Versuche|Öffne|öffne|kopiere|Gib|füge|nutze)(?=$|[^\p{L}])/u;
  const offending = Object.entries(tableFor("de")).filter(([, text]) => familiar.test(text)).map(([key]) => key);
  expect(offending).toEqual([]);
});
