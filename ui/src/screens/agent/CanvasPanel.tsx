// The drawing's canvas beside the agent, read like the layer manager of the
// user's CAD program: the layers (or buckets) with their visibility and
// object counts as the program reports them, picked with the mouse or the
// keyboard, and the component cards made of them. Thousands of rows are
// drawn only as far as they are seen.
import { useSignal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";
import { Button, ErrorLine, RefusalLine, StatusLine, TextField, useVirtualizer } from "../../components";
import { invalidate, reading, useChanging, useCoreQuery, useRefusals } from "../../ipc/query";
import { bucketKey, canvasCardsItem, canvasRowsKey, type BucketRow, type Card, type CanvasRows, type LayerRow } from "./canvas";
import { useListPicking } from "./picking";
import type { DrawingWork } from "./sessions";

const fmt = (n: number) => n.toLocaleString("ko-KR");
const LAYER_ROW = 28;
const CARD_ROW = 48;

export const NOT_CONNECTED = "CAD 프로그램이 연결되어 있지 않아 도면의 레이어를 읽을 수 없습니다.";
export const NO_DRAWING = "연결된 프로그램이 열린 도면을 알려 주면, 그 도면의 레이어와 카드를 여기에 보여 줍니다.";
export const CLASSIFY_RULE =
  "자동 분류는 레이어·버킷 이름을 CAD 레이어 이름 표준(A-WALL, S-COLS, E-LITE 등)과 건축 용어(벽·문·창호·기둥 등)로 읽어 카드를 나누고, 어느 쪽으로도 읽히지 않는 것은 '기타' 카드에 둡니다. 카드 수가 넘치면 작은 묶음부터 '기타'로 갑니다. 분류한 카드가 지금 카드를 대신하며, 되돌리기로 이전 카드를 되살립니다.";

/** A row of the list: a layer or a bucket. */
interface Row {
  key: string;
  name: string;
  kind: string | null;
  visible: boolean | null;
  frozen: boolean;
  objectCount: number | null;
  usable: boolean;
}

const layerRow = (l: LayerRow): Row => ({ key: l.name, name: l.name, kind: null, visible: l.visible, frozen: l.frozen, objectCount: l.objectCount, usable: l.usable });
const bucketRow = (b: BucketRow): Row => ({ key: bucketKey(b), name: b.name || b.id, kind: b.kind, visible: b.visible, frozen: false, objectCount: b.objectCount, usable: b.usable });
/** Drawn in the drawing: a frozen layer is not, whatever its visibility. */
const shown = (r: Row) => (r.frozen ? false : r.visible);

const visibility = (visible: boolean | null) => (visible === null ? "표시 상태 알 수 없음" : visible ? "켜짐" : "꺼짐");

function Eye({ visible: on, frozen = false }: { visible: boolean | null; frozen?: boolean }) {
  // Frozen: not shown, whatever its visibility.
  const visible = frozen ? false : on;
  const label = frozen ? "동결" : visibility(on);
  return (
    <span class={`canvas-eye${visible === false ? " is-off" : ""}`} title={label} aria-label={label} role="img">
      {visible === null ? (
        <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
          <path d="M4 8h8" stroke="currentColor" stroke-width="1.4" />
        </svg>
      ) : (
        <svg viewBox="0 0 16 16" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.3" aria-hidden="true">
          <path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8s-2.4 4.5-6.5 4.5S1.5 8 1.5 8z" />
          <circle cx="8" cy="8" r="2" />
          {visible ? null : <path d="M2.5 13.5l11-11" />}
        </svg>
      )}
    </span>
  );
}

/**
 * A listbox of many fixed-height rows, drawn only as far as they are seen
 * (the shared virtualizer); the active row is kept in view and named to
 * assistive technology.
 */
function ManyRows({
  count,
  rowHeight,
  maxRows,
  label,
  active,
  onKey,
  row,
}: {
  count: number;
  rowHeight: number;
  maxRows: number;
  label: string;
  active: number;
  onKey: (e: KeyboardEvent) => boolean;
  row: (i: number, id: string) => ComponentChildren;
}) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count, getScrollElement: () => box.current, estimateSize: () => rowHeight, overscan: 4 });
  useEffect(() => {
    if (active >= 0 && active < count) v.scrollToIndex(active, { align: "auto" });
  }, [active]);
  const height = Math.min(maxRows, Math.max(count, 1)) * rowHeight;
  const drawn = v.getVirtualItems();
  return (
    <div
      ref={box}
      class="canvas-rows"
      role="listbox"
      aria-label={label}
      aria-multiselectable="true"
      tabIndex={0}
      aria-activedescendant={active >= 0 && active < count ? `${id}-${active}` : undefined}
      style={{ height: `${height}px` }}
      onKeyDown={(e) => {
        if (onKey(e)) e.preventDefault();
      }}
    >
      <div class="canvas-rows-space" style={{ height: `${v.getTotalSize()}px` }}>
        <div class="canvas-rows-shown" style={{ transform: `translateY(${drawn[0]?.start ?? 0}px)` }}>
          {drawn.map((r) => row(r.index, `${id}-${r.index}`))}
        </div>
      </div>
    </div>
  );
}

