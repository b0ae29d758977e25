// A list of the core's items, which the back end or a plug-in can make as
// long as it likes: only the rows in view (and a few either side) are drawn,
// so only their pictures are asked. TanStack Virtual's core does the
// arithmetic; this is the one place the page wraps it. Rows are measured as
// drawn (or all of one height), or laid out as cards, as many to a row as
// fit. The list scrolls in its own box, which grows with its rows up to the
// height its screen gives it (--list-height).
//
// The keyboard: the arrows (and Home, End, Page Up, Page Down) move the
// focus from row to row, to the same control in the next one; the row
// holding the focus stays drawn while it is scrolled out of view, so the
// focus is never dropped. The selected row is brought into view when the
// selection changes; a screen that must show one itself uses `control`.
import {
  Virtualizer,
  defaultRangeExtractor,
  elementScroll,
  measureElement,
  observeElementOffset,
  observeElementRect,
  type Range,
  type VirtualizerOptions,
} from "@tanstack/virtual-core";
import { Component, h, type ComponentChildren, type JSX, type Ref } from "preact";
import { useCallback, useImperativeHandle, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { EmptyState } from "./List";

/** Rows drawn either side of those in view. */
const OVERSCAN = 4;
/** The gap between rows (and cards), as the list's style has it. */
const GAP = 4;
const CARD_GAP = 12;

type Options = Omit<VirtualizerOptions<HTMLDivElement, HTMLElement>, "observeElementRect" | "observeElementOffset" | "scrollToFn"> & {
  /** Told the box's size each time it changes (its width too, which moves no row by itself). */
  onRect?: (rect: { width: number; height: number }) => void;
};

// A box or row not laid out (a hidden screen's) measures nothing: the box is
// taken as the window's height and a row keeps its estimate, so a hidden list
// draws a window of rows, never all of them at no height each.
const observeRect: VirtualizerOptions<HTMLDivElement, HTMLElement>["observeElementRect"] = (v, cb) =>
  observeElementRect(v, (r) => cb(r.height > 0 ? r : { width: r.width, height: window.innerHeight }));
const measureRow: VirtualizerOptions<HTMLDivElement, HTMLElement>["measureElement"] = (el, entry, v) =>
  measureElement(el, entry, v) || v.options.estimateSize(v.indexFromElement(el));

/**
 * TanStack Virtual's core in a Preact component: the virtualizer, kept for the
 * component's life, its options renewed on each render, its changes drawn.
 */
export function useVirtualizer(options: Options): Virtualizer<HTMLDivElement, HTMLElement> {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const { onRect, ...own } = options;
  const full: VirtualizerOptions<HTMLDivElement, HTMLElement> = {
    observeElementRect: (v, cb) =>
      observeRect(v, (r) => {
        cb(r);
        onRect?.(r);
      }),
    observeElementOffset,
    scrollToFn: elementScroll,
    measureElement: measureRow,
    // Sizes are taken in the next frame: a row drawn at its measured size
    // inside the observer's own delivery would start it again.
    useAnimationFrameWithResizeObserver: true,
    ...own,
    onChange: (v, sync) => {
      redraw(0);
      own.onChange?.(v, sync);
    },
  };
  const [v] = useState(() => new Virtualizer(full));
  v.setOptions(full);
  useLayoutEffect(() => v._didMount(), []);
  useLayoutEffect(() => v._willUpdate());
  return v;
}

type RowProps<T> = { item: T; index: number; render: (item: T, index: number) => ComponentChildren };

// A row's content is drawn again only when its item, its place or the
// screen's rule for it changes: the list draws again on every key and
// scroll step, and each row drawn again (its pictures' readings with it)
// made every step cost as many rows as are in view. What the content reads
// itself (a signal, a reading) still draws it again: that is RowBody's.
class RowContent<T> extends Component<RowProps<T>> {
  override shouldComponentUpdate(next: RowProps<T>): boolean {
    return next.item !== this.props.item || next.index !== this.props.index || next.render !== this.props.render;
  }
  override render() {
    return h(RowBody as (p: RowProps<T>) => JSX.Element, this.props);
  }
}

function RowBody<T>({ item, index, render }: RowProps<T>) {
  return <>{render(item, index)}</>;
}

/** What a screen may ask of a list it draws. */
export interface ListControl {
  /** Scrolls the item with this key into view. */
  scrollTo(key: string, align?: "start" | "center" | "end" | "auto"): void;
  /** Scrolls to the item and puts the focus on its first control. */
  focus(key: string): void;
}

type Props<T> = {
  items: readonly T[];
  /** The item's key, the same on every reading (the index only where an item has none). */
  keyOf: (item: T, index: number) => string;
  render: (item: T, index: number) => ComponentChildren;
  /** Shown when there are no items. */
  empty: string;
  label?: string;
  /** Marks the selected row, and brings it into view when it changes. */
  selected?: string | null;
  /** Classes of the list itself (the element holding the rows). */
  class?: string;
  /** A row's height in CSS pixels: exact with `fixed`, else a first guess until it is drawn. */
  rowHeight?: number;
  fixed?: boolean;
  /** Cards: the narrowest a card is drawn; as many go to a row as fit. */
  card?: number;
  /** Pixels between rows (or cards). */
  gap?: number;
  /** Rows without the list's own frame: the screen's class styles them (rowClass). */
  bare?: boolean;
  /** A row's own class, besides the selection's. */
  rowClass?: (item: T) => string | undefined;
  /** A row's name, where its content does not name it. */
  rowLabel?: (item: T) => string;
  control?: Ref<ListControl>;
};

// What takes the focus in a row: its controls, else the row itself.
const CONTROLS = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const controlsOf = (row: Element) => Array.from(row.querySelectorAll<HTMLElement>(CONTROLS));
// Keys that belong to a field, not to the list.
const typing = (el: Element) => el.matches('input:not([type="checkbox"]):not([type="radio"]), textarea, select, [contenteditable="true"]');

export function List<T>(props: Props<T>) {
  const { items, keyOf, render, empty, label, selected, class: cls, rowHeight, fixed, card, rowClass, control } = props;
  const cardGap = props.gap ?? CARD_GAP;
  const rowGap = props.gap ?? GAP;
  const box = useRef<HTMLDivElement>(null);
  // Cards to a row: as many as fit in the box's width.
  const [width, setWidth] = useState(0);
  const across = card ? Math.max(1, Math.floor((width + cardGap) / (card + cardGap))) : 1;
  const rows = Math.ceil(items.length / across);
  // An item's place by its key: where it was last (a row's own place, the
  // focus's) when it is still there, else looked for. No map of every key:
  // building one for 20,000 items held up the list's first draw.
  const find = (key: string, hint = -1): number | undefined => {
    if (hint >= 0 && hint < items.length && keyOf(items[hint]!, hint) === key) return hint;
    for (let i = 0; i < items.length; i++) if (keyOf(items[i]!, i) === key) return i;
    return undefined;
  };
  // The row that holds the focus, or is about to, stays drawn.
  const [held, setHeld] = useState<{ key: string; at: number } | null>(null);
  const heldRow = useMemo(() => {
    const i = held && find(held.key, held.at);
    return i == null ? -1 : Math.floor(i / across);
    // keyOf is the screen's own rule, the same on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [held, items, across]);
  const rangeExtractor = useCallback(
    (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      if (heldRow < 0 || heldRow >= range.count || drawn.includes(heldRow)) return drawn;
      return [...drawn, heldRow].sort((a, b) => a - b);
    },
    [heldRow],
  );
  const estimate = rowHeight ?? (card ? 240 : 56);
  // The row arithmetic is redone whenever these change: they change only
  // with the items or the layout, not on every drawing.
  const keyRule = useRef(keyOf);
  keyRule.current = keyOf;
  const getItemKey = useCallback((r: number) => keyRule.current(items[r * across]!, r * across), [items, across]);
  const estimateSize = useCallback(() => estimate, [estimate]);
  const v = useVirtualizer({
    count: rows,
    getScrollElement: () => box.current,
    estimateSize,
    getItemKey,
    overscan: card ? 2 : OVERSCAN,
    gap: card ? cardGap : rowGap,
    rangeExtractor,
    onRect: (r) => card && setWidth(r.width),
  });

  // A focus asked for by the keyboard or a screen: taken once its row is drawn.
  const wanted = useRef<{ key: string; slot: number } | null>(null);
  const rowOf = (key: string) => box.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`) ?? null;
  const hold = (key: string, at: number) => setHeld((h) => (h?.key === key && h.at === at ? h : { key, at }));
  const want = (key: string, slot: number, hint?: number) => {
    const i = find(key, hint);
    if (i === undefined) return;
    wanted.current = { key, slot };
    hold(key, i);
    v.scrollToIndex(Math.floor(i / across), { align: "auto" });
  };
  useLayoutEffect(() => {
    const w = wanted.current;
    const row = w && rowOf(w.key);
    if (!w || !row) return;
    wanted.current = null;
    const controls = controlsOf(row);
    (controls[Math.min(w.slot, controls.length - 1)] ?? row).focus();
  });

  useImperativeHandle(
    control ?? null,
    () => ({
      scrollTo: (key, align = "auto") => {
        const i = find(key);
        if (i !== undefined) v.scrollToIndex(Math.floor(i / across), { align });
      },
      focus: (key) => want(key, 0),
    }),
    [items, across],
  );

  // The selection is shown when it changes (once the list holds it).
  const revealed = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (selected == null) {
      revealed.current = null;
      return;
    }
    if (revealed.current === selected) return;
    const i = find(selected);
    if (i === undefined) return;
    revealed.current = selected;
    v.scrollToIndex(Math.floor(i / across), { align: "auto" });
  }, [selected, items, across]);

  // The control holding the focus, its item and its place in the row. A
  // reading that moves the items can draw a card's row anew (a grid's rows
  // are keyed by their first card), taking the focused control out of the
  // page: the focus goes to the same control of the same item.
  const focused = useRef<{ el: HTMLElement; key: string; slot: number } | null>(null);
  useLayoutEffect(() => {
    const f = focused.current;
    if (!f || f.el.isConnected) return;
    focused.current = null;
    const now = document.activeElement;
    if (now === null || now === document.body) want(f.key, f.slot);
  });

  const keyFrom = (target: EventTarget | null) => {
    const row = target instanceof Element ? target.closest<HTMLElement>("[data-key]") : null;
    return row && box.current?.contains(row) ? row : null;
  };
  // A drawn row's item, where it was drawn (its place as the row tells it).
  const itemOf = (row: HTMLElement) => find(row.dataset.key!, Number(row.getAttribute("aria-posinset")) - 1);
  const onFocusIn = (e: FocusEvent) => {
    const row = keyFrom(e.target);
    const at = row ? itemOf(row) : undefined;
    if (!row || at === undefined) return;
    hold(row.dataset.key!, at);
    const el = e.target as HTMLElement;
    focused.current = { el, key: row.dataset.key!, slot: Math.max(0, controlsOf(row).indexOf(el)) };
  };
  const onFocusOut = (e: FocusEvent) => {
    // Leaving the list lets the row go; moving within it keeps one held.
    const within = e.relatedTarget instanceof Node && box.current?.contains(e.relatedTarget);
    if (!within && wanted.current === null) setHeld(null);
    // Left by the user (the control is still there), not taken out by a drawing.
    if (!within && (e.target as Node).isConnected) focused.current = null;
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || !(e.target instanceof Element) || typing(e.target)) return;
    const row = keyFrom(e.target);
    const at = row ? itemOf(row) : undefined;
    if (!row || at === undefined) return;
    const page = Math.max(1, Math.floor((v.scrollRect?.height ?? 0) / estimate)) * across;
    const steps: Record<string, number> = {
      ArrowDown: across,
      ArrowUp: -across,
      PageDown: page,
      PageUp: -page,
      Home: -at,
      End: items.length - 1 - at,
      ...(card ? { ArrowRight: 1, ArrowLeft: -1 } : {}),
    };
    const step = steps[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const to = Math.min(items.length - 1, Math.max(0, at + step));
    const slot = Math.max(0, controlsOf(row).indexOf(e.target as HTMLElement));
    want(keyOf(items[to]!, to), slot, to);
  };

  if (!items.length) return <EmptyState text={empty} />;
  const drawn = v.getVirtualItems();
  const rowProps = (item: T, i: number) => {
    const key = keyOf(item, i);
    const own = rowClass?.(item);
    const mark = key === selected ? "is-selected" : "";
    return {
      "data-key": key,
      class: [own, mark].filter(Boolean).join(" ") || undefined,
      "aria-current": key === selected ? "true" : undefined,
      "aria-label": props.rowLabel?.(item),
      "aria-setsize": items.length,
      "aria-posinset": i + 1,
      tabIndex: -1,
    } as const;
  };
  const place = (start: number): JSX.CSSProperties => ({ transform: `translateY(${start}px)` });
  return (
    <div
      ref={box}
      class={`vlist${card ? " is-cards" : ""}`}
      onKeyDown={onKeyDown}
      onFocusIn={onFocusIn}
      onFocusOut={onFocusOut}
    >
      {card ? (
        <div class={`vlist-body ${cls ?? ""}`} role="list" aria-label={label} style={{ height: v.getTotalSize() }}>
          {drawn.map((r) => {
            const first = r.index * across;
            return (
              <div
                key={r.key}
                role="none"
                class="vlist-row vlist-cards"
                data-index={r.index}
                ref={fixed ? undefined : v.measureElement}
                style={{ ...place(r.start), gap: cardGap, gridTemplateColumns: `repeat(${across}, minmax(0, 1fr))`, ...(fixed ? { height: estimate } : {}) }}
              >
                {items.slice(first, first + across).map((item, k) => (
                  <div key={keyOf(item, first + k)} role="listitem" {...rowProps(item, first + k)}>
                    <RowContent item={item} index={first + k} render={render} />
                  </div>
                ))}
              </div>
            );
          })}
        </div>
      ) : (
        <ul class={`${props.bare ? "" : "list "}vlist-body ${cls ?? ""}`} aria-label={label} style={{ height: v.getTotalSize() }}>
          {drawn.map((r) => {
            const item = items[r.index]!;
            const own = rowProps(item, r.index);
            return (
              <li
                key={r.key}
                {...own}
                class={`vlist-row${own.class ? ` ${own.class}` : ""}`}
                data-index={r.index}
                ref={fixed ? undefined : v.measureElement}
                style={{ ...place(r.start), ...(fixed ? { height: estimate } : {}) }}
              >
                <RowContent item={item} index={r.index} render={render} />
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
