// Under the selected model row: its download button, or the bar of the
// download this form runs, and the failure note of the last one.
import { progressView, type ModelProgress } from "../lib/download";
import { useI18n } from "../lib/i18n";

export interface DownloadPanelProps {
  encoder: boolean;
  /** this row's download is the one the form awaits */
  running: boolean;
  /** some download of the form runs */
  anyRunning: boolean;
  progress: ModelProgress | undefined;
  failed: boolean;
  onDownload: () => void;
}

export function DownloadPanel({ encoder, running, anyRunning, progress, failed, onDownload }: DownloadPanelProps) {
  const { t } = useI18n();
  const view = progressView(progress, t);
  return (
    <div class="px-3 pb-3 space-y-2" data-download-panel="">
      {running ? (
        <div class="space-y-1">
          <div
            role="progressbar"
            aria-label={view.phaseText}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={view.preparing || view.percent === null ? undefined : view.percent}
            class="h-1.5 w-full overflow-hidden rounded-full bg-foreground/10"
          >
            <div
              class={`h-full bg-primary transition-all ${view.preparing ? "animate-pulse motion-reduce:animate-none" : ""}`}
              style={{ width: `${view.fill}%` }}
            />
          </div>
          <p id="download-label" class="text-xs text-muted tabular-nums">
            {view.label}
          </p>
        </div>
      ) : (
        <button
          type="button"
          disabled={anyRunning}
          onClick={onDownload}
          class="h-control-sm px-3 rounded-md border border-primary text-sm text-primary hover:bg-hover transition-colors focus-ring disabled:opacity-50 disabled:cursor-not-allowed"
        >
          {encoder ? t("setup.encoderDownload") : t("setup.download")}
        </button>
      )}
      {failed && <p class="text-xs text-danger">{t("setup.downloadFailed")}</p>}
    </div>
  );
}
