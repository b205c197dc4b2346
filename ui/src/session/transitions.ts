// The session flow as one pure function: the flow's model and one event give
// the next model and the effects (bridge calls, timers, the consent gate, the
// close interception, the clipboard) that the layer in flow.ts carries out.
// Every answer and timer comes back as an event naming the session and the
// stop generation it was made for, so a late one from an older session counts
// for nothing.
import { copyText, type Translate } from "./copy";
import {
  outcomeOfPurge,
  parseDrainProgress,
  parseObjectionOutcome,
  parsePersistenceLoss,
  parseSegment,
  parseSegmentList,
  parseSessionState,
  parseStartAnswer,
  parseTrayObjection,
  sessionIdOf,
  type DrainProgress,
  type ObjectionOutcome,
  type TranscriptSegment,
} from "./payloads";

export type View = "setup" | "announce" | "live" | "finishing" | "final" | "discarded" | "failed";
export type Theme = "system" | "light" | "dark";
export type Completeness = "complete" | "incomplete" | "unconfirmed";

export interface StartChoice {
  modelId: string;
  microphone: string | null;
  systemAudio: boolean;
  language: "auto" | "de" | "en";
}

export interface AppState {
  view: View;
  theme: Theme;
  startArgs: StartChoice | null;
  liveSegments: TranscriptSegment[];
  finalSegments: TranscriptSegment[];
  completeness: Completeness;
  drainProgress: DrainProgress | null;
  sources: { micActive: boolean; systemActive: boolean };
  persistence: { available: boolean; error: string | null };
  recordingStartedAtMs: number | null;
  starting: boolean;
  stopping: boolean;
  failureMessage: string | null;
  objectionPending: boolean;
  objectionFailed: boolean;
  objectionOutcome: ObjectionOutcome | null;
  quitGuardOpen: boolean;
  quitBlocked: boolean;
  openMeetingId: string | null;
  // The objection confirmation open on the live screen or the finishing panel.
  confirmOpen: boolean;
  // The final screen's copied state.
  copied: boolean;
}

// The screens read `state`; the rest is bookkeeping no screen shows.
export interface FlowModel {
  // Outside the desktop nothing is called: starts fail, objections stay local.
  readonly desktop: boolean;
  readonly state: AppState;
  readonly currentSessionId: string | null;
  readonly objectedSessionId: string | null;
  readonly stalledSeen: boolean;
  readonly stopGeneration: number;
  readonly stopEndPending: boolean;
  readonly copiedPending: boolean;
  // After the guard's Confirm the interception stays away until the view
  // leaves live and finishing.
  readonly interceptionDropped: boolean;
  // The last stop call and its session: the stop closes the stored meeting
  // before it settles, so a deletion of that meeting waits for it.
  readonly stopCall: { readonly id: number; readonly sessionId: string; readonly settled: boolean } | null;
  readonly stopCalls: number;
  readonly purgesAfterStop: readonly PurgeWait[];
}

interface PurgeWait {
  sessionId: string;
  g: number;
  stopId: number;
}

// What a call's answer belongs to.
export type CallFor =
  | { kind: "start" }
  | { kind: "stop"; g: number; sessionId: string; id: number }
  | { kind: "object"; g: number; sessionId: string; attempt: number }
  | { kind: "purge"; g: number; sessionId: string }
  | { kind: "destroy" };

export type TimerFor =
  | { kind: "stopEnd"; g: number }
  | { kind: "copied" }
  | { kind: "objectionRetry"; g: number; sessionId: string; attempt: number };

export type BackendEventType = "segment" | "drain" | "sessionState" | "trayObject" | "persistenceLoss";

export type FlowEvent =
  | { type: "start"; choice: StartChoice }
  | { type: "cancelAnnounce" }
  | { type: "acknowledge" }
  | { type: "stop" }
  | { type: "openObjectConfirm" }
  | { type: "cancelObjectConfirm" }
  | { type: "confirmObjection" }
  | { type: "object" }
  | { type: "fullReset" }
  | { type: "copy"; t: Translate }
  | { type: "setTheme"; theme: Theme }
  | { type: "setOpenMeeting"; id: string | null }
  | { type: "closeRequested" }
  | { type: "quitCancel" }
  | { type: "quitConfirm" }
  | { type: BackendEventType; payload: unknown }
  | { type: "answer"; call: CallFor; value: unknown; at: number }
  | { type: "refusal"; call: CallFor; text: string }
  | { type: "elapsed"; timer: TimerFor }
  | { type: "copiedToClipboard"; g: number };

