// The group being edited, shared with the board: while it is set, a press on
// a board item (a note) adds it to the group's members or takes it out.
// Starting another one asks before unsaved changes of this one are dropped.
import { signal } from "@preact/signals";
import { guardUnsaved, type UnsavedScope } from "../../components";
import { toggled, type GroupDraft } from "./groups";

export const editingGroup = signal<GroupDraft | null>(null);

/** Starts editing `draft`, asking first when the one being edited has unsaved changes (marked in `area`). */
export function editGroup(draft: GroupDraft, area: UnsavedScope, then?: () => void): Promise<boolean> {
  return guardUnsaved(() => {
    editingGroup.value = draft;
    then?.();
  }, area);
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
