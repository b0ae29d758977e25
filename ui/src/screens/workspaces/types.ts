export interface Workspace {
  id: string;
  name: string;
  createdAt: string;
  updatedAt: string;
}

export interface WorkspaceNode {
  id: string;
  workspaceId: string;
  title: string;
  platform: string | null;
  bundlePath: string;
  posX: number;
  posY: number;
  createdAt: string;
  sidecarPath: string | null;
  sidecarPlatform: string | null;
}

export interface MigrationResult {
  project: { id?: string; name?: string } | null;
  migratedCount: number;
  failedCount: number;
  totalCount: number;
  errors: string[];
}

const NATIVE_EXTENSION: Record<string, string> = {
  revit: "json",
  autocad: "dwg",
  gstarcad: "dwg",
  zwcad: "dwg",
  sketchup: "skp",
  rhino: "3dm",
};

/** The file name offered in the save dialog for a node's native file. */
export function nativeFileName(n: WorkspaceNode): string {
  return `${n.title}.${NATIVE_EXTENSION[n.sidecarPlatform ?? ""] ?? "bin"}`;
}

export { when } from "../../components/format";
