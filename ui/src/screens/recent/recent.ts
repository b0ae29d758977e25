// Recent work as the core lists it: render sessions (their newest image) and
// opened workshare projects, newest first.
import { useSignal } from "@preact/signals";
import { useQueries } from "@tanstack/preact-query";
import { isPictureRef, pictureQuery } from "../../components/picture";
import { queryClient } from "../../ipc/query";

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

/** How a card gets its picture: an inline picture the core made, asked of the core by its reference, or none. */
export function pictureSource(p: RecentProject): "inline" | "fetch" | "none" {
  const url = p.thumbnailUrl;
  if (!url) return "none";
  if (isPictureRef(url)) return "fetch";
  return url.startsWith("data:image/") ? "inline" : "none";
}

// The card's picture box in CSS pixels (16:10 across a card).
const THUMB_W = 320;
const THUMB_H = 200;

/** url -> data URL, or null once it could not be had; absent until read. */
export type Fetched = Record<string, string | null | undefined>;

// One picture at a time, in the order the cards came into view.
let line: Promise<unknown> = Promise.resolve();
function inTurn<T>(work: () => Promise<T>): Promise<T> {
  const run = line.then(work);
  line = run.catch(() => undefined);
  return run;
}

/** A card's picture asked of the core: a failure leaves the placeholder, and nothing is asked twice. */
const cardPicture = (ref: string) => {
  const q = pictureQuery(ref, THUMB_W, THUMB_H);
  return { ...q, queryFn: (c: { signal: AbortSignal }) => inTurn(() => q.queryFn(c).catch(() => null)) };
};

/** The cards' pictures, each read once its card came into view (`want`). */
export function useRemotePictures(): { pictures: Fetched; want: (url: string) => void } {
  const wanted = useSignal<string[]>([]);
  const urls = wanted.value;
  const pictures = useQueries({ queries: urls.map(cardPicture), combine: (rs) => Object.fromEntries(urls.map((u, i) => [u, rs[i].data])) as Fetched }, queryClient);
  const want = (url: string) => {
    if (!wanted.peek().includes(url)) wanted.value = [...wanted.peek(), url];
  };
  return { pictures, want };
}
