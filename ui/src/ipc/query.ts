// The page's one data layer over the core's commands: TanStack Query. One
// tool for each case; the next screen uses these and nothing made by hand.
//
// Readings
// - A reading of the core's data is a query (useCoreQuery; useCoreInfiniteQuery
//   for one shown in pages), keyed by what it is about (ipc/keys.ts): its
//   answer belongs to its key, whatever is shown when it lands, and a newer
//   reading of a key replaces an older one still on its way. A screen shows
//   the key it looks at.
// - A screen shown again reads again with useShownAgain (state/nav.ts).
// - An action that needs the key's next answer (what the core holds now)
//   awaits readAnew; a button that reads again calls invalidate.
// - Readings that must not all go at once (pictures) wait their turn in a
//   lane (inTurn), as a mutation scope does for changes.
// - Core events set or invalidate the keys they concern (ipc/events.ts).
//
// Changes: a change's life, the same on every screen
// - A change is a mutation: useCoreMutation in a component, runMutation
//   outside one. Every one runs, none is overtaken; the changes of one item
//   run in order (a `scope` named by the item).
// - A press of a change already on its way is refused at the press, from the
//   cache (`exclusive`: the mutationKey is looked up, never a render's copy).
// - A change that outlives its panel has a mutationKey naming its owner and
//   item; a rebuilt panel reads it by that key (useCoreMutation with a key,
//   useLastChange for the newest, useChanging for "on its way",
//   useChangesOnTheirWay for each one's progress line).
// - It is done when the core answers. What it makes stale (`invalidates`,
//   credits and other screens' lists included) is read again after, and that
//   reading never holds the next change.
// - What it shows at once (`shows`) is laid over its readings until the
//   reading after its answer lands; a reading landing meanwhile gets it laid
//   over too. A refusal lifts only its own and reads again what the core
//   holds: nothing is put back from a "before" another change took.
// - A refused change with a key stays shown with its item (useRefusals) until
//   the user dismisses it or a later change of the same key goes through.
//   One whose own code shows its refusal (a run's record) says
//   `keepRefusal: false` and is forgotten as a success is.
// - What the user asked last is what shows: an answer that would open or
//   choose something follows only while the user has asked nothing since
//   (state/selection.ts: `ask` and `follow`). A change's ask is its
//   onMutate, so a press refused at the press asks nothing.
// - An answer put straight into a reading, in place of one on its way, goes
//   through putAnswer.
// - Every change belongs to the account that made it. A sign-out or switch
//   cancels what has not reached the core, forgets every ended change and its
//   variables; the answer of one on its way touches nothing of the next
//   account; a change that does local work before it calls the core calls
//   beforeSending first. A change whose variables hold a secret (`secret`)
//   forgets them when it ends; the sign-in forms are emptied, and a store
//   beside the cache forgets what it keeps (forgetWithAccount), when the
//   account changes.
//
// Signals hold what the cache does not: what the user looks at
// (state/selection.ts) and typed drafts, kept whole per owner
// (state/owners.ts); a field showing a stored value until typed in is
// useFollowingField (components/form.ts), and typed work not saved is
// marked with useUnsaved or UnsavedMark (components/Unsaved.tsx).
//
// The commands are local: nothing waits for a network (networkMode
// "always"), and a refusal is the core's final word (it retries its own
// transport), so nothing is retried here and a refusal shows at once.
import {
  MutationCache,
  QueryCache,
  QueryClient,
  hashKey,
  useInfiniteQuery,
  useIsMutating,
  useMutation,
  useMutationState,
  useQuery,
  type DefaultError,
  type InfiniteData,
  type Mutation,
  type MutationFunctionContext,
  type MutationKey,
  type MutationOptions,
  type QueryFunctionContext,
  type QueryKey,
  type UseInfiniteQueryOptions,
  type UseInfiniteQueryResult,
  type UseMutationOptions,
  type UseMutationResult,
  type UseQueryOptions,
  type UseQueryResult,
} from "@tanstack/preact-query";
import { EMPTY_REFUSAL, invoke } from "./index";

declare module "@tanstack/query-core" {
  // A command fails with the core's own text (see invoke).
  interface Register {
    defaultError: string;
  }
}

