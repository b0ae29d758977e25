// The draft of the agent screen's work on one drawing: saved a moment after
// each change, always naming the revision the screen last saw, so a save made
// meanwhile by another window or process is never overwritten unnoticed.
// Each save is a change of the drawing's draft: the draft's saves run one
// after another, and each takes, when its turn comes, what waits then under
// the revision the one before it answered.
import { signal } from "@preact/signals";
import { errorText } from "../../ipc";
import { notSent, runChange, whenIdle, type Core } from "../../ipc/query";

/** One saved session as the core answers it. */
export interface SoftwareSession {
  id: string;
  projectId: string;
  platform: string;
  kind: string;
  name: string;
  baseSessionId: string | null;
  schemaVersion: number;
  payload: Record<string, unknown>;
  revision: number;
  documentName: string;
  createdAt: string;
  updatedAt: string;
  lastOpenedAt: string;
}

export type SoftwareSessionSummary = Omit<SoftwareSession, "payload">;

export interface SaveInput {
  documentId: string;
  sessionId: string | null;
  name: string;
  baseSessionId: string | null;
  payload: object;
  expectedRevision: number;
}

export const DRAFT_NAME = "작업 초안";
/** The draft saves of one document, as the cache knows them. */
export const draftSavesKey = (documentId: string) => ["agent", "draft", documentId] as const;
export const SAVE_DELAY_MS = 1000;

/**
 * waiting: a change waits for the delay; held: a stored draft differs from
 * the screen and the user chooses which to keep; conflict: a save was refused
 * because the stored revision moved on.
 */
export type DraftStatus = "idle" | "waiting" | "saving" | "saved" | "failed" | "held" | "conflict";

/** A save refused because the stored draft is not the revision the screen saw. */
export function isRevisionConflict(error: string): boolean {
  return error.startsWith("CONFLICT: software session changed") || error.startsWith("CONFLICT: software session no longer exists");
}

export class DraftKeeper {
  readonly status = signal<DraftStatus>("idle");
  /** The failed save's text as the command returned it. */
  readonly error = signal("");
  readonly savedAt = signal("");
  private documentId: string | null = null;
  private draftId: string | null = null;
  private revision = 0;
  /** The payload as last saved or restored, as JSON. */
  private last = "";
  private pending: object | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** Stopped for good (its account signed out): nothing more is saved. */
  private stopped = false;

  constructor(
    private readonly save: (input: SaveInput, core: Core) => Promise<SoftwareSession>,
    private readonly delayMs = SAVE_DELAY_MS,
  ) {}

  get attachedTo(): string | null {
    return this.documentId;
  }

  /** Whether the screen holds a change that no draft has yet. */
  hasPending(): boolean {
    return this.pending !== null;
  }

  /** Resolves once no save of the draft is on its way. */
  idle(): Promise<void> {
    return this.documentId ? whenIdle(draftSavesKey(this.documentId)) : Promise.resolve();
  }

  /**
   * Keeps the draft of a document from now on: `draft` is the stored one (or
   * none yet) and `shown` the payload the screen now shows when it came from
   * that draft. A change made before stays pending unless `shown` is given.
   * Called once no save is on its way (idle), so no answer lands over it.
   */
  attach(documentId: string, draft: { id: string; revision: number } | null, shown?: object) {
    this.stopTimer();
    this.documentId = documentId;
    this.draftId = draft?.id ?? null;
    this.revision = draft?.revision ?? 0;
    // Unknown what is stored when the screen does not show the draft: any change saves.
    this.last = shown === undefined ? "" : JSON.stringify(shown);
    if (shown !== undefined) this.pending = null;
    this.error.value = "";
    this.status.value = "idle";
  }

  /** No drawing: changes are remembered as pending and saved once one is attached. */
  detach() {
    this.stopTimer();
    this.documentId = null;
    this.status.value = "idle";
    this.error.value = "";
  }

  /** Holds saving until the user chooses between the screen and the stored draft. */
  hold() {
    this.stopTimer();
    this.status.value = "held";
  }

  /** Saves nothing more: the work's account signed out. */
  stop() {
    this.stopTimer();
    this.stopped = true;
  }

  /** Takes the stored draft's place in the revision order and saves the screen over it. */
  async overwrite(draft: { id: string; revision: number } | null): Promise<void> {
    this.draftId = draft?.id ?? null;
    this.revision = draft?.revision ?? 0;
    this.error.value = "";
    this.status.value = this.pending ? "waiting" : "idle";
    await this.send();
  }

  changed(payload: object) {
    const text = JSON.stringify(payload);
    if (text === this.last) {
      // Back to what is stored: nothing to save.
      this.pending = null;
      if (this.status.value === "waiting") {
        this.stopTimer();
        this.status.value = "saved";
      }
      return;
    }
    this.pending = payload;
    if (!this.documentId) return;
    const s = this.status.value;
    if (s === "held" || s === "conflict" || s === "saving") return;
    this.status.value = "waiting";
    this.wait();
  }

  /** Saves a waiting change now; resolves once nothing is on its way. */
  async flush(): Promise<void> {
    this.stopTimer();
    await this.send();
  }

  /** Another try after a failed save. */
  retry(): Promise<void> {
    if (this.status.value === "failed") this.status.value = "waiting";
    return this.send();
  }

  private wait() {
    this.stopTimer();
    this.timer = setTimeout(() => void this.send(), this.delayMs);
  }

  private stopTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** A save of the draft, after the ones before it; resolves once it ended. */
  private async send(): Promise<void> {
    this.stopTimer();
    const documentId = this.documentId;
    if (!documentId || this.stopped) return;
    await runChange(
      {
        item: draftSavesKey(documentId),
        everyPress: true,
        // The keeper shows its own failure and tries again.
        keepRefusal: false,
        run: (_: void, core) => this.saveNow(documentId, core),
      },
      undefined,
    ).catch(() => undefined);
    if (this.documentId === documentId && this.status.value === "waiting" && !this.stopped) this.wait();
  }

  /** What waits now, saved under the revision the save before answered; nothing when nothing waits. */
  private async saveNow(documentId: string, core: Core): Promise<SoftwareSession | null> {
    const s = this.status.value;
    if (!this.pending || this.documentId !== documentId || s === "held" || s === "conflict" || s === "failed") return null;
    const payload = this.pending;
    const text = JSON.stringify(payload);
    const input: SaveInput = {
      documentId,
      sessionId: this.draftId,
      name: DRAFT_NAME,
      baseSessionId: null,
      payload,
      expectedRevision: this.revision,
    };
    this.pending = null;
    this.status.value = "saving";
    try {
      const saved = await this.save(input, core);
      this.draftId = saved.id;
      this.revision = saved.revision;
      this.last = text;
      this.savedAt.value = saved.updatedAt;
      this.error.value = "";
      this.status.value = this.pending ? "waiting" : "saved";
      return saved;
    } catch (e) {
      // What was refused stays to be saved, unless the screen changed again meanwhile.
      if (!this.pending) this.pending = payload;
      // Never sent: its account signed out, and the keeper with it.
      if (notSent(e)) throw e;
      const t = errorText(e);
      this.error.value = t;
      this.status.value = isRevisionConflict(t) ? "conflict" : "failed";
      throw e;
    }
  }
}
