// The project list as the core hands it over (the back end's answer, with
// the modeling library already removed), read for display.
import { signal } from "@preact/signals";
import { pagePicture } from "../../components/picture";
import { keys } from "../../ipc/keys";
import { accountStore, readCommand } from "../../ipc/query";

export interface Project {
  id: string;
  name: string;
  /** Empty when the back end gave no time. */
  updatedAt: string;
  /** An https: or data:image/ picture exactly as the core passed it; null otherwise. */
  picture: string | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The list inside the answer: the answer itself, or its "items", "projects" or "data" array. */
export function projectList(answer: unknown): unknown[] {
  if (Array.isArray(answer)) return answer;
  if (!isObject(answer)) return [];
  for (const key of ["items", "projects", "data"]) {
    const v = answer[key];
    if (Array.isArray(v)) return v;
  }
  return [];
}

// Each member read by its own name, nothing made per item but the project:
// this runs over every listed project in the task its answer lands in.
const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

/** One listed project; null for an item without a text id. */
export function readProject(item: unknown): Project | null {
  if (!isObject(item) || typeof item.id !== "string") return null;
  const id = item.id.trim();
  if (!id) return null;
  return {
    id,
    name: (text(item.name) ?? text(item.title))?.trim() || id,
    updatedAt: (text(item.updatedAt) ?? text(item.updated_at) ?? text(item.lastOpenedAt))?.trim() ?? "",
    picture: pagePicture(text(item.thumbnailUrl) ?? text(item.thumbnail_url) ?? null),
  };
}

export function readProjects(answer: unknown): Project[] {
  const out: Project[] = [];
  for (const item of projectList(answer)) {
    const p = readProject(item);
    if (p) out.push(p);
  }
  return out;
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(n: number): string {
  let v = n;
  let u = 0;
  while (Math.abs(v) >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${u ? v.toFixed(1) : v} ${UNITS[u]}`;
}

export interface QuotaView {
  /** Each plain member of the answer as label and shown value, in order. */
  rows: [string, string][];
  /** Used share of the limit in percent, when the answer names both. */
  percent: number | null;
}

/**
 * The storage-quota answer for display. Its shape is the back end's: every
 * text, number and truth value member is shown, numbers under a name that
 * speaks of bytes as a size.
 */
export function readQuota(answer: unknown): QuotaView {
  if (!isObject(answer)) return { rows: [["", answer === null ? "정보 없음" : JSON.stringify(answer)]], percent: null };
  const rows: [string, string][] = [];
  let used: number | null = null;
  let limit: number | null = null;
  for (const [k, v] of Object.entries(answer)) {
    if (typeof v === "number") {
      const isUsed = /^used/i.test(k);
      const isLimit = /^(limit|quota|total|max)/i.test(k);
      rows.push([isUsed ? "사용 중" : isLimit ? "한도" : k, /bytes/i.test(k) ? formatBytes(v) : v.toLocaleString("ko-KR")]);
      if (used === null && isUsed) used = v;
      if (limit === null && isLimit) limit = v;
    } else if (typeof v === "string" || typeof v === "boolean") {
      rows.push([k, String(v)]);
    }
  }
  const percent = used !== null && limit !== null && limit > 0 ? (used / limit) * 100 : null;
  return { rows, percent };
}

/** The project list in the cache: the core's answer, as every screen that shows the list reads it. */
export const projectsQuery = { queryKey: keys.workshareProjects, queryFn: readCommand<unknown>("workshare_projects") };

// A project opened as last seen, kept for the signed-in account: the list
// may not show it, as the modeling library (opened by its own button and
// never listed) or a project just made while the list fails to load. Kept
// while the account is signed in, also once nobody shows it: the library
// can be asked for again later.
const seen = accountStore(() => signal<{ projects: Readonly<Record<string, Project>>; library?: string }>({ projects: {} }));

export function seeProject(p: Project): void {
  const kept = seen();
  kept.value = { ...kept.peek(), projects: { ...kept.peek().projects, [p.id]: p } };
}

export function seenProject(id: string): Project | undefined {
  return seen().value.projects[id];
}

export function forgetSeen(id: string): void {
  const kept = seen();
  const { [id]: _gone, ...rest } = kept.peek().projects;
  kept.value = { ...kept.peek(), projects: rest };
}

export function seeLibrary(p: Project): void {
  seeProject(p);
  const kept = seen();
  kept.value = { ...kept.peek(), library: p.id };
}

/** The library's id once it was opened. */
export const libraryId = (): string | undefined => seen().value.library;

/** The project `id` as last seen. */
export function useSeenProject(id: string | null): Project | undefined {
  return id === null ? undefined : seenProject(id);
}