// ---- accounts ------------------------------------------------------------------

// The account whose readings the cache holds: null when none is signed in,
// undefined until the first is known. `account` counts the switches: a
// change made under an earlier count belongs to an account that is gone.
let cacheOwner: string | null | undefined;
let account = 0;

/** Why a change was never sent: refused at the press, or its account is gone. */
export class NotSent {
  constructor(readonly why: "on its way" | "signed out") {}
  toString(): string {
    return "";
  }
}

/** Whether a change's failure is that it was never sent (nothing to show). */
export const notSent = (e: unknown): e is NotSent => e instanceof NotSent;

// ---- the changes under way -------------------------------------------------------

/** What a change lays over one reading while it counts: `put` sets, so laying it twice is laying it once. */
export interface Shows {
  key: QueryKey;
  put: (data: never) => unknown;
}

type AnyChange = Mutation<unknown, DefaultError, unknown, unknown>;

interface Run {
  account: number;
  mutation: AnyChange;
  shown: { hash: string; key: QueryKey; put: (data: unknown) => unknown }[];
}

// Each run of a change, by the context every callback of the run is given.
const runs = new WeakMap<MutationFunctionContext, Run>();
const runOf = new WeakMap<object, Run>();
// What the changes under way show, in the order they were made.
let laid: Run[] = [];

const gone = (run: Run | undefined) => run !== undefined && run.account !== account;

function lay(run: Run, shows: readonly Shows[]): void {
  for (const s of shows) {
    const put = s.put as (data: unknown) => unknown;
    run.shown.push({ hash: hashKey(s.key), key: s.key, put });
    queryClient.setQueryData(s.key, (data: unknown) => (data === undefined ? data : put(data)));
  }
  if (run.shown.length) laid.push(run);
}

const lift = (run: Run | undefined) => {
  if (run?.shown.length) laid = laid.filter((r) => r !== run);
};

const queries = new QueryCache({
  // A reading that lands while changes of its key count shows them over it.
  onSuccess: (data, query) => {
    let out: unknown = data;
    for (const run of laid) for (const s of run.shown) if (s.hash === query.queryHash) out = s.put(out);
    if (out !== data) query.setData(out, { manual: true });
  },
});

const changes = new MutationCache({
  onMutate: (_vars, mutation, fn) => {
    const run: Run = { account, mutation: mutation as AnyChange, shown: [] };
    runs.set(fn, run);
    runOf.set(mutation, run);
  },
  onError: (error, _vars, _context, mutation, fn) => {
    // A refusal with a key is kept until dismissed or redone, unless its own code shows it.
    if (mutation.options.mutationKey && mutation.meta?.keepRefusal !== false && !notSent(error) && !gone(runs.get(fn)))
      keepForGood(mutation as AnyChange);
  },
  onSettled: (_data, _error, _vars, _context, mutation) => {
    // Forgotten before the run's end is recorded, so no observer sees them after.
    if (mutation.meta?.secret === true) mutation.state = { ...mutation.state, variables: undefined };
  },
});

function keepForGood(m: AnyChange): void {
  m.setOptions({ ...m.options, gcTime: Infinity });
  // Drops the removal already timed for it.
  (m as unknown as { scheduleGc(): void }).scheduleGc();
}

changes.subscribe((e) => {
  if (e.type === "removed") return lift(runOf.get(e.mutation));
  if (e.type !== "updated" || (e.action.type !== "success" && e.action.type !== "error")) return;
  const m = e.mutation;
  // Nothing of an account that is gone stays, nor a change never sent.
  if (gone(runOf.get(m)) || (e.action.type === "error" && notSent(e.action.error))) return void changes.remove(m);
  // Of each key the newest ended change stands: a refusal goes once redone.
  const key = m.options.mutationKey;
  if (!key) return;
  const hash = hashKey(key);
  for (const other of changes.findAll({ mutationKey: key, exact: true }))
    if (other !== m && other.mutationId < m.mutationId && other.state.status !== "pending" && hashKey(other.options.mutationKey!) === hash)
      changes.remove(other);
});

