// Marks the work of the dialog it stands in as unsaved while `dirty` says so:
// a dialog's Escape and outside click ask about what is marked inside it.
import { useUnsaved } from "../../components";

export function UnsavedMark({ dirty }: { dirty: () => boolean }) {
  useUnsaved(dirty);
  return null;
}
