// The download bar's figures from the last progress payload of a model.
import { formatBytes } from "./format";
import type { TextKey } from "./i18n";

export interface ModelProgress {
  modelId: string;
  phase: string;
  downloadedBytes: number;
  totalBytes: number | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** A progress payload, or null when it is malformed (it is then ignored). */
export function parseProgress(v: unknown): ModelProgress | null {
  if (!isObject(v) || typeof v.modelId !== "string" || typeof v.phase !== "string" || !finite(v.downloadedBytes)) return null;
  if (v.totalBytes !== null && v.totalBytes !== undefined && !finite(v.totalBytes)) return null;
  return { modelId: v.modelId, phase: v.phase, downloadedBytes: v.downloadedBytes, totalBytes: finite(v.totalBytes) ? v.totalBytes : null };
}

export interface ProgressView {
  /** 0..100, or null when unknown */
  percent: number | null;
  preparing: boolean;
  /** width of the fill in percent */
  fill: number;
  phaseText: string;
  label: string;
}

const PHASE_KEYS: Record<string, TextKey> = {
  coreMlEncoder: "setup.phaseEncoder",
  unpackingEncoder: "setup.phaseUnpacking",
  preparingNeuralEngine: "setup.phasePreparing",
};

export function progressView(e: ModelProgress | null | undefined, t: (k: TextKey) => string): ProgressView {
  if (!e) return { percent: null, preparing: false, fill: 0, phaseText: t("setup.downloading"), label: t("setup.downloading") };
  const percent =
    e.totalBytes !== null && e.totalBytes > 0 ? Math.min(100, Math.round((e.downloadedBytes / e.totalBytes) * 100)) : null;
  const preparing = e.phase === "preparingNeuralEngine";
  const phaseText = t(Object.prototype.hasOwnProperty.call(PHASE_KEYS, e.phase) ? PHASE_KEYS[e.phase] : "setup.phaseWeights");
  let label = phaseText;
  if (!preparing) {
    label += ` ${formatBytes(e.downloadedBytes)}`;
    if (e.totalBytes !== null) label += ` / ${formatBytes(e.totalBytes)}`;
    if (percent !== null) label += ` (${percent}%)`;
  }
  return { percent, preparing, fill: preparing ? 100 : (percent ?? 0), phaseText, label };
}
