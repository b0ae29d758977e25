// A stand-in for the shell's bridge in component tests: commands answer from
// a table the test fills, and the test emits app events.
import type { Bridge } from "../ipc/bridge";
import { refreshCad } from "../state/cad";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  handlers: Record<string, Handler>;
  calls: { cmd: string; args: Record<string, unknown>; signal?: AbortSignal }[];
  emit(event: string, payload: unknown): void;
  /** Sends a message on a channel the page passed as a command argument. */
  send(channel: unknown, message: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
  /** The signals the page passed with its calls of a command (undefined: none). */
  signalsOf(cmd: string): (AbortSignal | undefined)[];
}

export function installBridge(options: { devtools?: boolean } = {}): FakeBridge {
  const callbacks = new Map<number, (v: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let next = 1;
  const fake: FakeBridge = {
    handlers: {},
    calls: [],
    emit(event, payload) {
      for (const l of [...listeners.values()])
        if (l.event === event || l.event === "*") callbacks.get(l.handler)?.({ event, id: 0, payload });
    },
    send(channel, message) {
      const fn = callbacks.get(Number(channel));
      if (!fn) throw new Error(`no channel ${String(channel)}`);
      fn(message);
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    signalsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.signal);
    },
  };
  const bridge: Bridge = {
    devtools: options.devtools ?? false,
    async invoke(cmd, args = {}, options) {
      if (cmd === "plugin:event|listen") {
        const id = next++;
        listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
        return id;
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(Number(args.eventId));
        return null;
      }
      // As the shell's bridge: a fired signal rejects the call with its
      // reason, and one fired before the call sends nothing.
      const signal = options?.signal;
      if (signal?.aborted) throw signal.reason;
      fake.calls.push(signal ? { cmd, args, signal } : { cmd, args });
      const h = fake.handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      if (!signal) return await h(args);
      return await new Promise((resolve, reject) => {
        signal.addEventListener("abort", () => reject(signal.reason), { once: true });
        Promise.resolve(h(args)).then(resolve, reject);
      });
    },
    transformCallback(fn) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  Object.defineProperty(window, "__VELQOR__", { value: bridge, configurable: true, writable: true });
  return fake;
}

/** A promise the test settles by hand. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The CAD bridge status the core answers from now on, already read into the cache. */
export async function setCadStatus(fake: FakeBridge, status: unknown): Promise<void> {
  fake.handlers.cad_get_status = () => status;
  await refreshCad();
}
