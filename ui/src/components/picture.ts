import { accountStore, queryClient, reading } from "../ipc/query";

/** The prefix of the core's picture references. */
export const PICTURE_REF = "vqpic:";

// The one rule by which the page reads a picture value: only what the core
// made. A reference ("vqpic:…") is asked of the core at the size it is drawn;
// an inline picture (data:image/…) is one the core wrote itself. A link, or
// anything else, is not drawn.
export function pagePicture(url: unknown): string | null {
  if (typeof url !== "string") return null;
  return url.startsWith(PICTURE_REF) || url.startsWith("data:image/") ? url : null;
}

export function isPictureRef(url: string | null | undefined): boolean {
  return typeof url === "string" && url.startsWith(PICTURE_REF);
}

// The largest side the core makes; asks above it get this.
const MAX_SIDE = 2048;

/**
 * The reading of a reference's still at `width` × `height` CSS pixels on
 * this screen (device pixels for its pixel ratio): one per reference and
 * size, kept while it is drawn. A refusal is kept too, and asked again only
 * on a later draw (the core answers it from what it remembers). The reading
 * goes with the screen that draws it: once no box draws it any more, the
 * core stops making it.
 */
export function pictureQuery(ref: string, width: number, height: number) {
  const ratio = typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  const side = (n: number) => Math.min(MAX_SIDE, Math.max(1, Math.ceil(n * ratio)));
  const w = side(width);
  const h = side(height);
  return {
    queryKey: ["picture", ref, w, h] as const,
    queryFn: reading(async (core, { signal }) => {
      const read = async () => {
        const got = await core.invoke<string>("picture_page", { ref, width: w, height: h }, { signal });
        if (typeof got !== "string" || !got.startsWith("data:image/")) throw "no picture";
        return got;
      };
      try {
        return await read();
      } catch (e) {
        if (e !== UNKNOWN_REF || signal.aborted) throw e;
        // The core let it go: what gave it is read again, and it with it.
        await readOwnersAgain(ref);
        return await read();
      }
    }),
    // The core's still of a reference does not change.
    staleTime: Infinity,
  };
}


/** The core's answer for a reference it does not hold (any more, or for this account). */
export const UNKNOWN_REF = "이미지를 찾을 수 없습니다";

const letGo = new Set<(ref: string) => void>();

/** Told of every reference the core no longer holds (what keeps one lets it go). */
export function onUnknownRef(fn: (ref: string) => void): () => void {
  letGo.add(fn);
  return () => letGo.delete(fn);
}

// The readings that carry each reference, by key, so a reference the core let
// go finds its owners at once, however many readings the cache holds. An
// answer is walked once, and not in the task that lands it (a list of 20,000
// rows lands in one): landing only marks it, and the marked are walked when a
// reference is next unknown. It goes with the account, as the readings it
// indexes do.
const index = accountStore(() => ({
  owners: new Map<string, Set<string>>(),
  carried: new Map<string, { data: unknown; refs: string[] }>(),
  landed: new Set<string>(),
}));

function refsIn(value: unknown): string[] {
  const found = new Set<string>();
  const todo: unknown[] = [value];
  while (todo.length) {
    const v = todo.pop();
    if (typeof v === "string") {
      if (v.startsWith(PICTURE_REF)) found.add(v);
    } else if (Array.isArray(v)) for (const x of v) todo.push(x);
    else if (typeof v === "object" && v !== null && !ArrayBuffer.isView(v) && !(v instanceof ArrayBuffer)) for (const x of Object.values(v)) todo.push(x);
  }
  return [...found];
}

function unindex(hash: string): void {
  const { owners, carried } = index();
  for (const ref of carried.get(hash)?.refs ?? []) {
    const set = owners.get(ref);
    set?.delete(hash);
    if (set?.size === 0) owners.delete(ref);
  }
  carried.delete(hash);
}

queryClient.getQueryCache().subscribe((e) => {
  const q = e.query;
  if (q.queryKey[0] === "picture") return;
  const { carried, landed } = index();
  if (e.type === "removed") {
    landed.delete(q.queryHash);
    return unindex(q.queryHash);
  }
  if (carried.get(q.queryHash)?.data !== q.state.data) landed.add(q.queryHash);
});

/** Walks the answers landed since the last look-up, each once. */
function catchUp(): void {
  const { owners, carried, landed } = index();
  const cache = queryClient.getQueryCache();
  for (const hash of landed) {
    const data = cache.get(hash)?.state.data;
    if (carried.get(hash)?.data === data) continue;
    unindex(hash);
    if (!cache.get(hash)) continue;
    const refs = data === undefined ? [] : refsIn(data);
    carried.set(hash, { data, refs });
    for (const ref of refs) {
      let set = owners.get(ref);
      if (!set) owners.set(ref, (set = new Set()));
      set.add(hash);
    }
  }
  landed.clear();
}

/**
 * The readings whose answers carry `ref` read again, so the core is given its
 * source anew (a reading already under way is joined, not started twice).
 */
async function readOwnersAgain(ref: string): Promise<void> {
  for (const fn of letGo) fn(ref);
  catchUp();
  const cache = queryClient.getQueryCache();
  const found = [...(index().owners.get(ref) ?? [])].flatMap((hash) => cache.get(hash) ?? []);
  await Promise.all(found.map((q) => queryClient.refetchQueries({ queryKey: q.queryKey, exact: true }, { cancelRefetch: false })));
}
