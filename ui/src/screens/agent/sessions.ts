// The agent screen's work, kept per drawing: each drawing a connected program
// has open keeps its own request, runs, draft and named session, whatever the
// screen shows. A run belongs to the drawing it started on; its steps and
// answer reach that drawing's work (and so its draft) wherever the user has
// gone meanwhile. The store outlives the screen, so a run does too.
//
// A drawing's sessions (its draft and named sessions) and the recent sessions
// are readings in the cache, keyed by the drawing: what a reading brings (the
// draft taken as the work the first time) is done by the reading of that key
// that is not replaced by a newer one, so no answer lands on another drawing
// or over a newer one. Saving, opening and deleting a drawing's named
// sessions, and the choice between the screen and its stored draft, are
// changes of one item, the drawing's sessions; each reads its lists again.
// A run is a change of its work: its record says it runs until its end lands
// there, whatever account is signed in by then. The store is the signed-in
// account's: another account starts with a store of its own.
import { batch, computed, effect, signal, untracked, type Signal } from "@preact/signals";
import type { QueryFunctionContext } from "@tanstack/preact-query";
import { createForm, rules } from "../../components";
import { errorText, listen, notify, type Unlisten } from "../../ipc";
import { NotRead, accountStore, invalidate, isChanging, readAnew, readCommand, reading, runChange, type Core, type Ended, type Reader } from "../../ipc/query";
import type { CadConnection } from "../../ipc/types";
import { DrawingCanvas, EMPTY_CANVAS, canvasRowsKey, readCanvas, type CanvasPayload } from "./canvas";
import { DraftKeeper, type SoftwareSession, type SoftwareSessionSummary } from "./drafts";
import { HISTORY_BUDGET, fitHistory, type RunRecord, type RunStatus } from "./history";
import { NOTICES, failureText, type Step } from "./text";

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
  /** "native", "path" or "runtime". */
  kind: string;
  platform: string;
  clientId: string;
  name: string | null;
  path: string | null;
}

/** What the screen shows of the work. */
export interface Work {
  request: string;
  runs: RunRecord[];
  /** The named session this work goes on from. */
  namedSessionId: string | null;
  /** The oldest runs left out of the history for the draft's size. */
  droppedRuns: number;
  /** The drawing's cards and what is selected on its canvas. */
  canvas: CanvasPayload;
}

/** The stored form: the work, the program and the drawing it was done on. */
export interface WorkPayload extends Work {
  schemaVersion: 1;
  platform: string;
  clientId: string | null;
  drawingContext: { documentName: string | null; documentPath: string | null };
}

interface RunResult {
  task: string;
  reply: string;
  canvasActions: unknown[];
  cancelled: boolean;
  notice: string | null;
  usage: { modelCalls: number; toolCalls: number; iterations: number; creditsCharged: number };
}

export const RECENT_LIMIT = 10;
export const UNSEEN_RUN = "결과를 확인하지 못한 실행입니다. 끝나기 전에 스튜디오가 닫혀 도면이 바뀌었을 수 있으니, 다시 실행하기 전에 도면을 확인해 주세요.";
export const CANCELLED = "작업을 취소했습니다.";

/** A drawing's draft and named sessions. */
export const sessionsKey = (documentId: string) => ["agent", "sessions", documentId] as const;
/** The named sessions of every drawing, last opened first. */
export const recentKey = ["agent", "recent"] as const;
/** The drawing's sessions as an item: its saves, opens, deletes, reloads and overwrites, labelled by kind. */
export const changesKey = (documentId: string) => ["agent", "changes", documentId] as const;
export type ChangeKind = "save" | "open" | "delete" | "reload" | "overwrite";
/** Going on from a named session counts as opening it: the drawing's touch of it. */
export const touchKey = (documentId: string) => ["agent", "touch", documentId] as const;
/** The runs of one drawing's work, one at a time. */
const runKey = (work: number) => ["agent", "run", work] as const;
/** The cancel of one run. */
const cancelKey = (task: string) => ["agent", "cancel", task] as const;

export const recentQuery = {
  queryKey: recentKey,
  queryFn: readCommand<SoftwareSessionSummary[]>("software_sessions_recent", { limit: RECENT_LIMIT }),
};

