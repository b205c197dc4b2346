// The live screen with its recording bar, the finishing panel, the objection
// confirmation they share and the persistence warning.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { WarningIcon } from "../../components/Icons";
import { ConfirmDialog, useFocusOnMount } from "../../components/Modal";
import { TranscriptList } from "../../components/TranscriptList";
import { useI18n, type TextKey } from "../../lib/i18n";
import { finishingFigures } from "../../session/finishing";
import type { DrainProgress, TranscriptSegment } from "../../session/payloads";
import { DANGER_BUTTON, PRIMARY_BUTTON, QUIET_BUTTON } from "./styles";
import { followsEnd, persistenceWarning, recordingClock, shownReason, type PersistencePhase } from "../../session/screens";

export function RecordingBar({ startedAtMs }: { startedAtMs: number }) {
  const { t } = useI18n();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  return (
    <div
      role="status"
      aria-live="polite"
      data-part="recording-bar"
      class="fixed top-0 inset-x-0 z-60 h-control-md flex items-center justify-center gap-3 px-4 bg-danger-solid text-on-danger text-sm font-medium shadow-sm"
    >
      <span class="relative inline-flex size-2" aria-hidden="true">
        <span class="absolute inset-0 rounded-full bg-on-danger animate-ping motion-reduce:animate-none" />
        <span class="relative inline-flex size-2 rounded-full bg-on-danger" />
      </span>
      {/* the clock on the text's baseline, at the text's size: a monospace face
          would otherwise sit higher and, in the web view, smaller */}
      <span class="inline-flex items-baseline gap-3">
        <span>{t("live.recording")}</span>
        <span data-part="clock" class="font-mono text-sm tabular-nums">
          {recordingClock(startedAtMs, now)}
        </span>
      </span>
    </div>
  );
}

// A reason line: the label, then the backend's text as it came.
export function ReasonLine({ reason, class: cls = "" }: { reason: string | null; class?: string }) {
  const { t } = useI18n();
  const shown = shownReason(reason);
  if (shown === null) return null;
  return (
    <p data-part="reason" class={`text-sm break-all whitespace-pre-wrap ${cls}`}>
      <span class="font-medium">{t("persistence.reasonLabel")}</span> {shown}
    </p>
  );
}

export function PersistenceWarning({ phase, reason }: { phase: PersistencePhase; reason: string | null }) {
  const { t } = useI18n();
  const w = persistenceWarning(phase, reason);
  return (
    <div
      role="status"
      data-part="persistence"
      class="mx-auto max-w-col w-full mt-4 px-6"
    >
      <div class="flex gap-3 rounded-md border border-warning/40 bg-warning-surface p-4">
        <WarningIcon class="size-icon-xs shrink-0 mt-1 text-warning" />
        <div class="min-w-0 space-y-2">
          <p class="font-semibold text-warning">{t(w.title)}</p>
          <p class="text-sm leading-relaxed">{t(w.body)}</p>
          {w.stopHint && <p class="text-sm leading-relaxed">{t("persistence.stopHint")}</p>}
          <ReasonLine reason={w.reason} />
        </div>
      </div>
    </div>
  );
}

