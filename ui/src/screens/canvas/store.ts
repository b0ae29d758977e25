// What the canvas reads and keeps per project. The notes, groups and layer
// sessions are readings in the cache under the project's canvas key (server
// events of the project read them again). Every change of a project's notes
// is a mutation in the project's scope, so they run in order and outlive the
// board: a tab or project switch takes the board down, and what it had under
// way lands in the cache, shown when the board is back. A change on its way
// is shown at once over the note as last read or saved, and goes when it
// ends: its answer takes its place, or its refusal leaves the note as it was.
// Beside the cache the project keeps the text typed into its notes and what
// the board itself could not do (a picture it could not read); a refused
// change stays in the cache by its key, with its note, until closed or redone.
import { signal } from "@preact/signals";
import type { QueryFunctionContext } from "@tanstack/preact-query";
import { invoke } from "../../ipc";
import { keys } from "../../ipc/keys";
import { askedNow, putAnswer, queryClient, runMutation } from "../../ipc/query";
import { perOwner } from "../../state/owners";
import { readGroups, type CanvasGroup } from "./groups";
import { readSessions, type LayerSession } from "./layers";
import { notePictures, noteSaveArgs, readNote, readNotes, type CanvasNote, type NoteField, type PictureChange } from "./notes";

/** The account the board was opened under; the core refuses a save once another one is signed in. */
export type Opener = Promise<string | null>;

export type NewNote = Pick<CanvasNote, "body" | "posX" | "posY" | "width" | "height" | "color">;

export const notesKey = (projectId: string) => [...keys.canvasProject(projectId), "notes"] as const;
export const groupsKey = (projectId: string) => [...keys.canvasProject(projectId), "groups"] as const;
export const layerSessionsKey = (projectId: string) => [...keys.canvasProject(projectId), "layer-sessions"] as const;

/** The changes of a project's notes, by kind: ["save", id], ["delete", id], ["create"]. */
export const noteChangesKey = (projectId: string) => ["canvas", "notes", projectId] as const;
export const savesKey = (projectId: string, noteId?: string) =>
  noteId === undefined ? ([...noteChangesKey(projectId), "save"] as const) : ([...noteChangesKey(projectId), "save", noteId] as const);
export const createNoteKey = (projectId: string) => [...noteChangesKey(projectId), "create"] as const;

/** One save of a note: the fields it names and their new values. */
export interface NoteSave {
  id: string;
  changed: NoteField[];
  patch: Partial<CanvasNote>;
  picture: PictureChange;
}

/** The notes as shown: as last read or saved, with the saves on their way over them, in order. */
export function withPending(notes: readonly CanvasNote[], pending: readonly NoteSave[]): CanvasNote[] {
  if (!pending.length) return notes as CanvasNote[];
  return notes.map((n) => pending.reduce((shown, s) => (s.id === n.id ? { ...shown, ...s.patch } : shown), n));
}

export class ProjectNotes {
  /** Texts typed into a note and not saved yet, by note id. */
  readonly drafts = signal<Record<string, string>>({});
  /** What the board could not do itself (read a picture, the clipboard). */
  readonly error = signal("");
  private readonly scope: { id: string };
  /** The reading of the project's notes, with the pictures the screen holds filled in. */
  readonly query: {
    queryKey: ReturnType<typeof notesKey>;
    queryFn: (context: QueryFunctionContext) => Promise<CanvasNote[]>;
    gcTime: number;
  };

  constructor(readonly projectId: string) {
    this.scope = { id: `canvas-notes:${projectId}` };
    this.query = {
      queryKey: notesKey(projectId),
      // A reading replaced by a newer one is stopped: it tells nothing of the board now.
      queryFn: async ({ signal }) => {
        const answer = await invoke<unknown>("workshare_notes_list", { projectId, knownImageArtifactIds: notePictures.knownIds(projectId) }, { signal });
        const notes = notePictures.fillBoard(projectId, readNotes(answer));
        this.keepDraftsOf(notes);
        return notes;
      },
      // Held while the screen lives, as the text typed into them is.
      gcTime: Infinity,
    };
  }

  /** The note as last read or saved. */
  private stored(id: string): CanvasNote | undefined {
    return queryClient.getQueryData<CanvasNote[]>(notesKey(this.projectId))?.find((x) => x.id === id);
  }

  private pending(noteId?: string): NoteSave[] {
    return queryClient
      .getMutationCache()
      .findAll({ mutationKey: savesKey(this.projectId, noteId), status: "pending" })
      .map((m) => m.state.variables as NoteSave);
  }

  /** The note as shown, with its saves on their way. */
  noteOf(id: string): CanvasNote | undefined {
    const n = this.stored(id);
    return n && withPending([n], this.pending(id))[0];
  }

  private textOnItsWay(id: string, text?: string): boolean {
    return this.pending(id).some((s) => s.changed.includes("body") && (text === undefined || s.patch.body === text));
  }

  /** Typed text not saved: `sent` counts text on its way too. */
  unsaved(sent: boolean): boolean {
    for (const [id, typed] of Object.entries(this.drafts.value)) {
      const n = this.stored(id);
      if (n && typed !== n.body && (sent || !this.textOnItsWay(id))) return true;
    }
    return false;
  }

