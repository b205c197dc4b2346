// The consent gate: records when the announcement was shown and when the user
// acknowledged it, and yields the consent record the backend checks again.
// Its operations are a frozen set over private values, so nothing but these
// operations can move it.

import { ANNOUNCE_VERSION } from "../lib/texts/announce";

export type GateState = "idle" | "announceShown" | "acknowledged" | "capturing" | "discarded" | "stopped";

export interface ConsentAck {
  announceVersion: string;
  announceShownAtMs: number;
  acknowledgedAtMs: number;
}

export interface ConsentGate {
  state(): GateState;
  showAnnounce(): void;
  acknowledge(): void;
  buildConsentAck(): ConsentAck;
  startCapture(): void;
  object(): void;
  stop(): void;
}

export class ConsentGateError extends Error {
  constructor(operation: string, state: GateState) {
    super(`consent gate: "${operation}" is not allowed in state "${state}"`);
    this.name = "ConsentGateError";
  }
}

export function createConsentGate(now: () => number = Date.now): ConsentGate {
  let state: GateState = "idle";
  let shownAt: number | null = null;
  let ackAt: number | null = null;

  const require = (operation: string, allowed: GateState, ok = true): void => {
    if (state !== allowed || !ok) throw new ConsentGateError(operation, state);
  };

  return Object.freeze({
    state: () => state,
    showAnnounce() {
      require("showAnnounce", "idle");
      shownAt = now();
      state = "announceShown";
    },
    acknowledge() {
      require("acknowledge", "announceShown", shownAt !== null);
      // A clock that stepped back must not put the acknowledgement before the announcement.
      ackAt = Math.max(now(), shownAt as number);
      state = "acknowledged";
    },
    buildConsentAck(): ConsentAck {
      require("buildConsentAck", "acknowledged", shownAt !== null && ackAt !== null);
      return {
        announceVersion: ANNOUNCE_VERSION,
        announceShownAtMs: shownAt as number,
        acknowledgedAtMs: ackAt as number,
      };
    },
    startCapture() {
      require("startCapture", "acknowledged");
      state = "capturing";
    },
    object() {
      require("object", "capturing");
      shownAt = null;
      ackAt = null;
      state = "discarded";
    },
    stop() {
      require("stop", "capturing");
      state = "stopped";
    },
  });
}
