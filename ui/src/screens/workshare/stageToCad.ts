// Bundle text the page holds, brought into the connected CAD program through
// the core's staging folder: a staging path, the text written there, gzip
// files made of it (split when it is large), one import of those files, and
// every staging file removed again whatever happened.
import { invoke } from "../../ipc";

export interface CadImportTarget {
  platform: string;
  clientId?: string;
  targetLayer?: string;
  targetTag?: string;
  targetDocumentName?: string;
  targetDocumentPath?: string;
}

const IMPORT_TIMEOUT_SECONDS = 300;

/** The plug-in's answer to "import-mesh-bundle"; rejects with the first failure's text. */
export async function importBundleTextIntoCad(bundleText: string, target: CadImportTarget): Promise<unknown> {
  const staged: string[] = [];
  try {
    const raw = await invoke<string>("cad_stage_bundle_path");
    staged.push(raw);
    await invoke("cad_write_bundle_file", { path: raw, contents: bundleText });
    const files = await invoke<string[]>("cad_compress_bundle_file", { path: raw });
    staged.push(...files);
    if (!files.length) throw "가져올 번들이 비어 있습니다";
    const parameters: Record<string, unknown> =
      files.length === 1 ? { bundleFilePath: files[0] } : { bundleFilePaths: files };
    for (const key of ["targetLayer", "targetTag", "targetDocumentName", "targetDocumentPath"] as const) {
      const v = target[key]?.trim();
      if (v) parameters[key] = v;
    }
    const args: Record<string, unknown> = {
      platform: target.platform,
      toolName: "import-mesh-bundle",
      parameters,
      timeoutSeconds: IMPORT_TIMEOUT_SECONDS,
    };
    if (target.clientId) args.clientId = target.clientId;
    return await invoke<unknown>("cad_execute_tool", args);
  } finally {
    // The raw file is already gone after a compression; a missing file is fine.
    await Promise.all(staged.map((path) => invoke("cad_cleanup_bundle_path", { path }).catch(() => undefined)));
  }
}
