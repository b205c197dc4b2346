// @vitest-environment happy-dom
// Past meetings against a scripted backend: the list, the detail, deletes and
// their reports.
import { render } from "preact";
import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, lookup, type TextKey } from "../src/lib/i18n";
import { PastMeetings } from "../src/screens/PastMeetings";
import { deferred, desktop, sent, settle, type Answer } from "./harness";

const t = (k: TextKey) => lookup("en", k);
const START = Date.UTC(2026, 11, 15, 16, 46);
const MIN = 60000;

type Row = { id: string; startedAtMs: unknown; endedAtMs: unknown; segmentCount: unknown; complete: unknown };
const row = (id: string, startedAtMs: unknown, endedAtMs: unknown, segmentCount: unknown = 2, complete: unknown = true): Row => ({
  id,
  startedAtMs,
  endedAtMs,
  segmentCount,
  complete,
});

// A small store: the list, the transcripts and what a purge answers.
interface Store {
  meetings: Row[];
  transcripts: Record<string, Answer>;
  purge: (id: string) => Answer | Promise<Answer>;
  list?: () => Answer | Promise<Answer>;
}
let store: Store;
let opened: (string | null)[];

function backend(cmd: string, args: Record<string, unknown>): Answer | Promise<Answer> {
  if (cmd === "ovel_list_meetings") return store.list?.() ?? { ok: true, value: store.meetings };
  if (cmd === "ovel_load_transcript") return store.transcripts[args.meetingId as string] ?? { ok: true, value: [] };
  if (cmd === "ovel_purge_meeting") {
    const id = args.meetingId as string;
    return Promise.resolve(store.purge(id)).then((a) => {
      if (a.ok) store.meetings = store.meetings.filter((m) => m.id !== id);
      return a;
    });
  }
  return { ok: false, value: `unexpected ${cmd}` };
}

let root: HTMLElement;
function Host({ isDesktop = true, initialOpen = null }: { isDesktop?: boolean; initialOpen?: string | null }) {
  const [open, setOpen] = useState<string | null>(initialOpen);
  return (
    <PastMeetings
      desktop={isDesktop}
      openMeetingId={open}
      onOpenMeeting={(id) => {
        opened.push(id);
        setOpen(id);
      }}
    />
  );
}
async function mount(props: { isDesktop?: boolean; initialOpen?: string | null } = {}) {
  await act(() => render(<I18nProvider><Host {...props} /></I18nProvider>, root));
  await settle();
}

beforeEach(() => {
  root = document.createElement("div");
  document.body.replaceChildren(root);
  opened = [];
  store = {
    meetings: [row("b", START + 60 * MIN, START + 60 * MIN + 30000, 1), row("a", START, START + 75 * MIN, 12, false)],
    transcripts: {},
    purge: () => ({ ok: true, value: { existed: true, bytesDestroyed: true, residueReason: null } }),
  };
  desktop(backend);
});
afterEach(() => {
  render(null, root);
  delete (window as { webkit?: unknown }).webkit;
});

const buttonByText = (text: string) => [...root.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const rowButtons = () => [...root.querySelectorAll<HTMLButtonElement>("button[data-meeting-id]")];
const click = async (el: HTMLElement | undefined) => {
  expect(el).toBeDefined();
  await act(() => el!.click());
  await settle();
};
const fmt = (ms: number) => new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));

describe("past meetings list", () => {
  it("outside the desktop renders nothing and calls nothing", async () => {
    await mount({ isDesktop: false });
    expect(root.innerHTML).toBe("");
    expect(sent).toEqual([]);
  });

  it("shows rows in the order received, with duration only for an end after the start", async () => {
    store.meetings = [
      row("30s", START, START + 30000, 1),
      row("75m", START, START + 75 * MIN, 3, false),
      row("open", START, null, 0),
      row("backwards", START, START - 1000, 5),
      row("same", START, START, 2),
      row("junk", "yesterday", "today", "many"),
      { nothing: true } as unknown as Row,
    ];
    await mount();
    expect(rowButtons().map((b) => [b.dataset.meetingId, b.querySelector(".text-xs")!.textContent, !!b.querySelector(".text-badge")])).toEqual([
      ["30s", "< 1 min·1 segment", false],
      ["75m", "1 h 15 min·3 segments", true],
      ["open", "0 segments", false],
      ["backwards", "5 segments", false],
      ["same", "2 segments", false],
      ["junk", "0 segments", false],
    ]);
    expect(rowButtons()[0].querySelector(".truncate")!.textContent).toBe(fmt(START));
    // the dot is hidden from assistive technology
    expect(rowButtons()[0].querySelector("[aria-hidden=true]")!.textContent).toBe("·");
  });

  it("an empty store says so", async () => {
    store.meetings = [];
    await mount();
    expect(root.textContent).toContain(t("past.empty"));
  });

  it.each([
    { name: "a rejection with its reason", answer: { ok: false, value: "  saved meetings are not available: the store failed to open  " }, reason: "saved meetings are not available: the store failed to open" },
    { name: "an error object's message", answer: { ok: false, value: { message: "disk <b>gone</b>" } }, reason: "disk <b>gone</b>" },
    { name: "an answer that is not a list, without reason", answer: { ok: true, value: { rows: [] } }, reason: null },
    { name: "a blank reason", answer: { ok: false, value: "   " }, reason: null },
  ])("a failed load: $name, then Retry reads again", async ({ answer, reason }) => {
    let failing = true;
    store.list = () => (failing ? answer : { ok: true, value: store.meetings });
    await mount();
    const alert = root.querySelector("[role=alert]")!;
    expect(alert.textContent).toContain(t("past.loadFailed"));
    if (reason === null) expect(alert.textContent).not.toContain(t("persistence.reasonLabel"));
    else expect(alert.textContent).toContain(`${t("persistence.reasonLabel")}${reason}`);
    expect(root.querySelector("b")).toBeNull();
    failing = false;
    await click(buttonByText(t("setup.retry")));
    expect(rowButtons()).toHaveLength(2);
    expect(sent.filter((c) => c.cmd === "ovel_list_meetings")).toHaveLength(2);
  });

  it("closes an open meeting the fresh list no longer holds", async () => {
    await mount({ initialOpen: "gone" });
    expect(opened).toEqual([null]);
    expect(rowButtons()).toHaveLength(2);
  });
});

