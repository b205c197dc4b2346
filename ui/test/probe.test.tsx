// @vitest-environment happy-dom
// The probe panel over verdicts in the backend's JSON shape.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ProbePanel } from "../src/components/ProbePanel";
import { I18nProvider, lookup, type TextKey } from "../src/lib/i18n";
import type { ProbePhase } from "../src/lib/probe";
import { projection, verdict } from "./fixtures/verdict";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.replaceChildren(root);
});
afterEach(() => render(null, root));

const t = (k: TextKey) => lookup("en", k);

async function show(phase: ProbePhase, v: Record<string, unknown> | null, onStart = () => {}) {
  await act(() => render(<I18nProvider><ProbePanel phase={phase} verdict={v} onStartAnyway={onStart} startDisabled={false} startReason={null} /></I18nProvider>, root));
}

/** The panel's lines: each paragraph, and each reading as "label = value". */
function lines(): string[] {
  const out: string[] = [];
  for (const el of root.querySelectorAll("p, h3, button, [data-badge], div.justify-between > span")) {
    if (el.matches("[data-badge]")) {
      out.push(el.textContent ?? "");
      continue;
    }
    if (el.matches("div.justify-between > span")) {
      if (el === el.parentElement!.firstElementChild) out.push(`${el.textContent} = ${el.parentElement!.lastElementChild!.textContent}`);
      continue;
    }
    out.push(el.textContent ?? "");
  }
  return out;
}

const done: ProbePhase = { phase: "done" };