const KINDS = ["native", "path", "runtime"];
const utf8 = new TextEncoder();
const RUN_STATUSES: RunStatus[] = ["running", "done", "failed", "cancelled", "unknown"];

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
    kind,
    platform,
    clientId: c.clientId,
    name: text(c.documentName),
    path: text(c.documentPath),
  };
}

/** Whether the connection still reports a document under this runtime key among its open ones. */
function stillOpen(c: CadConnection | null, runtimeKey: string): boolean {
  const docs = Array.isArray(c?.documents) ? c.documents : [];
  return docs.some((d) => d && d.documentIdentityKind === "runtime" && d.documentKey === runtimeKey);
}

function readRun(v: unknown): RunRecord | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  const str = (k: string) => (typeof r[k] === "string" ? (r[k] as string) : "");
  if (!str("task")) return null;
  const status = RUN_STATUSES.find((s) => s === r.status) ?? "done";
  // Stored while it ran, and read back by a later start: nobody saw it end.
  const unseen = status === "running";
  return {
    task: str("task"),
    text: str("text"),
    platform: str("platform"),
    at: str("at"),
    status: unseen ? "unknown" : status,
    steps: Array.isArray(r.steps) ? (r.steps as Step[]) : [],
    reply: str("reply"),
    summary: unseen ? UNSEEN_RUN : str("summary"),
    error: str("error"),
    notice: typeof r.notice === "string" ? r.notice : null,
    rated: r.rated === "up" || r.rated === "down" ? r.rated : null,
    ...(str("canvas") ? { canvas: str("canvas") } : {}),
    ...(str("canvasError") ? { canvasError: str("canvasError") } : {}),
    ...(r.canvasUndone === true ? { canvasUndone: true } : {}),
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
    canvas: readCanvas(p.canvas),
  };
}

export function hasWork(w: Work): boolean {
  return w.request.trim() !== "" || w.runs.length > 0 || w.canvas.cards.length > 0;
}

/** What two works are compared by: the request, the runs and the canvas. */
function workKey(w: Work): string {
  return JSON.stringify([w.request, w.runs, w.canvas]);
}

function sameWork(a: Work, b: Work): boolean {
  return workKey(a) === workKey(b);
}

/** Records the drawing (or refreshes it) and reads its draft and named sessions. */
function openScope(core: Reader, d: Drawing, fromDocumentId: string | null = null, signal?: AbortSignal): Promise<SessionScope> {
  const args: Record<string, unknown> = { documentId: d.documentId, platform: d.platform, displayName: d.name };
  if (fromDocumentId) args.fromDocumentId = fromDocumentId;
  return core.invoke<SessionScope>("software_sessions_open_scope", args, { signal });
}

// Each work's own number, for the item of its runs.
let works = 0;

export interface NamedRef {
  id: string;
  name: string;
  revision: number;
  documentId: string;
}

/** Where a run goes: the program, and the plug-in when the program has several. */
export interface RunTarget {
  platform: string;
  clientId: string | null;
}

/** Asks before this work's changes are dropped (the screen's unsaved-work guard); true when `go` ran. */
export type Guard = (work: DrawingWork, go: () => Promise<void>) => Promise<boolean>;

/** One drawing's work, kept whether or not the screen shows it. */
export class DrawingWork {
  readonly form = createForm({ request: { rules: [rules.required("요청을 입력해 주세요.")] } });
  /** Every run of this work, oldest first. */
  readonly runs = signal<RunRecord[]>([]);
  readonly dropped = signal(0);
  /** The named session the work goes on from. */
  readonly named = signal<NamedRef | null>(null);
  /** The name typed for a named save. */
  readonly sessionName = signal("");
  /** The stored draft the screen did not take yet (held for the user's choice). */
  readonly stored = signal<Work | null>(null);
  /** A named save refused because the session changed meanwhile. */
  readonly namedConflict = signal(false);
  /** What the last cancel of this work's runs came to. */
  readonly cancelError = signal("");
  readonly cancelNote = signal("");
  readonly keeper: DraftKeeper;
  /** The drawing's layers, selection and cards. */
  readonly canvas = new DrawingCanvas(() => this.key);
  /** What the canvas takes of a draft, so the history fits beside it. */
  private readonly canvasBytes = computed(() => utf8.encode(JSON.stringify(this.canvas.payload())).length);
  /** The scope was read once and its draft taken (or held for the user's choice). */
  loaded = false;
  /** The runtime identity this drawing was known by until it was saved. */
  fromDocumentId: string | null = null;
  /** Work that came from elsewhere (typed before the drawing was known): no draft has it yet. */
  incoming = false;
  /** The work as the named session's stored revision holds it. */
  private namedBase: string | null = null;
  /** A named session to open once the scope is read, while the drawing is shown. */
  wanted: string | null = null;
  /** The drawing, as the screen shows it (a first save changes its identity). */
  private readonly shownDrawing: Signal<Drawing | null>;
  /** The item of this work's runs. */
  private readonly runItem = runKey(++works);
  private readonly unfollow: () => void;