export function ObjectionConfirm({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
  const { t } = useI18n();
  return (
    <ConfirmDialog
      id="object"
      layer="z-50"
      title={t("object.title")}
      body={t("object.body")}
      confirm={t("object.confirm")}
      cancel={t("object.cancel")}
      confirmClass={`w-full ${DANGER_BUTTON}`}
      cancelClass={`w-full ${QUIET_BUTTON}`}
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}

function SourceBadge({ label, active }: { label: TextKey; active: boolean }) {
  const { t } = useI18n();
  return (
    <span data-part="source" class="inline-flex items-center gap-2 rounded-full bg-raised px-3 py-1 text-xs font-medium">
      <span class={`size-2 rounded-full ${active ? "bg-success" : "bg-faint"}`} aria-hidden="true" />
      {t(label)}
      {": "}
      {active ? t("live.on") : t("live.off")}
    </span>
  );
}

function ObjectButton({ onObject, wide }: { onObject: () => void; wide?: boolean }) {
  const { t } = useI18n();
  return (
    <button
      type="button"
      data-action="object"
      onClick={onObject}
      class={`${wide ? "w-full" : ""} min-h-control-lg px-6 py-2 rounded-md border-2 border-danger text-danger font-semibold hover:bg-danger-surface transition-colors focus-ring-danger`}
    >
      {t("live.object")}
    </button>
  );
}

export function LiveScreen(props: {
  segments: readonly TranscriptSegment[];
  micActive: boolean;
  systemActive: boolean;
  stopping: boolean;
  confirmOpen: boolean;
  onStop: () => void;
  onObject: () => void;
  onConfirmObjection: () => void;
  onCancelObjection: () => void;
}) {
  const { t } = useI18n();
  const area = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  useLayoutEffect(() => {
    const el = area.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [props.segments]);
  const onScroll = () => {
    const el = area.current;
    if (el) following.current = followsEnd(el.scrollHeight, el.scrollTop, el.clientHeight);
  };
  return (
    <main data-screen="live" class="flex-1 min-h-0 flex flex-col">
      <div class="mx-auto max-w-col w-full flex-1 min-h-0 flex flex-col gap-4 px-6 py-4">
        <div class="flex flex-wrap gap-2">
          <SourceBadge label="live.mic" active={props.micActive} />
          <SourceBadge label="live.system" active={props.systemActive} />
        </div>
        <div
          ref={area}
          onScroll={onScroll}
          data-part="transcript-area"
          class="flex-1 min-h-0 overflow-y-auto rounded-md border border-line bg-surface p-4"
        >
          {props.segments.length === 0 ? (
            <p class="text-sm text-muted animate-pulse motion-reduce:animate-none">{t("live.listening")}</p>
          ) : (
            <TranscriptList segments={props.segments} />
          )}
        </div>
        <div class="flex gap-3">
          <button
            type="button"
            data-action="stop"
            disabled={props.stopping}
            onClick={props.onStop}
            class={`flex-1 ${PRIMARY_BUTTON}`}
          >
            {t("live.stop")}
          </button>
          <ObjectButton onObject={props.onObject} />
        </div>
      </div>
      {props.confirmOpen && (
        <ObjectionConfirm onConfirm={props.onConfirmObjection} onCancel={props.onCancelObjection} />
      )}
    </main>
  );
}

export function FinishingPanel(props: {
  progress: DrainProgress | null;
  confirmOpen: boolean;
  onObject: () => void;
  onConfirmObjection: () => void;
  onCancelObjection: () => void;
}) {
  const { t } = useI18n();
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const f = finishingFigures(props.progress);
  return (
    <main data-screen="finishing" class="min-h-screen flex items-center justify-center px-6 py-8">
      <div class="w-full max-w-md rounded-lg border border-line bg-surface shadow-sm p-6 space-y-6">
        <div class="space-y-2">
          <h1 ref={heading} tabIndex={-1} class="text-xl font-semibold">
            {t("finishing.title")}
          </h1>
          <p class="text-sm leading-relaxed text-muted">{t("finishing.body")}</p>
        </div>
        <section data-part="remaining" aria-label={t("finishing.remainingLabel")}>
          <p class="text-xs font-medium uppercase tracking-wide text-muted">{t("finishing.remainingLabel")}</p>
          {f.remaining.kind === "text" ? (
            <p class="mt-1 text-sm">{t(f.remaining.key)}</p>
          ) : (
            <>
              <p class="mt-1 text-3xl font-semibold tabular-nums">{f.remaining.duration}</p>
              {f.remaining.windows && (
                <p data-part="windows" class="text-sm text-muted">
                  {f.remaining.windows.count} {t(f.remaining.windows.key)}
                </p>
              )}
            </>
          )}
        </section>
        <section data-part="wait" aria-label={t("finishing.etaLabel")}>
          <p class="text-xs font-medium uppercase tracking-wide text-muted">{t("finishing.etaLabel")}</p>
          {f.wait.kind === "text" ? (
            <p class="mt-1 text-sm">{t(f.wait.key)}</p>
          ) : (
            <>
              <p class="mt-1 text-xl font-semibold tabular-nums">{f.wait.duration}</p>
              {f.wait.notShrinking && <p class="text-sm text-warning">{t("finishing.etaNotShrinking")}</p>}
            </>
          )}
        </section>
        <div class="flex gap-3 rounded-md border border-warning/40 bg-warning-surface p-3 text-sm">
          <WarningIcon class="size-icon-xs shrink-0 mt-0.5 text-warning" />
          <p class="leading-relaxed">{t("finishing.warning")}</p>
        </div>
        <p class="text-sm text-muted">{t("finishing.stillObjectable")}</p>
        <ObjectButton onObject={props.onObject} wide />
      </div>
      {props.confirmOpen && (
        <ObjectionConfirm onConfirm={props.onConfirmObjection} onCancel={props.onCancelObjection} />
      )}
    </main>
  );
}
