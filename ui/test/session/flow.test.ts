import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorText } from "../../src/lib/bridge";
import { BACKEND_EVENT_TYPES, CLOSE_REQUESTED, EVENTS, SessionFlow } from "../../src/session/flow";
import {
  initialModel,
  transition,
  type AppState,
  type CallFor,
  type Effect,
  type FlowEvent,
  type FlowModel,
  type TimerFor,
} from "../../src/session/transitions";
import { describeDiscarded } from "../../src/session/screens";
import { ScriptedBridge } from "./scripted_bridge";

type Step =
  | ["start"]
  | ["ack"]
  | ["answer", string, unknown]
  | ["fail", string, unknown]
  | ["state", string, string, Record<string, unknown>?]
  | ["seg", string, number, string?]
  | ["drain", string, Record<string, unknown>]
  | ["emit", string, unknown]
  | ["tray", Record<string, unknown>]
  | ["stop"]
  | ["object"]
  | ["confirmOpen"]
  | ["reset"]
  | ["close"]
  | ["quitConfirm"]
  | ["wait", number]
  | ["expect", Expected];

interface Expected extends Partial<Omit<AppState, "liveSegments" | "finalSegments">> {
  live?: string[];
  final?: string[];
  current?: string | null;
  objected?: string | null;
  calls?: Record<string, number>;
  title?: string;
  reason?: string | null;
  stopTimer?: boolean;
  intercepting?: boolean;
  timers?: number;
}

const START_ANSWER = { sessionId: "s1", micActive: true, systemActive: false, persistenceAvailable: true, persistenceError: null };
const LIVE: Step[] = [["start"], ["ack"], ["answer", "ovel_start_session", START_ANSWER]];
const seg = (startMs: number, text: string, extra: Record<string, unknown> = {}) => ({
  sessionId: "s1",
  startMs,
  endMs: startMs + 1000,
  channel: "self",
  text,
  kind: "speech",
  reason: null,
  ...extra,
});
const gap = (startMs: number, endMs: number) => ({
  sessionId: "s1",
  startMs,
  endMs,
  channel: "mixed",
  text: "",
  kind: "gap",
  reason: "sttStalled",
});
const STOP_FINISHING: Step[] = [["stop"], ["state", "s1", "finishing"]];
const GONE = "unknown session `s1`";