  constructor(
    private readonly store: AgentStore,
    drawing: Drawing | null,
    delayMs?: number,
  ) {
    this.shownDrawing = signal(drawing);
    this.keeper = new DraftKeeper((input, core) => core.invoke<SoftwareSession>("software_sessions_save_draft", { input }), delayMs);
    // The draft follows this drawing's own work, and nothing else (the
    // keeper's own state is not what the draft follows).
    this.unfollow = effect(() => {
      const payload = this.snapshot();
      untracked(() => this.keeper.changed(payload));
    });
  }

  /** Its account signed out: what waits goes to the drawing's draft now, and nothing after. */
  stop() {
    this.unfollow();
    void this.keeper.flush();
    this.keeper.stop();
  }

  get drawing(): Drawing | null {
    return this.shownDrawing.value;
  }

  set drawing(d: Drawing | null) {
    this.shownDrawing.value = d;
  }

  get key(): string {
    return this.drawing?.documentId ?? "";
  }

  /** The reading of this drawing's sessions, as the screen shows it. */
  scopeQuery() {
    return {
      queryKey: sessionsKey(this.key),
      queryFn: reading((core, context) => this.readScope(core, context)),
      enabled: this.drawing !== null,
    };
  }

  /**
   * The runs under way this work holds: its own, and any it took over with
   * the work typed before the drawing was known. A run's record says so
   * until its end lands on it.
   */
  tasks(): string[] {
    return this.runs.value.filter((r) => r.status === "running").map((r) => r.task);
  }

  /** Whether a run is under way here: its answer needs the runs listed, so nothing may replace them meanwhile. */
  running(): boolean {
    return this.tasks().length > 0;
  }

  /** Whether a change of the drawing's sessions is on its way (its buttons are off meanwhile). */
  changing(): boolean {
    return isChanging(changesKey(this.key));
  }

  work(): Work {
    return {
      request: this.form.fields.request.value.value,
      runs: this.runs.value,
      namedSessionId: this.named.value?.id ?? null,
      droppedRuns: this.dropped.value,
      canvas: this.canvas.payload(),
    };
  }

  snapshot(): WorkPayload {
    const d = this.drawing;
    return {
      schemaVersion: 1,
      ...this.work(),
      platform: d?.platform ?? "",
      clientId: d?.clientId ?? null,
      drawingContext: { documentName: d?.name ?? null, documentPath: d?.path ?? null },
    };
  }

  /** The runs from now on, within what a draft may hold. */
  putRuns(next: RunRecord[]) {
    const kept = fitHistory(next, HISTORY_BUDGET - this.canvasBytes.peek());
    batch(() => {
      this.runs.value = kept.runs;
      if (kept.dropped) this.dropped.value += kept.dropped;
    });
  }

  update(task: string, f: (r: RunRecord) => RunRecord) {
    if (this.runs.value.some((r) => r.task === task)) this.putRuns(this.runs.value.map((r) => (r.task === task ? f(r) : r)));
  }

  clearRuns() {
    batch(() => {
      this.runs.value = [];
      this.dropped.value = 0;
    });
  }