export type StartArgs = Pick<StartChoice, "microphone" | "systemAudio" | "modelId"> & { language: "de" | "en" | null };

export type Effect =
  | { type: "call"; cmd: string; args: Record<string, unknown>; call: CallFor }
  // The start call: the layer acknowledges the gate and adds its consent record.
  | { type: "startSession"; args: StartArgs }
  | { type: "timer"; ms: number; timer: TimerFor }
  | { type: "cancelTimer"; kind: "stopEnd" | "copied" }
  // "open" makes a fresh gate that shows the announcement now; the others
  // move the current gate and are quiet when it is already past that step.
  | { type: "gate"; op: "open" | "drop" | "startCapture" | "stop" | "object" }
  | { type: "interceptClose"; on: boolean }
  // Drops the close interception, then asks the shell to destroy the window.
  | { type: "destroyWindow" }
  | { type: "clipboard"; text: string; g: number };

export const STOP_END_WAIT_MS = 5000;
export const OBJECTION_ATTEMPTS = 3;
export const OBJECTION_RETRY_STEP_MS = 500;
export const COPIED_MS = 2000;

const OBJECTED_WHILE_FINISHING = "objected to while it was finishing";
const ALREADY_FINISHING = "wait for it to end";

export type StopFailureClass = "objectedWhileFinishing" | "alreadyFinishing" | "failure";

export function classifyStopFailure(text: string): StopFailureClass {
  if (text.includes(OBJECTED_WHILE_FINISHING)) return "objectedWhileFinishing";
  if (text.includes(ALREADY_FINISHING)) return "alreadyFinishing";
  return "failure";
}

// An objection refused because its session no longer exists: that refusal is
// final, and the session's meeting may still be stored.
export function sessionIsGone(text: string, sessionId: string): boolean {
  return (
    text === "no active capture session" || text === "no session is running" || text === `unknown session \`${sessionId}\``
  );
}

export const isSessionView = (v: View): boolean => v === "live" || v === "finishing";

export function initialModel(desktop: boolean): FlowModel {
  return {
    desktop,
    state: {
      view: "setup",
      theme: "system",
      startArgs: null,
      liveSegments: [],
      finalSegments: [],
      completeness: "complete",
      drainProgress: null,
      sources: { micActive: false, systemActive: false },
      persistence: { available: true, error: null },
      recordingStartedAtMs: null,
      starting: false,
      stopping: false,
      failureMessage: null,
      objectionPending: false,
      objectionFailed: false,
      objectionOutcome: null,
      quitGuardOpen: false,
      quitBlocked: false,
      openMeetingId: null,
      confirmOpen: false,
      copied: false,
    },
    currentSessionId: null,
    objectedSessionId: null,
    stalledSeen: false,
    stopGeneration: 0,
    stopEndPending: false,
    copiedPending: false,
    interceptionDropped: false,
    stopCall: null,
    stopCalls: 0,
    purgesAfterStop: [],
  };
}

export function transition(model: FlowModel, event: FlowEvent): { model: FlowModel; effects: Effect[] } {
  const step = new Step(model);
  step.handle(event);
  step.viewChanged(model.state.view);
  return { model: step.m, effects: step.effects };
}

type Mutable<T> = { -readonly [K in keyof T]: T[K] };

// One transition's working copy: the handlers replace fields, never mutate
// what the model they started from holds.
class Step {
  m: Mutable<FlowModel>;
  effects: Effect[] = [];

  constructor(model: FlowModel) {
    this.m = { ...model };
  }

  private set(patch: Partial<AppState>): void {
    // "Copied" speaks of the text that was copied, not of its replacement.
    if (patch.finalSegments !== undefined && patch.finalSegments !== this.m.state.finalSegments && this.m.copiedPending) {
      this.effects.push({ type: "cancelTimer", kind: "copied" });
      this.m.copiedPending = false;
      patch = { ...patch, copied: false };
    }
    this.m.state = { ...this.m.state, ...patch };
  }

