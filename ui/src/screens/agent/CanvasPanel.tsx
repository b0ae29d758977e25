// The drawing's canvas beside the agent, read like the layer manager of the
// user's CAD program: the drawing it is of, named; its layers (or buckets)
// with their visibility and object counts as the program reports them,
// filtered by name and picked with the mouse or the keyboard; and the
// component cards made of them, each opened to show all its members.
// Thousands of rows are drawn only as far as they are seen, and the list
// takes the panel's height. What the panel holds (typed names, picked cards,
// where the keyboard is) is the drawing's own.
import type { ComponentChildren, Ref } from "preact";
import { useCallback, useEffect, useId, useRef } from "preact/hooks";
import { defaultRangeExtractor, type Range } from "@tanstack/virtual-core";
import { Button, ErrorLine, List, RefusalLine, StatusLine, TextField, useVirtualizer } from "../../components";
import { invalidate, reading, useChanging, useCoreQuery, useRefusals } from "../../ipc/query";
import { platformLabel } from "../../state/cad";
import { bucketKey, canvasCardsItem, canvasRowsKey, type BucketRow, type Card, type CanvasRows, type LayerRow } from "./canvas";
import { listPicking } from "./picking";
import type { DrawingWork } from "./sessions";

const fmt = (n: number) => n.toLocaleString("ko-KR");
const LAYER_ROW = 28;
const CARD_ROW = 48;
const MEMBER_ROW = 24;

export const NOT_CONNECTED = "CAD 프로그램이 연결되어 있지 않아 도면을 읽을 수 없습니다.";
export const NO_DRAWING = "연결된 프로그램이 열린 도면을 알려 주면, 그 도면의 레이어(또는 버킷)와 카드를 여기에 보여 줍니다.";
export const CLASSIFY_RULE =
  "자동 분류는 레이어·버킷 이름을 CAD 레이어 이름 표준(A-WALL, S-COLS, E-LITE 등)과 건축 용어(벽·문·창호·기둥 등)로 읽어 카드를 나누고, 어느 쪽으로도 읽히지 않는 것은 '기타' 카드에 둡니다. 카드 수가 넘치면 작은 묶음부터 '기타'로 갑니다. 분류한 카드가 지금 카드를 대신하며, 되돌리기로 이전 카드를 되살립니다.";

/** The dropped plug-in's line: the panel stays on its drawing until the user moves on. */
export const droppedText = (platform: string) => `${platformLabel(platform)} 연결이 끊겼습니다. 같은 도면이 다시 연결되면 이어서 읽습니다.`;

/** A bucket's kind as a CAD user says it. */
const BUCKET_KINDS: Record<string, string> = {
  category: "카테고리",
  family: "패밀리",
  type: "유형",
  tag: "태그",
  group: "그룹",
  component: "컴포넌트",
  selection: "선택 세트",
};
const kindText = (kind: string) => BUCKET_KINDS[kind] ?? (kind || "종류 없음");

/** The words of a list of layers or of buckets, with the particles each takes. */
const WORDS = {
  layers: { unit: "레이어", ga: "레이어가", eul: "레이어를", ro: "레이어로" },
  buckets: { unit: "버킷", ga: "버킷이", eul: "버킷을", ro: "버킷으로" },
};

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
const bucketRow = (b: BucketRow): Row => ({ key: bucketKey(b), name: b.name || b.id, kind: kindText(b.kind), visible: b.visible, frozen: false, objectCount: b.objectCount, usable: b.usable });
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
 * (the shared virtualizer). The active row is kept in view and always drawn,
 * so the row named to assistive technology is one on the page. `maxRows`
 * bounds its height; without it the list takes the height its box is given.
 */
