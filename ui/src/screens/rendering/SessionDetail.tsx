// One render session: its name, its history as a canvas of thumbnails linked
// parent to child or as a list newest first, and its AI rendering panel. The
// screen keys it by the session, so what it asked for a session the user has
// left is dropped with it; what must outlive it lives in ./session.
import { useSignal, type Signal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Button, Dialog, ErrorLine, Image, List, StatusLine, TextField, UnsavedMark, confirm, rules, useForm, useUnsaved, when } from "../../components";
import { Board, BoardCard, createView, followPointer } from "../../components/board";
import { invoke } from "../../ipc";
import { ownedCommand, useCommand, type Command } from "../../ipc/command";
import { CommandLines, type Shown } from "./lines";
import { RenderPanel } from "./RenderPanel";
import { historyRevision, sessionBusy, sessionWork, uploads } from "./session";
import { useThumbnails } from "./thumbs";
import { CARD_HEIGHT, CARD_WIDTH, edges, layout, originLabel, short, type RenderNode, type RenderSession } from "./types";
import { Viewer } from "./Viewer";

const HISTORY_LIMIT = 500;
const MAX_NAME = 4000;

export type HistoryMode = "canvas" | "list" | "render";

/** "이름 바꾸기" of one image: open until the new name is saved. */
function RenameDialog({ node, onSaved, onClose }: { node: RenderNode; onSaved: () => void; onClose: () => void }) {
  const form = useForm({ prompt: { initial: node.prompt, rules: [rules.maxLength(MAX_NAME)] } });
  const save = useCommand((prompt: string) => invoke("rendering_rename", { id: node.id, prompt }), { exclusive: true });
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    if (!form.validate()) return;
    if ((await save.run(form.values().prompt)) !== undefined) onSaved();
  };
  const saving = save.running.value;
  return (
    <Dialog
      title="이미지 이름 바꾸기"
      onClose={onClose}
      keepOpen={saving}
      actions={
        <>
          <Button variant="secondary" onClick={onClose} disabled={saving}>
            취소
          </Button>
          <Button type="submit" form="render-rename" busy={saving}>
            바꾸기
          </Button>
        </>
      }
    >
      <form id="render-rename" onSubmit={onSubmit} noValidate>
        <UnsavedMark dirty={() => form.fields.prompt.value.value !== node.prompt} />
        <TextField label="이름" multiline rows={3} maxLength={MAX_NAME} {...form.bind("prompt")} />
        <ErrorLine of={save} />
      </form>
    </Dialog>
  );
}

/** "부모 연결" of one image: open until the link is saved. */
function LinkDialog({
  node,
  nodes,
  onSaved,
  onClose,
}: {
  node: RenderNode;
  nodes: readonly RenderNode[];
  onSaved: (parentId: string | null) => void;
  onClose: () => void;
}) {
  const linkTo = useSignal(node.parentId ?? "");
  const save = useCommand((parentId: string | null) => invoke("rendering_update_parent", { id: node.id, parentId }), { exclusive: true });
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const parentId = linkTo.value || null;
    if ((await save.run(parentId)) !== undefined) onSaved(parentId);
  };
  const saving = save.running.value;
  return (
    <Dialog
      title="부모 연결"
      onClose={onClose}
      keepOpen={saving}
      actions={
        <>
          <Button variant="secondary" onClick={onClose} disabled={saving}>
            취소
          </Button>
          <Button type="submit" form="render-link" busy={saving}>
            연결
          </Button>
        </>
      }
    >
      <form id="render-link" onSubmit={onSubmit} noValidate>
        <UnsavedMark dirty={() => linkTo.value !== (node.parentId ?? "")} />
        <p class="dialog-message">{`"${short(node.prompt)}"이(가) 어느 이미지에서 나왔는지 고르세요.`}</p>
        <div class="field">
          <label class="field-label" for="render-link-parent">
            부모 이미지
          </label>
          <select id="render-link-parent" class="input" value={linkTo.value} onChange={(e) => (linkTo.value = e.currentTarget.value)}>
            <option value="">없음 (연결 끊기)</option>
            {nodes
              .filter((m) => m.id !== node.id)
              .map((m) => (
                <option key={m.id} value={m.id}>
                  {`${short(m.prompt, 40)} · ${when(m.createdAt)}`}
                </option>
              ))}
          </select>
        </div>
        <ErrorLine of={save} />
      </form>
    </Dialog>
  );
}

