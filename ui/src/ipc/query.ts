// The page's one data layer over the core's commands: TanStack Query. One
// tool for each case; the next screen uses these and nothing made by hand.
// The rules below are properties of the one way each thing is declared, so
// a screen cannot leave one out; query-rules.test.ts walks ui/src and fails
// on any other way.
//
// Readings
// - A reading of the core's data is a query (useCoreQuery; useCoreInfiniteQuery
//   for one shown in pages) whose queryFn is readCommand or reading: the only
//   places a reading calls the core. It is keyed by what it is about
//   (ipc/keys.ts): its answer belongs to its key, whatever is shown when it
//   lands, and a newer reading of a key replaces an older one still on its
//   way. A screen shows the key it looks at.
// - A screen shown again reads again with useShownAgain (state/nav.ts).
// - An action that needs the key's next answer (what the core holds now,
//   or a reading made only on a press) awaits readAnew; a button that reads
//   again calls invalidate.
// - Readings that must not all go at once (pictures) wait their turn in a
//   lane (inTurn), as an item's changes do.
// - Core events set or invalidate the keys they concern (ipc/events.ts).
//
// Changes: one declaration, useChange in a component or runChange outside
// one, and the only way a change calls the core.
// - It names its `item`: the changes of one item run in order, each item
//   and each account its own line, so nothing waits behind another item or
//   another account. A press while a change of the item is on its way is
//   refused at the press, from the cache, before any redraw; one meant to go
//   again on every press says `everyPress`. What a press starts showing or
//   clears is its onMutate, run in the press's own turn. Its state (on its
//   way, refused, its answer) is the item's, so a rebuilt panel or tab shows
//   it again; work that must follow an item's changes awaits whenIdle.
// - Its `run` gets `core`, bound to the account that pressed: a call made
//   after that account is gone never reaches the core, and its local work (a
//   file read, a picture, a capture) goes through core.local, which ends it
//   unsent once the account is gone. Nothing of one account is sent under
//   the next one's sign-in.
// - It is done when the core answers. What it makes stale (`invalidates`,
//   credits and other screens' lists included) is read again after, and that
//   reading never holds the next change. What a refusal may have moved all
//   the same (a paid change's balance) is `refusalInvalidates`.
// - What it shows at once (`shows`) is laid over its readings until the
//   reading after its answer lands; a reading landing meanwhile gets it laid
//   over too. A refusal lifts only its own and reads again what the core
//   holds: nothing is put back from a "before" another change took. An
//   answer put straight into a reading goes through core.put.
// - A refusal stays with its item (useRefusals) until the user dismisses it
//   or a later change of the item goes through. One whose own record shows
//   it (a run's) says `keepRefusal: false`.
// - What the user asked last is what shows: an answer that would open or
//   choose something follows only while the user has asked nothing since
//   (state/selection.ts: `ask` and `follow`). A press refused at the press
//   asks nothing.
// - Every change belongs to the account that pressed. A sign-out or switch
//   forgets every change of it (ended, waiting, or on its way), so nothing
//   of it is shown to, counted for or queued before the next account; one
//   waiting its turn ends unsent. Its callbacks touch nothing once its
//   account is gone, but its `ended` always runs: its end lands on its own
//   record and frees what that record holds. A `secret` change forgets its
//   variables when it ends.
// - An item of the machine's (a drawing in a CAD program, a local file or
//   workspace, a studio setting) says `machine`: its commands carry no
//   account, so a sign-out leaves it on its way, refusing a second press.
//
// Beside the cache: what the user looks at (state/selection.ts) and typed
// drafts, kept whole per owner (state/owners.ts), are signals; a field
// showing a stored value until typed in is useFollowingField
// (components/form.ts), and typed work not saved is marked with useUnsaved
// or UnsavedMark (components/Unsaved.tsx). Whatever a module keeps of the
// core's data (a conversation, translations, pending transfers, a screen's
// map of its items) is an accountStore: forgotten when the account changes.
//
// The commands are local: nothing waits for a network (networkMode
// "always"), and a refusal is the core's final word (it retries its own
// transport), so nothing is retried here and a refusal shows at once.
import { signal } from "@preact/signals";
import {
  MutationCache,
  QueryCache,
  QueryClient,
  hashKey,
  useInfiniteQuery,
  useIsMutating,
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
  type UseQueryOptions,
  type UseQueryResult,
} from "@tanstack/preact-query";
import { useMemo, useRef } from "preact/hooks";
import { EMPTY_REFUSAL, invoke, invokeBytes, type InvokeOptions } from "./index";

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
// Read by the stores beside the cache, so what shows them draws again at a switch.
const switches = signal(0);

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

