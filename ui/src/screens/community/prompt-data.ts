// The shared-prompt gallery's choices and the reading of its records. The
// core passes the back end's replies through (only media addresses are made
// absolute), so every member is read defensively.
import { asRecord, asText } from "./types";

export const PROMPT_CATEGORIES: readonly [string, string][] = [
  ["rendering", "렌더링"],
  ["modeling", "모델링"],
];

export const PROMPT_SORTS = [
  { value: "latest", label: "최신순" },
  { value: "popular", label: "인기순" },
  { value: "most-saved", label: "저장 많은 순" },
] as const;

export const SOURCE_LANGUAGES = [
  { value: "", label: "선택 안 함" },
  { value: "ko", label: "한국어" },
  { value: "en", label: "English" },
  { value: "zh", label: "中文" },
] as const;

/** One page of the gallery. */
export const PROMPT_PAGE = 24;

export const OFFLINE_NOTICE = "오프라인 — 저장된 목록을 보여 줍니다";

export type Prompt = Record<string, unknown>;

export interface PromptPage {
  items: Prompt[];
  /** How many entries the page held: the next page starts after them. */
  count: number;
  more: boolean;
}

function count(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** A list reply (or a cached one): its prompts and whether more follow. */
export function readPromptPage(reply: unknown, offset: number): PromptPage {
  const r = asRecord(reply);
  const raw = Array.isArray(reply) ? reply : Array.isArray(r?.items) ? (r?.items as unknown[]) : [];
  const items = raw.filter((p): p is Prompt => asRecord(p) !== null);
  const total = count(r?.total) ?? count(r?.totalCount);
  let more: boolean;
  if (typeof r?.hasMore === "boolean") more = r.hasMore;
  else if (total !== null) more = offset + raw.length < total;
  else more = raw.length >= PROMPT_PAGE;
  return { items, count: raw.length, more };
}

export function promptId(p: Prompt): string {
  return asText(p.id) || (typeof p.id === "number" ? String(p.id) : "");
}

export function promptTitle(p: Prompt): string {
  return asText(p.title) || "(제목 없음)";
}

/** The prompt text itself. */
export function promptText(p: Prompt): string {
  return asText(p.content) || asText(p.prompt) || asText(p.promptText);
}

/** The author of a prompt or of a comment on one. */
export function promptAuthor(p: Record<string, unknown>): string {
  const u = asRecord(p.user) ?? asRecord(p.author);
  return asText(u?.nickname) || asText(u?.publicNickname) || asText(u?.name) || asText(p.authorName) || "익명";
}

export function promptImage(p: Prompt): string {
  return asText(p.imageUrl) || asText(p.thumbnailUrl);
}

export function categoryLabel(v: unknown): string {
  return PROMPT_CATEGORIES.find(([k]) => k === v)?.[1] ?? "";
}

export function promptTags(p: Prompt): string[] {
  if (Array.isArray(p.tags)) return p.tags.filter((t): t is string => typeof t === "string" && t.trim() !== "");
  return asText(p.tags)
    .split(",")
    .map((t) => t.trim())
    .filter(Boolean);
}

/** "좋아요 3 · 저장 5 · 댓글 1", from the counts the record carries. */
export function promptCounts(p: Prompt): string {
  const parts: string[] = [];
  const likes = count(p.likeCount) ?? count(p.likes);
  const saves = count(p.saveCount) ?? count(p.savedCount) ?? count(p.saves);
  const comments = count(p.commentCount) ?? count(p.comments);
  if (likes !== null) parts.push(`좋아요 ${likes}`);
  if (saves !== null) parts.push(`저장 ${saves}`);
  if (comments !== null) parts.push(`댓글 ${comments}`);
  return parts.join(" · ");
}

/** A translation reply, in whichever shape it comes. */
export function readPromptTranslation(reply: unknown): { title: string; description: string; content: string } {
  const r = asRecord(reply);
  const inner = asRecord(r?.translation) ?? r;
  return {
    title: asText(inner?.title) || asText(inner?.translatedTitle),
    description: asText(inner?.description) || asText(inner?.translatedDescription),
    content: asText(inner?.content) || asText(inner?.prompt) || asText(inner?.translatedContent),
  };
}

/** Tags typed as one line: split at commas, blanks dropped. */
export function splitPromptTags(line: string): string[] {
  return line
    .split(",")
    .map((t) => t.trim())
    .filter(Boolean);
}
