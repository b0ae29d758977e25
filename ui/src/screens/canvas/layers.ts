// Layer sessions as the board edits them: cards of layers, merges of cards,
// frames that gather cards and sticky notes, with the view. The server's
// session records pass through the core unread, so they are read
// defensively here; what the board does not edit (targets, colour filters)
// is kept and sent back as it came.

export interface LayerCard {
  id: string;
  name: string;
  color: string;
  posX: number;
  posY: number;
  layerNames: string[];
  /** Members of the stored card the board does not edit, sent back unchanged. */
  kept: Record<string, unknown>;
}

export interface MergeCard extends LayerCard {
  /** "layer-group:<id>" or "merge:<id>". */
  sourceItemIds: string[];
}

export interface Frame {
  id: string;
  name: string;
  color: string;
  memberIds: string[];
}

export interface Sticky {
  id: string;
  body: string;
  posX: number;
  posY: number;
  width: number;
  height: number;
  color: string;
}

export interface BoardView {
  x: number;
  y: number;
  zoom: number;
}

export interface Arrangement {
  groups: LayerCard[];
  merges: MergeCard[];
  canvasGroups: Frame[];
  notes: Sticky[];
  view: BoardView;
}

export interface LayerSession {
  id: string;
  name: string;
  platform: string;
  documentName: string;
  updatedAt: string;
  /** The stored arrangement; null when the record holds none the board can read. */
  payload: unknown;
}

export const LAYER_ZOOM_MIN = 0.25;
export const LAYER_ZOOM_MAX = 1.8;
export const CARD_WIDTH = 220;
export const STICKY_SIZE = { width: 208, height: 132 };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function emptyArrangement(): Arrangement {
  return { groups: [], merges: [], canvasGroups: [], notes: [], view: { x: 40, y: 40, zoom: 1 } };
}

function readCard(v: unknown, i: number, fallbackColor: string): LayerCard | null {
  if (!isObject(v)) return null;
  const { id, name, color, posX, posY, layerNames, sourceItemIds: _s, ...rest } = v;
  void _s;
  return {
    id: text(id) || `group-${i + 1}`,
    name: text(name),
    color: text(color) || fallbackColor,
    posX: num(posX, 24 + 240 * (i % 3)),
    posY: num(posY, 24 + 168 * Math.floor(i / 3)),
    layerNames: texts(layerNames),
    kept: rest,
  };
}

/** A stored payload as the board shows it; anything unreadable is left out. */
export function readArrangement(payload: unknown): Arrangement {
  const a = emptyArrangement();
  if (!isObject(payload)) return a;
  const list = (v: unknown) => (Array.isArray(v) ? v : []);
  a.groups = list(payload.groups)
    .map((g, i) => readCard(g, i, "gray"))
    .filter((g): g is LayerCard => g !== null);
  a.merges = list(payload.merges)
    .map((m, i) => {
      const c = readCard(m, i, "gray");
      return c && isObject(m) ? { ...c, sourceItemIds: texts(m.sourceItemIds) } : null;
    })
    .filter((m): m is MergeCard => m !== null);
  a.canvasGroups = list(payload.canvasGroups)
    .filter(isObject)
    .map((f, i) => ({ id: text(f.id) || `group-${i + 1}`, name: text(f.name), color: text(f.color) || "gray", memberIds: texts(f.memberIds) }));
  a.notes = list(payload.notes)
    .filter(isObject)
    .map((n, i) => ({
      id: text(n.id) || `group-${i + 1}`,
      body: text(n.body),
      posX: num(n.posX, 80),
      posY: num(n.posY, 80),
      width: num(n.width, STICKY_SIZE.width),
      height: num(n.height, STICKY_SIZE.height),
      color: text(n.color) || "yellow",
    }));
  if (isObject(payload.view)) {
    const v = payload.view;
    a.view = { x: num(v.x, 40), y: num(v.y, 40), zoom: Math.min(LAYER_ZOOM_MAX, Math.max(LAYER_ZOOM_MIN, num(v.zoom, 1))) };
  }
  return a;
}

