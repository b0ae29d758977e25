// Waits for the cache to settle: no reading or change on its way, and the
// screens drawn with what came. For "nothing else happens" checks, in place
// of a fixed sleep.
import { act } from "@testing-library/preact";
import { queryClient } from "../ipc/query";

const tick = () => new Promise<void>((r) => setTimeout(r, 0));

export async function settled(limitMs = 5000): Promise<void> {
  const until = Date.now() + limitMs;
  await act(async () => {
    // Two quiet turns in a row: an answer may start the next reading.
    let quiet = 0;
    while (quiet < 2) {
      await tick();
      quiet = queryClient.isFetching() === 0 && queryClient.isMutating() === 0 ? quiet + 1 : 0;
      if (Date.now() > until) throw new Error("the cache did not settle");
    }
  });
}