  /** Shows stored work, or a fresh start for null. */
  private restore(w: Work | null, s: SessionScope | null) {
    batch(() => {
      this.form.reset();
      this.form.fields.request.value.value = w?.request ?? "";
      this.runs.value = w?.runs ?? [];
      this.dropped.value = w?.droppedRuns ?? 0;
      this.canvas.restore(w?.canvas ?? EMPTY_CANVAS);
      const id = w?.namedSessionId;
      const named = id && s ? s.sessions.find((x) => x.id === id) : undefined;
      this.named.value = named ? { id: named.id, name: named.name, revision: named.revision, documentId: s!.documentId } : null;
      if (this.named.value) this.sessionName.value = this.named.value.name;
      this.namedConflict.value = false;
    });
    // What the named session holds is not known from the draft: a change is assumed until it is loaded or saved.
    this.namedBase = null;
    const named = this.named.value;
    // Going on from a named session counts as opening it.
    if (named) {
      void runChange(
        {
          item: touchKey(named.documentId),
          everyPress: true,
          label: named.name,
          run: (_: void, core) => core.invoke("software_sessions_touch_named", { documentId: named.documentId, sessionId: named.id }),
          invalidates: () => [recentKey],
        },
        undefined,
      ).catch(() => undefined);
    }
  }

  /** Takes in work from elsewhere as this drawing's own, not yet in its draft. */
  receive(w: Work) {
    batch(() => {
      this.form.fields.request.value.value = w.request;
      this.putRuns([...this.runs.value, ...w.runs]);
      this.dropped.value += w.droppedRuns;
    });
    // Nothing of it is saved before the drawing's draft is read again and
    // the user has chosen, should the two differ.
    if (this.keeper.attachedTo) this.keeper.detach();
    this.incoming = true;
  }

  /**
   * One reading of the drawing's scope: the first time its draft becomes the
   * work, later only its session list. What it brings is done only when no
   * newer reading replaced it and the drawing is still shown.
   */
  private async readScope(core: Reader, { signal: asked }: QueryFunctionContext): Promise<SessionScope> {
    const d = this.drawing;
    if (!d) throw "도면이 없습니다";
    const from = this.fromDocumentId;
    if (from) {
      // What waits is saved where the core will take it from; later changes wait for the new scope.
      await this.keeper.flush();
      this.keeper.detach();
    } else if (this.incoming) {
      // The draft is read after the last save of it on its way.
      await this.keeper.idle();
    }
    // A reading replaced meanwhile is stopped, before it is sent or once it answers.
    const s = await openScope(core, d, from, asked);
    if (from !== null && this.fromDocumentId === from) this.fromDocumentId = null;
    if (!this.loaded || from !== null || this.incoming) this.take(s, from !== null);
    this.loaded = true;
    void invalidate(recentKey);
    const w = this.wanted;
    this.wanted = null;
    const summary = w ? s.sessions.find((x) => x.id === w) : undefined;
    if (summary) void this.openNamed(summary, this.store.guard);
    return s;
  }

  /** Brings the work and the scope's draft together. */
  private take(s: SessionScope, carried: boolean) {
    const shown = this.work();
    // Work no draft of this drawing has: typed before the drawing was known,
    // or brought from its runtime identity when its own draft stayed there.
    // Typed while the scope was being read counts too.
    const unsaved = (this.incoming || carried || !this.loaded) && hasWork(shown);
    this.incoming = false;
    const draft = s.draft;
    if (s.restorable && draft) {
      const work = readWork(draft.payload);
      if (!unsaved || sameWork(work, shown)) {
        if (!unsaved) this.restore(work, s);
        this.keeper.attach(s.documentId, draft, this.snapshot());
      } else {
        this.keeper.attach(s.documentId, draft);
        this.stored.value = work;
        this.keeper.hold();
      }
      return;
    }
    // A runtime identity's draft is never shown again (the connection may
    // have another unsaved drawing open by now); the work goes over it.
    const ref = draft ? { id: draft.id, revision: draft.revision } : null;
    if (unsaved) {
      this.keeper.attach(s.documentId, ref);
      this.keeper.changed(this.snapshot());
    } else {
      this.keeper.attach(s.documentId, ref, this.snapshot());
    }
  }

  /** The stored draft replaces the screen (after a refused save, or when both had work), once no run is under way. */
  reload(): Promise<void> {
    if (this.running()) return Promise.resolve();
    return this.choose("reload", (s) => {
      this.restore(s.draft ? readWork(s.draft.payload) : null, s);
      this.keeper.attach(s.documentId, s.draft, this.snapshot());
    });
  }

