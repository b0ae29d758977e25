// The drawing's canvas beside the agent: its layers (buckets on a program
// that groups by category) as the connected program reports them, what the
// user selected, and the component cards. The cards and the selection are
// the drawing's work, saved with its session; every card change (the user's
// or a run's canvas action) is computed by the core and undone here, one
// change at a time. Each run carries a snapshot of it, kept within the
// bounds the core names.
import { batch, computed, signal } from "@preact/signals";
import { errorText } from "../../ipc";
import { isChanging, notSent, runChange, type Core, type Reader } from "../../ipc/query";
import { cursor } from "./picking";

/** A bucket as a run names it. */
export interface BucketTarget {
  kind: string;
  id: string;
  name: string;
}

export interface LayerRow {
  name: string;
  visible: boolean | null;
  /** Frozen in the drawing: not shown, whatever its visibility. */
  frozen: boolean;
  objectCount: number | null;
  /** Within the text rules of a run's canvas (else shown, never sent). */
  usable: boolean;
}

export interface BucketRow extends BucketTarget {
  visible: boolean | null;
  objectCount: number | null;
  usable: boolean;
}

/** The bounds of a run's canvas, as the core gives them. */
export interface CanvasLimits {
  layers: number;
  selected: number;
  cards: number;
}

/** One reading of the drawing: layers, or buckets on a program that has none. */
export interface CanvasRows {
  kind: "layers" | "buckets";
  layers: LayerRow[];
  buckets: BucketRow[];
  limits: CanvasLimits;
}

export interface Card {
  id: string;
  name: string;
  layers: string[];
  buckets: BucketTarget[];
}

/** What the drawing's session keeps of the canvas. */
export interface CanvasPayload {
  cards: Card[];
  selectedLayers: string[];
  selectedBuckets: BucketTarget[];
}

/** The canvas as a run carries it. */
export interface CanvasContext {
  components: { id: string; name: string }[];
  layers: { name: string; visible?: boolean; objectCount?: number }[];
  /** The drawing's layers when it has more than the run carries. */
  totalLayers?: number;
  selectedLayerNames: string[];
  selectedBucketTargets: BucketTarget[];
}

/** A card change the core computes. */
export type CardChange =
  | { op: "make"; name: string; layers: string[]; buckets: BucketTarget[] }
  | { op: "rename"; id: string; name: string }
  | { op: "merge"; ids: string[]; name: string }
  | { op: "delete"; ids: string[] };

/** One change of the cards, as it can be undone. */
export interface CardStep {
  before: Card[];
  after: Card[];
  said: string;
  /** The run whose canvas action it was. */
  task: string | null;
}

/** Programs that group objects by category or tag instead of layers. */
export const BUCKET_PLATFORMS = ["revit", "sketchup"];
export const usesBuckets = (platform: string) => BUCKET_PLATFORMS.includes(platform);

export const bucketKey = (b: BucketTarget) => `${b.kind}\u0000${b.id}`;

export const EMPTY_CANVAS: CanvasPayload = { cards: [], selectedLayers: [], selectedBuckets: [] };

/**
 * The drawing's reading, keyed by the drawing it is of and the plug-in
 * connection it is read through (the drawing connected again is read again);
 * the drawing's key alone names every reading of it.
 */
export const canvasRowsKey = (documentId: string, clientId?: string) =>
  clientId === undefined ? (["agent", "canvas", "rows", documentId] as const) : (["agent", "canvas", "rows", documentId, clientId] as const);
/** The drawing's cards: the item every change of them names, so they run in the order they were made. */
export const canvasCardsItem = (documentId: string) => ["agent", "canvas", "cards", documentId] as const;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");
const count = (v: unknown) => (typeof v === "number" && Number.isSafeInteger(v) && v >= 0 ? v : null);
const flag = (v: unknown) => (typeof v === "boolean" ? v : null);
const rowsOf = (v: unknown) => (Array.isArray(v) ? v.filter(isObject) : []);