describe("meeting detail", () => {
  it("opens a meeting with gaps: the incomplete box with the hint, the rows, unknown kinds as speech; Back returns", async () => {
    store.transcripts.a = {
      ok: true,
      value: [
        { seq: 1, startMs: 0, endMs: 4000, channel: "self", text: "hello <i>there</i>", kind: "speech", reason: null },
        { seq: 2, startMs: 4000, endMs: 9000, channel: "self", text: "", kind: "gap", reason: "sttStalled" },
        { seq: 3, startMs: 9000, endMs: 12000, channel: "martian", text: "odd", kind: "hologram", reason: null },
      ],
    };
    await mount();
    await click(rowButtons()[1]);
    expect(opened).toEqual(["a"]);
    expect(root.querySelector("h2")!.textContent).toBe(fmt(START));
    const box = root.querySelector("[data-incomplete]")!;
    expect(box.textContent).toContain(t("final.incompleteTitle"));
    expect(box.textContent).toContain(t("final.incompleteGapHint"));
    const items = [...root.querySelectorAll("[data-transcript] li")].map((li) => li.textContent);
    expect(items).toEqual([
      `00:00${t("channel.self")}hello <i>there</i>`,
      `00:04${t("transcript.gapBadge")}00:04 – 00:09${t("transcript.gapBodyStalled")}`,
      `00:09${t("channel.remote")}odd`,
    ]);
    expect(root.querySelector("i")).toBeNull();
    await click(buttonByText(t("past.back")));
    expect(opened).toEqual(["a", null]);
    expect(rowButtons()).toHaveLength(2);
  });

  it.each([
    { name: "no rows", answer: { ok: true, value: [] }, shows: t("past.emptyTranscript"), hint: false },
    { name: "a failed read with its reason", answer: { ok: false, value: "unknown segment kind 'laugh'" }, shows: `${t("past.transcriptFailed")}${t("persistence.reasonLabel")}unknown segment kind 'laugh'`, hint: false },
    { name: "an answer that is not a list", answer: { ok: true, value: "rows" }, shows: t("past.transcriptFailed"), hint: false },
  ])("an incomplete meeting with $name", async ({ answer, shows, hint }) => {
    store.transcripts.a = answer;
    await mount();
    await click(rowButtons()[1]);
    expect(root.querySelector("[data-transcript]")!.textContent).toBe(shows);
    expect(root.querySelector("[data-incomplete]")!.textContent!.includes(t("final.incompleteGapHint"))).toBe(hint);
    // Back and Delete still work
    expect(buttonByText(t("past.delete"))!.disabled).toBe(false);
  });

  it("the confirmation holds the focus on its two buttons and closes only by them", async () => {
    await mount();
    await click(rowButtons()[0]);
    await click(buttonByText(t("past.delete")));
    const dialog = root.querySelector("[role=alertdialog]")!;
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.getAttribute("aria-labelledby")).toBe("past-delete-title");
    expect(document.getElementById("past-delete-title")!.textContent).toBe(t("past.deleteTitle"));
    expect(dialog.parentElement!.className).toContain("z-55");
    expect(dialog.parentElement!.className).toContain("backdrop-blur");
    expect(document.activeElement!.textContent).toBe(t("past.deleteCancel"));
    const key = (key: string, shiftKey = false) =>
      act(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true })));
    await key("Tab");
    expect(document.activeElement!.textContent).toBe(t("past.deleteConfirm"));
    await key("Tab");
    expect(document.activeElement!.textContent).toBe(t("past.deleteCancel"));
    await key("Tab", true);
    expect(document.activeElement!.textContent).toBe(t("past.deleteConfirm"));
    await key("Escape");
    await click(dialog.parentElement as HTMLElement);
    expect(root.querySelector("[role=alertdialog]")).not.toBeNull();
    await click(buttonByText(t("past.deleteCancel")));
    expect(root.querySelector("[role=alertdialog]")).toBeNull();
    expect(sent.some((c) => c.cmd === "ovel_purge_meeting")).toBe(false);
  });
});