  /** The screen's work is saved over the stored draft, whatever revision it has reached. */
  overwrite(): Promise<void> {
    return this.choose("overwrite", (s) => {
      this.keeper.changed(this.snapshot());
      return this.keeper.overwrite(s.draft);
    });
  }

  /**
   * Settles the user's choice between the screen and the stored draft with
   * the drawing's scope as read now (after the draft's last save).
   */
  private choose(kind: ChangeKind, settle: (s: SessionScope) => void | Promise<void>): Promise<void> {
    const d = this.drawing;
    if (!d) return Promise.resolve();
    return runChange(
      {
        item: changesKey(d.documentId),
        label: kind,
        run: async () => {
          await this.keeper.idle();
          let s: SessionScope;
          try {
            s = await readAnew<SessionScope>(sessionsKey(d.documentId));
          } catch (e) {
            // Not read (its refusal shows with the sessions): nothing changed, and the choice is still offered.
            if (e instanceof NotRead) return;
            throw e;
          }
          this.stored.value = null;
          await settle(s);
        },
      },
      undefined,
    ).catch(() => undefined);
  }

  /** Whether the work holds anything the named session it goes on from does not (or there is none). */
  holdsUnnamedWork(): boolean {
    const w = this.work();
    return hasWork(w) && (this.named.value === null || this.namedBase !== workKey(w));
  }

  /** Saves the work under a name: the named session it goes on from when the name is the same, else a new one. */
  saveNamed(name: string, asNew = false): Promise<boolean> {
    const d = this.drawing;
    if (!d) return Promise.resolve(false);
    const from = this.named.value?.documentId === d.documentId ? this.named.value : null;
    const same = !asNew && from !== null && from.name === name.trim();
    const work = this.work();
    const input = {
      documentId: d.documentId,
      sessionId: same ? from.id : null,
      name,
      baseSessionId: !same && from ? from.id : null,
      payload: { ...this.snapshot(), namedSessionId: null },
      expectedRevision: same ? from.revision : 0,
    };
    return runChange(
      {
        item: changesKey(d.documentId),
        label: "save",
        run: (_: void, core) => core.invoke<SoftwareSession>("software_sessions_save_named", { input }),
        onSuccess: (saved) => {
          batch(() => {
            this.named.value = { id: saved.id, name: saved.name, revision: saved.revision, documentId: d.documentId };
            this.namedConflict.value = false;
          });
          this.namedBase = workKey(work);
        },
        invalidates: () => [sessionsKey(d.documentId), recentKey],
        onError: (e) => void (this.namedConflict.value = same && errorText(e).startsWith("CONFLICT: software session changed")),
      },
      undefined,
    ).then(
      () => true,
      () => false,
    );
  }

  /**
   * Opens a named session of this drawing: its work replaces the screen's,
   * after the guard agreed when that loses anything. Not while a run is under
   * way: its record would go and its answer with it.
   */
  async openNamed(s: SoftwareSessionSummary, guard: Guard): Promise<void> {
    // Not asked about what it would replace while a press of it would be refused.
    if (this.changing() || this.running()) return;
    const from = this.named.value;
    // Nothing is lost when the work is the very revision stored under this session.
    const same = from?.id === s.id && from.revision === s.revision && !this.holdsUnnamedWork();
    const go = () =>
      runChange(
        {
          item: changesKey(s.projectId),
          label: "open",
          run: (_: void, core) => core.invoke<SoftwareSession>("software_sessions_load_named", { documentId: s.projectId, sessionId: s.id }),
          onSuccess: (loaded) => {
            const work = { ...readWork(loaded.payload), namedSessionId: loaded.id };
            batch(() => {
              this.form.reset();
              this.form.fields.request.value.value = work.request;
              this.runs.value = work.runs;
              this.dropped.value = work.droppedRuns;
              this.canvas.restore(work.canvas);
              this.named.value = { id: loaded.id, name: loaded.name, revision: loaded.revision, documentId: s.projectId };
              this.sessionName.value = loaded.name;
              this.namedConflict.value = false;
            });
            this.namedBase = workKey(work);
          },
          invalidates: () => [sessionsKey(s.projectId), recentKey],
        },
        undefined,
      ).then(
        () => undefined,
        () => undefined,
      );
    if (same) await go();
    else await guard(this, go);
  }

