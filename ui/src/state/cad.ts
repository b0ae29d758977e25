// The CAD bridge status, shared by the screens that pick a program: read at
// first use, read again whenever a plug-in connects or leaves.
import { signal } from "@preact/signals";
import { errorText, invoke, listen } from "../ipc";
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

export const cadStatus = signal<CadStatus>({});
export const cadError = signal("");
export const cadLoaded = signal(false);

let started = false;
let asked = 0;

export async function refreshCad(): Promise<void> {
  const mine = ++asked;
  try {
    const s = await invoke<CadStatus>("cad_get_status");
    if (mine !== asked) return;
    cadStatus.value = s;
    cadError.value = "";
  } catch (e) {
    if (mine !== asked) return;
    cadError.value = errorText(e);
  } finally {
    if (mine === asked) cadLoaded.value = true;
  }
}

export function startCad(): void {
  if (started) return;
  started = true;
  listen("cad:connection-changed", () => void refreshCad());
  void refreshCad();
}

/** The first connected program, in list order. */
export function firstConnected(s: CadStatus): string | undefined {
  return PLATFORMS.find(([k]) => s[k]?.connected)?.[0];
}

export function connectionLabel(c: CadConnection): string {
  return [c.documentName, c.cadVersion].filter((v) => v).join(" · ") || c.clientId;
}
