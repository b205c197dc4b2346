// The session flow of the App: which screen shows, which session is current,
// how the last one ended. It holds no view code; the screens read `state`
// and call the actions. Every answer, timer and event checks, when it runs,
// that it still belongs to the current session (stopGeneration and the
// session ids), so a late one from an older session counts for nothing.
import { createConsentGate, type ConsentGate } from "./consent";
import { copyText, type Translate } from "./copy";
import { errorText as failureText, EVENTS as BACKEND_EVENTS } from "../lib/bridge";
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

export type Unlisten = () => unknown;

// The window shell as the flow uses it.
export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

export interface FlowDeps {
  // null outside the desktop: nothing is subscribed, intercepted or called.
  bridge: Bridge | null;
  now?: () => number;
  writeClipboard?: (text: string) => Promise<void>;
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

export const EVENTS = {
  segment: BACKEND_EVENTS.transcriptSegment,
  drain: BACKEND_EVENTS.drainProgress,
  state: BACKEND_EVENTS.sessionState,
  tray: BACKEND_EVENTS.trayObject,
  persistence: BACKEND_EVENTS.persistence,
} as const;

// The shell delivers a close request of the page's own window under this
// name while the page listens for it.
export const CLOSE_REQUESTED = "kesu://close-requested";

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

const isSessionView = (v: View): boolean => v === "live" || v === "finishing";

function initialState(): AppState {
  return {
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
  };
}

export class SessionFlow {
  state: AppState = initialState();

  // Bookkeeping no screen shows.
  gate: ConsentGate | null = null;
  currentSessionId: string | null = null;
  objectedSessionId: string | null = null;
  stalledSeen = false;
  stopEndTimer: ReturnType<typeof setTimeout> | null = null;
  stopGeneration = 0;
  closeInterception: Unlisten | null = null;

  private readonly bridge: Bridge | null;
  private readonly now: () => number;
  private readonly writeClipboard: (text: string) => Promise<void>;
  private readonly listeners = new Set<() => void>();
  private subscriptions: Unlisten[] = [];
  private detached = false;
  // Raised whenever the wanted close interception changes, so an install
  // that completes late is removed again.
  private interceptionToken = 0;
  // After the guard's Confirm the interception stays away until the view
  // leaves live and finishing.
  private interceptionDropped = false;
  private copiedTimer: ReturnType<typeof setTimeout> | null = null;
  // The last stop call and its session: the stop closes the stored meeting
  // before it settles, so a deletion of that meeting waits for it.
  private stopCall: { sessionId: string; settled: Promise<void> } | null = null;

  constructor(deps: FlowDeps) {
    this.bridge = deps.bridge;
    this.now = deps.now ?? Date.now;
    this.writeClipboard =
      deps.writeClipboard ?? ((text) => (navigator.clipboard ? navigator.clipboard.writeText(text) : Promise.reject()));
  }

  get desktop(): boolean {
    return this.bridge !== null;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<AppState>): void {
    const prev = this.state.view;
    // "Copied" speaks of the text that was copied, not of its replacement.
    if (patch.finalSegments !== undefined && patch.finalSegments !== this.state.finalSegments) this.cancelCopied();
    this.state = { ...this.state, ...patch };
    if (patch.view !== undefined && patch.view !== prev) this.viewChanged(prev);
    for (const fn of [...this.listeners]) fn();
  }

  // ---- subscriptions ----------------------------------------------------------

  attach(): void {
    if (!this.bridge) return;
    const table: [string, (p: unknown) => void][] = [
      [EVENTS.segment, (p) => this.onSegment(p)],
      [EVENTS.drain, (p) => this.onDrainProgress(p)],
      [EVENTS.state, (p) => this.onSessionState(p)],
      [EVENTS.tray, (p) => this.onTrayObject(p)],
      [EVENTS.persistence, (p) => this.onPersistenceLoss(p)],
    ];
    for (const [event, handler] of table) {
      this.bridge.listen(event, handler).then(
        (remove) => {
          if (this.detached) void callQuietly(remove);
          else this.subscriptions.push(remove);
        },
        () => {},
      );
    }
  }

  detach(): void {
    this.detached = true;
    for (const remove of this.subscriptions) void callQuietly(remove);
    this.subscriptions = [];
    this.removeInterception();
    this.cancelStopEndTimer();
    this.cancelCopied();
  }

  // ---- announcement and start --------------------------------------------------

  // The setup form's Start: a fresh gate, shown at this moment.
  start(choice: StartChoice): void {
    if (this.state.view !== "setup") return;
    const gate = createConsentGate(this.now);
    gate.showAnnounce();
    this.gate = gate;
    this.set({ startArgs: { ...choice }, view: "announce" });
  }

