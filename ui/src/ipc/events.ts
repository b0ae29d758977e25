// Core events that change what the cache holds: each marks the keys it
// concerns stale, and every screen showing them reads them again. Started
// once, by the first screen that needs it.
import { listen } from "./index";
import { keys } from "./keys";
import { invalidate } from "./query";

let started = false;

/** Quiet time after a workshare server event before its project is read again. */
export const WORKSHARE_EVENT_QUIET_MS = 400;

export function startCacheEvents(): void {
  if (started) return;
  started = true;
  // CAD bridge
  listen("cad:connection-changed", () => void invalidate(keys.cadStatus));

  // Workshare and its canvas: a burst of a project's server events reads the
  // project and its canvas again once, the list, which shows when each
  // project last changed, and the bell: what happens in a project is what
  // the user is notified of.
  const projectQuiet = new Map<string, ReturnType<typeof setTimeout>>();
  listen<{ projectId?: unknown }>("workshare:event", (e) => {
    const id = e?.projectId;
    if (typeof id !== "string") return;
    clearTimeout(projectQuiet.get(id));
    projectQuiet.set(
      id,
      setTimeout(() => {
        projectQuiet.delete(id);
        void invalidate(keys.workshareProject(id), keys.workshareProjects, keys.canvasProject(id), keys.workshareNotifications);
      }, WORKSHARE_EVENT_QUIET_MS),
    );
  });

  // Rendering: the core sends no render progress; an upload, capture or
  // render reads its session's history again when it ends (screens/rendering/session.ts).

  // Agent: the step of a run's billed model call says credits were spent,
  // whatever the run comes to after it (a run refused later was still billed).
  listen<{ creditsCharged?: unknown }>("software-agent:step", (s) => {
    if (typeof s?.creditsCharged === "number" && s.creditsCharged > 0) void invalidate(keys.accountCredits);
  });
}
