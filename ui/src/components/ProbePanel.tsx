// What the capability probe reports for the selected model: its progress while
// it runs, then its verdict. A pure renderer: the form supplies everything.
import { formatDuration, formatUploadRate, type UploadFigure } from "../lib/format";
import { useI18n } from "../lib/i18n";
import type { TextKey } from "../lib/i18n";
import {
  isObject,
  keyOf,
  lagLabel,
  lagValue,
  loudLine,
  OUTCOME_KEYS,
  phaseLine,
  reasonLine,
  type Line,
  type ProbePhase,
  type ProbeVerdict,
} from "../lib/probe";

export interface ProbePanelProps {
  phase: ProbePhase;
  verdict: ProbeVerdict | null;
  onStartAnyway: () => void;
  /** the form cannot start: start-anyway overrides only the verdict */
  startDisabled: boolean;
  /** why the form cannot start, when it says so under its model list */
  startReason: TextKey | null;
}

const CONDITION_KEYS: Record<string, { statement: TextKey; badge: TextKey }> = {
  under_load: { statement: "probe.conditions.underLoad", badge: "probe.conditions.underLoadBadge" },
  unknown: { statement: "probe.conditions.unknown", badge: "probe.conditions.unknownBadge" },
};
const NETWORK_KEYS: Record<string, TextKey> = {
  online: "probe.network.online",
  offline: "probe.network.offline",
  not_measured: "probe.network.notMeasured",
};

const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function Reading({ label, value }: { label: string; value: string }) {
  return (
    <div class="flex items-baseline justify-between gap-4">
      <span class="text-xs text-muted">{label}</span>
      <span dir="auto" class="text-xs font-medium tabular-nums text-right break-words">{value}</span>
    </div>
  );
}

function LineView({ line }: { line: Line }) {
  const { t } = useI18n();
  return line.kind === "reading" ? (
    <Reading label={t(line.label)} value={line.value} />
  ) : (
    <p class="text-xs text-muted">{t(line.key)}</p>
  );
}

const Statement = ({ text, muted = false }: { text: string; muted?: boolean }) => (
  <p class={`text-sm leading-relaxed ${muted ? "text-muted" : "text-foreground"}`}>{text}</p>
);
const Note = ({ text }: { text: string }) => <p class="text-xs text-muted">{text}</p>;
const BlockLabel = ({ text }: { text: string }) => <p class="text-xs font-medium text-foreground">{text}</p>;

function Badge({ conditions }: { conditions: unknown }) {
  const { t } = useI18n();
  const keys = keyOf(CONDITION_KEYS, conditions);
  if (keys === null) return null;
  return (
    <span data-badge="" class="shrink-0 rounded-full border border-warning bg-warning-surface px-2 text-badge font-medium text-warning">
      {t(keys.badge)}
    </span>
  );
}

function Projection({ label, projection, conditions }: { label: TextKey; projection: Record<string, unknown>; conditions?: unknown }) {
  const { t } = useI18n();
  const outcome = keyOf(OUTCOME_KEYS, projection.outcome);
  return (
    <div class="space-y-2" data-projection={label}>
      <div class="flex items-center justify-between gap-2">
        <BlockLabel text={t(label)} />
        {conditions !== undefined && <Badge conditions={conditions} />}
      </div>
      {outcome !== null && <Statement text={t(outcome)} />}
      {list(projection.meetings).filter(isObject).map((m, i) => (
        <Reading key={i} label={t(lagLabel(m.meetingSeconds))} value={lagValue(m.lagSeconds, t)} />
      ))}
    </div>
  );
}

function Conditions({ conditions }: { conditions: unknown }) {
  const { t } = useI18n();
  if (!isObject(conditions)) return null;
  if (conditions.conditions === "quiet") return <Note text={t("probe.conditions.quiet")} />;
  const keys = keyOf(CONDITION_KEYS, conditions.conditions);
  if (keys === null) return null;
  const loud = conditions.conditions === "under_load" ? list(conditions.why).map(loudLine) : [];
  return (
    <div class="rounded-md border border-warning/40 bg-warning-surface p-3 space-y-2" data-conditions="">
      <div class="flex items-start justify-between gap-2">
        <Statement text={t(keys.statement)} />
        <Badge conditions={conditions.conditions} />
      </div>
      {loud.map((line, i) => line && <LineView key={i} line={line} />)}
      <Reading label={t("probe.conditions.waited")} value={formatDuration(conditions.waitedMs as number)} />
    </div>
  );
}

