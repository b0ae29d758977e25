// The agent screen's work kept per drawing: the drawing a connected program
// has open, its draft and its named sessions, and the recent sessions of
// every drawing.
import { signal } from "@preact/signals";
import { confirm } from "../../components";
import { errorText, invoke } from "../../ipc";
import type { CadConnection } from "../../ipc/types";
import { DraftKeeper, type SoftwareSession, type SoftwareSessionSummary } from "./drafts";
import type { Step } from "./text";

export interface SessionScope {
  documentId: string;
  identityKind: string;
  restorable: boolean;
  draft: SoftwareSession | null;
  sessions: SoftwareSessionSummary[];
}

/** The drawing whose work the screen keeps. */
export interface Drawing {
  documentId: string;
  platform: string;
  clientId: string;
  name: string | null;
  path: string | null;
}

export type RunStatus = "running" | "done" | "failed" | "cancelled";

/** One request to the agent with what came of it. */
export interface RunRecord {
  task: string;
  text: string;
  platform: string;
  at: string;
  status: RunStatus;
  steps: Step[];
  reply: string;
  summary: string;
  error: string;
  notice: string | null;
  /** The rating sent for the answer; a run is rated once. */
  rated: "up" | "down" | null;
  /** Kept without its steps and with the start of its answer only, for the draft's size. */
  summarised?: boolean;
}

/** What the screen shows of the work. */
export interface Work {
  request: string;
  runs: RunRecord[];
  /** The named session this work goes on from. */
  namedSessionId: string | null;
  /** The oldest runs left out of the history for the draft's size. */
  droppedRuns: number;
}

/** The stored form: the work, the program and the drawing it was done on. */
export interface WorkPayload extends Work {
  schemaVersion: 1;
  platform: string;
  clientId: string | null;
  drawingContext: { documentName: string | null; documentPath: string | null };
}

export const RECENT_LIMIT = 10;
export const UNFINISHED_RUN = "끝나기 전에 저장된 실행입니다.";

const KINDS = ["native", "path", "runtime"];

function text(v: unknown): string | null {
  return typeof v === "string" && v ? v : null;
}

/** The drawing a connection reports as its active document, when the bridge gave it an identity. */
export function drawingOf(platform: string, c: CadConnection | null | undefined): Drawing | null {
  if (!c) return null;
  const key = text(c.documentKey);
  const kind = text(c.documentIdentityKind);
  if (!key || !kind || !/^[0-9a-f]{64}$/.test(key) || !KINDS.includes(kind)) return null;
  return {
    documentId: `${platform}-${kind}-${key}`,
    platform,
    clientId: c.clientId,
    name: text(c.documentName),
    path: text(c.documentPath),
  };
}

function readRun(v: unknown): RunRecord | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  const str = (k: string) => (typeof r[k] === "string" ? (r[k] as string) : "");
  if (!str("task")) return null;
  const status = (["running", "done", "failed", "cancelled"] as const).find((s) => s === r.status) ?? "done";
  const unfinished = status === "running";
  return {
    task: str("task"),
    text: str("text"),
    platform: str("platform"),
    at: str("at"),
    // A run saved while it was going on never reports back.
    status: unfinished ? "failed" : status,
    steps: Array.isArray(r.steps) ? (r.steps as Step[]) : [],
    reply: str("reply"),
    summary: unfinished ? UNFINISHED_RUN : str("summary"),
    error: str("error"),
    notice: typeof r.notice === "string" ? r.notice : null,
    rated: r.rated === "up" || r.rated === "down" ? r.rated : null,
    ...(r.summarised === true ? { summarised: true } : {}),
  };
}

/** A stored payload as work; whatever it lacks reads as empty. */
export function readWork(payload: unknown): Work {
  const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  return {
    request: typeof p.request === "string" ? p.request : "",
    runs: Array.isArray(p.runs) ? p.runs.map(readRun).filter((r): r is RunRecord => r !== null) : [],
    namedSessionId: typeof p.namedSessionId === "string" ? p.namedSessionId : null,
    droppedRuns: typeof p.droppedRuns === "number" && Number.isSafeInteger(p.droppedRuns) && p.droppedRuns > 0 ? p.droppedRuns : 0,
  };
}

export function hasWork(w: Work): boolean {
  return w.request.trim() !== "" || w.runs.length > 0;
}

function sameWork(a: Work, b: Work): boolean {
  return JSON.stringify([a.request, a.runs]) === JSON.stringify([b.request, b.runs]);
}

/** Records the drawing (or refreshes it) and reads its draft and named sessions. */
function openScope(d: Drawing): Promise<SessionScope> {
  return invoke<SessionScope>("software_sessions_open_scope", { documentId: d.documentId, platform: d.platform, displayName: d.name });
}

/** What the sessions need of the screen. */
export interface ScreenSide {
  snapshot(): WorkPayload;
  /** Shows stored work, or a fresh start for null. */
  restore(work: Work | null): void;
  /** Switches to the program and connection that has a drawing open. */
  select(platform: string, clientId: string): void;
}

