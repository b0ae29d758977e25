// Picking rows of a list the way a CAD program's layer manager does: a press
// picks one row, Ctrl (or ⌘) adds or takes one away, Shift takes the range
// from the last row picked; with the keyboard the arrows, Home, End and the
// page keys move (Shift extends, Ctrl moves without picking), Space picks or
// lets go, Ctrl+A picks every row and Escape lets every row go.
import { signal, type Signal } from "@preact/signals";

export interface Mods {
  shift: boolean;
  toggle: boolean;
}

export const modsOf = (e: MouseEvent | KeyboardEvent): Mods => ({ shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey });

/** The keys from `a` to `b` (either order), in list order. */
function range(keys: readonly string[], a: number, b: number): string[] {
  const [from, to] = a <= b ? [a, b] : [b, a];
  return keys.slice(Math.max(0, from), to + 1);
}

/** The picked keys, in list order. */
function inOrder(keys: readonly string[], picked: ReadonlySet<string>): string[] {
  return keys.filter((k) => picked.has(k));
}

/** What a press on row `i` picks. */
export function pressPick(keys: readonly string[], picked: ReadonlySet<string>, i: number, anchor: number, m: Mods): string[] {
  const key = keys[i];
  if (m.shift) {
    const span = range(keys, anchor < 0 ? i : anchor, i);
    if (!m.toggle) return span;
    const all = new Set(picked);
    for (const k of span) all.add(k);
    return inOrder(keys, all);
  }
  if (m.toggle) {
    const all = new Set(picked);
    if (all.has(key)) all.delete(key);
    else all.add(key);
    return inOrder(keys, all);
  }
  return [key];
}

export interface KeyMove {
  /** The row that has the keyboard's attention now. */
  active: number;
  /** The picked keys now; unchanged when absent. */
  picked?: string[];
  /** Where the next Shift range starts. */
  anchor?: number;
}

/** What a key does with the list; null for a key the list does not take. */
export function keyPick(
  key: string,
  keys: readonly string[],
  picked: ReadonlySet<string>,
  active: number,
  anchor: number,
  m: Mods,
  page: number,
): KeyMove | null {
  const last = keys.length - 1;
  if (last < 0) return null;
  const at = Math.min(Math.max(active, 0), last);
  if (m.toggle && (key === "a" || key === "A")) return { active: at, picked: [...keys] };
  if (key === "Escape") return picked.size ? { active: at, picked: [] } : null;
  // Space picks the row pointed at, and no other.
  if (key === " ") return active < 0 ? null : { active: at, picked: pressPick(keys, picked, at, anchor, { shift: false, toggle: true }), anchor: at };
  const to =
    key === "ArrowDown" ? at + (active < 0 ? 0 : 1)
    : key === "ArrowUp" ? at - 1
    : key === "Home" ? 0
    : key === "End" ? last
    : key === "PageDown" ? at + page
    : key === "PageUp" ? at - page
    : null;
  if (to === null) return null;
  const next = Math.min(Math.max(to, 0), last);
  if (m.shift) return { active: next, picked: range(keys, anchor < 0 ? at : anchor, next) };
  if (m.toggle) return { active: next };
  return { active: next, picked: [keys[next]], anchor: next };
}

/**
 * Where a list's keyboard is: the row it points at and where a Shift range
 * starts, each by its key, so a reading that moves the rows moves them too.
 */
export interface Cursor {
  active: Signal<string | null>;
  anchor: Signal<string | null>;
}

export const cursor = (): Cursor => ({ active: signal(null), anchor: signal(null) });

/** A list's picking, from its cursor; the active row is -1 while the row it points at is not listed. */
export function listPicking(keys: readonly string[], picked: ReadonlySet<string>, onPick: (keys: string[]) => void, at: Cursor, page = 10) {
  const place = (key: string | null) => (key === null ? -1 : keys.indexOf(key));
  return {
    active: place(at.active.value),
    press(i: number, e: MouseEvent) {
      onPick(pressPick(keys, picked, i, place(at.anchor.peek()), modsOf(e)));
      at.active.value = keys[i] ?? null;
      if (!e.shiftKey) at.anchor.value = keys[i] ?? null;
    },
    /** True when the key was the list's. */
    key(e: KeyboardEvent): boolean {
      const move = keyPick(e.key, keys, picked, place(at.active.peek()), place(at.anchor.peek()), modsOf(e), page);
      if (!move) return false;
      if (move.picked) onPick(move.picked);
      if (move.anchor !== undefined) at.anchor.value = keys[move.anchor] ?? null;
      at.active.value = keys[move.active] ?? null;
      return true;
    },
  };
}