/** The application's one cache. Screens reach it without a provider. */
export const queryClient = new QueryClient({
  queryCache: queries,
  mutationCache: changes,
  defaultOptions: {
    queries: {
      networkMode: "always",
      retry: false,
      // Events and changes keep the cache current; a focused window or a
      // network coming back is no reason to read the core again.
      refetchOnWindowFocus: false,
      refetchOnReconnect: false,
    },
    mutations: { networkMode: "always", retry: false },
  },
});

// ---- readings --------------------------------------------------------------------

/** A query function that calls one command. */
export function readCommand<T>(name: string, args: Record<string, unknown> = {}) {
  return (_: QueryFunctionContext): Promise<T> => invoke<T>(name, args);
}

/** A reading of the core's data, held by the one cache. */
export function useCoreQuery<T, TData = T, K extends QueryKey = QueryKey>(
  options: UseQueryOptions<T, DefaultError, TData, K>,
): UseQueryResult<TData, DefaultError> {
  return useQuery(options, queryClient);
}

/**
 * A reading shown in pages ("더 보기"), held under one key: the pages read so
 * far are read again together when the key is invalidated.
 */
export function useCoreInfiniteQuery<T, P, K extends QueryKey = QueryKey>(
  options: UseInfiniteQueryOptions<T, DefaultError, InfiniteData<T, P>, K, P>,
): UseInfiniteQueryResult<InfiniteData<T, P>, DefaultError> {
  return useInfiniteQuery(options, queryClient);
}

/** A lane of readings: at most `atOnce` on their way, the rest waiting their turn. */
export interface Lane {
  atOnce: number;
  /** The newest asked goes first (what the user looks at now before what they left). */
  newestFirst?: boolean;
}

const lanes = new WeakMap<Lane, { running: number; waiting: (() => void)[] }>();

/** Runs `work` when its turn in the lane comes. */
export async function inTurn<T>(lane: Lane, work: () => Promise<T>): Promise<T> {
  let l = lanes.get(lane);
  if (!l) lanes.set(lane, (l = { running: 0, waiting: [] }));
  const line = l;
  if (line.running < lane.atOnce) line.running++;
  // A finishing reading hands its place straight to the next in line.
  else await new Promise<void>((go) => (lane.newestFirst ? line.waiting.unshift(go) : line.waiting.push(go)));
  try {
    return await work();
  } finally {
    const next = line.waiting.shift();
    if (next) next();
    else line.running--;
  }
}

// ---- changes ---------------------------------------------------------------------

export interface ChangeOptions<T, V, C> extends Omit<MutationOptions<T, DefaultError, V, C>, "onSuccess"> {
  /** The keys this change makes stale: read again, on every screen, once the core answered. */
  invalidates?: (answer: T, vars: V) => readonly QueryKey[];
  /** What it shows at once over the readings it changes, until the reading after its answer lands. */
  shows?: (vars: V) => readonly Shows[];
  /**
   * A press while a change under its mutationKey (or under the key given,
   * for one of a kind) is on its way is refused (NotSent).
   */
  exclusive?: boolean | MutationKey;
  /** Its variables hold a secret: forgotten when it ends. */
  secret?: boolean;
  /**
   * false: its refusal is shown by its own code (a run's record, a dialog's
   * state) or not at all (a repair in the background), never by its key, so
   * it is forgotten as a success is; kept, such refusals would pile up
   * unseen (a key made anew for each attempt is never redone).
   */
  keepRefusal?: boolean;
  onSuccess?: (answer: T, vars: V, context: C, fn: MutationFunctionContext) => unknown;
}

const distinct = (keys: readonly QueryKey[]): QueryKey[] => [...new Map(keys.map((k) => [hashKey(k), k])).values()];

/** Whether a press of `options` is refused: one under its key is on its way. */
function onItsWay({ exclusive, mutationKey }: { exclusive?: boolean | MutationKey; mutationKey?: MutationKey }): boolean {
  const key = exclusive === true ? mutationKey : exclusive || undefined;
  return !!key && queryClient.isMutating({ mutationKey: key }) > 0;
}