  private get s(): AppState {
    return this.m.state;
  }

  handle(e: FlowEvent): void {
    switch (e.type) {
      case "start":
        return this.start(e.choice);
      case "cancelAnnounce":
        if (this.s.view !== "announce" || this.s.starting) return;
        this.effects.push({ type: "gate", op: "drop" });
        return this.set({ view: "setup" });
      case "acknowledge":
        return this.acknowledge();
      case "stop":
        return this.stop();
      case "openObjectConfirm":
        if (isSessionView(this.s.view)) this.set({ confirmOpen: true });
        return;
      case "cancelObjectConfirm":
        return this.set({ confirmOpen: false });
      case "confirmObjection":
        if (!this.s.confirmOpen) return;
        this.set({ confirmOpen: false });
        return this.object();
      case "object":
        return this.object();
      case "fullReset":
        return this.fullReset();
      case "copy":
        return this.copy(e.t);
      case "setTheme":
        return this.set({ theme: e.theme });
      case "setOpenMeeting":
        return this.set({ openMeetingId: e.id });
      case "closeRequested":
        if (isSessionView(this.s.view) && !this.m.interceptionDropped) this.set({ quitGuardOpen: true });
        return;
      case "quitCancel":
        return this.set({ quitGuardOpen: false });
      case "quitConfirm":
        if (!this.s.quitGuardOpen) return;
        this.m.interceptionDropped = true;
        this.effects.push(this.m.desktop ? { type: "destroyWindow" } : { type: "interceptClose", on: false });
        return;
      case "segment":
        return this.onSegment(e.payload);
      case "drain":
        return this.onDrainProgress(e.payload);
      case "sessionState":
        return this.onSessionState(e.payload);
      case "trayObject":
        return this.onTrayObject(e.payload);
      case "persistenceLoss":
        return this.onPersistenceLoss(e.payload);
      case "answer":
        return this.answered(e.call, e.value, e.at);
      case "refusal":
        return this.refused(e.call, e.text);
      case "elapsed":
        return this.elapsed(e.timer);
      case "copiedToClipboard":
        return this.copiedToClipboard(e.g);
    }
  }

  // The confirmation and the quit guard belong to their screens; the close
  // interception lives exactly while the view is live or finishing.
  viewChanged(prev: View): void {
    const next = this.s.view;
    if (next === prev) return;
    const was = isSessionView(prev);
    const is = isSessionView(next);
    this.set({ confirmOpen: false });
    if (is && !was) {
      this.m.interceptionDropped = false;
      this.effects.push({ type: "interceptClose", on: true });
    } else if (was && !is) {
      this.effects.push({ type: "interceptClose", on: false });
      this.m.interceptionDropped = false;
      this.set({ quitGuardOpen: false, quitBlocked: false });
    }
  }

  // ---- announcement and start --------------------------------------------------

  // The setup form's Start: a fresh gate, shown at this moment.
  private start(choice: StartChoice): void {
    if (this.s.view !== "setup") return;
    this.effects.push({ type: "gate", op: "open" });
    this.set({ startArgs: { ...choice }, view: "announce" });
  }

  private acknowledge(): void {
    const choice = this.s.startArgs;
    if (!choice || this.s.starting || this.s.view !== "announce") return;
    this.set({ starting: true });
    this.effects.push({
      type: "startSession",
      args: {
        microphone: choice.microphone,
        systemAudio: choice.systemAudio,
        modelId: choice.modelId,
        language: choice.language === "auto" ? null : choice.language,
      },
    });
  }

  private started(answer: unknown, at: number): void {
    const a = parseStartAnswer(answer);
    if (!a) return this.set({ failureMessage: "the backend's start answer names no session", view: "failed", starting: false });
    this.effects.push({ type: "gate", op: "startCapture" });
    this.m.currentSessionId = a.sessionId;
    this.m.stalledSeen = false;
    this.set({
      liveSegments: [],
      drainProgress: null,
      sources: { micActive: a.micActive, systemActive: a.systemActive },
      persistence: { available: a.persistenceAvailable, error: a.persistenceError },
      recordingStartedAtMs: at,
      view: "live",
      starting: false,
    });
  }

  // ---- events -------------------------------------------------------------------

