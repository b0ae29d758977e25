import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { currentScreen, navigate } from "../../state/nav";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import PluginsScreen from ".";
import type { PluginScanEntry } from "./types";

const entry = (platform: string, cad: string[] = [], installed: string[] = [], update: string[] = []): PluginScanEntry => ({
  platform,
  cadVersions: cad,
  pluginInstalledVersions: installed,
  pluginUpdateRequiredVersions: update,
});
// The scan's own order: sketchup before autocad.
const report = [
  entry("revit", ["2025"]),
  entry("rhino", ["10", "7"], ["7"]),
  entry("sketchup"),
  entry("autocad", ["2024", "2025"], ["2024", "2025"], ["2024"]),
  entry("zwcad"),
  entry("gstarcad"),
];

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.plugin_scan = () => report;
  bridge.handlers.skills_remote_manifest = () => ({ items: [] });
  bridge.handlers.skills_installed_status = () => [];
  bridge.handlers.skills_signing_key_status = () => ({ usable: true, error: null });
  bridge.handlers.cad_open_platform = (a) => ({ platform: a.platform, version: a.version ?? "2025" });
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  navigate("account");
});

async function openScreen() {
  render(<PluginsScreen />);
  await screen.findByRole("table");
}
const rowOf = (label: string) => screen.getByRole("row", { name: new RegExp(`^${label}`) });
const launchForm = () => screen.getByRole("button", { name: "실행" }).closest("form")!;

