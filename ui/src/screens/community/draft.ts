// A post draft as the editor holds it, and the arguments of
// community_post_create / community_post_update made from it. The core checks
// and cleans every field; the editor only previews the tags the way the core
// will send them.
import { BOARDS, asRecord, asText, postBody, type Post } from "./types";

export const POST_BOARDS = BOARDS.filter(([id]) => id !== "all").map(([value, label]) => ({ value, label }));

export const CAD_CATEGORIES = [
  { value: "", label: "선택 안 함" },
  { value: "free", label: "자유" },
  { value: "jobs", label: "취업" },
  { value: "autocad", label: "AutoCAD" },
  { value: "rhino", label: "Rhino" },
  { value: "sketchup", label: "SketchUp" },
  { value: "revit", label: "Revit" },
] as const;

export const SHARE_TYPES: readonly [string, string][] = [
  ["general", "일반"],
  ["rendering_prompt", "렌더링 프롬프트"],
  ["modeling_asset", "모델링 에셋"],
];

export const ATTACHMENT_TYPES = [
  { value: "image", label: "이미지" },
  { value: "file", label: "파일" },
  { value: "link", label: "링크" },
] as const;

// A stored picture the page may not draw (an http link, a data URL past the
// pixel bound, …) comes as the core's kept reference: never drawn, and an
// edit that leaves it alone sends it back for the core to give back as stored.
const KEPT_PICTURE = /^vqkeep:[0-9a-f]{32}$/u;

/** Whether a picture value is a stored picture the editor cannot show. */
export function isKeptPicture(url: string): boolean {
  return KEPT_PICTURE.test(url);
}

export const MAX_TAGS = 8;
const MAX_TAG_LENGTH = 24;

export interface DraftAttachment {
  type: string;
  url: string;
  label: string;
  /** Kept from the post as it was, so an edit does not lose them. */
  mimeType?: string;
  sizeBytes?: number;
  /** A local address of a file uploaded from this editor, for its preview; never sent. */
  preview?: string;
}

export interface Draft {
  boardId: string;
  title: string;
  body: string;
  /** The tags as typed, separated by blanks or commas. */
  tags: string;
  cadCategory: string;
  shareType: string;
  imageUrl: string;
  fileUrl: string;
  linkUrl: string;
  attachments: DraftAttachment[];
}

export function emptyDraft(boardId = "free"): Draft {
  return {
    boardId: POST_BOARDS.some((b) => b.value === boardId) ? boardId : "free",
    title: "",
    body: "",
    tags: "",
    cadCategory: "",
    shareType: "general",
    imageUrl: "",
    fileUrl: "",
    linkUrl: "",
    attachments: [],
  };
}

/** The typed tag text split into the tags handed to the core. */
export function splitTags(text: string): string[] {
  return text.split(/[\s,]+/u).filter((t) => t !== "");
}

const TAG_CHAR = /^[\p{Alphabetic}\p{N}_-]$/u;

/** The tags as the core sends them: "#" off, letters, digits, "-" and "_" kept, 24 long, no exact repeats, 8 at most. */
export function normalizeTags(given: readonly string[]): string[] {
  const out: string[] = [];
  for (const raw of given) {
    if (out.length === MAX_TAGS) break;
    const kept = [...raw.trim().replace(/^#+/u, "")].filter((c) => TAG_CHAR.test(c)).slice(0, MAX_TAG_LENGTH);
    const tag = kept.join("");
    if (tag && !out.includes(tag)) out.push(tag);
  }
  return out;
}

/** The chips of the typed tag text: what the core will send. */
export function previewTags(text: string): string[] {
  return normalizeTags(splitTags(text));
}

// The attachments of a post without the entries the core made of its image,
// file and link addresses: it makes them again from the address fields, so
// clearing a field removes its entry too.
function attachmentsOf(p: Post): DraftAttachment[] {
  if (!Array.isArray(p.attachments)) return [];
  const links: Record<string, string> = { image: asText(p.imageUrl), file: asText(p.fileUrl), link: asText(p.linkUrl) };
  const out: DraftAttachment[] = [];
  for (const a of p.attachments) {
    const r = asRecord(a);
    if (!r || !asText(r.url)) continue;
    const type = asText(r.type);
    if (links[type] && links[type] === asText(r.url) && asText(r.label) === type) continue;
    const item: DraftAttachment = { type: asText(r.type) || "file", url: asText(r.url), label: asText(r.label) };
    if (asText(r.mimeType)) item.mimeType = asText(r.mimeType);
    if (typeof r.sizeBytes === "number" && Number.isInteger(r.sizeBytes)) item.sizeBytes = r.sizeBytes;
    out.push(item);
  }
  return out;
}

/** The editor's fields filled from a post, for "수정". */
export function draftFromPost(p: Post): Draft {
  const tags = Array.isArray(p.tags) ? p.tags.filter((t): t is string => typeof t === "string") : [];
  const category = asText(p.cadCategory);
  const share = asText(p.shareType);
  return {
    ...emptyDraft(asText(p.boardId)),
    title: asText(p.title),
    body: postBody(p),
    tags: tags.join(" "),
    cadCategory: CAD_CATEGORIES.some((c) => c.value === category) ? category : "",
    shareType: SHARE_TYPES.some(([v]) => v === share) ? share : "general",
    imageUrl: asText(p.imageUrl),
    fileUrl: asText(p.fileUrl),
    linkUrl: asText(p.linkUrl),
    attachments: attachmentsOf(p),
  };
}

/** The command arguments of a draft: the whole draft, blank optional fields left out. */
export function draftArgs(d: Draft): Record<string, unknown> {
  const args: Record<string, unknown> = {
    boardId: d.boardId,
    title: d.title,
    body: d.body,
    tags: splitTags(d.tags),
    shareType: d.shareType,
    attachments: d.attachments.map((a) => {
      const item: Record<string, unknown> = { type: a.type, url: a.url };
      if (a.label.trim()) item.label = a.label;
      if (a.mimeType !== undefined) item.mimeType = a.mimeType;
      if (a.sizeBytes !== undefined) item.sizeBytes = a.sizeBytes;
      return item;
    }),
  };
  if (d.cadCategory) args.cadCategory = d.cadCategory;
  if (d.imageUrl.trim()) args.imageUrl = d.imageUrl;
  if (d.fileUrl.trim()) args.fileUrl = d.fileUrl;
  if (d.linkUrl.trim()) args.linkUrl = d.linkUrl;
  return args;
}
