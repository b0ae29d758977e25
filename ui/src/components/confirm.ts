// A question that screens await like window.confirm. Only its state lives
// here, so that whatever asks (a dialog's unsaved-work guard among them) needs
// no dialog; ConfirmHost in Dialog.tsx shows the open question.
import { signal } from "@preact/signals";

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

export interface OpenQuestion extends ConfirmOptions {
  id: number;
  answer: (ok: boolean) => void;
}

export const openQuestion = signal<OpenQuestion | null>(null);
let asked = 0;

/** Asks the user; true when confirmed. A newer question cancels an open one. */
export function confirm(options: ConfirmOptions): Promise<boolean> {
  openQuestion.peek()?.answer(false);
  return new Promise((resolve) => {
    let answered = false;
    const question: OpenQuestion = {
      ...options,
      id: ++asked,
      // A late click on an older question answers that one only; it never
      // closes the question shown now.
      answer: (ok) => {
        if (answered) return;
        answered = true;
        if (openQuestion.peek() === question) openQuestion.value = null;
        resolve(ok);
      },
    };
    openQuestion.value = question;
  });
}