const cases: { name: string; steps: Step[] }[] = [
  {
    name: "a running state before the start answer is ignored; the answer's sources count",
    steps: [
      ["start"],
      ["ack"],
      ["state", "s1", "running", { micActive: false, systemActive: true }],
      ["answer", "ovel_start_session", START_ANSWER],
      ["expect", { view: "live", current: "s1", sources: { micActive: true, systemActive: false }, intercepting: true }],
      ["state", "s1", "running", { micActive: true, systemActive: true }],
      ["expect", { sources: { micActive: true, systemActive: true } }],
    ],
  },
  {
    name: "a start answer without persistenceAvailable counts as saving; false carries the reason",
    steps: [
      ["start"],
      ["ack"],
      ["answer", "ovel_start_session", { sessionId: "s1", micActive: true, systemActive: false }],
      ["expect", { persistence: { available: true, error: null } }],
      ["object"],
      ["answer", "ovel_object_session", { transcript: "destroyed", reason: null }],
      ["reset"],
      ["start"],
      ["ack"],
      ["answer", "ovel_start_session", { ...START_ANSWER, sessionId: "s2", persistenceAvailable: false, persistenceError: "disk gone" }],
      ["expect", { view: "live", current: "s2", persistence: { available: false, error: "disk gone" } }],
    ],
  },
  {
    name: "a failed start shows the backend's text; Back and Start make a fresh announcement",
    steps: [
      ["start"],
      ["ack"],
      ["ack"],
      ["expect", { starting: true, calls: { ovel_start_session: 1 } }],
      ["fail", "ovel_start_session", "a capture session is already running — stop it first"],
      ["expect", { view: "failed", starting: false, failureMessage: "a capture session is already running — stop it first", current: null }],
      ["reset"],
      ["expect", { view: "setup", failureMessage: null }],
    ],
  },
  {
    name: "segments of the current session are kept in arrival order; others and malformed ones are not",
    steps: [
      ...LIVE,
      ["seg", "s1", 5000, "b"],
      ["seg", "s1", 1000, "a"],
      ["seg", "other", 0, "x"],
      ["emit", EVENTS.segment, { startMs: 0, text: "no id" }],
      ["emit", EVENTS.segment, { sessionId: 7, text: "numeric id" }],
      ["emit", EVENTS.segment, { sessionId: "s1", startMs: 0, text: 42 }],
      ["emit", EVENTS.segment, { sessionId: "s1", startMs: "soon", endMs: -5, text: "odd times" }],
      ["expect", { live: ["b", "a", "odd times"] }],
    ],
  },
  {
    name: "the session ends while no stop is under way: final at once with the live segments, unconfirmed",
    steps: [...LIVE, ["seg", "s1", 0, "hello"], ["state", "s1", "stopped"], ["expect", { view: "final", final: ["hello"], completeness: "unconfirmed", current: null, intercepting: false }]],
  },
  {
    name: "an unknown state counts as ended",
    steps: [...LIVE, ["state", "s1", "vanished"], ["expect", { view: "final", completeness: "unconfirmed" }]],
  },
  {
    name: "a session-state payload with a wrongly typed field changes nothing",
    steps: [
      ...LIVE,
      ["emit", EVENTS.state, { sessionId: "s1", state: "stopped", micActive: "no", systemActive: false }],
      ["emit", EVENTS.state, { sessionId: "s1", state: 3 }],
      ["expect", { view: "live", current: "s1" }],
    ],
  },
  {
    name: "the ended state 2 s before the stop answer: the answer's segments and completeness, no timer",
    steps: [
      ...LIVE,
      ["seg", "s1", 0, "live one"],
      ...STOP_FINISHING,
      ["expect", { view: "finishing", stopping: true }],
      ["state", "s1", "stopped"],
      ["expect", { stopTimer: true }],
      ["wait", 2000],
      ["answer", "ovel_stop_session", { segments: [seg(0, "confirmed"), gap(1000, 65000)], complete: false }],
      ["expect", { view: "final", final: ["confirmed", ""], completeness: "incomplete", stopping: false, stopTimer: false }],
      ["wait", 10000],
      ["expect", { view: "final", final: ["confirmed", ""], completeness: "incomplete" }],
    ],
  },
  {
    name: "no answer within 5000 ms: live segments unconfirmed; a late answer replaces them",
    steps: [
      ...LIVE,
      ["seg", "s1", 0, "heard"],
      ...STOP_FINISHING,
      ["state", "s1", "stopped"],
      ["wait", 4999],
      ["expect", { view: "finishing" }],
      ["wait", 1],
      ["expect", { view: "final", final: ["heard"], completeness: "unconfirmed", stopping: true }],
      ["answer", "ovel_stop_session", { segments: [seg(0, "heard"), seg(2000, "and more")], complete: true }],
      ["expect", { view: "final", final: ["heard", "and more"], completeness: "complete", stopping: false }],
    ],
  },
  {
    name: "stalled before the end with no answer counts as incomplete",
    steps: [...LIVE, ...STOP_FINISHING, ["state", "s1", "stalled"], ["state", "s1", "stopped"], ["wait", 5000], ["expect", { view: "final", completeness: "incomplete" }]],
  },
  {
    name: "a second ended state does not start a second timer",
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["state", "s1", "stopped"],
      ["wait", 3000],
      ["state", "s1", "stopped"],
      ["expect", { timers: 1 }],
      ["wait", 2000],
      ["expect", { view: "final", completeness: "unconfirmed" }],
    ],
  },
  {
    name: "a late failure after the timed final screen is classified like any stop failure",
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["state", "s1", "stopped"],
      ["wait", 5000],
      ["fail", "ovel_stop_session", "no active capture session"],
      ["expect", { view: "failed", failureMessage: "no active capture session" }],
    ],
  },
  {
    name: "a stop answer without a segment list confirms nothing",
    steps: [
      ...LIVE,
      ["seg", "s1", 0, "kept"],
      ...STOP_FINISHING,
      ["answer", "ovel_stop_session", { complete: true }],
      ["expect", { view: "final", final: ["kept"], completeness: "unconfirmed" }],
    ],
  },
  {
    name: "a persistence loss of the current session warns with its reason through finishing and final",
    steps: [
      ...LIVE,
      ["expect", { persistence: { available: true, error: null } }],
      ["emit", EVENTS.persistence, { sessionId: "s1", persistenceError: "database or disk is full" }],
      ["expect", { view: "live", persistence: { available: false, error: "database or disk is full" } }],
      ...STOP_FINISHING,
      ["expect", { view: "finishing", persistence: { available: false, error: "database or disk is full" } }],
      ["answer", "ovel_stop_session", { segments: [seg(0, "kept")], complete: true }],
      ["expect", { view: "final", completeness: "complete", persistence: { available: false, error: "database or disk is full" } }],
    ],
  },
  {
    name: "a persistence loss while finishing warns there",
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["emit", EVENTS.persistence, { sessionId: "s1", persistenceError: "disk I/O error" }],
      ["expect", { view: "finishing", persistence: { available: false, error: "disk I/O error" } }],
    ],
  },
  {
    name: "persistence losses of other sessions and malformed ones change nothing",
    steps: [
      ...LIVE,
      ["emit", EVENTS.persistence, { sessionId: "other", persistenceError: "database or disk is full" }],
      ["emit", EVENTS.persistence, { persistenceError: "no id" }],
      ["emit", EVENTS.persistence, { sessionId: 1, persistenceError: "numeric id" }],
      ["emit", EVENTS.persistence, { sessionId: "s1" }],
      ["emit", EVENTS.persistence, { sessionId: "s1", persistenceError: null }],
      ["emit", EVENTS.persistence, { sessionId: "s1", persistenceError: 28 }],
      ["emit", EVENTS.persistence, "s1"],
      ["emit", EVENTS.persistence, null],
      ["expect", { view: "live", persistence: { available: true, error: null } }],
    ],
  },
  {
    name: "a persistence loss of the session that ended before the current one changes nothing",
    steps: [
      ...LIVE,
      ["state", "s1", "stopped"],
      ["reset"],
      ["start"],
      ["ack"],
      ["answer", "ovel_start_session", { ...START_ANSWER, sessionId: "s2" }],
      ["emit", EVENTS.persistence, { sessionId: "s1", persistenceError: "database or disk is full" }],
      ["expect", { view: "live", current: "s2", persistence: { available: true, error: null } }],
    ],
  },
  ...(
    [
      ["persisted false with its reason", { persisted: false, persistenceError: "disk I/O error" }, { available: false, error: "disk I/O error" }],
      ["persisted false without a text reason", { persisted: false, persistenceError: null }, { available: false, error: null }],
      ["persisted false with a wrongly typed reason", { persisted: false, persistenceError: 5 }, { available: false, error: null }],
      ["persisted true", { persisted: true, persistenceError: null }, { available: true, error: null }],
      ["no persisted field", {}, { available: true, error: null }],
      ["persisted not a bool", { persisted: "no", persistenceError: "odd" }, { available: true, error: null }],
    ] as const
  ).map(([what, fields, persistence]): { name: string; steps: Step[] } => ({
    name: `a stop answer with ${what}: the final warning follows it`,
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["answer", "ovel_stop_session", { segments: [seg(0, "said")], complete: true, ...fields }],
      ["expect", { view: "final", final: ["said"], completeness: "complete", persistence }],
    ],
  })),
  {
    name: "a stop answer with persisted false and no reason keeps the reason the event gave",
    steps: [
      ...LIVE,
      ["emit", EVENTS.persistence, { sessionId: "s1", persistenceError: "database or disk is full" }],
      ...STOP_FINISHING,
      ["answer", "ovel_stop_session", { segments: [], complete: true, persisted: false, persistenceError: null }],
      ["expect", { view: "final", persistence: { available: false, error: "database or disk is full" } }],
    ],
  },
  {
    name: "a late stop answer with persisted false reaches the timed final screen",
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["state", "s1", "stopped"],
      ["wait", 5000],
      ["expect", { view: "final", persistence: { available: true, error: null } }],
      ["answer", "ovel_stop_session", { segments: [seg(0, "late")], complete: false, persisted: false, persistenceError: "disk I/O error" }],
      ["expect", { view: "final", final: ["late"], persistence: { available: false, error: "disk I/O error" } }],
    ],
  },
  {
    name: "stop failure: wait for it to end changes nothing but Stop",
    steps: [
      ...LIVE,
      ["stop"],
      ["stop"],
      ["expect", { calls: { ovel_stop_session: 1 } }],
      ["fail", "ovel_stop_session", new Error("session `s1` is finishing — wait for it to end, or object to it")],
      ["expect", { view: "live", stopping: false, current: "s1" }],
      ["stop"],
      ["expect", { calls: { ovel_stop_session: 2 } }],
    ],
  },
  {
    name: "stop failure: objected while finishing shows the unverified texts",
    steps: [
      ...LIVE,
      ["seg", "s1", 0, "gone"],
      ...STOP_FINISHING,
      ["fail", "ovel_stop_session", "session `s1` was objected to while it was finishing — the transcript was discarded"],
      ["expect", { view: "discarded", live: [], final: [], current: null, title: "discarded.unverifiedTitle", reason: null }],
    ],
  },
  {
    name: "stop failure: any other text shows the failed screen with it",
    steps: [...LIVE, ["stop"], ["fail", "ovel_stop_session", "no active capture session"], ["expect", { view: "failed", failureMessage: "no active capture session", stopping: false }]],
  },
  {
    name: "an objection during a stop: the stop's later answer changes nothing",
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["confirmOpen"],
      ["object"],
      ["expect", { view: "discarded", objectionPending: true, stopping: false, objected: "s1", title: "discarded.title" }],
      ["answer", "ovel_object_session", { transcript: "destroyed", reason: null }],
      ["answer", "ovel_stop_session", { segments: [seg(0, "late")], complete: true }],
      ["expect", { view: "discarded", objectionPending: false, final: [], title: "discarded.title" }],
    ],
  },
  {
    name: "an objection during a stop: a later stop failure changes nothing either",
    steps: [
      ...LIVE,
      ["stop"],
      ["object"],
      ["answer", "ovel_object_session", { transcript: "destroyed", reason: null }],
      ["fail", "ovel_stop_session", "no active capture session"],
      ["expect", { view: "discarded", failureMessage: null, title: "discarded.title" }],
    ],
  },
  {
    name: "three failed objection calls keep the pending texts 3000 ms, then the unconfirmed ones",
    steps: [
      ...LIVE,
      ["object"],
      ["fail", "ovel_object_session", "capture stop failed"],
      ["wait", 499],
      ["expect", { calls: { ovel_object_session: 1 } }],
      ["wait", 1],
      ["fail", "ovel_object_session", "capture stop failed"],
      ["wait", 1000],
      ["fail", "ovel_object_session", "capture stop failed"],
      ["wait", 1499],
      ["expect", { objectionPending: true, title: "discarded.title", calls: { ovel_object_session: 3 } }],
      ["wait", 1],
      ["expect", { objectionPending: false, objectionFailed: true, title: "discarded.unconfirmedTitle", reason: null }],
    ],
  },
  {
    name: "an objection answer of null shows the unverified texts",
    steps: [...LIVE, ["object"], ["answer", "ovel_object_session", null], ["expect", { title: "discarded.unverifiedTitle", objectionOutcome: { transcript: "unreported", reason: null } }]],
  },
  {
    name: "bytesRemain shows the residue texts and the reason",
    steps: [...LIVE, ["object"], ["answer", "ovel_object_session", { transcript: "bytesRemain", reason: "wal checkpoint busy" }], ["expect", { title: "discarded.residueTitle", reason: "wal checkpoint busy" }]],
  },
  {
    name: "a verdict the window does not know shows the unverified texts with its reason",
    steps: [...LIVE, ["object"], ["answer", "ovel_object_session", { transcript: "shredded", reason: "?" }], ["expect", { title: "discarded.unverifiedTitle", reason: "?" }]],
  },
  {
    name: "an objection refused because the session is gone is not retried: the meeting is purged",
    steps: [
      ...LIVE,
      ["object"],
      ["fail", "ovel_object_session", GONE],
      ["expect", { calls: { ovel_object_session: 1, ovel_purge_meeting: 1 }, objectionPending: true }],
      ["answer", "ovel_purge_meeting", { existed: true, bytesDestroyed: true, residueReason: null }],
      ["wait", 5000],
      ["expect", { calls: { ovel_object_session: 1 }, objectionPending: false, objectionFailed: false, title: "discarded.title" }],
    ],
  },
  {
    name: "the purge after a gone session: residue and refusal are reported as such",
    steps: [
      ...LIVE,
      ["object"],
      ["fail", "ovel_object_session", "no active capture session"],
      ["answer", "ovel_purge_meeting", { existed: true, bytesDestroyed: false, residueReason: "secure delete off" }],
      ["expect", { title: "discarded.residueTitle", reason: "secure delete off" }],
      ["reset"],
      ...LIVE,
      ["object"],
      ["fail", "ovel_object_session", GONE],
      ["fail", "ovel_purge_meeting", "database is locked"],
      ["expect", { title: "discarded.notDestroyedTitle", reason: "database is locked", objectionFailed: false }],
    ],
  },
  {
    name: "the purge after a gone session waits for the stop that closes the meeting",
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["state", "s1", "stopped"],
      ["object"],
      ["fail", "ovel_object_session", "no active capture session"],
      ["wait", 3000],
      ["expect", { calls: { ovel_purge_meeting: 0 }, objectionPending: true }],
      ["answer", "ovel_stop_session", { segments: [seg(0, "closed")], complete: true }],
      ["expect", { calls: { ovel_purge_meeting: 1 }, view: "discarded", final: [] }],
      ["answer", "ovel_purge_meeting", { existed: true, bytesDestroyed: true, residueReason: null }],
      ["expect", { title: "discarded.title", objectionPending: false }],
    ],
  },
  {
    name: "an objection refused for another session's reason is retried, not purged",
    steps: [
      ...LIVE,
      ["object"],
      ["fail", "ovel_object_session", "unknown session `s9`"],
      ["wait", 500],
      ["expect", { calls: { ovel_object_session: 2, ovel_purge_meeting: 0 } }],
    ],
  },
  {
    name: "the tray: requested for another session is ignored; honored with null is unverified",
    steps: [
      ...LIVE,
      ["tray", { sessionId: "s2", phase: "requested" }],
      ["expect", { view: "live", current: "s1" }],
      ["tray", { sessionId: "s1" }],
      ["expect", { view: "discarded", objectionPending: true, objected: "s1", current: null, calls: { ovel_object_session: 0 } }],
      ["tray", { sessionId: "s2", phase: "honored", transcript: "destroyed" }],
      ["expect", { objectionPending: true }],
      ["tray", { sessionId: "s1", phase: "honored", transcript: null, reason: null }],
      ["expect", { objectionPending: false, title: "discarded.unverifiedTitle" }],
    ],
  },
  {
    name: "the tray: refused shows the unconfirmed texts with the backend's reason",
    steps: [
      ...LIVE,
      ["tray", { sessionId: "s1", phase: "requested" }],
      ["tray", { sessionId: "s1", phase: "refused", reason: "capture stop failed" }],
      ["expect", { objectionFailed: true, title: "discarded.unconfirmedTitle", reason: "capture stop failed" }],
    ],
  },
  {
    name: "the tray: refused because no session is running purges the meeting",
    steps: [
      ...LIVE,
      ["tray", { sessionId: "s1", phase: "requested" }],
      ["tray", { sessionId: "s1", phase: "refused", reason: "no session is running" }],
      ["expect", { calls: { ovel_purge_meeting: 1 }, objectionPending: true }],
      ["answer", "ovel_purge_meeting", { existed: false, bytesDestroyed: true, residueReason: null }],
      ["expect", { objectionFailed: false, title: "discarded.title" }],
    ],
  },
  {
    name: "the tray while finishing: the stop's objected-while-finishing answer changes nothing",
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["tray", { sessionId: "s1", phase: "requested" }],
      ["fail", "ovel_stop_session", "session `s1` was objected to while it was finishing — the transcript was discarded"],
      ["expect", { view: "discarded", objectionPending: true }],
      ["tray", { sessionId: "s1", phase: "honored", transcript: "destroyed", reason: null }],
      ["expect", { title: "discarded.title", objectionPending: false }],
    ],
  },
  {
    name: "events of the session after it reached its outcome change nothing",
    steps: [
      ...LIVE,
      ["stop"],
      ["answer", "ovel_stop_session", { segments: [seg(0, "x")], complete: true }],
      ["seg", "s1", 9000, "late"],
      ["state", "s1", "failed"],
      ["drain", "s1", { pendingWindows: 1, pendingAudioMs: 10, etaMs: 5, converging: true }],
      ["expect", { view: "final", final: ["x"], drainProgress: null }],
    ],
  },
  {
    name: "drain progress of the current session replaces the last one",
    steps: [
      ...LIVE,
      ...STOP_FINISHING,
      ["drain", "s1", { pendingWindows: 3, pendingAudioMs: 9000, etaMs: 4000, converging: true }],
      ["drain", "s2", { pendingWindows: 9, pendingAudioMs: 1, etaMs: 1, converging: true }],
      ["drain", "s1", { pendingWindows: 2, pendingAudioMs: 6000, etaMs: null, converging: false }],
      ["expect", { drainProgress: { pendingWindows: 2, pendingAudioMs: 6000, etaMs: null, converging: false } }],
    ],
  },
  {
    name: "a capture failure shows only the generic text and outlives a stop under way",
    steps: [
      ...LIVE,
      ["stop"],
      ["state", "s1", "failed"],
      ["expect", { view: "failed", failureMessage: null, current: null, intercepting: false }],
      ["answer", "ovel_stop_session", { segments: [seg(0, "x")], complete: true }],
      ["expect", { view: "failed", final: [] }],
    ],
  },
  {
    name: "a confirmation left open when finishing arrives disappears; no objection is made",
    steps: [
      ...LIVE,
      ["confirmOpen"],
      ["expect", { confirmOpen: true }],
      ...STOP_FINISHING,
      ["expect", { view: "finishing", confirmOpen: false, calls: { ovel_object_session: 0 } }],
    ],
  },
  {
    name: "the quit guard: the interception lives through live and finishing and goes with them",
    steps: [
      ["close"],
      ["expect", { quitGuardOpen: false, intercepting: false }],
      ...LIVE,
      ["close"],
      ["expect", { quitGuardOpen: true, intercepting: true }],
      ...STOP_FINISHING,
      ["expect", { quitGuardOpen: true, intercepting: true }],
      ["state", "s1", "stopped"],
      ["wait", 5000],
      ["expect", { view: "final", quitGuardOpen: false, intercepting: false }],
    ],
  },
  {
    name: "the quit guard: a failed destroy shows blocked and leaves the next close to the shell",
    steps: [
      ...LIVE,
      ["close"],
      ["quitConfirm"],
      ["expect", { intercepting: false, calls: { "plugin:window|destroy": 1 } }],
      ["fail", "plugin:window|destroy", "window gone"],
      ["expect", { quitGuardOpen: true, quitBlocked: true, intercepting: false }],
      ["state", "s1", "failed"],
      ["expect", { view: "failed", quitGuardOpen: false, quitBlocked: false }],
    ],
  },
  {
    name: "the full reset clears the session and keeps the start arguments and theme",
    steps: [
      ...LIVE,
      ["seg", "s1", 0, "a"],
      ["stop"],
      ["answer", "ovel_stop_session", { segments: [seg(0, "a")], complete: false }],
      ["reset"],
      [
        "expect",
        {
          view: "setup",
          live: [],
          final: [],
          completeness: "complete",
          recordingStartedAtMs: null,
          current: null,
          objected: null,
          persistence: { available: true, error: null },
          theme: "dark",
          startArgs: { modelId: "tiny", microphone: null, systemAudio: false, language: "auto" },
        },
      ],
    ],
  },
  {
    name: "an objection's late answer after a new session began changes nothing",
    steps: [
      ...LIVE,
      ["object"],
      ["reset"],
      ["start"],
      ["ack"],
      ["answer", "ovel_start_session", { ...START_ANSWER, sessionId: "s2" }],
      ["answer", "ovel_object_session", { transcript: "bytesRemain", reason: "wal checkpoint busy" }],
      ["expect", { view: "live", current: "s2", objectionOutcome: null, objectionPending: false }],
    ],
  },
  {
    name: "an objection refused, or its meeting deleted, before a reset counts for nothing",
    steps: [
      ...LIVE,
      ["object"],
      ["fail", "ovel_object_session", "capture stop failed"],
      ["reset"],
      ["start"],
      ["ack"],
      ["answer", "ovel_start_session", { ...START_ANSWER, sessionId: "s2" }],
      ["wait", 5000],
      ["expect", { calls: { ovel_object_session: 1 }, objectionFailed: false }],
      ["object"],
      ["fail", "ovel_object_session", "unknown session `s2`"],
      ["expect", { calls: { ovel_purge_meeting: 1 } }],
      ["reset"],
      ["answer", "ovel_purge_meeting", { existed: true, bytesDestroyed: false, residueReason: "secure delete off" }],
      ["expect", { view: "setup", objectionOutcome: null }],
    ],
  },
  {
    name: "a late stop answer of an older session leaves the new session's wait alone",
    steps: [
      ...LIVE,
      ["stop"],
      ["state", "s1", "stopped"],
      ["wait", 5000],
      ["reset"],
      ["start"],
      ["ack"],
      ["answer", "ovel_start_session", { ...START_ANSWER, sessionId: "s2" }],
      ["stop"],
      ["state", "s2", "stopped"],
      ["answer", "ovel_stop_session", { segments: [], complete: true }],
      ["expect", { view: "live", stopTimer: true }],
      ["wait", 5000],
      ["expect", { view: "final", completeness: "unconfirmed" }],
    ],
  },
];