function ManyRows({
  count,
  rowHeight,
  maxRows,
  label,
  active,
  onKey,
  row,
  box,
  class: cls,
}: {
  count: number;
  rowHeight: number;
  maxRows?: number;
  label: string;
  active: number;
  onKey: (e: KeyboardEvent) => boolean;
  row: (i: number, id: string, top: number) => ComponentChildren;
  box?: Ref<HTMLDivElement>;
  class?: string;
}) {
  const id = useId();
  const own = useRef<HTMLDivElement>(null);
  const shown = active >= 0 && active < count ? active : -1;
  const rangeExtractor = useCallback(
    (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      return shown < 0 || drawn.includes(shown) ? drawn : [...drawn, shown].sort((a, b) => a - b);
    },
    [shown],
  );
  const v = useVirtualizer({ count, getScrollElement: () => own.current, estimateSize: () => rowHeight, overscan: 4, rangeExtractor });
  useEffect(() => {
    if (shown >= 0) v.scrollToIndex(shown, { align: "auto" });
  }, [shown]);
  const height = maxRows === undefined ? undefined : `${Math.min(maxRows, Math.max(count, 1)) * rowHeight}px`;
  return (
    <div
      ref={(el) => {
        own.current = el;
        if (typeof box === "function") box(el);
        else if (box) box.current = el;
      }}
      class={`canvas-rows${cls ? ` ${cls}` : ""}`}
      role="listbox"
      aria-label={label}
      aria-multiselectable="true"
      tabIndex={0}
      aria-activedescendant={shown >= 0 ? `${id}-${shown}` : undefined}
      style={height ? { height } : undefined}
      onKeyDown={(e) => {
        if (onKey(e)) e.preventDefault();
      }}
    >
      <div class="canvas-rows-space" style={{ height: `${v.getTotalSize()}px` }}>
        {v.getVirtualItems().map((r) => row(r.index, `${id}-${r.index}`, r.start))}
      </div>
    </div>
  );
}

function namesOf(c: Card): string[] {
  return [...c.layers, ...c.buckets.map((b) => b.name || b.id)];
}

function membersOf(c: Card): string {
  const names = namesOf(c);
  const head = names.slice(0, 4).join(", ");
  return names.length > 4 ? `${head} 외 ${fmt(names.length - 4)}개` : head;
}

/** The file a drawing is, as the program names it. */
function drawingName(d: { name: string | null; path: string | null }): string {
  return d.name ?? d.path?.split(/[\\/]/).pop() ?? "이름 없는 도면";
}

/**
 * The drawing's canvas for the work shown. `connected`: a program is
 * connected for the choice made; `dropped`: the plug-in of the drawing shown
 * went away (the panel stays on it); `moveOn`: shows a drawing connected now.
 */
