import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { runAnswer } from "../../test/fake-sessions";
import { AgentWork } from ".";
import { AgentStore } from "./sessions";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.cad_get_status = () => ({ autocad: { connected: true, connections: [{ clientId: "c1" }] } });
  bridge.handlers.software_sessions_recent = () => [];
});
/** The store of the screen last shown. */
let shown: AgentStore | null = null;
afterEach(async () => {
  cleanup();
  await shown?.flushAll();
  shown = null;
  bridge.calls.length = 0;
});

const result = runAnswer;

async function answer() {
  render(<AgentWork store={(shown = new AgentStore())} />);
  fireEvent.input(screen.getByLabelText("요청"), { target: { value: "레이어 목록을 알려 줘" } });
  fireEvent.click(screen.getByRole("button", { name: "실행" }));
  await screen.findByText("레이어는 3개입니다.");
}

describe("agent answer rating", () => {
  it("sends one rating with the run's task and marks it, also for a double click", async () => {
    bridge.handlers.software_agent_run = (a) => result((a.input as { taskId: string }).taskId);
    bridge.handlers.feedback_submit = () => ({ ok: true });
    await answer();
    const task = (bridge.callsOf("software_agent_run")[0].input as { taskId: string }).taskId;
    fireEvent.click(screen.getByRole("button", { name: "좋은 답변" }));
    fireEvent.click(screen.getByRole("button", { name: "좋은 답변" }));
    await screen.findByText("평가를 보냈습니다. 고맙습니다.");
    expect(bridge.callsOf("feedback_submit")).toEqual([{ taskId: task, rating: "up", source: "agent", platform: "autocad" }]);
    expect(screen.getByRole("button", { name: "좋은 답변" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "아쉬운 답변" }));
    fireEvent.click(screen.getByRole("button", { name: "좋은 답변" }));
    expect(bridge.callsOf("feedback_submit")).toHaveLength(1);
  });

  it("keeps the buttons after a refused rating so it can be sent again", async () => {
    bridge.handlers.software_agent_run = () => result("t-9");
    bridge.handlers.feedback_submit = () => Promise.reject("로그인이 필요합니다");
    await answer();
    fireEvent.click(screen.getByRole("button", { name: "아쉬운 답변" }));
    expect((await screen.findByRole("alert")).textContent).toBe("로그인이 필요합니다");
    bridge.handlers.feedback_submit = () => null;
    fireEvent.click(screen.getByRole("button", { name: "아쉬운 답변" }));
    await screen.findByText("평가를 보냈습니다. 고맙습니다.");
    await waitFor(() => expect(bridge.callsOf("feedback_submit").map((a) => a.taskId)).toEqual(["t-9", "t-9"]));
  });
});

describe("agent steps", () => {
  // The answer and the step events reach the page on separate paths: a step
  // may come after the answer, and it belongs to its run all the same.
  it("shows a step of the run that arrives after its answer, and none of another task", async () => {
    bridge.handlers.software_agent_run = (a) => result((a.input as { taskId: string }).taskId);
    await answer();
    const task = (bridge.callsOf("software_agent_run")[0].input as { taskId: string }).taskId;
    expect(screen.getByText("단계가 없습니다.")).toBeTruthy();
    const step = { seq: 1, stage: "execute", status: "completed", tool: "query-layers", data: null, creditsCharged: null };
    bridge.emit("software-agent:step", { ...step, task: "someone-else" });
    bridge.emit("software-agent:step", { ...step, task });
    await waitFor(() => expect(document.querySelectorAll(".steps li")).toHaveLength(1));
    expect(document.querySelector(".steps li")?.textContent).toContain("레이어 목록 조회");
  });
});

describe("agent finish notice", () => {
  it("raises the system notification only while the page is hidden", async () => {
    bridge.handlers.software_agent_run = () => result("t-1");
    bridge.handlers.notify_system = () => null;
    await answer();
    expect(bridge.callsOf("notify_system")).toEqual([]);
    cleanup();
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    try {
      await answer();
      await waitFor(() =>
        expect(bridge.callsOf("notify_system")).toEqual([{ title: "VELQOR Studio", body: "에이전트 작업이 끝났습니다." }]),
      );
    } finally {
      delete (document as { hidden?: boolean }).hidden; // the prototype's getter again
    }
  });
});

describe("agent cancel", () => {
  const refusal = "TOOL_ALREADY_RUNNING: CAD 작업이 이미 시작되어 안전하게 취소할 수 없습니다";

  async function start() {
    const done = deferred<unknown>();
    bridge.handlers.software_agent_run = () => done.promise;
    render(<AgentWork store={(shown = new AgentStore())} />);
    fireEvent.input(screen.getByLabelText("요청"), { target: { value: "레이어 목록을 알려 줘" } });
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    return done;
  }

  it("shows only the refusal of a cancel that could not withdraw the tool, and the run goes on", async () => {
    const done = await start();
    bridge.handlers.software_agent_cancel = () => Promise.reject(refusal);
    fireEvent.click(screen.getByRole("button", { name: "취소" }));
    expect((await screen.findByRole("alert")).textContent).toBe(refusal);
    // The run still runs, so it can be asked again.
    expect(screen.getByRole("button", { name: "취소" }).hasAttribute("disabled")).toBe(false);
    done.resolve(result("t-1"));
    await screen.findByText("레이어는 3개입니다.");
    expect(screen.queryByText("작업을 취소했습니다.")).toBeNull();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([refusal]);
  });

  it("says the run was cancelled once a cancel is accepted, with no earlier refusal left", async () => {
    const done = await start();
    bridge.handlers.software_agent_cancel = () => Promise.reject(refusal);
    fireEvent.click(screen.getByRole("button", { name: "취소" }));
    await screen.findByRole("alert");
    bridge.handlers.software_agent_cancel = () => null;
    fireEvent.click(screen.getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.getByRole("button", { name: "취소 중…" }).hasAttribute("disabled")).toBe(true);
    done.resolve({ ...result("t-1"), reply: "", cancelled: true });
    await screen.findByText("작업을 취소했습니다.");
  });

  it("tells a cancel the closing connection honoured as done, and the run ends cancelled with its outcome unconfirmed", async () => {
    const done = await start();
    bridge.handlers.software_agent_cancel = () => "CAD 연결을 종료하여 대기 중인 도구 실행을 취소했습니다";
    fireEvent.click(screen.getByRole("button", { name: "취소" }));
    expect((await screen.findByText("CAD 연결을 종료하여 대기 중인 도구 실행을 취소했습니다")).closest('[role="alert"]')).toBeNull();
    done.resolve({ ...result("t-1"), reply: "", cancelled: true, notice: "outcomeUnknown" });
    await screen.findByText("작업을 취소했습니다. CAD 작업 결과를 확인하지 못했습니다. 도면 상태를 직접 확인해 주세요.");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