// One way to run the table: the step verbs, and what a check reads.
interface Driver {
  act(event: FlowEvent): void;
  answer(cmd: string, value: unknown): void;
  fail(cmd: string, error: unknown): void;
  emit(event: string, payload: unknown): void;
  wait(ms: number): Promise<void>;
  settle(): Promise<void>;
  readonly model: FlowModel;
  callsOf(cmd: string): number;
  readonly intercepting: boolean;
  readonly closeListeners: number;
  readonly timers: number;
}

// The whole flow: the transitions through the layer that performs their
// effects on the scripted bridge and the fake timers.
class LayerDriver implements Driver {
  readonly bridge = new ScriptedBridge();
  readonly flow = new SessionFlow({ bridge: this.bridge, writeClipboard: async () => {} });
  constructor() {
    this.flow.attach();
  }
  act(event: FlowEvent): void {
    void this.flow.dispatch(event);
  }
  answer(cmd: string, value: unknown): void {
    this.bridge.pending(cmd).resolve(value);
  }
  fail(cmd: string, error: unknown): void {
    this.bridge.pending(cmd).reject(error);
  }
  emit(event: string, payload: unknown): void {
    this.bridge.emit(event, payload);
  }
  async wait(ms: number): Promise<void> {
    await vi.advanceTimersByTimeAsync(ms);
  }
  async settle(): Promise<void> {
    await vi.advanceTimersByTimeAsync(0);
  }
  get model(): FlowModel {
    return this.flow.model;
  }
  callsOf(cmd: string): number {
    return this.bridge.callsOf(cmd).length;
  }
  get intercepting(): boolean {
    return this.flow.intercepting;
  }
  get closeListeners(): number {
    return this.bridge.listenerCount(CLOSE_REQUESTED);
  }
  get timers(): number {
    return vi.getTimerCount();
  }
}

