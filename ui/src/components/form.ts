// Field checks: each rule answers a message, or null when the value passes.
import { signal, useSignal, type Signal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";

export type Rule = (value: string) => string | null;

export const rules = {
  required: (message = "입력해 주세요."): Rule => (v) => (v.trim() ? null : message),
  email: (message = "이메일 주소 형식이 아닙니다."): Rule => (v) =>
    !v.trim() || /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(v.trim()) ? null : message,
  minLength: (n: number, message = `${n}자 이상 입력해 주세요.`): Rule => (v) =>
    !v || [...v].length >= n ? null : message,
  maxLength: (n: number, message = `${n}자 이하로 입력해 주세요.`): Rule => (v) => ([...v].length <= n ? null : message),
  json: (message = "JSON 형식이 아닙니다."): Rule => (v) => {
    if (!v.trim()) return null;
    try {
      JSON.parse(v);
      return null;
    } catch (e) {
      return `${message} (${e instanceof Error ? e.message : String(e)})`;
    }
  },
};

/** The first failing rule's message. */
export function check(value: string, list: readonly Rule[] = []): string | null {
  for (const r of list) {
    const m = r(value);
    if (m) return m;
  }
  return null;
}

export interface FieldState {
  value: Signal<string>;
  error: Signal<string | null>;
}

export interface Form<K extends string> {
  fields: Record<K, FieldState>;
  /** Checks every field and shows the messages; true when all pass. */
  validate(): boolean;
  values(): Record<K, string>;
  reset(): void;
  /** Props for a field component: value, change handler and message. */
  bind(name: K): { value: string; onValue: (v: string) => void; error: string | null };
}

export function createForm<K extends string>(spec: Record<K, { initial?: string; rules?: Rule[] }>): Form<K> {
  const names = Object.keys(spec) as K[];
  const fields = {} as Record<K, FieldState>;
  for (const n of names) fields[n] = { value: signal(spec[n].initial ?? ""), error: signal<string | null>(null) };
  return {
    fields,
    validate() {
      let ok = true;
      for (const n of names) {
        const m = check(fields[n].value.value, spec[n].rules);
        fields[n].error.value = m;
        if (m) ok = false;
      }
      return ok;
    },
    values() {
      const out = {} as Record<K, string>;
      for (const n of names) out[n] = fields[n].value.value;
      return out;
    },
    reset() {
      for (const n of names) {
        fields[n].value.value = spec[n].initial ?? "";
        fields[n].error.value = null;
      }
    },
    bind(name) {
      const f = fields[name];
      return {
        value: f.value.value,
        // A shown message follows the value as the user corrects it.
        onValue: (v) => {
          f.value.value = v;
          if (f.error.value) f.error.value = check(v, spec[name].rules);
        },
        error: f.error.value,
      };
    },
  };
}

/** A form owned by a component. */
export function useForm<K extends string>(spec: Record<K, { initial?: string; rules?: Rule[] }>): Form<K> {
  return useMemo(() => createForm(spec), []);
}

/**
 * A field that shows a stored value (a name as last read) until the user
 * types in it. What is typed stays whatever the stored value does meanwhile
 * (a name shown at once while its save is on its way, and taken back when
 * the save is refused, included), and counts as edited until saved; once
 * saved, the field follows the stored value again.
 */
export interface FollowingField {
  /** Props for a field component. */
  bind(): { value: string; onValue: (v: string) => void; error: string | null };
  /** The value shown. */
  value(): string;
  /** Typed, differing from the stored value, and not saved. */
  edited(): boolean;
  /** Checks the value shown and shows the message; true when it passes. */
  validate(): boolean;
  /** `sent` was saved: not edited, though the stored value is read after. */
  saved(sent: string): void;
  /** Drops what was typed: the field shows the stored value. */
  follow(): void;
}

export function useFollowingField(stored: string, list: readonly Rule[] = []): FollowingField {
  const typed = useSignal<string | null>(null);
  const error = useSignal<string | null>(null);
  const savedAs = useRef<string | null>(null);
  const now = useRef(stored);
  now.current = stored;
  // Only a saved name lets go: a stored value that merely reads as typed may
  // be the save's own showing, gone again if the save is refused.
  useEffect(() => {
    if (typed.peek() !== null && typed.peek() === savedAs.current) {
      typed.value = null;
      savedAs.current = null;
    }
  }, [stored]);
  const value = () => typed.value ?? now.current;
  return {
    bind: () => ({
      value: value(),
      onValue: (v) => {
        typed.value = v;
        if (error.value) error.value = check(v, list);
      },
      error: error.value,
    }),
    value,
    edited: () => typed.value !== null && typed.value !== now.current && typed.value !== savedAs.current,
    validate() {
      error.value = check(value(), list);
      return error.peek() === null;
    },
    saved(sent) {
      if (typed.peek() !== sent) return;
      savedAs.current = sent;
      // Already read as saved: the field follows the stored value from now on.
      if (now.current === sent) {
        typed.value = null;
        savedAs.current = null;
      }
    },
    follow() {
      typed.value = null;
      error.value = null;
      savedAs.current = null;
    },
  };
}
