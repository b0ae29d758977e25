// The state of one command as signals: idle, running, done or failed with the
// command's own error text. Only the newest run may change the state, and
// nothing changes once the owner is gone, so a late answer is dropped.
import { computed, effect, signal, type ReadonlySignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { errorText } from "./index";

export type CommandStatus = "idle" | "running" | "done" | "failed";

export interface Command<A extends unknown[], T> {
  readonly status: ReadonlySignal<CommandStatus>;
  /** The failed run's error text; empty otherwise. */
  readonly error: ReadonlySignal<string>;
  /** The last successful run's answer. */
  readonly value: ReadonlySignal<T | undefined>;
  readonly running: ReadonlySignal<boolean>;
  /** The answer, or undefined when the run failed or was overtaken or dropped. */
  run(...args: A): Promise<T | undefined>;
  /** Back to idle; an answer still on its way is dropped. */
  reset(): void;
  /** Drops every answer from now on. */
  dispose(): void;
}

export function command<A extends unknown[], T>(fn: (...args: A) => Promise<T>): Command<A, T> {
  const status = signal<CommandStatus>("idle");
  const error = signal("");
  const value = signal<T | undefined>(undefined);
  let latest = 0;
  let disposed = false;
  return {
    status,
    error,
    value,
    running: computed(() => status.value === "running"),
    async run(...args: A) {
      if (disposed) return undefined;
      const mine = ++latest;
      status.value = "running";
      error.value = "";
      try {
        const answer = await fn(...args);
        if (disposed || mine !== latest) return undefined;
        value.value = answer;
        status.value = "done";
        return answer;
      } catch (e) {
        if (disposed || mine !== latest) return undefined;
        error.value = errorText(e);
        status.value = "failed";
        return undefined;
      }
    },
    reset() {
      latest++;
      status.value = "idle";
      error.value = "";
    },
    dispose() {
      disposed = true;
    },
  };
}

/** A command owned by a component: answers after unmount are dropped. */
export function useCommand<A extends unknown[], T>(fn: (...args: A) => Promise<T>): Command<A, T> {
  const latest = useRef(fn);
  latest.current = fn;
  const cmd = useMemo(() => command((...args: A) => latest.current(...args)), []);
  useEffect(() => () => cmd.dispose(), [cmd]);
  return cmd;
}

/** Resolves once the command is not running (at once when it is idle). */
export function whenIdle(cmd: { readonly running: ReadonlySignal<boolean> }): Promise<void> {
  return new Promise((resolve) => {
    let stop: (() => void) | null = null;
    let done = false;
    stop = effect(() => {
      if (done || cmd.running.value) return;
      done = true;
      resolve();
      // The first run happens before effect() returns.
      queueMicrotask(() => stop?.());
    });
  });
}