// The transitions alone: the test is the world their effects reach. Calls
// wait for the script's answer, timers run on a clock of the script's own.
class PureDriver implements Driver {
  model = initialModel(true);
  intercepting = false;
  private clock = 0;
  private calls: { cmd: string; call: CallFor; settled: boolean }[] = [];
  private pendingTimers: { due: number; timer: TimerFor }[] = [];

  act(event: FlowEvent): void {
    const { model, effects } = transition(this.model, event);
    this.model = model;
    for (const e of effects) this.perform(e);
  }
  private perform(e: Effect): void {
    switch (e.type) {
      case "call":
        this.calls.push({ cmd: e.cmd, call: e.call, settled: false });
        return;
      case "startSession":
        this.calls.push({ cmd: "ovel_start_session", call: { kind: "start" }, settled: false });
        return;
      case "timer":
        this.pendingTimers.push({ due: this.clock + e.ms, timer: e.timer });
        return;
      case "cancelTimer":
        this.pendingTimers = this.pendingTimers.filter((t) => t.timer.kind !== e.kind);
        return;
      case "interceptClose":
        this.intercepting = e.on;
        return;
      case "destroyWindow":
        this.intercepting = false;
        this.calls.push({ cmd: "plugin:window|destroy", call: { kind: "destroy" }, settled: false });
        return;
      case "gate":
      case "clipboard":
        return;
    }
  }
  private pending(cmd: string) {
    const c = this.calls.find((x) => x.cmd === cmd && !x.settled);
    if (!c) throw new Error(`no pending call of ${cmd}`);
    c.settled = true;
    return c.call;
  }
  answer(cmd: string, value: unknown): void {
    this.act({ type: "answer", call: this.pending(cmd), value, at: this.clock });
  }
  fail(cmd: string, error: unknown): void {
    this.act({ type: "refusal", call: this.pending(cmd), text: errorText(error) });
  }
  emit(event: string, payload: unknown): void {
    if (event === CLOSE_REQUESTED) {
      if (this.intercepting) this.act({ type: "closeRequested" });
      return;
    }
    const type = BACKEND_EVENT_TYPES.find(([name]) => name === event)?.[1];
    if (type) this.act({ type, payload });
  }
  async wait(ms: number): Promise<void> {
    const end = this.clock + ms;
    for (;;) {
      const next = [...this.pendingTimers].sort((a, b) => a.due - b.due)[0];
      if (!next || next.due > end) break;
      this.pendingTimers.splice(this.pendingTimers.indexOf(next), 1);
      this.clock = next.due;
      this.act({ type: "elapsed", timer: next.timer });
    }
    this.clock = end;
  }
  async settle(): Promise<void> {}
  callsOf(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
  get closeListeners(): number {
    return this.intercepting ? 1 : 0;
  }
  get timers(): number {
    return this.pendingTimers.length;
  }
}

const drivers: [string, () => Driver][] = [
  ["transitions", () => new PureDriver()],
  ["with its effects", () => new LayerDriver()],
];

describe.each(drivers)("session flow: %s", (_name, makeDriver) => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_800_000_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it.each(cases)("$name", async ({ steps }) => {
    const d = makeDriver();
    d.act({ type: "setTheme", theme: "dark" });
    await d.settle();
    for (const [i, step] of steps.entries()) {
      const where = `step ${i} ${JSON.stringify(step)}`;
      switch (step[0]) {
        case "start":
          d.act({ type: "start", choice: { modelId: "tiny", microphone: null, systemAudio: false, language: "auto" } });
          break;
        case "ack":
          d.act({ type: "acknowledge" });
          break;
        case "answer":
          d.answer(step[1], step[2]);
          break;
        case "fail":
          d.fail(step[1], step[2]);
          break;
        case "state":
          d.emit(EVENTS.state, { sessionId: step[1], state: step[2], micActive: true, systemActive: false, ...step[3] });
          break;
        case "seg":
          d.emit(EVENTS.segment, { ...seg(step[2], step[3] ?? ""), sessionId: step[1] });
          break;
        case "drain":
          d.emit(EVENTS.drain, { sessionId: step[1], ...step[2] });
          break;
        case "emit":
          d.emit(step[1], step[2]);
          break;
        case "tray":
          d.emit(EVENTS.tray, step[1]);
          break;
        case "stop":
          d.act({ type: "stop" });
          break;
        case "object":
          d.act({ type: "object" });
          break;
        case "confirmOpen":
          d.act({ type: "openObjectConfirm" });
          break;
        case "reset":
          d.act({ type: "fullReset" });
          break;
        case "close":
          d.emit(CLOSE_REQUESTED, null);
          break;
        case "quitConfirm":
          d.act({ type: "quitConfirm" });
          break;
        case "wait":
          await d.wait(step[1]);
          break;
        case "expect":
          checkState(d, step[1], where);
          break;
      }
      await d.settle();
    }
  });
});

