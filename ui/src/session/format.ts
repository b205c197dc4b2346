// Display formats the session screens use. Non-finite input counts as zero,
// so a malformed time renders instead of throwing.

const pad2 = (n: number): string => String(n).padStart(2, "0");

function wholeSeconds(ms: number): number {
  const s = Math.floor(ms / 1000);
  return Number.isFinite(s) && s > 0 ? s : 0;
}

export function formatClock(ms: number): string {
  const s = wholeSeconds(ms);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor(s / 60) % 60;
  const seconds = s % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(seconds)}` : `${minutes}:${pad2(seconds)}`;
}

export function formatMinutesSeconds(ms: number): string {
  const s = wholeSeconds(ms);
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`;
}

export function formatTimeRange(a: number, b: number): string {
  return `${formatMinutesSeconds(a)} – ${formatMinutesSeconds(b)}`;
}

export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return "0 min";
  if (ms < 60000) return "< 1 min";
  const total = Math.floor(ms / 60000);
  const hours = Math.floor(total / 60);
  return hours > 0 ? `${hours} h ${pad2(total % 60)} min` : `${total} min`;
}

export type GapKey = "transcript.gapBody" | "transcript.gapBodyStalled" | "transcript.gapBodyFailed";

export function gapReasonKey(reason: unknown): GapKey {
  if (reason === "sttStalled") return "transcript.gapBodyStalled";
  if (reason === "sttFailed") return "transcript.gapBodyFailed";
  return "transcript.gapBody";
}
