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

  // Rendering: the core sends no render progress; an upload, capture or
  // render reads its session's history again when it ends (screens/rendering/session.ts).

  // Agent
}
