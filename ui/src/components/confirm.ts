// A question that screens await like window.confirm. Only its state lives
// here, so that whatever asks (a dialog's unsaved-work guard among them) needs
// no dialog; ConfirmHost in Dialog.tsx shows the open question.
import type { ReadonlySignal } from "@preact/signals";
import { selection, type Shown } from "../state/selection";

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

// The question shown: each asked is a new showing, so an answer to an older
// one (a late click) closes only its own.
const shown = selection<OpenQuestion>();
export const openQuestion: ReadonlySignal<OpenQuestion | null> = shown.value;
let asked = 0;

/** Asks the user; true when confirmed. A newer question cancels an open one. */
export function confirm(options: ConfirmOptions): Promise<boolean> {
  openQuestion.peek()?.answer(false);
  return new Promise((resolve) => {
    let at: Shown<OpenQuestion>;
    const question: OpenQuestion = {
      ...options,
      id: ++asked,
      // A promise is settled once: a second answer changes nothing.
      answer: (ok) => {
        shown.follow(at, () => shown.choose(null));
        resolve(ok);
      },
    };
    shown.chooseAnew(question);
    at = shown.now();
  });
}
