// The progress and error lines of the readings and changes a panel shows:
// each says itself that it runs or why it failed, whatever else runs beside
// it. A change that outlives its panel is shown by its mutation key.
import { useMutationState, type MutationKey } from "@tanstack/preact-query";
import { Fragment } from "preact";
import { ErrorLine, StatusLine } from "../../components";
import { queryClient } from "../../ipc/query";

export interface Shown {
  readonly pending: boolean;
  readonly failure: { isError: boolean; error: string | null };
}

/** A reading as the lines show it. */
export const reading = (q: { isFetching: boolean; isError: boolean; error: string | null }): Shown => ({ pending: q.isFetching, failure: q });

/** A change of the calling component as the lines show it. */
export const changing = (m: { isPending: boolean; isError: boolean; error: string | null }): Shown => ({ pending: m.isPending, failure: m });

export interface LastChange<V = unknown> extends Shown {
  variables: V | undefined;
  label: string;
}

/**
 * The newest change under `key` (a prefix), from any panel, mounted now or
 * not: still running, or with its refusal. Undefined before the first.
 */
export function useLastChange<V = unknown>(key: MutationKey): LastChange<V> | undefined {
  const all = useMutationState(
    {
      filters: { mutationKey: key },
      select: (m) => ({
        status: m.state.status,
        error: m.state.error as string | null,
        variables: m.state.variables as V | undefined,
        label: typeof m.options.meta?.label === "string" ? m.options.meta.label : "",
      }),
    },
    queryClient,
  );
  const last = all[all.length - 1];
  if (!last) return undefined;
  return {
    pending: last.status === "pending",
    failure: { isError: last.status === "error", error: last.error },
    variables: last.variables,
    label: last.label,
  };
}

type Props = {
  /** Each reading or change with its progress text; an absent one shows nothing. */
  of: readonly (readonly [Shown | null | undefined, string])[];
  /** The error as the user reads it, when it needs words of its own. */
  errorText?: (text: string) => string;
};

export function CommandLines({ of, errorText }: Props) {
  return (
    <>
      {of.map(([c, label], i) =>
        c ? (
          <Fragment key={i}>
            {c.pending ? <StatusLine text={label} /> : null}
            {errorText && c.failure.isError && c.failure.error ? <ErrorLine text={errorText(c.failure.error)} /> : <ErrorLine failure={c.failure} />}
          </Fragment>
        ) : null,
      )}
    </>
  );
}
