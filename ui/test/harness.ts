// A scripted backend standing in for the desktop channel, for screen tests.
import { act } from "preact/test-utils";

export type Answer = { ok: boolean; value: unknown };
export type Backend = (cmd: string, args: Record<string, unknown>) => Answer | Promise<Answer>;

/** Every command sent since the last `desktop()`, with its arguments. */
export const sent: { cmd: string; args: Record<string, unknown> }[] = [];

// Installs the desktop channel; every command goes to `backend`.
export function desktop(backend: Backend) {
  sent.length = 0;
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      ipc: {
        postMessage(text: string) {
          const { id, cmd, args } = JSON.parse(text);
          sent.push({ cmd, args });
          void Promise.resolve(backend(cmd, args)).then((a) => window.__KESU_IPC__!.resolve(id, a.ok, a.value));
        },
      },
    },
  };
}

export const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });

/** Delivers a backend event to the page as the shell does. */
export const emit = (name: string, payload: unknown) => act(() => window.__KESU_IPC__!.event(name, payload));

/** A promise with its settling functions, for answers the test releases. */
export function deferred<T = Answer>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
