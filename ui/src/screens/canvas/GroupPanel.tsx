// The groups of one project: the list with colour, name, comment, member
// count, author and time; "새 그룹" and the editor; a delete asks first. A
// group being made or edited with changes is unsaved work: starting another
// asks first. Reading the list and saving run apart, so a server event's
// reading is not lost to a save, nor a save to a reading. Each group is an
// item (a new one too, until saved): its refusal stays with it.
import { useEffect } from "preact/hooks";
import { Button, confirm, ErrorLine, List, ListTitle, RefusalLine, rowText, StatusLine, TextField, type UnsavedScope, useUnsaved, when } from "../../components";
import { invalidate, runChange, useChange, useChangesOnTheirWay, useCoreQuery, useRefusals, type Core } from "../../ipc/query";
import { colorOf, draftOf, readGroup, saveArgs, type CanvasGroup, type GroupDraft } from "./groups";
import { closeGroupEditor, editGroup, editingGroup, groupEditor } from "./picking";
import { groupsKey, groupsQuery } from "./store";
import { Swatches } from "./Swatches";

/** Whether the draft differs from the group it started from (nothing, for a new one). */
function changed(d: GroupDraft, groups: readonly CanvasGroup[] | undefined): boolean {
  const from = draftOf((d.id !== undefined && groups?.find((g) => g.id === d.id)) || null);
  const members = (m: readonly string[]) => [...m].sort().join("\n");
  return d.name !== from.name || d.color !== from.color || d.comment !== from.comment || members(d.memberIds) !== members(from.memberIds);
}

type Props = {
  projectId: string;
  /** Where the group being edited counts as unsaved work. */
  area: UnsavedScope;
};

/** The changes of a project's groups, by group ("new" for one not saved yet). */
const groupChangesKey = (projectId: string) => ["canvas", "groups", projectId] as const;
const groupKey = (projectId: string, id: string | undefined) => [...groupChangesKey(projectId), id ?? "new"] as const;

export function GroupPanel({ projectId, area }: Props) {
  const read = useCoreQuery(groupsQuery(projectId));
  const groups = read.data;
  const key = groupsKey(projectId);
  // Each answer is put in the list, and a reading on its way (which may predate it) is read again.
  const settle = (core: Core, update: (all: CanvasGroup[]) => CanvasGroup[]) => core.put<CanvasGroup[]>(key, (all) => all && update(all));
  const draft = editingGroup().value;
  const saving = useChange({
    item: groupKey(projectId, draft?.id),
    label: "save",
    run: (d: GroupDraft, core) => core.invoke<unknown>("workshare_group_save", saveArgs(projectId, d)),
    onSuccess: async (answer, _d, _c, core) => {
      const g = readGroup(answer);
      if (g) await settle(core, (all) => (all.some((x) => x.id === g.id) ? all.map((x) => (x.id === g.id ? g : x)) : [g, ...all]));
    },
  });
  const onTheirWay = useChangesOnTheirWay(groupChangesKey(projectId));
  const deleting = onTheirWay.some((c) => c.label === "delete");
  const writing = onTheirWay.length > 0;
  // Each refused change with its group, until closed or redone.
  const refused = useRefusals(groupChangesKey(projectId));
  useUnsaved(() => {
    const d = editingGroup().value;
    return d !== null && changed(d, groups);
  }, area);

  useEffect(() => {
    closeGroupEditor();
    return closeGroupEditor;
  }, [projectId]);
  // A group deleted (here or by another member) takes its editor with it.
  useEffect(() => {
    const id = editingGroup().peek()?.id;
    if (groups && id !== undefined && !groups.some((g) => g.id === id)) closeGroupEditor();
  }, [groups]);

  const set = (patch: Partial<NonNullable<typeof draft>>) => {
    const group = editingGroup();
    if (group.value) group.value = { ...group.value, ...patch };
  };

  const onSave = async (e: Event) => {
    e.preventDefault();
    const d = editingGroup().value;
    if (!d) return;
    const shown = groupEditor().now();
    const saved = await saving.mutateAsync(d).catch(() => undefined);
    if (saved === undefined) return;
    const g = readGroup(saved);
    // Changes made while it saved stay open, now on the saved group; another
    // editor opened meanwhile is left as it is.
    groupEditor().follow(shown, () => {
      if (editingGroup().value === d) closeGroupEditor();
      else if (editingGroup().value && g) editingGroup().value = { ...editingGroup().value!, id: g.id };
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
    await runChange(
      {
        item: groupKey(projectId, g.id),
        label: "delete",
        run: (_: void, core) => core.invoke("workshare_group_delete", { id: g.id, projectId }),
        onSuccess: (_r, _v, _c, core) => settle(core, (all) => all.filter((x) => x.id !== g.id)),
      },
      undefined,
    ).catch(() => undefined);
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
        <Button type="submit" busy={saving.isPending}>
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
        <Button small variant="secondary" onClick={() => void invalidate(key)}>
          새로 고침
        </Button>
        <Button small onClick={() => void editGroup(draftOf(null), area)} disabled={Boolean(draft && !draft.id)}>
          새 그룹
        </Button>
      </div>
      {saving.isPending ? (
        <StatusLine text="그룹을 저장하는 중…" />
      ) : deleting ? (
        <StatusLine text="그룹을 삭제하는 중…" />
      ) : read.isFetching ? (
        <StatusLine text="그룹을 읽는 중…" />
      ) : null}
      {refused.map((r) => {
        const id = r.key[r.key.length - 1];
        const g = groups?.find((x) => x.id === id);
        return <RefusalLine key={r.id} refusal={r} item={id === "new" ? "새 그룹" : g ? g.name || "이름 없는 그룹" : undefined} />;
      })}
      <ErrorLine failure={read} />
      {editor}
      {groups === undefined ? (
        <p class="meta">{read.isFetching ? "불러오는 중…" : "그룹을 읽지 못했습니다."}</p>
      ) : groups.length === 0 ? (
        <p class="meta">아직 그룹이 없습니다.</p>
      ) : (
        <List
          bare
          gap={8}
          class="group-list"
          label="그룹 목록"
          empty=""
          items={groups}
          keyOf={(g) => g.id}
          selected={draft?.id ?? null}
          rowClass={() => "group-row"}
          render={(g) => (
            <>
              <span class="group-chip" style={{ background: colorOf(g.color).fill }} title={colorOf(g.color).label} aria-hidden="true" />
              <div class="group-text">
                <ListTitle text={g.name || "이름 없음"} />
                {g.comment ? <p class="group-comment">{g.comment}</p> : null}
                <span class="meta">
                  {`멤버 ${g.memberIds.length}개`}
                  {g.author ? ` · ${rowText(g.author)}` : ""}
                  {g.updatedAt ? ` · ${when(g.updatedAt)}` : ""}
                </span>
              </div>
              <div class="group-actions">
                <Button small variant="secondary" aria-label={`${g.name || "그룹"} 편집`} onClick={() => void editGroup(draftOf(g), area)}>
                  편집
                </Button>
                <Button small variant="danger" aria-label={`${g.name || "그룹"} 삭제`} disabled={writing} onClick={() => void onDelete(g)}>
                  삭제
                </Button>
              </div>
            </>
          )}
        />
      )}
    </section>
  );
}
