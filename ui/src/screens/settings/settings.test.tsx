import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { navigate } from "../../state/nav";
import { settled } from "../../test/settle";
import SettingsScreen from ".";
import type { McpClientStatus, McpClientsReport } from "./mcp";

let bridge: FakeBridge;

const status = (client: string, over: Partial<McpClientStatus> = {}): McpClientStatus => ({
  client,
  installed: true,
  registered: false,
  legacyRegistration: false,
  configPath: `/home/u/.${client}/config`,
  lastSeenMs: null,
  ...over,
});
const report = (claude: Partial<McpClientStatus> = {}, codex: Partial<McpClientStatus> = {}): McpClientsReport => ({
  launcherPath: "/opt/velqor/velqor-studio",
  claudeCode: status("claude-code", claude),
  codex: status("codex", codex),
});
const allOn = () => ({ revit: true, rhino: true, autocad: true, sketchup: true, zwcad: true, gstarcad: true });

beforeEach(() => {
  bridge = installBridge();
  Object.assign(bridge.handlers, {
    autostart_enabled: () => false,
    mcp_scripts_enabled: allOn,
    mcp_live_clients: () => ({}),
    mcp_clients_status: () => report(),
  });
});
afterEach(cleanup);

const box = (name: string) => screen.getByLabelText(name) as HTMLInputElement;

describe("start at login", () => {
  it("shows the state read back, and says so when it is not the one asked for", async () => {
    bridge.handlers.autostart_set = () => false;
    render(<SettingsScreen />);
    await waitFor(() => expect(box("로그인하면 VELQOR Studio 시작").disabled).toBe(false));
    fireEvent.click(box("로그인하면 VELQOR Studio 시작"));
    expect(await screen.findByText("요청한 대로 바뀌지 않았습니다. 지금은 꺼져 있습니다.")).toBeTruthy();
    expect(bridge.callsOf("autostart_set")).toEqual([{ enabled: true }]);
    expect(box("로그인하면 VELQOR Studio 시작").checked).toBe(false);
  });

  it("shows a failed change as returned and the box as it was", async () => {
    const answer = deferred<boolean>();
    bridge.handlers.autostart_set = () => answer.promise;
    render(<SettingsScreen />);
    await waitFor(() => expect(box("로그인하면 VELQOR Studio 시작").disabled).toBe(false));
    fireEvent.click(box("로그인하면 VELQOR Studio 시작"));
    expect(box("로그인하면 VELQOR Studio 시작").checked).toBe(true);
    answer.reject("자동 시작 설정을 저장하지 못했습니다: read-only file system");
    expect((await screen.findByRole("alert")).textContent).toBe("자동 시작 설정을 저장하지 못했습니다: read-only file system");
    await waitFor(() => expect(box("로그인하면 VELQOR Studio 시작").checked).toBe(false));
  });

  it("shows a failed read as returned and offers no switch", async () => {
    bridge.handlers.autostart_enabled = () => Promise.reject("자동 시작 상태를 읽지 못했습니다: no config folder");
    render(<SettingsScreen />);
    expect((await screen.findByRole("alert")).textContent).toBe("자동 시작 상태를 읽지 못했습니다: no config folder");
    expect(box("로그인하면 VELQOR Studio 시작").disabled).toBe(true);
  });
});

describe("script permission", () => {
  it("sends the platform's change and shows the gate it answers", async () => {
    bridge.handlers.mcp_scripts_set = (a) => ({ ...allOn(), [String(a.platform)]: a.enabled });
    render(<SettingsScreen />);
    await waitFor(() => expect(box("ZWCAD").checked).toBe(true));
    fireEvent.click(box("ZWCAD"));
    await waitFor(() => expect(box("ZWCAD").checked).toBe(false));
    expect(bridge.callsOf("mcp_scripts_set")).toEqual([{ platform: "zwcad", enabled: false }]);
    expect(box("AutoCAD").checked).toBe(true);
  });

  it("shows a failed save as returned and the gate the core now runs with", async () => {
    // The flag changed in memory although the file could not be written.
    let gate = allOn();
    bridge.handlers.mcp_scripts_set = (a) => {
      gate = { ...gate, [String(a.platform)]: Boolean(a.enabled) };
      return Promise.reject("스크립트 설정을 저장하지 못했습니다: APPDATA not set");
    };
    bridge.handlers.mcp_scripts_enabled = () => gate;
    render(<SettingsScreen />);
    await waitFor(() => expect(box("Revit").checked).toBe(true));
    fireEvent.click(box("Revit"));
    expect((await screen.findByRole("alert")).textContent).toBe("스크립트 설정을 저장하지 못했습니다: APPDATA not set");
    await waitFor(() => expect(box("Revit").checked).toBe(false));
    expect(box("Revit").disabled).toBe(false);
  });
});