function checkState(d: Driver, e: Expected, where: string): void {
  const { live, final, current, objected, calls, title, reason, stopTimer, intercepting, timers, ...state } = e;
  const m = d.model;
  const s = m.state;
  for (const [k, v] of Object.entries(state)) expect(s[k as keyof AppState], `${where}: ${k}`).toEqual(v);
  if (live) expect(s.liveSegments.map((x) => x.text), `${where}: live`).toEqual(live);
  if (final) expect(s.finalSegments.map((x) => x.text), `${where}: final`).toEqual(final);
  if (current !== undefined) expect(m.currentSessionId, `${where}: current`).toBe(current);
  if (objected !== undefined) expect(m.objectedSessionId, `${where}: objected`).toBe(objected);
  for (const [cmd, n] of Object.entries(calls ?? {})) expect(d.callsOf(cmd), `${where}: calls of ${cmd}`).toBe(n);
  const desc = describeDiscarded(s);
  if (title !== undefined) expect(desc.title, `${where}: title`).toBe(title);
  if (reason !== undefined) expect(desc.reason, `${where}: reason`).toBe(reason);
  if (stopTimer !== undefined) expect(m.stopEndPending, `${where}: stop timer`).toBe(stopTimer);
  if (timers !== undefined) expect(d.timers, `${where}: timers`).toBe(timers);
  if (intercepting !== undefined) {
    expect(d.intercepting, `${where}: interception`).toBe(intercepting);
    expect(d.closeListeners, `${where}: close listeners`).toBe(intercepting ? 1 : 0);
  }
}

