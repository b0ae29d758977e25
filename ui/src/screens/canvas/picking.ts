// The group being edited, shared with the board: while it is set, a press on
// a board item (a note) adds it to the group's members or takes it out.
import { signal } from "@preact/signals";
import { toggled, type GroupDraft } from "./groups";

export const editingGroup = signal<GroupDraft | null>(null);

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
