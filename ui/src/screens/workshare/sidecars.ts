// Native files that versions published from this machine lack: the core
// uploads the copies still kept in the staging folder, and the graph is read
// again when it did.
import { toast } from "../../components";
import { keys } from "../../ipc/keys";
import { runChange } from "../../ipc/query";
import { collectNodes } from "./graph";

export interface SidecarCandidate {
  versionId: string;
  localNodeId: string;
  platform: string;
}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

/** Versions with a local node id and a platform but no "native_sidecar" artifact, in graph order. */
export function sidecarCandidates(document: unknown): SidecarCandidate[] {
  const out: SidecarCandidate[] = [];
  for (const node of collectNodes(document)) {
    const v = node.raw;
    const meta = isObject(v.metadata) ? v.metadata : null;
    const localNodeId = meta?.localNodeId;
    if (typeof localNodeId !== "string" || !localNodeId) continue;
    const artifacts = Array.isArray(v.artifacts) ? v.artifacts : [];
    if (artifacts.some((a) => isObject(a) && a.kind === "native_sidecar")) continue;
    const platform = typeof v.sourcePlatform === "string" ? v.sourcePlatform : null;
    if (!platform) continue;
    out.push({ versionId: node.id, localNodeId, platform });
  }
  return out;
}

const repairKey = (projectId: string) => ["workshare", "sidecars", projectId] as const;

/**
 * Quiet: only a repair that uploaded something is told; failures are not
 * shown. One repair of a project at a time.
 */
export async function repairSidecars(projectId: string, document: unknown): Promise<number> {
  const candidates = sidecarCandidates(document);
  if (!candidates.length) return 0;
  try {
    const n = await runChange(
      {
        item: repairKey(projectId),
        // Quiet: a repair that fails is tried again when the graph is shown again.
        keepRefusal: false,
        run: async (_: void, core) => {
          const answer = await core.invoke<{ repaired?: unknown }>("workshare_repair_sidecars", { projectId, candidates });
          return Array.isArray(answer?.repaired) ? answer.repaired.length : 0;
        },
        invalidates: (repaired) => (repaired > 0 ? [keys.workshareGraph(projectId)] : []),
      },
      undefined,
    );
    if (n > 0) toast(`네이티브 파일 ${n}개를 복구했습니다`, "success");
    return n;
  } catch {
    return 0;
  }
}
