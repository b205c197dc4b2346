import { describe, expect, it } from "vitest";
import { copyText } from "../../src/session/copy";
import { finishingFigures } from "../../src/session/finishing";
import type { TranscriptSegment } from "../../src/session/payloads";
import { describeDiscarded, finalStatus, followsEnd, persistenceWarning, quitGuardTexts, recordingClock } from "../../src/session/screens";

const p = (pendingWindows: unknown, pendingAudioMs: unknown, etaMs: unknown, converging: unknown = true) => ({
  pendingWindows,
  pendingAudioMs,
  etaMs,
  converging,
});

describe("finishing panel figures", () => {
  const cases: [string, ReturnType<typeof p> | null, unknown][] = [
    ["no progress yet", null, { remaining: { kind: "text", key: "finishing.measuring" }, wait: { kind: "text", key: "finishing.etaUnknown" } }],
    ["nothing pending, whatever the estimate", p(0, 0, 5000), { remaining: { kind: "text", key: "finishing.uncounted" }, wait: { kind: "text", key: "finishing.etaUncounted" } }],
    ["90 s without an estimate", p(2, 90000, null), { remaining: { kind: "duration", duration: "1 min", windows: { count: 2, key: "finishing.windows" } }, wait: { kind: "text", key: "finishing.etaUnknown" } }],
    ["an estimate of 0 shows under a minute", p(1, 30000, 0), { remaining: { kind: "duration", duration: "< 1 min", windows: { count: 1, key: "finishing.windowsOne" } }, wait: { kind: "duration", duration: "< 1 min", notShrinking: false } }],
    ["no windows hides their line; not converging warns", p(0, 3_600_000, 5_400_000, false), { remaining: { kind: "duration", duration: "1 h 00 min", windows: null }, wait: { kind: "duration", duration: "1 h 30 min", notShrinking: true } }],
    ["negative audio is not countable", p(1, -5, 1000), { remaining: { kind: "text", key: "finishing.uncounted" }, wait: { kind: "text", key: "finishing.etaUncounted" } }],
    ["text figures are not countable", p("3", "9000", 1000), { remaining: { kind: "text", key: "finishing.uncounted" }, wait: { kind: "text", key: "finishing.etaUncounted" } }],
    ["a null window count is not countable", p(null, 9000, 1000), { remaining: { kind: "text", key: "finishing.uncounted" }, wait: { kind: "text", key: "finishing.etaUncounted" } }],
    ["a negative estimate is not countable", p(1, 9000, -1), { remaining: { kind: "text", key: "finishing.uncounted" }, wait: { kind: "text", key: "finishing.etaUncounted" } }],
  ];
  it.each(cases)("%s", (_name, progress, expected) => {
    expect(finishingFigures(progress)).toEqual(expected);
  });
});

describe("recording clock", () => {
  it.each([
    [10_000, 75_000, "1:05"],
    [0, 3_599_000, "59:59"],
    [0, 3_600_000, "1:00:00"],
    [0, 36_303_000, "10:05:03"],
    [10_000, 9_000, "0:00"],
  ])("started at %d, read at %d: %s", (start, now, shown) => {
    expect(recordingClock(start, now)).toBe(shown);
  });
});

describe("copied transcript", () => {
  const dict: Record<string, string> = {
    "channel.self": "You",
    "channel.remote": "Remote",
    "transcript.gapBadge": "Not transcribed",
    "transcript.gapBody": "GAP",
    "transcript.gapBodyStalled": "STALLED",
    "transcript.gapBodyFailed": "FAILED",
  };
  const t = (k: string) => dict[k] ?? "";
  const s = (kind: string, startMs: number, endMs: number, channel: string, text: string, reason: string | null = null): TranscriptSegment => ({
    kind,
    startMs,
    endMs,
    channel,
    text,
    reason,
  });

  it("writes one line per segment in order, joined by line feeds", () => {
    const text = copyText(
      [
        s("speech", 65000, 70000, "self", "Hello"),
        s("speech", 70000, 71000, "remote", "Hi"),
        s("speech", 72000, 73000, "mixed", "both"),
        s("gap", 65000, 130000, "mixed", "", "sttStalled"),
        s("gap", 0, 1000, "mixed", "", "sttFailed"),
        s("gap", 0, 1000, "mixed", "", "other"),
      ],
      t,
    );
    expect(text).toBe(
      [
        "[01:05] You: Hello",
        "[01:10] Remote: Hi",
        "[01:12] Remote: both",
        "[01:05 – 02:10] Not transcribed: STALLED",
        "[00:00 – 00:01] Not transcribed: FAILED",
        "[00:00 – 00:01] Not transcribed: GAP",
      ].join("\n"),
    );
  });

  it("keeps hostile text as it came and clamps broken times", () => {
    const hostile = "</li><script>x</script><img src=x onerror=alert(1)>\u0007\u202Eabc\n";
    expect(copyText([s("speech", NaN, -1, "self", hostile)], t)).toBe(`[00:00] You: ${hostile}`);
  });

  it("is empty without segments", () => expect(copyText([], t)).toBe(""));
});

