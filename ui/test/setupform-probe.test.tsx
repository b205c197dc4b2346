// @vitest-environment happy-dom
// The setup form's download panel, probe state and probe panel against a
// scripted backend: today's refusing backend, and answers in a chosen order.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EVENTS } from "../src/lib/bridge";
import { I18nProvider, lookup, type TextKey } from "../src/lib/i18n";
import type { StartRequest } from "../src/lib/setup";
import { SetupForm } from "../src/screens/SetupForm";
import { deferred, desktop, emit, sent, settle, type Answer } from "./harness";
import { verdict } from "./fixtures/verdict";

const t = (k: TextKey) => lookup("en", k);
const entry = (id: string, status: string) => ({ id, displayName: id, status, coreMlEncoder: "notApplicable", remainingDownloadMb: 74, totalDownloadMb: 74 });

let root: HTMLElement;
let models: ReturnType<typeof entry>[];
let extra: (cmd: string, args: Record<string, unknown>) => Answer | Promise<Answer> | undefined;

function backend(cmd: string, args: Record<string, unknown>): Answer | Promise<Answer> {
  const special = extra(cmd, args);
  if (special) return special;
  switch (cmd) {
    case "ovel_list_models":
      return { ok: true, value: models };
    case "ovel_list_devices":
      return { ok: true, value: [] };
    case "ovel_download_model":
      return { ok: false, value: "model downloads are not available in this build" };
    case "ovel_start_probe":
      return { ok: false, value: "the capability probe is not available in this build" };
    case "ovel_probe_state":
      return { ok: true, value: { phase: { phase: "idle" }, verdict: null } };
    case "plugin:event|listen":
      return { ok: true, value: args.handler };
    default:
      return { ok: true, value: null };
  }
}