  cancelAnnounce(): void {
    if (this.state.view !== "announce" || this.state.starting) return;
    this.gate = null;
    this.set({ view: "setup" });
  }

  async acknowledge(): Promise<void> {
    const gate = this.gate;
    const choice = this.state.startArgs;
    if (!gate || !choice || this.state.starting || this.state.view !== "announce") return;
    this.set({ starting: true });
    try {
      gate.acknowledge();
      const consent = gate.buildConsentAck();
      if (!this.bridge) throw new Error("not running inside the desktop shell");
      const answer = await this.bridge.invoke("ovel_start_session", {
        args: {
          microphone: choice.microphone,
          systemAudio: choice.systemAudio,
          modelId: choice.modelId,
          language: choice.language === "auto" ? null : choice.language,
          consent,
        },
      });
      const a = parseStartAnswer(answer);
      if (!a) throw new Error("the backend's start answer names no session");
      gate.startCapture();
      this.currentSessionId = a.sessionId;
      this.stalledSeen = false;
      this.set({
        liveSegments: [],
        drainProgress: null,
        sources: { micActive: a.micActive, systemActive: a.systemActive },
        persistence: { available: a.persistenceAvailable, error: a.persistenceError },
        recordingStartedAtMs: this.now(),
        view: "live",
      });
    } catch (e) {
      this.set({ failureMessage: failureText(e), view: "failed" });
    } finally {
      this.set({ starting: false });
    }
  }

  // ---- events -------------------------------------------------------------------

  private isCurrent(p: unknown): boolean {
    const id = sessionIdOf(p);
    return id !== null && this.currentSessionId !== null && id === this.currentSessionId;
  }

  onSegment(p: unknown): void {
    if (!this.isCurrent(p)) return;
    const s = parseSegment(p);
    if (s) this.set({ liveSegments: [...this.state.liveSegments, s] });
  }

  onDrainProgress(p: unknown): void {
    if (!this.isCurrent(p)) return;
    const d = parseDrainProgress(p);
    if (d) this.set({ drainProgress: d });
  }

  onSessionState(p: unknown): void {
    if (!this.isCurrent(p)) return;
    const s = parseSessionState(p);
    if (!s) return;
    switch (s.state) {
      case "running":
        this.set({ sources: { micActive: s.micActive, systemActive: s.systemActive } });
        return;
      case "failed":
        // A stop still under way belongs to a session that is over now.
        this.stopGeneration++;
        this.cancelStopEndTimer();
        this.currentSessionId = null;
        this.set({ failureMessage: null, drainProgress: null, stopping: false, view: "failed" });
        return;
      case "finishing":
        if (this.state.view === "live") this.set({ view: "finishing" });
        return;
      case "stalled":
        this.stalledSeen = true;
        return;
      default:
        this.ended();
    }
  }

  // A store write failed after the start said the meeting is being saved.
  onPersistenceLoss(p: unknown): void {
    if (!this.isCurrent(p)) return;
    const loss = parsePersistenceLoss(p);
    if (loss) this.set({ persistence: { available: false, error: loss.persistenceError } });
  }

  // ---- stop ---------------------------------------------------------------------

  stop(): void {
    const sessionId = this.currentSessionId;
    if (sessionId === null || this.state.stopping || !this.bridge) return;
    const g = ++this.stopGeneration;
    this.stalledSeen = false;
    this.set({ stopping: true });
    const call = this.bridge.invoke("ovel_stop_session", { sessionId });
    this.stopCall = { sessionId, settled: call.then(() => {}, () => {}) };
    call.then(
      (answer) => {
        if (this.stopGeneration !== g) return;
        this.cancelStopEndTimer();
        this.currentSessionId = null;
        this.gateQuietly((gate) => gate.stop());
        const segments = parseSegmentList(isRecord(answer) ? answer.segments : undefined);
        // An answer without a segment list confirms nothing: keep what came live.
        const confirmed =
          segments === null
            ? { finalSegments: [...this.state.liveSegments], completeness: "unconfirmed" as const }
            : { finalSegments: segments, completeness: (isRecord(answer) && answer.complete === true ? "complete" : "incomplete") as Completeness };
        // Only an explicit false says the saved copy is short.
        const unsaved = isRecord(answer) && answer.persisted === false;
        const persistence = unsaved
          ? {
              available: false,
              error: typeof answer.persistenceError === "string" ? answer.persistenceError : this.state.persistence.error,
            }
          : this.state.persistence;
        this.set({ drainProgress: null, ...confirmed, persistence, stopping: false, view: "final" });
      },
      (e) => {
        if (this.stopGeneration !== g) return;
        this.cancelStopEndTimer();
        const text = failureText(e);
        switch (classifyStopFailure(text)) {
          case "objectedWhileFinishing":
            this.currentSessionId = null;
            this.set({ liveSegments: [], finalSegments: [], drainProgress: null, stopping: false, view: "discarded" });
            return;
          case "alreadyFinishing":
            this.set({ stopping: false });
            return;
          case "failure":
            this.currentSessionId = null;
            this.set({ drainProgress: null, failureMessage: text, stopping: false, view: "failed" });
        }
      },
    );
  }