/** Where a drawing is read from: its program and plug-in. */
export interface CanvasSource {
  documentId: string;
  platform: string;
  clientId: string;
}

/** The core's reading of a drawing, as the panel keeps it. */
export function rowsOfReading(answer: unknown): CanvasRows {
  const a: Record<string, unknown> = isObject(answer) ? answer : {};
  const limits: Record<string, unknown> = isObject(a.limits) ? a.limits : {};
  return {
    kind: a.kind === "buckets" ? "buckets" : "layers",
    layers: rowsOf(a.layers).map((l) => ({
      name: str(l.name),
      visible: flag(l.visible),
      frozen: l.frozen === true,
      objectCount: count(l.objectCount),
      usable: l.usable === true,
    })),
    buckets: rowsOf(a.buckets).map((b) => ({
      kind: str(b.kind),
      id: str(b.id),
      name: str(b.name),
      visible: flag(b.visible),
      objectCount: count(b.objectCount),
      usable: b.usable === true,
    })),
    limits: { layers: count(limits.layers) ?? 0, selected: count(limits.selected) ?? 0, cards: count(limits.cards) ?? 0 },
  };
}

/**
 * Reads the drawing's layers (buckets on a program that groups by category)
 * through the core, which reads the plug-in's listing by the same rules as
 * the run's own checks, and says which rows a run may carry.
 */
export async function readCanvasRows(core: Reader, src: CanvasSource, signal?: AbortSignal): Promise<CanvasRows> {
  const answer = await core.invoke<unknown>("agent_canvas_read", { platform: src.platform, clientId: src.clientId }, { signal });
  return rowsOfReading(answer);
}

/** A stored canvas; whatever it lacks reads as empty. */
export function readCanvas(v: unknown): CanvasPayload {
  if (!isObject(v)) return EMPTY_CANVAS;
  const texts = (x: unknown) => (Array.isArray(x) ? x.filter((t): t is string => typeof t === "string") : []);
  const targets = (x: unknown): BucketTarget[] =>
    Array.isArray(x)
      ? x.filter(isObject).map((b) => ({ kind: str(b.kind), id: str(b.id), name: str(b.name) })).filter((b) => b.id !== "")
      : [];
  const cards = Array.isArray(v.cards)
    ? v.cards
        .filter(isObject)
        .filter((c) => typeof c.id === "string" && typeof c.name === "string")
        .map((c) => ({ id: c.id as string, name: c.name as string, layers: texts(c.layers), buckets: targets(c.buckets) }))
    : [];
  return { cards, selectedLayers: texts(v.selectedLayers), selectedBuckets: targets(v.selectedBuckets) };
}

const fmt = (n: number) => n.toLocaleString("ko-KR");

/** What a run carries of the canvas, and what the screen says of it before the run. */
export interface ContextPlan {
  context: CanvasContext;
  notes: string[];
}

/**
 * The snapshot a run carries: the cards, the layers a run may carry (up to
 * the bound, the selected ones first, in the drawing's order), the selected
 * layers and buckets. Without a reading, the selection as saved.
 */
