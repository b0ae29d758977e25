// Developer mode: switched on in the settings screen (kept in this web view's
// storage) or for the whole run by VELQOR_DEVTOOLS=1.
import { computed, signal } from "@preact/signals";

const KEY = "velqor.developerMode";

function stored(): boolean {
  try {
    return localStorage.getItem(KEY) === "1";
  } catch {
    return false;
  }
}

/** Set by the environment; the settings screen cannot switch it off. */
export const devModeForced = signal(Boolean(typeof window !== "undefined" && window.__VELQOR__?.devtools));
export const devModeChosen = signal(stored());
export const devMode = computed(() => devModeForced.value || devModeChosen.value);

export function setDevMode(on: boolean): void {
  devModeChosen.value = on;
  try {
    if (on) localStorage.setItem(KEY, "1");
    else localStorage.removeItem(KEY);
  } catch {
    // Storage may be off; the choice then lasts for this run.
  }
}