describe("screen decisions", () => {
  it.each([
    [{ objectionFailed: true, objectionPending: false, objectionOutcome: null }, "discarded.unconfirmedTitle", "discarded.unconfirmed", null, true],
    [{ objectionFailed: true, objectionPending: false, objectionOutcome: { transcript: "notDestroyed", reason: "r" } }, "discarded.unconfirmedTitle", "discarded.unconfirmed", "r", true],
    [{ objectionFailed: false, objectionPending: true, objectionOutcome: null }, "discarded.title", "discarded.pending", null, false],
    [{ objectionFailed: false, objectionPending: false, objectionOutcome: null }, "discarded.unverifiedTitle", "discarded.unverified", null, true],
    [{ objectionFailed: false, objectionPending: false, objectionOutcome: { transcript: "destroyed", reason: "ignored" } }, "discarded.title", "discarded.body", null, false],
    [{ objectionFailed: false, objectionPending: false, objectionOutcome: { transcript: "bytesRemain", reason: "r" } }, "discarded.residueTitle", "discarded.residue", "r", true],
    [{ objectionFailed: false, objectionPending: false, objectionOutcome: { transcript: "notDestroyed", reason: "r" } }, "discarded.notDestroyedTitle", "discarded.notDestroyed", "r", true],
    [{ objectionFailed: false, objectionPending: false, objectionOutcome: { transcript: "unreported", reason: null } }, "discarded.unverifiedTitle", "discarded.unverified", null, true],
  ])("discarded screen %#", (state, title, body, reason, alarming) => {
    expect(describeDiscarded(state)).toEqual({ title, body, reason, alarming });
  });

  const speech = { kind: "speech", startMs: 0, endMs: 1, channel: "self", text: "a", reason: null };
  const gap = { ...speech, kind: "gap", text: "" };
  it.each([
    ["complete", [speech], null],
    ["incomplete", [speech, gap], { title: "final.incompleteTitle", body: "final.incompleteBody", gapHint: true }],
    ["incomplete", [speech], { title: "final.incompleteTitle", body: "final.incompleteBody", gapHint: false }],
    ["unconfirmed", [], { title: "final.unconfirmedTitle", body: "final.unconfirmedBody", gapHint: false }],
  ] as const)("final status %s %#", (completeness, segments, expected) => {
    expect(finalStatus(completeness, segments)).toEqual(expected);
  });

  it.each([
    ["live", "disk full", { title: "persistence.title", body: "persistence.body", stopHint: true, reason: "disk full" }],
    ["finishing", "  ", { title: "persistence.title", body: "persistence.body", stopHint: false, reason: null }],
    ["final", null, { title: "persistence.finalTitle", body: "persistence.finalBody", stopHint: false, reason: null }],
  ] as const)("persistence warning in %s", (phase, reason, expected) => {
    expect(persistenceWarning(phase, reason)).toEqual(expected);
  });

  it.each([
    ["live", true, { body: "quit.bodyLive", confirm: "quit.confirm" }],
    ["live", false, { body: "quit.bodyLiveUnsaved", confirm: "quit.confirmUnsaved" }],
    ["finishing", true, { body: "quit.bodyFinishing", confirm: "quit.confirm" }],
    ["finishing", false, { body: "quit.bodyFinishingUnsaved", confirm: "quit.confirmUnsaved" }],
  ] as const)("quit guard in %s, saved %s", (view, saved, expected) => {
    expect(quitGuardTexts(view, saved, false)).toEqual({ ...expected, blocked: false });
  });

  it.each([
    [1000, 952, true],
    [1000, 905, true],
    [1000, 904, false],
    [1000, 0, false],
  ])("following the end: content %d, scrolled %d, visible 48", (height, top, follows) => {
    expect(followsEnd(height, top, 48)).toBe(follows);
  });
});
