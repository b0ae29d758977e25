// Files dropped from the file manager: the shell sends each drop once, as
// "window:file-drop" {paths, x, y}, to the listeners it has at that moment.
// One listener, started with the page, hands every drop to the drop targets
// on the page when it comes. A target joins in the commit that puts it on
// the page: a listener of its own would be registered in the shell only
// after that frame is painted and a round trip, so a drop aimed at a target
// just shown (later still on a busy machine) would be lost.
import { useLayoutEffect, useRef } from "preact/hooks";
import { listen } from "./index";

const FILE_DROP_EVENT = "window:file-drop";

type Target = (payload: unknown) => void;

const targets = new Set<Target>();
let started = false;

/** Listens to the shell's file drops for the page's whole life (once). */
export function startFileDrops(): void {
  if (started) return;
  started = true;
  listen(FILE_DROP_EVENT, (payload) => {
    for (const t of [...targets]) t(payload);
  });
}

/** Hears the shell's file drops while the component is on the page; the newest `fn` is called. */
export function useFileDrops(fn: (payload: unknown) => void): void {
  startFileDrops();
  const latest = useRef(fn);
  latest.current = fn;
  useLayoutEffect(() => {
    const target: Target = (p) => latest.current(p);
    targets.add(target);
    return () => void targets.delete(target);
  }, []);
}