  private isCurrent(p: unknown): boolean {
    const id = sessionIdOf(p);
    return id !== null && this.m.currentSessionId !== null && id === this.m.currentSessionId;
  }

  private onSegment(p: unknown): void {
    if (!this.isCurrent(p)) return;
    const s = parseSegment(p);
    if (s) this.set({ liveSegments: [...this.s.liveSegments, s] });
  }

  private onDrainProgress(p: unknown): void {
    if (!this.isCurrent(p)) return;
    const d = parseDrainProgress(p);
    if (d) this.set({ drainProgress: d });
  }

  private onSessionState(p: unknown): void {
    if (!this.isCurrent(p)) return;
    const s = parseSessionState(p);
    if (!s) return;
    switch (s.state) {
      case "running":
        return this.set({ sources: { micActive: s.micActive, systemActive: s.systemActive } });
      case "failed":
        // A stop still under way belongs to a session that is over now.
        this.m.stopGeneration++;
        this.cancelStopEndTimer();
        this.m.currentSessionId = null;
        return this.set({ failureMessage: null, drainProgress: null, stopping: false, view: "failed" });
      case "finishing":
        if (this.s.view === "live") this.set({ view: "finishing" });
        return;
      case "stalled":
        this.m.stalledSeen = true;
        return;
      default:
        return this.ended();
    }
  }

  // A store write failed after the start said the meeting is being saved.
  private onPersistenceLoss(p: unknown): void {
    if (!this.isCurrent(p)) return;
    const loss = parsePersistenceLoss(p);
    if (loss) this.set({ persistence: { available: false, error: loss.persistenceError } });
  }

  // ---- stop ---------------------------------------------------------------------

  private stop(): void {
    const sessionId = this.m.currentSessionId;
    if (sessionId === null || this.s.stopping || !this.m.desktop) return;
    const g = ++this.m.stopGeneration;
    const id = ++this.m.stopCalls;
    this.m.stalledSeen = false;
    this.m.stopCall = { id, sessionId, settled: false };
    this.set({ stopping: true });
    this.effects.push({ type: "call", cmd: "ovel_stop_session", args: { sessionId }, call: { kind: "stop", g, sessionId, id } });
  }

  private stopAnswered(answer: unknown): void {
    this.cancelStopEndTimer();
    this.m.currentSessionId = null;
    this.effects.push({ type: "gate", op: "stop" });
    const segments = parseSegmentList(isRecord(answer) ? answer.segments : undefined);
    // An answer without a segment list confirms nothing: keep what came live.
    const confirmed =
      segments === null
        ? { finalSegments: [...this.s.liveSegments], completeness: "unconfirmed" as const }
        : { finalSegments: segments, completeness: (isRecord(answer) && answer.complete === true ? "complete" : "incomplete") as Completeness };
    // Only an explicit false says the saved copy is short.
    const unsaved = isRecord(answer) && answer.persisted === false;
    const persistence = unsaved
      ? { available: false, error: typeof answer.persistenceError === "string" ? answer.persistenceError : this.s.persistence.error }
      : this.s.persistence;
    this.set({ drainProgress: null, ...confirmed, persistence, stopping: false, view: "final" });
  }

  private stopRefused(text: string): void {
    this.cancelStopEndTimer();
    switch (classifyStopFailure(text)) {
      case "objectedWhileFinishing":
        this.m.currentSessionId = null;
        return this.set({ liveSegments: [], finalSegments: [], drainProgress: null, stopping: false, view: "discarded" });
      case "alreadyFinishing":
        return this.set({ stopping: false });
      case "failure":
        this.m.currentSessionId = null;
        return this.set({ drainProgress: null, failureMessage: text, stopping: false, view: "failed" });
    }
  }

  // The stop call `id` settled: the deletions that waited for it go ahead.
  private stopSettled(id: number): void {
    if (this.m.stopCall?.id === id) this.m.stopCall = { ...this.m.stopCall, settled: true };
    const due = this.m.purgesAfterStop.filter((w) => w.stopId === id);
    if (due.length === 0) return;
    this.m.purgesAfterStop = this.m.purgesAfterStop.filter((w) => w.stopId !== id);
    for (const w of due) this.purge(w.sessionId, w.g);
  }

