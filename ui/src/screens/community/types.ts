// The community board's choices and the reading of its posts. The back end's
// records are passed through by the core unchanged (only media URLs are made
// absolute), so every member is read defensively here.
import { pagePicture } from "../../components/picture";

export const BOARDS: readonly [string, string][] = [
  ["all", "전체"],
  ["free", "자유"],
  ["jobs", "취업"],
  ["autocad", "AutoCAD"],
  ["rhino", "Rhino"],
  ["sketchup", "SketchUp"],
  ["revit", "Revit"],
];

export const TABS: readonly [string, string][] = [
  ["realtime", "실시간"],
  ["best", "베스트"],
];

export const SORTS = [
  { value: "latest", label: "최신순" },
  { value: "popular", label: "인기순" },
  { value: "comments", label: "댓글순" },
] as const;

export const LOCALES: readonly [string, string][] = [
  ["ko", "한국어"],
  ["en", "English"],
  ["zh", "中文"],
];

/** One page of the feed. */
export const PAGE_SIZE = 30;

export type Post = Record<string, unknown>;

export interface FeedPage {
  items: Post[];
  /** How many entries the page held: the next page starts after them. */
  count: number;
  /** Whether the back end has posts after this page. */
  more: boolean;
}

export interface Media {
  url: string;
  label: string;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function count(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function record(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

/** The feed reply: its "items", and whether "더 보기" has more to fetch. */
export function readFeed(reply: unknown, offset: number): FeedPage {
  const r = record(reply);
  const raw = Array.isArray(reply) ? reply : Array.isArray(r?.items) ? (r?.items as unknown[]) : [];
  const items = raw.filter((p): p is Post => record(p) !== null);
  const total = count(r?.total) ?? count(r?.totalCount);
  let more: boolean;
  if (typeof r?.hasMore === "boolean") more = r.hasMore;
  else if (total !== null) more = offset + raw.length < total;
  else more = raw.length >= PAGE_SIZE;
  return { items, count: raw.length, more };
}

/**
 * The items of the pages read ("더 보기"), each once: an item may move to the
 * next page between two readings (one added before it moves the rest down).
 */
export function eachOnce<T>(pages: readonly { items: readonly T[] }[], idOf: (item: T) => string): T[] {
  const seen = new Set<string>();
  return pages.flatMap((p) => p.items).filter((item) => {
    const id = idOf(item);
    if (seen.has(id)) return false;
    seen.add(id);
    return true;
  });
}

export function postId(p: Post): string {
  return text(p.id) || (typeof p.id === "number" ? String(p.id) : "");
}

export function postTitle(p: Post): string {
  return text(p.title) || "(제목 없음)";
}

export function postBody(p: Post): string {
  return text(p.body) || text(p.content);
}

export function postAuthor(p: Post): string {
  const a = record(p.author);
  return (
    text(a?.nickname) || text(a?.name) || text(p.authorNickname) || text(p.authorName) || text(p.nickname) || "익명"
  );
}

export function boardLabel(id: unknown): string {
  return BOARDS.find(([k]) => k === id)?.[1] ?? "";
}

// One formatter for every post (each toLocaleString makes its own in WebKit).
const POSTED = new Intl.DateTimeFormat("ko-KR", { dateStyle: "medium", timeStyle: "short" });

export function when(iso: unknown): string {
  const s = text(iso);
  const d = new Date(s);
  if (!s || Number.isNaN(d.getTime())) return "";
  return POSTED.format(d);
}

/** "좋아요 3 · 댓글 2", from the counts the record carries. */
export function postCounts(p: Post): string {
  const likes = count(p.likeCount) ?? count(p.likes) ?? count(p.reactionCount);
  const comments = count(p.commentCount) ?? count(p.comments);
  const parts: string[] = [];
  if (likes !== null) parts.push(`좋아요 ${likes}`);
  if (comments !== null) parts.push(`댓글 ${comments}`);
  return parts.join(" · ");
}

/** Only web links are shown as links or images. */
export function isWebUrl(url: string): boolean {
  return /^https?:\/\//i.test(url) || /^data:image\//i.test(url);
}

/** The post's images and its other attachments, each URL once. */
export function postMedia(p: Post): { images: Media[]; files: Media[] } {
  const seen = new Set<string>();
  const images: Media[] = [];
  const files: Media[] = [];
  const add = (kind: string, url: string, label: string) => {
    if (!url || seen.has(url)) return;
    // A picture is drawn only by the core's rule; a file or link is a web link.
    if (kind === "image" ? !pagePicture(url) : !isWebUrl(url)) return;
    seen.add(url);
    if (kind === "image") images.push({ url, label: label || "이미지" });
    else if (!/^data:/i.test(url)) files.push({ url, label: label || (kind === "link" ? "링크" : "첨부 파일") });
  };
  add("image", text(p.imageUrl), "");
  if (Array.isArray(p.attachments))
    for (const a of p.attachments) {
      const r = record(a);
      if (r) add(text(r.type) || "file", text(r.url), text(r.label));
    }
  add("file", text(p.fileUrl), "");
  add("link", text(p.linkUrl), "");
  return { images, files };
}

/** The title and body of a translation reply, in whichever shape it comes. */
export function readTranslation(reply: unknown): { title: string; body: string } {
  const r = record(reply);
  const inner = record(r?.translation) ?? r;
  return {
    title: text(inner?.title) || text(inner?.translatedTitle),
    body: text(inner?.body) || text(inner?.content) || text(inner?.translatedBody),
  };
}

export const REPORT_REASONS = [
  { value: "spam", label: "스팸" },
  { value: "abuse", label: "욕설·괴롭힘" },
  { value: "copyright", label: "저작권 침해" },
  { value: "off_topic", label: "주제와 무관" },
  { value: "unsafe", label: "위험한 내용" },
  { value: "other", label: "기타" },
] as const;

export function isPinned(p: Post): boolean {
  return p.pinned === true || p.isPinned === true;
}

/** The like count a record carries, if any. */
export function likeCount(v: unknown): number | null {
  const r = record(v);
  if (!r) return null;
  return count(r.likeCount) ?? count(r.likes) ?? count(r.reactionCount) ?? count(record(r.post)?.likeCount);
}

export type Comment = Record<string, unknown>;

export interface CommentPage {
  items: Comment[];
  /** The cursor of the next page; null on the last. */
  cursor: string | null;
}

/** A comment page: its items and the cursor of the next page, if any. */
export function readComments(reply: unknown): CommentPage {
  const r = record(reply);
  const raw = Array.isArray(reply) ? reply : Array.isArray(r?.items) ? (r?.items as unknown[]) : [];
  const cursor = text(r?.nextCursor) || text(r?.cursor) || null;
  return { items: raw.filter((c): c is Comment => record(c) !== null), cursor };
}

export function commentId(c: Comment): string {
  return text(c.id) || (typeof c.id === "number" ? String(c.id) : "");
}

export function commentBody(c: Comment): string {
  return text(c.body) || text(c.content);
}

export function commentParent(c: Comment): string {
  return text(c.parentId);
}

/** The author's user id, to tell one's own comments. */
export function authorId(c: Record<string, unknown>): string {
  return text(record(c.author)?.id) || text(c.authorId) || text(c.userId);
}

export function commentDeleted(c: Comment): boolean {
  return c.deleted === true || c.isDeleted === true;
}

export type Notice = Record<string, unknown>;

export function readNotices(reply: unknown): Notice[] {
  const r = record(reply);
  const raw = Array.isArray(reply) ? reply : Array.isArray(r?.items) ? (r?.items as unknown[]) : [];
  return raw.filter((n): n is Notice => record(n) !== null);
}

export function noticeText(n: Notice): string {
  return text(n.message) || text(n.body) || text(n.title) || text(n.content) || "알림";
}

export function noticeRead(n: Notice): boolean {
  return n.read === true || n.isRead === true || (typeof n.readAt === "string" && n.readAt !== "");
}

export function nickname(profile: unknown): string {
  const r = record(profile);
  return text(r?.publicNickname) || text(r?.nickname);
}

export { record as asRecord, text as asText };
