import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { installBridge, type FakeBridge } from "../test/fake-bridge";
import { SCREENS } from "../screens/registry";
import { auth } from "../state/auth";
import { setDevMode } from "../state/devmode";
import { currentScreen, navigate } from "../state/nav";
import { Frame } from "./Frame";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
  Object.assign(bridge.handlers, {
    auth_state: () => ({ loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null }),
    cad_get_status: () => ({}),
    projects_list_recent: () => [],
    app_version: () => "0.1.39",
  });
});
afterEach(() => {
  cleanup();
  setDevMode(false);
  navigate("recent");
});

describe("frame", () => {
  it("groups the navigation by area with every window button labelled", () => {
    render(<Frame />);
    const nav = screen.getByRole("navigation", { name: "화면" });
    const cad = within(nav).getByRole("group", { name: "CAD" });
    expect(within(cad).getAllByRole("button").map((b) => b.textContent)).toEqual(["CAD 연결", "CAD 플러그인", "에이전트"]);
    for (const label of ["최소화", "최대화", "닫기"]) expect(screen.getByRole("button", { name: label })).toBeTruthy();
    // Recent work comes first and is where the studio starts.
    expect(within(nav).getAllByRole("button")[0].textContent).toBe("최근 프로젝트");
    expect(screen.getByRole("button", { name: "최근 프로젝트" }).getAttribute("aria-current")).toBe("page");
  });

  it("offers the developer console only in developer mode", async () => {
    render(<Frame />);
    expect(screen.queryByRole("button", { name: "개발자 콘솔" })).toBeNull();
    setDevMode(true);
    fireEvent.click(await screen.findByRole("button", { name: "개발자 콘솔" }));
    expect(await screen.findByLabelText("인수 (JSON)")).toBeTruthy();
    expect(localStorage.getItem("velqor.developerMode")).toBe("1");
    setDevMode(false);
    expect(await screen.findByRole("heading", { name: "최근 프로젝트" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "개발자 콘솔" })).toBeNull();
  });

  it("shows the first screen in place of one it does not know", async () => {
    render(<Frame />);
    fireEvent.click(screen.getByRole("button", { name: "CAD 연결" }));
    expect(await screen.findByRole("heading", { name: "CAD 연결" })).toBeTruthy();
    navigate("no-such-screen");
    expect(await screen.findByRole("heading", { name: "최근 프로젝트" })).toBeTruthy();
    expect(currentScreen.value).toBe("recent");
  });

  it("keeps the developer console while the shell was started with it on", async () => {
    const { devModeForced } = await import("../state/devmode");
    devModeForced.value = true;
    try {
      render(<Frame />);
      expect(screen.getByRole("button", { name: "개발자 콘솔" })).toBeTruthy();
    } finally {
      devModeForced.value = false;
    }
  });

  it("puts a screen that needs an account behind the sign-in gate", async () => {
    // Set outright: an earlier screen may already have asked once, and the gate never asks again.
    auth.value = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
    render(<Frame />);
    fireEvent.click(screen.getByRole("button", { name: "에이전트" }));
    expect(await screen.findByText("로그인이 필요합니다")).toBeTruthy();
    expect(screen.queryByLabelText("요청")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "로그인" }));
    expect(currentScreen.value).toBe("account");
  });

  it("lets the last account in offline, says what waits for the network and tries again when asked", async () => {
    const offline = { loggedIn: true, id: "u1", email: "kim@example.com", name: "김철수", role: null, avatarUrl: null, offline: true };
    const back = { ...offline, offline: undefined };
    let reachable = false;
    bridge.handlers.auth_reconnect = () => (reachable ? back : offline);
    bridge.handlers.software_sessions_recent = () => [];
    auth.value = offline;
    render(<Frame />);
    const notice = screen.getByRole("status", { name: "연결 상태" });
    expect(notice.textContent).toContain("오프라인 상태입니다.");
    expect(notice.textContent).toContain("서버가 필요한 작업은 네트워크에 다시 연결되면 할 수 있습니다.");
    // Its own work is behind no gate.
    fireEvent.click(screen.getByRole("button", { name: "에이전트" }));
    expect(await screen.findByLabelText("요청")).toBeTruthy();
    expect(screen.queryByText("로그인이 필요합니다")).toBeNull();

    fireEvent.click(within(notice).getByRole("button", { name: "다시 연결" }));
    expect(await within(notice).findByText("아직 연결할 수 없습니다. 잠시 뒤 자동으로 다시 시도합니다.")).toBeTruthy();
    expect(bridge.callsOf("auth_reconnect")).toHaveLength(1);
    reachable = true;
    fireEvent.click(within(notice).getByRole("button", { name: "다시 연결" }));
    await waitFor(() => expect(screen.queryByRole("status", { name: "연결 상태" })).toBeNull());
    expect(auth.value?.id).toBe("u1");

    // Told by the core (its own retry, or a refusal that signs out), the frame follows.
    bridge.emit("auth:state-changed", offline);
    expect(await screen.findByRole("status", { name: "연결 상태" })).toBeTruthy();
    bridge.emit("auth:state-changed", { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null });
    await waitFor(() => expect(screen.queryByRole("status", { name: "연결 상태" })).toBeNull());
    expect(await screen.findByText("로그인이 필요합니다")).toBeTruthy();
  });

  it("shows a screen that fails to load instead of a blank page", async () => {
    const entry = SCREENS.find((s) => s.id === "about")!;
    const load = entry.load;
    entry.load = () => Promise.reject(new Error("chunk missing"));
    try {
      render(<Frame />);
      fireEvent.click(screen.getByRole("button", { name: "정보" }));
      expect((await screen.findByRole("alert")).textContent).toBe("chunk missing");
      expect(document.querySelector("[data-screen-error]")).not.toBeNull();
    } finally {
      entry.load = load;
    }
  });
});