function Projections({ verdict }: { verdict: ProbeVerdict }) {
  const { t } = useI18n();
  const median = verdict.projectionMedian;
  if (!isObject(median)) return <Statement muted text={t("probe.passes.none")} />;
  const worst = verdict.projectionWorst;
  const passes = verdict.passes;
  const conditions = isObject(verdict.conditions) ? verdict.conditions.conditions : null;
  return (
    <div class="space-y-3">
      <Projection label="probe.passes.median" projection={median} conditions={conditions} />
      {isObject(worst) && <Projection label="probe.passes.worst" projection={worst} />}
      {isObject(passes) && (
        <div class="space-y-1">
          <Reading label={t("probe.passes.count")} value={typeof passes.timedPasses === "number" && Number.isFinite(passes.timedPasses) ? String(passes.timedPasses) : "0"} />
          <Note text={t("probe.passes.coldDiscarded")} />
        </div>
      )}
      {verdict.isUpperBound === true && <Note text={t("probe.caveat.upperBound")} />}
      {verdict.speechRatioIsEstimated === true && <Note text={t("probe.caveat.speechRatio")} />}
    </div>
  );
}

function Network({ network }: { network: unknown }) {
  const { t } = useI18n();
  const n = isObject(network) ? network : {};
  const statement = keyOf(NETWORK_KEYS, n.network);
  const online = n.network === "online";
  const rtt = typeof n.rttMs === "number" && Number.isFinite(n.rttMs) ? Math.max(0, Math.round(n.rttMs)) : 0;
  const upload = online ? formatUploadRate(isObject(n.upload) ? (n.upload as unknown as UploadFigure) : null) : null;
  return (
    <div class="space-y-1">
      <BlockLabel text={t("probe.network")} />
      {statement !== null && <Statement muted text={t(statement)} />}
      {online && <Reading label={t("probe.network.rtt")} value={`${rtt} ms`} />}
      {upload !== null && <Reading label={t("probe.network.upload")} value={upload} />}
    </div>
  );
}

export function ProbePanel({ phase, verdict, onStartAnyway, startDisabled, startReason }: ProbePanelProps) {
  const { t } = useI18n();
  if (verdict === null && (phase.phase === "idle" || phase.phase === "done")) return null;
  const line = verdict === null || phase.phase !== "done" ? phaseLine(phase, t) : null;
  const bucket = verdict !== null && isObject(verdict.bucket) ? verdict.bucket : {};
  const suggested = typeof bucket.suggestedModel === "string" ? bucket.suggestedModel : null;
  const alternative = typeof bucket.fasterAlternative === "string" ? bucket.fasterAlternative : null;
  return (
    <section aria-labelledby="probe-title" class="rounded-lg border border-line bg-surface p-4 space-y-3">
      <h3 id="probe-title" class="text-sm font-semibold">
        {t("probe.title")}
      </h3>
      {line !== null && (
        <p class="text-sm text-muted" data-phase-line="">
          {line}
        </p>
      )}
      {verdict !== null && (
        <>
          <div class="space-y-1">
            {suggested === null ? (
              <Statement text={t("probe.suggestionNone")} />
            ) : (
              <Reading label={t("probe.suggestion")} value={suggested} />
            )}
            {alternative !== null && <Reading label={t("probe.alternative")} value={alternative} />}
          </div>
          <div class="space-y-1" data-reasons="">
            <BlockLabel text={t("probe.why")} />
            {list(bucket.reasons).map(reasonLine).map((l, i) => l && <LineView key={i} line={l} />)}
          </div>
          <Conditions conditions={verdict.conditions} />
          <Projections verdict={verdict} />
          <Network network={verdict.network} />
        </>
      )}
      <div class="border-t border-subtle pt-3 space-y-2">
        <button
          type="button"
          disabled={startDisabled}
          onClick={onStartAnyway}
          class="w-full h-control-md rounded-full border border-line text-sm font-medium hover:bg-hover transition-colors focus-ring disabled:opacity-50 disabled:cursor-not-allowed"
        >
          {t("probe.tryAnyway")}
        </button>
        {startDisabled && startReason !== null && <p class="text-sm text-muted text-center">{t(startReason)}</p>}
        <p class="text-xs text-muted text-center">{t("probe.tryAnywayNote")}</p>
      </div>
    </section>
  );
}
