// Thumbnails of the history canvas: readings kept for the page's life (an
// image never changes under its id, so a session opened again shows its
// thumbnails at once), asked of the core a few at a time. A failure is no
// answer about the image (its file may still have been being written, the
// machine busy): it is not kept, and is asked again when its card is shown
// again, its session opened again or the screen shown again; never in a loop.
import { useQueries } from "@tanstack/preact-query";
import { inTurn, invalidate, queryClient, reading, type Lane } from "../../ipc/query";
import { useShownAgain } from "../../state/nav";

/** A few at a time; the panel shown now goes before what a left one still waits for. */
const THUMBS: Lane = { atOnce: 3, newestFirst: true };

/** id -> data URL, or null once the thumbnail could not be had; absent while it is read. */
export type Thumbs = Record<string, string | null | undefined>;

export const thumbnailKey = (id: string) => ["rendering", "image", id, "thumbnail"] as const;
const THUMBNAILS = ["rendering", "image"] as const;

export function useThumbnails(ids: readonly string[]): Thumbs {
  useShownAgain("rendering", () => {
    const failed = queryClient.getQueryCache().findAll({ queryKey: THUMBNAILS, predicate: (q) => q.state.status === "error" });
    if (failed.length) void invalidate(...failed.map((q) => q.queryKey));
  });
  return useQueries(
    {
      queries: ids.map((id) => ({
        queryKey: thumbnailKey(id),
        // Read when its turn comes.
        queryFn: reading<string>((core) => inTurn(THUMBS, () => core.invoke<string>("rendering_thumbnail", { id }))),
        // A thumbnail had stays; a failure has no data, so a card built
        // again asks anew.
        staleTime: Infinity,
        gcTime: Infinity,
      })),
      combine: (results) =>
        Object.fromEntries(ids.map((id, i) => [id, results[i].isError && !results[i].isFetching ? null : results[i].data])) as Thumbs,
    },
    queryClient,
  );
}
