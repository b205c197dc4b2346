// The bridge to the desktop backend. Commands go to the shell's "ipc" message
// handler as {id, cmd, args}; the shell answers by calling
// window.__KESU_IPC__.resolve(id, ok, value) and delivers events through
// window.__KESU_IPC__.event(name, payload).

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
  return window.webkit?.messageHandlers?.ipc;
}

// True inside the desktop window shell, false in an ordinary browser.
export const isDesktop: boolean = channel() !== undefined;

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

// Subscribes `handler` to the backend event `event`; resolves to the function
// that removes the subscription again.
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

export async function unlisten(event: string, handler: number): Promise<void> {
  if (!handlers.delete(handler)) return;
  await invoke("plugin:event|unlisten", { event, handler });
}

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