  /** Deletes a named session of the drawing, naming the revision listed. */
  async deleteNamed(s: SoftwareSessionSummary, confirmed: () => Promise<boolean>): Promise<void> {
    if (this.changing()) return;
    if (!(await confirmed())) return;
    await runChange(
      {
        item: changesKey(s.projectId),
        label: "delete",
        run: (_: void, core) =>
          core.invoke("software_sessions_delete_named", { documentId: s.projectId, sessionId: s.id, expectedRevision: s.revision }),
        onSuccess: () => {
          // The conflict of a save into it goes with it.
          if (this.named.value?.id === s.id) {
            batch(() => {
              this.named.value = null;
              this.namedConflict.value = false;
            });
            this.namedBase = null;
          }
        },
        // Deleted or not, the list shows what is stored now, read after the change.
        invalidates: () => [sessionsKey(s.projectId), recentKey],
        refusalInvalidates: () => [sessionsKey(s.projectId), recentKey],
      },
      undefined,
    ).catch(() => undefined);
  }

  /** One run, from the request to its answer; whatever the screen shows meanwhile, it stays this work's. */
  start(request: string, target: RunTarget): Promise<RunResult | undefined> {
    // Also one it took over with the work typed before the drawing was known.
    if (this.running()) return Promise.resolve(undefined);
    const id = crypto.randomUUID();
    // The drawing's canvas as it is now, within what a run may carry.
    const canvasContext = this.drawing ? this.canvas.plan().context : undefined;
    // The run may turn layers off or delete them: the drawing is read again once it has ended, however.
    const drawn = this.drawing ? [canvasRowsKey(this.drawing.documentId)] : [];
    // The account the run is made by, whose its canvas action is.
    let by: Core | undefined;
    return runChange(
      {
        // One run at a time here: a second press starts nothing.
        item: this.runItem,
        // Its end goes to the run's record.
        keepRefusal: false,
        onMutate: () => {
          batch(() => {
            this.cancelError.value = "";
            this.cancelNote.value = "";
          });
          this.putRuns([
            ...this.runs.value,
            { task: id, text: request, platform: target.platform, at: new Date().toISOString(), status: "running", steps: [], reply: "", summary: "", error: "", notice: null, rated: null },
          ]);
        },
        run: (_: void, core) => {
          by = core;
          return core.invoke<RunResult>("software_agent_run", {
            input: { taskId: id, text: request, platform: target.platform, clientId: target.clientId, locale: "ko", canvasContext },
          });
        },
        onSuccess: () => {
          if (document.hidden) void notify("VELQOR Studio", "에이전트 작업이 끝났습니다.").catch(() => undefined);
        },
        invalidates: () => drawn,
        refusalInvalidates: () => drawn,
        // Lands on the run's record whoever is signed in by then: the work that holds it is freed.
        ended: (end) => this.store.landRun(id, end, by),
      },
      undefined,
    ).catch(() => undefined);
  }

  /** Puts back the newest card change; a run's action says on its record that it was undone. */
  undoCanvas() {
    const step = this.canvas.undo();
    if (step?.task) this.update(step.task, (x) => ({ ...x, canvasUndone: true }));
  }

  /** Asks the core to stop every run under way here whose cancel is not asked yet. */
  async cancel(): Promise<void> {
    const asked = this.store.cancelling.value;
    const ids = this.tasks().filter((id) => !asked.has(id));
    if (!ids.length) return;
    batch(() => {
      this.cancelError.value = "";
      this.cancelNote.value = "";
    });
    await Promise.all(ids.map((id) => this.store.cancel(id)));
  }

  /**
   * Gives everything of this work to `to`, the drawing it turns out to be
   * on: the request, the runs and how many were left out of them, the runs
   * under way and what their cancels came to. Nothing of it stays here.
   */
  handOver(to: DrawingWork) {
    // The runs under way go with their records: their ends land there.
    to.receive(this.work());
    batch(() => {
      this.form.reset();
      this.clearRuns();
      if (this.cancelError.value) to.cancelError.value = this.cancelError.value;
      if (this.cancelNote.value) to.cancelNote.value = this.cancelNote.value;
      this.cancelError.value = "";
      this.cancelNote.value = "";
    });
  }
}