  // The current session reported that it ended.
  private ended(): void {
    if (this.state.stopping) {
      if (this.stopEndTimer !== null) return;
      const g = this.stopGeneration;
      this.stopEndTimer = setTimeout(() => {
        this.stopEndTimer = null;
        if (this.state.stopping && this.stopGeneration === g) this.finishWithLive();
      }, STOP_END_WAIT_MS);
      return;
    }
    if (isSessionView(this.state.view)) this.finishWithLive();
  }

  private finishWithLive(): void {
    this.currentSessionId = null;
    this.gateQuietly((gate) => gate.stop());
    this.set({
      drainProgress: null,
      finalSegments: [...this.state.liveSegments],
      completeness: this.stalledSeen ? "incomplete" : "unconfirmed",
      view: "final",
    });
  }

  private cancelStopEndTimer(): void {
    if (this.stopEndTimer !== null) clearTimeout(this.stopEndTimer);
    this.stopEndTimer = null;
  }

  private gateQuietly(op: (gate: ConsentGate) => void): void {
    try {
      if (this.gate) op(this.gate);
    } catch {
      // a gate already past this step: nothing to record
    }
  }

  // ---- objection ----------------------------------------------------------------

  openObjectConfirm(): void {
    if (isSessionView(this.state.view)) this.set({ confirmOpen: true });
  }

  cancelObjectConfirm(): void {
    this.set({ confirmOpen: false });
  }

  confirmObjection(): Promise<void> {
    if (!this.state.confirmOpen) return Promise.resolve();
    this.set({ confirmOpen: false });
    return this.object();
  }

  private localReset(): void {
    this.stopGeneration++;
    this.cancelStopEndTimer();
    this.currentSessionId = null;
    this.stalledSeen = false;
    this.gateQuietly((gate) => gate.object());
    this.set({ liveSegments: [], finalSegments: [], drainProgress: null, stopping: false });
  }

  // The window's objection, after its confirmation.
  async object(): Promise<void> {
    const s = this.currentSessionId;
    this.localReset();
    if (s === null || !this.bridge) {
      this.set({
        objectionOutcome: { transcript: "destroyed", reason: null },
        objectionFailed: false,
        objectionPending: false,
        view: "discarded",
      });
      return;
    }
    this.objectedSessionId = s;
    const g = this.stopGeneration;
    this.set({ objectionOutcome: null, objectionFailed: false, objectionPending: true, view: "discarded" });
    const stale = () => this.stopGeneration !== g || this.objectedSessionId !== s;
    for (let attempt = 1; attempt <= OBJECTION_ATTEMPTS; attempt++) {
      try {
        const answer = await this.bridge.invoke("ovel_object_session", { sessionId: s });
        if (stale()) return;
        this.set({ objectionOutcome: parseObjectionOutcome(answer), objectionPending: false });
        return;
      } catch (e) {
        if (stale()) return;
        if (sessionIsGone(failureText(e), s)) return this.purgeGoneSession(s, g, this.stopSettled(s));
        await sleep(OBJECTION_RETRY_STEP_MS * attempt);
        if (stale()) return;
      }
    }
    this.set({ objectionFailed: true, objectionPending: false });
  }

  // The objected session ended before the objection reached it, and its
  // meeting (named by the session id) may be stored: delete it and report
  // what the deletion did.
  private async purgeGoneSession(sessionId: string, g: number, stopSettled: Promise<void>): Promise<void> {
    if (!this.bridge) return;
    // A stop still closing the meeting would write it again after the deletion.
    await stopSettled;
    if (this.stopGeneration !== g || this.objectedSessionId !== sessionId) return;
    let outcome: ObjectionOutcome;
    try {
      outcome = outcomeOfPurge(await this.bridge.invoke("ovel_purge_meeting", { meetingId: sessionId }));
    } catch (e) {
      outcome = { transcript: "notDestroyed", reason: failureText(e) };
    }
    if (this.stopGeneration !== g || this.objectedSessionId !== sessionId) return;
    this.set({ objectionOutcome: outcome, objectionFailed: false, objectionPending: false });
  }