// The account of a change whose item is this machine's: never gone.
const MACHINE = -1;
// The account of a change following one whose account is not known: gone.
const NOBODY = -2;

interface Run {
  /** The account that pressed, or MACHINE. */
  account: number;
  mutation: AnyChange;
  shown: { hash: string; key: QueryKey; put: (data: unknown) => unknown }[];
  /** The core answered (its callbacks may still run): a next press is no longer refused. */
  answered?: boolean;
}

// Each run of a change, by the context every callback of the run is given.
const runs = new WeakMap<MutationFunctionContext, Run>();
const runOf = new WeakMap<object, Run>();
// What the changes under way show, in the order they were made.
let laid: Run[] = [];
// Of each reading they show over: what the core holds as last known, so a
// change lifted shows the rest over it at once, also where nothing reads again.
const bases = new Map<string, { key: QueryKey; data: unknown }>();

const gone = (run: Run | undefined) => run !== undefined && run.account !== MACHINE && run.account !== account;

function lay(run: Run, shows: readonly Shows[]): void {
  for (const s of shows) {
    const put = s.put as (data: unknown) => unknown;
    const hash = hashKey(s.key);
    if (!bases.has(hash)) bases.set(hash, { key: s.key, data: queryClient.getQueryData(s.key) });
    run.shown.push({ hash, key: s.key, put });
    queryClient.setQueryData(s.key, (data: unknown) => (data === undefined ? data : put(data)));
  }
  if (run.shown.length) laid.push(run);
}

/** A key's base with every change still counting laid over it. */
function shownOver(hash: string, base: unknown): unknown {
  let out = base;
  if (out !== undefined) for (const r of laid) for (const s of r.shown) if (s.hash === hash) out = s.put(out);
  return out;
}

/**
 * A change counts no more: what it showed goes, the others' stay. Answered,
 * what it showed is what the core holds now (until the key is read again).
 */
function lift(run: Run | undefined, answered = false): void {
  if (!run?.shown.length || !laid.includes(run)) return;
  laid = laid.filter((r) => r !== run);
  for (const s of run.shown) {
    const b = bases.get(s.hash);
    if (answered && b && b.data !== undefined) b.data = s.put(b.data);
  }
  for (const hash of new Set(run.shown.map((s) => s.hash))) {
    const b = bases.get(hash);
    if (!b) continue;
    if (!laid.some((r) => r.shown.some((s) => s.hash === hash))) bases.delete(hash);
    const out = shownOver(hash, b.data);
    if (out !== undefined) queryClient.setQueryData(b.key, out);
  }
}

const queries = new QueryCache({
  // A reading that lands while changes of its key count shows them over it.
  onSuccess: (data, query) => {
    const b = bases.get(query.queryHash);
    if (b) b.data = data;
    const out = shownOver(query.queryHash, data);
    if (out !== data) query.setData(out, { manual: true });
  },
});

