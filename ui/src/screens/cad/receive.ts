// Publishing the CAD selection to a workshare project: the export into
// staging with its progress, the semantic evidence read for review, the
// semantic objects composed from the concepts the user keeps, and the
// publish or the discard of the preparation. The export and the discard are
// changes of this machine's staging; the publish is the signed-in account's.
// The receive they belong to is the machine's too, kept here, so a sign-out
// (which empties the cache) never loses a preparation in the CAD program's
// staging: whoever is signed in may publish it or let it go.
import { signal } from "@preact/signals";
import { errorText, listen } from "../../ipc";
import { keys } from "../../ipc/keys";
import { notSent, runChange } from "../../ipc/query";
import { selection, type Shown } from "../../state/selection";

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export const COLLECTIONS = ["meshes", "curves", "planarFaces", "points", "instances", "hatches", "texts"] as const;
/** The representation kind of an element of each collection. */
export const KIND_OF: Record<(typeof COLLECTIONS)[number], string> = {
  meshes: "mesh",
  curves: "curve",
  planarFaces: "planarFace",
  points: "point",
  instances: "instance",
  hatches: "hatch",
  texts: "text",
};
export const COLLECTION_LABELS: Record<(typeof COLLECTIONS)[number], string> = {
  meshes: "메시",
  curves: "곡선",
  planarFaces: "평면",
  points: "점",
  instances: "인스턴스",
  hatches: "해치",
  texts: "문자",
};
const MAX_REFS = 128;

export const PHASE_LABELS: Record<string, string> = {
  preparing: "준비 중",
  exporting: "CAD에서 내보내는 중",
  processing: "번들 처리 중",
  "creating-model": "모델 만드는 중",
  "creating-version": "버전 만드는 중",
  "uploading-bundle": "번들 올리는 중",
  "uploading-sidecar": "네이티브 파일 올리는 중",
  complete: "완료",
};

export interface SourceElement {
  elementId: string;
  category: string;
  family: string;
  type: string;
}
export interface Concept {
  concept: string;
  sourceObjectIds: string[];
}
export interface EntityRef {
  kind: string;
  id: string;
  sourceObjectIds: string[];
}
/** The semantic evidence of a preparation, read for review. */
export interface Evidence {
  platform: string | null;
  units: string | null;
  sourceElements: SourceElement[];
  concepts: Concept[];
  counts: { collection: (typeof COLLECTIONS)[number]; count: number }[];
  entities: EntityRef[];
  truncated: boolean;
}

const shown = (v: unknown): string => (typeof v === "number" ? String(v) : (text(v) ?? ""));
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);

export function readEvidence(raw: unknown): Evidence {
  const e: Evidence = { platform: null, units: null, sourceElements: [], concepts: [], counts: [], entities: [], truncated: false };
  if (!isObject(raw)) return e;
  if (isObject(raw.source)) e.platform = text(raw.source.platform);
  e.units = text(raw.units);
  if (isObject(raw.metadata) && Array.isArray(raw.metadata.sourceElements))
    for (const s of raw.metadata.sourceElements)
      if (isObject(s))
        e.sourceElements.push({
          elementId: shown(s.elementId),
          category: shown(s.category),
          family: shown(s.familyName),
          type: shown(s.typeName),
        });
  if (Array.isArray(raw.semanticEvidence))
    for (const c of raw.semanticEvidence)
      if (isObject(c) && typeof c.concept === "string") e.concepts.push({ concept: c.concept, sourceObjectIds: texts(c.sourceObjectIds) });
  for (const collection of COLLECTIONS) {
    const list = raw[collection];
    if (!Array.isArray(list)) continue;
    e.counts.push({ collection, count: list.length });
    for (const item of list)
      if (isObject(item) && typeof item.id === "string")
        e.entities.push({ kind: KIND_OF[collection], id: item.id, sourceObjectIds: texts(item.sourceObjectIds) });
  }
  e.truncated = raw.semanticEvidenceTruncated === true;
  return e;
}