type Props = {
  session: RenderSession;
  /** Canvas, list or the render panel: the screen's choice, kept across sessions. */
  mode: Signal<HistoryMode>;
  /** The session's rename, kept by the screen: it lands when this panel is gone. */
  renaming: Command<[string], unknown>;
  /** Saves the name; true once it is saved. */
  onRename: (title: string) => Promise<boolean>;
  /** The session's delete, kept by the screen. */
  deleting: Command<[], unknown>;
  onDelete: () => Promise<void>;
};

export function SessionDetail({ session: s, mode, renaming: renameSession, onRename: rename, deleting, onDelete: remove }: Props) {
  const nodes = useSignal<RenderNode[] | null>(null);
  const viewing = useSignal<RenderNode | null>(null);
  const renaming = useSignal<RenderNode | null>(null);
  const linking = useSignal<RenderNode | null>(null);
  const rubber = useSignal<{ x1: number; y1: number; x2: number; y2: number } | null>(null);
  const notice = useSignal("");
  /** The image edit the status lines speak of: the last one started. */
  const edit = useSignal<{ cmd: Shown; label: string } | null>(null);
  const view = useMemo(createView, []);
  const fileInput = useRef<HTMLInputElement>(null);
  const dragged = useRef(false);
  const thumbs = useThumbnails((nodes.value ?? []).map((n) => n.id));
  const upload = uploads.of(s.id);
  const adding = sessionWork.of(s.id).adding.value;

  // The history is read when the panel opens and again whenever something
  // was stored in it (an upload, a capture or a render), also one started
  // before this panel was built; a newer reading overtakes an older one.
  const history = useCommand(() => invoke<RenderNode[]>("rendering_history", { sessionId: s.id, limit: HISTORY_LIMIT }));
  const load = async () => {
    const list = await history.run();
    if (list) nodes.value = list;
  };
  useEffect(() => historyRevision.of(s.id).subscribe(() => void load()), []);

  // The session's name as typed; unsaved until stored.
  const title = useForm({ title: { initial: s.title, rules: [rules.maxLength(80)] } });
  const savedTitle = useRef<string | null>(null);
  // A name saved while the field still shows the one before is shown; a name
  // being typed is left as it is.
  const listedTitle = useRef(s.title);
  useEffect(() => {
    const field = title.fields.title.value;
    if (field.peek() === listedTitle.current) field.value = s.title;
    listedTitle.current = s.title;
  }, [s.title]);
  useUnsaved(() => title.fields.title.value.value !== s.title && title.fields.title.value.value !== savedTitle.current);

  // Edits of single images: each image's own, so edits of different images
  // run side by side and none overtakes another.
  const moves = useMemo(() => ownedCommand((id: string, x: number, y: number) => invoke("rendering_update_position", { id, x, y })), []);
  const parents = useMemo(
    () => ownedCommand((id: string, parentId: string | null) => invoke("rendering_update_parent", { id, parentId }), { exclusive: true }),
    [],
  );
  const removals = useMemo(() => ownedCommand((id: string) => invoke("rendering_delete", { id }), { exclusive: true }), []);

  const onRename = async (e: Event) => {
    e.preventDefault();
    if (!title.validate()) return;
    notice.value = "";
    const typed = title.values().title;
    if (await rename(typed)) savedTitle.current = typed;
  };
  const onDelete = async () => {
    const yes = await confirm({ title: "세션 삭제", message: "세션과 이미지가 모두 삭제됩니다", confirmLabel: "삭제", danger: true });
    if (!yes) return;
    notice.value = "";
    await remove();
  };
  const onPick = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    notice.value = "";
    const item = await uploads.run(s.id, file);
    if (item) notice.value = `"${item.prompt}" 이미지를 추가했습니다.`;
  };

  const editing = <A extends unknown[], T>(cmd: { of(id: string): Shown; run(id: string, ...a: A): Promise<T | undefined> }, label: string, id: string, ...args: A) => {
    notice.value = "";
    edit.value = { cmd: cmd.of(id), label };
    return cmd.run(id, ...args);
  };
  const move = async (n: RenderNode, x: number, y: number) => {
    const ok = await editing(moves, "위치를 저장하는 중…", n.id, x, y);
    // Overtaken by a newer move of the same image: that one decides.
    if (moves.of(n.id).status.value === "failed") return false;
    if (ok !== undefined && nodes.value) nodes.value = nodes.value.map((m) => (m.id === n.id ? { ...m, posX: x, posY: y } : m));
    return true;
  };
  const linked = (n: RenderNode, parentId: string | null) => {
    const list = nodes.value ?? [];
    nodes.value = list.map((m) => (m.id === n.id ? { ...m, parentId } : m));
    const parent = parentId ? list.find((m) => m.id === parentId) : undefined;
    notice.value = parent ? `"${short(n.prompt)}"을(를) "${short(parent.prompt)}" 아래에 연결했습니다.` : "부모 연결을 끊었습니다.";
  };
  const link = async (n: RenderNode, parentId: string | null) => {
    if ((await editing(parents, "부모를 연결하는 중…", n.id, parentId)) !== undefined) linked(n, parentId);
  };
  const dropNode = async (n: RenderNode) => {
    const yes = await confirm({
      title: "이미지 삭제",
      message: `"${short(n.prompt)}" 이미지를 삭제할까요? 이 이미지에서 나온 이미지들은 연결이 끊깁니다.`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    if ((await editing(removals, "이미지를 삭제하는 중…", n.id)) !== undefined) await load();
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
        busy={parents.of(n.id).running.value}
        onPointerDown={from ? onLinkDown(n, from) : undefined}
        onClick={() => {
          // The click that ends a drag is not a press.
          if (dragged.current) dragged.current = false;
          else linking.value = n;
        }}
      >
        부모 연결
      </Button>
      <Button small variant="secondary" onClick={() => (renaming.value = n)}>
        이름 바꾸기
      </Button>
      <Button small variant="danger" busy={removals.of(n.id).running.value} onClick={() => dropNode(n)}>
        삭제
      </Button>
    </div>
  );
  const meta = (n: RenderNode) => `${originLabel(n.origin)} · ${when(n.createdAt)}`;

  const list = nodes.value;
  const placed = list ? layout(list) : [];
  const lines = edges(placed);
  const byId = new Map((list ?? []).map((n) => [n.id, n]));
  const shown = mode.value;
  const modeButton = (m: HistoryMode, label: string) => (
    <button type="button" class={`btn btn-sm ${shown === m ? "btn-primary" : "btn-ghost"}`} aria-pressed={shown === m} onClick={() => (mode.value = m)}>
      {label}
    </button>
  );
  return (
    <div class="ws-detail">
      <div class="toolbar">
        <form class="row grow" onSubmit={onRename} noValidate>
          <TextField label="세션 이름" maxLength={80} {...title.bind("title")} />
          <Button variant="secondary" type="submit" busy={renameSession.running.value}>
            이름 바꾸기
          </Button>
        </form>
        {/* A session is not deleted under its own upload, capture or render. */}
        <Button variant="danger" onClick={onDelete} busy={deleting.running.value} disabled={sessionBusy(s.id)}>
          세션 삭제
        </Button>
      </div>
      <CommandLines
        of={[
          [history, "이미지 기록을 읽는 중…"],
          [upload, `"${adding}"을(를) 추가하는 중…`],
          [renameSession, "세션 이름을 바꾸는 중…"],
          [deleting, "세션을 삭제하는 중…"],
          [edit.value?.cmd, edit.value?.label ?? ""],
        ]}
      />
      {notice.value ? <StatusLine text={notice.value} /> : null}
      <div class="row render-bar">
        <h2 class="grow">{list ? `이미지 ${list.length}개` : "이미지"}</h2>
        <div class="segmented" role="group" aria-label="보기">
          {modeButton("canvas", "캔버스")}
          {modeButton("list", "목록")}
          {modeButton("render", "AI 렌더링")}
        </div>
        <input ref={fileInput} type="file" accept="image/*" hidden onChange={onPick} />
        <Button onClick={() => fileInput.current?.click()} busy={upload.running.value}>
          이미지 추가
        </Button>
      </div>
      {/* Kept while the session is shown, so a painted mask survives a look at the history. */}
      <RenderPanel sessionId={s.id} hidden={shown !== "render"} />
      {shown === "render" || !list ? null : !list.length ? (
        <p class="meta">아직 이미지가 없습니다. "이미지 추가"로 이미지를 올려 보세요.</p>
      ) : shown === "canvas" ? (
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
            {rubber.value ? <line class="is-pending" x1={rubber.value.x1} y1={rubber.value.y1} x2={rubber.value.x2} y2={rubber.value.y2} /> : null}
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
      {viewing.value ? <Viewer node={viewing.value} onClose={() => (viewing.value = null)} /> : null}
      {renaming.value ? (
        <RenameDialog
          node={renaming.value}
          onClose={() => (renaming.value = null)}
          onSaved={() => {
            renaming.value = null;
            void load();
          }}
        />
      ) : null}
      {linking.value ? (
        <LinkDialog
          node={linking.value}
          nodes={list ?? []}
          onClose={() => (linking.value = null)}
          onSaved={(parentId) => {
            const n = linking.value!;
            linking.value = null;
            linked(n, parentId);
          }}
        />
      ) : null}
    </div>
  );
}
