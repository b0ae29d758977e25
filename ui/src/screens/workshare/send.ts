// Sending a version into the connected CAD program: what a version offers to
// send, the documents a connection names, and the transfers under way. A
// transfer is a change of its version, not of its dialog, so closing the
// dialog loses neither its progress nor its outcome; the next account sees
// none of them.
import { signal } from "@preact/signals";
import { toast } from "../../components";
import { EMPTY_REFUSAL, listen } from "../../ipc";
import { accountStore, runChange, useLastChange } from "../../ipc/query";
import type { CadConnection } from "../../ipc/types";

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() ? v : undefined);

/** What `workshare_send` needs of a version. */
export interface SendSource {
  artifactId: string;
  sidecarArtifactId?: string;
  sourcePlatform?: string;
}

/** The version's mesh bundle (required) and native file; null when it has no bundle to send. */
export function sendSource(version: Obj): SendSource | null {
  let artifactId: string | undefined;
  let sidecar: Obj | undefined;
  if (Array.isArray(version.artifacts))
    for (const a of version.artifacts) {
      if (!isObject(a) || typeof a.id !== "string" || !a.id) continue;
      if (a.kind === "mesh_bundle") artifactId ??= a.id;
      else if (a.kind === "native_sidecar") sidecar ??= a;
    }
  if (!artifactId) return null;
  const source: SendSource = { artifactId };
  if (sidecar) source.sidecarArtifactId = sidecar.id as string;
  const from = text(version.sourcePlatform) ?? (sidecar ? text(sidecar.platform) : undefined);
  if (from) source.sourcePlatform = from;
  return source;
}

/** One document to send into; without name and path the plug-in takes its active one. */
export interface DocumentChoice {
  key: string;
  label: string;
  name?: string;
  path?: string;
}

/** The open documents a connection reports, its active one first chosen. */
export function documentChoices(c: CadConnection | undefined): DocumentChoice[] {
  if (!c) return [];
  const out: DocumentChoice[] = [];
  const add = (name: unknown, path: unknown) => {
    const n = text(name);
    const p = text(path);
    if (!n && !p) return;
    const key = `${p ?? ""}\n${n ?? ""}`;
    if (out.some((d) => d.key === key)) return;
    out.push({ key, label: p && n ? `${n} — ${p}` : (n ?? p) as string, name: n, path: p });
  };
  add(c.documentName, c.documentPath);
  if (Array.isArray(c.documents)) for (const d of c.documents) if (isObject(d)) add(d.name, d.path);
  if (!out.length) out.push({ key: "", label: "현재 열린 문서" });
  return out;
}

export const DWG_FAMILY = ["autocad", "gstarcad", "zwcad"];

/** Replacing the previous transfer needs a document the record can be tied to. */
export const replaceOffered = (platform: string, doc: DocumentChoice | undefined): boolean =>
  DWG_FAMILY.includes(platform) && !!doc?.path;

export const STRATEGIES = [
  { value: "add-copy", label: "사본 추가" },
  { value: "replace-previous", label: "이전 전송 교체" },
] as const;

export const PHASE_LABELS: Record<string, string> = {
  preparing: "준비 중",
  downloading: "내려받는 중",
  staging: "파일 준비 중",
  importing: "CAD로 가져오는 중",
  complete: "완료",
};

/** The "CAD로 보내기" form of a version as the user left it. */
export interface SendForm {
  platform: string;
  clientId: string;
  document: string;
  layer: string;
  tag: string;
  strategy: string;
}

export interface SendRequest {
  platform: string;
  clientId?: string;
  targetLayer?: string;
  targetTag?: string;
  document?: DocumentChoice;
  strategy: string;
  source: SendSource;
}

export interface Transfer {
  transferId: string;
  status: "running" | "done" | "failed";
  phase: string;
  /** Null until the first progress event. */
  percent: number | null;
  error: string;
  /** Objects the plug-in reported, when it said. */
  imported: number | null;
}

/** The phase and percent each transfer of the account last reported, by transfer id. */
const progress = accountStore(() => signal<Record<string, { phase: string; percent: number | null }>>({}));
/** Versions whose dialog is open; an outcome is told by a toast otherwise. */
const watched = accountStore(() => new Map<string, number>());

