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

/**
 * A refused change, shown with its item (named when the line alone would not
 * say which) until the user closes it or the change is redone.
 */
export function RefusalLine({ refusal, item }: { refusal: { error: string; dismiss(): void }; item?: string }) {
  return (
    <div class="error-row">
      {item ? <span class="error-item">{item}</span> : null}
      <p class="error-line" role="alert">
        {refusal.error}
      </p>
      <button type="button" class="error-dismiss" aria-label="오류 닫기" title="닫기" onClick={refusal.dismiss}>
        <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
          <path d="M1 1l8 8M9 1l-8 8" stroke="currentColor" stroke-width="1.4" />
        </svg>
      </button>
    </div>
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
