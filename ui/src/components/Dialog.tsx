// A modal dialog, and a confirmation that screens await like window.confirm.
// Escape and a click outside close a dialog only after asking, when something
// typed in it is marked unsaved (see Unsaved.tsx); its own buttons close it
// as they are told.
import { signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";
import { Button } from "./Button";
import { UnsavedArea, guardUnsaved, useUnsavedArea } from "./Unsaved";

type DialogProps = {
  title: string;
  onClose: () => void;
  children?: ComponentChildren;
  /** Buttons at the bottom. */
  actions?: ComponentChildren;
  /** Room for pictures side by side; the body scrolls when the window is short. */
  wide?: boolean;
  /** While true, Escape and a click outside leave the dialog open (work it must see to its end). */
  keepOpen?: boolean;
};

const FOCUSABLE = "button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

export function Dialog({ title, onClose, children, actions, wide, keepOpen }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const area = useUnsavedArea();
  const dismiss = () => {
    if (!keepOpen) void guardUnsaved(onClose, area);
  };
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>(FOCUSABLE);
    first?.focus();
    return () => before?.focus?.();
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      dismiss();
      return;
    }
    if (e.key !== "Tab" || !box.current) return;
    // Focus stays inside the dialog.
    const all = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (!all.length) return;
    const first = all[0];
    const last = all[all.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  return (
    <div class="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && dismiss()}>
      <div ref={box} class={wide ? "dialog is-wide" : "dialog"} role="dialog" aria-modal="true" aria-labelledby={titleId} onKeyDown={onKeyDown}>
        <h2 id={titleId} class="dialog-title">
          {title}
        </h2>
        <UnsavedArea area={area}>
          <div class="dialog-body">{children}</div>
          {actions ? <div class="dialog-actions">{actions}</div> : null}
        </UnsavedArea>
      </div>
    </div>
  );
}

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

interface Pending extends ConfirmOptions {
  answer: (ok: boolean) => void;
}

const pending = signal<Pending | null>(null);

/** Asks the user; true when confirmed. A newer question cancels an open one. */
export function confirm(options: ConfirmOptions): Promise<boolean> {
  pending.value?.answer(false);
  return new Promise((resolve) => {
    pending.value = {
      ...options,
      answer: (ok) => {
        pending.value = null;
        resolve(ok);
      },
    };
  });
}

/** Placed once in the frame; shows the open confirmation. */
export function ConfirmHost() {
  const p = pending.value;
  if (!p) return null;
  return (
    <Dialog
      title={p.title}
      onClose={() => p.answer(false)}
      actions={
        <>
          <Button variant="secondary" onClick={() => p.answer(false)}>
            {p.cancelLabel ?? "취소"}
          </Button>
          <Button variant={p.danger ? "danger" : "primary"} data-autofocus onClick={() => p.answer(true)}>
            {p.confirmLabel ?? "확인"}
          </Button>
        </>
      }
    >
      <p class="dialog-message">{p.message}</p>
    </Dialog>
  );
}
