// The state of one command as signals: idle, running, done or failed with the
// command's own error text. Only the newest run may change the state, and
// nothing changes once the owner is gone, so a late answer is dropped.
//
// Every answer belongs to an owner: the project, workspace, session, version
// or item it was asked for. A component's command (useCommand) is owned by the
// component, and a panel that shows one owner is keyed by it (key={id}), so
// what it asked for an owner the user has left is dropped with the panel. A
// command that must outlive its panel (long or paid: an upload, a render, an
// AI answer) is an ownedCommand held above the panel: by the screen (made once
// with useMemo and handed down, so it goes with the screen at a sign-out) or
// at module level. Its state lives under the owner key, so a rebuilt panel
// reads the owner's run, still running or with its answer or error. perOwner
// keeps any other state (results, notices, lists) the same way.
import { computed, effect, signal, type ReadonlySignal } from "@preact/signals";
import { perOwner } from "../state/owners";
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

export interface CommandOptions {
  /**
   * A run asked for while one is under way is refused: it answers undefined
   * and the command is not called. For creating and paid commands, whose
   * button must not start a second one on a double click.
   */
  exclusive?: boolean;
}

export function command<A extends unknown[], T>(fn: (...args: A) => Promise<T>, options: CommandOptions = {}): Command<A, T> {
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
      if (disposed || (options.exclusive && status.value === "running")) return undefined;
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
export function useCommand<A extends unknown[], T>(fn: (...args: A) => Promise<T>, options?: CommandOptions): Command<A, T> {
  const latest = useRef(fn);
  latest.current = fn;
  const cmd = useMemo(() => command((...args: A) => latest.current(...args), options), []);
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

/**
 * A command whose state is kept per owner: `of(owner)` is that owner's
 * command (idle until it runs), so a run for A never shows under B. Held by
 * a screen or at module level, it outlives the panels that start it.
 */
export interface OwnedCommand<A extends unknown[], T> {
  of(owner: string): Command<A, T>;
  run(owner: string, ...args: A): Promise<T | undefined>;
  /** Drops the owner's state; an answer on its way for it is dropped. */
  forget(owner: string): void;
  /** Drops every answer from now on. */
  dispose(): void;
}

export function ownedCommand<A extends unknown[], T>(
  fn: (owner: string, ...args: A) => Promise<T>,
  options?: CommandOptions,
): OwnedCommand<A, T> {
  const states = perOwner((owner) => command((...args: A) => fn(owner, ...args), options));
  return {
    of: states.of,
    run: (owner, ...args) => states.of(owner).run(...args),
    forget(owner) {
      if (states.has(owner)) states.of(owner).dispose();
      states.forget(owner);
    },
    dispose() {
      for (const c of states.values()) c.dispose();
    },
  };
}

/**
 * An ownedCommand of a component, keyed by what its runs are about (a kind
 * of edit and the item edited): a run overtakes only the runs of its own
 * key, so a card moved while a merge is made never drops the merge's
 * answer. Answers after unmount are dropped.
 */
export function useOwnedCommand<A extends unknown[], T>(
  fn: (owner: string, ...args: A) => Promise<T>,
  options?: CommandOptions,
): OwnedCommand<A, T> {
  const latest = useRef(fn);
  latest.current = fn;
  const cmd = useMemo(() => ownedCommand((owner: string, ...args: A) => latest.current(owner, ...args), options), []);
  useEffect(() => () => cmd.dispose(), [cmd]);
  return cmd;
}

