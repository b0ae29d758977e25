// A project's version graph in the cache: the readings of the board (the
// graph, the shapes and lanes drawn on it, the stored version pictures) and
// the edits of it. The edits of one project run one after another in the
// order they were made. A move or resize shows at once, and a reading that
// lands while moves are still on their way shows them too, so a card never
// jumps back to a place the user has left; a move is undone only by its own
// failure.
import { useMutationState, type Mutation, type MutationKey, type QueryKey } from "@tanstack/preact-query";
import { EMPTY_REFUSAL, invoke } from "../../ipc";
import { keys } from "../../ipc/keys";
import { queryClient, runMutation } from "../../ipc/query";
import { readLanes, readShapes, type Lane, type Shape } from "./annotations";

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export const shapesKey = (projectId: string) => [...keys.workshareProject(projectId), "shapes"] as const;
export const lanesKey = (projectId: string) => [...keys.workshareProject(projectId), "lanes"] as const;
/** A stored version picture, by its key (the core's rule; not by project). */
export const thumbKey = (pictureKey: string) => ["workshare", "thumb", pictureKey] as const;

/** One edit of a project's board: a command and its arguments (the project goes with it). */
export interface Edit {
  command: string;
  args: Obj;
  /** Arguments known only later (the account a view was opened under). */
  later?: Promise<Obj>;
}

/** What an edit is about: versions (the cards, merges) or notes (shapes, lanes). */
export type EditKind = "versions" | "notes";

const editsOf = (projectId: string) => ["workshare", "edit", projectId] as const;
/** The changes of one kind, or one sort of them (an addition, a merge). */
export const editKey = (projectId: string, kind: EditKind, sort?: string): MutationKey =>
  sort ? [...editsOf(projectId), kind, sort] : [...editsOf(projectId), kind];

// ---- Where things stand on the board ---------------------------------------

interface Place {
  x?: number;
  y?: number;
  width?: number;
  height?: number;
}

/** The list a move changes and the item in it. */
interface Target {
  key: QueryKey;
  id: string;
  /** The item's place now; null for a version still laid out automatically. */
  place(data: unknown): Place | null | undefined;
  /** The data with the item at `place` (null: back to automatic). */
  put(data: unknown, place: Place | null): unknown;
}

function versionTarget(projectId: string, id: string): Target {
  const versionIn = (doc: unknown) => {
    if (!isObject(doc) || !Array.isArray(doc.models)) return undefined;
    for (const m of doc.models)
      if (isObject(m) && Array.isArray(m.versions)) for (const v of m.versions) if (isObject(v) && v.id === id) return v;
    return undefined;
  };
  return {
    key: keys.workshareGraph(projectId),
    id,
    place: (doc) => {
      const v = versionIn(doc);
      if (!v) return undefined;
      return isObject(v.position) ? { x: num(v.position.x), y: num(v.position.y) } : null;
    },
    put: (doc, place) => {
      if (!isObject(doc) || !Array.isArray(doc.models)) return doc;
      const moved = (v: unknown) => {
        if (!isObject(v) || v.id !== id) return v;
        const { position: _, ...rest } = v;
        return place ? { ...rest, position: { x: place.x, y: place.y } } : rest;
      };
      return {
        ...doc,
        models: doc.models.map((m) => (isObject(m) && Array.isArray(m.versions) ? { ...m, versions: m.versions.map(moved) } : m)),
      };
    },
  };
}

function itemTarget<T extends { id: string } & Place>(key: QueryKey, id: string): Target {
  const fields = (i: T): Place => ({ x: i.x, y: i.y, width: i.width, height: i.height });
  return {
    key,
    id,
    place: (list) => {
      const item = Array.isArray(list) ? (list as T[]).find((i) => i.id === id) : undefined;
      return item && fields(item);
    },
    put: (list, place) =>
      Array.isArray(list) && place ? (list as T[]).map((i) => (i.id === id ? { ...i, ...definedOf(place) } : i)) : list,
  };
}

const definedOf = (p: Place): Place => Object.fromEntries(Object.entries(p).filter(([, v]) => v !== undefined)) as Place;

