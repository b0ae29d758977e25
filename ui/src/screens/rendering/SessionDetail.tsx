// One render session: its name, its history as a canvas of thumbnails linked
// parent to child or as a list newest first, and its AI rendering panel. The
// screen keys it by the session; what it shows is read from the cache by
// keys naming the session, so work started here goes on when it is gone.
import { useSignal, type Signal } from "@preact/signals";
import { useMemo, useRef } from "preact/hooks";
import {
  Button,
  Dialog,
  ErrorLine,
  Image,
  List,
  RefusalLine,
  StatusLine,
  TextField,
  UnsavedMark,
  confirm,
  rules,
  useFollowingField,
  useForm,
  useUnsaved,
  when,
} from "../../components";
import { Board, BoardCard, createView, followPointer } from "../../components/board";
import { keys } from "../../ipc/keys";
import { readCommand, runChange, useChange, useChangesOnTheirWay, useCoreQuery, useLastChange, useRefusals, type Change } from "../../ipc/query";
import { CommandLines, changing, reading } from "./lines";
import { RenderPanel } from "./RenderPanel";
import { editKey, sessionChangeKey, showsNode, upload, useSessionBusy, workKey } from "./session";
import { useThumbnails } from "./thumbs";
import { CARD_HEIGHT, CARD_WIDTH, edges, layout, originLabel, short, type RenderNode, type RenderSession } from "./types";
import { Viewer } from "./Viewer";

const HISTORY_LIMIT = 500;
const MAX_NAME = 4000;

export type HistoryMode = "canvas" | "list" | "render";

/** "이름 바꾸기" of one image: open until the new name is saved. */
function RenameDialog({ sessionId, node, onSaved, onClose }: { sessionId: string; node: RenderNode; onSaved: () => void; onClose: () => void }) {
  const form = useForm({ prompt: { initial: node.prompt, rules: [rules.maxLength(MAX_NAME)] } });
  const save = useChange({
    item: dialogKey("rename", node.id),
    // The dialog shows its refusal.
    keepRefusal: false,
    run: (prompt: string, core) => core.invoke("rendering_rename", { id: node.id, prompt }),
    // The core puts the session at the top of its list with the time.
    invalidates: () => [keys.renderHistory(sessionId), keys.renderSessions],
    onSuccess: () => onSaved(),
  });
  const onSubmit = (e: Event) => {
    e.preventDefault();
    if (!form.validate()) return;
    save.mutate(form.values().prompt);
  };
  const saving = save.isPending;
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
        <ErrorLine failure={save} />
      </form>
    </Dialog>
  );
}

/** The item of a change made in one image's dialog, which shows its refusal. */
const dialogKey = (kind: "rename" | "parent", nodeId: string) => ["rendering", "dialog", kind, nodeId] as const;

/** A link of `node` to its parent, shown at once; a refusal reads the history again. */
function linkChange(sessionId: string, node: RenderNode): Omit<Change<unknown, string | null>, "item"> {
  return {
    run: (parentId, core) => core.invoke("rendering_update_parent", { id: node.id, parentId }),
    shows: (parentId) => showsNode(sessionId, node.id, { parentId }),
  };
}

/** "부모 연결" of one image: open until the link is saved. */
function LinkDialog({
  sessionId,
  node,
  nodes,
  onSaved,
  onClose,
}: {
  sessionId: string;
  node: RenderNode;
  nodes: readonly RenderNode[];
  onSaved: (parentId: string | null) => void;
  onClose: () => void;
}) {
  const linkTo = useSignal(node.parentId ?? "");
  const save = useChange({ ...linkChange(sessionId, node), item: dialogKey("parent", node.id), keepRefusal: false, onSuccess: (_a, parentId) => onSaved(parentId) });
  const onSubmit = (e: Event) => {
    e.preventDefault();
    save.mutate(linkTo.value || null);
  };
  const saving = save.isPending;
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
        <ErrorLine failure={save} />
      </form>
    </Dialog>
  );
}

type Props = {
  session: RenderSession;
  /** Canvas, list or the render panel: the screen's choice, kept across sessions. */
  mode: Signal<HistoryMode>;
  /** Saves the name (the screen's change: it lands when this panel is gone); resolves once saved. */
  onRename: (title: string) => Promise<unknown>;
  /** Deletes the session, the screen's change too. */
  onDelete: () => Promise<void>;
};

