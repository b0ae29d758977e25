// The group being edited, shared with the board: while it is set, a press on
// a board item (a note) adds it to the group's members or takes it out.
// Starting another one asks before unsaved changes of this one are dropped.
// Each editor the user opens is a showing of its own, so a save's answer
// changes only the editor it was sent from. Both are the signed-in account's.
import { signal } from "@preact/signals";
import { guardUnsaved, type UnsavedScope } from "../../components";
import { accountStore } from "../../ipc/query";
import { selection } from "../../state/selection";
import { toggled, type GroupDraft } from "./groups";

const editor = accountStore(() => ({ group: signal<GroupDraft | null>(null), shown: selection<true>() }));

/** The group being edited, null when none. */
export const editingGroup = () => editor().group;
/** Each editor opened: a showing of its own. */
export const groupEditor = () => editor().shown;

/** Starts editing `draft`, asking first when the one being edited has unsaved changes (marked in `area`). */
export function editGroup(draft: GroupDraft, area: UnsavedScope, then?: () => void): Promise<boolean> {
  return guardUnsaved(() => {
    editingGroup().value = draft;
    groupEditor().chooseAnew(true);
    then?.();
  }, area);
}

export function closeGroupEditor(): void {
  editingGroup().value = null;
  groupEditor().choose(null);
}

export function isPicked(itemId: string): boolean {
  return editingGroup().value?.memberIds.includes(itemId) ?? false;
}

/** False when no group is being edited. */
export function pickMember(itemId: string): boolean {
  const group = editingGroup();
  const d = group.value;
  if (!d) return false;
  group.value = { ...d, memberIds: toggled(d.memberIds, itemId) };
  return true;
}
