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

/** The plug-in installers on the back end's download page, for installing by hand. */
export const PLUGIN_DOWNLOAD_PATH = "/tools/downloads/velqor-cad-plugins";

/** The programs the launch offers, in the order the user picks from. */
export const LAUNCH_PLATFORMS = ["revit", "rhino", "autocad", "sketchup", "zwcad", "gstarcad"] as const;

/** What one plug-in install answers: the labels installed and each failure. */
export interface PluginInstallResult {
  platform: string;
  installedTargets: string[];
  errors: string[];
}

/**
 * The install the row offers: an update when a version's plug-in is older
 * than the published one, an install when a version has none, else nothing.
 */
export function installAction(e: PluginScanEntry): "설치" | "업데이트" | null {
  if (e.pluginUpdateRequiredVersions.length) return "업데이트";
  return e.cadVersions.some((v) => !e.pluginInstalledVersions.includes(v)) ? "설치" : null;
}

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
