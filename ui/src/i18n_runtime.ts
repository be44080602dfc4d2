// The current locale: chosen at start, changed from the language menu.
import { chooseLocale, direction, isLocale, Translator, type Locale, type Values } from "./i18n";
import { english, tableFor } from "./locales";
import { KEYS, readSetting, writeSetting } from "./storage";

let current = new Translator("en", english, english);

export function systemLanguages(): readonly string[] {
  return navigator.languages?.length ? navigator.languages : [navigator.language];
}

export function applyLocale(code: Locale): void {
  current = new Translator(code, code === "en" ? english : tableFor(code), english);
  document.documentElement.lang = code;
  document.documentElement.dir = direction(code);
}

export function startLocale(): void {
  applyLocale(chooseLocale(readSetting(KEYS.locale), systemLanguages()));
}

/// A language from the menu, or null for "Follow system".
export function chooseLanguage(code: string | null): void {
  if (code !== null && isLocale(code)) {
    writeSetting(KEYS.locale, code);
    applyLocale(code);
  } else {
    writeSetting(KEYS.locale, null);
    applyLocale(chooseLocale(null, systemLanguages()));
  }
}

export const t = (key: string, values?: Values) => current.t(key, values);
export const tn = (key: string, count: number, values?: Values) => current.tn(key, count, values);
export const tr = () => current;

/// The arrow that points onwards in the reading direction of the current
/// locale: right in left-to-right languages, left in right-to-left ones.
export const onwardArrow = () => (direction(current.locale) === "rtl" ? "←" : "→");

/// The menu texts of the current locale, for `set_menu_labels`.
export function menuLabels(): Record<string, string> {
  return {
    helpMenu: t("menu.help"),
    help: t("menu.help.open"),
    helpTerms: t("menu.help.terms"),
    helpShortcuts: t("menu.help.shortcuts"),
    updates: t("menu.updates"),
    diagnostics: t("menu.diagnostics"),
    uninstall: t("menu.uninstall"),
  };
}
