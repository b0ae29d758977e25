// Live updates of the opened project: the core follows it while it is open
// (and not after a sign-out), and a badge shows the connection. A server
// event of the project marks everything read of it stale in the cache
// (ipc/events.ts), so every reading of it shown is read again (several
// events in a row count once).
import { useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { listen } from "../../ipc";
import { WORKSHARE_EVENT_QUIET_MS, startCacheEvents } from "../../ipc/events";
import { accountStore, runChange } from "../../ipc/query";
import type { AuthState } from "../../ipc/types";

export type RealtimeStatus = "connecting" | "connected" | "reconnecting" | "stopped";

const LABELS: Record<RealtimeStatus, string> = {
  connecting: "연결 중",
  connected: "연결됨",
  reconnecting: "재연결 중",
  stopped: "중지됨",
};

/** Quiet time after a server event before what it concerns is read again. */
export const REFETCH_DELAY_MS = WORKSHARE_EVENT_QUIET_MS;

export interface Realtime {
  status: Signal<RealtimeStatus | null>;
}

// Screens that follow each project for the signed-in account: the core is
// asked to start with the first and to stop after the last, so one screen
// leaving does not cut another off. A sign-out stops them in the core.
const followers = accountStore(() => new Map<string, number>());

function follow(projectId: string, on: boolean): void {
  const counts = followers();
  const n = (counts.get(projectId) ?? 0) + (on ? 1 : -1);
  if (n > 0) counts.set(projectId, n);
  else counts.delete(projectId);
  if ((on && n === 1) || (!on && n === 0))
    void runChange(
      {
        // Each start and stop goes, in the order asked; quiet when refused.
        item: ["workshare", "realtime", projectId],
        everyPress: true,
        keepRefusal: false,
        run: (command: string, core) => core.invoke(command, { projectId }),
      },
      on ? "workshare_realtime_start" : "workshare_realtime_stop",
    ).catch(() => undefined);
}

export function useRealtime(projectId: string | null): Realtime {
  const status = useSignal<RealtimeStatus | null>(null);
  startCacheEvents();
  useEffect(() => {
    status.value = null;
    if (!projectId) return;
    let following = false;
    const followIt = (on: boolean) => {
      if (following === on) return;
      following = on;
      follow(projectId, on);
    };
    const offs = [
      listen<{ projectId?: unknown; status?: unknown }>("workshare:realtime-status", (p) => {
        if (p?.projectId === projectId && typeof p.status === "string" && p.status in LABELS)
          status.value = p.status as RealtimeStatus;
      }),
      listen<AuthState>("auth:state-changed", (s) => followIt(s?.loggedIn === true)),
    ];
    followIt(true);
    return () => {
      for (const off of offs) off();
      followIt(false);
    };
  }, [projectId]);
  return { status };
}

export function RealtimeBadge({ status }: { status: RealtimeStatus | null }) {
  if (!status) return null;
  return (
    <span class={`badge${status === "connected" ? " badge-on" : ""}`} role="status" aria-label="실시간 연결">
      {LABELS[status]}
    </span>
  );
}