describe("CAD plug-in screen", () => {
  it("lists every platform in the scan's order with each version's plug-in state", async () => {
    await openScreen();
    expect(bridge.callsOf("plugin_scan")).toEqual([{}]);
    const rows = screen.getAllByRole("row").slice(1);
    expect(rows.map((r) => r.querySelector("strong")!.textContent)).toEqual([
      "Revit",
      "Rhino",
      "SketchUp",
      "AutoCAD",
      "ZWCAD",
      "GstarCAD",
    ]);
    const states = (label: string) =>
      Array.from(rowOf(label).querySelectorAll("li")).map((li) => [
        li.querySelector(".plugin-version")!.textContent,
        li.querySelector(".badge")!.textContent,
      ]);
    expect(states("Revit")).toEqual([["2025", "미설치"]]);
    expect(states("Rhino")).toEqual([
      ["10", "미설치"],
      ["7", "플러그인 설치됨"],
    ]);
    expect(states("AutoCAD")).toEqual([
      ["2024", "업데이트 필요"],
      ["2025", "플러그인 설치됨"],
    ]);
    expect(within(rowOf("SketchUp")).getByText("설치된 버전 없음")).toBeTruthy();
    expect(within(rowOf("SketchUp")).queryByRole("button")).toBeNull();
  });

  it("starts one scanned version and says so", async () => {
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD 2024 실행" }));
    expect(await screen.findByText("AutoCAD 2024 실행을 요청했습니다")).toBeTruthy();
    expect(bridge.callsOf("cad_open_platform")).toEqual([{ platform: "autocad", version: "2024" }]);
  });

  it.each([
    { pick: "revit", typed: "", sent: { platform: "revit" }, shown: "Revit 2025 실행을 요청했습니다" },
    { pick: "rhino", typed: "   ", sent: { platform: "rhino" }, shown: "Rhino 2025 실행을 요청했습니다" },
    { pick: "gstarcad", typed: " 2024 ", sent: { platform: "gstarcad", version: "2024" }, shown: "GstarCAD 2024 실행을 요청했습니다" },
  ])("the launch part sends $sent for $pick with version '$typed'", async ({ pick, typed, sent, shown }) => {
    await openScreen();
    const form = launchForm();
    const select = within(form).getByLabelText("CAD 프로그램") as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual([
      "Revit",
      "Rhino",
      "AutoCAD",
      "SketchUp",
      "ZWCAD",
      "GstarCAD",
    ]);
    fireEvent.change(select, { target: { value: pick } });
    fireEvent.input(within(form).getByLabelText("버전"), { target: { value: typed } });
    fireEvent.click(within(form).getByRole("button", { name: "실행" }));
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(bridge.callsOf("cad_open_platform")).toEqual([sent]);
  });

  it("shows a failed launch's text as the core returned it, and clears it on the next success", async () => {
    bridge.handlers.cad_open_platform = () => Promise.reject("autocad 2023 실행 파일을 찾지 못했습니다");
    await openScreen();
    const form = launchForm();
    fireEvent.change(within(form).getByLabelText("CAD 프로그램"), { target: { value: "autocad" } });
    fireEvent.input(within(form).getByLabelText("버전"), { target: { value: "2023" } });
    fireEvent.click(within(form).getByRole("button", { name: "실행" }));
    expect((await screen.findByRole("alert")).textContent).toBe("autocad 2023 실행 파일을 찾지 못했습니다");
    expect(screen.queryByText(/실행을 요청했습니다/)).toBeNull();
    bridge.handlers.cad_open_platform = () => ({ platform: "autocad", version: "2025" });
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD 2025 실행" }));
    expect(await screen.findByText("AutoCAD 2025 실행을 요청했습니다")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("starts one program at a time", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.cad_open_platform = () => answer.promise;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "Revit 2025 실행" }));
    expect(await screen.findByText("Revit 2025 실행을 요청하는 중…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "AutoCAD 2025 실행" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(launchForm());
    answer.resolve({ platform: "revit", version: "2025" });
    expect(await screen.findByText("Revit 2025 실행을 요청했습니다")).toBeTruthy();
    expect(bridge.callsOf("cad_open_platform")).toEqual([{ platform: "revit", version: "2025" }]);
  });

  it("shows a failed scan's text and scans again on request", async () => {
    bridge.handlers.plugin_scan = () => Promise.reject("blocking task failed");
    render(<PluginsScreen />);
    expect((await screen.findByRole("alert")).textContent).toBe("blocking task failed");
    expect(screen.queryByRole("table")).toBeNull();
    bridge.handlers.plugin_scan = () => report;
    fireEvent.click(screen.getByRole("button", { name: "다시 검사" }));
    await screen.findByRole("table");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(bridge.callsOf("plugin_scan")).toHaveLength(2);
  });

  it("keeps the last report while scanning again, and scans each time the screen is opened", async () => {
    await openScreen();
    const later = deferred<PluginScanEntry[]>();
    bridge.handlers.plugin_scan = () => later.promise;
    navigate("plugins");
    expect(await screen.findByText("설치된 CAD와 플러그인을 검사하는 중…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "AutoCAD 2024 실행" })).toBeTruthy();
    later.resolve([...report.slice(0, 3), entry("autocad", ["2024"], ["2024"]), ...report.slice(4)]);
    await waitFor(() => expect(screen.queryByRole("button", { name: "AutoCAD 2025 실행" })).toBeNull());
    expect(within(rowOf("AutoCAD")).getByText("플러그인 설치됨")).toBeTruthy();
    // Leaving does not scan; coming back does.
    await act(() => void (navigate("cad")));
    expect(bridge.callsOf("plugin_scan")).toHaveLength(2);
    await act(() => void (navigate("plugins")));
    await waitFor(() => expect(bridge.callsOf("plugin_scan")).toHaveLength(3));
    // The skills part is read again with it.
    await waitFor(() => expect(bridge.callsOf("skills_installed_status").length).toBeGreaterThan(1));
  });

  it("offers an install or an update per platform as the scan reports it", async () => {
    await openScreen();
    const offered = (label: string) =>
      within(rowOf(label))
        .queryAllByRole("button")
        .map((b) => b.textContent)
        .filter((t) => t !== "실행");
    expect(offered("Revit")).toEqual(["설치"]);
    expect(offered("Rhino")).toEqual(["설치"]);
    expect(offered("AutoCAD")).toEqual(["업데이트"]);
    expect(offered("SketchUp")).toEqual([]);
  });

  it("installs a platform's plug-in, shows what was installed and what failed, and scans again", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.plugin_install = () => answer.promise;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD 플러그인 업데이트" }));
    expect(await within(rowOf("AutoCAD")).findByText("설치 중…")).toBeTruthy();
    expect(bridge.callsOf("plugin_install")).toEqual([{ platform: "autocad" }]);
    bridge.handlers.plugin_scan = () => [...report.slice(0, 3), entry("autocad", ["2024", "2025"], ["2025"]), ...report.slice(4)];
    answer.resolve({
      platform: "autocad",
      installedTargets: ["AutoCAD 2025"],
      errors: ["2024: 원격 패키지에 이 AutoCAD 버전용 DLL이 없습니다"],
    });
    expect(await within(rowOf("AutoCAD")).findByText("설치됨: AutoCAD 2025")).toBeTruthy();
    const failure = within(rowOf("AutoCAD")).getByRole("alert");
    expect(failure.textContent).toBe("2024: 원격 패키지에 이 AutoCAD 버전용 DLL이 없습니다");
    expect(failure.className).toContain("error-line");
    await waitFor(() => expect(bridge.callsOf("plugin_scan")).toHaveLength(2));
    // The rescan turns the update into an install of the missing version.
    await waitFor(() => expect(within(rowOf("AutoCAD")).getByRole("button", { name: "AutoCAD 플러그인 설치" })).toBeTruthy());
  });

  it("names a version's failure that came without words", async () => {
    bridge.handlers.plugin_install = () => ({ platform: "autocad", installedTargets: [], errors: [""] });
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD 플러그인 업데이트" }));
    expect((await within(rowOf("AutoCAD")).findByRole("alert")).textContent).toBe("요청이 거절되었습니다");
  });

  it("shows a refused install's text, with the way to sign in when that is the cause", async () => {
    bridge.handlers.plugin_install = () => Promise.reject("원격 플러그인 패키지 설치 실패: 로그인이 필요합니다");
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "Revit 플러그인 설치" }));
    expect((await within(rowOf("Revit")).findByRole("alert")).textContent).toBe(
      "원격 플러그인 패키지 설치 실패: 로그인이 필요합니다",
    );
    navigate("plugins");
    fireEvent.click(within(rowOf("Revit")).getByRole("button", { name: "로그인 화면으로" }));
    expect(currentScreen.value).toBe("account");

    bridge.handlers.plugin_install = () => Promise.reject("revit 설치를 찾지 못했습니다");
    fireEvent.click(screen.getByRole("button", { name: "Revit 플러그인 설치" }));
    await waitFor(() => expect(within(rowOf("Revit")).getByRole("alert").textContent).toBe("revit 설치를 찾지 못했습니다"));
    expect(within(rowOf("Revit")).queryByRole("button", { name: "로그인 화면으로" })).toBeNull();
  });

  it("opens the installers' download page in the browser and shows a refusal as returned", async () => {
    bridge.handlers.tools_download_open = () => null;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "설치 파일 내려받기" }));
    expect(await screen.findByText("브라우저에서 내려받기 페이지를 열었습니다.")).toBeTruthy();
    expect(bridge.callsOf("tools_download_open")).toEqual([{ path: "/tools/downloads/velqor-cad-plugins" }]);
    bridge.handlers.tools_download_open = () => Promise.reject("브라우저 열기 실패: no handler for https");
    fireEvent.click(screen.getByRole("button", { name: "설치 파일 내려받기" }));
    expect((await screen.findByRole("alert")).textContent).toBe("브라우저 열기 실패: no handler for https");
    expect(screen.queryByText("브라우저에서 내려받기 페이지를 열었습니다.")).toBeNull();
  });
});
