// The setup form's decisions, kept apart from its markup.
import type { ModelEntry } from "./bridge";

export type TranscriptionLanguage = "auto" | "de" | "en";

export interface StartRequest {
  modelId: string;
  microphone: string | null;
  systemAudio: boolean;
  language: TranscriptionLanguage;
}

function score(m: ModelEntry): number {
  return (m.status === "downloaded" ? 100 : 0) + (m.id.includes("base") ? 20 : 0) + (m.id.includes("tiny") ? 10 : 0);
}

/** The highest-scoring entry, the earliest among equals; null for an empty list. */
export function initialModelId(models: readonly ModelEntry[]): string | null {
  let best: ModelEntry | null = null;
  for (const m of models) if (best === null || score(m) > score(best)) best = m;
  return best ? best.id : null;
}

export const isRecommended = (id: string): boolean => id.includes("tiny") || id.includes("base");

export const needsEncoder = (m: ModelEntry): boolean => m.status === "downloaded" && m.coreMlEncoder === "missing";

/** The size a row shows: what is left to fetch, or the whole once nothing is. */
export const rowSizeMb = (m: ModelEntry): number =>
  m.status !== "downloaded" || needsEncoder(m) ? m.remainingDownloadMb : m.totalDownloadMb;

export interface StartConditions {
  desktop: boolean;
  loading: boolean;
  downloading: boolean;
  selected: ModelEntry | null;
}

export const canStart = (c: StartConditions): boolean =>
  c.desktop && !c.loading && !c.downloading && c.selected !== null && c.selected.status === "downloaded";

/** A chosen microphone that the new device list no longer holds falls back to the default (null). */
export function keepMicrophone(current: string | null, inputNames: readonly string[]): string | null {
  return current !== null && inputNames.includes(current) ? current : null;
}
