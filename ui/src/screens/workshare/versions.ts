// Restore, delete, merge and save on the version graph: what a version offers
// (its native file, its model), the arguments of a merge node, a picture of
// the graph as PNG, and the saves through the save dialog, kept by project so
// one that ends while another project is open reports when it is back.
import { signal } from "@preact/signals";
import { listen } from "../../ipc";
import { accountStore, notSent, runChange, useLastChange, type Core } from "../../ipc/query";
import { CARD_H, CARD_W, type Placed } from "./graph";

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() ? v : undefined);

export const MERGE_MIN = 2;
export const MERGE_MAX = 8;

/** The version's native CAD file; null when it has none. */
export function nativeFile(version: Obj): { artifactId: string; fileName: string } | null {
  if (!Array.isArray(version.artifacts)) return null;
  for (const a of version.artifacts)
    if (isObject(a) && a.kind === "native_sidecar" && typeof a.id === "string" && a.id)
      return { artifactId: a.id, fileName: text(a.fileName) ?? text(a.name) ?? "" };
  return null;
}

/** The model a version belongs to: its own modelId, else the model that lists it. */
export function modelOf(document: unknown, versionId: string): string | undefined {
  if (!isObject(document) || !Array.isArray(document.models)) return undefined;
  for (const m of document.models) {
    if (!isObject(m) || !Array.isArray(m.versions)) continue;
    for (const v of m.versions)
      if (isObject(v) && v.id === versionId) return text(v.modelId) ?? text(m.id) ?? text(m.modelId);
  }
  return undefined;
}

/** `workshare_merge_create` arguments; parents in the order they were picked. */
export function mergeArgs(document: unknown, parents: Placed[], title: string, x: number, y: number): Obj {
  const first = parents[0]?.node;
  const args: Obj = { modelId: first ? (modelOf(document, first.id) ?? "") : "", parentIds: parents.map((p) => p.node.id) };
  if (title.trim()) args.title = title;
  const platform = first ? text(first.raw.sourcePlatform) : undefined;
  if (platform) args.sourcePlatform = platform;
  args.x = x;
  args.y = y;
  return args;
}

/** Where a new merge node first stands: right of its parents, below any card already there. */
export function draftPosition(parents: Placed[], placed: Placed[]): { x: number; y: number } {
  if (!parents.length) return { x: 40, y: 40 };
  const x = Math.max(...parents.map((p) => p.x)) + CARD_W + 60;
  let y = Math.min(...parents.map((p) => p.y));
  const overlaps = (p: Placed) => p.x < x + CARD_W && x < p.x + CARD_W && p.y < y + CARD_H && y < p.y + CARD_H;
  for (let hit = placed.find(overlaps); hit; hit = placed.find(overlaps)) y = hit.y + CARD_H + 30;
  return { x, y };
}

const PAD = 40;

function cut(ctx: CanvasRenderingContext2D, s: string, width: number): string {
  if (ctx.measureText(s).width <= width) return s;
  const chars = Array.from(s);
  while (chars.length && ctx.measureText(`${chars.join("")}…`).width > width) chars.pop();
  return `${chars.join("")}…`;
}

async function loaded(src: string): Promise<HTMLImageElement | null> {
  const img = new Image();
  img.src = src;
  try {
    await img.decode();
    return img;
  } catch {
    return null;
  }
}

export interface PictureCard {
  placed: Placed;
  title: string;
  date: string;
  picture: string | null;
}

