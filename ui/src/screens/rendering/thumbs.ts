// Thumbnails of the history canvas: readings kept for the page's life (an
// image never changes under its id, so a session opened again shows its
// thumbnails at once), asked of the core a few at a time.
import { useQueries } from "@tanstack/preact-query";
import { invoke } from "../../ipc";
import { queryClient } from "../../ipc/query";

const AT_ONCE = 3;

/** id -> data URL, or null once the thumbnail could not be had; absent while it is read. */
export type Thumbs = Record<string, string | null | undefined>;

const waiting: (() => void)[] = [];
let running = 0;

function pump() {
  while (running < AT_ONCE && waiting.length) {
    running++;
    waiting.shift()!();
  }
}

/** Reads one thumbnail when its turn comes: the panel shown now goes before what a left one still waits for. */
function whenTurn(id: string): Promise<string | null> {
  return new Promise<string | null>((resolve) => {
    waiting.unshift(() =>
      invoke<string>("rendering_thumbnail", { id })
        .then(
          (url) => url,
          () => null,
        )
        .then((url) => {
          running--;
          resolve(url);
          pump();
        }),
    );
    pump();
  });
}

export const thumbnailKey = (id: string) => ["rendering", "image", id, "thumbnail"] as const;

export function useThumbnails(ids: readonly string[]): Thumbs {
  return useQueries(
    {
      queries: ids.map((id) => ({
        queryKey: thumbnailKey(id),
        queryFn: () => whenTurn(id),
        staleTime: Infinity,
        gcTime: Infinity,
      })),
      combine: (results) => Object.fromEntries(ids.map((id, i) => [id, results[i].data])) as Thumbs,
    },
    queryClient,
  );
}
