// The past-meeting list, transcript and purge answers as the screens read
// them, and the report a delete leaves behind.
import type { TranscriptSegment } from "../components/TranscriptList";

export interface MeetingRow {
  id: string;
  startedAtMs: number;
  endedAtMs: number | null;
  segmentCount: number;
  complete: boolean;
}

export type LoadState = { kind: "loading" } | { kind: "ready" } | { kind: "error"; reason: string | null };

export type DeleteReport =
  | { kind: "deleted"; meetingStartedAtMs: number }
  | { kind: "residue" | "failed"; meetingStartedAtMs: number; reason: string | null };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The reason text of a failure: a text itself or its message, trimmed; blank gives null. */
export function reasonText(e: unknown): string | null {
  const raw = typeof e === "string" ? e : isObject(e) && typeof e.message === "string" ? e.message : e instanceof Error ? e.message : null;
  const trimmed = raw?.trim() ?? "";
  return trimmed === "" ? null : trimmed;
}

/** A meeting list, or null for an answer that is not an array; rows without a text id are dropped. */
export function parseMeetings(v: unknown): MeetingRow[] | null {
  if (!Array.isArray(v)) return null;
  const rows: MeetingRow[] = [];
  for (const r of v) {
    if (!isObject(r) || typeof r.id !== "string") continue;
    rows.push({
      id: r.id,
      startedAtMs: typeof r.startedAtMs === "number" ? r.startedAtMs : Number.NaN,
      endedAtMs: typeof r.endedAtMs === "number" ? r.endedAtMs : null,
      segmentCount: typeof r.segmentCount === "number" && Number.isFinite(r.segmentCount) ? r.segmentCount : 0,
      complete: r.complete !== false,
    });
  }
  return rows;
}

/** Transcript rows passed on as they are, or null for an answer that is not an array. */
export function parseTranscript(v: unknown): TranscriptSegment[] | null {
  if (!Array.isArray(v)) return null;
  return v.filter(isObject) as unknown as TranscriptSegment[];
}

/**
 * Runs a load: `ok` with what `parse` makes of the answer; `failed` with the
 * reason of a rejection, or with none for an answer of the wrong shape.
 */
export function loadInto<T>(call: Promise<unknown>, parse: (v: unknown) => T | null, ok: (v: T) => void, failed: (reason: string | null) => void): void {
  call.then(
    (v) => {
      const parsed = parse(v);
      if (parsed === null) failed(null);
      else ok(parsed);
    },
    (e) => failed(reasonText(e)),
  );
}

/** The duration shown for a row, in ms, or null when the end is missing or not later than the start. */
export function meetingDurationMs(m: MeetingRow): number | null {
  const { startedAtMs: s, endedAtMs: e } = m;
  return Number.isFinite(s) && e !== null && Number.isFinite(e) && e > s ? e - s : null;
}

/** Only an answer that says the bytes were destroyed counts as deleted. */
export function reportFromPurge(answer: unknown, meetingStartedAtMs: number): DeleteReport {
  if (isObject(answer) && answer.bytesDestroyed === true) return { kind: "deleted", meetingStartedAtMs };
  const reason = isObject(answer) && typeof answer.residueReason === "string" ? reasonText(answer.residueReason) : null;
  return { kind: "residue", meetingStartedAtMs, reason };
}