export function SessionDetail({ session: s, mode, onRename: rename, onDelete: remove }: Props) {
  const viewing = useSignal<RenderNode | null>(null);
  const renaming = useSignal<RenderNode | null>(null);
  const linking = useSignal<RenderNode | null>(null);
  const rubber = useSignal<{ x1: number; y1: number; x2: number; y2: number } | null>(null);
  const notice = useSignal("");
  const view = useMemo(createView, []);
  const fileInput = useRef<HTMLInputElement>(null);
  const dragged = useRef(false);

  // The history, read when the panel opens and again whenever something was
  // stored in it (an upload, a capture or a render), also one started before
  // this panel was built.
  const history = useCoreQuery({
    queryKey: keys.renderHistory(s.id),
    queryFn: readCommand<RenderNode[]>("rendering_history", { sessionId: s.id, limit: HISTORY_LIMIT }),
  });
  const thumbs = useThumbnails((history.data ?? []).map((n) => n.id));
  const uploading = useLastChange<File>(workKey(s.id, "upload"));
  const renameState = useLastChange(sessionChangeKey(s.id, "rename"));
  const deleteState = useLastChange(sessionChangeKey(s.id, "delete"));
  const busy = useSessionBusy(s.id);

  // The session's name: the listed one until the user types; a name on its
  // way is unsaved until its answer says it is saved.
  const title = useFollowingField(s.title, [rules.maxLength(80)]);
  useUnsaved(() => title.edited() || renameState.isPending);

  // Edits of single images: one image's run in order, those of different
  // images side by side. Each says itself that it runs, and each refusal
  // stays with its image until closed or redone.
  const running = useChangesOnTheirWay(editKey(s.id));
  const refused = useRefusals(editKey(s.id));
  const editing = (kind: string, n: RenderNode) => running.some((r) => r.key[3] === kind && r.key[4] === n.id);
  const edit = <V,>(kind: string, label: string, n: RenderNode, change: Omit<Change<unknown, V>, "item" | "label">, vars: V) => {
    notice.value = "";
    return runChange({ ...change, item: [...editKey(s.id), kind, n.id], label }, vars);
  };

  const onRename = async (e: Event) => {
    e.preventDefault();
    if (!title.validate()) return;
    notice.value = "";
    const typed = title.value();
    try {
      await rename(typed);
      title.saved(typed);
    } catch {
      // The refusal is shown by the rename's line.
    }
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
    try {
      const item = await upload(s.id, file);
      notice.value = `"${item.prompt}" 이미지를 추가했습니다.`;
    } catch {
      // The refusal is shown by the upload's line.
    }
  };

  // The card stays where it was put: the history shows the move at once, and
  // a refusal puts it where the history, read again, holds it.
  const move = (n: RenderNode, x: number, y: number) =>
    edit(
      "move",
      "위치를 저장하는 중…",
      n,
      {
        // Each move goes, after the card's moves before it.
        everyPress: true,
        run: (_: void, core) => core.invoke("rendering_update_position", { id: n.id, x, y }),
        shows: () => showsNode(s.id, n.id, { posX: x, posY: y }),
      },
      undefined,
    ).then(
      () => true,
      () => false,
    );
  const linked = (n: RenderNode, parentId: string | null) => {
    const parent = parentId ? history.data?.find((m) => m.id === parentId) : undefined;
    notice.value = parent ? `"${short(n.prompt)}"을(를) "${short(parent.prompt)}" 아래에 연결했습니다.` : "부모 연결을 끊었습니다.";
  };
  const link = async (n: RenderNode, parentId: string | null) => {
    try {
      await edit("parent", "부모를 연결하는 중…", n, linkChange(s.id, n), parentId);
    } catch {
      return;
    }
    linked(n, parentId);
  };
  const dropNode = async (n: RenderNode) => {
    const yes = await confirm({
      title: "이미지 삭제",
      message: `"${short(n.prompt)}" 이미지를 삭제할까요? 이 이미지에서 나온 이미지들은 연결이 끊깁니다.`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    await edit(
      "delete",
      "이미지를 삭제하는 중…",
      n,
      { run: (_: void, core) => core.invoke("rendering_delete", { id: n.id }), invalidates: () => [keys.renderHistory(s.id), keys.recentProjects] },
      undefined,
    ).catch(() => undefined);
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
        busy={editing("parent", n)}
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
      <Button small variant="danger" busy={editing("delete", n)} onClick={() => dropNode(n)}>
        삭제
      </Button>
    </div>
  );
  const meta = (n: RenderNode) => `${originLabel(n.origin)} · ${when(n.createdAt)}`;

  const list = history.data ?? null;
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
          <TextField label="세션 이름" maxLength={80} {...title.bind()} />
          <Button variant="secondary" type="submit" busy={renameState.isPending}>
            이름 바꾸기
          </Button>
        </form>
        {/* A session is not deleted under its own upload, capture or render. */}
        <Button variant="danger" onClick={onDelete} busy={deleteState.isPending} disabled={busy}>
          세션 삭제
        </Button>
      </div>
      <CommandLines
        of={[
          [reading(history), "이미지 기록을 읽는 중…"],
          [changing(uploading), `"${uploading.variables?.name ?? ""}"을(를) 추가하는 중…`],
          [changing(renameState), "세션 이름을 바꾸는 중…"],
          [changing(deleteState), "세션을 삭제하는 중…"],
        ]}
      />
      {[...new Set(running.map((r) => r.label))].map((label) => (
        <StatusLine key={label} text={label} />
      ))}
      {refused.map((r) => {
        const n = history.data?.find((x) => x.id === r.key[r.key.length - 1]);
        return <RefusalLine key={r.id} refusal={r} item={n ? short(n.prompt) : undefined} />;
      })}
      {notice.value ? <StatusLine text={notice.value} /> : null}
      <div class="row render-bar">
        <h2 class="grow">{list ? `이미지 ${list.length}개` : "이미지"}</h2>
        <div class="segmented" role="group" aria-label="보기">
          {modeButton("canvas", "캔버스")}
          {modeButton("list", "목록")}
          {modeButton("render", "AI 렌더링")}
        </div>
        <input ref={fileInput} type="file" accept="image/*" hidden onChange={onPick} />
        <Button onClick={() => fileInput.current?.click()} busy={uploading.isPending}>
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
                  src={thumbs[n.id]}
                  alt=""
                  class="render-thumb-image"
                  fallback={<span class="meta">{thumbs[n.id] === null ? "미리보기 없음" : "불러오는 중…"}</span>}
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
        <RenameDialog sessionId={s.id} node={renaming.value} onClose={() => (renaming.value = null)} onSaved={() => (renaming.value = null)} />
      ) : null}
      {linking.value ? (
        <LinkDialog
          sessionId={s.id}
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
