// What the canvas keeps per project while the screen lives, beyond the board
// that shows it: the project's notes, the text typed into them, the saves on
// their way (one after another, so answers cannot cross) and the last
// failure. A tab or project switch takes the board down; what it had under
// way lands here, so a note being made is made once and shown when it is,
// and text whose save failed is shown with the error when the board is back.
import { signal } from "@preact/signals";
import { errorText, invoke } from "../../ipc";
import { command } from "../../ipc/command";
import { perOwner } from "../../state/owners";
import { notePictures, noteSaveArgs, readNote, readNotes, type CanvasNote, type NoteField, type PictureChange } from "./notes";

/** The account the board was opened under; the core refuses a save once another one is signed in. */
export type Opener = Promise<string | null>;

export type NewNote = Pick<CanvasNote, "body" | "posX" | "posY" | "width" | "height" | "color">;

export class ProjectNotes {
  readonly notes = signal<CanvasNote[] | null>(null);
  /** Texts typed into a note and not saved yet, by note id. */
  readonly drafts = signal<Record<string, string>>({});
  readonly error = signal("");
  readonly loading = signal(false);
  /** "메모 추가": one at a time, its button off until the note is made. */
  readonly creating = command((note: NewNote, opener: Opener) => this.create(note, opener), { exclusive: true });
  // Notes whose typed text is on its way, with the number of sends.
  private readonly sending = new Map<string, number>();
  private loads = 0;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(readonly projectId: string) {}

  async load(): Promise<void> {
    const mine = ++this.loads;
    this.loading.value = true;
    try {
      const answer = await invoke<unknown>("workshare_notes_list", { projectId: this.projectId, knownImageArtifactIds: notePictures.knownIds(this.projectId) });
      if (mine === this.loads) this.notes.value = notePictures.fillBoard(this.projectId, readNotes(answer));
    } catch (e) {
      if (mine === this.loads) this.error.value = errorText(e);
    } finally {
      if (mine === this.loads) this.loading.value = false;
    }
  }

  noteOf(id: string): CanvasNote | undefined {
    return this.notes.value?.find((x) => x.id === id);
  }

  /** Typed text not saved: `sent` counts text on its way too. */
  unsaved(sent: boolean): boolean {
    for (const [id, typed] of Object.entries(this.drafts.value)) {
      const n = this.noteOf(id);
      if (n && typed !== n.body && (sent || !this.sending.get(id))) return true;
    }
    return false;
  }

  /** Shows the change at once and saves it; a refused save puts the note back. */
  save(id: string, changed: NoteField[], patch: Partial<CanvasNote>, opener: Opener, picture: PictureChange = null): Promise<boolean> {
    return this.enqueue(async () => {
      const before = this.noteOf(id);
      if (!before) return false;
      this.error.value = "";
      const next = { ...before, ...patch };
      this.replace(next);
      try {
        const saved = readNote(await invoke<unknown>("workshare_note_save", noteSaveArgs(this.projectId, next, changed, picture, await opener)));
        if (saved) {
          if (picture && "set" in picture) notePictures.remember(this.projectId, saved.imageArtifactId, picture.set);
          // An answer that names its picture only by id keeps the one shown.
          const shown = notePictures.fillNote(this.projectId, saved);
          this.replace(picture || shown.imageDataUrl || shown.imageLoadFailed ? shown : { ...shown, imageDataUrl: next.imageDataUrl });
        }
        return true;
      } catch (e) {
        this.error.value = errorText(e);
        const now = this.noteOf(id);
        if (now) this.replace({ ...now, ...Object.fromEntries(Object.keys(patch).map((k) => [k, before[k as keyof CanvasNote]])) });
        return false;
      }
    });
  }

  type(id: string, text: string): void {
    this.drafts.value = { ...this.drafts.value, [id]: text };
  }

  /** Saves the text typed into the note; it stays a draft until saved. */
  async saveText(id: string, opener: Opener): Promise<void> {
    const typed = this.drafts.value[id];
    const n = this.noteOf(id);
    if (typed === undefined || !n) return;
    if (typed === n.body) {
      this.forget(id, typed);
      return;
    }
    const count = (by: number) => this.sending.set(id, (this.sending.get(id) ?? 0) + by);
    count(1);
    try {
      if (await this.save(id, ["body"], { body: typed }, opener)) this.forget(id, typed);
    } finally {
      count(-1);
    }
  }

  remove(id: string, opener: Opener): Promise<boolean> {
    return this.enqueue(async () => {
      this.error.value = "";
      try {
        const args: Record<string, unknown> = { id, projectId: this.projectId };
        const uid = await opener;
        if (uid) args.expectedAuthUserId = uid;
        await invoke("workshare_note_delete", args);
        this.notes.value = this.notes.value?.filter((x) => x.id !== id) ?? null;
        return true;
      } catch (e) {
        this.error.value = errorText(e);
        return false;
      }
    });
  }

  private create(note: NewNote, opener: Opener): Promise<CanvasNote | null> {
    return this.enqueue(async () => {
      this.error.value = "";
      try {
        const made = readNote(await invoke<unknown>("workshare_note_save", noteSaveArgs(this.projectId, note, [], null, await opener)));
        if (made && !this.noteOf(made.id)) this.notes.value = [...(this.notes.value ?? []), made];
        // A reading that started before the note was stored may miss it: read again.
        if (made && this.loading.peek()) void this.load();
        return made;
      } catch (e) {
        this.error.value = errorText(e);
        return null;
      }
    });
  }

  // Drops a draft unless more was typed meanwhile.
  private forget(id: string, typed: string): void {
    if (this.drafts.value[id] !== typed) return;
    const { [id]: _gone, ...rest } = this.drafts.value;
    void _gone;
    this.drafts.value = rest;
  }

  private replace(n: CanvasNote): void {
    if (this.notes.value) this.notes.value = this.notes.value.map((x) => (x.id === n.id ? n : x));
  }

  private enqueue<T>(work: () => Promise<T>): Promise<T> {
    const next = this.queue.then(work, work);
    this.queue = next.catch(() => undefined);
    return next;
  }
}

export function canvasStore() {
  return {
    notes: perOwner((projectId) => new ProjectNotes(projectId)),
  };
}