export const transferKey = (projectId: string, versionId: string) => `${projectId}/${versionId}`;
const sendKey = (key: string) => ["workshare", "send", key] as const;

interface Progress {
  transferId?: unknown;
  phase?: unknown;
  percent?: unknown;
}

let listening = false;
/** Hears the progress of every transfer; started before the first send. */
export function startSendEvents(): void {
  if (listening) return;
  listening = true;
  listen<Progress>("workshare:send-progress", (p) => {
    if (!isObject(p) || typeof p.transferId !== "string" || typeof p.phase !== "string") return;
    const shown = progress();
    if (!(p.transferId in shown.peek())) return;
    const percent = typeof p.percent === "number" ? p.percent : null;
    shown.value = { ...shown.peek(), [p.transferId]: { phase: p.phase, percent } };
  });
}

export function watchTransfer(key: string): () => void {
  const open = watched();
  open.set(key, (open.get(key) ?? 0) + 1);
  return () => {
    const n = (open.get(key) ?? 1) - 1;
    if (n > 0) open.set(key, n);
    else open.delete(key);
  };
}

export function newTransferId(): string {
  return `send-${crypto.randomUUID()}`;
}

function importedCount(reply: unknown): number | null {
  const result = isObject(reply) && isObject(reply.result) ? reply.result : null;
  for (const o of [result, isObject(reply) ? reply : null])
    if (o && typeof o.importedCount === "number" && Number.isFinite(o.importedCount)) return o.importedCount;
  return null;
}

/** The arguments of `workshare_send`; absent fields stay out. */
export function sendArgs(r: SendRequest, transferId: string): Obj {
  const args: Obj = { platform: r.platform };
  if (r.clientId) args.clientId = r.clientId;
  args.transferId = transferId;
  if (r.targetLayer?.trim()) args.targetLayer = r.targetLayer;
  if (r.targetTag?.trim()) args.targetTag = r.targetTag;
  if (r.document?.name) args.targetDocumentName = r.document.name;
  if (r.document?.path) args.targetDocumentPath = r.document.path;
  args.artifactId = r.source.artifactId;
  if (r.source.sidecarArtifactId) args.sidecarArtifactId = r.source.sidecarArtifactId;
  args.strategy = r.strategy;
  if (r.source.sourcePlatform) args.sourcePlatform = r.source.sourcePlatform;
  return args;
}

interface Send {
  transferId: string;
  request: SendRequest;
}

/** Starts a transfer of the version unless one is under way; resolves when it ends. */
export async function sendVersion(key: string, title: string, r: SendRequest): Promise<void> {
  startSendEvents();
  const shown = progress();
  await runChange(
    {
      // A press while one is under way starts nothing.
      item: sendKey(key),
      // Its record (the dialog, the card's badge) shows how it ended.
      keepRefusal: false,
      onMutate: (s) => void (shown.value = { ...shown.peek(), [s.transferId]: { phase: "preparing", percent: null } }),
      run: (s: Send, core) => core.invoke<unknown>("workshare_send", sendArgs(s.request, s.transferId)),
      onSuccess: () => {
        if (!watched().has(key)) toast(`"${title}"을(를) CAD로 보냈습니다.`, "success");
      },
      onError: (e) => {
        if (!watched().has(key)) toast(`"${title}" CAD로 보내기 실패: ${e || EMPTY_REFUSAL}`, "error");
      },
      // The outcome stays until the dialog is opened again, however late.
      gcTime: Infinity,
    },
    { transferId: newTransferId(), request: r },
  ).catch(() => undefined);
}

/** The version's newest transfer; undefined before the first. */
export function useTransfer(key: string): Transfer | undefined {
  const t = useLastChange<Send>(sendKey(key), { exact: true });
  const p = t.variables ? progress().value[t.variables.transferId] : undefined;
  if (!t.variables) return undefined;
  const transferId = t.variables.transferId;
  if (t.isSuccess) return { transferId, status: "done", phase: "complete", percent: 100, error: "", imported: importedCount(t.data) };
  // A refusal without words still says the transfer failed.
  if (t.isError) return { transferId, status: "failed", phase: "", percent: null, error: t.error || EMPTY_REFUSAL, imported: null };
  return { transferId, status: "running", phase: p?.phase ?? "preparing", percent: p?.percent ?? null, error: "", imported: null };
}
