// Every locale's table. English holds every key; the others override it.
import type { Locale, Table } from "../i18n";
import { en } from "./en";
import { de } from "./de";
import { fr } from "./fr";
import { es } from "./es";
import { it } from "./it";
import { ptBR } from "./pt-BR";
import { ja } from "./ja";
import { zhCN } from "./zh-CN";
import { ru } from "./ru";
import { ko } from "./ko";
import { nl } from "./nl";
import { zhTW } from "./zh-TW";
import { pl } from "./pl";
import { tr } from "./tr";
import { cs } from "./cs";
import { sv } from "./sv";
import { da } from "./da";
import { nb } from "./nb";
import { fi } from "./fi";
import { hu } from "./hu";
import { ro } from "./ro";
import { el } from "./el";
import { uk } from "./uk";
import { sk } from "./sk";
import { hr } from "./hr";
import { sl } from "./sl";
import { sr } from "./sr";
import { bg } from "./bg";
import { lt } from "./lt";
import { lv } from "./lv";
import { et } from "./et";
import { id } from "./id";
import { th } from "./th";
import { vi } from "./vi";
import { pt } from "./pt";
import { ar } from "./ar";
import { ms } from "./ms";

const tables: Partial<Record<Locale, Table>> = {
  en, de, fr, es, it, "pt-BR": ptBR, ja, "zh-CN": zhCN, ru, ko, nl, "zh-TW": zhTW, pl, tr, cs, sv,
  da, nb, fi, hu, ro, el, uk, sk, hr, sl, sr, bg, lt, lv, et, id, th, vi, pt, ar, ms,
};

export const english: Table = en;

/// The locale's own table (empty when it has none yet: English answers).
export function tableFor(code: Locale): Table {
  return tables[code] ?? {};
}
