// A list or table the back end or a plug-in can make large is drawn in
// bounded pieces: the first ROW_STEP rows, then each "더 보기" adds a step.
import { useSignal } from "@preact/signals";
import { Button } from "./Button";

/** Rows (or members) drawn at first, and added by each "더 보기". */
export const ROW_STEP = 200;

const count = (n: number) => n.toLocaleString("ko-KR");

export interface RowPage<T> {
  /** The rows to draw now. */
  shown: readonly T[];
  /** "전체 N행 중 M행" and the button that draws the next step; nothing when all are drawn. */
  pager: preact.JSX.Element | null;
}

/** The rows of `all` drawn now; `unit` names them in the pager ("행", "항목"). */
export function useRowPage<T>(all: readonly T[], unit = "행"): RowPage<T> {
  const limit = useSignal(ROW_STEP);
  const shown = all.length > limit.value ? all.slice(0, limit.value) : all;
  const rest = all.length - shown.length;
  const pager =
    rest > 0 ? (
      <div class="row data-more">
        <span class="meta">{`전체 ${count(all.length)}${unit} 중 ${count(shown.length)}${unit}만 표시했습니다. 나머지 ${count(rest)}${unit}`}</span>
        <Button small variant="secondary" onClick={() => (limit.value += ROW_STEP)}>
          {`${count(Math.min(ROW_STEP, rest))}${unit} 더 보기`}
        </Button>
      </div>
    ) : null;
  return { shown, pager };
}
