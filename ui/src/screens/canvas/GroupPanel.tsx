// The groups of one project: the list with colour, name, comment, member
// count, author and time; "새 그룹" and the editor; a delete asks first. A
// group being made or edited with changes is unsaved work: starting another
// asks first. Reading the list and saving run apart, so a server event's
// reading is not lost to a save, nor a save to a reading.
import { useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, StatusLine, TextField, confirm, useUnsaved, when, type UnsavedScope } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { useReloadOnRevision } from "../workshare/realtime";
import { colorOf, draftOf, readGroup, readGroups, saveArgs, type CanvasGroup, type GroupDraft } from "./groups";
import { closeGroupEditor, editGroup, editingGroup, groupEditor } from "./picking";
import { Swatches } from "./Swatches";

/** Whether the draft differs from the group it started from (nothing, for a new one). */
function changed(d: GroupDraft, groups: readonly CanvasGroup[] | null): boolean {
  const from = draftOf((d.id !== undefined && groups?.find((g) => g.id === d.id)) || null);
  const members = (m: readonly string[]) => [...m].sort().join("\n");
  return d.name !== from.name || d.color !== from.color || d.comment !== from.comment || members(d.memberIds) !== members(from.memberIds);
}

type Props = {
  projectId: string;
  /** Shared with the board, which draws them. */
  groups: Signal<CanvasGroup[] | null>;
  /** A new value reads them again. */
  revision?: number;
  /** Where the group being edited counts as unsaved work. */
  area: UnsavedScope;
};

export function GroupPanel({ projectId, groups, revision = 0, area }: Props) {
  const progress = useSignal("");
  // The newest reading wins; saves and deletes run one at a time. Error
  // texts are shown as the core returned them.
  const reader = useCommand(() => invoke<unknown>("workshare_groups_list", { projectId }));
  const writer = useCommand((work: () => Promise<unknown>) => work(), { exclusive: true });
  useUnsaved(() => editingGroup.value !== null && changed(editingGroup.value, groups.value), area);

  const load = async () => {
    const answer = await reader.run();
    if (answer !== undefined) groups.value = readGroups(answer);
  };
  const write = async <T,>(label: string, work: () => Promise<T>): Promise<T | undefined> => {
    progress.value = label;
    const done = (await writer.run(work)) as T | undefined;
    // A reading that started before this change may miss it: read again.
    if (done !== undefined && reader.running.value) void load();
    return done;
  };
  useEffect(() => {
    groups.value = null;
    closeGroupEditor();
    void load();
    return closeGroupEditor;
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
    const shown = groupEditor.now();
    const saved = await write("그룹을 저장하는 중…", () => invoke<unknown>("workshare_group_save", saveArgs(projectId, d)));
    if (saved === undefined) return;
    const g = readGroup(saved);
    if (g && groups.value) {
      const at = groups.value.findIndex((x) => x.id === g.id);
      groups.value = at < 0 ? [g, ...groups.value] : groups.value.map((x, i) => (i === at ? g : x));
    }
    // Changes made while it saved stay open, now on the saved group; another
    // editor opened meanwhile is left as it is.
    groupEditor.follow(shown, () => {
      if (editingGroup.value === d) closeGroupEditor();
      else if (editingGroup.value && g) editingGroup.value = { ...editingGroup.value, id: g.id };
    });
  };

  const onDelete = async (g: CanvasGroup) => {
    const yes = await confirm({
      title: "그룹 삭제",
      message: `"${g.name || "이름 없는 그룹"}" 그룹을 삭제할까요? 프로젝트의 모든 멤버에게서 사라집니다.`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    const done = await write("그룹을 삭제하는 중…", () => invoke("workshare_group_delete", { id: g.id, projectId }));
    if (done === undefined) return;
    groups.value = groups.value?.filter((x) => x.id !== g.id) ?? null;
    if (editingGroup.value?.id === g.id) closeGroupEditor();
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
        <Button type="submit" busy={writer.running.value}>
          저장
        </Button>
        <Button variant="secondary" onClick={closeGroupEditor}>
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
        <Button small onClick={() => void editGroup(draftOf(null), area)} disabled={Boolean(draft && !draft.id)}>
          새 그룹
        </Button>
      </div>
      {writer.running.value ? <StatusLine text={progress.value} /> : reader.running.value ? <StatusLine text="그룹을 읽는 중…" /> : null}
      <ErrorLine of={writer} />
      <ErrorLine of={reader} />
      {editor}
      {groups.value === null ? (
        <p class="meta">{reader.running.value ? "불러오는 중…" : "그룹을 읽지 못했습니다."}</p>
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
                <Button small variant="secondary" aria-label={`${g.name || "그룹"} 편집`} onClick={() => void editGroup(draftOf(g), area)}>
                  편집
                </Button>
                <Button small variant="danger" aria-label={`${g.name || "그룹"} 삭제`} disabled={writer.running.value} onClick={() => void onDelete(g)}>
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