export function planContext(rows: CanvasRows | null, canvas: CanvasPayload): ContextPlan {
  const notes: string[] = [];
  const components = canvas.cards.map((c) => ({ id: c.id, name: c.name }));
  if (!rows) {
    return {
      context: { components, layers: [], selectedLayerNames: canvas.selectedLayers, selectedBucketTargets: canvas.selectedBuckets },
      notes,
    };
  }
  const { limits } = rows;
  const selected = new Set(canvas.selectedLayers);
  const usable = rows.layers.filter((l) => l.usable);
  const unusable = rows.layers.length - usable.length;
  // Selected layers go first; the others fill what is left, in the drawing's order.
  let selectedRoom = limits.layers;
  let otherRoom = Math.max(0, limits.layers - usable.reduce((n, l) => n + (selected.has(l.name) ? 1 : 0), 0));
  const layers: CanvasContext["layers"] = [];
  const selectedLayerNames: string[] = [];
  for (const l of usable) {
    const picked = selected.has(l.name);
    if (picked) selectedLayerNames.push(l.name);
    if (picked ? selectedRoom-- <= 0 : otherRoom-- <= 0) continue;
    const row: CanvasContext["layers"][number] = { name: l.name };
    // A frozen layer is not shown, whatever its visibility.
    if (l.frozen) row.visible = false;
    else if (l.visible !== null) row.visible = l.visible;
    if (l.objectCount !== null) row.objectCount = l.objectCount;
    layers.push(row);
  }
  const buckets = new Map(rows.buckets.filter((b) => b.usable).map((b) => [bucketKey(b), b]));
  const selectedBucketTargets = canvas.selectedBuckets
    .map((b) => buckets.get(bucketKey(b)))
    .filter((b): b is BucketRow => b !== undefined)
    .map(({ kind, id, name }) => ({ kind, id, name }));
  if (usable.length > layers.length)
    notes.push(`레이어 ${fmt(usable.length)}개 중 ${fmt(layers.length)}개만 에이전트에 보냅니다. 선택한 레이어를 먼저 넣습니다.`);
  const unusableBuckets = rows.buckets.length - buckets.size;
  if (unusable) notes.push(`이름이 비었거나 너무 길거나 제어 문자가 든 레이어 ${fmt(unusable)}개는 에이전트에 보내지 않습니다.`);
  if (unusableBuckets) notes.push(`이름이 규칙에 맞지 않는 버킷 ${fmt(unusableBuckets)}개는 에이전트에 보내지 않습니다.`);
  const gone = canvas.selectedLayers.length - selectedLayerNames.length + (canvas.selectedBuckets.length - selectedBucketTargets.length);
  if (gone > 0) notes.push(`선택한 항목 중 ${fmt(gone)}개는 지금 도면에 없어 보내지 않습니다.`);
  const context: CanvasContext = {
    components,
    layers,
    selectedLayerNames: selectedLayerNames.slice(0, limits.selected),
    selectedBucketTargets: selectedBucketTargets.slice(0, limits.selected),
  };
  // The model is told how many of the drawing's layers it sees.
  if (rows.layers.length > layers.length) context.totalLayers = rows.layers.length;
  return { context, notes };
}

const sameCards = (a: Card[], b: Card[]) => a === b || JSON.stringify(a) === JSON.stringify(b);

interface ChangeAnswer {
  cards: Card[];
  said: string;
}

/**
 * One drawing's canvas: its cards, its selection, the last reading of it,
 * the changes to undo, and what the panel holds of it while the user works
 * on it (typed names, picked cards, where the keyboard is, the panel's
 * word on the last pick), so that each stays with its drawing.
 */
export class DrawingCanvas {
  readonly cards = signal<Card[]>([]);
  readonly selectedLayers = signal<string[]>([]);
  readonly selectedBuckets = signal<BucketTarget[]>([]);
  /** The drawing as its program last reported it. */
  readonly rows = signal<CanvasRows | null>(null);
  /** The card changes that can be undone, oldest first. */
  readonly steps = signal<CardStep[]>([]);
  readonly selectedLayerSet = computed(() => new Set(this.selectedLayers.value));
  readonly selectedBucketSet = computed(() => new Set(this.selectedBuckets.value.map(bucketKey)));
  /** The name typed for the next card. */
  readonly cardName = signal("");
  /** The name typed for the picked card (or for the card the picked ones merge into). */
  readonly editName = signal("");
  readonly pickedCards = signal<string[]>([]);
  /** The picked card's members are shown whole. */
  readonly membersOpen = signal(false);
  /** The text the rows are filtered by. */
  readonly filter = signal("");
  /** What the panel says of the last pick (cut to the bound). */
  readonly pickNote = signal("");
  readonly rowsAt = cursor();
  readonly cardsAt = cursor();

