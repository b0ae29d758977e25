// Recent work as the core lists it: render sessions (their newest image) and
// opened workshare projects, newest first.
import { useSignal, type Signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { isPictureRef, pictureFor } from "../../components/picture";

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

/** url -> data URL, or null once it could not be had; never asked twice. */
export type Fetched = Signal<Record<string, string | null>>;

/**
 * Remote pictures, one request at a time in the order the cards came into
 * view. A failure leaves the placeholder; nothing is retried.
 */
export function useRemotePictures(): { pictures: Fetched; want: (url: string) => void } {
  const pictures = useSignal<Record<string, string | null>>({});
  const asked = useRef(new Set<string>()).current;
  const queue = useRef<string[]>([]).current;
  const busy = useRef(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const pump = () => {
    if (busy.current || !queue.length) return;
    const url = queue.shift()!;
    busy.current = true;
    pictureFor(url, THUMB_W, THUMB_H)
      .then(
        (got) => got,
        () => null,
      )
      .then((got) => {
        busy.current = false;
        if (!alive.current) return;
        pictures.value = { ...pictures.value, [url]: got };
        pump();
      });
  };
  const want = (url: string) => {
    if (asked.has(url)) return;
    asked.add(url);
    queue.push(url);
    pump();
  };
  return { pictures, want };
}
