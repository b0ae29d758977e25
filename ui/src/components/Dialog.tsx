// A modal dialog, and the host of the question that confirm() opens.
// Escape and a click outside close a dialog only after asking, when something
// typed in it is marked unsaved (see Unsaved.tsx); its own buttons close it
// as they are told.
import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";
import { Button } from "./Button";
import { openQuestion } from "./confirm";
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

/** Placed once in the frame; shows the open question. */
export function ConfirmHost() {
  const q = openQuestion.value;
  if (!q) return null;
  // A question that would throw work away starts on the button that keeps it.
  return (
    <Dialog
      key={q.id}
      title={q.title}
      onClose={() => q.answer(false)}
      actions={
        <>
          <Button variant="secondary" data-autofocus={q.danger ? true : undefined} onClick={() => q.answer(false)}>
            {q.cancelLabel ?? "취소"}
          </Button>
          <Button variant={q.danger ? "danger" : "primary"} data-autofocus={q.danger ? undefined : true} onClick={() => q.answer(true)}>
            {q.confirmLabel ?? "확인"}
          </Button>
        </>
      }
    >
      <p class="dialog-message">{q.message}</p>
    </Dialog>
  );
}
