// The progress and error lines of the commands a panel shows: each command
// says itself that it runs or why it failed, whatever else runs beside it.
import type { ReadonlySignal } from "@preact/signals";
import { Fragment } from "preact";
import { ErrorLine, StatusLine } from "../../components";
import type { CommandStatus } from "../../ipc/command";

export interface Shown {
  readonly status: ReadonlySignal<CommandStatus>;
  readonly error: ReadonlySignal<string>;
  readonly running: ReadonlySignal<boolean>;
}

type Props = {
  /** Each command with its progress text; an absent one shows nothing. */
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
            {c.running.value ? <StatusLine text={label} /> : null}
            {errorText && c.error.value ? <ErrorLine text={errorText(c.error.value)} /> : <ErrorLine of={c} />}
          </Fragment>
        ) : null,
      )}
    </>
  );
}