  constructor(private readonly documentId: () => string) {}

  payload(): CanvasPayload {
    return { cards: this.cards.value, selectedLayers: this.selectedLayers.value, selectedBuckets: this.selectedBuckets.value };
  }

  /** Stored canvas shown: what was undoable, and the cards picked, belong to what it replaces. */
  restore(p: CanvasPayload) {
    batch(() => {
      this.cards.value = p.cards;
      this.selectedLayers.value = p.selectedLayers;
      this.selectedBuckets.value = p.selectedBuckets;
      this.steps.value = [];
      this.pickedCards.value = [];
      this.editName.value = "";
      this.pickNote.value = "";
    });
  }

  /** The reading of the drawing, for a query's `reading`. */
  async read(core: Reader, src: CanvasSource, asked: AbortSignal): Promise<CanvasRows> {
    const rows = await readCanvasRows(core, src, asked);
    // A reading replaced by a newer one brings nothing.
    if (!asked.aborted) this.rows.value = rows;
    return rows;
  }

  /** The snapshot a run started now carries; made again only when the drawing, the cards or the selection change. */
  private readonly planned = computed(() => planContext(this.rows.value, this.payload()));
  plan(): ContextPlan {
    return this.planned.value;
  }

  /** Whether a card change of this drawing is on its way. */
  changing(): boolean {
    return isChanging(canvasCardsItem(this.documentId()));
  }

  /** A change the user asked for; its refusal is kept under the drawing's cards, shown on the panel. */
  change(c: CardChange): Promise<boolean> {
    return this.send({ change: c }, null).then(
      () => true,
      () => false,
    );
  }

  /**
   * A run's canvas action, on this drawing's cards whatever the screen shows,
   * sent as the account the run was made by (`core`, the run's): what it
   * did, or why it could not land.
   */
  land(action: unknown, task: string, core?: Core): Promise<{ said: string } | { error: string }> {
    const rows = this.rows.value;
    const drawing = { layers: rows?.layers.map((l) => l.name) ?? [], buckets: rows?.buckets.map(({ kind, id, name }) => ({ kind, id, name })) ?? [] };
    return this.send({ change: { op: "action", action }, drawing }, task, core).then(
      (a) => ({ said: a.said }),
      // Never sent (its account signed out): nothing to say on the record.
      (e) => ({ error: notSent(e) ? "" : errorText(e) }),
    );
  }

  private send(args: { change: unknown; drawing?: unknown }, task: string | null, by?: Core): Promise<ChangeAnswer> {
    let before: Card[] = [];
    return runChange(
      {
        item: canvasCardsItem(this.documentId()),
        // A run's action waits for the user's change on its way; its refusal shows on the run's record.
        ...(task ? { everyPress: true as const, keepRefusal: false as const } : {}),
        ...(by ? { follows: by } : {}),
        label: task ? "에이전트의 카드 변경" : "카드 변경",
        run: (_: void, core) => {
          // The cards as the changes before this one left them.
          before = this.cards.peek();
          return core.invoke<ChangeAnswer>("agent_canvas_change", { cards: before, ...args });
        },
        onSuccess: (answer) => {
          batch(() => {
            this.cards.value = answer.cards;
            this.steps.value = [...this.steps.value, { before, after: answer.cards, said: answer.said, task }];
          });
        },
      },
      undefined,
    );
  }

  /** The newest change put back; nothing while a change is on its way (it builds on the cards now). */
  undo(): CardStep | null {
    const steps = this.steps.value;
    const last = steps[steps.length - 1];
    if (!last || this.changing()) return null;
    batch(() => {
      // Only its own: the cards as they were before it.
      if (sameCards(this.cards.value, last.after)) this.cards.value = last.before;
      this.steps.value = steps.slice(0, -1);
    });
    return last;
  }