async function deleteOpen(index: number) {
  await click(rowButtons()[index]);
  await click(buttonByText(t("past.delete")));
  await click(buttonByText(t("past.deleteConfirm")));
  await settle();
}

describe("delete", () => {
  it("a confirmed destruction: the list returns without the meeting, the banner has the focus", async () => {
    await mount();
    const pending = deferred();
    store.purge = () => pending.promise;
    await deleteOpen(0);
    const del = root.querySelector<HTMLButtonElement>("button.focus-ring-danger")!;
    expect([del.textContent, del.disabled]).toEqual([t("past.deleting"), true]);
    expect(sent.filter((c) => c.cmd === "ovel_purge_meeting").map((c) => c.args)).toEqual([{ meetingId: "b" }]);
    // the list is read again while the banner stays above the loading line
    const list = deferred();
    store.list = () => list.promise;
    pending.resolve({ ok: true, value: { existed: true, bytesDestroyed: true, residueReason: null } });
    await settle();
    const banner = root.querySelector("[role=status]")!;
    expect(banner.textContent).toBe(`${t("past.deletedTitle")}${fmt(START + 60 * MIN)}`);
    expect(root.textContent).toContain(`${t("past.title")}${banner.textContent}${t("past.loading")}`);
    expect(document.activeElement).toBe(banner);
    list.resolve({ ok: true, value: store.meetings });
    await settle();
    expect(rowButtons().map((b) => b.dataset.meetingId)).toEqual(["a"]);
    expect(root.querySelector("[role=status]")).not.toBeNull();
    // opening a row drops the report
    await click(rowButtons()[0]);
    expect(root.querySelector("[role=status]")).toBeNull();
  });

  it.each([
    { name: "a residue with its reason, other meetings remain", answer: { existed: true, bytesDestroyed: false, residueReason: "another connection is still reading the write-ahead log" }, left: 1, retryHint: true, reason: "another connection is still reading the write-ahead log" },
    { name: "a residue of the last meeting: no retry hint", answer: { existed: true, bytesDestroyed: false, residueReason: null }, left: 0, retryHint: false, reason: null },
    { name: "an answer that does not say destroyed is a residue", answer: { existed: true, bytesDestroyed: "yes" }, left: 1, retryHint: true, reason: null },
    { name: "no answer at all is a residue", answer: null, left: 1, retryHint: true, reason: null },
  ])("$name", async ({ answer, left, retryHint, reason }) => {
    if (left === 0) store.meetings = store.meetings.slice(0, 1);
    await mount();
    store.purge = () => ({ ok: true, value: answer });
    await deleteOpen(0);
    const banner = root.querySelector("[role=status]")!;
    expect(banner.getAttribute("data-report")).toBe("residue");
    expect(banner.textContent).toContain(t("past.deletedResidueTitle"));
    expect(banner.textContent).not.toContain(t("past.deletedTitle"));
    expect(banner.textContent!.includes(t("past.deletedResidueRetry"))).toBe(retryHint);
    expect(banner.textContent!.includes(t("persistence.reasonLabel"))).toBe(reason !== null);
    if (reason) expect(banner.textContent).toContain(reason);
    expect(rowButtons()).toHaveLength(left);
    if (left === 0) expect(root.textContent).toContain(t("past.empty"));
  });

  it("a rejected delete keeps the detail open with the failed banner and Delete enabled again", async () => {
    await mount();
    store.purge = () => ({ ok: false, value: "database is locked" });
    await deleteOpen(1);
    const banner = root.querySelector("[role=status]")!;
    expect(banner.textContent).toBe(`${t("past.deleteFailed")}${fmt(START)}${t("persistence.reasonLabel")}database is locked`);
    expect(document.activeElement).toBe(banner);
    expect(root.querySelector("[data-transcript]")).not.toBeNull();
    expect(buttonByText(t("past.delete"))!.disabled).toBe(false);
    expect(sent.filter((c) => c.cmd === "ovel_list_meetings")).toHaveLength(1);
    // a new delete drops the old report
    store.purge = () => new Promise(() => {});
    await click(buttonByText(t("past.delete")));
    await click(buttonByText(t("past.deleteConfirm")));
    expect(root.querySelector("[role=status]")).toBeNull();
  });

  it("a delete that settles after Back lands its report on the list and leaves the open meeting alone", async () => {
    await mount();
    const pending = deferred();
    store.purge = () => pending.promise;
    await deleteOpen(1);
    await click(buttonByText(t("past.back")));
    expect(opened).toEqual(["a", null]);
    pending.resolve({ ok: true, value: { existed: true, bytesDestroyed: true, residueReason: null } });
    await settle();
    await settle();
    expect(opened).toEqual(["a", null]);
    expect(root.querySelector("[role=status]")!.textContent).toContain(t("past.deletedTitle"));
    expect(rowButtons().map((b) => b.dataset.meetingId)).toEqual(["b"]);
  });
});

void vi;
