// What the user looks at, as signals: it changes by the user's hand only.
import { computed, signal, type ReadonlySignal } from "@preact/signals";
import { useMemo } from "preact/hooks";

/**
 * What the user looks at: the open project or workspace, the open editor or
 * dialog. It changes by the user's hand only. An answer may refresh its
 * owner's data at any time, but a follow-up that would change what is shown
 * (open what the answer made, close the editor it saved, clear the field it
 * sent) runs only while what the user looked at when asking is still shown:
 * a choice the user made meanwhile stands.
 */
export interface Selection<K> {
  readonly value: ReadonlySignal<K | null>;
  /** The user's choice (null: nothing open). Choosing what is shown changes nothing. */
  choose(key: K | null): void;
  /**
   * A new showing of `key`, also of the one shown: for what each press opens
   * afresh (an editor, a pick), where an answer to the one before must not follow.
   */
  chooseAnew(key: K | null): void;
  /** What is shown now, for the follow-up of an answer asked for now. */
  now(): Shown<K>;
  /**
   * The user asked for something that is shown when its answer comes (open
   * what a press makes or finds): what is shown stays, and an answer to an
   * earlier ask no longer follows. What was asked last is what shows.
   */
  ask(): Shown<K>;
  /** Whether the user has chosen nothing since `shown` was taken. */
  holds(shown: Shown<K>): boolean;
  /** Whether `key` is what is shown (however it came to be). */
  is(key: K | null): boolean;
  /**
   * The follow-up of an answer asked for while `shown` was shown: runs
   * `then` only when the user has chosen nothing since. True when it ran.
   */
  follow(shown: Shown<K>, then: () => void): boolean;
}

/** One showing of a key: a new one each time the user chooses. */
export interface Shown<K> {
  readonly key: K | null;
}

export function selection<K>(initial: K | null = null): Selection<K> {
  const current = signal<Shown<K>>({ key: initial });
  const value = computed(() => current.value.key);
  const sel: Selection<K> = {
    value,
    choose(key) {
      if (current.peek().key !== key) current.value = { key };
    },
    chooseAnew(key) {
      current.value = { key };
    },
    now: () => current.peek(),
    ask() {
      current.value = { key: current.peek().key };
      return current.peek();
    },
    holds: (shown) => current.peek() === shown,
    is: (key) => current.peek().key === key,
    follow(shown, then) {
      if (!sel.holds(shown)) return false;
      then();
      return true;
    },
  };
  return sel;
}

/** A selection made once for the calling component. */
export function useSelection<K>(initial: K | null = null): Selection<K> {
  return useMemo(() => selection<K>(initial), []);
}
