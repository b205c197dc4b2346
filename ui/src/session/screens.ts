// What the session screens show, decided from the flow's state alone.
import type { Completeness, View } from "./transitions";
import { formatClock } from "../lib/format";
import type { TextKey } from "../lib/i18n";
import type { ObjectionOutcome, TranscriptSegment } from "./payloads";

export interface DiscardedDescription {
  title: TextKey;
  body: TextKey;
  reason: string | null;
  alarming: boolean;
}

export function describeDiscarded(s: {
  objectionFailed: boolean;
  objectionPending: boolean;
  objectionOutcome: ObjectionOutcome | null;
}): DiscardedDescription {
  const o = s.objectionOutcome;
  if (s.objectionFailed)
    return { title: "discarded.unconfirmedTitle", body: "discarded.unconfirmed", reason: o ? o.reason : null, alarming: true };
  if (s.objectionPending) return { title: "discarded.title", body: "discarded.pending", reason: null, alarming: false };
  if (o === null) return { title: "discarded.unverifiedTitle", body: "discarded.unverified", reason: null, alarming: true };
  switch (o.transcript) {
    case "destroyed":
      return { title: "discarded.title", body: "discarded.body", reason: null, alarming: false };
    case "bytesRemain":
      return { title: "discarded.residueTitle", body: "discarded.residue", reason: o.reason, alarming: true };
    case "notDestroyed":
      return { title: "discarded.notDestroyedTitle", body: "discarded.notDestroyed", reason: o.reason, alarming: true };
    default:
      return { title: "discarded.unverifiedTitle", body: "discarded.unverified", reason: o.reason, alarming: true };
  }
}

// A reason line shows only when there is something in it besides blanks.
export function shownReason(reason: string | null | undefined): string | null {
  return typeof reason === "string" && reason.trim() !== "" ? reason : null;
}

export interface FinalStatus {
  title: TextKey;
  body: TextKey;
  gapHint: boolean;
}

export function finalStatus(completeness: Completeness, segments: readonly TranscriptSegment[]): FinalStatus | null {
  if (completeness === "complete") return null;
  const gapHint = segments.some((s) => s.kind === "gap");
  return completeness === "unconfirmed"
    ? { title: "final.unconfirmedTitle", body: "final.unconfirmedBody", gapHint }
    : { title: "final.incompleteTitle", body: "final.incompleteBody", gapHint };
}

export type PersistencePhase = "live" | "finishing" | "final";

export function persistenceWarning(phase: PersistencePhase, reason: string | null): {
  title: TextKey;
  body: TextKey;
  stopHint: boolean;
  reason: string | null;
} {
  return {
    title: phase === "final" ? "persistence.finalTitle" : "persistence.title",
    body: phase === "final" ? "persistence.finalBody" : "persistence.body",
    stopHint: phase === "live",
    reason: shownReason(reason),
  };
}

export function quitGuardTexts(view: View, saved: boolean, blocked: boolean): { body: TextKey; confirm: TextKey; blocked: boolean } {
  const finishing = view === "finishing";
  return {
    body: finishing
      ? saved ? "quit.bodyFinishing" : "quit.bodyFinishingUnsaved"
      : saved ? "quit.bodyLive" : "quit.bodyLiveUnsaved",
    confirm: saved ? "quit.confirm" : "quit.confirmUnsaved",
    blocked,
  };
}

export function recordingClock(startedAtMs: number, nowMs: number): string {
  return formatClock(nowMs - startedAtMs);
}

// The transcript follows its end while the reader is less than 48 px above it.
export const FOLLOW_DISTANCE_PX = 48;

export function followsEnd(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight < FOLLOW_DISTANCE_PX;
}
