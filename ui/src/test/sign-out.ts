// A sign-out as the frame starts it: it goes through guardUnsaved, which
// asks first when work would be lost.
import { fireEvent, screen, within } from "@testing-library/preact";
import { guardUnsaved } from "../components";

/**
 * Starts a sign-out and, once `wait` has let the page answer, reads what
 * happened: the unsaved-work question it raised (answered 취소 so it does not
 * stay open) or null, and whether the sign-out went ahead.
 */
export async function trySignOut(wait: () => Promise<unknown>): Promise<{ question: HTMLElement | null; signedOut: boolean }> {
  let signedOut = false;
  const asked = guardUnsaved(() => void (signedOut = true));
  await wait();
  const question = screen.queryByRole("dialog", { name: "저장하지 않은 내용" });
  if (question) fireEvent.click(within(question).getByRole("button", { name: "취소" }));
  await asked;
  return { question, signedOut };
}
