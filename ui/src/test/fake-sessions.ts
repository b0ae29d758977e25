// The software-session commands over rows kept in the test, with the store's
// rules the screens rely on: revisions, one draft per document, the payload
// limit, and a runtime identity's work moving to the drawing's saved identity.
import type { SaveInput } from "../screens/agent/drafts";
import type { FakeBridge } from "./fake-bridge";

export interface SessionRow {
  id: string;
  documentId: string;
  kind: "draft" | "named";
  name: string;
  payload: Record<string, unknown>;
  revision: number;
  at: string;
}

export const PAYLOAD_LIMIT = 4_194_304;
const utf8 = new TextEncoder();

export function installSessionStore(bridge: FakeBridge) {
  const rows: SessionRow[] = [];
  const documents = new Set<string>();
  let n = 0;
  const tick = () => `2026-01-01T00:${String(Math.floor(++n / 60)).padStart(2, "0")}:${String(n % 60).padStart(2, "0")}.000Z`;
  const kindOf = (doc: string) => doc.split("-")[1];
  const out = (r: SessionRow, payload = true) => ({
    id: r.id,
    projectId: r.documentId,
    platform: r.documentId.split("-")[0],
    kind: r.kind,
    name: r.name,
    baseSessionId: null,
    schemaVersion: 1,
    ...(payload ? { payload: r.payload } : {}),
    revision: r.revision,
    documentName: "평면.dwg",
    createdAt: r.at,
    updatedAt: r.at,
    lastOpenedAt: r.at,
  });
  const save = (kind: "draft" | "named") => (a: Record<string, unknown>) => {
    const input = a.input as SaveInput;
    if (utf8.encode(JSON.stringify(input.payload)).length > PAYLOAD_LIMIT) throw "PAYLOAD_TOO_LARGE";
    if (!documents.has(input.documentId)) throw "CONFLICT: software session constraint";
    const found = rows.find((r) => r.documentId === input.documentId && r.kind === kind && (kind === "draft" || r.id === input.sessionId));
    if (found) {
      if (input.expectedRevision !== found.revision) throw "CONFLICT: software session changed";
      Object.assign(found, { payload: input.payload, name: input.name, revision: found.revision + 1, at: tick() });
      return out(found);
    }
    if (input.expectedRevision) throw "CONFLICT: software session no longer exists";
    const r: SessionRow = {
      id: input.sessionId ?? `${kind}-${rows.length + 1}`,
      documentId: input.documentId,
      kind,
      name: input.name,
      payload: input.payload as Record<string, unknown>,
      revision: 1,
      at: tick(),
    };
    rows.push(r);
    return out(r);
  };
  Object.assign(bridge.handlers, {
    software_sessions_open_scope: (a: Record<string, unknown>) => {
      const doc = a.documentId as string;
      documents.add(doc);
      const from = typeof a.fromDocumentId === "string" ? a.fromDocumentId : null;
      if (from && from !== doc) {
        const hasDraft = rows.some((r) => r.documentId === doc && r.kind === "draft");
        for (const r of rows) if (r.documentId === from && (r.kind === "named" || !hasDraft)) r.documentId = doc;
        if (!rows.some((r) => r.documentId === from)) documents.delete(from);
      }
      const mine = rows.filter((r) => r.documentId === doc);
      const draft = mine.find((r) => r.kind === "draft");
      const kind = kindOf(doc);
      return {
        documentId: doc,
        identityKind: kind,
        restorable: kind === "path" || kind === "native",
        draft: draft ? out(draft) : null,
        sessions: mine.filter((r) => r.kind === "named").map((r) => out(r, false)),
      };
    },
    software_sessions_save_draft: save("draft"),
    software_sessions_save_named: save("named"),
    software_sessions_load_named: (a: Record<string, unknown>) => {
      const r = rows.find((x) => x.id === a.sessionId && x.documentId === a.documentId && x.kind === "named");
      if (!r) throw "NOT_FOUND: software session";
      return out(r);
    },
    software_sessions_touch_named: () => null,
    software_sessions_delete_named: (a: Record<string, unknown>) => {
      const i = rows.findIndex((x) => x.id === a.sessionId && x.documentId === a.documentId);
      if (i < 0) throw "NOT_FOUND: software session";
      if (rows[i].revision !== a.expectedRevision || rows[i].kind !== "named") throw "CONFLICT: software session changed";
      rows.splice(i, 1);
      return null;
    },
    software_sessions_recent: () => rows.filter((r) => r.kind === "named").map((r) => out(r, false)),
  });
  return {
    rows,
    documents,
    put(r: Omit<SessionRow, "at">) {
      documents.add(r.documentId);
      rows.push({ ...r, at: tick() });
    },
    draftOf: (doc: string) => rows.find((r) => r.documentId === doc && r.kind === "draft"),
  };
}

/** The core's answer to an agent run that ended with `reply`. */
export const runAnswer = (task: string, reply = "레이어는 3개입니다.") => ({
  task,
  reply,
  canvasActions: [],
  cancelled: false,
  notice: null,
  usage: { modelCalls: 1, toolCalls: 1, iterations: 1, creditsCharged: 2 },
});
