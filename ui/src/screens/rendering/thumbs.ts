// Thumbnails of the history canvas: asked of the core a few at a time and
// kept for the page's life (the core serves them from its cache). An image
// never changes under its id, so a session opened again shows its thumbnails
// at once.
import { signal, type ReadonlySignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { invoke } from "../../ipc";

const AT_ONCE = 3;

/** id -> data URL, or null once the thumbnail could not be had. */
export type Thumbs = ReadonlySignal<Record<string, string | null>>;

const thumbs = signal<Record<string, string | null>>({});
const asked = new Set<string>();
const queue: string[] = [];
let running = 0;

function pump() {
  while (running < AT_ONCE && queue.length) {
    const id = queue.shift()!;
    running++;
    invoke<string>("rendering_thumbnail", { id })
      .then(
        (url) => url,
        () => null,
      )
      .then((url) => {
        running--;
        thumbs.value = { ...thumbs.value, [id]: url };
        pump();
      });
  }
}

export function useThumbnails(ids: readonly string[]): Thumbs {
  useEffect(() => {
    const fresh = ids.filter((id) => !asked.has(id));
    for (const id of fresh) asked.add(id);
    // The panel shown now goes before what a left one still waits for.
    queue.unshift(...fresh);
    pump();
  }, [ids.join(" ")]);
  return thumbs;
}
