// The shared notes of one project on the board: cards in their colour,
// position and size with text, picture, author and time, and the frames of
// the project's groups around them. Every change is saved at once and names
// only what changed. Text typed into a note is saved when the field is left;
// text whose save failed counts as unsaved work. The notes and the changes
// under way are the project's, in the cache and kept by the screen
// (./store), so the board can be taken down at any time; what the user looks
// at (the picked notes) is the board's own.
import { useSignal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Button, ErrorLine, Image, RefusalLine, StatusLine, confirm, onShownScreen, useUnsaved, when, type UnsavedScope } from "../../components";
import { Board, BoardCard, createView } from "../../components/board";
import { useFileDrops } from "../../ipc/drops";
import { invalidate, useChanging, useCoreQuery, useRefusals } from "../../ipc/query";
import { auth } from "../../state/auth";
import { useSelection } from "../../state/selection";
import { RealtimeBadge, type RealtimeStatus } from "../workshare/realtime";
import { colorOf, draftOf } from "./groups";
import {
  NOTE_LIMITS,
  NOTE_SIZE,
  PICTURE_TYPES,
  clampNoteSize,
  frameOf,
  notePictures,
  pictureOf,
  picturePathOf,
  tintOf,
  type CanvasNote,
  type NoteField,
  type PictureChange,
} from "./notes";
import { editGroup, editingGroup, isPicked, pickMember } from "./picking";
import { createNoteKey, groupsQuery, noteChangesKey, notesKey, type ProjectNotes } from "./store";
import { Swatches } from "./Swatches";

const noteLabel = (n: CanvasNote) => (n.body.trim() ? `메모: ${n.body.trim().slice(0, 20)}` : "빈 메모");

type Props = {
  /** The project's notes and the work under way on them. */
  work: ProjectNotes;
  realtime?: RealtimeStatus | null;
  /** The side column under the selected note's tools (the group panel). */
  aside?: ComponentChildren;
  /** Where the group being made or edited counts as unsaved; asked before another is started here. */
  groupArea: UnsavedScope;
};

