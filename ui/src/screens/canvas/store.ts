// What the canvas reads and keeps per project. The notes, groups and layer
// sessions are readings in the cache under the project's canvas key (server
// events of the project read them again). Each note is an item: its changes
// run in order and outlive the board (a tab or project switch takes the
// board down; what it had under way lands in the cache, shown when the board
// is back), while another note's changes, or a new note, never wait behind
// them. A change on its way is shown at once over the note as last read or
// saved, and goes when it ends: its answer takes its place, or its refusal
// leaves the note as it was. A picture is read as part of its note's save.
// Beside the cache the project keeps the text typed into its notes and what
// the board itself could not do (the clipboard); a refused change stays in
// the cache with its note, until closed or redone.
import { signal } from "@preact/signals";
import type { QueryFunctionContext } from "@tanstack/preact-query";
import { keys } from "../../ipc/keys";
import { forgetChanges, queryClient, reading, runChange, variablesOnTheirWay, type Core, type Shows } from "../../ipc/query";
import { perOwner } from "../../state/owners";
import { readGroups, type CanvasGroup } from "./groups";
import { readSessions, type LayerSession } from "./layers";
import {
  notePictures,
  noteSaveArgs,
  readNote,
  readNotes,
  readPictureFrom,
  type CanvasNote,
  type NoteField,
  type PictureChange,
  type PictureSource,
} from "./notes";

/** The account the board was opened under; the core refuses a save once another one is signed in. */
export type Opener = Promise<string | null>;

export type NewNote = Pick<CanvasNote, "body" | "posX" | "posY" | "width" | "height" | "color">;

export const notesKey = (projectId: string) => [...keys.canvasProject(projectId), "notes"] as const;
export const groupsKey = (projectId: string) => [...keys.canvasProject(projectId), "groups"] as const;
export const layerSessionsKey = (projectId: string) => [...keys.canvasProject(projectId), "layer-sessions"] as const;

/** The changes of a project's notes: each note's ["note", id], and ["create"]. */
export const noteChangesKey = (projectId: string) => ["canvas", "notes", projectId] as const;
/** One note as an item: its saves and its delete. */
export const noteKey = (projectId: string, noteId: string) => [...noteChangesKey(projectId), "note", noteId] as const;
export const createNoteKey = (projectId: string) => [...noteChangesKey(projectId), "create"] as const;

/** One save of a note: the fields it names and their new values, or a picture to read first. */
export interface NoteSave {
  id: string;
  changed: NoteField[];
  patch: Partial<CanvasNote>;
  picture: PictureChange;
  from?: PictureSource;
}

export class ProjectNotes {
  /** Texts typed into a note and not saved yet, by note id. */
  readonly drafts = signal<Record<string, string>>({});
  /** What the board could not do itself (read the clipboard). */
  readonly error = signal("");
  /** The reading of the project's notes, with the pictures the screen holds filled in. */
  readonly query: {
    queryKey: ReturnType<typeof notesKey>;
    queryFn: (context: QueryFunctionContext) => Promise<CanvasNote[]>;
    gcTime: number;
  };

  constructor(readonly projectId: string) {
    this.query = {
      queryKey: notesKey(projectId),
      // A reading replaced by a newer one is stopped: it tells nothing of the board now.
      queryFn: reading(async (core, { signal }): Promise<CanvasNote[]> => {
        const pictures = notePictures();
        const answer = await core.invoke<unknown>("workshare_notes_list", { projectId, knownImageArtifactIds: pictures.knownIds(projectId) }, { signal });
        const notes = pictures.fillBoard(projectId, readNotes(answer));
        this.keepDraftsOf(notes);
        return notes;
      }),
      // Held while the screen lives, as the text typed into them is.
      gcTime: Infinity,
    };
  }

  /** The note as shown: as last read or saved, with its saves on their way over it. */
  noteOf(id: string): CanvasNote | undefined {
    return queryClient.getQueryData<CanvasNote[]>(notesKey(this.projectId))?.find((x) => x.id === id);
  }

  private textOnItsWay(id: string, text?: string): boolean {
    return variablesOnTheirWay<NoteSave>(noteKey(this.projectId, id)).some(
      (s) => s?.changed?.includes("body") && (text === undefined || s.patch.body === text),
    );
  }

  /** Typed text not saved: `sent` counts text on its way too. */
  unsaved(sent: boolean): boolean {
    for (const [id, typed] of Object.entries(this.drafts.value)) {
      const n = this.noteOf(id);
      if (!n) continue;
      const onItsWay = this.textOnItsWay(id);
      if ((typed !== n.body || onItsWay) && (sent || !onItsWay)) return true;
    }
    return false;
  }

  /** Shows the change at once and saves it after the note's changes before it; false when refused. */
  save(id: string, changed: NoteField[], patch: Partial<CanvasNote>, opener: Opener, picture: PictureChange = null): Promise<boolean> {
    return this.send({ id, changed, patch, picture }, opener);
  }

  /** Reads the picture and saves it on the note, as one change of the account that pressed; false when refused. */
  savePicture(id: string, from: PictureSource, opener: Opener): Promise<boolean> {
    return this.send({ id, changed: ["image"], patch: {}, picture: null, from }, opener);
  }

