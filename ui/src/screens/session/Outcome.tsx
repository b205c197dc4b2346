// The three screens a session ends on: final, discarded and failed.
import { useI18n, type TextKey } from "../../lib/i18n";
import { useFocusOnMount } from "../../components/Modal";
import { TranscriptList } from "../../components/TranscriptList";
import type { Completeness } from "../../session/flow";
import type { ObjectionOutcome, TranscriptSegment } from "../../session/payloads";
import { describeDiscarded, finalStatus } from "../../session/screens";
import { ReasonLine } from "./Live";
import { PRIMARY_BUTTON, QUIET_BUTTON } from "./styles";


export function FinalScreen(props: {
  segments: readonly TranscriptSegment[];
  completeness: Completeness;
  copied: boolean;
  onCopy: () => void;
  onNewSession: () => void;
}) {
  const { t } = useI18n();
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const status = finalStatus(props.completeness, props.segments);
  const empty = props.segments.length === 0;
  return (
    <main data-screen="final" data-completeness={props.completeness} class="mx-auto max-w-col w-full px-6 py-6 space-y-4">
      <div class="flex flex-wrap items-center justify-between gap-3">
        <h2 ref={heading} tabIndex={-1} class="text-xl font-semibold">
          {t("final.title")}
        </h2>
        <div class="flex gap-2">
          <button type="button" data-action="copy" disabled={empty} onClick={props.onCopy} class={QUIET_BUTTON}>
            {props.copied ? t("final.copied") : t("final.copy")}
          </button>
          <button type="button" data-action="new-session" onClick={props.onNewSession} class={PRIMARY_BUTTON}>
            {t("final.newSession")}
          </button>
        </div>
      </div>
      {status && (
        <div role="status" data-part="completeness" class="rounded-md border border-warning/40 bg-warning-surface p-4 space-y-1">
          <p class="font-semibold text-warning">{t(status.title)}</p>
          <p class="text-sm leading-relaxed">{t(status.body)}</p>
          {status.gapHint && <p class="text-sm leading-relaxed">{t("final.incompleteGapHint")}</p>}
        </div>
      )}
      <div data-part="transcript" class="rounded-md border border-line bg-surface p-4 select-text">
        {empty ? <p class="text-sm text-muted">{t("final.empty")}</p> : <TranscriptList segments={props.segments} />}
      </div>
    </main>
  );
}

export function DiscardedScreen(props: {
  pending: boolean;
  failed: boolean;
  outcome: ObjectionOutcome | null;
  onNewSession: () => void;
}) {
  const { t } = useI18n();
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const d = describeDiscarded({ objectionPending: props.pending, objectionFailed: props.failed, objectionOutcome: props.outcome });
  return (
    <main data-screen="discarded" data-title={d.title} class="mx-auto max-w-md w-full px-6 py-6 space-y-4">
      <h2 ref={heading} tabIndex={-1} class={`text-xl font-semibold ${d.alarming ? "text-warning" : "text-foreground"}`}>
        {t(d.title)}
      </h2>
      <p aria-live="polite" class="leading-relaxed">
        {t(d.body)}
      </p>
      <ReasonLine reason={d.reason} />
      <button type="button" data-action="new-session" disabled={props.pending} onClick={props.onNewSession} class={PRIMARY_BUTTON}>
        {t("final.newSession")}
      </button>
    </main>
  );
}

export function FailedScreen({ message, onBack }: { message: string | null; onBack: () => void }) {
  const { t } = useI18n();
  const heading = useFocusOnMount<HTMLHeadingElement>();
  return (
    <main data-screen="failed" class="mx-auto max-w-md w-full px-6 py-6 space-y-4">
      <h2 ref={heading} tabIndex={-1} class="text-xl font-semibold text-danger">
        {t("failed.title")}
      </h2>
      <p class="leading-relaxed">{t("failed.generic")}</p>
      {message !== null && message !== "" && (
        <pre data-part="message" class="rounded-md border border-danger/40 bg-danger-surface p-3 font-mono text-sm whitespace-pre-wrap break-all">
          {message}
        </pre>
      )}
      <button type="button" data-action="back" onClick={onBack} class={PRIMARY_BUTTON}>
        {t("failed.back")}
      </button>
    </main>
  );
}
