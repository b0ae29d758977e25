// The CAD bridge status, shared by the screens that pick a program: one
// reading in the cache, read again whenever a plug-in connects or leaves.
import { startCacheEvents } from "../ipc/events";
import { keys } from "../ipc/keys";
import { failureText, invalidate, queryClient, readCommand, useCoreQuery } from "../ipc/query";
import type { CadConnection, CadStatus } from "../ipc/types";

export const PLATFORMS: readonly (readonly [string, string])[] = [
  ["autocad", "AutoCAD"],
  ["revit", "Revit"],
  ["rhino", "Rhino"],
  ["sketchup", "SketchUp"],
  ["zwcad", "ZWCAD"],
  ["gstarcad", "GstarCAD"],
];

export const PLATFORM_ICONS: Record<string, string> = {
  revit: "/icons/revit.svg",
  rhino: "/icons/rhino.svg",
  autocad: "/icons/autocad.svg",
  sketchup: "/icons/sketchup.svg",
};

export function platformLabel(p: string | null | undefined): string {
  return PLATFORMS.find(([k]) => k === p)?.[1] ?? (p || "알 수 없음");
}

const cadStatusQuery = { queryKey: keys.cadStatus, queryFn: readCommand<CadStatus>("cad_get_status") };

export interface CadState {
  /** The last status read ({} before the first answer). */
  status: CadStatus;
  /** The newest reading's failure text; empty when it was read. */
  error: string;
  /** Whether a reading has ended, answered or failed. */
  loaded: boolean;
}

const NONE: CadStatus = {};

/** The bridge status as the calling component shows it. */
export function useCadStatus(): CadState {
  startCacheEvents();
  const q = useCoreQuery(cadStatusQuery);
  return { status: q.data ?? NONE, error: failureText(q), loaded: q.isFetched };
}

/** The status as last read, for an action taken now (not for drawing). */
export function cadStatusNow(): CadStatus {
  return queryClient.getQueryData<CadStatus>(keys.cadStatus) ?? NONE;
}

/** Reads the status again (a "새로 고침" press, and an action that looks it up while nothing shows it). */
export async function refreshCad(): Promise<void> {
  // Shown: read again there, in place of a reading on its way.
  if (queryClient.getQueryCache().find({ queryKey: keys.cadStatus, exact: true })?.isActive()) await invalidate(keys.cadStatus);
  else await queryClient.fetchQuery({ ...cadStatusQuery, staleTime: 0 }).catch(() => undefined);
}

/** The first connected program, in list order. */
export function firstConnected(s: CadStatus): string | undefined {
  return PLATFORMS.find(([k]) => s[k]?.connected)?.[0];
}

export function connectionLabel(c: CadConnection): string {
  return [c.documentName, c.cadVersion].filter((v) => v).join(" · ") || c.clientId;
}
