// The page's one data layer over the core's commands: TanStack Query.
//
// Which tool serves which case:
// - A reading of the core's data is a query (useCoreQuery; useCoreInfiniteQuery
//   for one shown in pages), keyed by what it is about (ipc/keys.ts): its
//   answer belongs to its key, whatever is shown when it lands, and a newer
//   reading of a key replaces an older one still on its way. A screen shows
//   the key it looks at.
// - A change is a mutation (useCoreMutation, or runMutation outside a
//   component): every one runs, none is overtaken; the changes of one item
//   run in order (a `scope` named by the item); an optimistic change is
//   rolled back only by its own failure; on success it invalidates the keys
//   it changed (`invalidates`), so every screen showing them reads them again.
// - A change whose outcome must outlive its panel has a mutationKey naming
//   its owner; a rebuilt panel reads its state by that key (useChanging,
//   useLastChange).
// - Core events set or invalidate the keys they concern (ipc/events.ts).
// - Signals hold what the cache does not: what the user looks at
//   (state/selection.ts) and typed drafts, kept whole per owner
//   (state/owners.ts).
//
// The commands are local: nothing waits for a network (networkMode
// "always"), and a refusal is the core's final word (it retries its own
// transport), so nothing is retried here and a refusal shows at once.
import {
  QueryClient,
  useInfiniteQuery,
  useIsMutating,
  useMutation,
  useMutationState,
  useQuery,
  type DefaultError,
  type InfiniteData,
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

/** The application's one cache. Screens reach it without a provider. */
export const queryClient = new QueryClient({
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

export interface ChangeOptions<T, V, C> extends Omit<MutationOptions<T, DefaultError, V, C>, "onSuccess"> {
  /** The keys this change makes stale; read again on every screen before the change counts as done. */
  invalidates?: (answer: T, vars: V) => readonly QueryKey[];
  onSuccess?: (answer: T, vars: V, context: C, fn: MutationFunctionContext) => unknown;
}

function withInvalidation<T, V, C>({ invalidates, onSuccess, ...rest }: ChangeOptions<T, V, C>) {
  return {
    ...rest,
    onSuccess: async (answer: T, vars: V, context: C, fn: MutationFunctionContext) => {
      if (invalidates) await invalidate(...invalidates(answer, vars));
      await onSuccess?.(answer, vars, context, fn);
    },
  };
}

/** A change of the core's data, watched by the calling component. */
export function useCoreMutation<T, V = void, C = unknown>(
  options: ChangeOptions<T, V, C> & Pick<UseMutationOptions<T, DefaultError, V, C>, "throwOnError">,
): UseMutationResult<T, DefaultError, V, C> {
  return useMutation(withInvalidation(options) as UseMutationOptions<T, DefaultError, V, C>, queryClient);
}

/**
 * A change started outside a component (a store, an event): it runs in the
 * cache like any other, in its scope's order, and its state is seen by its
 * mutationKey (useChanging).
 */
export function runMutation<T, V, C = unknown>(options: ChangeOptions<T, V, C>, vars: V): Promise<T> {
  return queryClient.getMutationCache().build(queryClient, withInvalidation(options)).execute(vars);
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

export function useLastChange<V = unknown>(key: MutationKey, { exact = false } = {}): LastChange<V> {
  const runs = useMutationState(
    {
      filters: { mutationKey: key, exact },
      select: (m) => ({ ...m.state, label: typeof m.options.meta?.label === "string" ? m.options.meta.label : "" }),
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

// The account whose readings the cache holds: null when none is signed in,
// undefined until the first is known.
let cacheOwner: string | null | undefined;

/** Tells the cache who is signed in; another account (or none) starts it afresh. */
export function ownCache(owner: string | null): void {
  if (owner === cacheOwner) return;
  if (cacheOwner !== undefined) clearCache();
  cacheOwner = owner;
}

/** Who a change was asked by: its answer counts only for that account. */
export type Asked = { by: string | null };

/** Who asks now; taken when a change begins (e.g. as its onMutate). */
export const askedNow = (): Asked => ({ by: cacheOwner ?? null });

/** Whether the account that asked is still the one signed in. */
export function stillAsking<A extends Asked>(asked: A | undefined): asked is A {
  return asked !== undefined && asked.by !== null && asked.by === cacheOwner;
}

/**
 * Puts what a change's answer says into the reading it changed, in place of
 * a reading on its way, which is read again after. Only while the account
 * that asked is signed in: after a change of account the cache holds the
 * next account's readings.
 */
export async function putAnswer<T>(asked: Asked | undefined, key: QueryKey, update: (old: T | undefined) => T | undefined): Promise<void> {
  if (!stillAsking(asked)) return;
  const stopped = await stopReading(key);
  if (!stillAsking(asked)) return;
  queryClient.setQueryData<T>(key, update);
  if (stopped) await invalidate(key);
}

/**
 * Forgets every reading and every change that has ended: nothing of one
 * account is shown to the next. What a mounted screen shows is read afresh.
 */
export function clearCache(): void {
  // A change still on its way (or waiting its turn in its scope) runs to its
  // end: dropping it would leave its caller waiting for good.
  const changes = queryClient.getMutationCache();
  for (const m of changes.getAll()) if (m.state.status !== "pending") changes.remove(m);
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
