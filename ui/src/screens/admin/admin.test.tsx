import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, onTestFinished } from "vitest";
import { layOutLists } from "../../test/list-layout";
import { Nav } from "../../app/Nav";
import { auth } from "../../state/auth";
import { installBridge, type FakeBridge } from "../../test/fake-bridge";
import AdminScreen from ".";

const person = { loggedIn: true, id: "u1", email: "a@example.com", name: "관리자", avatarUrl: null };
const signedOut = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers = {
    auth_state: () => signedOut,
    admin_overview: () => ({ users: 12, newUsers: 3 }),
    admin_operations_overview: () => ({ queue: 0 }),
    admin_billing_overview: () => ({ revenue: 1000 }),
    admin_storage_overview: () => ({ usedGb: 4.5 }),
    admin_studio_activity: () => [{ day: "2026-12-01", sessions: 4 }],
    admin_activity: () => ({ items: [{ id: "e1", eventType: "auth", detail: { ip: "1.2.3.4" } }], total: 1 }),
    admin_monitor_questions: () => ({ items: [], total: 0 }),
    admin_prompt_enhancements: () => [],
  };
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  auth.value = signedOut;
});

function tab(label: string) {
  fireEvent.click(within(screen.getByRole("group", { name: "관리자 보기" })).getByRole("button", { name: label }));
}