/** The options as the cache runs them: the account, what the change shows, and what it reads again. */
function layered<T, V, C>({
  invalidates,
  shows,
  exclusive: _exclusive,
  secret,
  keepRefusal,
  mutationFn,
  onMutate,
  onSuccess,
  onError,
  onSettled,
  meta,
  ...rest
}: ChangeOptions<T, V, C>): MutationOptions<T, DefaultError, V, C> {
  return {
    ...rest,
    meta: secret || keepRefusal === false ? { ...meta, ...(secret ? { secret } : {}), ...(keepRefusal === false ? { keepRefusal } : {}) } : meta,
    onMutate: async (vars, fn) => {
      const run = runs.get(fn);
      if (run && shows) lay(run, shows(vars));
      return onMutate?.(vars, fn) as C | Promise<C>;
    },
    mutationFn: async (vars, fn) => {
      // Its turn came after its account was gone: never sent.
      if (gone(runs.get(fn))) throw new NotSent("signed out");
      if (!mutationFn) throw new Error("no mutationFn");
      return mutationFn(vars, fn);
    },
    onSuccess: async (answer, vars, context, fn) => {
      const run = runs.get(fn);
      if (gone(run)) return;
      const stale = distinct([...(invalidates?.(answer, vars) ?? []), ...(run?.shown.map((s) => s.key) ?? [])]);
      // Done now; what it shows stays until the reading after it lands.
      if (stale.length) void invalidate(...stale).finally(() => lift(run));
      else lift(run);
      await onSuccess?.(answer, vars, context, fn);
    },
    onError: async (error, vars, context, fn) => {
      const run = runs.get(fn);
      if (gone(run) || notSent(error)) return;
      if (run?.shown.length) {
        // What the core holds, with the other changes still counting over it.
        lift(run);
        void invalidate(...distinct(run.shown.map((s) => s.key)));
      }
      await onError?.(error, vars, context, fn);
    },
    onSettled: async (answer, error, vars, context, fn) => {
      if (gone(runs.get(fn)) || notSent(error)) return;
      await onSettled?.(answer, error, vars, context, fn);
    },
  };
}

/**
 * For a change that does local work (reads a file, waits for a value)
 * before it reaches the core: throws NotSent once its account is gone, so
 * nothing of one account is sent under the next one's sign-in.
 */
export function beforeSending(fn: MutationFunctionContext): void {
  if (gone(runs.get(fn))) throw new NotSent("signed out");
}

/**
 * A change of the core's data, pressed in the calling component. With a
 * mutationKey its state (pending, refused, variables) is the newest change
 * under the key, from whichever panel started it.
 */
export function useCoreMutation<T, V = void, C = unknown>(
  options: ChangeOptions<T, V, C> & Pick<UseMutationOptions<T, DefaultError, V, C>, "throwOnError">,
): UseMutationResult<T, DefaultError, V, C> {
  const own = useMutation(layered(options) as UseMutationOptions<T, DefaultError, V, C>, queryClient);
  const last = useLastChange<V>(options.mutationKey ?? NO_KEY);
  const byKey = options.mutationKey
    ? { isPending: last.isPending, isError: last.isError, isSuccess: last.isSuccess, error: last.error, variables: last.variables }
    : {};
  return {
    ...own,
    ...byKey,
    mutate: (...args: Parameters<typeof own.mutate>) => {
      if (!onItsWay(options)) own.mutate(...args);
    },
    mutateAsync: (...args: Parameters<typeof own.mutateAsync>) =>
      onItsWay(options) ? Promise.reject(new NotSent("on its way")) : own.mutateAsync(...args),
  } as UseMutationResult<T, DefaultError, V, C>;
}

const NO_KEY = ["\u0000no change"] as const;

/**
 * A change started outside a component (a store, an event): it runs in the
 * cache like any other, in its scope's order, and its state is seen by its
 * mutationKey. Refused (NotSent) when `exclusive` and one is on its way.
 */
export function runMutation<T, V, C = unknown>(options: ChangeOptions<T, V, C>, vars: V): Promise<T> {
  if (onItsWay(options)) return Promise.reject(new NotSent("on its way"));
  return queryClient.getMutationCache().build(queryClient, layered(options)).execute(vars);
}