  /** The newest undoable change. */
  lastStep(): CardStep | null {
    const s = this.steps.value;
    return s[s.length - 1] ?? null;
  }

  /** The picked cards that are still there, in the cards' order. */
  chosen(): Card[] {
    const picked = new Set(this.pickedCards.value);
    return this.cards.value.filter((c) => picked.has(c.id));
  }

  /** Picks cards; one alone offers its name to change, several a name to merge under. */
  pickCards(ids: string[]) {
    batch(() => {
      this.pickedCards.value = ids;
      this.editName.value = ids.length === 1 ? (this.cards.peek().find((c) => c.id === ids[0])?.name ?? "") : "";
    });
  }

  /** Picks rows and says so when the bound cut them. */
  pick(kind: "layers" | "buckets", keys: readonly string[]) {
    const bound = this.select(kind, keys);
    this.pickNote.value = bound === null ? "" : `한 번에 ${fmt(bound)}개까지 고를 수 있어 앞의 ${fmt(bound)}개만 골랐습니다.`;
  }

  /** "카드 만들기" from the picked rows; the name field is emptied only while it still holds the name sent. */
  async make(): Promise<boolean> {
    const name = this.cardName.peek();
    const buckets = this.rows.peek()?.kind === "buckets";
    const layers = buckets ? [] : this.selectedLayers.peek();
    const targets = buckets ? this.selectedBuckets.peek() : [];
    if (!name.trim() || layers.length + targets.length === 0) return false;
    const ok = await this.change({ op: "make", name, layers, buckets: targets });
    if (ok && this.cardName.peek() === name) this.cardName.value = "";
    return ok;
  }

  /** Renames the one picked card; a name that is blank or the card's own sends nothing. */
  rename(): Promise<boolean> {
    const chosen = this.chosen();
    const name = this.editName.peek();
    if (chosen.length !== 1 || !name.trim() || name === chosen[0].name) return Promise.resolve(false);
    return this.change({ op: "rename", id: chosen[0].id, name });
  }

  /** Merges the picked cards under the typed name. */
  async merge(): Promise<boolean> {
    const ids = this.chosen().map((c) => c.id);
    const name = this.editName.peek();
    if (ids.length < 2 || !name.trim()) return false;
    const ok = await this.change({ op: "merge", ids, name });
    if (ok) this.unpick(ids);
    return ok;
  }

  /** Deletes the picked cards. */
  async remove(): Promise<boolean> {
    const ids = this.chosen().map((c) => c.id);
    if (!ids.length) return false;
    const ok = await this.change({ op: "delete", ids });
    if (ok) this.unpick(ids);
    return ok;
  }

  /** Cards gone: no longer picked (those picked since stay). */
  private unpick(ids: string[]) {
    const left = this.pickedCards.peek().filter((id) => !ids.includes(id));
    if (left.length !== this.pickedCards.peek().length) this.pickCards(left);
  }

  /** Selects rows by key (layer name or bucket key), within the bound: the bound when it cut the keys to it. */
  select(kind: "layers" | "buckets", keys: readonly string[]): number | null {
    const limit = this.rows.value?.limits.selected ?? Number.POSITIVE_INFINITY;
    const kept = keys.length > limit ? keys.slice(0, limit) : keys;
    if (kind === "layers") this.selectedLayers.value = [...kept];
    else {
      const byKey = new Map((this.rows.value?.buckets ?? []).map((b) => [bucketKey(b), b]));
      const old = new Map(this.selectedBuckets.value.map((b) => [bucketKey(b), b]));
      this.selectedBuckets.value = kept
        .map((k) => byKey.get(k) ?? old.get(k))
        .filter((b): b is BucketTarget => b !== undefined)
        .map(({ kind: k, id, name }) => ({ kind: k, id, name }));
    }
    return kept.length === keys.length ? null : limit;
  }
}