export interface NamedRef {
  id: string;
  name: string;
  revision: number;
  documentId: string;
}

export class DrawingSessions {
  readonly drawing = signal<Drawing | null>(null);
  readonly scope = signal<SessionScope | null>(null);
  readonly opening = signal(false);
  readonly scopeError = signal("");
  /** The named session the work goes on from. */
  readonly named = signal<NamedRef | null>(null);
  /** A named save refused because the session changed meanwhile. */
  readonly namedConflict = signal(false);
  readonly actionError = signal("");
  readonly busy = signal("");
  readonly recent = signal<SoftwareSessionSummary[]>([]);
  readonly recentError = signal("");
  /** The stored draft the screen did not take yet (held for the user's choice). */
  readonly stored = signal<Work | null>(null);
  readonly keeper: DraftKeeper;
  private seq = 0;
  /** A named session to open once its drawing's scope is open. */
  private wanted: { documentId: string; sessionId: string } | null = null;

  constructor(
    private readonly screen: ScreenSide,
    delayMs?: number,
  ) {
    this.keeper = new DraftKeeper((input) => invoke<SoftwareSession>("software_sessions_save_draft", { input }), delayMs);
  }

  /** The screen changed: the draft follows. */
  changed() {
    this.keeper.changed(this.screen.snapshot());
  }

  /** Opens the scope of the drawing now active (or none), after saving what waits for the one before. */
  async open(next: Drawing | null): Promise<void> {
    const mine = ++this.seq;
    const before = this.keeper.attachedTo;
    await this.keeper.flush();
    if (mine !== this.seq) return;
    this.drawing.value = next;
    this.scope.value = null;
    this.stored.value = null;
    this.scopeError.value = "";
    this.actionError.value = "";
    this.namedConflict.value = false;
    this.keeper.detach();
    if (!next) {
      this.named.value = null;
      return;
    }
    this.opening.value = true;
    try {
      const s = await openScope(next);
      if (mine !== this.seq) return;
      this.scope.value = s;
      this.take(s, before !== null);
      void this.loadRecent();
      const w = this.wanted;
      this.wanted = null;
      const summary = w && w.documentId === next.documentId ? s.sessions.find((x) => x.id === w.sessionId) : undefined;
      if (summary) await this.openNamed(summary);
    } catch (e) {
      if (mine === this.seq) this.scopeError.value = errorText(e);
    } finally {
      if (mine === this.seq) this.opening.value = false;
    }
  }

  /** Brings the screen and the scope's draft together. */
  private take(s: SessionScope, cameFromDrawing: boolean) {
    if (this.named.value?.documentId !== s.documentId) this.named.value = null;
    const shown = this.screen.snapshot();
    // Work the screen holds that no draft has: typed while no drawing was
    // known, or refused by the drawing before.
    const unsaved = this.keeper.hasPending() && hasWork(shown);
    const draft = s.draft;
    if (s.restorable && draft) {
      const work = readWork(draft.payload);
      if (!unsaved || sameWork(work, shown)) {
        this.restore(work, s);
        this.keeper.attach(s.documentId, draft, this.screen.snapshot());
      } else {
        this.keeper.attach(s.documentId, draft);
        this.stored.value = work;
        this.keeper.hold();
      }
      return;
    }
    if (!unsaved && cameFromDrawing) this.restore(null, s);
    else if (!unsaved) this.named.value = null;
    this.keeper.attach(s.documentId, draft ? { id: draft.id, revision: draft.revision } : null);
    if (unsaved) this.changed();
  }

  private restore(work: Work | null, s: SessionScope) {
    this.screen.restore(work);
    const id = work?.namedSessionId;
    const named = id ? s.sessions.find((x) => x.id === id) : undefined;
    this.named.value = named ? { id: named.id, name: named.name, revision: named.revision, documentId: s.documentId } : null;
    // Going on from a named session counts as opening it.
    if (named) {
      void invoke("software_sessions_touch_named", { documentId: s.documentId, sessionId: named.id }).then(
        () => this.loadRecent(),
        () => undefined,
      );
    }
  }

  /** The stored draft replaces the screen (after a refused save, or when both had work). */
  reload(): Promise<void> {
    return this.reopen("reload", (s) => {
      this.restore(s.draft ? readWork(s.draft.payload) : null, s);
      this.keeper.attach(s.documentId, s.draft, this.screen.snapshot());
    });
  }

  /** The screen's work is saved over the stored draft, whatever revision it has reached. */
  overwrite(): Promise<void> {
    return this.reopen("overwrite", (s) => {
      this.changed();
      return this.keeper.overwrite(s.draft);
    });
  }

  /** Reads the drawing's scope again and settles the user's choice with it. */
  private async reopen(busy: string, settle: (s: SessionScope) => void | Promise<void>): Promise<void> {
    const d = this.drawing.value;
    if (!d) return;
    const mine = ++this.seq;
    this.busy.value = busy;
    try {
      const s = await openScope(d);
      if (mine !== this.seq) return;
      this.scope.value = s;
      this.stored.value = null;
      await settle(s);
    } catch (e) {
      if (mine === this.seq) this.actionError.value = errorText(e);
    } finally {
      if (mine === this.seq) this.busy.value = "";
    }
  }