describe("probe panel", () => {
  it("renders nothing without a verdict while idle or done", async () => {
    for (const phase of ["idle", "done"]) {
      await show({ phase }, null);
      expect(root.innerHTML).toBe("");
    }
  });

  it("shows a whole verdict in the order of its parts, markup as text", async () => {
    const onStart = vi.fn();
    await show(done, verdict(), onStart);
    expect(root.querySelector("section")!.getAttribute("aria-labelledby")).toBe("probe-title");
    expect(lines()).toEqual([
      t("probe.title"),
      `${t("probe.suggestion")} = base`,
      `${t("probe.alternative")} = tiny`,
      t("probe.why"),
      `${t("probe.why.chip")} = <b>Ryzen</b> 7`,
      `${t("probe.why.cores")} = 8`,
      `${t("probe.why.memory")} = 16.0 GB`,
      t("probe.why.avx2"),
      t("probe.conditions.quiet"),
      t("probe.passes.median"),
      t("probe.outcome.keepsUp"),
      `${t("probe.lag.30")} = ${t("probe.lag.none")}`,
      `${t("probe.lag.60")} = ${t("probe.lag.none")}`,
      `${t("probe.lag.90")} = ${t("probe.lag.none")}`,
      t("probe.passes.worst"),
      t("probe.outcome.fallsBehind"),
      `${t("probe.lag.30")} = ${t("probe.lag.stillWorking")} < 1 min`,
      `${t("probe.lag.60")} = ${t("probe.lag.stillWorking")} 45 min`,
      `${t("probe.lag.90")} = ${t("probe.lag.never")}`,
      `${t("probe.passes.count")} = 3`,
      t("probe.passes.coldDiscarded"),
      t("probe.caveat.upperBound"),
      t("probe.caveat.speechRatio"),
      t("probe.network"),
      t("probe.network.online"),
      `${t("probe.network.rtt")} = 24 ms`,
      t("probe.tryAnyway"),
      t("probe.tryAnywayNote"),
    ]);
    expect(root.querySelector("b")).toBeNull();
    await act(() => (root.querySelector("section > div:last-child button") as HTMLButtonElement).click());
    expect(onStart).toHaveBeenCalledTimes(1);
  });

  const cases: { name: string; phase?: ProbePhase; verdict: Record<string, unknown> | null; has: string[]; lacks?: string[] }[] = [
    {
      name: "phase of a probe for another model above no verdict",
      phase: { phase: "measuring", pass: 2, of: 4 },
      verdict: null,
      has: ["Measuring… · Pass 2 / 4", t("probe.tryAnyway")],
      lacks: [t("probe.why")],
    },
    {
      name: "waiting for quiet with its waited time",
      phase: { phase: "waitingForQuiet", waitedMs: 65000 },
      verdict: null,
      has: [`${t("probe.phase.waitingForQuiet")} · 1 min`],
    },
    {
      name: "a running phase stands above the verdict",
      phase: { phase: "checkingNetwork" },
      verdict: verdict(),
      has: [t("probe.phase.checkingNetwork"), t("probe.why")],
    },
    {
      name: "failed without a verdict: heading, phase line and footer only",
      phase: { phase: "failed", why: "stopped <i>for</i> a session" },
      verdict: null,
      has: [t("probe.title"), t("probe.phase.failed"), t("probe.tryAnyway"), t("probe.tryAnywayNote")],
      lacks: ["stopped"],
    },
    {
      name: "no suggestion and no alternative; every kind of reason",
      verdict: verdict({
        bucket: {
          suggestedModel: null,
          fasterAlternative: null,
          reasons: [
            { reason: "chip_unknown" },
            { reason: "gpu_cores", cores: 10 },
            { reason: "cores", physical: 8, performance: 4 },
            { reason: "cores_unknown" },
            { reason: "memory_unknown" },
            { reason: "free_disk", bytes: 16_000_000_000 },
            { reason: "free_disk_unknown" },
            { reason: "disk_limited_suggestion", wanted: "small" },
            { reason: "disk_insufficient" },
            { reason: "no_avx2" },
            { reason: "never_measured_on_this_class" },
            { reason: "accuracy_floor" },
            { reason: "estimated_inputs", fields: [] },
            { reason: "unread_inputs", fields: [] },
            { reason: "warp_drive" },
            "chip",
          ],
        },
      }),
      has: [
        t("probe.suggestionNone"),
        t("probe.why.chipUnknown"),
        `${t("probe.why.gpuCores")} = 10`,
        `${t("probe.why.cores")} = 8 (4×)`,
        t("probe.why.coresUnknown"),
        t("probe.why.memoryUnknown"),
        `${t("probe.why.freeDisk")} = 14.9 GB`,
        t("probe.why.freeDiskUnknown"),
        t("probe.why.diskLimited"),
        t("probe.why.diskInsufficient"),
        t("probe.why.noAvx2"),
        t("probe.why.neverMeasured"),
        t("probe.why.accuracyFloor"),
        t("probe.why.estimated"),
        t("probe.why.unread"),
      ],
      lacks: [t("probe.suggestion") + " =", t("probe.alternative"), "warp_drive", "undefined"],
    },
    {
      name: "under load with its signals, a null busy at 0 %",
      verdict: verdict({
        conditions: {
          conditions: "under_load",
          waitedMs: 120000,
          why: [{ loud: "cpu", busy: 0.915, ceiling: 0.3 }, { loud: "cpu", busy: null, ceiling: 0.3 }, { loud: "memory", pressure: "warning" }, { loud: "disk" }],
        },
      }),
      has: [
        t("probe.conditions.underLoad"),
        t("probe.conditions.underLoadBadge"),
        `${t("probe.conditions.loudCpu")} = 92 %`,
        `${t("probe.conditions.loudCpu")} = 0 %`,
        t("probe.conditions.loudMemory"),
        `${t("probe.conditions.waited")} = 2 min`,
      ],
      lacks: [t("probe.conditions.quiet"), "disk"],
    },
    {
      name: "under load without signals: statement, badge and waited time",
      verdict: verdict({ conditions: { conditions: "under_load", waitedMs: 5000, why: [] } }),
      has: [t("probe.conditions.underLoad"), `${t("probe.conditions.waited")} = < 1 min`],
      lacks: [t("probe.conditions.loudCpu")],
    },
    {
      name: "conditions unknown, its reason not shown",
      verdict: verdict({ conditions: { conditions: "unknown", waitedMs: 0, why: "no <b>load</b> figures" } }),
      has: [t("probe.conditions.unknown"), t("probe.conditions.unknownBadge"), `${t("probe.conditions.waited")} = 0 min`],
      lacks: ["load figures"],
    },
    {
      name: "no projections: the note stands in their place, the network still follows",
      verdict: verdict({ passes: null, projectionMedian: null, projectionWorst: null, network: { network: "offline", why: "no route" } }),
      has: [t("probe.passes.none"), t("probe.network"), t("probe.network.offline")],
      lacks: [t("probe.passes.median"), t("probe.passes.count"), t("probe.caveat.upperBound"), "no route"],
    },
    {
      name: "a 2700 s meeting counts as the 60-minute one; unknown outcome gives no statement",
      verdict: verdict({
        projectionMedian: { ...projection("sideways", [0, 0, 0]), meetings: [{ meetingSeconds: 2700, lagSeconds: 0.4 }] },
        projectionWorst: null,
      }),
      has: [`${t("probe.lag.60")} = ${t("probe.lag.stillWorking")} < 1 min`],
      lacks: ["sideways", t("probe.passes.worst")],
    },
    {
      name: "upload of 2,500,000 bytes in 1000 ms",
      verdict: verdict({ network: { network: "online", rttMs: 12, upload: { bytes: 2_500_000, elapsedMs: 1000 } } }),
      has: [`${t("probe.network.upload")} = 20 Mbit/s`, `${t("probe.network.rtt")} = 12 ms`],
    },
    {
      name: "upload of 500,000 bytes in 1000 ms",
      verdict: verdict({ network: { network: "online", rttMs: 12, upload: { bytes: 500_000, elapsedMs: 1000 } } }),
      has: [`${t("probe.network.upload")} = 4.0 Mbit/s`],
    },
    ...[{ bytes: 0, elapsedMs: 1000 }, { bytes: 1000, elapsedMs: 0 }, null].map((upload) => ({
      name: `no upload row for ${JSON.stringify(upload)}`,
      verdict: verdict({ network: { network: "online", rttMs: 12, upload } }),
      has: [t("probe.network.online")],
      lacks: [t("probe.network.upload")],
    })),
    {
      name: "network not measured; an unknown network value shows no statement",
      verdict: verdict({ network: { network: "not_measured", why: "skipped" } }),
      has: [t("probe.network.notMeasured")],
      lacks: ["skipped", t("probe.network.rtt")],
    },
    {
      name: "an unknown phase shows no phase line, never its raw value",
      phase: { phase: "teleporting" },
      verdict: null,
      has: [t("probe.title"), t("probe.tryAnyway")],
      lacks: ["teleporting"],
    },
  ];

  it.each(cases)("$name", async ({ phase = done, verdict: v, has, lacks = [] }) => {
    await show(phase, v);
    const all = lines();
    for (const line of has) expect(all).toContain(line);
    const text = root.textContent ?? "";
    for (const bit of lacks) expect(all.some((l) => l.startsWith(bit)) || text.includes(bit)).toBe(false);
    expect(text).not.toMatch(/probe\.|undefined|NaN/);
  });
});
