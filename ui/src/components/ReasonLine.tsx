// A failure's reason as one small muted line, or nothing when there is none.
import { useI18n } from "../lib/i18n";

export function ReasonLine({ reason }: { reason: string | null }) {
  const { t } = useI18n();
  if (reason === null || reason.trim() === "") return null;
  return (
    <p class="text-xs text-muted break-words">
      <span class="font-medium">{t("persistence.reasonLabel")}</span>
      <span dir="auto" class="ml-1">{reason}</span>
    </p>
  );
}
