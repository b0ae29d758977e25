import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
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
