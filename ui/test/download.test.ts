// The download bar's label, percent and fill from the last progress payload.
import { describe, expect, it } from "vitest";
import { parseProgress, progressView } from "../src/lib/download";
import { lookup, type TextKey } from "../src/lib/i18n";

const t = (k: TextKey) => lookup("en", k);
const MiB = 1048576;
const ev = (phase: string, downloadedBytes: number, totalBytes: number | null) => ({ modelId: "tiny", phase, downloadedBytes, totalBytes });

describe("download progress", () => {
  it.each([
    { name: "before the first payload", e: null, label: "Downloading…", percent: null, fill: 0, preparing: false },
    { name: "weights, known total", e: ev("weights", 12 * MiB, 74 * MiB), label: "Downloading model… 12.0 MB / 74.0 MB (16%)", percent: 16, fill: 16, preparing: false },
    { name: "total unknown", e: ev("weights", 12 * MiB, null), label: "Downloading model… 12.0 MB", percent: null, fill: 0, preparing: false },
    { name: "total 0", e: ev("weights", 5 * MiB, 0), label: "Downloading model… 5.0 MB / 0.0 MB", percent: null, fill: 0, preparing: false },
    { name: "total below the bytes so far", e: ev("weights", 80 * MiB, 74 * MiB), label: "Downloading model… 80.0 MB / 74.0 MB (100%)", percent: 100, fill: 100, preparing: false },
    { name: "encoder", e: ev("coreMlEncoder", 1 * MiB, 2 * MiB), label: "Downloading encoder… 1.0 MB / 2.0 MB (50%)", percent: 50, fill: 50, preparing: false },
    { name: "unpacking", e: ev("unpackingEncoder", 2 * MiB, 2 * MiB), label: "Unpacking encoder… 2.0 MB / 2.0 MB (100%)", percent: 100, fill: 100, preparing: false },
    { name: "preparing: no figures, full pulsing bar", e: ev("preparingNeuralEngine", 0, null), label: "Preparing…", percent: null, fill: 100, preparing: true },
    { name: "an unknown phase counts as the weights", e: ev("somethingElse", 0, 100), label: "Downloading model… 0.0 MB / 0.0 MB (0%)", percent: 0, fill: 0, preparing: false },
  ])("$name", ({ e, label, percent, fill, preparing }) => {
    const view = progressView(e, t);
    expect({ label: view.label, percent: view.percent, fill: view.fill, preparing: view.preparing }).toEqual({ label, percent, fill, preparing });
  });

  it("ignores malformed payloads", () => {
    for (const bad of [null, "x", [], { modelId: 1, phase: "weights", downloadedBytes: 1, totalBytes: 2 }, { modelId: "a", downloadedBytes: 1 }, { modelId: "a", phase: "weights", downloadedBytes: "1" }, { modelId: "a", phase: "weights", downloadedBytes: 1, totalBytes: "2" }])
      expect(parseProgress(bad)).toBeNull();
    expect(parseProgress({ modelId: "a", phase: "weights", downloadedBytes: 1, totalBytes: null })).toEqual({ modelId: "a", phase: "weights", downloadedBytes: 1, totalBytes: null });
  });
});
