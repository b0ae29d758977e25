// A run on its way when its account signs out: the screen behind the
// sign-in gate, as the frame shows it.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { SignInGate } from "../../app/SignInGate";
import { auth } from "../../state/auth";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { installCanvas } from "../../test/fake-canvas";
import { installSessionStore, runAnswer } from "../../test/fake-sessions";
import { refreshCad } from "../../state/cad";
import { settled } from "../../test/settle";
import AgentScreen from ".";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.cad_get_status = () => ({ autocad: { connected: true, connections: [{ clientId: "c1" }] } });
  bridge.handlers.software_sessions_recent = () => [];
  // The gate asks once; the test then signs in and out by the state it hears.
  bridge.handlers.auth_state = () => auth.peek();
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  auth.value = undefined;
});

const person = (id: string | null) => ({ loggedIn: id !== null, id, email: null, name: null, role: null, avatarUrl: null });
const taskOf = (a: Record<string, unknown>) => (a.input as { taskId: string }).taskId;
const result = runAnswer;

function ask(text: string) {
  fireEvent.input(screen.getByLabelText("요청"), { target: { value: text } });
  fireEvent.click(screen.getByRole("button", { name: "실행" }));
}

describe("an agent run on its way at a sign-out", () => {
  it.each([
    { who: "the same account", next: "kim" },
    { who: "another account", next: "lee" },
  ])("ends on screen once signed in again as $who: 실행 is free and the next request goes", async ({ next }) => {
    const first = deferred<unknown>();
    bridge.handlers.software_agent_run = (a) =>
      bridge.callsOf("software_agent_run").length === 1 ? first.promise : result(taskOf(a), "두 번째 답입니다.");
    auth.value = person("kim");
    render(
      <SignInGate>
        <AgentScreen />
      </SignInGate>,
    );
    ask("레이어 목록을 알려 줘");
    await screen.findByText("작업 중…");
    act(() => void (auth.value = person(null)));
    await screen.findByText("로그인이 필요합니다");
    act(() => void (auth.value = person(next)));
    const field = (await screen.findByLabelText("요청")) as HTMLTextAreaElement;
    // Nothing typed under the first account shows under another.
    if (next !== "kim") expect(field.value).toBe("");
    first.resolve(result(taskOf(bridge.callsOf("software_agent_run")[0]), "첫 답입니다."));
    await settled();
    expect(screen.queryByText("작업 중…")).toBeNull();
    if (next !== "kim") expect(screen.queryByText("첫 답입니다.")).toBeNull();
    const run = screen.getByRole("button", { name: "실행" }) as HTMLButtonElement;
    expect(run.disabled).toBe(false);
    ask("문자 스타일을 알려 줘");
    await screen.findByText("두 번째 답입니다.");
    expect(bridge.callsOf("software_agent_run")).toHaveLength(2);
    await settled();
    expect(screen.queryByText("작업 중…")).toBeNull();
  });
});

describe("work typed just before a sign-out", () => {
  it("goes to the drawing's draft, which is this machine's, and nothing after", async () => {
    const store = installSessionStore(bridge);
    const key = "c".repeat(64);
    bridge.handlers.cad_get_status = () => ({
      autocad: { connected: true, connections: [{ clientId: "c1", documentName: "평면.dwg", documentKey: key, documentIdentityKind: "path" }] },
    });
    await refreshCad();
    auth.value = person("kim");
    render(
      <SignInGate>
        <AgentScreen />
      </SignInGate>,
    );
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    await settled();
    fireEvent.input(screen.getByLabelText("요청"), { target: { value: "벽체 레이어 정리" } });
    act(() => void (auth.value = person(null)));
    await settled();
    expect(store.draftOf(`autocad-path-${key}`)?.payload).toMatchObject({ request: "벽체 레이어 정리" });
    const saves = bridge.callsOf("software_sessions_save_draft").length;
    act(() => void (auth.value = person("lee")));
    await settled();
    expect(bridge.callsOf("software_sessions_save_draft")).toHaveLength(saves);
  });
});

describe("a run's canvas action answered after a sign-out", () => {
  it.each([
    { who: "the same account", next: "kim" },
    { who: "another account", next: "lee" },
  ])("is never sent under the account signed in by then ($who)", async ({ next }) => {
    installSessionStore(bridge);
    const key = "d".repeat(64);
    bridge.handlers.cad_get_status = () => ({
      autocad: { connected: true, connections: [{ clientId: "c1", documentName: "평면.dwg", documentKey: key, documentIdentityKind: "path" }] },
    });
    installCanvas(bridge, () => key).layers.set(key, [{ name: "A-WALL", visible: true, objectCount: 3 }]);
    const answer = deferred<unknown>();
    bridge.handlers.software_agent_run = () => answer.promise;
    await refreshCad();
    auth.value = person("kim");
    render(
      <SignInGate>
        <AgentScreen />
      </SignInGate>,
    );
    await screen.findByRole("option", { name: /^A-WALL/ });
    ask("벽을 카드로 묶어줘");
    await screen.findByText("작업 중…");
    act(() => void (auth.value = person(null)));
    await screen.findByText("로그인이 필요합니다");
    act(() => void (auth.value = person(next)));
    await screen.findByLabelText("요청");
    const action = { op: "make_component", name: "벽체", layerNames: ["A-WALL"] };
    answer.resolve({ ...result(taskOf(bridge.callsOf("software_agent_run")[0]), "벽체 카드를 만들었습니다."), canvasActions: [action] });
    await settled();
    expect(bridge.callsOf("agent_canvas_change")).toEqual([]);
  });
});
