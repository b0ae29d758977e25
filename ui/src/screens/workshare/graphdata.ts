// A project's version graph in the cache: the readings of the board (the
// graph, the shapes and lanes drawn on it, the stored version pictures) and
// the edits of it. The edits of one project run one after another in the
// order they were made, each sent once the one before it is answered. A move,
// a resize or a new title shows at once, also over a reading that lands
// while it counts, so a card never jumps back to a place the user has left;
// a refusal reads again what the core holds.
import type { MutationKey, QueryKey } from "@tanstack/preact-query";
import { keys } from "../../ipc/keys";
import { queryClient, reading, runChange, type Shows } from "../../ipc/query";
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
    put: (doc, place) =>
      withVersion(doc, id, (v) => {
        const { position: _, ...rest } = v;
        return place ? { ...rest, position: { x: place.x, y: place.y } } : rest;
      }),
  };
}

/** The graph document with one version changed by `change`. */
function withVersion(doc: unknown, id: string, change: (v: Obj) => Obj): unknown {
  if (!isObject(doc) || !Array.isArray(doc.models)) return doc;
  const changed = (v: unknown) => (isObject(v) && v.id === id ? change(v) : v);
  return {
    ...doc,
    models: doc.models.map((m) => (isObject(m) && Array.isArray(m.versions) ? { ...m, versions: m.versions.map(changed) } : m)),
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

/** What an edit shows at once: a place, or a version's new title. */
function shownBy(projectId: string, e: Edit): Shows[] {
  const move = moveOf(projectId, e);
  if (move) return [{ key: move.target.key, put: (data: unknown) => move.target.put(data, move.place) }];
  const { versionId, title } = e.args;
  if (e.command === "workshare_update_version" && typeof versionId === "string" && typeof title === "string")
    return [{ key: keys.workshareGraph(projectId), put: (doc: unknown) => withVersion(doc, versionId, (v) => ({ ...v, title })) }];
  return [];
}

// ---- Readings ---------------------------------------------------------------

export function graphQuery(projectId: string) {
  return {
    queryKey: keys.workshareGraph(projectId),
    queryFn: reading<unknown>((core) => core.invoke<unknown>("workshare_graph", { projectId })),
  };
}

export function shapesQuery(projectId: string) {
  return {
    queryKey: shapesKey(projectId),
    queryFn: reading<Shape[]>(async (core) => readShapes(await core.invoke<unknown>("workshare_shapes", { projectId }))),
  };
}

export function lanesQuery(projectId: string) {
  return {
    queryKey: lanesKey(projectId),
    queryFn: reading<Lane[]>(async (core) => readLanes(await core.invoke<unknown>("workshare_phase_lanes", { projectId }))),
  };
}

export function thumbQuery(pictureKey: string) {
  return {
    queryKey: thumbKey(pictureKey),
    // A picture that cannot be read is shown as none, as one never stored.
    queryFn: reading<string | null>((core) => core.invoke<string | null>("workshare_thumb_get", { versionId: pictureKey }).catch(() => null)),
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

/** The item an edit is about: its command and the version, shape or lane it names. */
const itemOf = (e: Edit) => {
  const id = e.args.versionId ?? e.args.shapeId ?? e.args.laneId;
  return [e.command, typeof id === "string" ? id : ""];
};

/**
 * Sends an edit of the project's board, after the edits of its item (its
 * command and the version, shape or lane it names) made before it, and
 * never behind another item's; resolves with the core's answer, rejects
 * with the core's text. A move or resize goes on every press; any other
 * edit pressed while one of its item is on its way is refused. A refusal
 * stays shown (useRefusals by editKey) until the user closes it or a later
 * edit of its item goes through. Of a sort ("add", "merge") the making
 * itself is the item: one is on its way at a time.
 */
export function runEdit(projectId: string, kind: EditKind, edit: Edit, sort?: string): Promise<unknown> {
  const moves = moveOf(projectId, edit) !== null;
  return runChange(
    {
      item: sort ? editKey(projectId, kind, sort) : [...editKey(projectId, kind, "change"), ...itemOf(edit)],
      ...(moves ? { everyPress: true as const } : {}),
      run: async (e: Edit, core) => {
        const later = await core.local(() => e.later);
        return core.invoke<unknown>(e.command, { projectId, ...e.args, ...later });
      },
      shows: (e) => shownBy(projectId, e),
      invalidates: (_answer, e) => changedBy(projectId, e.command),
    },
    edit,
  );
}

/** Whether the edit went through; its refusal shows by its key. */
export const edited = (p: Promise<unknown>): Promise<boolean> =>
  p.then(
    () => true,
    () => false,
  );

/** The id of the version, shape or lane a refused edit names (its key's last part). */
export const editedItem = (key: MutationKey): string => String(key[key.length - 1] ?? "");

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
  return runChange(
    {
      item: pictureKey(key),
      run: (_: void, core) => core.invoke<unknown>("workshare_thumb_put", { versionId: key, dataUrl }),
      onSuccess: (_r, _v, _c, core) => core.put(thumbKey(key), () => dataUrl, { whole: true }),
      // The recent projects' preview is looked up by the same key.
      invalidates: () => [keys.recentProjects],
    },
    undefined,
  );
}
