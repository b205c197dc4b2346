// Two toggle groups: the interface language (DE/EN) and the appearance.
import type { ComponentChildren } from "preact";
import { useI18n, type Lang, type TextKey } from "../lib/i18n";
import { MonitorIcon, MoonIcon, SunIcon } from "./Icons";

export type Theme = "system" | "light" | "dark";

function Toggle(props: { pressed: boolean; label: string; onPress: () => void; children: ComponentChildren }) {
  return (
    <button
      type="button"
      aria-pressed={props.pressed}
      aria-label={props.label}
      title={props.label}
      onClick={props.onPress}
      class="kesu-toggle inline-flex items-center justify-center h-control-sm px-2 rounded text-xs font-semibold text-muted hover:bg-hover hover:text-foreground transition-colors focus-ring"
    >
      {props.children}
    </button>
  );
}

const LANGS: { lang: Lang; caption: string; key: TextKey }[] = [
  { lang: "de", caption: "DE", key: "language.de" },
  { lang: "en", caption: "EN", key: "language.en" },
];

const THEMES: { theme: Theme; key: TextKey; Icon: typeof SunIcon }[] = [
  { theme: "system", key: "theme.system", Icon: MonitorIcon },
  { theme: "light", key: "theme.light", Icon: SunIcon },
  { theme: "dark", key: "theme.dark", Icon: MoonIcon },
];

export function LanguageThemeControl({ theme, onTheme }: { theme: Theme; onTheme: (t: Theme) => void }) {
  const { t, lang, setLang } = useI18n();
  return (
    <div class="flex items-center gap-2 shrink-0">
      <div role="group" aria-label={t("language.label")} class="inline-flex gap-1 p-0.5 rounded-md bg-raised">
        {LANGS.map((l) => (
          <Toggle key={l.lang} pressed={lang === l.lang} label={t(l.key)} onPress={() => setLang(l.lang)}>
            {l.caption}
          </Toggle>
        ))}
      </div>
      <div role="group" aria-label={t("theme.label")} class="inline-flex gap-1 p-0.5 rounded-md bg-raised">
        {THEMES.map(({ theme: value, key, Icon }) => (
          <Toggle key={value} pressed={theme === value} label={t(key)} onPress={() => onTheme(value)}>
            <Icon />
          </Toggle>
        ))}
      </div>
    </div>
  );
}
