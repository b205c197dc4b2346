// The session flow of the App: which screen shows, which session is current,
// how the last one ended. What happens is decided in transitions.ts; this
// layer feeds it the screens' actions, the backend's events and the outcomes
// of what it asked for, and carries out its effects: bridge calls, timers,
// the consent gate, the close interception and the clipboard.
import { createConsentGate, type ConsentGate } from "./consent";
import type { Translate } from "./copy";
import { errorText as failureText, EVENTS as BACKEND_EVENTS } from "../lib/bridge";
import {
  initialModel,
  transition,
  type AppState,
  type BackendEventType,
  type Effect,
  type FlowEvent,
  type FlowModel,
  type StartChoice,
  type Theme,
  type TimerFor,
} from "./transitions";

export {
  classifyStopFailure,
  COPIED_MS,
  OBJECTION_ATTEMPTS,
  OBJECTION_RETRY_STEP_MS,
  sessionIsGone,
  STOP_END_WAIT_MS,
  type AppState,
  type Completeness,
  type StartChoice,
  type StopFailureClass,
  type Theme,
  type View,
} from "./transitions";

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

export const EVENTS = {
  segment: BACKEND_EVENTS.transcriptSegment,
  drain: BACKEND_EVENTS.drainProgress,
  state: BACKEND_EVENTS.sessionState,
  tray: BACKEND_EVENTS.trayObject,
  persistence: BACKEND_EVENTS.persistence,
} as const;

// The backend's events and what the flow calls each of them.
export const BACKEND_EVENT_TYPES: readonly (readonly [string, BackendEventType])[] = [
  [EVENTS.segment, "segment"],
  [EVENTS.drain, "drain"],
  [EVENTS.state, "sessionState"],
  [EVENTS.tray, "trayObject"],
  [EVENTS.persistence, "persistenceLoss"],
];

// The shell delivers a close request of the page's own window under this
// name while the page listens for it.
export const CLOSE_REQUESTED = "kesu://close-requested";

type TimerKind = TimerFor["kind"];

export class SessionFlow {
  private current: FlowModel;
  private readonly bridge: Bridge | null;
  private readonly now: () => number;
  private readonly writeClipboard: (text: string) => Promise<void>;
  private readonly listeners = new Set<() => void>();
  private subscriptions: Unlisten[] = [];
  private detached = false;
  private gate: ConsentGate | null = null;
  private readonly timers = new Map<TimerKind, ReturnType<typeof setTimeout>>();
  private closeInterception: Unlisten | null = null;
  // Raised whenever the wanted close interception changes, so an install
  // that completes late is removed again.
  private interceptionToken = 0;

  constructor(deps: FlowDeps) {
    this.bridge = deps.bridge;
    this.current = initialModel(deps.bridge !== null);
    this.now = deps.now ?? Date.now;
    this.writeClipboard =
      deps.writeClipboard ?? ((text) => (navigator.clipboard ? navigator.clipboard.writeText(text) : Promise.reject()));
  }

  get state(): AppState {
    return this.current.state;
  }

  get model(): FlowModel {
    return this.current;
  }

  get desktop(): boolean {
    return this.bridge !== null;
  }

