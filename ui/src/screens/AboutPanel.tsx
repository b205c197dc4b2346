// The About panel: the check-in disclosure and the installation id with Copy.
import { useEffect, useState } from "preact/hooks";
import { commands } from "../lib/bridge";
import { useMounted, useTimers } from "../lib/hooks";
import { useI18n } from "../lib/i18n";

export const COPIED_MS = 2000;

export function AboutPanel() {
  const { t } = useI18n();
  const [installId, setInstallId] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const mounted = useMounted();
  const timers = useTimers();

  useEffect(() => {
    void commands.installId().then((id) => {
      if (mounted.current) setInstallId(id);
    });
  }, []);

  const copy = async () => {
    if (!installId) return;
    try {
      await navigator.clipboard.writeText(installId);
    } catch {
      return;
    }
    if (!mounted.current) return;
    setCopied(true);
    timers.set(() => setCopied(false), COPIED_MS);
  };

  return (
    <section aria-labelledby="about-title" class="mx-auto max-w-col px-6 pb-8 w-full">
      <div class="rounded-lg border border-line p-4">
        <h2 id="about-title" class="text-sm font-semibold">
          {t("about.title")}
        </h2>
        <p class="mt-1 text-xs text-muted leading-relaxed">{t("about.checkinDisclosure")}</p>
        {installId !== null && (
          <div class="mt-3 pt-3 border-t border-subtle">
            <p id="about-install-id-label" class="text-xs font-medium">
              {t("about.installId")}
            </p>
            <div class="mt-1 flex items-center gap-2">
              <code
                aria-labelledby="about-install-id-label"
                class="flex-1 min-w-0 text-xs text-muted font-mono break-all select-all"
              >
                {installId}
              </code>
              <button
                type="button"
                onClick={copy}
                class="shrink-0 h-control-sm px-3 rounded border border-line text-xs hover:bg-hover transition-colors focus-ring"
              >
                {copied ? t("about.copied") : t("about.copy")}
              </button>
            </div>
            <p class="mt-1 text-xs text-muted">{t("about.installIdHint")}</p>
          </div>
        )}
      </div>
    </section>
  );
}
