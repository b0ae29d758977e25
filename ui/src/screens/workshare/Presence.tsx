// The presence cursor: pointer moves over the version graph go to the other
// members of the project, at most every 200 ms, in board units with the
// view's offset and zoom; "여기로 부르기" asks them to come to the middle of
// the user's view.
import type { Signal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Button, RefusalLine, StatusLine } from "../../components";
import type { View } from "../../components/board";
import { useChange, useRefusals } from "../../ipc/query";

export const CURSOR_INTERVAL_MS = 200;

export interface Throttled<A extends unknown[]> {
  (...args: A): void;
  cancel(): void;
}

/**
 * Calls `fn` at most once every `ms`. A call that comes too soon is held, and
 * the newest held call is made when the wait is over, so the last position
 * always goes out.
 */
export function throttle<A extends unknown[]>(fn: (...args: A) => void, ms: number): Throttled<A> {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let held: A | null = null;
  const fire = (args: A) => {
    last = Date.now();
    fn(...args);
  };
  const call = ((...args: A) => {
    const wait = last + ms - Date.now();
    if (wait <= 0 && timer === undefined) {
      fire(args);
      return;
    }
    held = args;
    timer ??= setTimeout(() => {
      timer = undefined;
      const next = held;
      held = null;
      if (next) fire(next);
    }, Math.max(0, wait));
  }) as Throttled<A>;
  call.cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    held = null;
  };
  return call;
}

/** A point of the board viewport (pixels from its corner) in board units. */
export function boardPoint(view: View, px: number, py: number): { x: number; y: number } {
  return { x: (px - view.x) / view.zoom, y: (py - view.y) / view.zoom };
}

export function usePresence(projectId: string, view: Signal<View>) {
  const host = useRef<HTMLDivElement>(null);
  // The cursor of the project: every move goes, in order, so their answers
  // come in order too; a refused one is shown until a later one goes through.
  const cursorKey = ["workshare", "cursor", projectId] as const;
  const moves = useChange({
    item: cursorKey,
    everyPress: true,
    // Many a second: nothing of a move is kept once it has ended.
    gcTime: 0,
    run: (args: Record<string, unknown>, core) => core.invoke<unknown>("workshare_cursor_update", args),
  });
  // A refused move or call, each until a later one of its own goes through or the user closes it.
  const refused = useRefusals(cursorKey);
  const summon = useChange({
    item: [...cursorKey, "summon"],
    run: (args: Record<string, unknown>, core) => core.invoke<unknown>("workshare_cursor_update", args),
  });

  const cursor = (x: number, y: number, extra: Record<string, unknown> = {}) => {
    const v = view.value;
    return { projectId, x, y, viewX: v.x, viewY: v.y, viewZoom: v.zoom, ...extra };
  };
  const move = useMemo(() => throttle((x: number, y: number) => moves.mutate(cursor(x, y)), CURSOR_INTERVAL_MS), [projectId]);
  useEffect(() => () => move.cancel(), [move]);

  const onPointerMove = (e: PointerEvent) => {
    const viewport = (e.target as Element | null)?.closest?.(".board-viewport");
    if (!viewport) return;
    const box = viewport.getBoundingClientRect();
    const p = boardPoint(view.value, e.clientX - box.left, e.clientY - box.top);
    move(p.x, p.y);
  };
  const callHere = () => {
    const box = host.current?.querySelector(".board-viewport")?.getBoundingClientRect();
    const p = boardPoint(view.value, (box?.width ?? 0) / 2, (box?.height ?? 0) / 2);
    summon.mutate(cursor(p.x, p.y, { summon: true }));
  };

  const bar = (
    <div class="stack presence-bar">
      <div class="row">
        <Button small variant="secondary" busy={summon.isPending} onClick={callHere}>
          여기로 부르기
        </Button>
        {summon.isSuccess ? <StatusLine text="멤버들을 지금 보고 있는 곳으로 불렀습니다." /> : null}
      </div>
      {refused.map((r) => (
        <RefusalLine key={r.id} refusal={r} />
      ))}
    </div>
  );
  return { host, onPointerMove, bar };
}
