// Which screen is open, and which item another screen asked it to show. The
// screens import this, so it knows none of them: the frame shows the first
// screen in place of an id it does not know or may not show.
import { computed, signal, useSignalEffect, type ReadonlySignal } from "@preact/signals";
import { useRef } from "preact/hooks";
import { selection } from "./selection";

/** The screen the studio opens on. */
export const FIRST_SCREEN = "recent";

/**
 * The screen shown, as a selection: navigation chooses it, and an answer
 * that would take the user to another screen does so only while they have
 * gone nowhere since asking (take `shownScreen.now()` before awaiting,
 * `follow` after).
 */
export const shownScreen = selection<string>(FIRST_SCREEN);

export const currentScreen: ReadonlySignal<string> = computed(() => shownScreen.value.value ?? FIRST_SCREEN);

export function navigate(id: string): void {
  shownScreen.choose(id);
}

export interface OpenRequest {
  screen: string;
  /** The item the screen opens: a render history item, a workshare project. */
  id: string;
  /** Its name as the asking screen knew it, for messages. */
  name: string;
}

/** Screens stay mounted, so a request waits here until its screen takes it. */
export const openRequest = signal<OpenRequest | null>(null);

export function openOn(screen: string, id: string, name = ""): void {
  openRequest.value = { screen, id, name };
  navigate(screen);
}

/** The request for this screen, taken once; read inside an effect so it runs again on a new one. */
export function takeOpenRequest(screen: string): OpenRequest | null {
  const r = openRequest.value;
  if (!r || r.screen !== screen) return null;
  openRequest.value = null;
  return r;
}

/**
 * Calls `fn` each time screen `id` is shown again while the calling
 * component stays mounted (not when it mounts): for readings a screen takes
 * afresh whenever the user comes back to it.
 */
export function useShownAgain(id: string, fn: () => void): void {
  const was = useRef(currentScreen.peek() === id);
  const latest = useRef(fn);
  latest.current = fn;
  useSignalEffect(() => {
    const now = currentScreen.value === id;
    if (now && !was.current) latest.current();
    was.current = now;
  });
}
