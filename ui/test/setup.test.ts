import { describe, expect, it } from "vitest";
import { parseDevices, parseModels, type ModelEntry } from "../src/lib/bridge";
import { canStart, initialModelId, keepMicrophone } from "../src/lib/setup";
import { typeahead } from "../src/lib/typeahead";

const CATALOGUE = ["tiny", "base", "small", "medium", "large-v3", "large-v3-turbo", "tiny-q5_1", "base-q5_1"];
const models = (downloaded: string[]): ModelEntry[] =>
  CATALOGUE.map((id) => ({
    id,
    displayName: id,
    status: downloaded.includes(id) ? "downloaded" : "notDownloaded",
    coreMlEncoder: "notApplicable",
    remainingDownloadMb: 1,
    totalDownloadMb: 1,
  }));

describe("initial model", () => {
  it.each([
    [[], "base"],
    [["tiny"], "tiny"],
    [["small", "tiny-q5_1"], "tiny-q5_1"],
    [["base-q5_1", "tiny", "small"], "base-q5_1"],
    [["base-q5_1", "base"], "base"],
  ])("with %o downloaded selects %s", (downloaded, expected) => {
    expect(initialModelId(models(downloaded))).toBe(expected);
  });
  it("selects nothing from an empty list", () => expect(initialModelId([])).toBeNull());
});

describe("can start", () => {
  const ok = models(["tiny"])[0];
  const notDownloaded = models([])[0];
  it.each([
    [{ desktop: true, loading: false, downloading: false, selected: ok }, true],
    [{ desktop: false, loading: false, downloading: false, selected: ok }, false],
    [{ desktop: true, loading: true, downloading: false, selected: ok }, false],
    [{ desktop: true, loading: false, downloading: true, selected: ok }, false],
    [{ desktop: true, loading: false, downloading: false, selected: null }, false],
    [{ desktop: true, loading: false, downloading: false, selected: notDownloaded }, false],
    [{ desktop: true, loading: false, downloading: false, selected: { ...ok, status: "partial" } }, false],
  ])("%o -> %s", (c, expected) => expect(canStart(c)).toBe(expected));
});

describe("lists from the backend", () => {
  it.each([null, {}, "x", [1], [{ displayName: "no id" }], [{ id: 5 }]])("model list %o fails the load", (v) => {
    expect(() => parseModels(v)).toThrow();
  });
  it("skips device rows without a text name", () => {
    expect(parseDevices([{ name: "a", kind: "input" }, { kind: "input" }, null, { name: 3 }, { name: "b" }])).toEqual([
      { name: "a", kind: "input" },
      { name: "b", kind: "" },
    ]);
    expect(() => parseDevices({ length: 1 })).toThrow();
  });
  it("clears a microphone the new list no longer holds", () => {
    expect(keepMicrophone("usb", ["usb", "hdmi"])).toBe("usb");
    expect(keepMicrophone("gone", ["usb"])).toBeNull();
    expect(keepMicrophone(null, ["usb"])).toBeNull();
  });
});

describe("typeahead", () => {
  const labels = ["System default", "Kesu Mic A", "Kesu Mic B", "Headset"];
  it("searches on from the highlighted option while the buffer grows", () => {
    let r = typeahead({ text: "", at: null }, "k", 1000, labels, 0);
    expect(r.active).toBe(1);
    r = typeahead(r.buffer, "e", 1200, labels, r.active);
    expect(r).toEqual({ buffer: { text: "ke", at: 1200 }, active: 2 });
  });
  it("starts a new buffer after a pause of more than 500 ms", () => {
    const r = typeahead({ text: "ke", at: 1000 }, "h", 1501, labels, 2);
    expect(r).toEqual({ buffer: { text: "h", at: 1501 }, active: 3 });
    expect(typeahead({ text: "s", at: 1000 }, "y", 1500, labels, 0).buffer.text).toBe("sy");
  });
  it("wraps to the top, and keeps the highlight without a match", () => {
    expect(typeahead({ text: "", at: null }, "S", 0, labels, 3).active).toBe(0);
    expect(typeahead({ text: "", at: null }, "z", 0, labels, 2).active).toBe(2);
  });
});
