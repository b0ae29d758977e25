// The comments of a project as the back end lists them. Only the members the
// panel shows are read; anything else passes by.

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);

export interface WsComment {
  id: string;
  body: string;
  author: string;
  createdAt: string;
  resolved: boolean;
  versionId: string | null;
  parentId: string | null;
}

/** The list inside an answer: the answer itself, or its "items", "comments" or "data". */
export function listOf(answer: unknown, ...keys: string[]): unknown[] {
  if (Array.isArray(answer)) return answer;
  if (!isObject(answer)) return [];
  for (const k of [...keys, "items", "data"]) if (Array.isArray(answer[k])) return answer[k] as unknown[];
  return [];
}

export function readComments(answer: unknown): WsComment[] {
  const out: WsComment[] = [];
  for (const c of listOf(answer, "comments")) {
    if (!isObject(c) || typeof c.id !== "string") continue;
    const author = isObject(c.author) ? c.author : {};
    out.push({
      id: c.id,
      body: typeof c.body === "string" ? c.body : "",
      author: text(c.authorName) ?? text(author.name) ?? text(author.email) ?? "",
      createdAt: text(c.createdAt) ?? "",
      resolved: c.resolved === true || (typeof c.resolvedAt === "string" && !!c.resolvedAt),
      versionId: text(c.versionId),
      parentId: text(c.parentCommentId),
    });
  }
  return out;
}

/** Threads: each top-level comment followed by its replies, in list order. */
export function threads(comments: WsComment[]): { comment: WsComment; replies: WsComment[] }[] {
  const ids = new Set(comments.map((c) => c.id));
  const tops = comments.filter((c) => !c.parentId || !ids.has(c.parentId));
  return tops.map((comment) => ({ comment, replies: comments.filter((c) => c.parentId === comment.id) }));
}
