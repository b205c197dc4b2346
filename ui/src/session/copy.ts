// The final transcript as plain text lines for the clipboard.
import { formatMinutesSeconds, formatTimeRange, gapReasonKey } from "../lib/format";
import type { TextKey } from "../lib/i18n";
import type { TranscriptSegment } from "./payloads";

export type Translate = (key: TextKey) => string;

export function copyLine(s: TranscriptSegment, t: Translate): string {
  if (s.kind === "gap")
    return `[${formatTimeRange(s.startMs, s.endMs)}] ${t("transcript.gapBadge")}: ${t(gapReasonKey(s.reason))}`;
  const who = s.channel === "self" ? t("channel.self") : t("channel.remote");
  return `[${formatMinutesSeconds(s.startMs)}] ${who}: ${s.text}`;
}

export function copyText(segments: readonly TranscriptSegment[], t: Translate): string {
  return segments.map((s) => copyLine(s, t)).join("\n");
}
