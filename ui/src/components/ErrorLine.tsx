import type { ReadonlySignal } from "@preact/signals";

type Props = {
  /** The text exactly as the command returned it; nothing is shown when empty. */
  text?: string | null;
  /** Or the error of a command state. */
  of?: { error: ReadonlySignal<string>; status?: ReadonlySignal<string> };
};

/** A failure whose text is empty (a back end that refused without words). */
export const EMPTY_REFUSAL = "요청이 거절되었습니다";

export function ErrorLine({ text, of }: Props) {
  const failedSilently = text == null && of?.status?.value === "failed" && !of.error.value;
  const shown = failedSilently ? EMPTY_REFUSAL : (text ?? of?.error.value ?? "");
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
