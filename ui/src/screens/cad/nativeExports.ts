// The native exports made from the CAD screen: the core hands out a free path
// in its native-export folder and keeps manifests there, but no command lists
// the folder, so the page remembers what it exported. The commands are the
// panel's changes: each helper takes the change's core.
import type { Core } from "../../ipc/query";

export interface ExportPath {
  path: string;
  manifestPath: string;
  dir: string;
  fileName: string;
  manifestFileName: string;
}

export interface NativeExport {
  fileName: string;
  path: string;
  platform: string;
  documentName: string;
  exportedAt: string;
}

export interface Deletion {
  requested: number;
  deleted: { fileName: string; manifestFileName: string; nativeDeleted: boolean; manifestDeleted: boolean }[];
  missing: string[];
}

export interface ImportTarget {
  targetPlatform: string;
  targetLayer?: string;
  targetTag?: string;
  targetDocumentName?: string;
}

const STORAGE_KEY = "velqor.nativeExports";
const KEEP = 200;

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function readExports(raw: string | null): NativeExport[] {
  let v: unknown;
  try {
    v = JSON.parse(raw ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  const out: NativeExport[] = [];
  for (const e of v) {
    if (!isObject(e) || !str(e.fileName)) continue;
    out.push({
      fileName: str(e.fileName),
      path: str(e.path),
      platform: str(e.platform),
      documentName: str(e.documentName),
      exportedAt: str(e.exportedAt),
    });
  }
  return out;
}

export function loadExports(): NativeExport[] {
  try {
    return readExports(localStorage.getItem(STORAGE_KEY));
  } catch {
    return [];
  }
}

export function storeExports(list: readonly NativeExport[]): void {
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(list.slice(0, KEEP)));
  } catch {
    // A full or closed storage only loses the list, not the files.
  }
}

/** The newest first; an export of the same name replaces the older entry. */
export function withExport(list: readonly NativeExport[], e: NativeExport): NativeExport[] {
  return [e, ...list.filter((x) => x.fileName !== e.fileName)];
}

/** The list without the names the core deleted or found missing. */
export function withoutDeleted(list: readonly NativeExport[], d: Deletion): NativeExport[] {
  const gone = new Set([...d.deleted.map((x) => x.fileName), ...d.missing]);
  return list.filter((x) => !gone.has(x.fileName.trim()));
}

export function exportPath(core: Core, platform: string, name: string): Promise<ExportPath> {
  const args: Record<string, unknown> = { platform };
  if (name.trim()) args.name = name;
  return core.invoke<ExportPath>("software_native_export_path", args);
}

export function saveManifest(core: Core, e: NativeExport): Promise<unknown> {
  return core.invoke("software_save_native_manifest", {
    fileName: e.fileName,
    manifest: { platform: e.platform, documentName: e.documentName, exportedAt: e.exportedAt },
  });
}

export function deleteExports(core: Core, fileNames: string[]): Promise<Deletion> {
  return core.invoke<Deletion>("software_delete_native_exports", { fileNames });
}

export function openExport(core: Core, path: string): Promise<unknown> {
  return core.invoke("software_open_native_file", { path });
}

export function saveCopy(core: Core, fileName: string): Promise<{ savedPath: string; bytes: number } | null> {
  return core.invoke<{ savedPath: string; bytes: number } | null>("software_download_native_file", { fileName });
}

export function importIntoCad(core: Core, fileName: string, t: ImportTarget): Promise<unknown> {
  const args: Record<string, unknown> = { fileName, targetPlatform: t.targetPlatform };
  for (const k of ["targetLayer", "targetTag", "targetDocumentName"] as const) if (t[k]?.trim()) args[k] = t[k];
  return core.invoke("software_import_native_file", args);
}

/** "삭제했습니다: a.dwg · 없음: b.dwg" */
export function deletionText(d: Deletion): string {
  const parts: string[] = [];
  if (d.deleted.length) parts.push(`삭제했습니다: ${d.deleted.map((x) => x.fileName).join(", ")}`);
  if (d.missing.length) parts.push(`이미 없던 파일: ${d.missing.join(", ")}`);
  return parts.join(" · ") || "삭제할 파일이 없습니다";
}
