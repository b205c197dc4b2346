// @vitest-environment happy-dom
// The setup form, the About panel and the transcript list rendered against a
// scripted backend standing in for the desktop channel.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Combobox } from "../src/components/Combobox";
import { TranscriptList, type TranscriptSegment } from "../src/components/TranscriptList";
import { I18nProvider } from "../src/lib/i18n";
import { AboutPanel } from "../src/screens/AboutPanel";
import { SetupForm } from "../src/screens/SetupForm";
import { App } from "../src/App";
import type { StartRequest } from "../src/lib/setup";
import { desktop, sent, settle, type Answer } from "./harness";

let root: HTMLElement;
const calls = () => sent.map((c) => c.cmd);

const MODELS = [
  { id: "tiny", displayName: "tiny", status: "downloaded", coreMlEncoder: "notApplicable", remainingDownloadMb: 0, totalDownloadMb: 74 },
  { id: "base", displayName: "base", status: "partial", coreMlEncoder: "notApplicable", remainingDownloadMb: 100, totalDownloadMb: 142 },
];
const DEVICES = [
  { name: "mic <b>one</b>", kind: "input" },
  { kind: "input" },
  { name: "speaker", kind: "output" },
];

beforeEach(() => {
  root = document.createElement("div");
  document.body.replaceChildren(root);
});
afterEach(() => {
  render(null, root);
  delete (window as { webkit?: unknown }).webkit;
  vi.useRealTimers();
});