const changes = new MutationCache({
  onMutate: (_vars, mutation, fn) => {
    const own = mutation.meta?.machine === true ? MACHINE : typeof mutation.meta?.account === "number" ? mutation.meta.account : account;
    const run: Run = { account: own, mutation: mutation as AnyChange, shown: [] };
    runs.set(fn, run);
    runOf.set(mutation, run);
  },
  onError: (error, _vars, _context, mutation, fn) => {
    // A refusal is kept under its item until dismissed or redone, unless its own record shows it.
    if (mutation.meta?.keepRefusal !== false && !notSent(error) && !gone(runs.get(fn)))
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
  // One whose end its own record shows (a run's) redoes nothing of the user's.
  const key = m.options.mutationKey;
  if (!key) return;
  const hash = hashKey(key);
  const quiet = m.options.meta?.keepRefusal === false;
  for (const other of changes.findAll({ mutationKey: key, exact: true }))
    if (other !== m && other.mutationId < m.mutationId && other.state.status !== "pending" && hashKey(other.options.mutationKey!) === hash)
      if (!(quiet && other.state.status === "error" && other.options.meta?.keepRefusal !== false)) changes.remove(other);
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

/** The core as a reading calls it. */
export interface Reader {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T>;
  invokeBytes(name: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<ArrayBuffer>;
}

const reader: Reader = { invoke, invokeBytes };

/** A query function that calls one command. */
export function readCommand<T>(name: string, args: Record<string, unknown> = {}) {
  return (_: QueryFunctionContext): Promise<T> => invoke<T>(name, args);
}

/**
 * A query function that reads the core through `core` (more than one
 * command, or an answer to make sense of); `reading<T, P>` for one read in
 * pages of P.
 */
export function reading<T>(read: (core: Reader, context: QueryFunctionContext) => Promise<T>): (context: QueryFunctionContext) => Promise<T>;
export function reading<T, P>(
  read: (core: Reader, context: QueryFunctionContext<QueryKey, P>) => Promise<T>,
): (context: QueryFunctionContext<QueryKey, P>) => Promise<T>;
export function reading<T, P>(
  read: (core: Reader, context: QueryFunctionContext<QueryKey, P>) => Promise<T>,
): (context: QueryFunctionContext<QueryKey, P>) => Promise<T> {
  return (context) => read(reader, context);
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

// ---- changes: the one way --------------------------------------------------------

/** The core as a change calls it: bound to the account that pressed. */
export interface Core {
  /** Calls a command; throws NotSent, sending nothing, once the account that pressed is gone. */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T>;
  invokeBytes(name: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<ArrayBuffer>;
  /**
   * The change's local work (a file read, a picture, a capture): started and
   * its result handed on only while the account that pressed is signed in;
   * NotSent after.
   */
  local<T>(work: () => T | PromiseLike<T>): Promise<T>;
  /**
   * Puts what the answer says into the reading it changed, in place of a
   * reading on its way, which is read again after (unless the answer is the
   * `whole` reading). Only while the account that pressed is signed in.
   */
  put<D>(key: QueryKey, update: (old: D | undefined) => D | undefined, options?: { whole?: boolean }): Promise<void>;
}

/** How a change ended, for its `ended`. */
export type Ended<T> = { answer: T } | { refusal: string } | { notSent: true };

/** A change of the core's data, declared the one way. */
export interface Change<T, V = void, C = unknown> {
  /**
   * The item it changes: its changes run in order (each account its own
   * line), a press while one of them is on its way is refused, and its
   * refusal is kept under it. A key naming the item, most general first.
   */
  item: MutationKey;
  /** Each press goes, after the item's changes before it, in place of being refused while one is on its way. */
  everyPress?: true;
  /**
   * The item is this machine's (a drawing in a CAD program, a local file or
   * workspace, a setting of the studio), not the signed-in account's, and
   * its commands carry no account: a sign-out leaves it on its way, still
   * refusing a second press, and its end is heard whoever is signed in.
   */
  machine?: true;
  /**
   * The change follows the answer of another, made with this `core` (a
   * run's canvas action): it is that change's account's, so it is never
   * sent once that account is gone, whoever is signed in by then.
   */
  follows?: Core;
  /** What it does; `core` calls the core and does local work as the account that pressed. */
  run: (vars: V, core: Core) => Promise<T>;
  /** A line naming it, for progress lines and refusals. */
  label?: string;
  /** What it shows at once over the readings it changes, until the reading after its answer lands. */
  shows?: (vars: V) => readonly Shows[];
  /** The keys it makes stale: read again, on every screen, once the core answered. */
  invalidates?: (answer: T, vars: V) => readonly QueryKey[];
  /** The keys its refusal makes stale (a paid change's balance, a gate half set). */
  refusalInvalidates?: (vars: V) => readonly QueryKey[];
  /** Its variables hold a secret: forgotten when it ends. */
  secret?: true;
  /**
   * false: its refusal is shown by its own record (a run's, a transfer's),
   * never under its item, so it is forgotten as a success is.
   */
  keepRefusal?: false;
  /** How long its end is remembered once nothing shows it (default five minutes). */
  gcTime?: number;
  /** At the press, in the same turn (never for a press refused at it): what it asks, what it clears, what it starts showing. */
  onMutate?: (vars: V) => C | Promise<C>;
  /** Its answer, while the account that pressed is signed in. */
  onSuccess?: (answer: T, vars: V, context: C, core: Core) => unknown;
  /** Its refusal, while the account that pressed is signed in. */
  onError?: (error: string, vars: V, context: C | undefined) => unknown;
  /** After either, while the account that pressed is signed in. */
  onSettled?: (answer: T | undefined, error: string | null, vars: V, context: C | undefined) => unknown;
  /**
   * Its end, whatever account is signed in by then (also when it was never
   * sent): lands on its own record and frees what that record holds. Never
   * shows anything on the screens of the account signed in now.
   */
  ended?: (end: Ended<T>, vars: V) => void;
}

// The account each change's core calls as, for a change that follows it.
const accountOfCore = new WeakMap<Core, () => number | undefined>();

function coreOf(run: () => Run | undefined): Core {
  const check = () => {
    if (gone(run())) throw new NotSent("signed out");
  };
  const core: Core = {
    invoke: async (name, args, options) => {
      check();
      return invoke(name, args, options);
    },
    invokeBytes: async (name, args, options) => {
      check();
      return invokeBytes(name, args, options);
    },
    local: async (work) => {
      check();
      const result = await work();
      check();
      return result;
    },
    put: (key, update, options) => putInto(run(), key, update, options),
  };
  accountOfCore.set(core, () => run()?.account);
  return core;
}

const scopeOf = (item: MutationKey, owner: number) => ({ id: `${owner === MACHINE ? "machine" : owner}\u0000${hashKey(item)}` });

/** A press of `item` is refused: one of its changes is on its way (those of an account gone are forgotten). */
function refusedAtPress(decl: { item: MutationKey; everyPress?: true }): boolean {
  return !decl.everyPress && changes.findAll({ mutationKey: decl.item, exact: true, status: "pending" }).some((m) => !runOf.get(m)?.answered);
}

const distinct = (keys: readonly QueryKey[]): QueryKey[] => [...new Map(keys.map((k) => [hashKey(k), k])).values()];

/** A declaration as the cache runs it: bound to the account that pressed, showing, reading again and ending by the rules. */
function declared<T, V, C>(decl: Change<T, V, C>, pressed: { context?: C | Promise<C> }): MutationOptions<T, DefaultError, V, C> {
  let context: MutationFunctionContext | undefined;
  const run = () => (context ? runs.get(context) : undefined);
  const core = coreOf(run);
  const end = (e: Ended<T>, vars: V) => {
    try {
      decl.ended?.(e, vars);
    } catch (x) {
      console.error(x);
    }
  };
  // A change that follows another is that one's account's (none known: an account that is gone).
  const owner = decl.machine ? MACHINE : decl.follows ? (accountOfCore.get(decl.follows)?.() ?? NOBODY) : account;
  return {
    mutationKey: decl.item,
    scope: scopeOf(decl.item, owner),
    gcTime: decl.gcTime,
    meta: {
      ...(decl.label ? { label: decl.label } : {}),
      ...(decl.machine ? { machine: true } : {}),
      ...(decl.follows ? { account: owner } : {}),
      ...(decl.secret ? { secret: true } : {}),
      ...(decl.keepRefusal === false ? { keepRefusal: false } : {}),
    },
    // Lays what it shows; its context is what the press's own onMutate gave (run in the press's turn).
    onMutate: async (vars, fn) => {
      const r = runs.get(fn);
      if (r && decl.shows) lay(r, decl.shows(vars));
      return pressed.context as C | Promise<C>;
    },
    mutationFn: async (vars, fn) => {
      // Its turn came after its account was gone: never sent.
      if (gone(runs.get(fn))) throw new NotSent("signed out");
      context = fn;
      try {
        return await decl.run(vars, core);
      } finally {
        const r = run();
        if (r) r.answered = true;
      }
    },
    onSuccess: async (answer, vars, c, fn) => {
      end({ answer }, vars);
      const r = runs.get(fn);
      if (gone(r)) return;
      const stale = distinct([...(decl.invalidates?.(answer, vars) ?? []), ...(r?.shown.map((s) => s.key) ?? [])]);
      // Done now; what it shows stays until the reading after it lands.
      if (stale.length) void invalidate(...stale).finally(() => lift(r, true));
      else lift(r, true);
      await decl.onSuccess?.(answer, vars, c, core);
    },
    onError: async (error, vars, c, fn) => {
      end(notSent(error) ? { notSent: true } : { refusal: error }, vars);
      const r = runs.get(fn);
      if (gone(r) || notSent(error)) return;
      // What the core holds, with the other changes still counting over it.
      lift(r);
      const stale = distinct([...(r?.shown.map((s) => s.key) ?? []), ...(decl.refusalInvalidates?.(vars) ?? [])]);
      if (stale.length) void invalidate(...stale);
      await decl.onError?.(error, vars, c);
    },
    onSettled: async (answer, error, vars, c, fn) => {
      if (gone(runs.get(fn)) || notSent(error)) return;
      await decl.onSettled?.(answer, error, vars, c);
    },
  };
}

/**
 * A change pressed outside a component (a store, an event, a handler that
 * names its item as it runs): it runs in the cache like any other, and its
 * state is seen by its item. Rejects with NotSent when refused at the press.
 */
export function runChange<T, V = void, C = unknown>(decl: Change<T, V, C>, vars: V): Promise<T> {
  if (refusedAtPress(decl)) return Promise.reject(new NotSent("on its way"));
  const pressed: { context?: C | Promise<C> } = {};
  const m = changes.build(queryClient, declared(decl, pressed));
  const done = m.execute(vars);
  // At the press, before anything is drawn again: on its way already, so a press it makes is refused.
  if (decl.onMutate)
    try {
      pressed.context = decl.onMutate(vars);
    } catch (e) {
      pressed.context = Promise.reject(e);
    }
  // Whoever awaits it under the next account hears nothing of it.
  const mine = () => {
    if (gone(runOf.get(m))) throw new NotSent("signed out");
  };
  return done.then(
    (answer) => (mine(), answer),
    (e) => {
      mine();
      throw e;
    },
  );
}

/** A change pressed in a component: its state is its item's newest change, from whichever panel pressed it. */
export interface ChangeHandle<T, V> extends LastChange<V, T> {
  /** Presses it; a refusal shows by its state. */
  mutate(vars: V): void;
  /** Presses it; rejects with the core's text, or NotSent when refused at the press. */
  mutateAsync(vars: V): Promise<T>;
}

export function useChange<T, V = void, C = unknown>(decl: Change<T, V, C>): ChangeHandle<T, V> {
  // A press runs the declaration of the last render (its callbacks see what is shown now).
  const latest = useRef(decl);
  latest.current = decl;
  const state = useLastChange<V, T>(decl.item, { exact: true });
  const press = useMemo(() => (vars: V) => runChange(latest.current, vars), []);
  return {
    ...state,
    mutate: (vars) => void press(vars).catch(() => undefined),
    mutateAsync: press,
  };
}

/**
 * Forgets every ended change under `key` (a prefix): the refusals of an item
 * that is gone (deleted, left) go with it.
 */
export function forgetChanges(key: MutationKey): void {
  for (const m of changes.findAll({ mutationKey: key })) if (m.state.status !== "pending") changes.remove(m);
}

/** Resolves once no change under `key` (a prefix) is on its way: for work that must follow what was pressed before it. */
export function whenIdle(key: MutationKey): Promise<void> {
  if (!isChanging(key)) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = changes.subscribe(() => {
      if (isChanging(key)) return;
      stop();
      resolve();
    });
  });
}

/** What the changes under `key` (a prefix) on their way were pressed with, oldest first: for a check made now. */
export function variablesOnTheirWay<V>(key: MutationKey): V[] {
  return changes.findAll({ mutationKey: key, status: "pending" }).map((m) => m.state.variables as V);
}

// ---- changes: what a screen sees of them -------------------------------------------

/**
 * Whether a change under `key` (a prefix, or exactly that key) is on its way
 * now, from the cache: for a check made at a press (never a render's copy).
 */
export function isChanging(key: MutationKey, { exact = false } = {}): boolean {
  return queryClient.isMutating({ mutationKey: key, exact }) > 0;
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
export interface LastChange<V = unknown, T = unknown> {
  isPending: boolean;
  isSuccess: boolean;
  isError: boolean;
  error: string | null;
  /** What the newest change was sent with. */
  variables: V | undefined;
  /** Its answer, once it came. */
  data: T | undefined;
  /** Its label, for a line that names it; "" without one. */
  label: string;
}

const labelOf = (m: AnyChange) => (typeof m.options.meta?.label === "string" ? m.options.meta.label : "");

export function useLastChange<V = unknown, T = unknown>(key: MutationKey, { exact = false } = {}): LastChange<V, T> {
  const all = useMutationState(
    {
      filters: { mutationKey: key, exact },
      select: (m) => ({ ...m.state, label: labelOf(m) }),
    },
    queryClient,
  );
  const last = all[all.length - 1];
  return {
    isPending: last?.status === "pending",
    isSuccess: last?.status === "success",
    isError: last?.status === "error",
    error: last?.error ?? null,
    variables: last?.variables as V | undefined,
    data: last?.data as T | undefined,
    label: last?.label ?? "",
  };
}

/** A change on its way: its key, its label, what it was pressed with, and whether it still waits its turn. */
export interface OnItsWay<V = unknown> {
  key: MutationKey;
  label: string;
  variables: V;
  waiting: boolean;
}

/** The changes under `key` (a prefix) on their way, oldest first. */
export function useChangesOnTheirWay<V = unknown>(key: MutationKey): OnItsWay<V>[] {
  return useMutationState(
    {
      filters: { mutationKey: key, status: "pending" },
      select: (m) => ({ key: m.options.mutationKey ?? [], label: labelOf(m), variables: m.state.variables as V, waiting: m.state.isPaused }),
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

/**
 * Every refused change under `key` (a prefix) not yet dismissed or redone,
 * oldest first; not those whose own record shows their refusal.
 */
export function useRefusals<V = unknown>(key: MutationKey): Refusal<V>[] {
  const refused = useMutationState(
    {
      filters: { mutationKey: key, status: "error", predicate: (m) => m.options.meta?.keepRefusal !== false },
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
  const m = changes.getAll().find((x) => x.mutationId === id);
  if (m && m.state.status !== "pending") changes.remove(m);
}

// ---- readings and changes together ------------------------------------------------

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
 * The key's next answer: read again now, in place of a reading on its way
 * (also one shown but read only on a press: enabled false), or, for a
 * reading nobody shows at the moment, once it is shown again.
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
  // One shown but read only when asked (enabled: false) is asked now.
  const q = queryClient.getQueryCache().find({ queryKey, exact: true });
  if (q && q.getObserversCount() > 0 && !q.isActive()) void q.fetch(undefined, { cancelRefetch: true }).catch(() => undefined);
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

async function putInto<T>(run: Run | undefined, key: QueryKey, update: (old: T | undefined) => T | undefined, { whole = false } = {}): Promise<void> {
  if (gone(run)) return;
  const stopped = await stopReading(key);
  if (gone(run)) return;
  // The changes still counting over the key show over the answer too.
  const hash = hashKey(key);
  const b = bases.get(hash);
  if (b) b.data = update(b.data as T | undefined);
  queryClient.setQueryData<T>(key, (old) => shownOver(hash, b ? b.data : update(old)) as T | undefined);
  // Read after, never holding the change that asked.
  if (stopped && !whole) void invalidate(key);
}

// ---- stores beside the cache ------------------------------------------------------

const forgetters = new Set<() => void>();

/**
 * What a module keeps of the signed-in account's data beside the cache (a
 * conversation, translations, pending transfers, a screen's map of its
 * items): `make` makes it for the account signed in when first asked, and it
 * is forgotten (`drop` called on it) when another account, or none, signs
 * in. The accessor is read where the store is used, never kept: what reads it
 * while drawing draws again at a switch.
 */
export function accountStore<T>(make: () => T, drop?: (store: T) => void): () => T {
  let held: { account: number; store: T } | null = null;
  forgetters.add(() => {
    const was = held;
    held = null;
    if (was) drop?.(was.store);
  });
  return () => {
    void switches.value;
    if (held?.account !== account) held = { account, store: make() };
    return held.store;
  };
}

/** Tells the cache who is signed in; another account (or none) starts it afresh. */
export function ownCache(owner: string | null): void {
  if (owner === cacheOwner) return;
  if (cacheOwner !== undefined) {
    account++;
    forgetAccount();
    for (const forget of forgetters) forget();
    switches.value++;
  }
  cacheOwner = owner;
}

/**
 * Forgets every reading and every change: nothing of one account is sent
 * for, shown to or counted for the next. A change waiting its turn ends
 * unsent; one already sent runs to its end outside the cache, where only its
 * `ended` is heard. A change of the machine's on its way stays. What a
 * mounted screen shows is read afresh.
 */
function forgetAccount(): void {
  for (const m of changes.getAll()) {
    if (m.state.status === "pending" && runOf.get(m)?.account === MACHINE) continue;
    changes.remove(m);
    if (m.state.status === "pending" && m.state.isPaused) {
      // Out of its scope's line, so it ends now, unsent; its caller hears NotSent.
      m.setOptions({ ...m.options, scope: undefined });
      m.continue().catch(() => undefined);
    }
  }
  laid = [];
  bases.clear();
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
