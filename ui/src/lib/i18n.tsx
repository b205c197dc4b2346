// The language context: the interface language, its setter and the lookup.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { createContext, useContext } from "../i18n";
import { de } from "./texts/de";
import { en } from "./texts/en";

export type Lang = "en" | "de";
export type TextKey = keyof typeof en;

const dictionaries: Record<Lang, Readonly<Record<TextKey, string>>> = { en, de };

/** The dictionaries, for checks over all keys. */
export function dictionary(lang: Lang): Readonly<Record<string, string>> {
  return dictionaries[lang];
}

/** The text of `key` in `lang` alone; a key the dictionary lacks gives "". */
export function lookup(lang: Lang, key: TextKey | string): string {
  const dict: Readonly<Record<string, string>> = dictionaries[lang];
  return Object.prototype.hasOwnProperty.call(dict, key) ? dict[key] : "";
}

/** "de" when the preferred language begins with "de" (any case), else "en". */
export function initialLang(preferred: string | null | undefined): Lang {
  return typeof preferred === "string" && preferred.toLowerCase().startsWith("de") ? "de" : "en";
}

export interface I18n {
  lang: Lang;
  setLang: (lang: Lang) => void;
  t: (key: TextKey) => string;
}

const I18nContext = createContext<I18n | null>(null);

export function I18nProvider({ children }: { children: ComponentChildren }) {
  const [lang, setLang] = useState<Lang>(() =>
    initialLang(typeof navigator === "undefined" ? null : navigator.language),
  );
  useEffect(() => {
    document.documentElement.setAttribute("lang", lang);
  }, [lang]);
  const value = useMemo<I18n>(() => ({ lang, setLang, t: (key) => lookup(lang, key) }), [lang]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  const ctx = useContext(I18nContext);
  if (!ctx) throw new Error("useI18n must be used inside <I18nProvider>");
  return ctx;
}