  private stopSettled(sessionId: string): Promise<void> {
    return this.stopCall?.sessionId === sessionId ? this.stopCall.settled : Promise.resolve();
  }

  onTrayObject(p: unknown): void {
    const tray = parseTrayObjection(p);
    if (!tray) return;
    if (tray.phase === "requested") {
      if (this.currentSessionId === null || tray.sessionId !== this.currentSessionId) return;
      this.objectedSessionId = tray.sessionId;
      this.localReset();
      this.set({ objectionOutcome: null, objectionFailed: false, objectionPending: true, view: "discarded" });
      return;
    }
    if (this.objectedSessionId === null || tray.sessionId !== this.objectedSessionId) return;
    if (tray.phase === "honored") {
      this.set({
        objectionPending: false,
        objectionOutcome: { transcript: tray.transcript ?? "unreported", reason: tray.reason },
        objectionFailed: false,
      });
      return;
    }
    if (tray.reason !== null && sessionIsGone(tray.reason, tray.sessionId)) {
      void this.purgeGoneSession(tray.sessionId, this.stopGeneration, this.stopSettled(tray.sessionId));
      return;
    }
    this.set({
      objectionPending: false,
      objectionOutcome: { transcript: "notDestroyed", reason: tray.reason },
      objectionFailed: true,
    });
  }

  // ---- outcome screens ----------------------------------------------------------

  // New session and Back.
  fullReset(): void {
    this.stopGeneration++;
    this.cancelStopEndTimer();
    this.cancelCopied();
    this.currentSessionId = null;
    this.gate = null;
    this.objectedSessionId = null;
    this.stalledSeen = false;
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
  async copyFinal(t: Translate): Promise<void> {
    if (this.state.view !== "final" || this.state.finalSegments.length === 0) return;
    const view = this.stopGeneration;
    try {
      await this.writeClipboard(copyText(this.state.finalSegments, t));
    } catch {
      return;
    }
    if (this.stopGeneration !== view || this.state.view !== "final" || this.copiedTimer !== null) return;
    this.copiedTimer = setTimeout(() => {
      this.copiedTimer = null;
      this.set({ copied: false });
    }, COPIED_MS);
    this.set({ copied: true });
  }

  private cancelCopied(): void {
    if (this.copiedTimer !== null) clearTimeout(this.copiedTimer);
    this.copiedTimer = null;
    if (this.state.copied) this.state = { ...this.state, copied: false };
  }

  setTheme(theme: Theme): void {
    this.set({ theme });
  }

  setOpenMeeting(id: string | null): void {
    this.set({ openMeetingId: id });
  }

  // ---- quit guard ---------------------------------------------------------------

  private viewChanged(prev: View): void {
    const was = isSessionView(prev);
    const is = isSessionView(this.state.view);
    // The confirmation belongs to its screen: live becoming finishing drops it too.
    this.state = { ...this.state, confirmOpen: false };
    if (is && !was) {
      this.interceptionDropped = false;
      this.installInterception();
    } else if (was && !is) {
      this.removeInterception();
      this.interceptionDropped = false;
      this.state = { ...this.state, quitGuardOpen: false, quitBlocked: false };
    }
  }

  private installInterception(): void {
    if (!this.bridge || this.detached) return;
    const token = ++this.interceptionToken;
    this.bridge.listen(CLOSE_REQUESTED, () => this.onCloseRequested()).then(
      (remove) => {
        if (token !== this.interceptionToken) void callQuietly(remove);
        else this.closeInterception = remove;
      },
      () => {},
    );
  }

  private removeInterception(): Promise<void> {
    this.interceptionToken++;
    const remove = this.closeInterception;
    this.closeInterception = null;
    return remove ? callQuietly(remove) : Promise.resolve();
  }

  onCloseRequested(): void {
    if (isSessionView(this.state.view) && !this.interceptionDropped) this.set({ quitGuardOpen: true });
  }

  quitCancel(): void {
    this.set({ quitGuardOpen: false });
  }

  async quitConfirm(): Promise<void> {
    if (!this.state.quitGuardOpen) return;
    this.interceptionDropped = true;
    await this.removeInterception();
    if (!this.bridge) return;
    try {
      await this.bridge.invoke("plugin:window|destroy", { label: "main" });
    } catch {
      if (isSessionView(this.state.view)) this.set({ quitBlocked: true });
    }
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}

async function callQuietly(fn: Unlisten): Promise<void> {
  try {
    await fn();
  } catch {
    // the page or the subscription is already gone
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
