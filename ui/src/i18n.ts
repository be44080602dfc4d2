// Localisation: the 37 locales the page offers, choosing one from the
// stored setting or the system's languages, looking texts up with the
// English table behind every other, filling "{name}" placeholders, and
// counted texts through the language's plural rules.

export const LOCALES = [
  "en", "de", "fr", "es", "it", "pt-BR", "ja", "zh-CN", "ru", "ko", "nl", "zh-TW", "pl", "tr", "cs",
  "sv", "da", "nb", "fi", "hu", "ro", "el", "uk", "sk", "hr", "sl", "sr", "bg", "lt", "lv", "et",
  "id", "th", "vi", "pt", "ar", "ms",
] as const;
export type Locale = (typeof LOCALES)[number];

/// Each language by its own name, for the language menu.
export const LOCALE_NAMES: Record<Locale, string> = {
  en: "English", de: "Deutsch", fr: "Français", es: "Español", it: "Italiano",
  "pt-BR": "Português (Brasil)", ja: "日本語", "zh-CN": "简体中文", ru: "Русский", ko: "한국어",
  nl: "Nederlands", "zh-TW": "繁體中文", pl: "Polski", tr: "Türkçe", cs: "Čeština", sv: "Svenska",
  da: "Dansk", nb: "Norsk bokmål", fi: "Suomi", hu: "Magyar", ro: "Română", el: "Ελληνικά",
  uk: "Українська", sk: "Slovenčina", hr: "Hrvatski", sl: "Slovenščina", sr: "Srpski",
  bg: "Български", lt: "Lietuvių", lv: "Latviešu", et: "Eesti", id: "Bahasa Indonesia", th: "ไทย",
  vi: "Tiếng Việt", pt: "Português (Portugal)", ar: "العربية", ms: "Bahasa Melayu",
};

export type Table = Readonly<Record<string, string>>;

export function isLocale(code: string | null | undefined): code is Locale {
  return code != null && (LOCALES as readonly string[]).includes(code);
}

/// One system language tag mapped to a locale, or null when none fits.
export function mapLanguage(tag: string): Locale | null {
  const t = tag.toLowerCase();
  if (t.startsWith("pt")) return "pt-BR";
  if (t.startsWith("zh")) {
    const traditional = ["hant", "-tw", "_tw", "-hk", "_hk", "-mo", "_mo"].some((s) => t.includes(s));
    return traditional ? "zh-TW" : "zh-CN";
  }
  const head = t.split(/[-_]/)[0];
  for (const code of LOCALES) {
    const c = code.toLowerCase();
    if (c === t || c.split("-")[0] === head) return code;
  }
  return null;
}

/// The stored choice when it is a known code, else the first system
/// language that maps, else English.
export function chooseLocale(stored: string | null, preferred: readonly string[]): Locale {
  if (isLocale(stored)) return stored;
  for (const tag of preferred) {
    const code = mapLanguage(tag);
    if (code) return code;
  }
  return "en";
}

const RTL = new Set(["ar", "he", "fa", "ur"]);
export function direction(code: string): "rtl" | "ltr" {
  return RTL.has(code) ? "rtl" : "ltr";
}

export type Values = Readonly<Record<string, string | number>>;

/// Replaces every "{word}" whose word has a value; any other stays as written.
export function fill(text: string, values: Values | undefined, format: (n: number) => string): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, word: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, word)) return whole;
    const v = values[word];
    return typeof v === "number" ? format(v) : v;
  });
}

export class Translator {
  readonly locale: Locale;
  private readonly own: Table;
  private readonly english: Table;
  private readonly rules: Intl.PluralRules;
  private readonly numbers: Intl.NumberFormat;

  constructor(locale: Locale, own: Table, english: Table) {
    this.locale = locale;
    this.own = own;
    this.english = english;
    this.rules = new Intl.PluralRules(locale);
    this.numbers = new Intl.NumberFormat(locale);
  }

  /// The current table, else English, else the key; placeholders filled.
  t(key: string, values?: Values): string {
    const text = this.own[key] ?? this.english[key] ?? key;
    return fill(text, values, (n) => this.number(n));
  }

  /// A counted text: key + "." + category, then key + ".other", first in the
  /// current table, then in English, else the key. "n" is always the count.
  tn(key: string, count: number, values?: Values): string {
    const category = this.rules.select(count);
    const text =
      this.own[`${key}.${category}`] ??
      this.own[`${key}.other`] ??
      this.english[`${key}.${category}`] ??
      this.english[`${key}.other`] ??
      key;
    return fill(text, { ...values, n: this.number(count) }, (n) => this.number(n));
  }

  number(n: number, digits?: number): string {
    if (digits === undefined) return this.numbers.format(n);
    return new Intl.NumberFormat(this.locale, {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    }).format(n);
  }

  percent(fraction: number): string {
    return new Intl.NumberFormat(this.locale, { style: "percent", maximumFractionDigits: 0 }).format(fraction);
  }

  /// A length of time in the locale's own short units: "42 s", "7 min 5 s",
  /// "2 h 5 min" in English (seconds dropped from an hour on).
  duration(seconds: number): string {
    const s = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
    const unit = (n: number, u: string) =>
      new Intl.NumberFormat(this.locale, { style: "unit", unit: u, unitDisplay: "short" }).format(n);
    if (s < 60) return unit(s, "second");
    const hours = Math.floor(s / 3600);
    const minutes = Math.floor((s % 3600) / 60);
    return hours > 0
      ? `${unit(hours, "hour")} ${unit(minutes, "minute")}`
      : `${unit(minutes, "minute")} ${unit(s % 60, "second")}`;
  }

  /// "a, b and c" in the locale's own words.
  list(items: readonly string[]): string {
    return new Intl.ListFormat(this.locale, { style: "long", type: "conjunction" }).format(items);
  }
}