  /** Shows the change at once and saves it after the project's changes before it; false when refused. */
  save(id: string, changed: NoteField[], patch: Partial<CanvasNote>, opener: Opener, picture: PictureChange = null): Promise<boolean> {
    const change: NoteSave = { id, changed, patch, picture };
    return runMutation<CanvasNote | null, NoteSave>(
      {
        mutationKey: savesKey(this.projectId, id),
        scope: this.scope,
        onMutate: () => void (this.error.value = ""),
        mutationFn: async (s) => {
          // The fields it does not name go as last read or saved; the core keeps them.
          const before = this.stored(s.id);
          if (!before) return null;
          const next = { ...before, ...s.patch };
          const answer = await invoke<unknown>("workshare_note_save", noteSaveArgs(this.projectId, next, s.changed, s.picture, await opener));
          const saved = readNote(answer);
          if (!saved) return next;
          if (s.picture && "set" in s.picture) notePictures.remember(this.projectId, saved.imageArtifactId, s.picture.set);
          // An answer that names its picture only by id keeps the one shown.
          const shown = notePictures.fillNote(this.projectId, saved);
          return s.picture || shown.imageDataUrl || shown.imageLoadFailed ? shown : { ...shown, imageDataUrl: next.imageDataUrl };
        },
        onSuccess: (stored) => {
          if (stored) this.put(stored);
        },
      },
      change,
    ).then(
      (stored) => stored !== null,
      () => false,
    );
  }

  type(id: string, text: string): void {
    this.drafts.value = { ...this.drafts.value, [id]: text };
  }

  /** Saves the text typed into the note; it stays a draft until saved. */
  async saveText(id: string, opener: Opener): Promise<void> {
    const typed = this.drafts.value[id];
    const n = this.stored(id);
    if (typed === undefined || !n) return;
    if (typed === n.body) {
      this.forget(id, typed);
      return;
    }
    // Already on its way: its answer drops the draft.
    if (this.textOnItsWay(id, typed)) return;
    if (await this.save(id, ["body"], { body: typed }, opener)) this.forget(id, typed);
  }

  remove(id: string, opener: Opener): Promise<boolean> {
    return runMutation<unknown, string>(
      {
        mutationKey: [...noteChangesKey(this.projectId), "delete", id],
        scope: this.scope,
        onMutate: () => void (this.error.value = ""),
        mutationFn: async (noteId) => {
          const args: Record<string, unknown> = { id: noteId, projectId: this.projectId };
          const uid = await opener;
          if (uid) args.expectedAuthUserId = uid;
          return invoke("workshare_note_delete", args);
        },
        onSuccess: () => {
          queryClient.setQueryData<CanvasNote[]>(notesKey(this.projectId), (all) => all?.filter((x) => x.id !== id));
          // The text typed into it goes with it.
          this.dropDraft(id);
        },
      },
      id,
    ).then(
      () => true,
      () => false,
    );
  }

  /** "메모 추가": the note made, or null when refused. */
  create(note: NewNote, opener: Opener): Promise<CanvasNote | null> {
    return runMutation<CanvasNote | null, NewNote>(
      {
        mutationKey: createNoteKey(this.projectId),
        // One at a time: a press while one is on its way makes nothing.
        exclusive: true,
        scope: this.scope,
        onMutate: () => void (this.error.value = ""),
        mutationFn: async (n) => readNote(await invoke<unknown>("workshare_note_save", noteSaveArgs(this.projectId, n, [], null, await opener))),
        // A reading that started before the note was stored may miss it: it is read again after.
        onSuccess: (made) =>
          made &&
          putAnswer<CanvasNote[]>(askedNow(), notesKey(this.projectId), (all) =>
            all && !all.some((x) => x.id === made.id) ? [...all, made] : all,
          ),
      },
      note,
    ).catch(() => null);
  }

  // Drops a draft unless more was typed meanwhile.
  private forget(id: string, typed: string): void {
    if (this.drafts.value[id] === typed) this.dropDraft(id);
  }

  private dropDraft(id: string): void {
    if (!(id in this.drafts.value)) return;
    const { [id]: _gone, ...rest } = this.drafts.value;
    void _gone;
    this.drafts.value = rest;
  }

  // A note no longer on the board takes its draft with it.
  private keepDraftsOf(notes: readonly CanvasNote[]): void {
    for (const id of Object.keys(this.drafts.peek())) if (!notes.some((n) => n.id === id)) this.dropDraft(id);
  }

  private put(n: CanvasNote): void {
    queryClient.setQueryData<CanvasNote[]>(notesKey(this.projectId), (all) => all?.map((x) => (x.id === n.id ? n : x)));
  }
}

/** The reading of a project's groups. */
export function groupsQuery(projectId: string) {
  return {
    queryKey: groupsKey(projectId),
    queryFn: async (): Promise<CanvasGroup[]> => readGroups(await invoke<unknown>("workshare_groups_list", { projectId })),
  };
}

/** The reading of a project's layer sessions. */
export function layerSessionsQuery(projectId: string) {
  return {
    queryKey: layerSessionsKey(projectId),
    queryFn: async (): Promise<LayerSession[]> => readSessions(await invoke<unknown>("workshare_layer_sessions_list", { projectId })),
  };
}

export function canvasStore() {
  const store = {
    notes: perOwner((projectId) => new ProjectNotes(projectId)),
    /** A project gone (deleted or left): its notes, the text typed into them and its readings go with it. */
    forget(projectId: string) {
      store.notes.forget(projectId);
      queryClient.removeQueries({ queryKey: keys.canvasProject(projectId) });
      const changes = queryClient.getMutationCache();
      for (const m of changes.findAll({ mutationKey: noteChangesKey(projectId) })) if (m.state.status !== "pending") changes.remove(m);
    },
  };
  return store;
}
