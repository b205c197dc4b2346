// A bridge whose answers the test gives by hand, one pending call at a time.
import type { Bridge, Unlisten } from "../../src/session/flow";

export interface ScriptedCall {
  cmd: string;
  args: Record<string, unknown>;
  settled: boolean;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class ScriptedBridge implements Bridge {
  calls: ScriptedCall[] = [];
  private handlers = new Map<string, Set<(p: unknown) => void>>();

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: ScriptedCall = {
        cmd,
        args,
        settled: false,
        resolve: (v) => {
          call.settled = true;
          resolve(v);
        },
        reject: (e) => {
          call.settled = true;
          reject(e);
        },
      };
      this.calls.push(call);
    });
  }

  listen(event: string, handler: (p: unknown) => void): Promise<Unlisten> {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const own = (p: unknown) => handler(p);
    set.add(own);
    return Promise.resolve(() => {
      set.delete(own);
    });
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  callsOf(cmd: string): ScriptedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  // The oldest call of `cmd` not answered yet.
  pending(cmd: string): ScriptedCall {
    const c = this.calls.find((x) => x.cmd === cmd && !x.settled);
    if (!c) throw new Error(`no pending call of ${cmd}`);
    return c;
  }
}
