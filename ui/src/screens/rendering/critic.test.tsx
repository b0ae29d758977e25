import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { keys } from "../../ipc/keys";
import { queryClient } from "../../ipc/query";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { CriticDialog } from "./Critic";
import { CriticChat, QUICK_QUESTION, answerText } from "./critic";

const PICTURES = [
  { label: "거실 야경", url: "data:image/png;base64,AAAA" },
  { label: "창문 디테일", url: "data:image/png;base64,BBBB" },
];

let bridge: FakeBridge;
let chat: CriticChat;
beforeEach(() => {
  bridge = installBridge();
  chat = new CriticChat();
});
afterEach(cleanup);

function show() {
  render(<CriticDialog chat={chat} pictures={PICTURES} onClose={() => undefined} />);
}
function ask(q: string) {
  fireEvent.input(screen.getByLabelText("질문"), { target: { value: q } });
  fireEvent.click(screen.getByRole("button", { name: "질문하기" }));
}
const conversation = () => screen.getByRole("list", { name: "대화" });
const lastAnswer = () => within(conversation()).getAllByRole("listitem").filter((li) => li.textContent?.startsWith("AI")).pop()!;

type Body = { feature: string; stream: boolean; messages: { role: string; content: unknown }[]; _studioActivity: Record<string, unknown> };