/** Every drawing's work, the drawing the screen shows, the runs under way and the recent sessions. */
export class AgentStore {
  private readonly works = new Map<string, DrawingWork>();
  /** Every work the store holds, for what is drawn of them. */
  private readonly all = signal<DrawingWork[]>([]);
  /** The drawing whose work the screen shows. */
  readonly current = signal<DrawingWork>(null as unknown as DrawingWork);
  /** The runs under way whose cancel is asked and not refused: their records still say they run. */
  readonly cancelling = signal<ReadonlySet<string>>(new Set());
  /** The works with a run under way, so the screen can tell of those it does not show. */
  readonly underway = computed(() => this.all.value.filter((w) => w.running()));
  /** The screen's unsaved-work guard. */
  guard: Guard = async (_work, go) => {
    await go();
    return true;
  };
  private unlisten: Unlisten | null = null;

  constructor(private readonly delayMs?: number) {
    this.current.value = this.of(null);
  }

  /** Listens for the steps of every run, once. */
  start() {
    if (this.unlisten) return;
    this.unlisten = listen<Step>("software-agent:step", (s) => {
      // A step can reach the page after its run's answer (they come on
      // separate paths), so it goes to its run's work whether or not the run is still going.
      this.holderOf(s.task)?.update(s.task, (r) => (r.summarised ? r : { ...r, steps: [...r.steps, s] }));
    });
  }

  /** Its account signed out: no more steps heard, nothing more saved. */
  stop() {
    this.unlisten?.();
    for (const w of this.works.values()) w.stop();
  }

  /** The work whose record the run is (a drawing taking the work typed before it was known takes its runs). */
  private holderOf(task: string): DrawingWork | undefined {
    return [...this.works.values()].find((w) => w.runs.value.some((r) => r.task === task));
  }

  /**
   * A run's end, on its record: no longer under way, nor being cancelled.
   * Its canvas action lands first, on the cards of the drawing that holds
   * the run, and the run is under way until it has.
   */
  landRun(task: string, end: Ended<RunResult>, by?: Core) {
    const action = "answer" in end && !end.answer.cancelled ? end.answer.canvasActions[0] : undefined;
    const holder = this.holderOf(task);
    if (action !== undefined && holder) {
      // Sent as the account that made the run, or not at all.
      void holder.canvas.land(action, task, by).then((landed) => {
        const said = "said" in landed ? { canvas: landed.said } : landed.error ? { canvasError: landed.error } : {};
        this.landRun(task, { answer: { ...(end as { answer: RunResult }).answer, canvasActions: [] } });
        this.holderOf(task)?.update(task, (x) => ({ ...x, ...said }));
      });
      return;
    }
    const cancelling = new Set(this.cancelling.value);
    cancelling.delete(task);
    batch(() => {
      this.cancelling.value = cancelling;
      this.holderOf(task)?.update(task, (x) => {
        if ("refusal" in end) return { ...x, status: "failed", error: failureText(errorText(end.refusal)) };
        if ("notSent" in end) return { ...x, status: "failed" };
        const r = end.answer;
        const notice = r.notice ? (NOTICES[r.notice] ?? r.notice) : "";
        if (r.cancelled) return { ...x, status: "cancelled", summary: notice ? `${CANCELLED} ${notice}` : CANCELLED, notice: r.notice };
        const u = r.usage;
        const summary = `${notice ? `${notice} · ` : ""}모델 호출 ${u.modelCalls} · CAD 도구 ${u.toolCalls} · 크레딧 ${u.creditsCharged}`;
        return { ...x, task: r.task || task, status: "done", reply: r.reply, summary, notice: r.notice };
      });
    });
  }

