// What the core reports about the CAD programs on this machine and their
// plug-in, and what a launch answers.
import { platformLabel } from "../../state/cad";

/** One platform of the plug-in scan; every version list is a subset of `cadVersions`. */
export interface PluginScanEntry {
  platform: string;
  cadVersions: string[];
  pluginInstalledVersions: string[];
  pluginUpdateRequiredVersions: string[];
}

export interface CadLaunchResult {
  platform: string;
  version: string;
}

/** The programs the launch offers, in the order the user picks from. */
export const LAUNCH_PLATFORMS = ["revit", "rhino", "autocad", "sketchup", "zwcad", "gstarcad"] as const;

export type PluginState = "installed" | "update" | "missing";

export const STATE_TEXT: Record<PluginState, string> = {
  installed: "플러그인 설치됨",
  update: "업데이트 필요",
  missing: "미설치",
};

/** The plug-in's state for one installed CAD version. */
export function pluginState(e: PluginScanEntry, version: string): PluginState {
  if (e.pluginUpdateRequiredVersions.includes(version)) return "update";
  return e.pluginInstalledVersions.includes(version) ? "installed" : "missing";
}

export function launchedText(r: CadLaunchResult): string {
  return `${platformLabel(r.platform)} ${r.version} 실행을 요청했습니다`;
}
