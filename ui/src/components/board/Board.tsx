// A board of cards: cards are dragged by their title and resized by their
// corner; the board pans when its background is dragged or scrolled and zooms
// with Ctrl + wheel or its buttons. Moves and resizes are reported on release.
import { signal, type Signal } from "@preact/signals";
import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { followPointer } from "./drag";
import { ZOOM_LIMITS, fitView, movedBy, resizedBy, zoomAt, type Rect, type View, type ZoomLimits } from "./geometry";

interface BoardApi {
  view: Signal<View>;
  rects: Map<string, Rect>;
}

const BoardContext = createContext<BoardApi | null>(null);

export function createView(): Signal<View> {
  return signal<View>({ x: 0, y: 0, zoom: 1 });
}

type BoardProps = {
  /** The view, owned by the screen so it survives a re-render of the board. */
  view: Signal<View>;
  label: string;
  children: ComponentChildren;
  /** Height of the visible area (CSS length). */
  height?: string;
  /** Smallest and largest zoom; the board's default when left out. */
  zoomLimits?: ZoomLimits;
};

export function Board({ view, label, children, height, zoomLimits = ZOOM_LIMITS }: BoardProps) {
  const viewport = useRef<HTMLDivElement>(null);
  const api = useMemo<BoardApi>(() => ({ view, rects: new Map() }), [view]);
  const v = view.value;

  const zoomBy = (factor: number, px?: number, py?: number) => {
    const box = viewport.current?.getBoundingClientRect();
    const cx = px ?? (box ? box.width / 2 : 0);
    const cy = py ?? (box ? box.height / 2 : 0);
    view.value = zoomAt(view.value, factor, cx, cy, zoomLimits);
  };
  const fit = () => {
    const box = viewport.current?.getBoundingClientRect();
    if (box) view.value = fitView([...api.rects.values()], box.width, box.height, 24, zoomLimits);
  };

  const onPointerDown = (e: PointerEvent) => {
    // Only the background pans; cards handle their own presses.
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    const start = view.value;
    followPointer(e.currentTarget as Element, e, {
      move: (dx, dy) => (view.value = { ...start, x: start.x + dx, y: start.y + dy }),
    });
  };
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const box = viewport.current?.getBoundingClientRect();
    if (e.ctrlKey || e.metaKey) {
      zoomBy(Math.exp(-e.deltaY * 0.002), e.clientX - (box?.left ?? 0), e.clientY - (box?.top ?? 0));
    } else {
      view.value = { ...view.value, x: view.value.x - e.deltaX, y: view.value.y - e.deltaY };
    }
  };

  return (
    <div class="board">
      <div class="board-toolbar" role="toolbar" aria-label={`${label} 보기`}>
        <button type="button" class="btn btn-ghost btn-sm" aria-label="축소" onClick={() => zoomBy(1 / 1.25)}>
          −
        </button>
        <span class="board-zoom" aria-live="polite">
          {Math.round(v.zoom * 100)}%
        </span>
        <button type="button" class="btn btn-ghost btn-sm" aria-label="확대" onClick={() => zoomBy(1.25)}>
          +
        </button>
        <button type="button" class="btn btn-ghost btn-sm" onClick={fit}>
          전체 보기
        </button>
      </div>
      <div
        ref={viewport}
        class="board-viewport"
        style={height ? { height } : undefined}
        aria-label={label}
        role="region"
        onPointerDown={onPointerDown}
        onWheel={onWheel}
      >
        <div class="board-layer" style={{ transform: `translate(${v.x}px, ${v.y}px) scale(${v.zoom})` }}>
          <BoardContext.Provider value={api}>{children}</BoardContext.Provider>
        </div>
      </div>
    </div>
  );
}

type CardProps = {
  id: string;
  x: number;
  y: number;
  width: number;
  /** Left out: the card is as tall as its content. */
  height?: number;
  /** The drag handle's content. */
  title: ComponentChildren;
  /** Names the card for keyboard users. */
  label: string;
  /** Reported on release; a false answer puts the card back where its props place it. */
  onMove?: (x: number, y: number) => boolean | void | Promise<boolean | void>;
  onResize?: (width: number, height: number) => boolean | void | Promise<boolean | void>;
  minWidth?: number;
  minHeight?: number;
  /** Extra classes of the card. */
  class?: string;
  children?: ComponentChildren;
};

const KEY_STEP = 10;

function arrow(e: KeyboardEvent): [number, number] | null {
  const step = e.shiftKey ? KEY_STEP * 5 : KEY_STEP;
  switch (e.key) {
    case "ArrowLeft":
      return [-step, 0];
    case "ArrowRight":
      return [step, 0];
    case "ArrowUp":
      return [0, -step];
    case "ArrowDown":
      return [0, step];
    default:
      return null;
  }
}

