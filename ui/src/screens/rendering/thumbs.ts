// Thumbnails of the history canvas: readings kept for the page's life (an
// image never changes under its id, so a session opened again shows its
// thumbnails at once), asked of the core a few at a time.
import { useQueries } from "@tanstack/preact-query";
import { invoke } from "../../ipc";
import { inTurn, queryClient, type Lane } from "../../ipc/query";

/** A few at a time; the panel shown now goes before what a left one still waits for. */
const THUMBS: Lane = { atOnce: 3, newestFirst: true };

/** id -> data URL, or null once the thumbnail could not be had; absent while it is read. */
export type Thumbs = Record<string, string | null | undefined>;

/** Reads one thumbnail when its turn comes. */
function whenTurn(id: string): Promise<string | null> {
  return inTurn(THUMBS, () =>
    invoke<string>("rendering_thumbnail", { id }).then(
      (url) => url,
      () => null,
    ),
  );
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
