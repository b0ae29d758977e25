import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import SettingsScreen from ".";

let bridge: FakeBridge;
const client = (name: string) => ({ client: name, installed: true, registered: false, legacyRegistration: false, configPath: `/home/u/.${name}`, lastSeenMs: null });
const allOn = () => ({ revit: true, rhino: true, autocad: true, sketchup: true, zwcad: true, gstarcad: true });

beforeEach(() => {
  bridge = installBridge();
  Object.assign(bridge.handlers, {
    autostart_enabled: () => false,
    mcp_scripts_enabled: allOn,
    mcp_live_clients: () => ({}),
    mcp_clients_status: () => ({ launcherPath: "/opt/velqor/velqor-studio", claudeCode: client("claude-code"), codex: client("codex") }),
  });
});
afterEach(cleanup);

const box = (name: string) => screen.getByLabelText(name) as HTMLInputElement;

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