/** The graph drawn as it stands (cards, pictures, links), as PNG in Base64. */
export async function graphPicture(cards: PictureCard[], edges: [Placed, Placed][]): Promise<string> {
  const left = Math.min(...cards.map((c) => c.placed.x)) - PAD;
  const top = Math.min(...cards.map((c) => c.placed.y)) - PAD;
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(...cards.map((c) => c.placed.x)) + CARD_W + PAD - left;
  canvas.height = Math.max(...cards.map((c) => c.placed.y)) + CARD_H + PAD - top;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw "이미지를 그릴 수 없습니다";
  const images = await Promise.all(cards.map((c) => (c.picture ? loaded(c.picture) : Promise.resolve(null))));
  const font = getComputedStyle(document.body).fontFamily || "sans-serif";
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.translate(-left, -top);
  ctx.lineWidth = 2;
  for (const [from, to] of edges) {
    ctx.strokeStyle = to.node.merge ? "#7c3aed" : "#94a3b8";
    ctx.beginPath();
    ctx.moveTo(from.x + CARD_W, from.y + CARD_H / 2);
    ctx.lineTo(to.x, to.y + CARD_H / 2);
    ctx.stroke();
  }
  cards.forEach((c, i) => {
    const { x, y } = c.placed;
    ctx.fillStyle = "#ffffff";
    ctx.strokeStyle = c.placed.node.merge ? "#7c3aed" : "#cbd5e1";
    ctx.lineWidth = 1;
    ctx.fillRect(x, y, CARD_W, CARD_H);
    ctx.strokeRect(x + 0.5, y + 0.5, CARD_W - 1, CARD_H - 1);
    ctx.fillStyle = "#0f172a";
    ctx.font = `600 15px ${font}`;
    ctx.fillText(cut(ctx, c.title, CARD_W - 24), x + 12, y + 26);
    ctx.fillStyle = "#f1f5f9";
    ctx.fillRect(x + 12, y + 40, CARD_W - 24, 96);
    const img = images[i];
    if (img) ctx.drawImage(img, x + 12, y + 40, CARD_W - 24, 96);
    ctx.fillStyle = "#475569";
    ctx.font = `400 12px ${font}`;
    ctx.fillText(cut(ctx, c.date, CARD_W - 24), x + 12, y + 156);
    if (c.placed.node.merge) {
      ctx.fillStyle = "#7c3aed";
      ctx.fillText("병합", x + 12, y + 176);
    }
  });
  const url = canvas.toDataURL("image/png");
  const comma = url.indexOf(",");
  if (!url.startsWith("data:image/png;base64,") || comma < 0) throw "이미지를 PNG로 만들 수 없습니다";
  return url.slice(comma + 1);
}

// ---- Saves through the save dialog -------------------------------------------

/** The answer of a save; null when the user cancelled the dialog. */
type Saved = { savedPath?: unknown } | null;

interface Save {
  /** The native file being downloaded; null for a picture of the graph. */
  download: { artifactId: string; title: string } | null;
  run: (core: Core) => Promise<Saved>;
}

const saveKey = (projectId: string) => ["workshare", "save", projectId] as const;

/** Percent of each native file download of the account by artifact; null while the size is unknown. */
const percents = accountStore(() => signal<Record<string, number | null>>({}));
let hearing = false;

function hearDownloads(): void {
  if (hearing) return;
  hearing = true;
  listen<{ artifactId?: unknown; percent?: unknown }>("workshare:download-progress", (p) => {
    const shown = percents();
    if (typeof p?.artifactId !== "string" || !(p.artifactId in shown.peek())) return;
    shown.value = { ...shown.peek(), [p.artifactId]: typeof p.percent === "number" ? p.percent : null };
  });
}

export const downloadPercent = (artifactId: string): number | null => percents().value[artifactId] ?? null;

/** One save at a time per project: a second press while one runs starts nothing. */
function runSave(projectId: string, save: Save): Promise<Saved> {
  // Kept while its account is signed in: where it went stays shown, its refusal with it.
  return runChange({ item: saveKey(projectId), keepRefusal: false, gcTime: Infinity, run: (s: Save, core) => s.run(core) }, save).catch(
    (e: unknown) => (notSent(e) ? null : Promise.reject(e)),
  );
}

export function fetchNativeFile(projectId: string, file: { artifactId: string; fileName: string }, title: string): Promise<Saved> {
  hearDownloads();
  const shown = percents();
  shown.value = { ...shown.peek(), [file.artifactId]: null };
  return runSave(projectId, {
    download: { artifactId: file.artifactId, title },
    run: (core) => core.invoke<Saved>("workshare_sidecar_download", { ...file }),
  });
}

export function saveGraphPicture(projectId: string, draw: () => Promise<string>): Promise<Saved> {
  return runSave(projectId, {
    download: null,
    // The picture is drawn as the save's own local work.
    run: async (core) => core.invoke<Saved>("workshare_export_save", { fileName: "버전 그래프.png", dataBase64: await core.local(draw) }),
  });
}

export interface SaveState {
  status: "idle" | "pending" | "success" | "error";
  download: Save["download"];
  /** Where the file went; empty when the dialog was cancelled. */
  savedPath: string;
  isError: boolean;
  error: string | null;
}

/** The project's newest save, undefined before the first. */
export function useNewestSave(projectId: string): SaveState | undefined {
  const s = useLastChange<Save, Saved>(saveKey(projectId), { exact: true });
  if (!s.variables) return undefined;
  return {
    status: s.isPending ? "pending" : s.isSuccess ? "success" : s.isError ? "error" : "idle",
    download: s.variables.download,
    savedPath: typeof s.data?.savedPath === "string" ? s.data.savedPath : "",
    isError: s.isError,
    error: s.error,
  };
}
