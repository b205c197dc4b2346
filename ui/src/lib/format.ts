// Display formats shared by every screen. One decimal is toFixed(1): the
// exact double value rounded, so 1.45 (stored just below) gives 1.4.
import type { Lang, TextKey } from "./i18n";

const pad2 = (n: number): string => String(n).padStart(2, "0");
const round = (x: number): number => Math.round(x);
const oneDecimal = (x: number): string => x.toFixed(1);

// Whole seconds of a session time; not-a-number and infinities count as 0.
function wholeSeconds(ms: number): number {
  return Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
}

/** h:mm:ss from one hour on, else m:ss. */
export function formatClock(ms: number): string {
  const s = wholeSeconds(ms);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor(s / 60) % 60;
  const seconds = s % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(seconds)}` : `${minutes}:${pad2(seconds)}`;
}

/** mm:ss with the total minutes (not wrapped at 60). */
export function formatMinutesSeconds(ms: number): string {
  const s = wholeSeconds(ms);
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`;
}

export function formatTimeRange(a: number, b: number): string {
  return `${formatMinutesSeconds(a)} – ${formatMinutesSeconds(b)}`;
}

export function formatDuration(ms: number): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "0 min";
  if (ms < 60000) return "< 1 min";
  const total = Math.floor(ms / 60000);
  const hours = Math.floor(total / 60);
  const minutes = total % 60;
  return hours > 0 ? `${hours} h ${pad2(minutes)} min` : `${total} min`;
}

export function formatDateTime(ms: number, lang: Lang): string {
  const d = new Date(typeof ms === "number" ? ms : Number.NaN);
  if (Number.isNaN(d.getTime())) return String(ms);
  return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(d);
}

export function formatBytes(bytes: number): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "0 MB";
  const mb = bytes / 1048576;
  if (mb >= 1024) return `${oneDecimal(mb / 1024)} GB`;
  if (mb >= 100) return `${round(mb)} MB`;
  return `${oneDecimal(mb)} MB`;
}

// Sizes that are not finite or below zero show as nothing at all: 0 MB.
export function formatModelSize(mb: number): string {
  if (typeof mb !== "number" || !Number.isFinite(mb) || mb < 0) return "0 MB";
  return mb >= 1024 ? `${oneDecimal(mb / 1024)} GB` : `${round(mb)} MB`;
}

export function formatGigabytes(bytes: number): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "0.0 GB";
  return `${oneDecimal(bytes / (1024 * 1024 * 1024))} GB`;
}

export interface UploadFigure {
  bytes: number;
  elapsedMs: number;
}

/** Decimal megabits per second, or null when there is nothing to show. */
export function formatUploadRate(upload: UploadFigure | null | undefined): string | null {
  if (!upload || !(upload.elapsedMs > 0) || !(upload.bytes > 0)) return null;
  const rate = (upload.bytes * 8) / (upload.elapsedMs / 1000) / 1_000_000;
  if (!Number.isFinite(rate)) return null;
  return rate >= 10 ? `${round(rate)} Mbit/s` : `${oneDecimal(rate)} Mbit/s`;
}

export function gapReasonKey(reason: unknown): TextKey {
  if (reason === "sttStalled") return "transcript.gapBodyStalled";
  if (reason === "sttFailed") return "transcript.gapBodyFailed";
  return "transcript.gapBody";
}
