// One stored meeting: its transcript, and its deletion behind a confirmation.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ReasonLine } from "../components/ReasonLine";
import { TranscriptList, type TranscriptSegment } from "../components/TranscriptList";
import { commands } from "../lib/bridge";
import { formatDateTime } from "../lib/format";
import { useMounted } from "../lib/hooks";
import { useI18n } from "../lib/i18n";
import { loadInto, parseTranscript, reasonText, type LoadState, type MeetingRow } from "../lib/past";

export type DeleteOutcome = { answer: unknown } | { error: string | null };

export interface MeetingDetailProps {
  meeting: MeetingRow;
  banner: ComponentChildren;
  onBack: () => void;
  onDeleteStarted: () => void;
  /** `stillMounted`: whether this detail was still shown when the purge settled */
  onDeleteSettled: (meeting: MeetingRow, outcome: DeleteOutcome, stillMounted: boolean) => void;
}

export function MeetingDetail({ meeting, banner, onBack, onDeleteStarted, onDeleteSettled }: MeetingDetailProps) {
  const { t, lang } = useI18n();
  const [rows, setRows] = useState<TranscriptSegment[]>([]);
  const [load, setLoad] = useState<LoadState>({ kind: "loading" });
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const mounted = useMounted();

  useEffect(() => {
    loadInto(
      commands.loadTranscript(meeting.id),
      parseTranscript,
      (r) => {
        if (!mounted.current) return;
        setRows(r);
        setLoad({ kind: "ready" });
      },
      (reason) => {
        if (mounted.current) setLoad({ kind: "error", reason });
      },
    );
  }, []);

  const confirm = () => {
    setConfirming(false);
    setDeleting(true);
    onDeleteStarted();
    commands.purgeMeeting(meeting.id).then(
      (answer) => onDeleteSettled(meeting, { answer }, mounted.current),
      (e) => {
        const stillMounted = mounted.current;
        if (stillMounted) setDeleting(false);
        onDeleteSettled(meeting, { error: reasonText(e) }, stillMounted);
      },
    );
  };

  const hasGap = rows.some((r) => r.kind === "gap");
  // The dialog stands outside the spaced column: a margin given to its scrim
  // would leave a strip of the window undimmed and the box off centre.
  return (
    <>
      <div class="space-y-4">
        <div class="flex items-center justify-between gap-2">
          <button
            type="button"
            onClick={onBack}
            class="h-control-sm px-3 rounded-md border border-line text-sm hover:bg-hover transition-colors focus-ring"
          >
            {t("past.back")}
          </button>
          <button
            type="button"
            disabled={deleting}
            onClick={() => setConfirming(true)}
            class="h-control-sm px-3 rounded-md border border-danger text-sm text-danger hover:bg-hover transition-colors focus-ring-danger disabled:opacity-50 disabled:cursor-wait"
          >
            {deleting ? t("past.deleting") : t("past.delete")}
          </button>
        </div>
        <h2 class="text-xl font-semibold">{formatDateTime(meeting.startedAtMs, lang)}</h2>
        {!meeting.complete && (
          <div class="rounded-md border border-warning/40 bg-warning-surface p-3 space-y-1" data-incomplete="">
            <p class="text-sm font-medium">{t("final.incompleteTitle")}</p>
            <p class="text-sm">{t("final.incompleteBody")}</p>
            {hasGap && <p class="text-sm">{t("final.incompleteGapHint")}</p>}
          </div>
        )}
        {banner}
        <div class="rounded-lg border border-subtle bg-surface p-4 select-text" data-transcript="">
          {load.kind === "loading" && <p class="text-sm text-muted">{t("past.loading")}</p>}
          {load.kind === "error" && (
            <div class="space-y-1">
              <p class="text-sm text-danger">{t("past.transcriptFailed")}</p>
              <ReasonLine reason={load.reason} />
            </div>
          )}
          {load.kind === "ready" && rows.length === 0 && <p class="text-sm text-muted">{t("past.emptyTranscript")}</p>}
          {load.kind === "ready" && rows.length > 0 && <TranscriptList segments={rows} />}
        </div>
      </div>
      {confirming && <DeleteDialog onConfirm={confirm} onCancel={() => setConfirming(false)} />}
    </>
  );
}


function DeleteDialog({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
  const { t } = useI18n();
  const cancel = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  // Tab and Shift+Tab go back and forth between the two buttons only
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Tab") return;
    e.preventDefault();
    (document.activeElement === cancel.current ? confirmRef : cancel).current?.focus();
  };
  return (
    <div class="fixed inset-0 z-55 flex items-center justify-center bg-scrim backdrop-blur p-4" onKeyDown={onKeyDown}>
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="past-delete-title"
        aria-describedby="past-delete-body"
        class="w-full max-w-md rounded-lg border border-subtle bg-surface p-5 shadow-lg space-y-3"
      >
        <h3 id="past-delete-title" class="text-lg font-semibold">
          {t("past.deleteTitle")}
        </h3>
        <p id="past-delete-body" class="text-sm text-muted leading-relaxed">
          {t("past.deleteBody")}
        </p>
        <div class="flex justify-end gap-2 pt-3">
          <button
            ref={cancel}
            type="button"
            onClick={onCancel}
            class="h-control-md px-4 rounded-md border border-line text-sm hover:bg-hover transition-colors focus-ring"
          >
            {t("past.deleteCancel")}
          </button>
          <button
            ref={confirmRef}
            type="button"
            onClick={onConfirm}
            class="h-control-md px-4 rounded-md bg-danger-solid text-on-danger text-sm font-medium hover:brightness-110 transition-filter focus-ring-danger"
          >
            {t("past.deleteConfirm")}
          </button>
        </div>
      </div>
    </div>
  );
}
