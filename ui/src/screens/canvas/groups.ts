// Shared canvas groups as the core returns them, read for display, and the
// arguments of a save.

export interface CanvasColor {
  id: string;
  label: string;
  /** Swatch fill; the chips and frames use it. */
  fill: string;
}

/** The eight canvas colours, in the order the editor offers them. */
export const CANVAS_COLORS: readonly CanvasColor[] = [
  { id: "yellow", label: "노랑", fill: "#f2c230" },
  { id: "orange", label: "주황", fill: "#f08a24" },
  { id: "violet", label: "보라", fill: "#8b5cf6" },
  { id: "green", label: "초록", fill: "#3fa34d" },
  { id: "teal", label: "청록", fill: "#14a3a3" },
  { id: "pink", label: "분홍", fill: "#e85d9a" },
  { id: "blue", label: "파랑", fill: "#3b6fe0" },
  { id: "gray", label: "회색", fill: "#8a909c" },
];

export const DEFAULT_GROUP_COLOR = "gray";

/** A colour the server gave that is none of the eight shows as gray. */
export function colorOf(id: string): CanvasColor {
  return CANVAS_COLORS.find((c) => c.id === id) ?? CANVAS_COLORS[CANVAS_COLORS.length - 1];
}

export interface CanvasGroup {
  id: string;
  projectId: string;
  name: string;
  color: string;
  memberIds: string[];
  comment: string;
  author: string | null;
  updatedAt: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const textOr = (v: unknown, fallback: string): string => (typeof v === "string" ? v : fallback);

export function readGroup(v: unknown): CanvasGroup | null {
  if (!isObject(v) || typeof v.id !== "string" || typeof v.projectId !== "string") return null;
  return {
    id: v.id,
    projectId: v.projectId,
    name: textOr(v.name, "그룹"),
    color: textOr(v.color, DEFAULT_GROUP_COLOR),
    memberIds: Array.isArray(v.memberIds) ? v.memberIds.filter((m): m is string => typeof m === "string") : [],
    comment: textOr(v.comment, ""),
    author: typeof v.author === "string" ? v.author : null,
    updatedAt: textOr(v.updatedAt, ""),
  };
}

export function readGroups(answer: unknown): CanvasGroup[] {
  return Array.isArray(answer) ? answer.map(readGroup).filter((g): g is CanvasGroup => g !== null) : [];
}

export interface GroupDraft {
  /** Absent for a new group. */
  id?: string;
  name: string;
  color: string;
  comment: string;
  memberIds: string[];
}

export function draftOf(g: CanvasGroup | null): GroupDraft {
  if (!g) return { name: "", color: DEFAULT_GROUP_COLOR, comment: "", memberIds: [] };
  return { id: g.id, name: g.name, color: g.color, comment: g.comment, memberIds: [...g.memberIds] };
}

/** The arguments of workshare_group_save; the core cleans and checks them. */
export function saveArgs(projectId: string, d: GroupDraft): Record<string, unknown> {
  const args: Record<string, unknown> = { projectId, name: d.name, color: d.color, memberIds: d.memberIds, comment: d.comment };
  if (d.id !== undefined) args.id = d.id;
  return args;
}

/** Adds a member that is not in the list yet, or takes it out. */
export function toggled(members: readonly string[], id: string): string[] {
  return members.includes(id) ? members.filter((m) => m !== id) : [...members, id];
}
