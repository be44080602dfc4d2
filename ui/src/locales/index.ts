// Every locale's table. English holds every key; the others override it.
import type { Locale, Table } from "../i18n";
import { en } from "./en";
import { de } from "./de";
import { ja } from "./ja";
import { ar } from "./ar";
import { fr } from "./fr";
import { es } from "./es";
import { it } from "./it";
import { ptBR } from "./pt-BR";
import { zhCN } from "./zh-CN";
import { ru } from "./ru";
import { ko } from "./ko";
<<<<<<< HEAD
import { nl } from "./nl";
import { pl } from "./pl";
import { tr } from "./tr";
import { cs } from "./cs";
import { sv } from "./sv";
import { da } from "./da";
import { nb } from "./nb";
import { fi } from "./fi";
import { hu } from "./hu";

const tables: Partial<Record<Locale, Table>> = { en, de, fr, es, it, "pt-BR": ptBR, "zh-CN": zhCN, ru, ko, ja, ar, nl, pl, tr, cs, sv, da, nb, fi, hu, ro, el, uk, sk, hr, sl, sr, bg, lt };
import { ro } from "./ro";
import { el } from "./el";
import { uk } from "./uk";
import { sk } from "./sk";
import { hr } from "./hr";
import { sl } from "./sl";
import { sr } from "./sr";
import { bg } from "./bg";
import { lt } from "./lt";
=======
import { zhTW } from "./zh-TW";
import { pt } from "./pt";
import { vi } from "./vi";
import { th } from "./th";
import { id } from "./id";
import { ms } from "./ms";
import { lv } from "./lv";
import { et } from "./et";

const tables: Partial<Record<Locale, Table>> = { en, de, fr, es, it, "pt-BR": ptBR, "zh-CN": zhCN, ru, ko, ja, ar,
  "zh-TW": zhTW, pt, vi, th, id, ms, lv, et,
};
>>>>>>> h/t3

export const english: Table = en;

/// The locale's own table (empty when it has none yet: English answers).
export function tableFor(code: Locale): Table {
  return tables[code] ?? {};
}