/** Whether a change under `key` (a prefix) is on its way, from any component. */
export function useChanging(key: MutationKey): boolean {
  return useIsMutating({ mutationKey: key }, queryClient) > 0;
}

/**
 * The newest change under `key` (a prefix, or exactly that key), from any component: its run on
 * its way, or how it ended. For a change that outlives its panel, shown
 * again where a rebuilt panel shows its owner. Idle when there is none.
 */
export interface LastChange<V = unknown> {
  isPending: boolean;
  isSuccess: boolean;
  isError: boolean;
  error: string | null;
  /** What the newest change was sent with. */
  variables: V | undefined;
  /** Its meta.label, for a line that names it; "" without one. */
  label: string;
}

const labelOf = (m: AnyChange) => (typeof m.options.meta?.label === "string" ? m.options.meta.label : "");

export function useLastChange<V = unknown>(key: MutationKey, { exact = false } = {}): LastChange<V> {
  const runs = useMutationState(
    {
      filters: { mutationKey: key, exact },
      select: (m) => ({ ...m.state, label: labelOf(m) }),
    },
    queryClient,
  );
  const last = runs[runs.length - 1];
  return {
    isPending: last?.status === "pending",
    isSuccess: last?.status === "success",
    isError: last?.status === "error",
    error: last?.error ?? null,
    variables: last?.variables as V | undefined,
    label: last?.label ?? "",
  };
}

/** A change on its way: its key, its meta.label, and whether it still waits its turn. */
export interface OnItsWay {
  key: MutationKey;
  label: string;
  waiting: boolean;
}

/** The changes under `key` (a prefix) on their way, oldest first. */
export function useChangesOnTheirWay(key: MutationKey): OnItsWay[] {
  return useMutationState(
    {
      filters: { mutationKey: key, status: "pending" },
      select: (m) => ({ key: m.options.mutationKey ?? [], label: labelOf(m), waiting: m.state.isPaused }),
    },
    queryClient,
  );
}

/** A refused change, shown with its item until dismissed or redone. */
export interface Refusal<V = unknown> {
  id: number;
  key: MutationKey;
  /** The core's text; the page's general text for a refusal without words. */
  error: string;
  label: string;
  variables: V | undefined;
  dismiss(): void;
}

/** Every refused change under `key` (a prefix) not yet dismissed or redone, oldest first. */
export function useRefusals<V = unknown>(key: MutationKey): Refusal<V>[] {
  const refused = useMutationState(
    {
      filters: { mutationKey: key, status: "error" },
      select: (m) => ({
        id: m.mutationId,
        key: m.options.mutationKey ?? [],
        error: (m.state.error as string | null) || EMPTY_REFUSAL,
        label: labelOf(m),
        variables: m.state.variables as V | undefined,
      }),
    },
    queryClient,
  );
  return refused.map((r) => ({ ...r, dismiss: () => dismissChange(r.id) }));
}

/** Forgets an ended change: its refusal is no longer shown. */
export function dismissChange(id: number): void {
  const cache = queryClient.getMutationCache();
  const m = cache.getAll().find((x) => x.mutationId === id);
  if (m && m.state.status !== "pending") cache.remove(m);
}

/**
 * Marks the keys (prefixes) stale and reads again those shown, in place of
 * any reading of them still on its way (which may predate the change);
 * resolves when they are read. Whoever waited for a reading replaced so gets
 * the newer one, also when a later ask replaces this one's.
 */
export async function invalidate(...keys: readonly QueryKey[]): Promise<void> {
  // A reading with data is replaced by the refetch below; a first reading
  // would be shared with it instead, so it is stopped here, in the same turn
  // as the refetch starts (a silent cancel hands its waiters the refetch).
  for (const queryKey of keys)
    for (const q of queryClient.getQueryCache().findAll({ queryKey, fetchStatus: "fetching" }))
      if (q.state.data === undefined && q.isActive()) void q.cancel({ silent: true });
  await Promise.all(keys.map((queryKey) => queryClient.invalidateQueries({ queryKey })));
}

/** A reading waited for that brought nothing: refused (its refusal shows where the reading shows) or forgotten. */
export class NotRead {}

