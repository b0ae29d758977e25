// The balance on the credits tab after credits were spent or given on
// another screen: every screen stays mounted, so the tab shows the cache's
// reading, which must be read again.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { startCacheEvents } from "../../ipc/events";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { auth } from "../../state/auth";
import AdminScreen from "../admin";
import { AgentWork } from "../agent";
import { AgentStore } from "../agent/sessions";
import { RenderPanel } from "../rendering/RenderPanel";
import { forgetSession, sessionWork } from "../rendering/session";
import AccountScreen from ".";

const me = { loggedIn: true, id: "u1", email: "admin@example.com", name: "관리자", role: "admin", avatarUrl: null };
const PIXEL = "data:image/png;base64,iVBORw0KGgo=";

let bridge: FakeBridge;
let balance: number;
let agent: AgentStore | null = null;
beforeAll(() => {
  bridge = installBridge();
  // As the page does when it starts.
  startCacheEvents();
});
beforeEach(() => {
  balance = 1000;
  Object.assign(bridge.handlers, {
    auth_state: () => me,
    account_profile: () => ({ id: "u1", name: "관리자", email: "admin@example.com" }),
    credits_balance: () => ({ credits: balance }),
    cad_get_status: () => ({ autocad: { connected: true, connections: [{ clientId: "c1" }] } }),
    software_sessions_recent: () => [],
    admin_overview: () => ({}),
    admin_users: () => ({ items: [{ id: "u1", name: "관리자", email: "admin@example.com", role: "admin" }] }),
    admin_user_detail: () => ({}),
    admin_user_storage: () => ({}),
    admin_user_coupons: () => [],
    admin_user_activity: () => [],
    admin_user_grants: () => ({ items: [] }),
  });
  auth.value = me;
});
afterEach(async () => {
  cleanup();
  await agent?.flushAll();
  agent = null;
  forgetSession("s1");
  bridge.calls.length = 0;
});

/** The total on the credits tab. */
function total(): string {
  const row = within(screen.getByRole("region", { name: "크레딧" })).getByText("총").parentElement!;
  return row.querySelector("dd")!.textContent!;
}

async function paidRender() {
  bridge.handlers.rendering_generate = () => {
    balance -= 10;
    return { id: "r1", sessionId: "s1", prompt: "야경", createdAt: "2026-01-01T00:00:00.000Z", parentId: "src", origin: "upload", dataUrl: PIXEL };
  };
  sessionWork().of("s1").source.value = { dataUrl: PIXEL, nodeId: "src", origin: "upload", viewState: null };
  const panel = render(<RenderPanel sessionId="s1" />);
  fireEvent.input(within(panel.container as HTMLElement).getByLabelText("프롬프트"), { target: { value: "야경" } });
  fireEvent.click(within(panel.container as HTMLElement).getByRole("button", { name: "렌더링 생성" }));
  await within(panel.container as HTMLElement).findByText("야경");
}

async function refusedRender() {
  // Spent meanwhile elsewhere (another device): the core refuses for lack of credits.
  bridge.handlers.rendering_generate = () => {
    balance = 5;
    return Promise.reject("크레딧이 부족합니다");
  };
  sessionWork().of("s1").source.value = { dataUrl: PIXEL, nodeId: "src", origin: "upload", viewState: null };
  const panel = render(<RenderPanel sessionId="s1" />);
  fireEvent.input(within(panel.container as HTMLElement).getByLabelText("프롬프트"), { target: { value: "야경" } });
  fireEvent.click(within(panel.container as HTMLElement).getByRole("button", { name: "렌더링 생성" }));
  await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));
  await settled();
}

