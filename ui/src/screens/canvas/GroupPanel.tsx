// The groups of one project: the list with colour, name, comment, member
// count, author and time; "새 그룹" and the editor; a delete asks first.
import { useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, StatusLine, TextField, confirm, when } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { useReloadOnRevision } from "../workshare/realtime";
import { colorOf, draftOf, readGroup, readGroups, saveArgs, type CanvasGroup } from "./groups";
import { editingGroup } from "./picking";
import { Swatches } from "./Swatches";

/** `groups` is shared with the board, which draws them; a new `revision` reads them again. */
export function GroupPanel({ projectId, groups, revision = 0 }: { projectId: string; groups: Signal<CanvasGroup[] | null>; revision?: number }) {
  const progress = useSignal("");
  // One command at a time; its error text is shown as the core returned it.
  const op = useCommand((work: () => Promise<unknown>) => work());

  const act = async <T,>(label: string, work: () => Promise<T>): Promise<T | undefined> => {
    if (op.running.value) return undefined;
    progress.value = label;
    return (await op.run(work)) as T | undefined;
  };
  const load = async () => {
    const answer = await act("그룹을 읽는 중…", () => invoke<unknown>("workshare_groups_list", { projectId }));
    if (answer !== undefined) groups.value = readGroups(answer);
  };
  useEffect(() => {
    groups.value = null;
    editingGroup.value = null;
    op.reset();
    void load();
    return () => (editingGroup.value = null);
  }, [projectId]);
  useReloadOnRevision(revision, () => void load());

  const draft = editingGroup.value;
  const set = (patch: Partial<NonNullable<typeof draft>>) => {
    if (editingGroup.value) editingGroup.value = { ...editingGroup.value, ...patch };
  };

  const onSave = async (e: Event) => {
    e.preventDefault();
    const d = editingGroup.value;
    if (!d) return;
    const saved = await act("그룹을 저장하는 중…", () => invoke<unknown>("workshare_group_save", saveArgs(projectId, d)));
    if (saved === undefined) return;
    const g = readGroup(saved);
    if (g && groups.value) {
      const at = groups.value.findIndex((x) => x.id === g.id);
      groups.value = at < 0 ? [g, ...groups.value] : groups.value.map((x, i) => (i === at ? g : x));
    }
    editingGroup.value = null;
  };

  const onDelete = async (g: CanvasGroup) => {
    const yes = await confirm({
      title: "그룹 삭제",
      message: `"${g.name || "이름 없는 그룹"}" 그룹을 삭제할까요? 프로젝트의 모든 멤버에게서 사라집니다.`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    const done = await act("그룹을 삭제하는 중…", () => invoke("workshare_group_delete", { id: g.id, projectId }));
    if (done === undefined) return;
    groups.value = groups.value?.filter((x) => x.id !== g.id) ?? null;
    if (editingGroup.value?.id === g.id) editingGroup.value = null;
  };

  const editor = draft ? (
    <form class="card group-editor" aria-label={draft.id ? "그룹 편집" : "새 그룹"} onSubmit={onSave} noValidate>
      <h3>{draft.id ? "그룹 편집" : "새 그룹"}</h3>
      <TextField label="이름" value={draft.name} maxLength={80} placeholder="그룹" onValue={(name) => set({ name })} />
      <Swatches value={draft.color} onValue={(color) => set({ color })} />
      <TextField label="코멘트" multiline rows={3} value={draft.comment} onValue={(comment) => set({ comment })} />
      <div class="field">
        <span class="field-label">멤버 {draft.memberIds.length}개</span>
        <p class="field-hint">보드의 항목을 눌러 멤버로 넣거나 뺍니다. 멤버 없이도 저장할 수 있습니다.</p>
        {draft.memberIds.length ? (
          <ul class="chips" aria-label="멤버">
            {draft.memberIds.map((m) => (
              <li key={m}>
                <button type="button" class="chip" aria-label={`${m} 빼기`} onClick={() => set({ memberIds: draft.memberIds.filter((x) => x !== m) })}>
                  {m} ×
                </button>
              </li>
            ))}
          </ul>
        ) : null}
      </div>
      <div class="row">
        <Button type="submit" busy={op.running.value}>
          저장
        </Button>
        <Button variant="secondary" onClick={() => (editingGroup.value = null)}>
          취소
        </Button>
      </div>
    </form>
  ) : null;

  return (
    <section class="group-panel" aria-label="공유 그룹">
      <div class="row group-panel-head">
        <h2>공유 그룹</h2>
        <Button small variant="secondary" onClick={() => void load()}>
          새로 고침
        </Button>
        <Button small onClick={() => (editingGroup.value = draftOf(null))} disabled={Boolean(draft && !draft.id)}>
          새 그룹
        </Button>
      </div>
      {op.running.value ? <StatusLine text={progress.value} /> : null}
      <ErrorLine of={op} />
      {editor}
      {groups.value === null ? (
        <p class="meta">{op.running.value ? "불러오는 중…" : "그룹을 읽지 못했습니다."}</p>
      ) : groups.value.length === 0 ? (
        <p class="meta">아직 그룹이 없습니다.</p>
      ) : (
        <ul class="group-list" aria-label="그룹 목록">
          {groups.value.map((g) => (
            <li key={g.id} class={`group-row${draft?.id === g.id ? " is-selected" : ""}`}>
              <span class="group-chip" style={{ background: colorOf(g.color).fill }} title={colorOf(g.color).label} aria-hidden="true" />
              <div class="group-text">
                <span class="list-title">{g.name || "이름 없음"}</span>
                {g.comment ? <p class="group-comment">{g.comment}</p> : null}
                <span class="meta">
                  {`멤버 ${g.memberIds.length}개`}
                  {g.author ? ` · ${g.author}` : ""}
                  {g.updatedAt ? ` · ${when(g.updatedAt)}` : ""}
                </span>
              </div>
              <div class="group-actions">
                <Button small variant="secondary" aria-label={`${g.name || "그룹"} 편집`} onClick={() => (editingGroup.value = draftOf(g))}>
                  편집
                </Button>
                <Button small variant="danger" aria-label={`${g.name || "그룹"} 삭제`} onClick={() => void onDelete(g)}>
                  삭제
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
