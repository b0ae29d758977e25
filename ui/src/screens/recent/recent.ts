// Recent work as the core lists it: render sessions (their newest image) and
// opened workshare projects, newest first.
import { isPictureRef, pictureQuery } from "../../components/picture";
import { inTurn, reading, type Lane } from "../../ipc/query";

export const PAGE = 24;
export const MAX = 100;

export interface RecentProject {
  id: string;
  name: string;
  mode: "render" | "workshare";
  thumbnailUrl: string | null;
  lastOpenedAt: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** One entry; null for anything the list cannot show. */
export function readRecent(item: unknown): RecentProject | null {
  if (!isObject(item) || typeof item.id !== "string") return null;
  const mode = item.mode;
  if (mode !== "render" && mode !== "workshare") return null;
  return {
    id: item.id,
    name: typeof item.name === "string" ? item.name : "",
    mode,
    thumbnailUrl: typeof item.thumbnailUrl === "string" && item.thumbnailUrl ? item.thumbnailUrl : null,
    lastOpenedAt: typeof item.lastOpenedAt === "string" ? item.lastOpenedAt : "",
  };
}

export function readRecents(answer: unknown): RecentProject[] {
  return Array.isArray(answer) ? answer.map(readRecent).filter((p): p is RecentProject => p !== null) : [];
}

/** The part after "render:" or "workshare:". */
export function recentKey(id: string): string {
  const i = id.indexOf(":");
  return i < 0 ? id : id.slice(i + 1);
}

/**
 * How a card gets its picture: an inline picture the core made; a reference
 * the core stands for (`picture_page`); a project's remote thumbnail, which
 * only the core fetches (`projects_thumbnail`); or none. The link itself is
 * never drawn.
 */
export function pictureSource(p: RecentProject): "inline" | "ref" | "link" | "none" {
  const url = p.thumbnailUrl;
  if (!url) return "none";
  if (isPictureRef(url)) return "ref";
  if (url.startsWith("data:image/")) return "inline";
  return p.mode === "workshare" && url.startsWith("https://") ? "link" : "none";
}

// The card's picture box in CSS pixels (16:10 across a card).
const THUMB_W = 320;
const THUMB_H = 200;

/** One picture at a time, in the order the cards came into view. */
const PICTURES: Lane = { atOnce: 1 };

/** The core's still of a project's remote thumbnail, keyed by its address. */
const thumbnailKey = (url: string) => ["projects", "thumbnail", url] as const;

/**
 * The reading of a card's picture, by its reference or its project's remote
 * address: a refusal leaves the placeholder (null) and is not asked again; a
 * reading stopped because its card went away is asked again when the card
 * comes back.
 */
export function cardPicture(url: string) {
  const ref = isPictureRef(url) ? pictureQuery(url, THUMB_W, THUMB_H) : null;
  return {
    queryKey: ref ? ref.queryKey : thumbnailKey(url),
    queryFn: reading((core, context): Promise<string | null> => {
      const { signal } = context;
      const fetch = () => (ref ? ref.queryFn(context) : core.invoke<string>("projects_thumbnail", { url }, { signal }));
      // One whose card went away while it waited is not asked.
      return inTurn(PICTURES, () => (signal.aborted ? Promise.reject(signal.reason) : fetch())).then(
        (got) => (typeof got === "string" && got.startsWith("data:image/") ? got : null),
        (e: unknown) => {
          if (signal.aborted) throw e;
          return null;
        },
      );
    }),
    // The core's still of an address or a reference does not change.
    staleTime: Infinity,
  };
}
