// The progress and error lines of the readings and changes a panel shows:
// each says itself that it runs or why it failed, whatever else runs beside
// it. A change that outlives its panel is shown by its mutation key
// (useLastChange).
import { Fragment } from "preact";
import { ErrorLine, StatusLine } from "../../components";

export interface Shown {
  readonly pending: boolean;
  readonly failure: { isError: boolean; error: string | null };
}

/** A reading as the lines show it. */
export const reading = (q: { isFetching: boolean; isError: boolean; error: string | null }): Shown => ({ pending: q.isFetching, failure: q });

/** A change on its way, its refusal shown elsewhere (with its item, until dismissed). */
export const pending = (m: { isPending: boolean }): Shown => ({ pending: m.isPending, failure: { isError: false, error: null } });

/** A change as the lines show it (of the calling component, or the newest under a key). */
export const changing = (m: { isPending: boolean; isError: boolean; error: string | null }): Shown => ({ pending: m.isPending, failure: m });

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
