// A project's version graph as the back end serves it: the versions to draw,
// their links, and the thumbnail key of each version. The key rule is the
// core's (the recent-projects preview looks up the same key), so a picture
// stored here under a version's key becomes the project's preview.

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export interface GraphNode {
  id: string;
  createdAt: string;
  parents: string[];
  meshBundleIds: string[];
  merge: boolean;
  /** The version object as the back end gave it. */
  raw: Obj;
}

export function dedupeKeepFirst(items: string[]): string[] {
  return [...new Set(items)];
}

/** Every version with a text id, all models in one list, in document order. */
export function collectNodes(document: unknown): GraphNode[] {
  const nodes: GraphNode[] = [];
  if (!isObject(document) || !Array.isArray(document.models)) return nodes;
  for (const model of document.models) {
    if (!isObject(model) || !Array.isArray(model.versions)) continue;
    for (const v of model.versions) {
      if (!isObject(v) || typeof v.id !== "string") continue;
      const meta = isObject(v.metadata) ? v.metadata : null;
      const parents: string[] = [];
      const first = text(v.parentVersionId);
      if (first) parents.push(first);
      if (meta && Array.isArray(meta.parentNodeIds))
        for (const p of meta.parentNodeIds) if (typeof p === "string" && p) parents.push(p);
      const mesh: string[] = [];
      if (Array.isArray(v.artifacts))
        for (const a of v.artifacts)
          if (isObject(a) && a.kind === "mesh_bundle" && typeof a.id === "string") mesh.push(a.id);
      nodes.push({
        id: v.id,
        createdAt: text(v.createdAt) ?? "",
        parents: dedupeKeepFirst(parents),
        meshBundleIds: dedupeKeepFirst(mesh),
        merge: meta?.nodeKind === "merge",
        raw: v,
      });
    }
  }
  return nodes;
}

const encoder = new TextEncoder();

/** Byte order of the UTF-8 forms, as the core compares. */
export function compareBytes(a: string, b: string): number {
  return compareEncoded(encoder.encode(a), encoder.encode(b));
}

function compareEncoded(x: Uint8Array, y: Uint8Array): number {
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

/** Newest first: greater createdAt, then greater id; stable. */
export function sortNodes(nodes: GraphNode[]): GraphNode[] {
  const keyed = nodes.map((n) => ({ n, at: encoder.encode(n.createdAt), id: encoder.encode(n.id) }));
  keyed.sort((a, b) => compareEncoded(b.at, a.at) || compareEncoded(b.id, a.id));
  return keyed.map((k) => k.n);
}

/** Version id to node; of two with one id the later in `nodes` wins. */
export function lookupOf(nodes: GraphNode[]): Map<string, GraphNode> {
  const m = new Map<string, GraphNode>();
  for (const n of nodes) m.set(n.id, n);
  return m;
}

/** A merge node's content: its received ancestors' mesh bundles, depth first, each merge once. */
export function resolveMergeParents(node: GraphNode, lookup: Map<string, GraphNode>): string[] {
  const visited = new Set([node.id]);
  const stack: { node: GraphNode; next: number }[] = [{ node, next: 0 }];
  const out: string[] = [];
  while (stack.length) {
    const top = stack[stack.length - 1];
    if (top.next === top.node.parents.length) {
      stack.pop();
      continue;
    }
    const parent = lookup.get(top.node.parents[top.next++]);
    if (!parent) continue;
    if (!parent.merge) out.push(...parent.meshBundleIds);
    else if (!visited.has(parent.id)) {
      visited.add(parent.id);
      stack.push({ node: parent, next: 0 });
    }
  }
  return dedupeKeepFirst(out);
}

export function nodeContent(node: GraphNode, lookup: Map<string, GraphNode>): string[] {
  return node.merge ? resolveMergeParents(node, lookup) : node.meshBundleIds;
}

export function fnv1a32(s: string): number {
  let h = 0x811c9dc5;
  for (const byte of encoder.encode(s)) h = Math.imul(h ^ byte, 0x01000193) >>> 0;
  return h >>> 0;
}

export function thumbnailVersionKey(id: string, content: string[]): string {
  return `${Array.from(id).slice(0, 44).join("")}-rv3-${fnv1a32(content.join("+")).toString(16).padStart(8, "0")}`;
}

/** The key a version's picture is kept under; null for a version without mesh content. */
export function versionKey(node: GraphNode, lookup: Map<string, GraphNode>): string | null {
  const content = nodeContent(node, lookup);
  return content.length && node.id ? thumbnailVersionKey(node.id, content) : null;
}

/** The key of the version that stands for the project: the newest with mesh content. */
export function previewKey(document: unknown): string | null {
  const nodes = sortNodes(collectNodes(document));
  const lookup = lookupOf(nodes);
  for (const n of nodes) {
    const k = versionKey(n, lookup);
    if (k) return k;
  }
  return null;
}

/** Only keys of this form can be stored (the core's id check). */
export const storableKey = (k: string | null): k is string => !!k && /^[A-Za-z0-9_-]{1,64}$/.test(k);

export interface Placed {
  node: GraphNode;
  key: string | null;
  x: number;
  y: number;
}

export const CARD_W = 220;
export const CARD_H = 270;
const COL = 280;
const ROW = 300;

/** A card position saved by a move: the version's "position" or its metadata's. */
export function savedPosition(raw: Obj): { x: number; y: number } | null {
  const meta = isObject(raw.metadata) ? raw.metadata : {};
  for (const p of [raw.position, meta.position]) {
    if (isObject(p) && Number.isFinite(p.x) && Number.isFinite(p.y)) return { x: p.x as number, y: p.y as number };
  }
  return null;
}

/** The extra parents a version lists beside its first one. */
export function listedParents(raw: Obj): string[] {
  const meta = isObject(raw.metadata) ? raw.metadata : null;
  return meta && Array.isArray(meta.parentNodeIds) ? meta.parentNodeIds.filter((p): p is string => typeof p === "string" && !!p) : [];
}

/**
 * Cards left to right by generation (oldest first): a version stands one
 * column right of its furthest parent; cycles and unknown parents are cut.
 * A card moved by hand stands where it was put.
 */
export function layoutGraph(document: unknown): { placed: Placed[]; edges: [Placed, Placed][] } {
  const newest = sortNodes(collectNodes(document));
  const lookup = lookupOf(newest);
  const oldest = [...newest].reverse();
  const column = new Map<GraphNode, number>();
  const rows: number[] = [];
  const placed = new Map<string, Placed>();
  for (const n of oldest) {
    let c = 0;
    for (const p of n.parents) {
      const pn = lookup.get(p);
      const pc = pn ? column.get(pn) : undefined;
      if (pc !== undefined) c = Math.max(c, pc + 1);
    }
    column.set(n, c);
    const r = rows[c] ?? 0;
    rows[c] = r + 1;
    const saved = savedPosition(n.raw);
    placed.set(n.id, { node: n, key: versionKey(n, lookup), x: saved?.x ?? 20 + c * COL, y: saved?.y ?? 20 + r * ROW });
  }
  const edges: [Placed, Placed][] = [];
  for (const child of placed.values())
    for (const p of child.node.parents) {
      const parent = placed.get(p);
      if (parent && parent !== child) edges.push([parent, child]);
    }
  return { placed: [...placed.values()], edges };
}