describe("admin screen", () => {
  it("is in the navigation only while the signed-in user is an administrator", async () => {
    render(<Nav />);
    expect(screen.queryByRole("button", { name: "관리자" })).toBeNull();
    bridge.emit("auth:state-changed", { ...person, role: "admin" });
    expect(await screen.findByRole("button", { name: "관리자" })).toBeTruthy();
    bridge.emit("auth:state-changed", { ...person, role: "user" });
    await waitFor(() => expect(screen.queryByRole("button", { name: "관리자" })).toBeNull());
    bridge.emit("auth:state-changed", { ...signedOut, role: "admin" });
    await waitFor(() => expect(screen.queryByRole("button", { name: "관리자" })).toBeNull());
  });

  it("reads the four overviews and reads the general one again for another period", async () => {
    render(<AdminScreen />);
    const general = await screen.findByRole("region", { name: "전체 개요" });
    await within(general).findByText("newUsers");
    expect(await within(screen.getByRole("region", { name: "저장량" })).findByText("4.5")).toBeTruthy();
    expect(bridge.callsOf("admin_overview")).toEqual([{ days: 30 }]);
    fireEvent.change(screen.getByLabelText("기간"), { target: { value: "365" } });
    await waitFor(() => expect(bridge.callsOf("admin_overview")).toEqual([{ days: 30 }, { days: 365 }]));
    expect(bridge.callsOf("admin_billing_overview")).toEqual([{}]);
  });

  it("shows a refusal of the back end as its text in the part that failed", async () => {
    bridge.handlers.admin_billing_overview = () => Promise.reject("관리자 결제 개요 조회 실패 (HTTP 403) - forbidden");
    render(<AdminScreen />);
    const billing = await screen.findByRole("region", { name: "결제" });
    expect((await within(billing).findByRole("alert")).textContent).toBe("관리자 결제 개요 조회 실패 (HTTP 403) - forbidden");
    await within(screen.getByRole("region", { name: "운영" })).findByText("queue");
  });

  it("sends the activity filters and shows nested values as text, never as markup", async () => {
    bridge.handlers.admin_activity = () => ({ items: [{ id: "e1", eventType: "<b>auth</b>", detail: { ip: "1.2.3.4" } }] });
    render(<AdminScreen />);
    tab("활동 로그");
    await screen.findByText("<b>auth</b>");
    expect(document.querySelector("b")).toBeNull();
    expect(screen.getByText('{"ip":"1.2.3.4"}')).toBeTruthy();
    expect(bridge.callsOf("admin_activity")).toEqual([{ days: 30, limit: 120 }]);
    fireEvent.input(screen.getByLabelText("이벤트 타입"), { target: { value: " auth " } });
    fireEvent.input(screen.getByLabelText("검색"), { target: { value: "김 설계" } });
    fireEvent.change(screen.getByLabelText("개수"), { target: { value: "300" } });
    fireEvent.change(screen.getByLabelText("기간"), { target: { value: "7" } });
    fireEvent.click(screen.getByRole("button", { name: "조회" }));
    await waitFor(() => expect(bridge.callsOf("admin_activity").length).toBe(2));
    expect(bridge.callsOf("admin_activity")[1]).toEqual({ days: 7, limit: 300, eventType: " auth ", search: "김 설계" });
  });

  it("shows a refused filter beside its field", async () => {
    render(<AdminScreen />);
    tab("질문 모니터");
    await waitFor(() => expect(bridge.callsOf("admin_monitor_questions").length).toBe(1));
    bridge.handlers.admin_monitor_questions = () => Promise.reject("상태 형식이 올바르지 않습니다");
    fireEvent.input(screen.getByLabelText("상태"), { target: { value: "in progress" } });
    fireEvent.click(screen.getByRole("button", { name: "조회" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("상태 형식이 올바르지 않습니다");
    expect(screen.getByLabelText("상태").getAttribute("aria-invalid")).toBe("true");
    expect(screen.getAllByRole("alert").length).toBe(1);
  });

  it.each([
    {
      tab: "사용자",
      command: "admin_users",
      page: { items: Array.from({ length: 40 }, (_, i) => ({ id: `u${i}`, name: `사용자${i}` })) },
      field: "검색",
      next: { limit: 40, offset: 40 },
    },
    {
      tab: "렌더 프롬프트",
      command: "admin_prompt_enhancements",
      page: Array.from({ length: 60 }, (_, i) => ({ id: `p${i}` })),
      field: "모델",
      next: { days: 30, limit: 60, offset: 60 },
    },
  ])("pages $tab by the conditions shown, not by one typed and not yet asked for", async ({ tab: label, command, page, field, next }) => {
    bridge.handlers[command] = () => page;
    render(<AdminScreen />);
    tab(label);
    const more = () => screen.getByRole("button", { name: "다음" }) as HTMLButtonElement;
    await waitFor(() => expect(more().disabled).toBe(false));
    fireEvent.input(screen.getByLabelText(field), { target: { value: "gpt" } });
    fireEvent.click(more());
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(2));
    expect(bridge.callsOf(command)[1]).toEqual(next);
  });

  it("draws the users in view of 20,000 the back end gave, and opens one", async () => {
    bridge.handlers.admin_users = () => ({ items: Array.from({ length: 20_000 }, (_, i) => ({ id: `u${i}`, name: `사용자${i}` })) });
    onTestFinished(layOutLists({ height: 440, row: 40 }));
    render(<AdminScreen />);
    tab("사용자");
    const list = await screen.findByRole("list", { name: "사용자 목록" });
    await waitFor(() => expect(within(list).getAllByRole("listitem").length).toBeGreaterThan(0));
    expect(within(list).getAllByRole("listitem").length).toBeLessThanOrEqual(20);
    expect(list.querySelector("[aria-setsize]")?.getAttribute("aria-setsize")).toBe("20000");
    const first = within(list).getAllByRole("button")[0]!;
    first.focus();
    fireEvent.keyDown(first, { key: "End" });
    await waitFor(() => expect(document.activeElement?.textContent).toContain("사용자19999"));
  });

  it("pages the render prompt log by offset", async () => {
    const page = Array.from({ length: 60 }, (_, i) => ({ id: `p${i}`, model: "gpt-image-1" }));
    bridge.handlers.admin_prompt_enhancements = (args) => (args.offset === 0 ? page : page.slice(0, 3));
    render(<AdminScreen />);
    tab("렌더 프롬프트");
    await screen.findByText("p59");
    expect((screen.getByRole("button", { name: "이전" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.input(screen.getByLabelText("모델"), { target: { value: "gpt" } });
    fireEvent.click(screen.getByRole("button", { name: "조회" }));
    await waitFor(() => expect(bridge.callsOf("admin_prompt_enhancements").length).toBe(2));
    await waitFor(() => expect((screen.getByRole("button", { name: "다음" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "다음" }));
    await screen.findByText("61번째부터");
    expect(bridge.callsOf("admin_prompt_enhancements")[2]).toEqual({ days: 30, limit: 60, offset: 60, model: "gpt" });
    await waitFor(() => expect((screen.getByRole("button", { name: "다음" }) as HTMLButtonElement).disabled).toBe(true));
  });
});
