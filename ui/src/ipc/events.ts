// Core events that change what the cache holds: each marks the keys it
// concerns stale, and every screen showing them reads them again. Started
// once, by the first screen that needs it.
import { listen } from "./index";
import { keys } from "./keys";
import { invalidate } from "./query";

let started = false;

export function startCacheEvents(): void {
  if (started) return;
  started = true;
  // CAD bridge
  listen("cad:connection-changed", () => void invalidate(keys.cadStatus));

  // Workshare
  listen<{ projectId?: unknown }>("workshare:event", (e) => {
    if (typeof e?.projectId === "string") void invalidate(keys.workshareProject(e.projectId));
  });

  // Canvas: a burst of a project's server events reads its canvas once,
  // after this quiet time.
  const CANVAS_QUIET_MS = 400;
  const quiet = new Map<string, ReturnType<typeof setTimeout>>();
  listen<{ projectId?: unknown }>("workshare:event", (e) => {
    const id = e?.projectId;
    if (typeof id !== "string") return;
    clearTimeout(quiet.get(id));
    quiet.set(
      id,
      setTimeout(() => {
        quiet.delete(id);
        void invalidate(keys.canvasProject(id));
      }, CANVAS_QUIET_MS),
    );
  });

  // Rendering

  // Agent
}