/** The payload the core checks and rebuilds; the board's own form, in wire order. */
export function payloadOf(a: Arrangement): Record<string, unknown> {
  const card = (c: LayerCard) => ({ ...c.kept, id: c.id, name: c.name, color: c.color, posX: c.posX, posY: c.posY, layerNames: c.layerNames });
  return {
    groups: a.groups.map(card),
    view: { x: Math.round(a.view.x), y: Math.round(a.view.y), zoom: a.view.zoom },
    merges: a.merges.map((m) => ({ ...card(m), sourceItemIds: m.sourceItemIds })),
    canvasGroups: a.canvasGroups.map((f) => ({ id: f.id, name: f.name, color: f.color, memberIds: f.memberIds })),
    notes: a.notes.map((n) => ({ id: n.id, body: n.body, posX: n.posX, posY: n.posY, width: n.width, height: n.height, color: n.color })),
  };
}

function readSession(v: unknown): LayerSession | null {
  if (!isObject(v)) return null;
  const id = typeof v.id === "string" ? v.id : typeof v.id === "number" ? String(v.id) : "";
  if (!id) return null;
  return {
    id,
    name: text(v.name) || id,
    platform: text(v.platform),
    documentName: text(v.documentName),
    updatedAt: text(v.updatedAt) || text(v.createdAt),
    payload: v.payload ?? null,
  };
}

/** The list answer: an array, or the first array under a known key. */
export function readSessions(answer: unknown): LayerSession[] {
  let list: unknown[] = [];
  if (Array.isArray(answer)) list = answer;
  else if (isObject(answer))
    for (const key of ["sessions", "layerSessions", "items", "data"])
      if (Array.isArray(answer[key])) {
        list = answer[key] as unknown[];
        break;
      }
  return list.map(readSession).filter((s): s is LayerSession => s !== null);
}

/** A saved session from a save answer: the record itself, or under "session". */
export function readSavedSession(answer: unknown): LayerSession | null {
  return readSession(answer) ?? (isObject(answer) ? readSession(answer.session) : null);
}

/** Layer names typed or pasted one per line: trimmed, blanks and repeats dropped. */
export function parseLayerNames(typed: string): string[] {
  const out: string[] = [];
  for (const line of typed.split(/\r\n|\r|\n/)) {
    const name = line.trim();
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}

/** The layer names of the core's reading of the drawing (agent_canvas_read): its layers[].name. */
export function layersOfReply(reply: unknown): string[] {
  const rows = isObject(reply) && Array.isArray(reply.layers) ? reply.layers : [];
  const names = rows.map((l) => (isObject(l) ? text(l.name).trim() : "")).filter((n) => n !== "");
  return parseLayerNames(names.join("\n"));
}

/** An id unused on the board: ASCII letters, digits and "-" only. */
export function freshId(prefix: string, taken: ReadonlySet<string>): string {
  for (let n = taken.size + 1; ; n++) {
    const id = `${prefix}-${n}`;
    if (!taken.has(id)) return id;
  }
}

export function takenIds(a: Arrangement): Set<string> {
  return new Set([...a.groups, ...a.merges, ...a.canvasGroups, ...a.notes].map((x) => x.id));
}

/** A merge of two or more selected cards: their layer names in order, without repeats. */
export function mergeOf(a: Arrangement, selected: readonly string[], id: string): MergeCard | null {
  const cards = selected
    .map((key) => {
      const [kind, cid] = [key.slice(0, key.indexOf(":")), key.slice(key.indexOf(":") + 1)];
      return kind === "merge" ? a.merges.find((m) => m.id === cid) : a.groups.find((g) => g.id === cid);
    })
    .filter((c): c is LayerCard => c !== undefined);
  if (cards.length < 2) return null;
  const layerNames: string[] = [];
  for (const c of cards) for (const n of c.layerNames) if (!layerNames.includes(n)) layerNames.push(n);
  const right = Math.max(...cards.map((c) => c.posX)) + CARD_WIDTH + 40;
  const top = Math.min(...cards.map((c) => c.posY));
  return {
    id,
    name: `병합 ${a.merges.length + 1}`,
    color: "gray",
    posX: right,
    posY: top,
    layerNames,
    kept: {},
    sourceItemIds: [...selected],
  };
}
