// CAD files dropped on a project's version graph: the drop's canvas point,
// the model it was dropped onto, the arguments of `workshare_file_drop`, how
// the new version's preview turned out, and the uploads' cards, kept by
// project for the account that dropped them: an upload outlives the graph it
// was dropped on, and its success has the project's graph read again
// wherever and whenever it is shown; the next account sees none of them.
import { signal } from "@preact/signals";
import { keys } from "../../ipc/keys";
import { accountStore, runChange } from "../../ipc/query";
import { perOwner } from "../../state/owners";

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export interface ShellFileDrop {
  paths: string[];
  x: number;
  y: number;
}

export function readShellDrop(payload: unknown): ShellFileDrop | null {
  if (!isObject(payload) || !Array.isArray(payload.paths)) return null;
  const paths = payload.paths.filter((p): p is string => typeof p === "string" && p.length > 0);
  const x = Number(payload.x);
  const y = Number(payload.y);
  if (!paths.length || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { paths, x, y };
}

/** The last part of a path, "/" or "\" separated. */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/** A page's file is read up to this: the core refuses anything longer by its own text. */
export const BROWSER_DROP_READ_LIMIT = 16 * 1024 * 1024 + 3;

/** The id of the model that holds a version, from the graph document. */
export function modelOfVersion(document: unknown, versionId: string): string | null {
  if (!isObject(document) || !Array.isArray(document.models)) return null;
  for (const model of document.models) {
    if (!isObject(model) || typeof model.id !== "string" || !Array.isArray(model.versions)) continue;
    if (model.versions.some((v) => isObject(v) && v.id === versionId)) return model.id;
  }
  return null;
}

/** The preview status of the version made by a drop, from the commit answer or the graph. */
export function previewStatusOf(document: unknown, answer: unknown, clientDropId: string): string | null {
  const fromVersion = (v: unknown): string | null => {
    const meta = isObject(v) && isObject(v.metadata) ? v.metadata : null;
    return meta && typeof meta.previewStatus === "string" ? meta.previewStatus : null;
  };
  const direct = fromVersion(answer);
  if (direct) return direct;
  const answerId = isObject(answer) && typeof answer.id === "string" ? answer.id : null;
  if (!isObject(document) || !Array.isArray(document.models)) return null;
  for (const model of document.models) {
    if (!isObject(model) || !Array.isArray(model.versions)) continue;
    for (const v of model.versions) {
      if (!isObject(v)) continue;
      const meta = isObject(v.metadata) ? v.metadata : null;
      if ((answerId && v.id === answerId) || meta?.clientDropId === clientDropId) return fromVersion(v);
    }
  }
  return null;
}

export function previewText(status: string | null): string {
  switch (status) {
    case "ready":
      return "3D 미리보기 있음";
    case "cad_not_connected":
      return "미리보기 없음 — 연결된 CAD 없음";
    case "unsupported_format":
      return "미리보기를 지원하지 않는 형식";
    case "conversion_failed":
      return "미리보기 변환 실패";
    default:
      return "";
  }
}

/** The title a new version gets from its file's name, as the core makes it. */
export function versionTitleOf(answer: unknown, fileName: string): string {
  if (isObject(answer) && typeof answer.title === "string" && answer.title.trim()) return answer.title.trim();
  const dot = fileName.lastIndexOf(".");
  const stem = (dot > 0 ? fileName.slice(0, dot) : fileName).trim();
  return stem || "CAD 파일";
}

export interface DropSource {
  filePath?: string;
  dataBase64?: string;
}

export function dropArgs(
  projectId: string,
  modelId: string | null,
  fileName: string,
  source: DropSource,
  clientDropId: string,
  point: { x: number; y: number },
): Record<string, unknown> {
  const args: Record<string, unknown> = { projectId, fileName, clientDropId, x: point.x, y: point.y, ...source };
  if (modelId) args.modelId = modelId;
  return args;
}

/** A file dropped on a project's graph, as its card shows it. */
export interface Drop {
  id: string;
  x: number;
  y: number;
  fileName: string;
  modelId: string | null;
  /** The canvas point sent with the file. */
  point: { x: number; y: number };
  source: () => Promise<DropSource>;
}

const dropKey = (projectId: string) => ["workshare", "drop", projectId] as const;

export interface DropCard {
  id: string;
  x: number;
  y: number;
  fileName: string;
  state: "uploading" | "done" | "error";
  /** The core's answer once done. */
  answer: unknown;
  error: string | null;
}

// The cards of each project, oldest first, until the user closes them.
const cards = accountStore(() => perOwner(() => signal<DropCard[]>([])));

/** Uploads a dropped file as a new version of the project; resolves with the core's answer. */
export function uploadDrop(projectId: string, drop: Drop): Promise<unknown> {
  const shown = cards().of(projectId);
  const card = (patch: Partial<DropCard>) => (shown.value = shown.peek().map((c) => (c.id === drop.id ? { ...c, ...patch } : c)));
  return runChange(
    {
      // Each drop its own item; its card shows how it ended.
      item: [...dropKey(projectId), drop.id],
      keepRefusal: false,
      onMutate: (d) =>
        void (shown.value = [...shown.peek(), { id: d.id, x: d.x, y: d.y, fileName: d.fileName, state: "uploading", answer: undefined, error: null }]),
      run: async (d: Drop, core) => {
        // Read under one account, sent under none other.
        const source = await core.local(() => d.source());
        return core.invoke<unknown>("workshare_file_drop", dropArgs(projectId, d.modelId, d.fileName, source, d.id, d.point));
      },
      invalidates: () => [keys.workshareGraph(projectId), keys.workshareProjects, keys.recentProjects],
      // Lands on its own card, which goes with its account.
      ended: (end) =>
        card("answer" in end ? { state: "done", answer: end.answer } : { state: "error", error: "refusal" in end ? end.refusal : "" }),
    },
    drop,
  );
}

/** The project's drop cards, oldest first. */
export const useDropCards = (projectId: string): DropCard[] => cards().of(projectId).value;

/** Closes a drop's card. */
export function dismissDrop(projectId: string, id: string): void {
  const shown = cards().of(projectId);
  shown.value = shown.peek().filter((c) => c.id !== id);
}