  // The current session reported that it ended.
  private ended(): void {
    if (this.s.stopping) {
      if (this.m.stopEndPending) return;
      this.m.stopEndPending = true;
      this.effects.push({ type: "timer", ms: STOP_END_WAIT_MS, timer: { kind: "stopEnd", g: this.m.stopGeneration } });
      return;
    }
    if (isSessionView(this.s.view)) this.finishWithLive();
  }

  private finishWithLive(): void {
    this.m.currentSessionId = null;
    this.effects.push({ type: "gate", op: "stop" });
    this.set({
      drainProgress: null,
      finalSegments: [...this.s.liveSegments],
      completeness: this.m.stalledSeen ? "incomplete" : "unconfirmed",
      view: "final",
    });
  }

  private cancelStopEndTimer(): void {
    if (!this.m.stopEndPending) return;
    this.m.stopEndPending = false;
    this.effects.push({ type: "cancelTimer", kind: "stopEnd" });
  }

  // ---- objection ----------------------------------------------------------------

  private localReset(): void {
    this.m.stopGeneration++;
    this.cancelStopEndTimer();
    this.m.currentSessionId = null;
    this.m.stalledSeen = false;
    this.effects.push({ type: "gate", op: "object" });
    this.set({ liveSegments: [], finalSegments: [], drainProgress: null, stopping: false });
  }

  // The window's objection, after its confirmation.
  private object(): void {
    const s = this.m.currentSessionId;
    this.localReset();
    if (s === null || !this.m.desktop) {
      this.set({ objectionOutcome: { transcript: "destroyed", reason: null }, objectionFailed: false, objectionPending: false, view: "discarded" });
      return;
    }
    this.m.objectedSessionId = s;
    this.set({ objectionOutcome: null, objectionFailed: false, objectionPending: true, view: "discarded" });
    this.callObject(s, this.m.stopGeneration, 1);
  }

  private callObject(sessionId: string, g: number, attempt: number): void {
    this.effects.push({ type: "call", cmd: "ovel_object_session", args: { sessionId }, call: { kind: "object", g, sessionId, attempt } });
  }

  // An answer for an objection, or its deletion, made before the last reset counts for nothing.
  private objectionStale(g: number, sessionId: string): boolean {
    return this.m.stopGeneration !== g || this.m.objectedSessionId !== sessionId;
  }

  private objectRefused(call: { g: number; sessionId: string; attempt: number }, text: string): void {
    if (this.objectionStale(call.g, call.sessionId)) return;
    if (sessionIsGone(text, call.sessionId)) return this.purgeGoneSession(call.sessionId, call.g);
    this.effects.push({ type: "timer", ms: OBJECTION_RETRY_STEP_MS * call.attempt, timer: { kind: "objectionRetry", g: call.g, sessionId: call.sessionId, attempt: call.attempt } });
  }

  private retryObjection(t: { g: number; sessionId: string; attempt: number }): void {
    if (this.objectionStale(t.g, t.sessionId)) return;
    if (t.attempt < OBJECTION_ATTEMPTS) return this.callObject(t.sessionId, t.g, t.attempt + 1);
    this.set({ objectionFailed: true, objectionPending: false });
  }

  // The objected session ended before the objection reached it, and its
  // meeting (named by the session id) may be stored: delete it and report
  // what the deletion did. A stop still closing the meeting would write it
  // again after the deletion, so the deletion waits for it.
  private purgeGoneSession(sessionId: string, g: number): void {
    if (!this.m.desktop) return;
    const stop = this.m.stopCall;
    if (stop !== null && stop.sessionId === sessionId && !stop.settled) {
      this.m.purgesAfterStop = [...this.m.purgesAfterStop, { sessionId, g, stopId: stop.id }];
      return;
    }
    this.purge(sessionId, g);
  }

  private purge(sessionId: string, g: number): void {
    if (this.objectionStale(g, sessionId)) return;
    this.effects.push({ type: "call", cmd: "ovel_purge_meeting", args: { meetingId: sessionId }, call: { kind: "purge", g, sessionId } });
  }

  private purged(call: { g: number; sessionId: string }, outcome: ObjectionOutcome): void {
    if (this.objectionStale(call.g, call.sessionId)) return;
    this.set({ objectionOutcome: outcome, objectionFailed: false, objectionPending: false });
  }

