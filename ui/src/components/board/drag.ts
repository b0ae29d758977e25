// Follows one pointer from its press until release, through pointer capture,
// reporting the distance from the press point.

export interface DragHandlers {
  move?: (dx: number, dy: number) => void;
  /** `moved` is false for a press without movement. */
  end?: (dx: number, dy: number, moved: boolean) => void;
}

export function followPointer(target: Element, down: PointerEvent, on: DragHandlers): void {
  const id = down.pointerId;
  try {
    target.setPointerCapture(id);
  } catch {
    // A pointer that is already gone: the move and up still arrive.
  }
  let moved = false;
  const move = (ev: Event) => {
    const e = ev as PointerEvent;
    if (e.pointerId !== id) return;
    const dx = e.clientX - down.clientX;
    const dy = e.clientY - down.clientY;
    if (dx || dy) moved = true;
    on.move?.(dx, dy);
  };
  const up = (ev: Event) => {
    const e = ev as PointerEvent;
    if (e.pointerId !== id) return;
    target.removeEventListener("pointermove", move);
    target.removeEventListener("pointerup", up);
    target.removeEventListener("pointercancel", up);
    const cancelled = e.type === "pointercancel";
    on.end?.(cancelled ? 0 : e.clientX - down.clientX, cancelled ? 0 : e.clientY - down.clientY, moved && !cancelled);
  };
  target.addEventListener("pointermove", move);
  target.addEventListener("pointerup", up);
  target.addEventListener("pointercancel", up);
}
