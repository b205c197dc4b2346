// The meetings stored on this device: the list, one meeting opened in place of
// it, and the report of the last delete, which outlives the detail.
import { useEffect, useRef, useState } from "preact/hooks";
import { WarningIcon } from "../components/Icons";
import { ReasonLine } from "../components/ReasonLine";
import { commands } from "../lib/bridge";
import { formatDateTime, formatDuration } from "../lib/format";
import { useLatest } from "../lib/hooks";
import { useI18n } from "../lib/i18n";
import {
  loadInto,
  meetingDurationMs,
  parseMeetings,
  reportFromPurge,
  type DeleteReport,
  type LoadState,
  type MeetingRow,
} from "../lib/past";
import { MeetingDetail, type DeleteOutcome } from "./MeetingDetail";

export interface PastMeetingsProps {
  desktop: boolean;
  openMeetingId: string | null;
  onOpenMeeting: (id: string | null) => void;
}

export function PastMeetings({ desktop, openMeetingId, onOpenMeeting }: PastMeetingsProps) {
  const { t } = useI18n();
  const [meetings, setMeetings] = useState<MeetingRow[]>([]);
  const [load, setLoad] = useState<LoadState>({ kind: "loading" });
  const [reloadCount, setReloadCount] = useState(0);
  const [report, setReport] = useState<DeleteReport | null>(null);
  // set when a delete settles, so the banner that shows its report takes the focus once
  const focusReport = useRef(false);
  const loads = useLatest();

  useEffect(() => {
    if (!desktop) return;
    const current = loads.next();
    setLoad({ kind: "loading" });
    loadInto(
      commands.listMeetings(),
      parseMeetings,
      (rows) => {
        if (!current()) return;
        setMeetings(rows);
        setLoad({ kind: "ready" });
      },
      (reason) => {
        if (current()) setLoad({ kind: "error", reason });
      },
    );
  }, [reloadCount]);

  useEffect(() => {
    if (load.kind === "ready" && openMeetingId !== null && !meetings.some((m) => m.id === openMeetingId)) onOpenMeeting(null);
  }, [load, meetings, openMeetingId]);

  if (!desktop) return null;

  const canRunAnotherDelete = load.kind === "ready" && meetings.length > 0;
  const banner = report && <ReportBanner report={report} canRunAnotherDelete={canRunAnotherDelete} focus={focusReport} />;

  const settled = (meeting: MeetingRow, outcome: DeleteOutcome, stillMounted: boolean) => {
    focusReport.current = true;
    if ("error" in outcome) {
      setReport({ kind: "failed", meetingStartedAtMs: meeting.startedAtMs, reason: outcome.error });
      return;
    }
    setReport(reportFromPurge(outcome.answer, meeting.startedAtMs));
    if (stillMounted) onOpenMeeting(null);
    setReloadCount((n) => n + 1);
  };

  const open = openMeetingId === null ? undefined : meetings.find((m) => m.id === openMeetingId);
  if (open) {
    return (
      <section class="mx-auto max-w-col px-6 py-6 w-full">
        <MeetingDetail
          key={open.id}
          meeting={open}
          banner={banner}
          onBack={() => onOpenMeeting(null)}
          onDeleteStarted={() => setReport(null)}
          onDeleteSettled={settled}
        />
      </section>
    );
  }

  return (
    <section aria-labelledby="past-title" class="mx-auto max-w-col px-6 py-6 w-full space-y-3">
      <h2 id="past-title" class="text-xl font-semibold">
        {t("past.title")}
      </h2>
      {banner}
      {load.kind === "loading" && <p class="text-sm text-muted">{t("past.loading")}</p>}
      {load.kind === "error" && (
        <div role="alert" class="rounded-md border border-danger/40 bg-danger-surface p-3 space-y-2">
          <p class="text-sm text-danger">{t("past.loadFailed")}</p>
          <ReasonLine reason={load.reason} />
          <button
            type="button"
            onClick={() => setReloadCount((n) => n + 1)}
            class="h-control-sm px-3 rounded-md border border-danger text-sm text-danger hover:bg-hover transition-colors focus-ring"
          >
            {t("setup.retry")}
          </button>
        </div>
      )}
      {load.kind === "ready" && meetings.length === 0 && (
        <div class="rounded-md border border-dashed border-line bg-raised/40 p-4 text-sm text-muted text-center">{t("past.empty")}</div>
      )}
      {load.kind === "ready" && meetings.length > 0 && (
        <ul class="space-y-2">
          {meetings.map((m) => (
            <li key={m.id}>
              <MeetingButton
                meeting={m}
                onOpen={() => {
                  setReport(null);
                  onOpenMeeting(m.id);
                }}
              />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function MeetingButton({ meeting, onOpen }: { meeting: MeetingRow; onOpen: () => void }) {
  const { t, lang } = useI18n();
  const duration = meetingDurationMs(meeting);
  return (
    <button
      type="button"
      onClick={onOpen}
      data-meeting-id={meeting.id}
      class="w-full flex items-center gap-3 rounded-md border border-subtle bg-surface px-3 py-2 text-left hover:bg-hover transition-colors focus-ring"
    >
      <div class="flex-1 min-w-0">
        <div class="truncate text-sm font-medium">{formatDateTime(meeting.startedAtMs, lang)}</div>
        <div class="text-xs text-muted tabular-nums">
          {duration !== null && (
            <>
              {formatDuration(duration)}
              <span aria-hidden="true" class="mx-1.5">
                ·
              </span>
            </>
          )}
          {meeting.segmentCount} {meeting.segmentCount === 1 ? t("past.segmentsOne") : t("past.segments")}
        </div>
      </div>
      {!meeting.complete && (
        <span class="shrink-0 rounded-full border border-warning px-2 text-badge font-medium text-warning">{t("past.incomplete")}</span>
      )}
    </button>
  );
}

function ReportBanner({
  report,
  canRunAnotherDelete,
  focus,
}: {
  report: DeleteReport;
  canRunAnotherDelete: boolean;
  focus: { current: boolean };
}) {
  const { t, lang } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!focus.current) return;
    focus.current = false;
    ref.current?.focus();
  }, [report]);
  const date = <p class="text-xs text-muted">{formatDateTime(report.meetingStartedAtMs, lang)}</p>;
  const common = { ref, role: "status" as const, tabIndex: -1, "data-report": report.kind };
  if (report.kind === "deleted") {
    return (
      <div {...common} class="rounded-md border border-line bg-surface p-3 space-y-1 focus-ring">
        <p class="text-sm font-medium">{t("past.deletedTitle")}</p>
        {date}
      </div>
    );
  }
  const residue = report.kind === "residue";
  return (
    <div
      {...common}
      class={`flex gap-2 rounded-md border p-3 focus-ring ${
        residue ? "border-warning/40 bg-warning-surface" : "border-danger/40 bg-danger-surface"
      }`}
    >
      <WarningIcon class={`size-icon-xs shrink-0 mt-0.5 ${residue ? "text-warning" : "text-danger"}`} />
      <div class="flex-1 min-w-0 space-y-1">
        <p class="text-sm font-medium">{residue ? t("past.deletedResidueTitle") : t("past.deleteFailed")}</p>
        {residue && <p class="text-sm">{t("past.deletedResidue")}</p>}
        {residue && canRunAnotherDelete && <p class="text-sm">{t("past.deletedResidueRetry")}</p>}
        {date}
        <ReasonLine reason={report.reason} />
      </div>
    </div>
  );
}
