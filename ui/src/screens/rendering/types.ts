// Render sessions and their history nodes as the core sends them, and the
// arithmetic of the history canvas.

export interface RenderSession {
  id: string;
  title: string;
  createdAt: string;
  updatedAt: string;
}

export interface RenderNode {
  id: string;
  sessionId: string;
  prompt: string;
  style: string | null;
  imagePath: string;
  createdAt: string;
  creditsUsed: number;
  parentId: string | null;
  origin: string | null;
  posX: number | null;
  posY: number | null;
}

/** What `rendering_source_create` answers. */
export interface NewRenderItem {
  id: string;
  sessionId: string;
  prompt: string;
  style: null;
  createdAt: string;
  parentId: null;
  origin: string;
  dataUrl: string;
}

const ORIGINS: Record<string, string> = { upload: "업로드", capture: "CAD 캡처", render: "렌더" };

export function originLabel(origin: string | null): string {
  return (origin && ORIGINS[origin]) || "출처 없음";
}

export const CARD_WIDTH = 248;
export const CARD_HEIGHT = 272;
const GAP = 40;
const MARGIN = 40;

export interface Placed {
  node: RenderNode;
  x: number;
  y: number;
}

/**
 * Where each node stands: a node the user placed keeps its position; the
 * others stand in one row, oldest first, under the placed ones.
 */
export function layout(nodes: readonly RenderNode[]): Placed[] {
  const placed = (n: RenderNode) => n.posX !== null && n.posY !== null && Number.isFinite(n.posX) && Number.isFinite(n.posY);
  let rowY = MARGIN;
  for (const n of nodes) if (placed(n)) rowY = Math.max(rowY, (n.posY as number) + CARD_HEIGHT + GAP);
  const loose = nodes.filter((n) => !placed(n)).sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
  const at = new Map(loose.map((n, i) => [n.id, { x: MARGIN + i * (CARD_WIDTH + GAP), y: rowY }]));
  return nodes.map((n) => (placed(n) ? { node: n, x: n.posX as number, y: n.posY as number } : { node: n, ...at.get(n.id)! }));
}

export interface Edge {
  id: string;
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

/** Where the line between two card centres leaves a card of the canvas size. */
function border(cx: number, cy: number, dx: number, dy: number): [number, number] {
  const tx = dx ? CARD_WIDTH / 2 / Math.abs(dx) : Infinity;
  const ty = dy ? CARD_HEIGHT / 2 / Math.abs(dy) : Infinity;
  const t = Math.min(tx, ty, 0.5);
  return [cx + dx * t, cy + dy * t];
}

/** One edge from each parent to its child, from border to border; overlapping cards get none. */
export function edges(placed: readonly Placed[]): Edge[] {
  const at = new Map(placed.map((p) => [p.node.id, p]));
  const out: Edge[] = [];
  for (const child of placed) {
    const parent = child.node.parentId ? at.get(child.node.parentId) : undefined;
    if (!parent) continue;
    const px = parent.x + CARD_WIDTH / 2;
    const py = parent.y + CARD_HEIGHT / 2;
    const cx = child.x + CARD_WIDTH / 2;
    const cy = child.y + CARD_HEIGHT / 2;
    const dx = cx - px;
    const dy = cy - py;
    if (Math.abs(dx) < CARD_WIDTH && Math.abs(dy) < CARD_HEIGHT) continue;
    const [x1, y1] = border(px, py, dx, dy);
    const [x2, y2] = border(cx, cy, -dx, -dy);
    out.push({ id: child.node.id, x1, y1, x2, y2 });
  }
  return out;
}

/** A prompt cut for labels and messages. */
export function short(text: string, max = 60): string {
  const chars = Array.from(text.trim());
  return chars.length > max ? `${chars.slice(0, max).join("")}…` : chars.join("");
}

/** A saved prompt template as the core sends it; `tags` is the stored JSON array text. */
export interface PromptTemplate {
  id: string;
  name: string;
  prompt: string;
  description: string;
  tags: string;
  thumbnailUrl: string | null;
  createdAt: string;
  updatedAt: string;
  usageCount: number;
}

/** The tags of a template; a text that is not a JSON array of strings gives none. */
export function templateTags(t: Pick<PromptTemplate, "tags">): string[] {
  try {
    const v: unknown = JSON.parse(t.tags);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}
