import { act, cleanup, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { confirm, openQuestion } from "./confirm";
import { ConfirmHost } from "./Dialog";

afterEach(() => {
  openQuestion.peek()?.answer(false);
  cleanup();
});

describe("a question asked with confirm", () => {
  it.each([
    { danger: true, focused: "취소" },
    { danger: false, focused: "확인" },
  ])("starts on the button that keeps the work when it would drop it (danger $danger)", async ({ danger, focused }) => {
    render(<ConfirmHost />);
    await act(() => void confirm({ title: "질문", message: "계속할까요?", danger }));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: focused }));
  });

  it("answers a late click on an older question without closing the newer one", async () => {
    render(<ConfirmHost />);
    let first: Promise<boolean> = Promise.resolve(true);
    await act(() => void (first = confirm({ title: "첫 질문", message: "하나" })));
    const older = openQuestion.peek()!;
    let second: Promise<boolean> = Promise.resolve(true);
    await act(() => void (second = confirm({ title: "둘째 질문", message: "둘" })));
    expect(await first).toBe(false);
    // The older question's button handler still runs once after the redraw.
    await act(() => older.answer(true));
    expect(screen.getByRole("dialog", { name: "둘째 질문" })).toBeTruthy();
    await act(() => screen.getByRole("button", { name: "확인" }).click());
    expect(await second).toBe(true);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