  private onTrayObject(p: unknown): void {
    const tray = parseTrayObjection(p);
    if (!tray) return;
    if (tray.phase === "requested") {
      if (this.m.currentSessionId === null || tray.sessionId !== this.m.currentSessionId) return;
      this.m.objectedSessionId = tray.sessionId;
      this.localReset();
      this.set({ objectionOutcome: null, objectionFailed: false, objectionPending: true, view: "discarded" });
      return;
    }
    if (this.m.objectedSessionId === null || tray.sessionId !== this.m.objectedSessionId) return;
    if (tray.phase === "honored") {
      this.set({
        objectionPending: false,
        objectionOutcome: { transcript: tray.transcript ?? "unreported", reason: tray.reason },
        objectionFailed: false,
      });
      return;
    }
    if (tray.reason !== null && sessionIsGone(tray.reason, tray.sessionId))
      return this.purgeGoneSession(tray.sessionId, this.m.stopGeneration);
    this.set({ objectionPending: false, objectionOutcome: { transcript: "notDestroyed", reason: tray.reason }, objectionFailed: true });
  }

  // ---- answers and timers -------------------------------------------------------

  private answered(call: CallFor, value: unknown, at: number): void {
    switch (call.kind) {
      case "start":
        return this.started(value, at);
      case "stop":
        if (this.m.stopGeneration === call.g) this.stopAnswered(value);
        return this.stopSettled(call.id);
      case "object":
        if (this.objectionStale(call.g, call.sessionId)) return;
        return this.set({ objectionOutcome: parseObjectionOutcome(value), objectionPending: false });
      case "purge":
        return this.purged(call, outcomeOfPurge(value));
      case "destroy":
        return;
    }
  }

  private refused(call: CallFor, text: string): void {
    switch (call.kind) {
      case "start":
        return this.set({ failureMessage: text, view: "failed", starting: false });
      case "stop":
        if (this.m.stopGeneration === call.g) this.stopRefused(text);
        return this.stopSettled(call.id);
      case "object":
        return this.objectRefused(call, text);
      case "purge":
        return this.purged(call, { transcript: "notDestroyed", reason: text });
      case "destroy":
        if (isSessionView(this.s.view)) this.set({ quitBlocked: true });
        return;
    }
  }

  private elapsed(t: TimerFor): void {
    switch (t.kind) {
      case "stopEnd":
        this.m.stopEndPending = false;
        if (this.s.stopping && this.m.stopGeneration === t.g) this.finishWithLive();
        return;
      case "copied":
        this.m.copiedPending = false;
        return this.set({ copied: false });
      case "objectionRetry":
        return this.retryObjection(t);
    }
  }

  // ---- outcome screens ----------------------------------------------------------

  // New session and Back.
  private fullReset(): void {
    this.m.stopGeneration++;
    this.cancelStopEndTimer();
    this.cancelCopied();
    this.m.currentSessionId = null;
    this.effects.push({ type: "gate", op: "drop" });
    this.m.objectedSessionId = null;
    this.m.stalledSeen = false;
    this.set({
      drainProgress: null,
      recordingStartedAtMs: null,
      failureMessage: null,
      objectionOutcome: null,
      openMeetingId: null,
      liveSegments: [],
      finalSegments: [],
      starting: false,
      stopping: false,
      objectionPending: false,
      objectionFailed: false,
      completeness: "complete",
      persistence: { available: true, error: null },
      confirmOpen: false,
      view: "setup",
    });
  }

  // Copy on the final screen; a failed write shows nothing.
  private copy(t: Translate): void {
    if (this.s.view !== "final" || this.s.finalSegments.length === 0) return;
    this.effects.push({ type: "clipboard", text: copyText(this.s.finalSegments, t), g: this.m.stopGeneration });
  }

  private copiedToClipboard(g: number): void {
    if (this.m.stopGeneration !== g || this.s.view !== "final" || this.m.copiedPending) return;
    this.m.copiedPending = true;
    this.effects.push({ type: "timer", ms: COPIED_MS, timer: { kind: "copied" } });
    this.set({ copied: true });
  }

  private cancelCopied(): void {
    if (this.m.copiedPending) this.effects.push({ type: "cancelTimer", kind: "copied" });
    this.m.copiedPending = false;
    this.set({ copied: false });
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}
