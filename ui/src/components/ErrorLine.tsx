import type { ReadonlySignal } from "@preact/signals";

type Props = {
  /** The text exactly as the command returned it; nothing is shown when empty. */
  text?: string | null;
  /** Or the error of a command state. */
  of?: { error: ReadonlySignal<string> };
};

export function ErrorLine({ text, of }: Props) {
  const shown = text ?? of?.error.value ?? "";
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