const button = (text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;

async function mountForm(onStart: (r: StartRequest) => void, isDesktop = true) {
  await act(() => render(<I18nProvider><SetupForm desktop={isDesktop} onStart={onStart} /></I18nProvider>, root));
  await settle();
}

describe("setup form", () => {
  it("hands the choice to onStart, with the default microphone null and system audio off", async () => {
    desktop((cmd) => ({ ok: true, value: cmd === "ovel_list_models" ? MODELS : DEVICES }));
    const onStart = vi.fn();
    await mountForm(onStart);
    // the downloaded selection without a verdict asks for a probe
    expect(calls().sort()).toEqual([
      "ovel_list_devices",
      "ovel_list_models",
      "ovel_probe_state",
      "ovel_start_probe",
      "plugin:event|listen",
      "plugin:event|listen",
    ]);
    // markup in a device name stays text; the row without a name is skipped
    await act(() => (root.querySelector("#mic") as HTMLButtonElement).click());
    const options = [...root.querySelectorAll("[role=option]")].map((o) => o.textContent);
    expect(options).toEqual(["System default", "mic <b>one</b>"]);
    expect(root.querySelector("b")).toBeNull();
    await act(() => (root.querySelectorAll("[role=option]")[1] as HTMLElement).click());
    await act(() => button("Start session").click());
    expect(onStart).toHaveBeenCalledWith({ modelId: "tiny", microphone: "mic <b>one</b>", systemAudio: false, language: "auto" });
  });

  it("shows a failed load with Retry; a retry that succeeds shows the lists", async () => {
    let fail = true;
    desktop((cmd) =>
      fail && cmd === "ovel_list_models"
        ? { ok: true, value: { not: "a list" } }
        : { ok: true, value: cmd === "ovel_list_models" ? MODELS : DEVICES },
    );
    await mountForm(() => {});
    expect(root.querySelector("[role=alert]")?.textContent).toContain("Could not load devices or models");
    expect(root.textContent).toContain("No models available.");
    expect(button("Start session").disabled).toBe(true);
    fail = false;
    await act(() => button("Retry").click());
    await settle();
    const rows = [...root.querySelectorAll("[role=radio]")].map((r) => r.getAttribute("aria-checked"));
    expect(rows).toEqual(["true", "false"]);
    expect(root.querySelector("[role=alert]")).toBeNull();
    expect(button("Start session").disabled).toBe(false);
  });

  it("outside the desktop calls nothing and cannot start", async () => {
    const onStart = vi.fn();
    await mountForm(onStart, false);
    expect(root.textContent).toContain("Desktop runtime required");
    expect(root.textContent).toContain("No models available.");
    expect(root.textContent).not.toContain("No input devices found.");
    expect(button("Start session").disabled).toBe(true);
    await act(() => button("Start session").click());
    expect(onStart).not.toHaveBeenCalled();
  });

  it("opens an empty list with its one line", async () => {
    desktop((cmd) => ({ ok: true, value: cmd === "ovel_list_models" ? MODELS : [] }));
    await mountForm(() => {});
    expect(root.textContent).toContain("No input devices found.");
    await act(() => (root.querySelector("#mic") as HTMLButtonElement).click());
    expect([...root.querySelectorAll("#mic-listbox li")].map((o) => o.textContent)).toEqual(["System default"]);
  });
});

describe("combobox", () => {
  it("opens an empty list with one line that cannot be chosen", async () => {
    const onChange = vi.fn();
    await act(() => render(<I18nProvider><Combobox id="x" value="" options={[]} onChange={onChange} placeholder="Pick" /></I18nProvider>, root));
    expect(root.querySelector("#x")!.textContent).toBe("Pick");
    await act(() => (root.querySelector("#x") as HTMLButtonElement).click());
    const list = root.querySelector("#x-listbox")!;
    expect(list.textContent).toBe("No options available");
    expect(list.querySelector("[role=option]")).toBeNull();
    expect(list.hasAttribute("aria-activedescendant")).toBe(false);
    await act(() => (list.querySelector("li") as HTMLElement).click());
    await act(() => list.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe("about panel", () => {
  it.each([
    ["a text id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427", true],
    ["an empty id", "", true],
    ["a number", 42, false],
    ["a failure", new Error("x"), false],
  ])("with %s", async (_what, id, shown) => {
    desktop(() => (id instanceof Error ? { ok: false, value: "broken" } : { ok: true, value: id }));
    const writeText = vi.fn(async (_: string) => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await act(() => render(<I18nProvider><AboutPanel /></I18nProvider>, root));
    await settle();
    expect(root.textContent).toContain("checks for new versions");
    expect(button("Copy") !== undefined).toBe(shown);
    if (!shown) return;
    vi.useFakeTimers();
    await act(async () => button("Copy").click());
    if (id === "") {
      expect(writeText).not.toHaveBeenCalled();
      return;
    }
    expect(writeText).toHaveBeenCalledWith(id);
    expect(button("Copied")).toBeDefined();
    await act(() => vi.advanceTimersByTime(1000));
    await act(async () => button("Copied").click()); // a second copy does not postpone the first clearing
    await act(() => vi.advanceTimersByTime(1001));
    expect(button("Copy")).toBeDefined();
  });

  it("outside the desktop shows no id and calls nothing", async () => {
    await act(() => render(<I18nProvider><AboutPanel /></I18nProvider>, root));
    await settle();
    expect(button("Copy")).toBeUndefined();
    expect(root.textContent).toContain("About");
  });
});

describe("transcript list", () => {
  it("shows speech and gap rows with their times, badges and reasons", async () => {
    const segments: TranscriptSegment[] = [
      { kind: "speech", startMs: 65_000, endMs: 70_000, channel: "self", text: "<i>hello</i>" },
      { kind: "speech", startMs: 3_725_000, endMs: 3_730_000, channel: "mixed", text: "שלום" },
      { kind: "gap", startMs: 80_000, endMs: 95_000, reason: "sttStalled" },
      { kind: "gap", startMs: 100_000, endMs: 101_000, reason: "sttFailed" },
      { kind: "gap", startMs: 110_000, endMs: 111_000, reason: null },
    ];
    await act(() => render(<I18nProvider><TranscriptList segments={segments} /></I18nProvider>, root));
    const rows = [...root.querySelectorAll("li")].map((li) => li.textContent);
    expect(rows).toEqual([
      "01:05You<i>hello</i>",
      "62:05Remoteשלום",
      "01:20Not transcribed01:20 – 01:35Transcription stalled here. This stretch of the meeting was never turned into text, and the audio no longer exists.",
      "01:40Not transcribed01:40 – 01:41The transcription engine refused this stretch and moved on. It was never turned into text, and the audio no longer exists.",
      "01:50Not transcribed01:50 – 01:51This stretch of the meeting was never turned into text, and the audio no longer exists.",
    ]);
    expect(root.querySelector("i")).toBeNull();
  });
});

describe("app", () => {
  const listenArgs: Record<string, unknown>[] = [];
  const unlistenArgs: Record<string, unknown>[] = [];
  const backend = (gate: Promise<void>) => async (cmd: string, args: Record<string, unknown>): Promise<Answer> => {
    if (cmd === "plugin:event|listen") {
      listenArgs.push(args);
      await gate;
      return { ok: true, value: args.handler };
    }
    if (cmd === "plugin:event|unlisten") unlistenArgs.push(args);
    if (cmd === "ovel_list_models") return { ok: true, value: MODELS };
    if (cmd === "ovel_list_devices") return { ok: true, value: DEVICES };
    return { ok: true, value: null };
  };
  beforeEach(() => {
    listenArgs.length = 0;
    unlistenArgs.length = 0;
  });

  it("subscribes to the four session events in order, the form to its two, and releases them when they go", async () => {
    desktop(backend(Promise.resolve()));
    await act(() => render(<I18nProvider><App /></I18nProvider>, root));
    await settle();
    expect(listenArgs.map((a) => a.event)).toEqual([
      "ovel://model-progress",
      "ovel://probe-progress",
      "ovel://transcript-segment",
      "ovel://drain-progress",
      "ovel://session-state",
      "ovel://tray-object",
      "ovel://persistence",
    ]);
    expect(calls()).not.toContain("ovel_set_tray_language");
    await act(() => render(null, root));
    await settle();
    expect(unlistenArgs.map((a) => a.event).sort()).toEqual(listenArgs.map((a) => a.event).sort());
  });

  it("removes a subscription that completes after it went", async () => {
    let open!: () => void;
    desktop(backend(new Promise<void>((r) => (open = r))));
    await act(() => render(<I18nProvider><App /></I18nProvider>, root));
    await settle();
    await act(() => render(null, root));
    expect(unlistenArgs).toEqual([]);
    open();
    await settle();
    expect(unlistenArgs.map((a) => a.handler).sort()).toEqual(listenArgs.map((a) => a.handler).sort());
  });

  it("writes the appearance and the language to the document root", async () => {
    desktop(backend(Promise.resolve()));
    await act(() => render(<I18nProvider><App /></I18nProvider>, root));
    await settle();
    const pressed = (label: string) => root.querySelector(`[aria-label="${label}"]`)!.getAttribute("aria-pressed");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    await act(() => (root.querySelector('[aria-label="Dark"]') as HTMLButtonElement).click());
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(pressed("Dark")).toBe("true");
    await act(() => (root.querySelector('[aria-label="Match system"]') as HTMLButtonElement).click());
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    await act(() => (root.querySelector('[aria-label="German"]') as HTMLButtonElement).click());
    expect(document.documentElement.lang).toBe("de");
    expect(root.querySelector("h1")!.textContent).toBe("Kesu Meetings");
    expect(root.textContent).toContain("Neue Sitzung");
    expect(pressed("Deutsch")).toBe("true");
  });
});
