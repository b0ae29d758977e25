import { invoke } from "../ipc";

/** The prefix of the core's picture references. */
export const PICTURE_REF = "vqpic:";

// The one rule by which the page reads a picture value: only what the core
// made. A reference ("vqpic:…") is asked of the core at the size it is drawn;
// an inline picture (data:image/…) is one the core wrote itself. A link, or
// anything else, is not drawn.
export function pagePicture(url: unknown): string | null {
  if (typeof url !== "string") return null;
  return url.startsWith(PICTURE_REF) || url.startsWith("data:image/") ? url : null;
}

export function isPictureRef(url: string | null | undefined): boolean {
  return typeof url === "string" && url.startsWith(PICTURE_REF);
}

// The largest side the core makes; asks above it get this.
const MAX_SIDE = 2048;
// Stills kept on the page, the newest asks: a list's thumbnails are a few KB
// each, a full view's a few hundred.
const KEPT = 100;
const kept = new Map<string, Promise<string>>();

/**
 * The core's still of a reference, at least `width` × `height` CSS pixels on
 * this screen (device pixels for its pixel ratio). One ask per reference and
 * size; a refusal rejects and is asked again only on a later draw.
 */
export function pictureFor(ref: string, width: number, height: number): Promise<string> {
  const ratio = typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  const side = (n: number) => Math.min(MAX_SIDE, Math.max(1, Math.ceil(n * ratio)));
  const w = side(width);
  const h = side(height);
  const key = `${ref}|${w}x${h}`;
  const hit = kept.get(key);
  if (hit) {
    kept.delete(key);
    kept.set(key, hit);
    return hit;
  }
  const asked = invoke<string>("picture_page", { ref, width: w, height: h }).then((got) => {
    if (typeof got !== "string" || !got.startsWith("data:image/")) throw new Error("no picture");
    return got;
  });
  kept.set(key, asked);
  asked.catch(() => kept.delete(key));
  while (kept.size > KEPT) kept.delete(kept.keys().next().value as string);
  return asked;
}

/** Forgets every kept still (tests). */
export function forgetPictures(): void {
  kept.clear();
}