  // Whether the page now holds the shell's close requests.
  get intercepting(): boolean {
    return this.closeInterception !== null;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Runs one event through the transitions, then its effects; settles once
  // the outcomes of those effects have come back as events.
  dispatch(event: FlowEvent): Promise<void> {
    const { model, effects } = transition(this.current, event);
    this.current = model;
    for (const fn of [...this.listeners]) fn();
    return Promise.all(effects.map((e) => this.perform(e))).then(() => {});
  }

  // ---- the screens' actions -----------------------------------------------------

  start(choice: StartChoice): void {
    void this.dispatch({ type: "start", choice });
  }
  cancelAnnounce(): void {
    void this.dispatch({ type: "cancelAnnounce" });
  }
  acknowledge(): Promise<void> {
    return this.dispatch({ type: "acknowledge" });
  }
  stop(): void {
    void this.dispatch({ type: "stop" });
  }
  openObjectConfirm(): void {
    void this.dispatch({ type: "openObjectConfirm" });
  }
  cancelObjectConfirm(): void {
    void this.dispatch({ type: "cancelObjectConfirm" });
  }
  confirmObjection(): Promise<void> {
    return this.dispatch({ type: "confirmObjection" });
  }
  object(): Promise<void> {
    return this.dispatch({ type: "object" });
  }
  fullReset(): void {
    void this.dispatch({ type: "fullReset" });
  }
  copyFinal(t: Translate): Promise<void> {
    return this.dispatch({ type: "copy", t });
  }
  setTheme(theme: Theme): void {
    void this.dispatch({ type: "setTheme", theme });
  }
  setOpenMeeting(id: string | null): void {
    void this.dispatch({ type: "setOpenMeeting", id });
  }
  quitCancel(): void {
    void this.dispatch({ type: "quitCancel" });
  }
  quitConfirm(): Promise<void> {
    return this.dispatch({ type: "quitConfirm" });
  }

  // ---- subscriptions ----------------------------------------------------------

  attach(): void {
    if (!this.bridge) return;
    for (const [event, type] of BACKEND_EVENT_TYPES) {
      this.bridge.listen(event, (payload) => void this.dispatch({ type, payload })).then(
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
    void this.removeInterception();
    for (const handle of this.timers.values()) clearTimeout(handle);
    this.timers.clear();
  }

  // ---- effects ------------------------------------------------------------------

  private async perform(e: Effect): Promise<void> {
    switch (e.type) {
      case "call":
        return this.call(e.cmd, e.args, e.call);
      case "startSession":
        return this.startSession(e.args);
      case "timer": {
        const kind = e.timer.kind;
        this.clearTimer(kind);
        this.timers.set(
          kind,
          setTimeout(() => {
            this.timers.delete(kind);
            void this.dispatch({ type: "elapsed", timer: e.timer });
          }, e.ms),
        );
        return;
      }
      case "cancelTimer":
        return this.clearTimer(e.kind);
      case "gate":
        return this.moveGate(e.op);
      case "interceptClose":
        if (e.on) this.installInterception();
        else await this.removeInterception();
        return;
      case "destroyWindow":
        await this.removeInterception();
        return this.call("plugin:window|destroy", { label: "main" }, { kind: "destroy" });
      case "clipboard":
        try {
          await this.writeClipboard(e.text);
        } catch {
          return;
        }
        return this.dispatch({ type: "copiedToClipboard", g: e.g });
    }
  }

  private async call(cmd: string, args: Record<string, unknown>, call: Extract<Effect, { type: "call" }>["call"]): Promise<void> {
    if (!this.bridge) return;
    let value: unknown;
    try {
      value = await this.bridge.invoke(cmd, args);
    } catch (e) {
      return this.dispatch({ type: "refusal", call, text: failureText(e) });
    }
    return this.dispatch({ type: "answer", call, value, at: this.now() });
  }

  // The gate records the acknowledgement now and yields the consent the
  // backend checks again.
  private async startSession(args: Extract<Effect, { type: "startSession" }>["args"]): Promise<void> {
    const call = { kind: "start" } as const;
    const gate = this.gate;
    if (!gate) return;
    let consent;
    try {
      gate.acknowledge();
      consent = gate.buildConsentAck();
      if (!this.bridge) throw new Error("not running inside the desktop shell");
    } catch (e) {
      return this.dispatch({ type: "refusal", call, text: failureText(e) });
    }
    return this.call("ovel_start_session", { args: { ...args, consent } }, call);
  }

  private moveGate(op: Extract<Effect, { type: "gate" }>["op"]): void {
    if (op === "open") {
      const gate = createConsentGate(this.now);
      gate.showAnnounce();
      this.gate = gate;
      return;
    }
    if (op === "drop") {
      this.gate = null;
      return;
    }
    try {
      this.gate?.[op]();
    } catch {
      // a gate already past this step: nothing to record
    }
  }

  private clearTimer(kind: TimerKind): void {
    const handle = this.timers.get(kind);
    if (handle !== undefined) clearTimeout(handle);
    this.timers.delete(kind);
  }

  private installInterception(): void {
    if (!this.bridge || this.detached) return;
    const token = ++this.interceptionToken;
    this.bridge.listen(CLOSE_REQUESTED, () => void this.dispatch({ type: "closeRequested" })).then(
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
}

async function callQuietly(fn: Unlisten): Promise<void> {
  try {
    await fn();
  } catch {
    // the page or the subscription is already gone
  }
}