function membersOf(c: Card): string {
  const names = [...c.layers, ...c.buckets.map((b) => b.name || b.id)];
  const head = names.slice(0, 4).join(", ");
  return names.length > 4 ? `${head} 외 ${fmt(names.length - 4)}개` : head;
}

/** The drawing's canvas for the work shown; `connected`: a program is connected for the choice made. */
export function CanvasPanel({ work, connected }: { work: DrawingWork; connected: boolean }) {
  const d = work.drawing;
  const canvas = work.canvas;
  const src = d ? { documentId: d.documentId, platform: d.platform, clientId: d.clientId } : null;
  const key = canvasRowsKey(d?.documentId ?? "");
  const read = useCoreQuery({
    queryKey: key,
    queryFn: reading((core, { signal }) => canvas.read(core, src!, signal)),
    enabled: src !== null,
    staleTime: Infinity,
  });
  const changing = useChanging(canvasCardsItem(work.key));
  const refusals = useRefusals(canvasCardsItem(work.key));
  const rows: CanvasRows | null = read.data ?? canvas.rows.value;
  const cardName = useSignal("");
  const editName = useSignal("");
  const pickedCards = useSignal<string[]>([]);
  const cut = useSignal("");

  const buckets = rows?.kind === "buckets";
  const list: Row[] = rows ? (buckets ? rows.buckets.map(bucketRow) : rows.layers.map(layerRow)) : [];
  const keys = list.map((r) => r.key);
  const picked = buckets ? canvas.selectedBucketSet.value : canvas.selectedLayerSet.value;
  const pick = (next: string[]) => {
    const bound = canvas.select(buckets ? "buckets" : "layers", next);
    cut.value = bound === null ? "" : `한 번에 ${fmt(bound)}개까지 고를 수 있어 앞의 ${fmt(bound)}개만 골랐습니다.`;
  };
  const rowsPicking = useListPicking(keys, picked, pick);

  const cards = canvas.cards.value;
  const cardKeys = cards.map((c) => c.id);
  const cardSet = new Set(pickedCards.value.filter((k) => cardKeys.includes(k)));
  const chosen = cards.filter((c) => cardSet.has(c.id));
  const cardsPicking = useListPicking(cardKeys, cardSet, (next) => {
    pickedCards.value = next;
    editName.value = next.length === 1 ? (cards.find((c) => c.id === next[0])?.name ?? "") : "";
  });
  const last = canvas.lastStep();
  const limits = rows?.limits;
  const full = !!limits && cards.length >= limits.cards;
  const pickedCount = buckets ? canvas.selectedBuckets.value.length : canvas.selectedLayers.value.length;

  const make = async () => {
    if (!cardName.value.trim() || !pickedCount) return;
    const ok = await canvas.change({ op: "make", name: cardName.value, layers: buckets ? [] : canvas.selectedLayers.value, buckets: buckets ? canvas.selectedBuckets.value : [] });
    if (ok) cardName.value = "";
  };
  const rename = () => chosen.length === 1 && void canvas.change({ op: "rename", id: chosen[0].id, name: editName.value });
  const merge = async () => {
    if (chosen.length < 2) return;
    if (await canvas.change({ op: "merge", ids: chosen.map((c) => c.id), name: editName.value })) pickedCards.value = [];
  };
  const remove = async () => {
    if (!chosen.length) return;
    if (await canvas.change({ op: "delete", ids: chosen.map((c) => c.id) })) pickedCards.value = [];
  };
  const undo = () => work.undoCanvas();

  if (!d) {
    return (
      <section class="card stack agent-canvas" aria-labelledby="agent-canvas-title">
        <h2 id="agent-canvas-title">도면 캔버스</h2>
        <p class="meta">{connected ? NO_DRAWING : NOT_CONNECTED}</p>
      </section>
    );
  }
  const unit = buckets ? "버킷" : "레이어";
  const notes = canvas.plan().notes;
  return (
    <section
      class="card stack agent-canvas"
      aria-labelledby="agent-canvas-title"
      onKeyDown={(e) => {
        // Ctrl+Z anywhere in the panel but a text field puts back the last card change.
        const typing = (e.target as HTMLElement).closest("input, textarea");
        if (!typing && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "z" && last && !changing) {
          e.preventDefault();
          undo();
        }
      }}
    >
      <div class="toolbar">
        <h2 id="agent-canvas-title" class="grow">
          도면 캔버스
        </h2>
        <Button small variant="ghost" busy={read.isFetching} disabled={!connected} onClick={() => void invalidate(key)}>
          다시 읽기
        </Button>
      </div>
      {!connected ? <p class="meta">{NOT_CONNECTED}</p> : null}
      {read.isFetching && !rows ? <StatusLine text={`도면의 ${unit}를 읽는 중…`} /> : null}
      <ErrorLine failure={read} />
      {rows ? (
        <>
          <div class="canvas-head" aria-hidden="true">
            <span>표시</span>
            <span>{unit === "버킷" ? "버킷" : "레이어"}</span>
            <span class="num">객체</span>
          </div>
          {list.length ? (
            <ManyRows
              count={list.length}
              rowHeight={LAYER_ROW}
              maxRows={10}
              label={`도면의 ${unit}`}
              active={rowsPicking.active}
              onKey={rowsPicking.key}
              row={(i, id) => {
                const r = list[i];
                const on = picked.has(r.key);
                return (
                  <div
                    key={r.key}
                    id={id}
                    role="option"
                    aria-selected={on}
                    aria-label={`${r.name}${r.kind ? ` (${r.kind})` : ""} · ${visibility(r.visible)}${r.frozen ? " · 동결" : ""} · 객체 ${r.objectCount === null ? "알 수 없음" : fmt(r.objectCount)}`}
                    class={`canvas-row${on ? " is-selected" : ""}${i === rowsPicking.active ? " is-active" : ""}${shown(r) === false ? " is-off" : ""}`}
                    title={r.usable ? undefined : "이름이 규칙에 맞지 않아 에이전트에 보내지 않습니다"}
                    onClick={(e) => rowsPicking.press(i, e)}
                  >
                    <Eye visible={r.visible} frozen={r.frozen} />
                    <span class={`canvas-row-name${r.usable ? "" : " is-unusable"}`}>
                      {r.name}
                      {r.kind ? <span class="meta"> · {r.kind}</span> : null}
                      {r.frozen ? <span class="meta"> · 동결</span> : null}
                    </span>
                    <span class="canvas-row-count">{r.objectCount === null ? "–" : fmt(r.objectCount)}</span>
                  </div>
                );
              }}
            />
          ) : (
            <p class="meta">{`도면에 ${unit}가 없습니다.`}</p>
          )}
          <div class="row canvas-picked">
            <span class="meta grow">{`${unit} ${fmt(list.length)}개 · 선택 ${fmt(pickedCount)}개`}</span>
            {pickedCount ? (
              <Button small variant="ghost" onClick={() => pick([])}>
                선택 해제
              </Button>
            ) : null}
          </div>
          {cut.value ? <p class="meta">{cut.value}</p> : null}
          <form
            class="row canvas-make"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              void make();
            }}
          >
            <TextField label="카드 이름" value={cardName.value} onValue={(v) => (cardName.value = v)} placeholder="예: 벽체" maxLength={255} />
            <Button type="submit" small disabled={!pickedCount || !cardName.value.trim() || full || changing}>
              카드 만들기
            </Button>
          </form>
          {full ? <p class="meta">{`카드는 ${fmt(limits!.cards)}개까지 만들 수 있습니다.`}</p> : null}
        </>
      ) : null}
      <section class="stack" aria-labelledby="agent-cards-title">
        <div class="toolbar">
          <h3 id="agent-cards-title" class="grow">
            {`컴포넌트 카드${cards.length ? ` ${fmt(cards.length)}개` : ""}`}
          </h3>
          <Button small variant="ghost" disabled={!last || changing} title={last ? `되돌리기: ${last.said}` : undefined} onClick={undo}>
            되돌리기
          </Button>
        </div>
        {last ? <p class="meta">{`마지막 변경: ${last.said}`}</p> : null}
        {cards.length ? (
          <ManyRows
            count={cards.length}
            rowHeight={CARD_ROW}
            maxRows={5}
            label="컴포넌트 카드"
            active={cardsPicking.active}
            onKey={(e) => {
              if (e.key === "Delete" && chosen.length) {
                void remove();
                return true;
              }
              return cardsPicking.key(e);
            }}
            row={(i, id) => {
              const c = cards[i];
              const on = cardSet.has(c.id);
              return (
                <div
                  key={c.id}
                  id={id}
                  role="option"
                  aria-selected={on}
                  aria-label={`${c.name}: ${membersOf(c)}`}
                  class={`canvas-card${on ? " is-selected" : ""}${i === cardsPicking.active ? " is-active" : ""}`}
                  onClick={(e) => cardsPicking.press(i, e)}
                >
                  <span class="canvas-card-name">{c.name}</span>
                  <span class="canvas-card-members meta">{membersOf(c)}</span>
                </div>
              );
            }}
          />
        ) : (
          <p class="meta">선택한 레이어로 카드를 만들거나, 에이전트에게 도면 분류를 맡겨 보세요.</p>
        )}
        {chosen.length ? (
          <form
            class="stack canvas-card-edit"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              if (chosen.length === 1) rename();
              else void merge();
            }}
          >
            <TextField
              label={chosen.length === 1 ? "카드 이름" : "합친 카드 이름"}
              value={editName.value}
              onValue={(v) => (editName.value = v)}
              maxLength={255}
            />
            <div class="row">
              {chosen.length === 1 ? (
                <Button type="submit" small variant="secondary" disabled={!editName.value.trim() || editName.value === chosen[0].name || changing}>
                  이름 바꾸기
                </Button>
              ) : (
                <Button type="submit" small variant="secondary" disabled={!editName.value.trim() || changing}>
                  {`카드 ${chosen.length}개 합치기`}
                </Button>
              )}
              <Button small variant="danger" disabled={changing} onClick={() => void remove()}>
                {chosen.length === 1 ? "카드 지우기" : `카드 ${chosen.length}개 지우기`}
              </Button>
            </div>
          </form>
        ) : null}
        {refusals.map((r) => (
          <RefusalLine key={r.id} refusal={r} />
        ))}
      </section>
      {notes.length ? (
        <ul class="canvas-notes" aria-label="에이전트에 보내는 캔버스">
          {notes.map((n) => (
            <li key={n} class="meta">
              {n}
            </li>
          ))}
        </ul>
      ) : null}
      <p class="meta">{CLASSIFY_RULE}</p>
    </section>
  );
}
