import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { deferred, installBridge, type FakeBridge } from "../test/fake-bridge";
import { AiContentReportDialog, REPORT_CATEGORIES } from "./AiContentReport";
import { ConfirmHost } from "./Dialog";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

describe("AI content report dialog", () => {
  it("offers the nine categories and sends the report with what it knows", async () => {
    bridge.handlers.ai_content_report_submit = () => ({ id: "fb-1" });
    render(<AiContentReportDialog target={{ taskId: "r1", assetId: "r1", contentText: "따뜻한 거실", mode: "render" }} onClose={() => {}} />);
    const category = screen.getByLabelText("신고 분류") as HTMLSelectElement;
    expect(Array.from(category.options).map((o) => o.value).slice(1)).toEqual(REPORT_CATEGORIES.map((c) => c.value));
    expect((screen.getByRole("button", { name: "신고하기" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(category, { target: { value: "violence" } });
    fireEvent.input(screen.getByLabelText("설명 (선택)"), { target: { value: "폭력적인 장면" } });
    fireEvent.click(screen.getByRole("button", { name: "신고하기" }));
    await screen.findByText("신고를 접수했습니다. 검토 후 조치하겠습니다.");
    expect(bridge.callsOf("ai_content_report_submit")).toEqual([
      { taskId: "r1", surface: "render", category: "violence", contentType: "image", comment: "폭력적인 장면", assetId: "r1", mode: "render" },
    ]);
  });

  it("sends the text with a text report and shows the core's refusal", async () => {
    bridge.handlers.ai_content_report_submit = () => Promise.reject("피드백 전송 실패 (HTTP 500)");
    render(<AiContentReportDialog target={{ taskId: "r1", contentText: "문구" }} onClose={() => {}} />);
    expect((screen.getByLabelText("콘텐츠 종류") as HTMLSelectElement).value).toBe("text");
    fireEvent.change(screen.getByLabelText("신고 분류"), { target: { value: "other" } });
    fireEvent.click(screen.getByRole("button", { name: "신고하기" }));
    expect((await screen.findByRole("alert")).textContent).toBe("피드백 전송 실패 (HTTP 500)");
    await waitFor(() =>
      expect(bridge.callsOf("ai_content_report_submit")).toEqual([
        { taskId: "r1", surface: "render", category: "other", contentType: "text", contentText: "문구" },
      ]),
    );
  });

  it("asks before a started report is dropped, and stays open until it is sent", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.ai_content_report_submit = () => answer.promise;
    let closed = 0;
    render(
      <>
        <AiContentReportDialog target={{ taskId: "r1", assetId: "r1" }} onClose={() => closed++} />
        <ConfirmHost />
      </>,
    );
    const dialog = screen.getByRole("dialog", { name: "AI 콘텐츠 신고" });
    fireEvent.change(screen.getByLabelText("신고 분류"), { target: { value: "privacy" } });
    fireEvent.input(screen.getByLabelText("설명 (선택)"), { target: { value: "얼굴이 보입니다" } });
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());
    expect(closed).toBe(0);

    fireEvent.click(screen.getByRole("button", { name: "신고하기" }));
    await waitFor(() => expect(bridge.callsOf("ai_content_report_submit")).toHaveLength(1));
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);
    expect(closed).toBe(0);
    expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull();
    answer.resolve({ id: "fb-2" });
    await screen.findByText("신고를 접수했습니다. 검토 후 조치하겠습니다.");
    // Sent: nothing is left to lose.
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(closed).toBe(1);
  });
});