/**
 * The key's next answer: read again now, in place of a reading on its way,
 * or, for a reading nobody shows at the moment, once it is shown again.
 * Rejects with NotRead when that reading is refused or the cache forgets
 * the key (a sign-out).
 */
export function readAnew<T>(queryKey: QueryKey): Promise<T> {
  const hash = hashKey(queryKey);
  const answer = new Promise<T>((resolve, reject) => {
    const stop = queryClient.getQueryCache().subscribe((e) => {
      if (e.query.queryHash !== hash) return;
      if (e.type === "removed" || (e.type === "updated" && e.action.type === "error")) {
        stop();
        reject(new NotRead());
      } else if (e.type === "updated" && e.action.type === "success" && !e.action.manual) {
        stop();
        resolve(e.action.data as T);
      }
    });
  });
  void invalidate(queryKey);
  return answer;
}

/**
 * Stops a reading of `key` on its way, which may tell the state from before
 * a change; true when there was one, to be asked again once the change is
 * in (the user asked for the newest state).
 */
export async function stopReading(key: QueryKey): Promise<boolean> {
  const reading = queryClient.getQueryState(key)?.fetchStatus === "fetching";
  await queryClient.cancelQueries({ queryKey: key });
  return reading;
}

const forgetters = new Set<() => void>();

/** What a store beside the cache keeps of one account goes when another (or none) signs in. */
export function forgetWithAccount(forget: () => void): void {
  forgetters.add(forget);
}

/** Tells the cache who is signed in; another account (or none) starts it afresh. */
export function ownCache(owner: string | null): void {
  if (owner === cacheOwner) return;
  if (cacheOwner !== undefined) {
    account++;
    forgetAccount();
    for (const forget of forgetters) forget();
  }
  cacheOwner = owner;
}

/** Who a change was asked by: its answer counts only for that account. */
export type Asked = { by: string | null };

/** Who asks now; taken when a change begins (e.g. as its onMutate). */
export const askedNow = (): Asked => ({ by: cacheOwner ?? null });

/** Whether the account that asked (or none, for the machine's own settings) is still the one signed in. */
export function stillAsking<A extends Asked>(asked: A | undefined): asked is A {
  return asked !== undefined && asked.by === (cacheOwner ?? null);
}

/**
 * Puts what a change's answer says into the reading it changed, in place of
 * a reading on its way, which is read again after (unless the answer is the
 * `whole` reading). Only while the account that asked is signed in: after a
 * change of account the cache holds the next account's readings.
 */
export async function putAnswer<T>(
  asked: Asked | undefined,
  key: QueryKey,
  update: (old: T | undefined) => T | undefined,
  { whole = false } = {},
): Promise<void> {
  if (!stillAsking(asked)) return;
  const stopped = await stopReading(key);
  if (!stillAsking(asked)) return;
  queryClient.setQueryData<T>(key, update);
  // Read after, never holding the change that asked.
  if (stopped && !whole) void invalidate(key);
}

/**
 * Forgets every reading and every change that has ended, and cancels every
 * change still waiting its turn: nothing of one account is sent for, or
 * shown to, the next. A change already sent runs to its end and is forgotten
 * then. What a mounted screen shows is read afresh.
 */
function forgetAccount(): void {
  const cache = queryClient.getMutationCache();
  for (const m of cache.getAll()) {
    if (m.state.status !== "pending") cache.remove(m);
    else if (m.state.isPaused) {
      // Out of its scope's line, so it ends now, unsent; its caller hears NotSent.
      cache.remove(m);
      m.setOptions({ ...m.options, scope: undefined });
      m.continue().catch(() => undefined);
    }
  }
  laid = [];
  queryClient.removeQueries({ predicate: (q) => q.getObserversCount() === 0 });
  queryClient.resetQueries().catch(() => undefined);
}

/**
 * The text of a failed reading or change, as the core returned it; an empty
 * refusal gets the page's general text. Empty while nothing failed.
 */
export function failureText(result: { isError: boolean; error: string | null }): string {
  if (!result.isError) return "";
  return result.error || EMPTY_REFUSAL;
}