  /** Asks the core to stop one run; what it says goes to the work that holds the run when the answer comes. */
  cancel(task: string): Promise<void> {
    return runChange(
      {
        item: cancelKey(task),
        // A refusal goes to the work that holds the run.
        keepRefusal: false,
        onMutate: () => void (this.cancelling.value = new Set(this.cancelling.value).add(task)),
        run: (_: void, core) => core.invoke<string | null>("software_agent_cancel", { taskId: task }),
        onSuccess: (said) => {
          // Honoured; a closing connection that took the tool along is worth telling.
          const w = this.holderOf(task);
          if (typeof said === "string" && w?.tasks().includes(task)) w.cancelNote.value = said;
        },
        onError: (e) => {
          // Refused (the CAD tool already started): the run goes on, so its
          // cancel can be asked again and the refusal is shown where it is.
          const w = this.holderOf(task);
          if (!w?.tasks().includes(task)) return;
          const cancelling = new Set(this.cancelling.value);
          cancelling.delete(task);
          batch(() => {
            w.cancelError.value = errorText(e);
            this.cancelling.value = cancelling;
          });
        },
      },
      undefined,
    ).then(
      () => undefined,
      () => undefined,
    );
  }

  /** Whether the drawing has a run under way, so its sessions wait for the answer. */
  runningOn(documentId: string): boolean {
    return this.works.get(documentId)?.running() ?? false;
  }

  private of(d: Drawing | null): DrawingWork {
    const key = d?.documentId ?? "";
    let w = this.works.get(key);
    if (!w) {
      w = new DrawingWork(this, d, this.delayMs);
      this.works.set(key, w);
      this.all.value = [...this.all.value, w];
    }
    return w;
  }

  /**
   * The screen shows this drawing (null: none known). A drawing seen for the
   * first time takes the work typed while none was known, and a drawing just
   * saved takes the work of the runtime identity its connection had. The
   * screen reads the drawing's sessions as it shows them.
   */
  show(d: Drawing | null, connection: CadConnection | null): DrawingWork {
    const key = d?.documentId ?? "";
    let w = this.works.get(key);
    if (d && !w && d.kind !== "runtime") {
      // The same connection, its runtime document gone from its list: saved under this path.
      const before = [...this.works.values()].find(
        (x) => x.drawing?.kind === "runtime" && x.drawing.platform === d.platform && x.drawing.clientId === d.clientId,
      );
      if (before && !stillOpen(connection, before.drawing!.documentId.slice(-64))) {
        this.works.delete(before.key);
        before.fromDocumentId = before.key;
        before.drawing = d;
        this.works.set(key, before);
        w = before;
      }
    }
    if (!w) w = this.of(d);
    else if (d) w.drawing = { ...d };
    const none = this.works.get("");
    if (d && none && none !== w && hasWork(none.work())) none.handOver(w);
    const left = this.current.value;
    if (left !== w) {
      // What waits for the drawing left is saved now rather than after the
      // delay; a session it was to open once read is the user's no more.
      void left.keeper.flush();
      left.wanted = null;
    }
    this.current.value = w;
    return w;
  }

  /** Saves what waits in every drawing's draft now (the screen is going; signing out closes it). */
  async flushAll(): Promise<void> {
    await Promise.all([...this.works.values()].map((w) => w.keeper.flush()));
  }

  /** Where a session of another drawing can be opened: a connection that has that drawing open. */
  openable(s: SoftwareSessionSummary, connections: { platform: string; connection: CadConnection }[]): boolean {
    if (this.current.value.drawing?.documentId === s.projectId) return true;
    return connections.some((c) => drawingOf(c.platform, c.connection)?.documentId === s.projectId);
  }

  /** Opens a named session, going to the program that has its drawing open when it is another's. */
  async openNamed(
    s: SoftwareSessionSummary,
    connections: { platform: string; connection: CadConnection }[],
    select: (platform: string, clientId: string) => void,
  ): Promise<void> {
    const w = this.current.value;
    if (w.drawing?.documentId === s.projectId) return w.openNamed(s, this.guard);
    const there = connections.find((c) => drawingOf(c.platform, c.connection)?.documentId === s.projectId);
    if (!there) return;
    const target = this.works.get(s.projectId);
    if (target?.running()) return;
    if (target?.loaded) {
      select(there.platform, there.connection.clientId);
      await target.openNamed(s, this.guard);
      return;
    }
    this.of(drawingOf(there.platform, there.connection)).wanted = s.id;
    select(there.platform, there.connection.clientId);
  }
}

/** The signed-in account's store: runs outlive the screen that started them, and go with their account. */
export const agentStore = accountStore(
  () => new AgentStore(),
  (left) => left.stop(),
);
