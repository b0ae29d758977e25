// What the sharing panels read of the back end's answers: members and
// pending invitations, notifications, activities, guest links, the answers to
// a question and to a difference summary. The records are the back end's;
// only the members shown are read, and anything else passes by.
import { when } from "../../components/format";
import { listOf } from "./comments";
import { collectNodes, sortNodes } from "./graph";

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

/** The first member that holds a non-blank text, trimmed; "" when none does. */
function pick(o: Obj | null, keys: string[]): string {
  if (!o) return "";
  for (const k of keys) {
    const v = o[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  return "";
}

const sub = (o: Obj, key: string): Obj | null => (isObject(o[key]) ? (o[key] as Obj) : null);

export const MEMBER_ROLES = [
  { value: "admin", label: "관리자" },
  { value: "editor", label: "편집자" },
  { value: "viewer", label: "뷰어" },
] as const;

export const roleLabel = (role: string): string =>
  MEMBER_ROLES.find((r) => r.value === role)?.label ?? (role === "owner" ? "소유자" : role);

export interface Member {
  /** The id the member's path takes: its memberId, userId or id. */
  id: string;
  name: string;
  email: string;
  role: string;
  /** One of the three roles the studio can set; an owner is not. */
  editable: boolean;
}

export interface Invitation {
  id: string;
  email: string;
  role: string;
  expiresAt: string;
}

/** The members of a project: the answer itself, or its "members", "items" or "data" list. */
export function readMembers(answer: unknown): Member[] {
  const out: Member[] = [];
  for (const m of listOf(answer, "members")) {
    if (!isObject(m)) continue;
    const user = sub(m, "user");
    const id = pick(m, ["memberId", "userId"]) || pick(m, ["id"]) || pick(user, ["id"]);
    if (!id) continue;
    const role = pick(m, ["role"]);
    out.push({
      id,
      name: pick(m, ["displayName", "name", "nickname"]) || pick(user, ["displayName", "name", "nickname"]),
      email: pick(m, ["email"]) || pick(user, ["email"]),
      role,
      editable: MEMBER_ROLES.some((r) => r.value === role) && m.isOwner !== true,
    });
  }
  return out;
}

/** Invitations still open: listed beside the members, without an accepted, cancelled or expired status. */
export function readInvitations(answer: unknown): Invitation[] {
  if (!isObject(answer)) return [];
  const list = [answer.invitations, answer.pendingInvitations].find(Array.isArray) as unknown[] | undefined;
  const out: Invitation[] = [];
  for (const i of list ?? []) {
    if (!isObject(i)) continue;
    const id = pick(i, ["id", "invitationId"]);
    const status = pick(i, ["status"]).toLowerCase();
    if (!id || (status && status !== "pending")) continue;
    out.push({ id, email: pick(i, ["email"]), role: pick(i, ["role"]), expiresAt: pick(i, ["expiresAt"]) });
  }
  return out;
}

export interface Notice {
  id: string;
  text: string;
  detail: string;
  createdAt: string;
  read: boolean;
}

export function readNotifications(answer: unknown): Notice[] {
  const out: Notice[] = [];
  for (const n of listOf(answer, "notifications")) {
    if (!isObject(n)) continue;
    const title = pick(n, ["title"]);
    const body = pick(n, ["message", "body", "content"]);
    out.push({
      id: pick(n, ["id"]),
      text: title || body || "알림",
      detail: title && body ? body : "",
      createdAt: pick(n, ["createdAt"]),
      read: n.read === true || n.isRead === true || pick(n, ["readAt"]) !== "",
    });
  }
  return out;
}

export interface Activity {
  key: string;
  text: string;
  actor: string;
  createdAt: string;
}

export function readActivities(answer: unknown): Activity[] {
  return listOf(answer, "activities").flatMap((a, i) => {
    if (!isObject(a)) return [];
    const actor = sub(a, "actor") ?? sub(a, "user");
    const text = pick(a, ["message", "summary", "description", "title"]) || pick(a, ["type", "action", "kind"]);
    return [
      {
        key: pick(a, ["id"]) || String(i),
        text: text || "활동",
        actor: pick(a, ["actorName", "userName"]) || pick(actor, ["displayName", "name", "email"]),
        createdAt: pick(a, ["createdAt", "at"]),
      },
    ];
  });
}

export interface GuestLink {
  id: string;
  /** The link to hand out, when the record carries one. */
  url: string;
  createdAt: string;
  expiresAt: string;
  revoked: boolean;
}

export function readGuestLink(l: unknown): GuestLink | null {
  if (!isObject(l)) return null;
  const id = pick(l, ["id", "linkId"]);
  if (!id) return null;
  return {
    id,
    url: pick(l, ["url", "link", "shareUrl", "guestUrl"]),
    createdAt: pick(l, ["createdAt"]),
    expiresAt: pick(l, ["expiresAt"]),
    revoked: l.revoked === true || pick(l, ["revokedAt"]) !== "",
  };
}

export function readGuestLinks(answer: unknown): GuestLink[] {
  return listOf(answer, "guestLinks", "links")
    .map(readGuestLink)
    .filter((l): l is GuestLink => l !== null);
}

/**
 * The text of an answer written for the user (a question's answer, a
 * summary): the first text member of the usual names, the answer itself when
 * it is a text, otherwise the answer as indented JSON.
 */
export function answerText(answer: unknown, ...keys: string[]): string {
  if (typeof answer === "string") return answer;
  if (isObject(answer)) {
    const found = pick(answer, [...keys, "answer", "summary", "text", "content", "message"]);
    if (found) return found;
    const data = sub(answer, "data");
    if (data) return answerText(data, ...keys);
  }
  return JSON.stringify(answer, null, 2) ?? "";
}

export interface VersionChoice {
  id: string;
  label: string;
  title: string;
  createdAt: string;
  artifacts: unknown[];
}

/** The versions of a graph document to compare, newest first, each once. */
export function versionChoices(document: unknown): VersionChoice[] {
  const seen = new Set<string>();
  const out: VersionChoice[] = [];
  for (const n of sortNodes(collectNodes(document))) {
    if (seen.has(n.id)) continue;
    seen.add(n.id);
    const title = pick(n.raw, ["title", "name", "message"]) || n.id;
    out.push({
      id: n.id,
      title,
      createdAt: n.createdAt,
      artifacts: Array.isArray(n.raw.artifacts) ? n.raw.artifacts : [],
      label: n.createdAt ? `${title} · ${when(n.createdAt)}` : title,
    });
  }
  return out;
}

/** The object a difference summary is asked for: both versions' titles, times and artifacts. */
export function diffPayload(from: VersionChoice, to: VersionChoice): Obj {
  const side = (v: VersionChoice) => ({ versionId: v.id, title: v.title, createdAt: v.createdAt, artifacts: v.artifacts });
  return { from: side(from), to: side(to) };
}
