// Unsaved work: what the user typed, arranged or prepared and has not saved.
// A component marks it with useUnsaved while it is there; whatever would drop
// it (a switch to another item, a tab, a "new" or "open" action, a dialog
// closed by Escape or a click outside, signing out) goes through
// guardUnsaved, which asks first. Areas nest like the page: an area holds the
// marks of the components rendered inside it, so switching a project asks
// about the project's panels only, not about the "new project" field beside
// them. Without an area the whole page is asked about.
import { createContext, type ComponentChildren } from "preact";
import { useContext, useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { confirm } from "./Dialog";

export const UNSAVED_TITLE = "저장하지 않은 내용";
export const UNSAVED_MESSAGE = "저장하지 않은 내용이 있습니다. 버리고 계속할까요?";
export const UNSAVED_DISCARD = "버리기";

type Mark = { current: boolean | (() => boolean) };

/** A part of the page whose unsaved work is asked about as one. */
export class UnsavedScope {
  private readonly marks = new Set<Mark>();
  private readonly inner = new Set<UnsavedScope>();

  /** Whether anything in this area or an area inside it is unsaved. */
  dirty(): boolean {
    for (const m of this.marks) if (typeof m.current === "function" ? m.current() : m.current) return true;
    for (const a of this.inner) if (a.dirty()) return true;
    return false;
  }
  /** @internal */
  add(m: Mark): () => void {
    this.marks.add(m);
    return () => void this.marks.delete(m);
  }
  /** @internal */
  nest(a: UnsavedScope): () => void {
    this.inner.add(a);
    return () => void this.inner.delete(a);
  }
}

const page = new UnsavedScope();
const Enclosing = createContext<UnsavedScope>(page);

/**
 * Marks unsaved work while the calling component is mounted: `dirty` is read
 * when something asks (a function is read then; a value is the one of the
 * last render). It counts in `area`, or else in the area the component sits in.
 */
export function useUnsaved(dirty: boolean | (() => boolean), area?: UnsavedScope): void {
  const mark = useRef(dirty);
  mark.current = dirty;
  const enclosing = useContext(Enclosing);
  const into = area ?? enclosing;
  useLayoutEffect(() => into.add(mark), [into]);
}

/**
 * A new area inside `within`, or else inside the one the calling component
 * sits in; render its content in <UnsavedArea>.
 */
export function useUnsavedArea(within?: UnsavedScope): UnsavedScope {
  const enclosing = useContext(Enclosing);
  const parent = within ?? enclosing;
  const area = useMemo(() => new UnsavedScope(), []);
  useLayoutEffect(() => parent.nest(area), [parent]);
  return area;
}

/** Puts its children's marks into `area`. */
export function UnsavedArea({ area, children }: { area: UnsavedScope; children?: ComponentChildren }) {
  return <Enclosing.Provider value={area}>{children}</Enclosing.Provider>;
}

/**
 * Runs `go` at once when nothing in `area` (the whole page when omitted) is
 * unsaved; otherwise asks, and runs it only when the user chose "버리기".
 * True when `go` ran.
 */
export async function guardUnsaved(go: () => void | Promise<unknown>, area: UnsavedScope = page): Promise<boolean> {
  if (area.dirty()) {
    const drop = await confirm({ title: UNSAVED_TITLE, message: UNSAVED_MESSAGE, confirmLabel: UNSAVED_DISCARD, danger: true });
    if (!drop) return false;
  }
  await go();
  return true;
}
