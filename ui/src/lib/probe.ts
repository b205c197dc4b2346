// What the probe panel reads of the backend's probe phase and verdict, and
// the texts it derives from them. Values outside the known sets give nothing,
// never the raw value.
import { formatDuration, formatGigabytes } from "./format";
import type { TextKey } from "./i18n";

type Obj = Record<string, unknown>;
export const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export interface ProbePhase {
  phase: string;
  waitedMs?: unknown;
  pass?: unknown;
  of?: unknown;
}

/** The verdict as sent; read field by field, defensively. */
export type ProbeVerdict = Obj & { modelId?: unknown };

export interface ProbeState {
  phase: ProbePhase;
  verdict: ProbeVerdict | null;
}

export const IDLE: ProbeState = { phase: { phase: "idle" }, verdict: null };

/** A phase payload, or null when it has no text phase. */
export function parsePhase(v: unknown): ProbePhase | null {
  return isObject(v) && typeof v.phase === "string" ? (v as unknown as ProbePhase) : null;
}

/** An `ovel_probe_state` answer, or null when it has the wrong shape. */
export function parseProbeState(v: unknown): ProbeState | null {
  if (!isObject(v)) return null;
  const phase = parsePhase(v.phase);
  if (phase === null) return null;
  return { phase, verdict: isObject(v.verdict) ? v.verdict : null };
}

/** The verdict when it belongs to the selected model, else null. */
export function verdictFor(state: ProbeState, modelId: string | null): ProbeVerdict | null {
  return state.verdict !== null && modelId !== null && state.verdict.modelId === modelId ? state.verdict : null;
}

const PHASE_KEYS: Record<string, TextKey> = {
  idle: "probe.phase.idle",
  readingMachine: "probe.phase.readingMachine",
  waitingForQuiet: "probe.phase.waitingForQuiet",
  measuring: "probe.phase.measuring",
  checkingNetwork: "probe.phase.checkingNetwork",
  done: "probe.phase.done",
  failed: "probe.phase.failed",
};

const count = (v: unknown): string => (finite(v) ? String(v) : "0");

/** The phase line, or null for a phase outside the known set. */
export function phaseLine(p: ProbePhase, t: (k: TextKey) => string): string | null {
  const key = keyOf(PHASE_KEYS, p.phase);
  if (key === null) return null;
  if (p.phase === "waitingForQuiet") return `${t(key)} · ${formatDuration(p.waitedMs as number)}`;
  if (p.phase === "measuring") return `${t(key)} · ${t("probe.phase.pass")} ${count(p.pass)} / ${count(p.of)}`;
  return t(key);
}

export type Line = { kind: "reading"; label: TextKey; value: string } | { kind: "sentence"; key: TextKey };

const SENTENCES: Record<string, TextKey> = {
  chip_unknown: "probe.why.chipUnknown",
  cores_unknown: "probe.why.coresUnknown",
  memory_unknown: "probe.why.memoryUnknown",
  free_disk_unknown: "probe.why.freeDiskUnknown",
  disk_limited_suggestion: "probe.why.diskLimited",
  disk_insufficient: "probe.why.diskInsufficient",
  avx2: "probe.why.avx2",
  no_avx2: "probe.why.noAvx2",
  never_measured_on_this_class: "probe.why.neverMeasured",
  accuracy_floor: "probe.why.accuracyFloor",
  estimated_inputs: "probe.why.estimated",
  unread_inputs: "probe.why.unread",
};

/** The line of one bucket reason, or null for a reason outside the known set. */
export function reasonLine(r: unknown): Line | null {
  if (!isObject(r) || typeof r.reason !== "string") return null;
  switch (r.reason) {
    case "chip":
      return { kind: "reading", label: "probe.why.chip", value: typeof r.name === "string" ? r.name : "" };
    case "gpu_cores":
      return { kind: "reading", label: "probe.why.gpuCores", value: count(r.cores) };
    case "cores": {
      const physical = count(r.physical);
      const perf = r.performance;
      const value = finite(perf) && perf !== r.physical ? `${physical} (${perf}×)` : physical;
      return { kind: "reading", label: "probe.why.cores", value };
    }
    case "memory":
      return { kind: "reading", label: "probe.why.memory", value: formatGigabytes(r.bytes as number) };
    case "free_disk":
      return { kind: "reading", label: "probe.why.freeDisk", value: formatGigabytes(r.bytes as number) };
  }
  const key = keyOf(SENTENCES, r.reason);
  return key === null ? null : { kind: "sentence", key };
}

/** The line of one loud signal of a busy machine, or null. */
export function loudLine(s: unknown): Line | null {
  if (!isObject(s)) return null;
  if (s.loud === "cpu") {
    const busy = finite(s.busy) ? s.busy : 0;
    return { kind: "reading", label: "probe.conditions.loudCpu", value: `${Math.round(busy * 100)} %` };
  }
  if (s.loud === "memory") return { kind: "sentence", key: "probe.conditions.loudMemory" };
  return null;
}

export const OUTCOME_KEYS: Record<string, TextKey> = {
  stalled: "probe.outcome.stalled",
  falls_behind: "probe.outcome.fallsBehind",
  keeps_up_exactly: "probe.outcome.keepsUpExactly",
  keeps_up: "probe.outcome.keepsUp",
};

export function lagLabel(meetingSeconds: unknown): TextKey {
  const m = Math.round((finite(meetingSeconds) ? meetingSeconds : 0) / 60);
  return m <= 30 ? "probe.lag.30" : m <= 60 ? "probe.lag.60" : "probe.lag.90";
}

export function lagValue(lagSeconds: unknown, t: (k: TextKey) => string): string {
  if (!finite(lagSeconds)) return t("probe.lag.never");
  if (lagSeconds <= 0) return t("probe.lag.none");
  return `${t("probe.lag.stillWorking")} ${formatDuration(lagSeconds * 1000)}`;
}

export const keyOf = <K,>(table: Record<string, K>, v: unknown): K | null =>
  typeof v === "string" && Object.prototype.hasOwnProperty.call(table, v) ? table[v] : null;