describe("outside AI clients", () => {
  it("shows each client's registration and registers the one asked for", async () => {
    bridge.handlers.mcp_clients_status = () => report({ registered: true, lastSeenMs: Date.UTC(2026, 0, 2, 3, 4) }, { legacyRegistration: true });
    bridge.handlers.mcp_client_register = () => report({ registered: true }, { registered: true });
    render(<SettingsScreen />);
    const table = await screen.findByRole("table");
    const rows = within(table).getAllByRole("row").slice(1);
    expect(rows.map((r) => within(r).getAllByRole("cell")[2].textContent)).toEqual(["등록됨", "이전 등록이 남아 있음"]);
    expect(within(rows[1]).getAllByRole("cell")[3].textContent).toBe("없음");
    fireEvent.click(screen.getByRole("button", { name: "Codex 등록" }));
    await waitFor(() => expect(within(table).getAllByText("등록됨")).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "설치된 클라이언트 모두 등록" }));
    await waitFor(() => expect(bridge.callsOf("mcp_client_register")).toEqual([{ client: "codex" }, { client: "all" }]));
  });

  it("shows a failed status or registration as returned", async () => {
    bridge.handlers.mcp_clients_status = () => Promise.reject("/home/u/.codex/config.toml TOML 파싱 실패: expected `=`");
    render(<SettingsScreen />);
    expect((await screen.findByRole("alert")).textContent).toBe("/home/u/.codex/config.toml TOML 파싱 실패: expected `=`");
    expect(screen.queryByRole("table")).toBeNull();

    cleanup();
    bridge.handlers.mcp_clients_status = () => report();
    bridge.handlers.mcp_client_register = () => Promise.reject("Claude Code mcpServers가 JSON 객체가 아닙니다.");
    render(<SettingsScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "Claude Code 등록" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Claude Code mcpServers가 JSON 객체가 아닙니다.");
    // The last good report stays.
    expect(screen.getByRole("table")).toBeTruthy();
  });

  it("lists the clients seen lately, the most recent first", async () => {
    bridge.handlers.mcp_live_clients = () => ({ codex: 1000, "claude-code": 5000, "my-agent": 3000 });
    render(<SettingsScreen />);
    const list = await screen.findByRole("list", { name: "최근 연결한 외부 클라이언트" });
    expect(within(list).getAllByRole("listitem").map((li) => li.querySelector("strong")!.textContent)).toEqual([
      "Claude Code",
      "my-agent",
      "Codex",
    ]);
  });
});

describe("a read asked for when the screen is opened again", () => {
  const cell = (client: string) => within(screen.getByRole("button", { name: `${client} 등록` }).closest("tr")!).getAllByRole("cell")[2];
  it.each([
    {
      part: "start at login",
      read: "autostart_enabled",
      old: false,
      now: true,
      change: () => {
        bridge.handlers.autostart_set = () => true;
        fireEvent.click(box("로그인하면 VELQOR Studio 시작"));
      },
      changed: () => box("로그인하면 VELQOR Studio 시작").checked,
    },
    {
      part: "script permission",
      read: "mcp_scripts_enabled",
      old: allOn(),
      now: { ...allOn(), zwcad: false },
      change: () => {
        bridge.handlers.mcp_scripts_set = () => ({ ...allOn(), zwcad: false });
        fireEvent.click(box("ZWCAD"));
      },
      changed: () => !box("ZWCAD").checked,
    },
    {
      part: "client registration",
      read: "mcp_clients_status",
      old: report(),
      now: report({ registered: true }),
      change: () => {
        bridge.handlers.mcp_client_register = () => report({ registered: true });
        fireEvent.click(screen.getByRole("button", { name: "Claude Code 등록" }));
      },
      changed: () => cell("Claude Code").textContent === "등록됨",
    },
  ])("never puts back the $part a change made while it was on its way", async ({ read, old, now, change, changed }) => {
    navigate("settings");
    render(<SettingsScreen />);
    await screen.findByRole("table");
    await waitFor(() => expect(box("로그인하면 VELQOR Studio 시작").disabled).toBe(false));
    await waitFor(() => expect(box("ZWCAD").disabled).toBe(false));
    const late = deferred<unknown>();
    // The reading asked for at the screen's return answers late; any after
    // the change reads what the core holds by then.
    bridge.handlers[read] = () => (bridge.callsOf(read).length === 2 ? late.promise : now);
    await act(() => navigate("recent"));
    await act(() => navigate("settings"));
    await waitFor(() => expect(bridge.callsOf(read)).toHaveLength(2));
    change();
    await waitFor(() => expect(changed()).toBe(true));
    late.resolve(old);
    await settled();
    expect(changed()).toBe(true);
  });
});

describe("a refused script switch", () => {
  it("stays shown with its program after another program's switch goes through, until closed", async () => {
    bridge.handlers.mcp_scripts_set = (a) =>
      a.platform === "autocad" ? Promise.reject("스크립트 설정을 저장하지 못했습니다: 권한 없음") : { ...allOn(), [String(a.platform)]: a.enabled };
    render(<SettingsScreen />);
    await waitFor(() => expect(box("AutoCAD").checked).toBe(true));
    fireEvent.click(box("AutoCAD"));
    expect((await screen.findByRole("alert")).textContent).toBe("스크립트 설정을 저장하지 못했습니다: 권한 없음");
    fireEvent.click(box("Rhino"));
    await settled();
    expect(box("Rhino").checked).toBe(false);
    const refusal = screen.getByRole("alert");
    expect(refusal.textContent).toBe("스크립트 설정을 저장하지 못했습니다: 권한 없음");
    const row = refusal.closest(".error-row") as HTMLElement;
    expect(row.textContent).toContain("AutoCAD");
    fireEvent.click(within(row).getByRole("button", { name: "오류 닫기" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});
