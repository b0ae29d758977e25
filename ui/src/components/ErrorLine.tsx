import { EMPTY_REFUSAL } from "../ipc";
import { failureText } from "../ipc/query";

type Props = {
  /** The text exactly as the command returned it; nothing is shown when empty. */
  text?: string | null;
  /** Or the failure of a reading or a change (a query's or mutation's result). */
  failure?: { isError: boolean; error: string | null };
};

export { EMPTY_REFUSAL };

export function ErrorLine({ text, failure }: Props) {
  const shown = failure ? failureText(failure) : (text ?? "");
  if (!shown) return null;
  return (
    <p class="error-line" role="alert">
      {shown}
    </p>
  );
}

/** A quiet line for what is going on (progress texts, results). */
export function StatusLine({ text }: { text?: string | null }) {
  return (
    <p class="status-line" role="status">
      {text ?? ""}
    </p>
  );
}