async function agentRun() {
  bridge.handlers.software_agent_run = (a) => {
    const task = (a.input as { taskId: string }).taskId;
    // The first model call is billed, and its step says so.
    balance -= 10;
    bridge.emit("software-agent:step", { task, seq: 1, stage: "plan", status: "succeeded", tool: null, data: null, creditsCharged: 10 });
    return { task, reply: "레이어는 3개입니다.", canvasActions: [], cancelled: false, notice: null, usage: { modelCalls: 1, toolCalls: 0, iterations: 1, creditsCharged: 10 } };
  };
  const view = render(<AgentWork store={(agent = new AgentStore())} />);
  fireEvent.input(within(view.container as HTMLElement).getByLabelText("요청"), { target: { value: "레이어 목록을 알려 줘" } });
  fireEvent.click(within(view.container as HTMLElement).getByRole("button", { name: "실행" }));
  await within(view.container as HTMLElement).findByText("레이어는 3개입니다.");
}

async function grantToSelf() {
  bridge.handlers.admin_user_grant_create = () => {
    balance += 100;
    return { id: "g1" };
  };
  const view = render(
    <>
      <AdminScreen />
      <ConfirmHost />
    </>,
  );
  fireEvent.click(within(within(view.container as HTMLElement).getByRole("group", { name: "관리자 보기" })).getByRole("button", { name: "사용자" }));
  fireEvent.click(await within(view.container as HTMLElement).findByRole("button", { name: /admin@example\.com/ }));
  const grant = await within(view.container as HTMLElement).findByRole("form", { name: "직접 지급" });
  fireEvent.change(within(grant).getByLabelText("지급 자원"), { target: { value: "render_coins" } });
  fireEvent.input(within(grant).getByLabelText("지급량"), { target: { value: "100" } });
  fireEvent.input(within(grant).getByLabelText("지급 사유"), { target: { value: "행사 보상" } });
  fireEvent.submit(grant);
  fireEvent.click(within(await screen.findByRole("dialog", { name: "직접 지급" })).getByRole("button", { name: "지급" }));
  await within(view.container as HTMLElement).findByText("지급했습니다.");
}

describe("the credits tab after credits change on another screen", () => {
  it.each([
    ["a paid render", paidRender, "990"],
    ["a render refused for lack of credits", refusedRender, "5"],
    ["an agent run", agentRun, "990"],
    ["a direct grant to oneself", grantToSelf, "1,100"],
  ])("shows the balance left after %s", async (_, spend, left) => {
    render(<AccountScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "크레딧" }));
    await waitFor(() => expect(total()).toBe("1,000"));
    await spend();
    await waitFor(() => expect(total()).toBe(left));
  });

  it("shows the next account its own balance when a render of the one before answers after a switch", async () => {
    const other = { ...me, id: "u2", email: "other@example.com", name: "다른 사용자", role: null };
    const balances: Record<string, number> = { u1: 1000, u2: 500 };
    bridge.handlers.credits_balance = () => ({ credits: balances[auth.value?.id ?? ""] });
    const answer = deferred<unknown>();
    bridge.handlers.rendering_generate = () => answer.promise;
    render(<AccountScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "크레딧" }));
    await waitFor(() => expect(total()).toBe("1,000"));
    sessionWork().of("s1").source.value = { dataUrl: PIXEL, nodeId: "src", origin: "upload", viewState: null };
    const panel = render(<RenderPanel sessionId="s1" />);
    fireEvent.input(within(panel.container as HTMLElement).getByLabelText("프롬프트"), { target: { value: "야경" } });
    fireEvent.click(within(panel.container as HTMLElement).getByRole("button", { name: "렌더링 생성" }));
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));

    act(() => void (auth.value = { ...me, loggedIn: false, id: null }));
    act(() => void (auth.value = other));
    fireEvent.click(await screen.findByRole("button", { name: "크레딧" }));
    await waitFor(() => expect(total()).toBe("500"));
    balances.u1 -= 10;
    answer.resolve({ id: "r1", sessionId: "s1", prompt: "야경", createdAt: "2026-01-01T00:00:00.000Z", parentId: "src", origin: "upload", dataUrl: PIXEL });
    // The render was the account before's: its answer changes nothing of this one's.
    await settled();
    expect(total()).toBe("500");
  });
});
