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

export const english: Table = en;

/// The locale's own table (empty when it has none yet: English answers).
export function tableFor(code: Locale): Table {
  return tables[code] ?? {};
}