/**
 * One semantic object per kept concept that names source objects: observed,
 * left for review, pointing at the entities (at most 128) that share one of
 * its source ids.
 */
export function composeSemanticObjects(e: Evidence, kept: ReadonlySet<number>, newId: () => string = () => crypto.randomUUID()): Obj[] {
  const out: Obj[] = [];
  e.concepts.forEach((c, i) => {
    if (!kept.has(i) || !c.sourceObjectIds.length) return;
    const ids = new Set(c.sourceObjectIds);
    const refs: Obj[] = [];
    for (const ent of e.entities) {
      if (refs.length >= MAX_REFS) break;
      if (ent.sourceObjectIds.some((s) => ids.has(s))) refs.push({ kind: ent.kind, id: ent.id });
    }
    out.push({
      id: newId(),
      origin: "observed",
      decision: "review",
      source: { sourceObjectIds: c.sourceObjectIds.slice(0, MAX_REFS) },
      representationRefs: refs,
      relations: [],
      parameters: {},
    });
  });
  return out;
}

export interface Preparation {
  preparationId: string;
  sourcePlatform: string;
  evidence: Evidence;
}

export interface Receive {
  transferId: string;
  platform: string;
  clientId?: string;
  status: "exporting" | "review" | "publishing" | "done" | "failed";
  phase: string;
  percent: number | null;
  /** The core's refusal of the last export or publish, as it came (maybe empty); null when none. */
  error: string | null;
  preparation: Preparation | null;
  result: unknown;
}

/** The refusal of a receive's last step, as the page's error line takes it. */
export function refusalOf(r: Receive | null): { isError: boolean; error: string | null } {
  return { isError: r?.error != null, error: r?.error ?? null };
}

/** The one receive under way (the dialog shows it); null when none. */
export const receive = signal<Receive | null>(null);

/** Which transfer the dialog shows: each start a new showing, so a step's answer lands on its own receive only. */
const shownTransfer = selection<string>();

/** What a step of the receive shown at `at` learned; true when that receive is still the one shown. */
function update(at: Shown<string>, change: Partial<Receive>): boolean {
  return shownTransfer.follow(at, () => {
    if (receive.value) receive.value = { ...receive.value, ...change };
  });
}

/** The dialog lets the receive go (done, or discarded). */
export function closeReceive(): void {
  receive.value = null;
  shownTransfer.choose(null);
}

let listening = false;
export function startReceiveEvents(): void {
  if (listening) return;
  listening = true;
  listen<Obj>("workshare:receive-progress", (p) => {
    if (!isObject(p) || typeof p.transferId !== "string" || typeof p.phase !== "string") return;
    const r = receive.value;
    if (!r || !shownTransfer.is(p.transferId) || (r.status !== "exporting" && r.status !== "publishing")) return;
    update(shownTransfer.now(), { phase: p.phase, percent: typeof p.percent === "number" ? p.percent : null });
  });
}

export const newTransferId = () => `receive-${crypto.randomUUID()}`;

/** The changes of the receive: one export at a time, and each transfer's publish. */
export const receiveKeys = {
  prepare: ["cad", "receive", "prepare"] as const,
  publish: (transferId: string) => ["cad", "receive", transferId, "publish"] as const,
  cleanup: (preparationId: string) => ["cad", "receive", "cleanup", preparationId] as const,
};