const sameValues = <T extends Record<string, number>>(a: T, b: T) => Object.keys(a).every((k) => a[k] === b[k]);

/**
 * What a card shows of a place or size: the one its props give, or the one
 * the user made since they last changed. New props show in the same render,
 * so a press right after them starts from them, and a place the user made
 * is never replaced by props it has already followed.
 */
function useFollowed<T extends Record<string, number>>(given: T): [T, (v: T) => void, () => void] {
  const latest = useRef(given);
  latest.current = given;
  const own = useRef<{ value: T; over: T } | null>(null);
  const [, redraw] = useState(0);
  // Props that moved on replace the user's value for good, also when they come back.
  if (own.current && !sameValues(own.current.over, given)) own.current = null;
  const set = (value: T | null) => {
    own.current = value && { value, over: latest.current };
    redraw((n) => n + 1);
  };
  return [own.current?.value ?? given, set, () => set(null)];
}

export function BoardCard(p: CardProps) {
  const board = useContext(BoardContext);
  if (!board) throw new Error("BoardCard outside a Board");
  const [pos, setPos, putBack] = useFollowed({ x: p.x, y: p.y });
  const [size, setSize, sizeBack] = useFollowed({ width: p.width, height: p.height ?? 0 });
  const card = useRef<HTMLElement>(null);
  useEffect(() => {
    const h = p.height ?? card.current?.offsetHeight ?? 0;
    board.rects.set(p.id, { x: pos.x, y: pos.y, width: size.width, height: h });
    return () => board.rects.delete(p.id);
  });
  const min = { width: p.minWidth ?? 160, height: p.minHeight ?? 80 };

  const commitMove = async (to: { x: number; y: number }) => {
    if (to.x === p.x && to.y === p.y) return;
    setPos(to);
    if ((await p.onMove?.(to.x, to.y)) === false) putBack();
  };
  const commitSize = async (to: { width: number; height: number }) => {
    setSize(to);
    if ((await p.onResize?.(to.width, to.height)) === false) sizeBack();
  };

  const onHandleDown = (e: PointerEvent) => {
    if (e.button !== 0 || !p.onMove) return;
    e.preventDefault();
    const start = pos;
    const zoom = board.view.value.zoom;
    followPointer(e.currentTarget as Element, e, {
      move: (dx, dy) => setPos(movedBy(start, dx, dy, zoom)),
      end: (dx, dy, moved) => {
        if (moved) void commitMove(movedBy(start, dx, dy, zoom));
        else setPos(start);
      },
    });
  };
  const onHandleKey = (e: KeyboardEvent) => {
    const d = p.onMove ? arrow(e) : null;
    if (!d) return;
    e.preventDefault();
    void commitMove(movedBy(pos, d[0], d[1], 1));
  };
  const onResizeDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const start = { width: size.width, height: size.height || card.current?.offsetHeight || min.height };
    const zoom = board.view.value.zoom;
    followPointer(e.currentTarget as Element, e, {
      move: (dx, dy) => setSize(resizedBy(start, dx, dy, zoom, min)),
      end: (dx, dy, moved) => {
        if (moved) void commitSize(resizedBy(start, dx, dy, zoom, min));
      },
    });
  };
  const onResizeKey = (e: KeyboardEvent) => {
    const d = arrow(e);
    if (!d) return;
    e.preventDefault();
    const start = { width: size.width, height: size.height || card.current?.offsetHeight || min.height };
    void commitSize(resizedBy(start, d[0], d[1], 1, min));
  };

  return (
    <article
      ref={card}
      class={p.class ? `board-card ${p.class}` : "board-card"}
      data-card={p.id}
      aria-label={p.label}
      style={{ left: `${pos.x}px`, top: `${pos.y}px`, width: `${size.width}px`, height: size.height ? `${size.height}px` : undefined }}
    >
      <header
        class={`board-card-handle${p.onMove ? " is-movable" : ""}`}
        tabIndex={p.onMove ? 0 : undefined}
        aria-label={p.onMove ? `${p.label} 옮기기 (화살표 키)` : undefined}
        title={p.onMove ? "끌어서 옮기기" : undefined}
        onPointerDown={onHandleDown}
        onKeyDown={onHandleKey}
      >
        {p.title}
      </header>
      <div class="board-card-body">{p.children}</div>
      {p.onResize ? (
        <span
          class="board-card-resize"
          role="button"
          tabIndex={0}
          aria-label={`${p.label} 크기 바꾸기 (화살표 키)`}
          onPointerDown={onResizeDown}
          onKeyDown={onResizeKey}
        />
      ) : null}
    </article>
  );
}
