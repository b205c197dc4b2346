// Typeahead of a list: keys within 500 ms of each other build one search text.
export const TYPEAHEAD_PAUSE_MS = 500;

export interface TypeaheadBuffer {
  text: string;
  at: number | null; // time of the last typeahead key
}

export interface TypeaheadResult {
  buffer: TypeaheadBuffer;
  active: number;
}

/** A single printable character without Meta, Ctrl or Alt. */
export function isTypeaheadKey(e: { key: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean }): boolean {
  return [...e.key].length === 1 && e.key.trim() !== "" && !e.metaKey && !e.ctrlKey && !e.altKey;
}

/**
 * The highlight after typing `char` at `now`: the first option after the
 * active one whose label starts with the buffer, else the first from the top;
 * with no match the highlight stays.
 */
export function typeahead(
  buffer: TypeaheadBuffer,
  char: string,
  now: number,
  labels: readonly string[],
  active: number,
): TypeaheadResult {
  const fresh = buffer.at === null || now - buffer.at > TYPEAHEAD_PAUSE_MS;
  const text = (fresh ? char : buffer.text + char).toLowerCase();
  const next = { text, at: now };
  const n = labels.length;
  const matches = (i: number) => labels[i].toLowerCase().startsWith(text);
  for (let i = active + 1; i < n; i++) if (matches(i)) return { buffer: next, active: i };
  for (let i = 0; i < n; i++) if (matches(i)) return { buffer: next, active: i };
  return { buffer: next, active };
}
