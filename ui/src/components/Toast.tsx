// Short notices in the corner of the window.
import { signal } from "@preact/signals";

export type ToastKind = "info" | "success" | "error";

interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
}

export const toasts = signal<Toast[]>([]);
let next = 1;

export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

/** Shows a notice; errors stay until closed, others for `ms`. */
export function toast(text: string, kind: ToastKind = "info", ms = 5000): number {
  const id = next++;
  toasts.value = [...toasts.value.slice(-3), { id, text, kind }];
  if (kind !== "error") setTimeout(() => dismissToast(id), ms);
  return id;
}

export function Toasts() {
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.value.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`}>
          <span class="toast-text">{t.text}</span>
          <button type="button" class="toast-close" aria-label="알림 닫기" onClick={() => dismissToast(t.id)}>
            <svg viewBox="0 0 10 10" width="10" height="10" aria-hidden="true">
              <path d="M1 1l8 8M9 1l-8 8" stroke="currentColor" stroke-width="1.4" />
            </svg>
          </button>
        </div>
      ))}
    </div>
  );
}