/** Exports the selection of the chosen program into staging and reads its evidence; a press while one runs starts nothing. */
export async function prepareSelection(platform: string, clientId?: string): Promise<void> {
  startReceiveEvents();
  const transferId = newTransferId();
  let at: Shown<string> | null = null;
  const args: Obj = { platform, transferId };
  if (clientId) args.clientId = clientId;
  try {
    const answer = await runChange<Obj>(
      {
        item: receiveKeys.prepare,
        machine: true,
        // Its refusal goes to the receive the dialog shows.
        keepRefusal: false,
        onMutate: () => {
          shownTransfer.chooseAnew(transferId);
          at = shownTransfer.now();
          receive.value = { transferId, platform, clientId, status: "exporting", phase: "preparing", percent: null, error: null, preparation: null, result: null };
        },
        run: (_, core) => core.invoke<Obj>("workshare_receive_prepare", args),
      },
      undefined,
    );
    if (!at) return;
    const reviewed = update(at, {
      status: "review",
      preparation: {
        preparationId: String(answer.preparationId),
        sourcePlatform: text(answer.sourcePlatform) ?? platform,
        evidence: readEvidence(answer.semanticEvidence),
      },
    });
    // The dialog closed while the export ran: nobody will publish it.
    if (!reviewed) void cleanupPreparation(platform, String(answer.preparationId));
  } catch (e) {
    if (at) update(at, { status: "failed", error: errorText(e) });
  }
}

export interface PublishRequest {
  projectId: string;
  /** Empty: a new model. */
  modelId: string;
  title: string;
  semanticObjects: Obj[];
}

export function publishArgs(r: Receive, p: PublishRequest): Obj {
  const args: Obj = { platform: r.platform, projectId: p.projectId };
  if (p.modelId) args.modelId = p.modelId;
  if (p.title.trim()) args.title = p.title;
  if (r.clientId) args.clientId = r.clientId;
  args.transferId = r.transferId;
  if (r.preparation) args.preparationId = r.preparation.preparationId;
  if (p.semanticObjects.length) args.semanticObjects = p.semanticObjects;
  return args;
}

/** Publishes the preparation; a failure keeps it for another try or a discard. */
export async function publishPreparation(p: PublishRequest): Promise<void> {
  const r = receive.value;
  if (!r || r.status !== "review" || !r.preparation) return;
  const preparation = r.preparation;
  const at = shownTransfer.now();
  try {
    const result = await runChange(
      {
        item: receiveKeys.publish(r.transferId),
        keepRefusal: false,
        onMutate: () => void update(at, { status: "publishing", phase: "preparing", percent: null, error: null }),
        run: (_: void, core) => core.invoke<unknown>("workshare_receive", publishArgs(r, p)),
        // A new version: the project, the project list and the recent work, on every screen.
        invalidates: () => [keys.workshareProject(p.projectId), keys.workshareProjects, keys.recentProjects],
      },
      undefined,
    );
    update(at, { status: "done", phase: "complete", percent: 100, result });
  } catch (e) {
    // Refused at the press: the one on its way answers. Its account signed
    // out meanwhile: what came of it is that account's, and the preparation
    // waits for review again.
    if (notSent(e) && e.why === "on its way") return;
    const refusal = notSent(e) ? null : errorText(e);
    // The dialog closed while it ran: the preparation is nobody's now.
    if (!update(at, { status: "review", error: refusal })) void cleanupPreparation(r.platform, preparation.preparationId);
  }
}

async function cleanupPreparation(platform: string, preparationId: string): Promise<void> {
  await runChange(
    {
      item: receiveKeys.cleanup(preparationId),
      machine: true,
      run: (_: void, core) => core.invoke("workshare_receive_cleanup", { platform, preparationId }),
    },
    undefined,
  ).catch(
    // What stays behind is removed at a later start once it is a day old.
    () => undefined,
  );
}

/**
 * Forgets the receive and discards its staged files: at once when it waits
 * for review, or once the export or publish under way ends without a
 * version (those calls see that the receive is gone).
 */
export async function discardReceive(): Promise<void> {
  const r = receive.value;
  closeReceive();
  if (!r?.preparation || r.status === "done" || r.status === "publishing") return;
  await cleanupPreparation(r.platform, r.preparation.preparationId);
}

/** The models of a project's graph document, for the model chooser. */
export function modelsOf(document: unknown): { id: string; name: string }[] {
  if (!isObject(document) || !Array.isArray(document.models)) return [];
  const out: { id: string; name: string }[] = [];
  for (const m of document.models)
    if (isObject(m) && typeof m.id === "string" && m.id) out.push({ id: m.id, name: text(m.name)?.trim() || m.id });
  return out;
}