describe("copy on the final screen", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A session "s1" on the live screen.
  async function liveFlow(write: (text: string) => Promise<void>) {
    const bridge = new ScriptedBridge();
    const flow = new SessionFlow({ bridge, writeClipboard: write });
    flow.attach();
    await vi.advanceTimersByTimeAsync(0);
    flow.start({ modelId: "tiny", microphone: null, systemAudio: false, language: "auto" });
    void flow.acknowledge();
    bridge.pending("ovel_start_session").resolve({ sessionId: "s1", micActive: true, systemActive: false });
    await vi.advanceTimersByTimeAsync(0);
    return { flow, bridge };
  }

  async function finalFlow(write: (text: string) => Promise<void>) {
    const { flow, bridge } = await liveFlow(write);
    flow.stop();
    bridge.pending("ovel_stop_session").resolve({ segments: [{ ...seg(65000, "Hello"), sessionId: "s1" }], complete: true });
    await vi.advanceTimersByTimeAsync(0);
    return flow;
  }
  const t = (k: string) => ({ "channel.self": "You", "channel.remote": "Remote" })[k] ?? "";

  it("writes the lines and holds the copied state 2000 ms, not lengthened by a second copy", async () => {
    const written: string[] = [];
    const flow = await finalFlow(async (text) => void written.push(text));
    await flow.copyFinal(t as never);
    expect(written).toEqual(["[01:05] You: Hello"]);
    expect(flow.state.copied).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    await flow.copyFinal(t as never);
    await vi.advanceTimersByTimeAsync(999);
    expect(flow.state.copied).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(flow.state.copied).toBe(false);
  });

  it("shows nothing when the clipboard refuses", async () => {
    const flow = await finalFlow(() => Promise.reject(new Error("denied")));
    await flow.copyFinal(t as never);
    expect(flow.state.copied).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a late stop answer that replaces the copied rows ends the copied state", async () => {
    const written: string[] = [];
    const { flow, bridge } = await liveFlow(async (text) => void written.push(text));
    bridge.emit(EVENTS.segment, seg(1000, "live words"));
    flow.stop();
    bridge.emit(EVENTS.state, { sessionId: "s1", state: "stopped", micActive: false, systemActive: false });
    await vi.advanceTimersByTimeAsync(5000);
    expect(flow.state.completeness).toBe("unconfirmed");
    await flow.copyFinal(t as never);
    expect(flow.state.copied).toBe(true);
    bridge.pending("ovel_stop_session").resolve({ segments: [{ ...seg(2000, "confirmed words"), sessionId: "s1" }], complete: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.state.finalSegments.map((s) => s.text)).toEqual(["confirmed words"]);
    expect(flow.state.copied).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    // the new text can be copied, and says so
    await flow.copyFinal(t as never);
    expect(flow.state.copied).toBe(true);
    expect(written).toEqual(["[00:01] You: live words", "[00:02] You: confirmed words"]);
  });

  it("a new session ends the copied state", async () => {
    const flow = await finalFlow(async () => {});
    await flow.copyFinal(t as never);
    flow.fullReset();
    expect(flow.state.copied).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