export function NoteBoard({ work, realtime = null, aside = null, groupArea }: Props) {
  const { drafts, error, projectId } = work;
  // Saves on their way show at once, laid over the notes as last read or saved.
  const read = useCoreQuery(work.query);
  const notes = read.data ?? null;
  // Each refused change with its note, until closed or redone, whatever was changed after it.
  const refused = useRefusals(noteChangesKey(projectId));
  const groups = useCoreQuery(groupsQuery(projectId)).data;
  const selected = useSignal<string[]>([]);
  // Each pick by the user is a new showing: a note made meanwhile is not picked for them.
  const picks = useSelection<true>(true);
  const pick = (ids: string[]) => {
    selected.value = ids;
    picks.chooseAnew(true);
  };
  const view = useMemo(createView, []);
  const file = useRef<HTMLInputElement>(null);
  const root = useRef<HTMLDivElement>(null);
  // The account the canvas was opened under; saves and deletes are refused
  // by the core once another one is signed in.
  const owner = useMemo(() => {
    const s = auth.peek();
    return Promise.resolve(s?.loggedIn && s.id ? s.id : null);
  }, []);

  const load = () => invalidate(notesKey(projectId));
  // A picture read again: the list gives the core its source anew, then it is asked again.
  const loadPicture = async (ref: string | null) => {
    if (ref) notePictures().letGo(ref);
    await load();
    if (ref) await invalidate(["picture", ref]);
  };
  // A note no longer on the board is no longer picked.
  useEffect(() => {
    const ids = new Set((read.data ?? []).map((n) => n.id));
    const now = selected.peek();
    if (now.some((id) => !ids.has(id))) selected.value = now.filter((id) => ids.has(id));
  }, [read.data]);

  const noteOf = (id: string) => notes?.find((x) => x.id === id);
  const save = (id: string, changed: NoteField[], patch: Partial<CanvasNote>, picture: PictureChange = null) =>
    work.save(id, changed, patch, owner, picture);

  // A double press, or a press on a board put up again, makes one note: a
  // press while one is on its way is refused. The note made is picked when
  // the user picked nothing meanwhile.
  const adding = useChanging(createNoteKey(projectId));
  const add = async () => {
    const v = view.value;
    const count = notes?.length ?? 0;
    const note = {
      body: "",
      posX: Math.round((32 - v.x) / v.zoom) + 24 * (count % 6),
      posY: Math.round((32 - v.y) / v.zoom) + 24 * (count % 6),
      width: NOTE_SIZE.width,
      height: NOTE_SIZE.height,
      color: "yellow",
    };
    const at = picks.now();
    const made = await work.create(note, owner);
    if (!made) return;
    // Only on this board: one put up again since is another showing.
    picks.follow(at, () => {
      selected.value = [made.id];
      requestAnimationFrame(() => root.current?.querySelector<HTMLTextAreaElement>(`[data-card="${CSS.escape(made.id)}"] textarea`)?.focus());
    });
  };

  // Text on its way is kept by the project until its answer: leaving the
  // board does not drop it, and a refusal is shown when the board is back.
  useUnsaved(() => work.unsaved(false));
  const saveText = (id: string) => work.saveText(id, owner);

  // A picture is read as part of its note's save, pressed now: read under
  // one account, it is never saved under another.
  const setPicture = (id: string, picture: Blob) => work.savePicture(id, { file: picture }, owner);
  // A picture file dropped on the window goes to the one chosen note; the
  // core reads it by its path.
  useFileDrops((payload) => {
    const paths = (payload as { paths?: unknown } | null)?.paths;
    const path = picturePathOf(Array.isArray(paths) ? paths : []);
    if (!path || !onShownScreen(file.current)) return;
    const id = selected.value.length === 1 ? selected.value[0] : null;
    if (!id || !noteOf(id)) {
      error.value = "사진을 넣을 메모를 하나 고른 뒤 사진 파일을 놓으세요.";
      return;
    }
    error.value = "";
    void work.savePicture(id, { path }, owner);
  });
  const pasteFromClipboard = async (id: string) => {
    error.value = "";
    let found: Blob | null = null;
    try {
      for (const item of await navigator.clipboard.read()) {
        const type = item.types.find((t) => PICTURE_TYPES.includes(t));
        if (type) {
          found = await item.getType(type);
          break;
        }
      }
    } catch {
      error.value = "클립보드를 읽지 못했습니다. 메모를 누른 뒤 Ctrl+V로 붙여 넣으세요.";
      return;
    }
    if (!found) {
      error.value = "클립보드에 사진이 없습니다.";
      return;
    }
    await setPicture(id, found);
  };
  const removePicture = (id: string) =>
    save(id, ["image"], { imageDataUrl: null, imageArtifactId: null, imageLoadFailed: false }, { clear: true });

  const remove = async (id: string) => {
    const yes = await confirm({
      title: "메모 삭제",
      message: "이 메모를 삭제할까요? 프로젝트의 모든 멤버에게서 사라집니다.",
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    await work.remove(id, owner);
  };

  // While a group is being edited a press picks its members; otherwise it
  // selects, with Shift or Ctrl joining the others.
  const press = (id: string, together: boolean) => {
    if (pickMember(id)) return;
    const on = selected.value.includes(id);
    if (together) pick(on ? selected.value.filter((x) => x !== id) : [...selected.value, id]);
    else pick(on && selected.value.length === 1 ? [] : [id]);
  };
  const groupSelected = () => void editGroup({ ...draftOf(null), memberIds: [...selected.value] }, groupArea, () => pick([]));

  const list = notes ?? [];
  const frames = (groups ?? []).map((g) => {
    const box = frameOf(g.memberIds, list);
    if (!box) return null;
    const fill = colorOf(g.color).fill;
    const on = editingGroup().value?.id === g.id;
    return (
      <div
        key={`group:${g.id}`}
        class={`layer-frame note-frame${on ? " is-picked" : ""}`}
        style={{ left: `${box.x}px`, top: `${box.y}px`, width: `${box.width}px`, height: `${box.height}px`, borderColor: fill }}
      >
        <button type="button" class="layer-frame-label" style={{ background: fill }} aria-label={`${g.name || "그룹"} 그룹 편집`} onClick={() => void editGroup(draftOf(g), groupArea)}>
          {g.name || "그룹"}
        </button>
      </div>
    );
  });

  const cards = list.map((n) => {
    const on = selected.value.includes(n.id);
    const member = isPicked(n.id);
    const fill = colorOf(n.color).fill;
    const label = noteLabel(n);
    const failedPicture = (
      <div class="note-picture-failed">
        <span>사진을 불러오지 못했습니다</span>
        <button type="button" class="btn btn-secondary btn-sm" onClick={() => void loadPicture(n.imageDataUrl)}>
          다시 시도
        </button>
      </div>
    );
    return (
      <BoardCard
        key={n.id}
        id={n.id}
        x={n.posX}
        y={n.posY}
        width={n.width}
        height={n.height}
        minWidth={NOTE_LIMITS.minWidth}
        minHeight={NOTE_LIMITS.minHeight}
        label={label}
        class={`note-card${on ? " is-picked" : ""}${member ? " is-member" : ""}`}
        title={
          <span class="note-head" style={{ borderColor: fill }}>
            {[n.author ?? "메모", n.updatedAt ? when(n.updatedAt) : ""].filter(Boolean).join(" · ")}
          </span>
        }
        // The card follows the note as shown: a refused change goes with its refusal.
        onMove={(x, y) => save(n.id, ["position"], { posX: x, posY: y })}
        onResize={(w, h) => save(n.id, ["size"], clampNoteSize(w, h))}
      >
        <button
          type="button"
          class="note-pick"
          style={{ background: fill }}
          aria-pressed={editingGroup().value ? member : on}
          aria-label={editingGroup().value ? `${label} 그룹 멤버로 넣기/빼기` : `${label} 고르기`}
          title={editingGroup().value ? "그룹 멤버로 넣기/빼기" : "고르기 (Shift: 여럿)"}
          onClick={(e) => press(n.id, e.shiftKey || e.ctrlKey || e.metaKey)}
        />
        <div class="note-paper" style={{ background: tintOf(fill) }}>
          {n.imageDataUrl ? (
            <Image class="note-picture" src={n.imageDataUrl} alt="메모 사진" failure={failedPicture} />
          ) : n.imageLoadFailed ? (
            failedPicture
          ) : null}
          <textarea
            class="note-text"
            aria-label="메모 내용"
            value={drafts.value[n.id] ?? n.body}
            onFocus={() => {
              if (!editingGroup().value && !on) pick([n.id]);
            }}
            onInput={(e) => work.type(n.id, (e.currentTarget as HTMLTextAreaElement).value)}
            onBlur={() => void saveText(n.id)}
            onPaste={(e) => {
              const picture = pictureOf(Array.from(e.clipboardData?.items ?? []));
              if (!picture) return;
              e.preventDefault();
              void setPicture(n.id, picture);
            }}
          />
        </div>
      </BoardCard>
    );
  });

  const one = selected.value.length === 1 ? noteOf(selected.value[0]) : undefined;
  const tools = one ? (
    <div class="note-tools card" aria-label="메모 편집">
      <Swatches label="메모 색" value={one.color} onValue={(color) => void save(one.id, ["color"], { color })} />
      <div class="row wrap">
        <Button small variant="secondary" onClick={() => file.current?.click()}>
          사진 파일
        </Button>
        <Button small variant="secondary" onClick={() => void pasteFromClipboard(one.id)}>
          클립보드 사진
        </Button>
        {one.imageDataUrl || one.imageArtifactId ? (
          <Button small variant="secondary" onClick={() => void removePicture(one.id)}>
            사진 빼기
          </Button>
        ) : null}
        <Button small variant="danger" onClick={() => void remove(one.id)}>
          메모 삭제
        </Button>
      </div>
    </div>
  ) : null;

  return (
    <div class="canvas-columns" ref={root}>
      <section class="canvas-board" aria-label="보드">
        <div class="toolbar note-toolbar">
          <Button small busy={adding} onClick={() => void add()}>
            메모 추가
          </Button>
          <Button small variant="secondary" disabled={!selected.value.length || Boolean(editingGroup().value)} onClick={groupSelected}>
            {selected.value.length > 1 ? `고른 메모 ${selected.value.length}개로 그룹` : "고른 메모로 그룹"}
          </Button>
          <Button small variant="secondary" onClick={() => void load()}>
            메모 새로 고침
          </Button>
          <span class="grow" />
          <RealtimeBadge status={realtime} />
        </div>
        {editingGroup().value ? <p class="meta">그룹 멤버를 고르는 중: 메모 오른쪽 위의 점을 누르세요.</p> : null}
        {read.isFetching && notes === null ? <StatusLine text="메모를 읽는 중…" /> : null}
        <ErrorLine failure={read} />
        <ErrorLine text={error.value} />
        {refused.map((r) => {
          const n = notes?.find((x) => x.id === r.key[r.key.length - 1]);
          return <RefusalLine key={r.id} refusal={r} item={n ? noteLabel(n) : undefined} />;
        })}
        {!one && selected.value.length > 1 ? <p class="meta">{`메모 ${selected.value.length}개를 골랐습니다. 그룹으로 묶을 수 있습니다.`}</p> : null}
        <Board view={view} label="공유 캔버스 보드" height="clamp(300px, calc(100vh - 340px), 760px)">
          {frames}
          {cards}
        </Board>
        <p class="meta canvas-board-hint">
          {notes === null
            ? read.isFetching
              ? ""
              : "메모를 읽지 못했습니다."
            : notes.length
              ? "제목 줄을 끌어 옮기고 오른쪽 아래 모서리로 크기를 바꿉니다. 글은 칸을 떠날 때 저장됩니다."
              : "아직 메모가 없습니다. \"메모 추가\"로 만드세요."}
        </p>
    </section>
      <div class="canvas-side">
        {tools}
        <input
          ref={file}
          type="file"
          style={{ display: "none" }}
          accept={PICTURE_TYPES.join(",")}
          onChange={(e) => {
            const input = e.currentTarget as HTMLInputElement;
            const chosen = input.files?.[0];
            input.value = "";
            const id = selected.value.length === 1 ? selected.value[0] : null;
            if (chosen && id) void setPicture(id, chosen);
          }}
        />
        {aside}
      </div>
    </div>
  );
}
