// The finishing panel's figures, decided from the last drain progress alone.
import { formatDuration } from "../lib/format";
import type { DrainProgress } from "./payloads";

export type FinishingKey =
  | "finishing.measuring"
  | "finishing.uncounted"
  | "finishing.etaUnknown"
  | "finishing.etaUncounted"
  | "finishing.windows"
  | "finishing.windowsOne";

export type Remaining =
  | { kind: "text"; key: FinishingKey }
  | { kind: "duration"; duration: string; windows: { count: number; key: FinishingKey } | null };

export type Wait = { kind: "text"; key: FinishingKey } | { kind: "duration"; duration: string; notShrinking: boolean };

export interface FinishingFigures {
  remaining: Remaining;
  wait: Wait;
}

const isFigure = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

// Countable progress has audio left to count; a figure that is negative,
// missing or not a number makes the whole payload uncountable.
export function isCountable(p: DrainProgress | null): p is DrainProgress & { pendingAudioMs: number; pendingWindows: number } {
  return (
    p !== null &&
    isFigure(p.pendingAudioMs) &&
    p.pendingAudioMs > 0 &&
    isFigure(p.pendingWindows) &&
    (p.etaMs === null || isFigure(p.etaMs)) &&
    typeof p.converging === "boolean"
  );
}

export function finishingFigures(p: DrainProgress | null): FinishingFigures {
  if (p === null) return { remaining: { kind: "text", key: "finishing.measuring" }, wait: { kind: "text", key: "finishing.etaUnknown" } };
  if (!isCountable(p))
    return { remaining: { kind: "text", key: "finishing.uncounted" }, wait: { kind: "text", key: "finishing.etaUncounted" } };
  const n = Math.floor(p.pendingWindows);
  const windows = n > 0 ? { count: n, key: (n === 1 ? "finishing.windowsOne" : "finishing.windows") as FinishingKey } : null;
  const remaining: Remaining = { kind: "duration", duration: formatDuration(p.pendingAudioMs), windows };
  if (p.etaMs === null) return { remaining, wait: { kind: "text", key: "finishing.etaUnknown" } };
  return {
    remaining,
    wait: { kind: "duration", duration: formatDuration(Math.max(1, p.etaMs as number)), notShrinking: p.converging === false },
  };
}