  private send(change: NoteSave, opener: Opener): Promise<boolean> {
    const shows = (s: NoteSave): Shows[] => [
      { key: notesKey(this.projectId), put: (all: CanvasNote[]) => all.map((n) => (n.id === s.id ? { ...n, ...s.patch } : n)) },
    ];
    return runChange<CanvasNote | null, NoteSave>(
      {
        item: noteKey(this.projectId, change.id),
        // Every move, resize and edit goes, in the order made.
        everyPress: true,
        onMutate: () => void (this.error.value = ""),
        shows,
        run: async (s, core) => {
          let { patch, picture } = s;
          if (s.from) {
            const dataUrl = await readPictureFrom(core, s.from);
            patch = { imageDataUrl: dataUrl, imageLoadFailed: false };
            picture = { set: dataUrl };
          }
          // The fields it does not name go as shown; the core keeps them.
          const before = this.noteOf(s.id);
          if (!before) return null;
          const next = { ...before, ...patch };
          const answer = await core.invoke<unknown>("workshare_note_save", noteSaveArgs(this.projectId, next, s.changed, picture, await core.local(() => opener)));
          const saved = readNote(answer);
          if (!saved) return next;
          const pictures = notePictures();
          if (picture && "set" in picture) pictures.remember(this.projectId, saved.imageArtifactId, picture.set);
          // An answer that names its picture only by id keeps the one shown.
          const shown = pictures.fillNote(this.projectId, saved);
          return picture || shown.imageDataUrl || shown.imageLoadFailed ? shown : { ...shown, imageDataUrl: next.imageDataUrl };
        },
        onSuccess: async (stored, _s, _c, core) => {
          if (stored) await this.put(core, stored);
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
    const n = this.noteOf(id);
    if (typed === undefined || !n) return;
    // Already on its way: its answer drops the draft.
    if (this.textOnItsWay(id, typed)) return;
    if (typed === n.body) {
      this.forget(id, typed);
      return;
    }
    if (await this.save(id, ["body"], { body: typed }, opener)) this.forget(id, typed);
  }

  remove(id: string, opener: Opener): Promise<boolean> {
    // Its delete is on its way already (a second confirm): nothing more is asked.
    if (variablesOnTheirWay<NoteSave | string>(noteKey(this.projectId, id)).includes(id)) return Promise.resolve(false);
    return runChange<unknown, string>(
      {
        item: noteKey(this.projectId, id),
        // After the note's saves on their way.
        everyPress: true,
        onMutate: () => void (this.error.value = ""),
        run: async (noteId, core) => {
          const args: Record<string, unknown> = { id: noteId, projectId: this.projectId };
          const uid = await core.local(() => opener);
          if (uid) args.expectedAuthUserId = uid;
          return core.invoke("workshare_note_delete", args);
        },
        onSuccess: async (_r, _id, _c, core) => {
          // The text typed into it goes with it.
          this.dropDraft(id);
          await core.put<CanvasNote[]>(notesKey(this.projectId), (all) => all?.filter((x) => x.id !== id));
        },
      },
      id,
    ).then(
      () => true,
      () => false,
    );
  }

  /** "메모 추가": the note made, or null when refused. A press while one is on its way makes nothing. */
  create(note: NewNote, opener: Opener): Promise<CanvasNote | null> {
    return runChange<CanvasNote | null, NewNote>(
      {
        item: createNoteKey(this.projectId),
        onMutate: () => void (this.error.value = ""),
        run: async (n, core) =>
          readNote(await core.invoke<unknown>("workshare_note_save", noteSaveArgs(this.projectId, n, [], null, await core.local(() => opener)))),
        // A reading that started before the note was stored may miss it: it is read again after.
        onSuccess: (made, _n, _c, core) =>
          made &&
          core.put<CanvasNote[]>(notesKey(this.projectId), (all) => (all && !all.some((x) => x.id === made.id) ? [...all, made] : all)),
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

  private put(core: Core, n: CanvasNote): Promise<void> {
    return core.put<CanvasNote[]>(notesKey(this.projectId), (all) => all?.map((x) => (x.id === n.id ? n : x)));
  }
}

/** The reading of a project's groups. */
export function groupsQuery(projectId: string) {
  return {
    queryKey: groupsKey(projectId),
    queryFn: reading(async (core): Promise<CanvasGroup[]> => readGroups(await core.invoke<unknown>("workshare_groups_list", { projectId }))),
  };
}

/** The reading of a project's layer sessions. */
export function layerSessionsQuery(projectId: string) {
  return {
    queryKey: layerSessionsKey(projectId),
    queryFn: reading(async (core): Promise<LayerSession[]> => readSessions(await core.invoke<unknown>("workshare_layer_sessions_list", { projectId }))),
  };
}

export function canvasStore() {
  const store = {
    notes: perOwner((projectId) => new ProjectNotes(projectId)),
    /** A project gone (deleted or left): its notes, the text typed into them and its readings go with it. */
    forget(projectId: string) {
      store.notes.forget(projectId);
      queryClient.removeQueries({ queryKey: keys.canvasProject(projectId) });
      forgetChanges(noteChangesKey(projectId));
    },
  };
  return store;
}
