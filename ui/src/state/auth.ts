// The signed-in user, shared by every screen: read once, then kept current by
// "auth:state-changed".
import { effect, signal } from "@preact/signals";
import { toast } from "../components/Toast";
import { errorText, invoke, listen } from "../ipc";
import { ownCache } from "../ipc/query";
import type { AuthState } from "../ipc/types";

/** undefined until the first answer arrives. */
export const auth = signal<AuthState | undefined>(undefined);
export const authError = signal("");

let started = false;

// Who the cache's readings belong to: another account (or none) starts afresh.
effect(() => {
  const s = auth.value;
  if (s !== undefined) ownCache(s.loggedIn ? (s.id ?? "") : null);
});

// A notice comes with the sign-in state (the answer and the event may both
// carry it): shown once.
const told = new Set<string>();
function tell(s: AuthState | undefined): void {
  const notice = s?.loggedIn ? s.notice : undefined;
  if (typeof notice !== "string" || notice === "") return;
  const key = `${s?.id ?? ""}\n${notice}`;
  if (told.has(key)) return;
  told.add(key);
  toast(notice, "success", 8000);
}

export function startAuth(): void {
  if (started) return;
  started = true;
  let heard = false;
  listen<AuthState>("auth:state-changed", (s) => {
    heard = true;
    auth.value = s;
    tell(s);
  });
  invoke<AuthState>("auth_state").then(
    (s) => {
      tell(s);
      // An event that came in meanwhile is newer than this answer.
      if (!heard) auth.value = s;
    },
    (e) => {
      authError.value = errorText(e);
      if (!heard) auth.value = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
    },
  );
}

/**
 * Asks the core to reach the back end now while the account is known
 * offline; the state that follows (still offline, back, or signed out after a
 * refusal). The event says the same, and one that came in meanwhile is newer.
 */
export async function reconnect(): Promise<AuthState> {
  const s = await invoke<AuthState>("auth_reconnect");
  if (auth.value?.offline) auth.value = s;
  return s;
}
