import { describe, expect, it } from "vitest";
import { createConsentGate, type ConsentGate } from "../../src/session/consent";

function clock(...times: number[]) {
  return () => {
    const t = times.shift();
    if (t === undefined) throw new Error("clock read too often");
    return t;
  };
}

describe("consent gate", () => {
  it("walks idle, shown, acknowledged, capturing and yields the record in key order", () => {
    const gate = createConsentGate(clock(1000, 4000));
    expect(gate.state()).toBe("idle");
    gate.showAnnounce();
    expect(gate.state()).toBe("announceShown");
    gate.acknowledge();
    const ack = gate.buildConsentAck();
    expect(JSON.stringify(ack)).toBe('{"announceVersion":"local-v1","announceShownAtMs":1000,"acknowledgedAtMs":4000}');
    expect(gate.state()).toBe("acknowledged");
    gate.startCapture();
    gate.stop();
    expect(gate.state()).toBe("stopped");
  });

  it("puts the acknowledgement no earlier than the announcement when the clock stepped back", () => {
    const gate = createConsentGate(clock(5000, 2000));
    gate.showAnnounce();
    gate.acknowledge();
    expect(gate.buildConsentAck().acknowledgedAtMs).toBe(5000);
  });

  it("an objection forgets both times", () => {
    const gate = createConsentGate(clock(1, 2));
    gate.showAnnounce();
    gate.acknowledge();
    gate.startCapture();
    gate.object();
    expect(gate.state()).toBe("discarded");
    expect(() => gate.buildConsentAck()).toThrow('consent gate: "buildConsentAck" is not allowed in state "discarded"');
  });

  const refusals: [string, (g: ConsentGate) => void, (g: ConsentGate) => void, string][] = [
    ["acknowledge twice", (g) => (g.showAnnounce(), g.acknowledge()), (g) => g.acknowledge(), 'consent gate: "acknowledge" is not allowed in state "acknowledged"'],
    ["acknowledge before showing", () => {}, (g) => g.acknowledge(), 'consent gate: "acknowledge" is not allowed in state "idle"'],
    ["show twice", (g) => g.showAnnounce(), (g) => g.showAnnounce(), 'consent gate: "showAnnounce" is not allowed in state "announceShown"'],
    ["record before acknowledging", (g) => g.showAnnounce(), (g) => g.buildConsentAck(), 'consent gate: "buildConsentAck" is not allowed in state "announceShown"'],
    ["capture before acknowledging", (g) => g.showAnnounce(), (g) => g.startCapture(), 'consent gate: "startCapture" is not allowed in state "announceShown"'],
    ["stop before capturing", (g) => (g.showAnnounce(), g.acknowledge()), (g) => g.stop(), 'consent gate: "stop" is not allowed in state "acknowledged"'],
    ["stop twice", (g) => (g.showAnnounce(), g.acknowledge(), g.startCapture(), g.stop()), (g) => g.stop(), 'consent gate: "stop" is not allowed in state "stopped"'],
    ["object after stop", (g) => (g.showAnnounce(), g.acknowledge(), g.startCapture(), g.stop()), (g) => g.object(), 'consent gate: "object" is not allowed in state "stopped"'],
  ];
  it.each(refusals)("refuses %s and keeps its state", (_name, setup, op, message) => {
    const gate = createConsentGate(() => 10);
    setup(gate);
    const before = gate.state();
    expect(() => op(gate)).toThrow(message);
    expect(gate.state()).toBe(before);
  });

  it("cannot be altered from outside its operations", () => {
    const gate = createConsentGate(() => 10) as unknown as Record<string, unknown>;
    expect(() => {
      gate.state = () => "capturing";
    }).toThrow(TypeError);
    expect(Object.isFrozen(gate)).toBe(true);
  });
});
