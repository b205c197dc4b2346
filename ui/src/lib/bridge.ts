// The bridge to the desktop backend. Commands go to the shell's "ipc" message
// handler as {id, cmd, args}; the shell answers by calling
// window.__KESU_IPC__.resolve(id, ok, value) and delivers events through
// window.__KESU_IPC__.event(name, payload). Answers to calls of an earlier
// page load never reach this page: the shell drops them.

type Pending = { resolve: (value: unknown) => void; reject: (error: unknown) => void };
type Handler = (payload: unknown) => void;
export type UnlistenFn = () => Promise<void>;

interface MessageHandler {
  postMessage(message: string): void;
}

interface IpcReceiver {
  resolve(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: MessageHandler } };
    __KESU_IPC__?: IpcReceiver;
    __KESU_BRIDGE__?: { invoke: typeof invoke; listen: typeof listen };
  }
}

const pending = new Map<number, Pending>();
const handlers = new Map<number, { event: string; handler: Handler }>();
let nextCallId = 1;
let nextHandlerId = 1;

function channel(): MessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.ipc;
}

/** True inside the desktop window shell, false in an ordinary browser. */
export function detectDesktop(): boolean {
  return channel() !== undefined;
}

/** The text of a failure: an error's message, otherwise the value as text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = channel();
  if (!ipc) return Promise.reject(new Error("not running inside the desktop shell"));
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      ipc.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

/** Subscribes `handler` to the backend event `event`; resolves to the removal handle. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const id = nextHandlerId++;
  handlers.set(id, { event, handler: handler as Handler });
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (e) {
    handlers.delete(id);
    throw e;
  }
  return () => unlisten(event, id);
}

/**
 * Subscribes one handler to several events; the returned release drops every
 * subscription, also those that complete after it ran. Failed subscriptions
 * are ignored.
 */
export function listenAll(events: readonly string[], handler: (event: string, payload: unknown) => void): () => void {
  let released = false;
  const handles: UnlistenFn[] = [];
  for (const name of events) {
    listen(name, (payload) => handler(name, payload)).then(
      (off) => {
        if (released) void off().catch(() => {});
        else handles.push(off);
      },
      () => {},
    );
  }
  return () => {
    released = true;
    for (const off of handles) void off().catch(() => {});
  };
}

async function unlisten(event: string, handler: number): Promise<void> {
  if (!handlers.delete(handler)) return;
  await invoke("plugin:event|unlisten", { event, handler });
}

if (typeof window !== "undefined") {
  window.__KESU_IPC__ = {
    resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    event(name, payload) {
      for (const { event, handler } of [...handlers.values()]) {
        if (event !== name) continue;
        try {
          handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  window.__KESU_BRIDGE__ = { invoke, listen };
}

// ---- the backend's commands and events -----------------------------------

export const EVENTS = {
  transcriptSegment: "ovel://transcript-segment",
  drainProgress: "ovel://drain-progress",
  sessionState: "ovel://session-state",
  trayObject: "ovel://tray-object",
  persistence: "ovel://persistence",
  modelProgress: "ovel://model-progress",
  probeProgress: "ovel://probe-progress",
} as const;

export type ModelStatus = "downloaded" | "partial" | "notDownloaded" | string;

export interface ModelEntry {
  id: string;
  displayName: string;
  status: ModelStatus;
  coreMlEncoder: string;
  remainingDownloadMb: number;
  totalDownloadMb: number;
}

export interface DeviceRow {
  name: string;
  kind: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** A model list as the backend answers it; anything but an array of entries with a text id throws. */
export function parseModels(value: unknown): ModelEntry[] {
  if (!Array.isArray(value)) throw new Error("model list is not an array");
  return value.map((row) => {
    if (!isObject(row) || typeof row.id !== "string") throw new Error("malformed model entry");
    return {
      id: row.id,
      displayName: typeof row.displayName === "string" ? row.displayName : row.id,
      status: typeof row.status === "string" ? row.status : "notDownloaded",
      coreMlEncoder: typeof row.coreMlEncoder === "string" ? row.coreMlEncoder : "notApplicable",
      remainingDownloadMb: num(row.remainingDownloadMb),
      totalDownloadMb: num(row.totalDownloadMb),
    };
  });
}

/** A device list; rows without a text name are skipped, a non-array throws. */
export function parseDevices(value: unknown): DeviceRow[] {
  if (!Array.isArray(value)) throw new Error("device list is not an array");
  const out: DeviceRow[] = [];
  for (const row of value) {
    if (!isObject(row) || typeof row.name !== "string") continue;
    out.push({ name: row.name, kind: typeof row.kind === "string" ? row.kind : "" });
  }
  return out;
}

export const commands = {
  listMeetings: () => invoke("ovel_list_meetings"),
  loadTranscript: (meetingId: string) => invoke("ovel_load_transcript", { meetingId }),
  purgeMeeting: (meetingId: string) => invoke("ovel_purge_meeting", { meetingId }),
  downloadModel: (modelId: string) => invoke("ovel_download_model", { modelId }),
  startProbe: (modelId: string) => invoke("ovel_start_probe", { modelId }),
  probeState: () => invoke("ovel_probe_state"),
  listModels: async (): Promise<ModelEntry[]> => parseModels(await invoke("ovel_list_models")),
  listDevices: async (): Promise<DeviceRow[]> => parseDevices(await invoke("ovel_list_devices")),
  /** The installation id; null outside the desktop (without a call), on failure, or for a non-text answer. */
  installId: async (): Promise<string | null> => {
    if (!detectDesktop()) return null;
    try {
      const v = await invoke("ovel_install_id");
      return typeof v === "string" ? v : null;
    } catch {
      return null;
    }
  },
};
