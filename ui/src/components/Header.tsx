// The header: title and tagline on the left, language and appearance on the right.
import { useI18n } from "../lib/i18n";
import { LanguageThemeControl, type Theme } from "./LanguageThemeControl";

export function Header({ theme, onTheme }: { theme: Theme; onTheme: (t: Theme) => void }) {
  const { t } = useI18n();
  return (
    <header class="mx-auto max-w-col px-6 pt-4 flex items-start justify-between gap-4">
      <div class="min-w-0">
        <h1 class="text-2xl font-semibold tracking-tight">{t("app.title")}</h1>
        <p class="text-sm text-muted mt-0.5 text-balance">{t("app.tagline")}</p>
      </div>
      <LanguageThemeControl theme={theme} onTheme={onTheme} />
    </header>
  );
}