export function CanvasPanel({ work, connected, dropped = false, moveOn }: { work: DrawingWork; connected: boolean; dropped?: boolean; moveOn?: () => void }) {
  const d = work.drawing;
  const canvas = work.canvas;
  const src = d ? { documentId: d.documentId, platform: d.platform, clientId: d.clientId } : null;
  const key = canvasRowsKey(d?.documentId ?? "", d?.clientId ?? "");
  const read = useCoreQuery({
    queryKey: key,
    queryFn: reading((core, { signal }) => canvas.read(core, src!, signal)),
    enabled: src !== null && !dropped,
    // Read again when asked, when connected again, and after a run (it may have changed the drawing).
    staleTime: Infinity,
  });
  const changing = useChanging(canvasCardsItem(work.key));
  const refusals = useRefusals(canvasCardsItem(work.key));
  const panel = useRef<HTMLElement>(null);
  const cardsBox = useRef<HTMLDivElement>(null);
  const rows: CanvasRows | null = read.data ?? canvas.rows.value;

  const buckets = rows?.kind === "buckets";
  const words = WORDS[buckets ? "buckets" : "layers"];
  const all: Row[] = rows ? (buckets ? rows.buckets.map(bucketRow) : rows.layers.map(layerRow)) : [];
  const filter = canvas.filter.value;
  const wanted = filter.trim().toLocaleLowerCase();
  const list = wanted ? all.filter((r) => r.name.toLocaleLowerCase().includes(wanted)) : all;
  // Buckets show their visibility only when the program tells it: no column of unknowns.
  const eyes = !buckets || all.some((r) => r.visible !== null);
  const columns = buckets ? (eyes ? " is-buckets" : " is-buckets is-blind") : "";
  const keys = list.map((r) => r.key);
  const picked = buckets ? canvas.selectedBucketSet.value : canvas.selectedLayerSet.value;
  const rowsPicking = listPicking(keys, picked, (next) => canvas.pick(buckets ? "buckets" : "layers", next), canvas.rowsAt);

  const cards = canvas.cards.value;
  const cardKeys = cards.map((c) => c.id);
  const chosen = canvas.chosen();
  const cardSet = new Set(chosen.map((c) => c.id));
  const cardsPicking = listPicking(cardKeys, cardSet, (next) => canvas.pickCards(next), canvas.cardsAt);
  const last = canvas.lastStep();
  const limits = rows?.limits;
  const full = !!limits && cards.length >= limits.cards;
  const pickedCount = buckets ? canvas.selectedBuckets.value.length : canvas.selectedLayers.value.length;
  const one = chosen.length === 1 ? chosen[0] : null;
  const open = one !== null && canvas.membersOpen.value;

  // A change whose button goes (or turns off) leaves the focus in the panel, so Ctrl+Z is still heard.
  const keepFocus = () => {
    const now = document.activeElement;
    if (now && now !== document.body && now.isConnected) return;
    (cardsBox.current?.isConnected ? cardsBox.current : panel.current)?.focus();
  };
  const cardChange = async (change: () => Promise<boolean>) => {
    if (cardsBox.current && panel.current?.contains(document.activeElement) && !document.activeElement?.closest("input, textarea")) cardsBox.current.focus();
    await change();
    keepFocus();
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
  const notes = canvas.plan().notes;
  return (
    <section
      ref={panel}
      tabIndex={-1}
      class={`card stack agent-canvas${rows ? " has-rows" : ""}`}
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
        <Button small variant="ghost" busy={read.isFetching} disabled={dropped || !connected} onClick={() => void invalidate(key)}>
          다시 읽기
        </Button>
      </div>
      <div class="canvas-drawing">
        <strong class="canvas-drawing-name">{`${platformLabel(d.platform)} · ${drawingName(d)}`}</strong>
        {d.path ? (
          <span class="meta canvas-drawing-path" title={d.path}>
            {d.path}
          </span>
        ) : null}
      </div>
      {dropped ? (
        <div class="canvas-dropped" role="status">
          <p>{droppedText(d.platform)}</p>
          {moveOn ? (
            <Button small variant="secondary" onClick={moveOn}>
              연결된 도면 보기
            </Button>
          ) : null}
        </div>
      ) : !connected ? (
        <p class="meta">{NOT_CONNECTED}</p>
      ) : null}
      {read.isFetching && !rows ? <StatusLine text={`도면의 ${words.eul} 읽는 중…`} /> : null}
      <ErrorLine failure={read} />
      {rows ? (
        <>
          {all.length ? (
            <input
              type="search"
              class="input canvas-filter"
              aria-label={`${words.unit} 이름 거르기`}
              placeholder={`${words.unit} 이름으로 거르기`}
              value={filter}
              onInput={(e) => (canvas.filter.value = (e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === "Escape" && filter) {
                  e.preventDefault();
                  canvas.filter.value = "";
                }
              }}
            />
          ) : null}
          <div class={`canvas-head${columns}`} aria-hidden="true">
            {eyes ? <span>표시</span> : null}
            {buckets ? <span>종류</span> : null}
            <span>{words.unit}</span>
            <span class="num">객체</span>
          </div>
          {list.length ? (
            <ManyRows
              class="is-fill"
              count={list.length}
              rowHeight={LAYER_ROW}
              label={`도면의 ${words.unit}`}
              active={rowsPicking.active}
              onKey={rowsPicking.key}
              row={(i, id, top) => {
                const r = list[i];
                const on = picked.has(r.key);
                return (
                  <div
                    key={r.key}
                    id={id}
                    role="option"
                    aria-selected={on}
                    aria-label={`${r.name}${r.kind ? ` (${r.kind})` : ""} · ${visibility(r.visible)}${r.frozen ? " · 동결" : ""} · 객체 ${r.objectCount === null ? "알 수 없음" : fmt(r.objectCount)}`}
                    class={`canvas-row${columns}${on ? " is-selected" : ""}${i === rowsPicking.active ? " is-active" : ""}${shown(r) === false ? " is-off" : ""}`}
                    style={{ transform: `translateY(${top}px)` }}
                    title={r.usable ? undefined : "이름이 규칙에 맞지 않아 에이전트에 보내지 않습니다"}
                    onClick={(e) => rowsPicking.press(i, e)}
                  >
                    {eyes ? <Eye visible={r.visible} frozen={r.frozen} /> : null}
                    {r.kind !== null ? <span class="canvas-row-kind meta">{r.kind}</span> : null}
                    <span class={`canvas-row-name${r.usable ? "" : " is-unusable"}`}>
                      {r.name}
                      {r.frozen ? <span class="meta"> · 동결</span> : null}
                    </span>
                    <span class="canvas-row-count">{r.objectCount === null ? "–" : fmt(r.objectCount)}</span>
                  </div>
                );
              }}
            />
          ) : (
            <p class="meta canvas-rows-none">{all.length ? `이름에 '${filter.trim()}'이(가) 든 ${words.ga} 없습니다.` : `도면에 ${words.ga} 없습니다.`}</p>
          )}
          <div class="row canvas-picked">
            <span class="meta grow">
              {wanted
                ? `${words.unit} ${fmt(all.length)}개 중 ${fmt(list.length)}개 표시 · 선택 ${fmt(pickedCount)}개`
                : `${words.unit} ${fmt(all.length)}개 · 선택 ${fmt(pickedCount)}개`}
            </span>
            {pickedCount ? (
              <Button small variant="ghost" onClick={() => canvas.pick(buckets ? "buckets" : "layers", [])}>
                선택 해제
              </Button>
            ) : null}
          </div>
          {canvas.pickNote.value ? <p class="meta">{canvas.pickNote.value}</p> : null}
          <form
            class="row canvas-make"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              void canvas.make();
            }}
          >
            <input
              class="input"
              aria-label="새 카드 이름"
              placeholder="새 카드 이름 (예: 벽체)"
              maxLength={255}
              value={canvas.cardName.value}
              onInput={(e) => (canvas.cardName.value = (e.currentTarget as HTMLInputElement).value)}
            />
            <Button type="submit" small disabled={!pickedCount || !canvas.cardName.value.trim() || full || changing}>
              카드 만들기
            </Button>
          </form>
          {full ? <p class="meta">{`카드는 ${fmt(limits!.cards)}개까지 만들 수 있습니다.`}</p> : null}
        </>
      ) : null}
      <section class="stack canvas-cards" aria-labelledby="agent-cards-title">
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
            box={cardsBox}
            count={cards.length}
            rowHeight={CARD_ROW}
            maxRows={4}
            label="컴포넌트 카드"
            active={cardsPicking.active}
            onKey={(e) => {
              if (e.key === "Delete" && chosen.length) {
                void cardChange(() => canvas.remove());
                return true;
              }
              if (e.key === "Enter" && one) {
                canvas.membersOpen.value = !canvas.membersOpen.value;
                return true;
              }
              return cardsPicking.key(e);
            }}
            row={(i, id, top) => {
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
                  style={{ transform: `translateY(${top}px)` }}
                  onClick={(e) => cardsPicking.press(i, e)}
                >
                  <span class="canvas-card-name">{c.name}</span>
                  <span class="canvas-card-members meta">{membersOf(c)}</span>
                </div>
              );
            }}
          />
        ) : (
          <p class="meta">{`선택한 ${words.ro} 카드를 만들거나, 에이전트에게 도면 분류를 맡겨 보세요.`}</p>
        )}
        {chosen.length ? (
          <form
            class="stack canvas-card-edit"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              void cardChange(() => (chosen.length === 1 ? canvas.rename() : canvas.merge()));
            }}
          >
            <TextField
              label={chosen.length === 1 ? "카드 이름" : "합친 카드 이름"}
              value={canvas.editName.value}
              onValue={(v) => (canvas.editName.value = v)}
              maxLength={255}
            />
            <div class="row wrap">
              {one ? (
                <Button type="submit" small variant="secondary" disabled={!canvas.editName.value.trim() || canvas.editName.value === one.name || changing}>
                  이름 바꾸기
                </Button>
              ) : (
                <Button type="submit" small variant="secondary" disabled={!canvas.editName.value.trim() || changing}>
                  {`카드 ${chosen.length}개 합치기`}
                </Button>
              )}
              <Button small variant="danger" disabled={changing} onClick={() => void cardChange(() => canvas.remove())}>
                {chosen.length === 1 ? "카드 지우기" : `카드 ${chosen.length}개 지우기`}
              </Button>
              {one ? (
                <Button small variant="ghost" aria-expanded={open} onClick={() => (canvas.membersOpen.value = !open)}>
                  {open ? "멤버 닫기" : `멤버 ${fmt(namesOf(one).length)}개 보기`}
                </Button>
              ) : null}
            </div>
          </form>
        ) : null}
        {open ? <Members card={one} /> : null}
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
      <details class="canvas-rule">
        <summary>자동 분류 기준</summary>
        <p class="meta">{CLASSIFY_RULE}</p>
      </details>
    </section>
  );
}

/** Every member of an opened card, drawn as far as seen (a '기타' card can hold thousands). */
function Members({ card }: { card: Card }) {
  const names = namesOf(card);
  return (
    <div class="canvas-members">
      <p class="meta">{`${card.name}: 멤버 ${fmt(names.length)}개`}</p>
      <List
        items={names}
        keyOf={(n, i) => `${i}\u0000${n}`}
        label={`${card.name}의 멤버`}
        empty="멤버가 없습니다."
        class="canvas-member-list"
        rowHeight={MEMBER_ROW}
        fixed
        gap={0}
        bare
        render={(n) => <span class="canvas-member">{n}</span>}
      />
    </div>
  );
}
