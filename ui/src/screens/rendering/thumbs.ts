// Thumbnails of the history canvas: asked of the core a few at a time and
// kept for the screen's life (the core serves them from its cache).
import { useSignal, type Signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { invoke } from "../../ipc";

const AT_ONCE = 3;

/** id -> data URL, or null once the thumbnail could not be had. */
export type Thumbs = Signal<Record<string, string | null>>;

export function useThumbnails(ids: readonly string[]): Thumbs {
  const thumbs = useSignal<Record<string, string | null>>({});
  const asked = useRef(new Set<string>()).current;
  const queue = useRef<string[]>([]).current;
  const running = useRef(0);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const pump = () => {
    while (running.current < AT_ONCE && queue.length) {
      const id = queue.shift()!;
      running.current++;
      invoke<string>("rendering_thumbnail", { id })
        .then(
          (url) => url,
          () => null,
        )
        .then((url) => {
          running.current--;
          if (!alive.current) return;
          thumbs.value = { ...thumbs.value, [id]: url };
          pump();
        });
    }
  };

  useEffect(() => {
    for (const id of ids)
      if (!asked.has(id)) {
        asked.add(id);
        queue.push(id);
      }
    pump();
  }, [ids.join(" ")]);
  return thumbs;
}