/** The item a move or resize places, and where; null for any other edit. */
function moveOf(projectId: string, e: Edit): { target: Target; place: Place } | null {
  const a = e.args;
  const x = num(a.x);
  const y = num(a.y);
  const width = num(a.width);
  const height = num(a.height);
  if (e.command === "workshare_update_layout" && typeof a.versionId === "string" && x !== undefined && y !== undefined)
    return { target: versionTarget(projectId, a.versionId), place: { x, y } };
  if (e.command === "workshare_shape_update" && typeof a.shapeId === "string" && x !== undefined && y !== undefined) {
    // An arrow is sent by its two points; the board draws its box.
    const x2 = num(a.x2);
    const y2 = num(a.y2);
    return {
      target: itemTarget<Shape>(shapesKey(projectId), a.shapeId),
      place: { x, y, width: x2 !== undefined ? Math.max(40, x2 - x) : width, height: y2 !== undefined ? Math.max(40, y2 - y) : height },
    };
  }
  if (e.command === "workshare_phase_lane_update" && typeof a.laneId === "string" && (x !== undefined || width !== undefined))
    return { target: itemTarget<Lane>(lanesKey(projectId), a.laneId), place: { x, y, width, height } };
  return null;
}

const samePlace = (a: Place | null | undefined, b: Place | null | undefined) =>
  !!a && !!b && (["x", "y", "width", "height"] as const).every((k) => b[k] === undefined || a[k] === b[k]);

interface Moved {
  target: Target;
  before: Place | null;
  after: Place;
  /** Set once the move failed: a reading landing meanwhile leaves it out. */
  undone: boolean;
}

/** Shows a move at once; what it undoes when it fails. */
function moveNow(projectId: string, e: Edit): Moved | undefined {
  const move = moveOf(projectId, e);
  if (!move) return undefined;
  const data = queryClient.getQueryData(move.target.key);
  const before = data === undefined ? undefined : move.target.place(data);
  if (before === undefined) return undefined;
  queryClient.setQueryData(move.target.key, move.target.put(data, move.place));
  return { target: move.target, before, after: move.place, undone: false };
}

/** Puts a failed move back, unless a newer one has placed the item since. */
function undoMove(moved: Moved | undefined): void {
  if (!moved) return;
  moved.undone = true;
  const data = queryClient.getQueryData(moved.target.key);
  if (data !== undefined && samePlace(moved.target.place(data), moved.after))
    queryClient.setQueryData(moved.target.key, moved.target.put(data, moved.before));
}

/** A reading of `key` with the project's moves still on their way laid over it, in the order made. */
function withMovesOnTheirWay<T>(projectId: string, key: QueryKey, data: T): T {
  let out: unknown = data;
  for (const m of queryClient.getMutationCache().findAll({ mutationKey: editsOf(projectId), status: "pending" })) {
    if ((m.state.context as Moved | undefined)?.undone) continue;
    const move = moveOf(projectId, m.state.variables as Edit);
    if (move && keysEqual(move.target.key, key)) out = move.target.put(out, move.place);
  }
  return out as T;
}

const keysEqual = (a: QueryKey, b: QueryKey) => a.length === b.length && a.every((k, i) => k === b[i]);

// ---- Readings ---------------------------------------------------------------

export function graphQuery(projectId: string) {
  const queryKey = keys.workshareGraph(projectId);
  return {
    queryKey,
    queryFn: async () => withMovesOnTheirWay(projectId, queryKey, await invoke<unknown>("workshare_graph", { projectId })),
  };
}

export function shapesQuery(projectId: string) {
  const queryKey = shapesKey(projectId);
  return {
    queryKey,
    queryFn: async () => withMovesOnTheirWay(projectId, queryKey, readShapes(await invoke<unknown>("workshare_shapes", { projectId }))),
  };
}

export function lanesQuery(projectId: string) {
  const queryKey = lanesKey(projectId);
  return {
    queryKey,
    queryFn: async () => withMovesOnTheirWay(projectId, queryKey, readLanes(await invoke<unknown>("workshare_phase_lanes", { projectId }))),
  };
}

export function thumbQuery(pictureKey: string) {
  return {
    queryKey: thumbKey(pictureKey),
    // A picture that cannot be read is shown as none, as one never stored.
    queryFn: () => invoke<string | null>("workshare_thumb_get", { versionId: pictureKey }).catch(() => null),
  };
}

// ---- Edits ------------------------------------------------------------------