  async loadRecent(): Promise<void> {
    try {
      this.recent.value = await invoke<SoftwareSessionSummary[]>("software_sessions_recent", { limit: RECENT_LIMIT });
      this.recentError.value = "";
    } catch (e) {
      this.recentError.value = errorText(e);
    }
  }

  /** Reads the drawing's session list again (after a save, a delete or a refusal). */
  private async refreshList(): Promise<void> {
    const d = this.drawing.value;
    if (!d) return;
    try {
      const s = await openScope(d);
      const now = this.scope.value;
      if (now && now.documentId === s.documentId) this.scope.value = { ...now, sessions: s.sessions };
    } catch (e) {
      this.actionError.value = errorText(e);
    }
  }

  /** Saves the work under a name: the named session it goes on from when the name is the same, else a new one. */
  async saveNamed(name: string, asNew = false): Promise<boolean> {
    const d = this.drawing.value;
    if (!d || this.busy.value) return false;
    const from = this.named.value?.documentId === d.documentId ? this.named.value : null;
    const same = !asNew && from !== null && from.name === name.trim();
    this.busy.value = "save";
    this.actionError.value = "";
    try {
      const saved = await invoke<SoftwareSession>("software_sessions_save_named", {
        input: {
          documentId: d.documentId,
          sessionId: same ? from.id : null,
          name,
          baseSessionId: !same && from ? from.id : null,
          payload: { ...this.screen.snapshot(), namedSessionId: null },
          expectedRevision: same ? from.revision : 0,
        },
      });
      this.named.value = { id: saved.id, name: saved.name, revision: saved.revision, documentId: d.documentId };
      this.namedConflict.value = false;
      this.changed();
      await Promise.all([this.refreshList(), this.loadRecent()]);
      return true;
    } catch (e) {
      const t = errorText(e);
      this.actionError.value = t;
      this.namedConflict.value = same && t.startsWith("CONFLICT: software session changed");
      return false;
    } finally {
      this.busy.value = "";
    }
  }

  /** Where a session of another drawing can be opened: a connection that has that drawing open. */
  openable(s: SoftwareSessionSummary, connections: { platform: string; connection: CadConnection }[]): boolean {
    if (this.drawing.value?.documentId === s.projectId) return true;
    return connections.some((c) => drawingOf(c.platform, c.connection)?.documentId === s.projectId);
  }

  /** Opens a named session: its work replaces the screen's, after the user agreed when that loses anything. */
  async openNamed(s: SoftwareSessionSummary, connections: { platform: string; connection: CadConnection }[] = []): Promise<void> {
    const d = this.drawing.value;
    if (this.busy.value) return;
    if (!d || d.documentId !== s.projectId) {
      const there = connections.find((c) => drawingOf(c.platform, c.connection)?.documentId === s.projectId);
      if (!there) return;
      this.wanted = { documentId: s.projectId, sessionId: s.id };
      this.screen.select(there.platform, there.connection.clientId);
      return;
    }
    const shown = this.screen.snapshot();
    const from = this.named.value;
    if (hasWork(shown) && from?.id !== s.id) {
      const ok = await confirm({
        title: "세션 열기",
        message: `"${s.name}" 세션을 열면 지금 화면의 요청과 실행 기록이 바뀝니다. 이름을 붙여 저장하지 않은 내용은 사라집니다.`,
        confirmLabel: "열기",
      });
      if (!ok) return;
    }
    this.busy.value = "open";
    this.actionError.value = "";
    try {
      const loaded = await invoke<SoftwareSession>("software_sessions_load_named", { documentId: s.projectId, sessionId: s.id });
      this.screen.restore({ ...readWork(loaded.payload), namedSessionId: loaded.id });
      this.named.value = { id: loaded.id, name: loaded.name, revision: loaded.revision, documentId: s.projectId };
      this.namedConflict.value = false;
      this.changed();
      await Promise.all([this.refreshList(), this.loadRecent()]);
    } catch (e) {
      this.actionError.value = errorText(e);
    } finally {
      this.busy.value = "";
    }
  }

  /** Deletes a named session of the drawing, naming the revision listed. */
  async deleteNamed(s: SoftwareSessionSummary): Promise<void> {
    if (this.busy.value) return;
    const ok = await confirm({
      title: "세션 삭제",
      message: `"${s.name}" 세션을 삭제할까요? 삭제한 세션은 되돌릴 수 없습니다.`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!ok) return;
    this.busy.value = "delete";
    this.actionError.value = "";
    try {
      await invoke("software_sessions_delete_named", { documentId: s.projectId, sessionId: s.id, expectedRevision: s.revision });
      if (this.named.value?.id === s.id) {
        this.named.value = null;
        this.changed();
      }
    } catch (e) {
      this.actionError.value = errorText(e);
    } finally {
      this.busy.value = "";
    }
    // Deleted or not, the list shows what is stored now.
    await Promise.all([this.refreshList(), this.loadRecent()]);
  }
}