async function mount(onStart: (r: StartRequest) => void = () => {}, isDesktop = true) {
  await act(() => render(<I18nProvider><SetupForm desktop={isDesktop} onStart={onStart} /></I18nProvider>, root));
  await settle();
}
const count = (cmd: string) => sent.filter((c) => c.cmd === cmd).length;
const button = (text: string) => [...root.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const select = (id: string) => act(() => (root.querySelector(`[aria-labelledby="model-${id}-name"]`) as HTMLElement).click());

beforeEach(() => {
  root = document.createElement("div");
  document.body.replaceChildren(root);
  // "base" is the first selection
  models = [entry("tiny", "notDownloaded"), entry("base", "partial")];
  extra = () => undefined;
  desktop(backend);
});
afterEach(() => {
  render(null, root);
  delete (window as { webkit?: unknown }).webkit;
});

describe("download against today's backend", () => {
  it("shows the failure, never the backend's text; the button returns, Start stays off, the list is read again", async () => {
    await mount();
    expect(count("ovel_list_models")).toBe(1);
    const release = deferred();
    extra = (cmd) => (cmd === "ovel_download_model" ? release.promise : undefined);
    await act(() => button(t("setup.download"))!.click());
    // in flight: the bar before the first payload, Start disabled
    const bar = root.querySelector("[role=progressbar]")!;
    expect(bar.getAttribute("aria-valuenow")).toBeNull();
    // the bar's name is the phase text alone; the label beside it adds the figures
    expect(bar.getAttribute("aria-label")).toBe(t("setup.downloading"));
    expect(button(t("setup.start"))!.disabled).toBe(true);
    // progress of another model is kept but not shown; a malformed payload is ignored
    await emit(EVENTS.modelProgress, { modelId: "tiny", phase: "weights", downloadedBytes: 1048576, totalBytes: 2097152 });
    await emit(EVENTS.modelProgress, { modelId: "base", phase: "weights", downloadedBytes: "lots" });
    expect(document.getElementById("download-label")!.textContent).toBe(t("setup.downloading"));
    await emit(EVENTS.modelProgress, { modelId: "base", phase: "weights", downloadedBytes: 12 * 1048576, totalBytes: 74 * 1048576 });
    expect(document.getElementById("download-label")!.textContent).toBe("Downloading model… 12.0 MB / 74.0 MB (16%)");
    expect(bar.getAttribute("aria-label")).toBe(t("setup.phaseWeights"));
    expect(bar.getAttribute("aria-valuenow")).toBe("16");
    // the panel sits inside the selected model's card
    expect(bar.closest("[data-download-panel]")!.parentElement!.querySelector("[role=radio]")!.getAttribute("aria-checked")).toBe("true");
    release.resolve({ ok: false, value: "model downloads are not available in this build" });
    await settle();
    expect(root.textContent).toContain(t("setup.downloadFailed"));
    expect(root.textContent).not.toContain("not available");
    expect(button(t("setup.download"))!.disabled).toBe(false);
    expect(button(t("setup.start"))!.disabled).toBe(true);
    expect(count("ovel_list_models")).toBe(2);
    expect(sent.find((c) => c.cmd === "ovel_download_model")!.args).toEqual({ modelId: "base" });
    // the next download clears the failure
    extra = (cmd) => (cmd === "ovel_download_model" ? new Promise(() => {}) : undefined);
    await act(() => button(t("setup.download"))!.click());
    expect(root.textContent).not.toContain(t("setup.downloadFailed"));
  });

  it("while one download runs every download button is disabled", async () => {
    await mount();
    extra = (cmd) => (cmd === "ovel_download_model" ? new Promise(() => {}) : undefined);
    await act(() => button(t("setup.download"))!.click());
    await select("tiny");
    expect(button(t("setup.download"))!.disabled).toBe(true);
    expect(count("ovel_download_model")).toBe(1);
  });

  it("a failed list after a successful download counts as failed", async () => {
    await mount();
    extra = (cmd) =>
      cmd === "ovel_download_model" ? { ok: true, value: null } : cmd === "ovel_list_models" ? { ok: false, value: "gone" } : undefined;
    await act(() => button(t("setup.download"))!.click());
    await settle();
    expect(root.textContent).toContain(t("setup.downloadFailed"));
  });

  it("outside the desktop: no download panel, no probe panel, nothing called", async () => {
    await mount(() => {}, false);
    expect(root.querySelector("[data-download-panel]")).toBeNull();
    expect(root.textContent).not.toContain(t("probe.title"));
    expect(sent).toEqual([]);
  });
});

describe("probe in the form", () => {
  it("asks for a probe of a downloaded selection without verdict once per trigger, ignoring the refusal", async () => {
    models = [entry("tiny", "downloaded"), entry("base", "downloaded"), entry("small", "notDownloaded")];
    await mount();
    expect(sent.filter((c) => c.cmd === "ovel_start_probe").map((c) => c.args)).toEqual([{ modelId: "base" }]);
    await settle();
    expect(count("ovel_start_probe")).toBe(1);
    await select("small");
    await select("tiny");
    await settle();
    expect(sent.filter((c) => c.cmd === "ovel_start_probe").map((c) => c.args)).toEqual([{ modelId: "base" }, { modelId: "tiny" }]);
    expect(root.textContent).not.toContain(t("probe.title"));
  });

  it("drops a probe-state answer older than the last one applied", async () => {
    models = [entry("tiny", "downloaded")];
    const reads: ReturnType<typeof deferred>[] = [];
    extra = (cmd) => {
      if (cmd !== "ovel_probe_state") return undefined;
      const d = deferred();
      reads.push(d);
      return d.promise;
    };
    await mount();
    await emit(EVENTS.probeProgress, { phase: "done" });
    await settle();
    expect(reads).toHaveLength(2);
    reads[1].resolve({ ok: true, value: { phase: { phase: "done" }, verdict: verdict({ modelId: "tiny" }) } });
    await settle();
    expect(root.textContent).toContain(t("probe.why"));
    reads[0].resolve({ ok: true, value: { phase: { phase: "idle" }, verdict: null } });
    await settle();
    expect(root.textContent).toContain(t("probe.why"));
    // the verdict is the selection's: no further probe asked
    expect(count("ovel_start_probe")).toBe(1);
  });

  it("shows the phases of a run and, after done, the verdict of the selection only", async () => {
    models = [entry("tiny", "downloaded"), entry("base", "notDownloaded")];
    let stored: unknown = null;
    extra = (cmd) => (cmd === "ovel_probe_state" ? { ok: true, value: { phase: { phase: "done" }, verdict: stored } } : undefined);
    const onStart = vi.fn();
    await mount(onStart);
    await emit(EVENTS.probeProgress, { phase: "measuring", pass: 2, of: 4 });
    expect(root.querySelector("[data-phase-line]")!.textContent).toBe(`${t("probe.phase.measuring")} · ${t("probe.phase.pass")} 2 / 4`);
    await emit(EVENTS.probeProgress, { nonsense: true });
    expect(root.querySelector("[data-phase-line]")).not.toBeNull();
    // the panel follows the microphone and language card and precedes Start
    const panel = root.querySelector("[aria-labelledby=probe-title]")!;
    expect(document.getElementById("language")!.compareDocumentPosition(panel) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(panel.compareDocumentPosition(button(t("setup.start"))!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    stored = verdict({ modelId: "tiny" });
    await emit(EVENTS.probeProgress, { phase: "done" });
    await settle();
    expect(root.querySelector("[data-phase-line]")).toBeNull();
    expect(root.textContent).toContain(t("probe.why"));
    // another model's selection: its panel shows nothing, its download panel does
    await select("base");
    expect(root.textContent).not.toContain(t("probe.title"));
    // a running phase shows in any selection's panel; start-anyway, like Start, waits for the download
    await emit(EVENTS.probeProgress, { phase: "failed", why: "stopped" });
    expect(root.querySelector("[data-phase-line]")!.textContent).toBe(t("probe.phase.failed"));
    expect(button(t("setup.start"))!.disabled).toBe(true);
    expect(button(t("probe.tryAnyway"))!.disabled).toBe(true);
    expect(root.querySelector("[aria-labelledby=probe-title]")!.textContent).toContain(t("setup.modelRequired"));
    await act(() => button(t("probe.tryAnyway"))!.click());
    expect(onStart).not.toHaveBeenCalled();
    // a downloaded model whose probe failed: start-anyway hands the request on
    await select("tiny");
    expect(button(t("probe.tryAnyway"))!.disabled).toBe(false);
    expect(root.querySelector("[aria-labelledby=probe-title]")!.textContent).not.toContain(t("setup.modelRequired"));
    await act(() => button(t("probe.tryAnyway"))!.click());
    expect(onStart).toHaveBeenCalledWith({ modelId: "tiny", microphone: null, systemAudio: false, language: "auto" });
  });

  it("start-anyway is off while the form cannot start for another reason than the verdict", async () => {
    models = [entry("tiny", "downloaded"), entry("base", "notDownloaded")];
    extra = (cmd) =>
      cmd === "ovel_probe_state"
        ? { ok: true, value: { phase: { phase: "failed", why: "x" }, verdict: null } }
        : cmd === "ovel_download_model"
          ? new Promise(() => {})
          : undefined;
    const onStart = vi.fn();
    await mount(onStart);
    expect(button(t("probe.tryAnyway"))!.disabled).toBe(false);
    // a download of the form runs: neither button starts, and no model reason is given
    await select("base");
    await act(() => button(t("setup.download"))!.click());
    await select("tiny");
    expect(button(t("setup.start"))!.disabled).toBe(true);
    expect(button(t("probe.tryAnyway"))!.disabled).toBe(true);
    expect(root.querySelector("[aria-labelledby=probe-title]")!.textContent).not.toContain(t("setup.modelRequired"));
  });
});
