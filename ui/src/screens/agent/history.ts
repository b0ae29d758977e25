// The run history kept within what a draft may hold: the newest runs whole,
// older ones summed up (no steps, the start of the answer), the oldest dropped
// only when even their summaries no longer fit. A save is then never refused
// for the history alone.
import type { Step } from "./text";

/** "unknown": saved while it ran and never seen to end (the studio was closed meanwhile). */
export type RunStatus = "running" | "done" | "failed" | "cancelled" | "unknown";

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
  /** What its canvas action did to the cards ("카드 3개로 분류함"), or why it could not. */
  canvas?: string;
  canvasError?: string;
  /** The user put its canvas action back. */
  canvasUndone?: boolean;
}

/** The most a stored session's payload may hold, in bytes of compact JSON. */
export const PAYLOAD_LIMIT = 4_194_304;
/** Room left for the request being typed and the rest of the payload. */
const ROOM = 64 * 1024;
export const HISTORY_BUDGET = PAYLOAD_LIMIT - ROOM;
/** Characters of an answer or error a summed-up run keeps. */
export const SUMMARY_CHARS = 300;

const utf8 = new TextEncoder();
/** Run records are replaced, never changed, so a size is measured once. */
const sizes = new WeakMap<RunRecord, number>();

export function runBytes(r: RunRecord): number {
  let n = sizes.get(r);
  if (n === undefined) {
    n = utf8.encode(JSON.stringify(r)).length;
    sizes.set(r, n);
  }
  return n;
}

const cut = (t: string) => (t.length > SUMMARY_CHARS ? `${t.slice(0, SUMMARY_CHARS)}…` : t);

/** A finished run without its steps, its answer and error cut to their start. */
export function summarise(r: RunRecord): RunRecord {
  if (r.summarised) return r;
  return { ...r, steps: [], reply: cut(r.reply), error: cut(r.error), summarised: true };
}

export interface FittedHistory {
  runs: RunRecord[];
  /** Runs left out because not even their summaries fit. */
  dropped: number;
}

/**
 * The history as it fits `budget` bytes, newest first: whole while they fit,
 * then (from the first that does not, and every older one) summed up, then
 * dropped. A history that fits comes back as the same array.
 */
export function fitHistory(runs: RunRecord[], budget = HISTORY_BUDGET): FittedHistory {
  // "[", "]" and the commas between the runs.
  let total = 2 + Math.max(0, runs.length - 1);
  for (const r of runs) total += runBytes(r);
  if (total <= budget) return { runs, dropped: 0 };
  const kept: RunRecord[] = [];
  let used = 2;
  let whole = true;
  let i = runs.length - 1;
  for (; i >= 0; i--) {
    const r = runs[i];
    // The run under way stays whole: its answer has still to come.
    if (whole && (r.status === "running" || used + runBytes(r) + 1 <= budget)) {
      kept.push(r);
      used += runBytes(r) + 1;
      continue;
    }
    whole = false;
    const s = summarise(r);
    if (used + runBytes(s) + 1 > budget) break;
    kept.push(s);
    used += runBytes(s) + 1;
  }
  return { runs: kept.reverse(), dropped: i + 1 };
}