describe("critic chat", () => {
  it("streams the answer in as it arrives and stops it on request", async () => {
    const answer = deferred<{ text: string; cancelled: boolean }>();
    bridge.handlers.proxy_chat_stream = () => answer.promise;
    bridge.handlers.proxy_chat_stream_cancel = () => null;
    show();
    ask("  어느 쪽 조명이 더 자연스러운가요?  ");
    await waitFor(() => expect(bridge.callsOf("proxy_chat_stream")).toHaveLength(1));
    const call = bridge.callsOf("proxy_chat_stream")[0] as { streamId: string; body: Body; onEvent: number };
    expect(call.streamId).toMatch(/^critic-[A-Za-z0-9-]{1,57}$/);
    expect(call.body._studioActivity).toEqual({ mode: "critic", query: "어느 쪽 조명이 더 자연스러운가요?", taskId: call.streamId });
    expect(call.body).toMatchObject({ feature: "critic", stream: true });
    expect(call.body.messages).toEqual([
      {
        role: "user",
        content: [
          { type: "text", text: "이미지 1: 거실 야경\n이미지 2: 창문 디테일\n\n어느 쪽 조명이 더 자연스러운가요?" },
          { type: "image_url", image_url: { url: PICTURES[0].url } },
          { type: "image_url", image_url: { url: PICTURES[1].url } },
        ],
      },
    ]);
    expect(within(lastAnswer()).getByText("답변을 기다리는 중…")).toBeTruthy();

    bridge.send(call.onEvent, { type: "delta", text: "첫 번째가 " });
    bridge.send(call.onEvent, { type: "delta", text: "<b>더</b> 따뜻합니다" });
    await waitFor(() => expect(lastAnswer().querySelector(".critic-text")!.textContent).toBe("첫 번째가 <b>더</b> 따뜻합니다"));
    // The AI's text is text, never markup.
    expect(lastAnswer().querySelector("b")).toBeNull();
    expect(within(lastAnswer()).getByText("답변을 받는 중…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "질문하기" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "중지" }));
    await waitFor(() => expect(bridge.callsOf("proxy_chat_stream_cancel")).toEqual([{ streamId: call.streamId }]));
    answer.resolve({ text: "첫 번째가 <b>더</b> 따뜻합니다", cancelled: true });
    expect(await within(lastAnswer()).findByText("답변을 중지했습니다.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "중지" }) as HTMLButtonElement).disabled).toBe(true);

    // The next question carries the stopped turn as text.
    bridge.handlers.proxy_chat_stream = () => ({ text: "네.", cancelled: false });
    ask("재질은요?");
    await waitFor(() => expect(bridge.callsOf("proxy_chat_stream")).toHaveLength(2));
    const next = (bridge.callsOf("proxy_chat_stream")[1] as { body: Body }).body.messages;
    expect(next.slice(0, 2)).toEqual([
      { role: "user", content: "어느 쪽 조명이 더 자연스러운가요?" },
      { role: "assistant", content: "첫 번째가 <b>더</b> 따뜻합니다" },
    ]);
    await waitFor(() => expect(lastAnswer().querySelector(".critic-text")!.textContent).toBe("네."));
  });

  it("keeps what arrived before a cut stream and shows the failure as returned", async () => {
    bridge.handlers.proxy_chat_stream = async (a) => {
      bridge.send(a.onEvent, { type: "delta", text: "부분 답" });
      throw "스트림 수신 실패: connection reset by peer";
    };
    show();
    ask("구도는 어떤가요?");
    expect((await within(await screen.findByRole("list", { name: "대화" })).findByRole("alert")).textContent).toBe(
      "스트림 수신 실패: connection reset by peer",
    );
    expect(lastAnswer().querySelector(".critic-text")!.textContent).toBe("부분 답");
    // A failed turn is not sent again as history.
    bridge.handlers.proxy_chat_stream = () => ({ text: "", cancelled: false });
    ask("다시요");
    await waitFor(() => expect(bridge.callsOf("proxy_chat_stream")).toHaveLength(2));
    expect((bridge.callsOf("proxy_chat_stream")[1] as { body: Body }).body.messages).toHaveLength(1);
  });

  it("answers the quick review whole, and shows a refusal as returned", async () => {
    bridge.handlers.proxy_chat = () => ({
      candidates: [{ content: { parts: [{ text: "생각 중", thought: true }, { text: "2번이 " }, { text: "낫습니다." }] } }],
    });
    show();
    fireEvent.click(screen.getByRole("button", { name: "빠른 평가" }));
    await waitFor(() => expect(lastAnswer().querySelector(".critic-text")?.textContent).toBe("2번이 낫습니다."));
    const body = (bridge.callsOf("proxy_chat")[0] as { body: Body }).body;
    expect(body).toMatchObject({ feature: "critic", stream: false, _studioActivity: { mode: "critic", query: QUICK_QUESTION } });

    bridge.handlers.proxy_chat = () => Promise.reject("CREDIT_INSUFFICIENT:5");
    const quick = screen.getByRole("button", { name: "빠른 평가" }) as HTMLButtonElement;
    await waitFor(() => expect(quick.disabled).toBe(false));
    fireEvent.click(quick);
    expect((await within(conversation()).findByRole("alert")).textContent).toBe("CREDIT_INSUFFICIENT:5");
    expect(within(lastAnswer()).getByRole("alert")).toBeTruthy();
  });

  it("says a refusal without words, of the stop as of the answer", async () => {
    const answer = deferred<{ text: string; cancelled: boolean }>();
    bridge.handlers.proxy_chat_stream = () => answer.promise;
    bridge.handlers.proxy_chat_stream_cancel = () => Promise.reject("");
    show();
    ask("재질은 어떤가요?");
    await waitFor(() => expect(bridge.callsOf("proxy_chat_stream")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "중지" }));
    const form = screen.getByLabelText("질문").closest("form")!;
    expect((await within(form).findByRole("alert")).textContent).toBe("요청이 거절되었습니다");
    answer.reject("");
    expect((await within(lastAnswer()).findByRole("alert")).textContent).toBe("요청이 거절되었습니다");
  });

  it("reads a whole answer's text in either form", () => {
    expect(answerText({ choices: [{ message: { content: "좋습니다" } }] })).toBe("좋습니다");
    expect(answerText({ candidates: [{ content: { parts: [{ text: "숨김", thought: true }] } }] })).toBe("");
    expect(answerText(null)).toBe("");
  });

  it("sends a question pressed twice before the page redraws once", async () => {
    const answer = deferred<{ text: string; cancelled: boolean }>();
    bridge.handlers.proxy_chat_stream = () => answer.promise;
    show();
    fireEvent.input(screen.getByLabelText("질문"), { target: { value: "빛은 어떤가요?" } });
    const b = screen.getByRole("button", { name: "질문하기" });
    fireEvent.click(b);
    fireEvent.click(b);
    fireEvent.click(screen.getByRole("button", { name: "빠른 평가" }));
    await waitFor(() => expect(bridge.callsOf("proxy_chat_stream")).toHaveLength(1));
    answer.resolve({ text: "좋습니다", cancelled: false });
    await settled();
    expect(bridge.callsOf("proxy_chat_stream")).toHaveLength(1);
    expect(bridge.callsOf("proxy_chat")).toHaveLength(0);
  });

  it.each([
    { what: "a question", command: "proxy_chat_stream", answer: { text: "네.", cancelled: false }, press: () => ask("구도는요?") },
    {
      what: "the quick review",
      command: "proxy_chat",
      answer: { choices: [{ message: { content: "2번입니다." } }] },
      press: () => fireEvent.click(screen.getByRole("button", { name: "빠른 평가" })),
    },
  ])("has the balance read again after $what, answered or refused", async ({ command, answer, press }) => {
    show();
    for (const reply of [() => answer, () => Promise.reject("CREDIT_INSUFFICIENT:0")]) {
      queryClient.setQueryData(keys.accountCredits, { balance: 10 });
      bridge.handlers[command] = reply;
      press();
      await settled();
      expect(queryClient.getQueryState(keys.accountCredits)?.isInvalidated).toBe(true);
    }
  });
});