/** What an edit's command changes, on every screen that shows it. */
function changedBy(projectId: string, command: string): QueryKey[] {
  if (command.startsWith("workshare_shape_")) return [shapesKey(projectId)];
  if (command.startsWith("workshare_phase_lane_")) return [lanesKey(projectId)];
  const graph = keys.workshareGraph(projectId);
  // A version made, brought back or removed changes the project's picture.
  const versions = ["workshare_merge_create", "workshare_version_restore", "workshare_version_delete"];
  return versions.includes(command) ? [graph, keys.workshareProjects, keys.recentProjects] : [graph];
}

/**
 * Sends an edit of the project's board after the project's edits made
 * before it; resolves with the core's answer once what it changed is read
 * again, rejects with the core's text.
 */
export function runEdit(projectId: string, kind: EditKind, edit: Edit, sort?: string): Promise<unknown> {
  return runMutation<unknown, Edit, Moved | undefined>(
    {
      mutationKey: editKey(projectId, kind, sort),
      scope: { id: `workshare-graph:${projectId}` },
      // A refusal stays shown until a later edit of its item goes through.
      gcTime: Infinity,
      mutationFn: async (e) => invoke<unknown>(e.command, { projectId, ...e.args, ...(await e.later) }),
      onMutate: (e) => moveNow(projectId, e),
      onError: (_error, _e, moved) => undoMove(moved),
      invalidates: (_answer, e) => changedBy(projectId, e.command),
      // What this edit went through for, ended before it, is no longer needed:
      // kept edits stay one per item plus refusals not yet mended.
      onSuccess: (_answer, e) => forgetEndedEdits(projectId, e),
    },
    edit,
  );
}

function forgetEndedEdits(projectId: string, done: Edit) {
  const cache = queryClient.getMutationCache();
  const item = itemOf(done);
  for (const m of cache.findAll({ mutationKey: editsOf(projectId) })) {
    const e = m.state.variables as Edit | undefined;
    if (e !== done && m.state.status !== "pending" && itemOf(e) === item) cache.remove(m);
  }
}

/** Whether an edit of this sort is on its way now (for a press that must not start a second). */
export const editing = (projectId: string, kind: EditKind, sort: string): boolean =>
  queryClient.isMutating({ mutationKey: editKey(projectId, kind, sort) }) > 0;

/** Whether the edit went through; its refusal shows by useEditFailure. */
export const edited = (p: Promise<unknown>): Promise<boolean> =>
  p.then(
    () => true,
    () => false,
  );

const itemOf = (e: Edit | undefined) => {
  const a = e?.args ?? {};
  const id = a.versionId ?? a.shapeId ?? a.laneId;
  return `${e?.command ?? ""}\n${typeof id === "string" ? id : ""}`;
};

/**
 * The refusal of the project's newest failed edit of `kind`, as the core
 * said it; empty once a later edit of the same item went through.
 */
export function useEditFailure(projectId: string, kind: EditKind): string {
  const states = useMutationState(
    {
      filters: { mutationKey: editKey(projectId, kind) },
      select: (m: Mutation<unknown, string, Edit>) => ({ item: itemOf(m.state.variables), status: m.state.status, error: m.state.error }),
    },
    queryClient,
  );
  for (let i = states.length - 1; i >= 0; i--) {
    if (states[i].status !== "error") continue;
    const mended = states.slice(i + 1).some((s) => s.item === states[i].item && s.status === "success");
    return mended ? "" : states[i].error || EMPTY_REFUSAL;
  }
  return "";
}

// ---- Version pictures ---------------------------------------------------------

/** The storing of a version's picture, by its key. */
export const pictureKey = (key: string) => ["workshare", "thumb-put", key] as const;

/**
 * Stores a version's picture under its key; once stored, every card of the
 * version shows it. Kept by the key, so a picture still on its way when the
 * viewer closes reaches its card. The picture the key already shows is not
 * sent again (a viewer opened anew draws the same).
 */
export function storePicture(key: string, dataUrl: string): Promise<unknown> {
  if (queryClient.getQueryData(thumbKey(key)) === dataUrl) return Promise.resolve(null);
  return runMutation(
    {
      mutationKey: pictureKey(key),
      mutationFn: () => invoke<unknown>("workshare_thumb_put", { versionId: key, dataUrl }),
      onSuccess: () => void queryClient.setQueryData(thumbKey(key), dataUrl),
      // The recent projects' preview is looked up by the same key.
      invalidates: () => [keys.recentProjects],
    },
    undefined,
  );
}
