// The group being edited, shared with the board: while it is set, a press on
// a board item (a note) adds it to the group's members or takes it out.
// Starting another one asks before unsaved changes of this one are dropped.
// Each editor the user opens is a showing of its own, so a save's answer
// changes only the editor it was sent from.
import { signal } from "@preact/signals";
import { guardUnsaved, type UnsavedScope } from "../../components";
import { selection } from "../../state/selection";
import { toggled, type GroupDraft } from "./groups";

export const editingGroup = signal<GroupDraft | null>(null);
export const groupEditor = selection<true>();

/** Starts editing `draft`, asking first when the one being edited has unsaved changes (marked in `area`). */
export function editGroup(draft: GroupDraft, area: UnsavedScope, then?: () => void): Promise<boolean> {
  return guardUnsaved(() => {
    editingGroup.value = draft;
    groupEditor.chooseAnew(true);
    then?.();
  }, area);
}

export function closeGroupEditor(): void {
  editingGroup.value = null;
  groupEditor.choose(null);
}

export function isPicked(itemId: string): boolean {
  return editingGroup.value?.memberIds.includes(itemId) ?? false;
}

/** False when no group is being edited. */
export function pickMember(itemId: string): boolean {
  const d = editingGroup.value;
  if (!d) return false;
  editingGroup.value = { ...d, memberIds: toggled(d.memberIds, itemId) };
  return true;
}
