// The transcript as a list: speech rows with time, channel and text; gap rows
// marking stretches that were never transcribed. Shown by the live, final and
// past-meeting screens.
import { formatMinutesSeconds, formatTimeRange, gapReasonKey } from "../lib/format";
import { useI18n } from "../lib/i18n";

export interface TranscriptSegment {
  kind?: string; // "speech" or "gap"
  startMs: number;
  endMs: number;
  channel?: string;
  text?: string;
  reason?: string | null;
}

export function TranscriptList({ segments }: { segments: readonly TranscriptSegment[] }) {
  const { t } = useI18n();
  return (
    <ol class="space-y-3">
      {segments.map((s, i) => (
        <li key={`${s.startMs}:${i}`} class="flex gap-3 items-start">
          <span class="w-14 shrink-0 text-right text-xs text-muted tabular-nums font-mono pt-0.5">
            {formatMinutesSeconds(s.startMs)}
          </span>
          {s.kind === "gap" ? (
            <div class="flex-1 min-w-0 rounded-md border border-dashed border-warning bg-warning-surface px-3 py-2">
              <div class="flex flex-wrap items-center gap-2">
                <span class="text-badge font-medium uppercase tracking-wide text-warning">{t("transcript.gapBadge")}</span>
                <span class="text-xs text-muted tabular-nums">{formatTimeRange(s.startMs, s.endMs)}</span>
              </div>
              <p class="mt-1 text-sm">{t(gapReasonKey(s.reason))}</p>
            </div>
          ) : (
            <div class="flex-1 min-w-0">
              <span
                class={`inline-flex rounded-full px-2 py-0.5 text-badge font-medium ${
                  s.channel === "self" ? "bg-info/10 text-info" : "bg-muted/10 text-muted"
                }`}
              >
                {s.channel === "self" ? t("channel.self") : t("channel.remote")}
              </span>
              <p dir="auto" class="mt-1 text-sm leading-relaxed whitespace-pre-wrap break-words select-text">{s.text ?? ""}</p>
            </div>
          )}
        </li>
      ))}
    </ol>
  );
}
