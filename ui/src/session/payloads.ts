// What the session flow accepts from the backend's events and answers. A
// payload without a text session id, or with a field of the wrong type, is
// dropped; times are kept as they came and clamped only where they are shown.

export interface TranscriptSegment {
  kind: string;
  startMs: number;
  endMs: number;
  channel: string;
  text: string;
  reason: string | null;
}

export interface DrainProgress {
  pendingWindows: unknown;
  pendingAudioMs: unknown;
  etaMs: unknown;
  converging: unknown;
}

export interface SessionStatePayload {
  sessionId: string;
  state: string;
  micActive: boolean;
  systemActive: boolean;
}

export interface TrayObjection {
  sessionId: string;
  phase: string;
  transcript: string | null;
  reason: string | null;
}

export interface ObjectionOutcome {
  transcript: string;
  reason: string | null;
}

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const optText = (v: unknown): string | null | undefined =>
  v === undefined || v === null ? null : typeof v === "string" ? v : undefined;
const time = (v: unknown): number => (typeof v === "number" ? v : NaN);

export function sessionIdOf(p: unknown): string | null {
  return isObj(p) && typeof p.sessionId === "string" ? p.sessionId : null;
}

export function parseSegment(p: unknown): TranscriptSegment | null {
  if (!isObj(p)) return null;
  const text = p.text === undefined ? "" : p.text;
  const kind = p.kind === undefined ? "speech" : p.kind;
  const channel = p.channel === undefined ? "remote" : p.channel;
  const reason = optText(p.reason);
  if (typeof text !== "string" || typeof kind !== "string" || typeof channel !== "string" || reason === undefined)
    return null;
  return { kind, startMs: time(p.startMs), endMs: time(p.endMs), channel, text, reason };
}

// The stop answer's segments, or null when the answer carries no list to trust.
export function parseSegmentList(v: unknown): TranscriptSegment[] | null {
  if (!Array.isArray(v)) return null;
  const out: TranscriptSegment[] = [];
  for (const item of v) {
    const s = parseSegment(item);
    if (s) out.push(s);
  }
  return out;
}

export function parseSessionState(p: unknown): SessionStatePayload | null {
  if (!isObj(p) || typeof p.sessionId !== "string" || typeof p.state !== "string") return null;
  const mic = p.micActive ?? false;
  const system = p.systemActive ?? false;
  if (typeof mic !== "boolean" || typeof system !== "boolean") return null;
  return { sessionId: p.sessionId, state: p.state, micActive: mic, systemActive: system };
}

export function parseDrainProgress(p: unknown): DrainProgress | null {
  if (!isObj(p)) return null;
  return {
    pendingWindows: p.pendingWindows,
    pendingAudioMs: p.pendingAudioMs,
    etaMs: p.etaMs ?? null,
    converging: p.converging,
  };
}

export function parseTrayObjection(p: unknown): TrayObjection | null {
  if (!isObj(p) || typeof p.sessionId !== "string") return null;
  const phase = p.phase === undefined || p.phase === null ? "requested" : p.phase;
  if (typeof phase !== "string") return null;
  return {
    sessionId: p.sessionId,
    phase,
    transcript: typeof p.transcript === "string" ? p.transcript : null,
    reason: typeof p.reason === "string" ? p.reason : null,
  };
}

// An objection answer; null, or one that is not an outcome, reports nothing.
export function parseObjectionOutcome(v: unknown): ObjectionOutcome {
  if (!isObj(v) || typeof v.transcript !== "string") return { transcript: "unreported", reason: null };
  return { transcript: v.transcript, reason: typeof v.reason === "string" ? v.reason : null };
}

// What the purge of a meeting reported, as an objection outcome.
export function outcomeOfPurge(v: unknown): ObjectionOutcome {
  if (!isObj(v) || typeof v.bytesDestroyed !== "boolean") return { transcript: "unreported", reason: null };
  if (v.bytesDestroyed) return { transcript: "destroyed", reason: null };
  return { transcript: "bytesRemain", reason: typeof v.residueReason === "string" ? v.residueReason : null };
}

// The first failed store write of a session that started saving.
export function parsePersistenceLoss(p: unknown): { sessionId: string; persistenceError: string } | null {
  if (!isObj(p) || typeof p.sessionId !== "string" || typeof p.persistenceError !== "string") return null;
  return { sessionId: p.sessionId, persistenceError: p.persistenceError };
}

export interface StartAnswer {
  sessionId: string;
  micActive: boolean;
  systemActive: boolean;
  persistenceAvailable: boolean;
  persistenceError: string | null;
}

export function parseStartAnswer(v: unknown): StartAnswer | null {
  if (!isObj(v) || typeof v.sessionId !== "string") return null;
  return {
    sessionId: v.sessionId,
    micActive: v.micActive === true,
    systemActive: v.systemActive === true,
    // Only an explicit false means the meeting is not being saved.
    persistenceAvailable: v.persistenceAvailable !== false,
    persistenceError: typeof v.persistenceError === "string" ? v.persistenceError : null,
  };
}

