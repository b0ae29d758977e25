// Rendering: render sessions and the history of their images, as a canvas of
// thumbnails linked parent to child, or as a list newest first.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Button, Dialog, ErrorLine, Image, List, Segmented, StatusLine, TextField, confirm, rules, useForm, when } from "../../components";
import { Board, BoardCard, createView, followPointer } from "../../components/board";
import { invoke } from "../../ipc";
import { useCommand, whenIdle } from "../../ipc/command";
import { startCad } from "../../state/cad";
import { takeOpenRequest } from "../../state/nav";
import { CompareTray } from "./Compare";
import { readDataUrl } from "./files";
import { RenderPanel, renderSource } from "./RenderPanel";
import { TemplatesPanel } from "./Templates";
import { useThumbnails } from "./thumbs";
import { CARD_HEIGHT, CARD_WIDTH, edges, layout, originLabel, short, type NewRenderItem, type RenderNode, type RenderSession } from "./types";
import { Viewer } from "./Viewer";
import "./rendering.css";

const HISTORY_LIMIT = 500;
const AREAS = [
  ["sessions", "렌더 세션"],
  ["templates", "프롬프트 템플릿"],
] as const;

/** A file name without its extension, as the title of an uploaded image. */
function baseName(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export default function RenderingScreen() {
  startCad();
  const sessions = useSignal<RenderSession[] | null>(null);
  const selected = useSignal<string | null>(null);
  const nodes = useSignal<RenderNode[]>([]);
  const mode = useSignal<"canvas" | "list" | "render">("canvas");
  const area = useSignal<"sessions" | "templates">("sessions");
  const viewing = useSignal<RenderNode | null>(null);
  const renaming = useSignal<RenderNode | null>(null);
  const linking = useSignal<RenderNode | null>(null);
  const linkTo = useSignal("");
  const rubber = useSignal<{ x1: number; y1: number; x2: number; y2: number } | null>(null);
  const progress = useSignal("");
  const notice = useSignal("");
  const view = useMemo(createView, []);
  const fileInput = useRef<HTMLInputElement>(null);
  const dragged = useRef(false);
  const create = useForm({ title: { rules: [rules.maxLength(80)] } });
  const rename = useForm({ title: { rules: [rules.maxLength(80)] } });
  const nodeName = useForm({ prompt: { rules: [rules.maxLength(4000)] } });
  const thumbs = useThumbnails(nodes.value.map((n) => n.id));
  // One command at a time, its progress and error in the status lines.
  const op = useCommand((work: () => Promise<unknown>) => work());

  const running = useRef<Promise<unknown>>(Promise.resolve());
  const act = async <T,>(label: string, work: () => Promise<T>): Promise<T | undefined> => {
    if (op.running.value) return undefined;
    progress.value = label;
    notice.value = "";
    const run = op.run(work);
    running.current = run;
    return (await run) as T | undefined;
  };
  // A picked file is not a double click: it waits for the command before it
  // (say, the history still loading) instead of being dropped.
  const actAfter = async <T,>(label: string, work: () => Promise<T>): Promise<T | undefined> => {
    while (op.running.value) await running.current;
    return act(label, work);
  };

  const current = sessions.value?.find((s) => s.id === selected.value) ?? null;

  const loadNodes = async (s: RenderSession) => {
    const list = await act("이미지 기록을 읽는 중…", () =>
      invoke<RenderNode[]>("rendering_history", { sessionId: s.id, limit: HISTORY_LIMIT }),
    );
    if (list && selected.value === s.id) nodes.value = list;
  };
  const choose = async (s: RenderSession) => {
    if (selected.value !== s.id) {
      selected.value = s.id;
      renderSource.value = null;
      nodes.value = [];
      view.value = { x: 0, y: 0, zoom: 1 };
    }
    rename.fields.title.value.value = s.title;
    rename.fields.title.error.value = null;
    await loadNodes(s);
  };
  const loadSessions = async (select?: string) => {
    const list = await act("세션 목록을 읽는 중…", () => invoke<RenderSession[]>("rendering_sessions"));
    if (!list) return;
    sessions.value = list;
    const keep = list.find((s) => s.id === (select ?? selected.value)) ?? list[0];
    if (keep) await choose(keep);
    else {
      selected.value = null;
      nodes.value = [];
    }
  };
  useEffect(() => void loadSessions(), []);
  // Another screen asked for one image: open its session.
  useSignalEffect(() => {
    const want = takeOpenRequest("rendering");
    if (!want) return;
    void (async () => {
      await whenIdle(op);
      const session = await act("이미지의 세션을 찾는 중…", () =>
        invoke<string | null>("rendering_session_for_item", { id: want.id }),
      );
      if (session === undefined) return;
      if (session === null) {
        notice.value = `"${want.name}"의 세션을 찾지 못했습니다.`;
        return;
      }
      await loadSessions(session);
    })();
  });

  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (!create.validate()) return;
    const title = create.values().title;
    const s = await act("세션을 만드는 중…", () =>
      invoke<RenderSession>("rendering_session_create", title.trim() ? { title } : {}),
    );
    if (s) {
      create.reset();
      await loadSessions(s.id);
    }
  };

  const detail = (s: RenderSession) => {
    const list = nodes.value;
    const placed = layout(list);
    const lines = edges(placed);
    const byId = new Map(list.map((n) => [n.id, n]));

    const onRename = async (e: Event) => {
      e.preventDefault();
      if (!rename.validate()) return;
      const ok = await act("세션 이름을 바꾸는 중…", () =>
        invoke("rendering_session_rename", { id: s.id, title: rename.values().title }),
      );
      if (ok !== undefined) await loadSessions(s.id);
    };
    const onDelete = async () => {
      const yes = await confirm({ title: "세션 삭제", message: "세션과 이미지가 모두 삭제됩니다", confirmLabel: "삭제", danger: true });
      if (!yes) return;
      const ok = await act("세션을 삭제하는 중…", () => invoke("rendering_session_delete", { id: s.id }));
      if (ok !== undefined) {
        selected.value = null;
        await loadSessions();
      }
    };
    const onPick = async (e: Event) => {
      const input = e.currentTarget as HTMLInputElement;
      const file = input.files?.[0];
      input.value = "";
      if (!file) return;
      const item = await actAfter(`"${file.name}"을(를) 추가하는 중…`, async () =>
        invoke<NewRenderItem>("rendering_source_create", {
          origin: "upload",
          image: await readDataUrl(file),
          sessionId: s.id,
          title: baseName(file.name),
        }),
      );
      if (item) {
        renderSource.value = { dataUrl: item.dataUrl, nodeId: item.id, origin: "upload", viewState: null };
        await loadNodes(s);
        notice.value = `"${item.prompt}" 이미지를 추가했습니다.`;
      }
    };

    const move = async (n: RenderNode, x: number, y: number) => {
      const ok = await act("위치를 저장하는 중…", () => invoke("rendering_update_position", { id: n.id, x, y }));
      if (ok === undefined) return false;
      nodes.value = nodes.value.map((m) => (m.id === n.id ? { ...m, posX: x, posY: y } : m));
      return true;
    };
    const link = async (n: RenderNode, parentId: string | null) => {
      const ok = await act("부모를 연결하는 중…", () => invoke("rendering_update_parent", { id: n.id, parentId }));
      if (ok === undefined) return;
      nodes.value = nodes.value.map((m) => (m.id === n.id ? { ...m, parentId } : m));
      const parent = parentId ? byId.get(parentId) : undefined;
      notice.value = parent ? `"${short(n.prompt)}"을(를) "${short(parent.prompt)}" 아래에 연결했습니다.` : "부모 연결을 끊었습니다.";
    };
    const dropNode = async (n: RenderNode) => {
      const yes = await confirm({
        title: "이미지 삭제",
        message: `"${short(n.prompt)}" 이미지를 삭제할까요? 이 이미지에서 나온 이미지들은 연결이 끊깁니다.`,
        confirmLabel: "삭제",
        danger: true,
      });
      if (!yes) return;
      const ok = await act("이미지를 삭제하는 중…", () => invoke("rendering_delete", { id: n.id }));
      if (ok !== undefined) await loadNodes(s);
    };
    const openRename = (n: RenderNode) => {
      nodeName.fields.prompt.value.value = n.prompt;
      nodeName.fields.prompt.error.value = null;
      renaming.value = n;
    };
    const openLink = (n: RenderNode) => {
      linkTo.value = n.parentId ?? "";
      linking.value = n;
    };

    // Dragging a card's link handle onto another card makes that card its
    // parent; a press without movement opens the choice instead.
    const onLinkDown = (n: RenderNode, from: { x: number; y: number }) => (e: PointerEvent) => {
      if (e.button !== 0) return;
      e.stopPropagation();
      const handle = e.currentTarget as HTMLElement;
      const box = handle.closest(".board-viewport")?.getBoundingClientRect();
      const toBoard = (cx: number, cy: number) => {
        const v = view.value;
        return { x: (cx - (box?.left ?? 0) - v.x) / v.zoom, y: (cy - (box?.top ?? 0) - v.y) / v.zoom };
      };
      const start = { x: from.x + CARD_WIDTH / 2, y: from.y + CARD_HEIGHT / 2 };
      dragged.current = false;
      followPointer(handle, e, {
        move: (dx, dy) => {
          const p = toBoard(e.clientX + dx, e.clientY + dy);
          rubber.value = { x1: start.x, y1: start.y, x2: p.x, y2: p.y };
        },
        end: (dx, dy, moved) => {
          rubber.value = null;
          if (!moved) return;
          dragged.current = true;
          const under = document.elementFromPoint(e.clientX + dx, e.clientY + dy)?.closest<HTMLElement>("[data-card]");
          const target = under?.dataset.card;
          if (target && target !== n.id) void link(n, target);
        },
      });
    };

    const actions = (n: RenderNode, from?: { x: number; y: number }) => (
      <div class="row wrap render-actions">
        <Button small variant="secondary" onClick={() => (viewing.value = n)}>
          열기
        </Button>
        <Button
          small
          variant="secondary"
          class="render-link"
          title={from ? "부모 이미지 위로 끌어 놓거나, 눌러서 고르기" : undefined}
          onPointerDown={from ? onLinkDown(n, from) : undefined}
          onClick={() => {
            // The click that ends a drag is not a press.
            if (dragged.current) dragged.current = false;
            else openLink(n);
          }}
        >
          부모 연결
        </Button>
        <Button small variant="secondary" onClick={() => openRename(n)}>
          이름 바꾸기
        </Button>
        <Button small variant="danger" onClick={() => dropNode(n)}>
          삭제
        </Button>
      </div>
    );
    const meta = (n: RenderNode) => `${originLabel(n.origin)} · ${when(n.createdAt)}`;

    return (
      <div class="ws-detail">
        <div class="toolbar">
          <form class="row grow" onSubmit={onRename} noValidate>
            <TextField label="세션 이름" maxLength={80} {...rename.bind("title")} />
            <Button variant="secondary" type="submit">
              이름 바꾸기
            </Button>
          </form>
          <Button variant="danger" onClick={onDelete}>
            세션 삭제
          </Button>
        </div>
        <div class="row render-bar">
          <h2 class="grow">이미지 {list.length}개</h2>
          <div class="segmented" role="group" aria-label="보기">
            <button type="button" class={`btn btn-sm ${mode.value === "canvas" ? "btn-primary" : "btn-ghost"}`} aria-pressed={mode.value === "canvas"} onClick={() => (mode.value = "canvas")}>
              캔버스
            </button>
            <button type="button" class={`btn btn-sm ${mode.value === "list" ? "btn-primary" : "btn-ghost"}`} aria-pressed={mode.value === "list"} onClick={() => (mode.value = "list")}>
              목록
            </button>
            <button type="button" class={`btn btn-sm ${mode.value === "render" ? "btn-primary" : "btn-ghost"}`} aria-pressed={mode.value === "render"} onClick={() => (mode.value = "render")}>
              AI 렌더링
            </button>
          </div>
          <input ref={fileInput} type="file" accept="image/*" hidden onChange={onPick} />
          <Button onClick={() => fileInput.current?.click()}>이미지 추가</Button>
        </div>
        {mode.value === "render" ? (
          <RenderPanel sessionId={s.id} onStored={() => void loadNodes(s)} />
        ) : !list.length ? (
          <p class="meta">아직 이미지가 없습니다. "이미지 추가"로 이미지를 올려 보세요.</p>
        ) : mode.value === "canvas" ? (
          <Board view={view} label="이미지 기록 캔버스" height="clamp(300px, calc(100vh - 330px), 760px)">
            <svg class="render-edges" aria-hidden="true">
              <defs>
                <marker id="render-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">
                  <path d="M0 0L10 5L0 10z" />
                </marker>
              </defs>
              {lines.map((l) => (
                <line key={l.id} data-edge={l.id} x1={l.x1} y1={l.y1} x2={l.x2} y2={l.y2} marker-end="url(#render-arrow)" />
              ))}
              {rubber.value ? (
                <line class="is-pending" x1={rubber.value.x1} y1={rubber.value.y1} x2={rubber.value.x2} y2={rubber.value.y2} />
              ) : null}
            </svg>
            {placed.map(({ node: n, x, y }) => (
              <BoardCard
                key={n.id}
                id={n.id}
                x={x}
                y={y}
                width={CARD_WIDTH}
                height={CARD_HEIGHT}
                label={short(n.prompt)}
                title={<strong class="render-card-title">{n.prompt}</strong>}
                onMove={(nx, ny) => move(n, nx, ny)}
              >
                <button type="button" class="render-thumb" aria-label={`${short(n.prompt)} 열기`} onClick={() => (viewing.value = n)}>
                  <Image
                    src={thumbs.value[n.id]}
                    alt=""
                    class="render-thumb-image"
                    fallback={<span class="meta">{thumbs.value[n.id] === null ? "미리보기 없음" : "불러오는 중…"}</span>}
                  />
                </button>
                <p class="meta render-meta">{meta(n)}</p>
                {actions(n, { x, y })}
              </BoardCard>
            ))}
          </Board>
        ) : (
          <List
            items={list}
            keyOf={(n) => n.id}
            label="이미지 기록"
            empty="아직 이미지가 없습니다."
            class="render-list"
            render={(n) => {
              const parent = n.parentId ? byId.get(n.parentId) : undefined;
              return (
                <div class="render-row">
                  <div class="render-row-text">
                    <span class="list-title">{n.prompt}</span>
                    <span class="meta">
                      {meta(n)}
                      {parent ? ` · 부모: ${short(parent.prompt)}` : ""}
                    </span>
                  </div>
                  {actions(n)}
                </div>
              );
            }}
          />
        )}
      </div>
    );
  };

  const closeRename = () => (renaming.value = null);
  const onRenameNode = async (e: Event) => {
    e.preventDefault();
    const n = renaming.value;
    if (!n || !nodeName.validate()) return;
    const prompt = nodeName.values().prompt;
    renaming.value = null;
    const ok = await act("이름을 바꾸는 중…", () => invoke("rendering_rename", { id: n.id, prompt }));
    if (ok !== undefined && current) await loadNodes(current);
  };
  const onLinkNode = async (e: Event) => {
    e.preventDefault();
    const n = linking.value;
    if (!n) return;
    linking.value = null;
    const parentId = linkTo.value || null;
    const ok = await act("부모를 연결하는 중…", () => invoke("rendering_update_parent", { id: n.id, parentId }));
    if (ok !== undefined) nodes.value = nodes.value.map((m) => (m.id === n.id ? { ...m, parentId } : m));
  };

  return (
    <div class={`stack${op.running.value ? " is-busy" : ""}`}>
      <div class="row render-top">
        <Segmented label="렌더링 보기" options={AREAS} value={area.value} onValue={(v) => (area.value = v)} />
        {area.value === "sessions" ? (
          <form class="row grow" onSubmit={onCreate} noValidate>
            <TextField label="새 세션 이름" placeholder="비우면 새 렌더 세션" maxLength={80} {...create.bind("title")} />
            <Button type="submit">만들기</Button>
          </form>
        ) : null}
      </div>
      {area.value === "templates" ? <TemplatesPanel /> : null}
      {area.value === "sessions" && op.running.value ? <StatusLine text={progress.value} /> : null}
      {area.value === "sessions" ? <ErrorLine of={op} /> : null}
      {area.value === "sessions" && notice.value ? <StatusLine text={notice.value} /> : null}
      <div class="ws-columns" hidden={area.value !== "sessions"}>
        <div class="ws-list">
          {sessions.value === null ? (
            <p class="meta">불러오는 중…</p>
          ) : (
            <List
              items={sessions.value}
              keyOf={(s) => s.id}
              selected={selected.value}
              label="렌더 세션"
              empty="렌더 세션이 없습니다."
              render={(s) => (
                <button type="button" class="list-button" onClick={() => void choose(s)}>
                  <span class="list-title">{s.title}</span>
                  <span class="meta">{when(s.updatedAt)}</span>
                </button>
              )}
            />
          )}
          <CompareTray />
        </div>
        {current ? detail(current) : <p class="meta ws-hint">세션을 고르거나 새로 만드세요.</p>}
      </div>
      {viewing.value ? <Viewer node={viewing.value} onClose={() => (viewing.value = null)} /> : null}
      {renaming.value ? (
        <Dialog
          title="이미지 이름 바꾸기"
          onClose={closeRename}
          actions={
            <>
              <Button variant="secondary" onClick={closeRename}>
                취소
              </Button>
              <Button type="submit" form="render-rename">
                바꾸기
              </Button>
            </>
          }
        >
          <form id="render-rename" onSubmit={onRenameNode} noValidate>
            <TextField label="이름" multiline rows={3} maxLength={4000} {...nodeName.bind("prompt")} />
          </form>
        </Dialog>
      ) : null}
      {linking.value ? (
        <Dialog
          title="부모 연결"
          onClose={() => (linking.value = null)}
          actions={
            <>
              <Button variant="secondary" onClick={() => (linking.value = null)}>
                취소
              </Button>
              <Button type="submit" form="render-link">
                연결
              </Button>
            </>
          }
        >
          <form id="render-link" onSubmit={onLinkNode} noValidate>
            <p class="dialog-message">{`"${short(linking.value.prompt)}"이(가) 어느 이미지에서 나왔는지 고르세요.`}</p>
            <div class="field">
              <label class="field-label" for="render-link-parent">
                부모 이미지
              </label>
              <select id="render-link-parent" class="input" value={linkTo.value} onChange={(e) => (linkTo.value = e.currentTarget.value)}>
                <option value="">없음 (연결 끊기)</option>
                {nodes.value
                  .filter((m) => m.id !== linking.value?.id)
                  .map((m) => (
                    <option key={m.id} value={m.id}>
                      {`${short(m.prompt, 40)} · ${when(m.createdAt)}`}
                    </option>
                  ))}
              </select>
            </div>
          </form>
        </Dialog>
      ) : null}
    </div>
  );
}
