import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { auth } from "../../state/auth";
import { currentScreen, navigate } from "../../state/nav";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { SkillsPart } from "./Skills";

const manifest = {
  items: [
    { skillId: "pdf-tools", skillVersion: "1.1.0", artifactId: "a", targetClients: ["claude-code", "codex"], installDirName: "pdf-tools" },
    { skillId: "csv-tools", skillVersion: "2.0", artifactId: "b", targetClients: ["codex"], installDirName: "csv-tools", minDesktopVersion: null },
  ],
};
const installed = [
  { skillId: "pdf-tools", client: "claude-code", skillVersion: "1.0.0" },
  { skillId: "csv-tools", client: "codex", skillVersion: "2.0" },
];

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.skills_remote_manifest = () => manifest;
  bridge.handlers.skills_installed_status = () => installed;
  bridge.handlers.skills_signing_key_status = () => ({ usable: true, error: null });
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  delete bridge.handlers.skill_install;
  navigate("account");
});

const offerOf = (id: string) => screen.getByText(id, { selector: "strong" }).closest("li")!;

describe("skills part", () => {
  it("shows the skills on offer with what each client has installed", async () => {
    render(<SkillsPart />);
    await screen.findByRole("list", { name: "배포 중인 스킬" });
    const pdf = offerOf("pdf-tools");
    expect(within(pdf).getByText("1.1.0")).toBeTruthy();
    expect(within(pdf).getByText("Claude Code, Codex")).toBeTruthy();
    expect(within(pdf).getByRole("button", { name: "pdf-tools Claude Code 업데이트" }).textContent).toBe("Claude Code 업데이트");
    expect(within(pdf).getByRole("button", { name: "pdf-tools Codex 설치" }).textContent).toBe("Codex에 설치");
    const csv = offerOf("csv-tools");
    expect(within(csv).queryByRole("button")).toBeNull();
    expect(within(csv).getByText("Codex 2.0 설치됨")).toBeTruthy();
    const claude = screen.getByRole("list", { name: "Claude Code 스킬" });
    expect(claude.textContent).toBe("pdf-tools1.0.0");
    expect(screen.getByRole("list", { name: "Codex 스킬" }).textContent).toBe("csv-tools2.0");
  });

  it("installs for one client, shows the installed folder and reads the installed list again", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.skill_install = () => answer.promise;
    render(<SkillsPart />);
    await screen.findByRole("list", { name: "배포 중인 스킬" });
    fireEvent.click(screen.getByRole("button", { name: "pdf-tools Codex 설치" }));
    expect(await screen.findByText("Codex에 설치하는 중…")).toBeTruthy();
    expect(bridge.callsOf("skill_install")).toEqual([{ skillId: "pdf-tools", client: "codex" }]);
    bridge.handlers.skills_installed_status = () => [...installed, { skillId: "pdf-tools", client: "codex", skillVersion: "1.1.0" }];
    answer.resolve({ skillId: "pdf-tools", client: "codex", skillVersion: "1.1.0", installedPath: "/home/u/.codex/skills/pdf-tools" });
    expect(await screen.findByText("Codex에 1.1.0 설치됨: /home/u/.codex/skills/pdf-tools")).toBeTruthy();
    await waitFor(() => expect(within(offerOf("pdf-tools")).getByText("Codex 1.1.0 설치됨")).toBeTruthy());
    expect(bridge.callsOf("skills_installed_status")).toHaveLength(2);
  });

  it("shows a refused install's text", async () => {
    bridge.handlers.skill_install = () => Promise.reject("스킬 패키지 서명 검증 실패 — 변조되었거나 서명키가 다릅니다");
    render(<SkillsPart />);
    await screen.findByRole("list", { name: "배포 중인 스킬" });
    fireEvent.click(screen.getByRole("button", { name: "pdf-tools Claude Code 업데이트" }));
    expect((await within(offerOf("pdf-tools")).findByRole("alert")).textContent).toBe(
      "스킬 패키지 서명 검증 실패 — 변조되었거나 서명키가 다릅니다",
    );
  });

  it("signed out, still lists the installed skills and says the offer needs a sign-in", async () => {
    bridge.handlers.skills_remote_manifest = () => Promise.reject("로그인이 필요합니다");
    render(<SkillsPart />);
    expect((await screen.findByRole("alert")).textContent).toBe("로그인이 필요합니다");
    expect(screen.queryByRole("list", { name: "배포 중인 스킬" })).toBeNull();
    expect((await screen.findByRole("list", { name: "Claude Code 스킬" })).textContent).toBe("pdf-tools1.0.0");
    fireEvent.click(screen.getByRole("button", { name: "로그인 화면으로" }));
    expect(currentScreen.value).toBe("account");
  });

  it("says before any click that no skill can be installed when the signing key is unusable", async () => {
    bridge.handlers.skills_signing_key_status = () => ({ usable: false, error: "스킬 서명 공개키 길이가 잘못되었습니다" });
    bridge.handlers.skill_install = () => Promise.reject("should not be called");
    render(<SkillsPart />);
    await screen.findByRole("list", { name: "배포 중인 스킬" });
    expect((await screen.findByRole("alert")).textContent).toBe("스킬 서명 공개키 길이가 잘못되었습니다");
    expect(screen.getByText("이 빌드에서는 스킬을 설치할 수 없습니다.")).toBeTruthy();
    const buttons = within(offerOf("pdf-tools")).getAllByRole("button") as HTMLButtonElement[];
    expect(buttons).toHaveLength(2);
    for (const b of buttons) {
      expect(b.disabled).toBe(true);
      fireEvent.click(b);
    }
    expect(bridge.callsOf("skill_install")).toEqual([]);
    // What is installed is still listed.
    expect(screen.getByRole("list", { name: "Claude Code 스킬" }).textContent).toBe("pdf-tools1.0.0");
    expect(bridge.callsOf("skills_signing_key_status")).toHaveLength(1);
  });

  it("offers installs when the key's state cannot be read", async () => {
    bridge.handlers.skills_signing_key_status = () => Promise.reject("Command skills_signing_key_status not found");
    render(<SkillsPart />);
    await screen.findByRole("list", { name: "배포 중인 스킬" });
    const button = within(offerOf("pdf-tools")).getByRole("button", { name: "pdf-tools Codex 설치" }) as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("takes an answer that is no manifest as no skills on offer", async () => {
    bridge.handlers.skills_remote_manifest = () => ({ something: "else" });
    bridge.handlers.skills_installed_status = () => [];
    render(<SkillsPart />);
    expect(await screen.findByText("배포 중인 스킬이 없습니다.")).toBeTruthy();
    expect(screen.getAllByText("설치된 스킬 없음")).toHaveLength(2);
  });

  it("reads the offer again when the user signs in while it is shown", async () => {
    const signedOut = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
    auth.value = signedOut;
    bridge.handlers.skills_remote_manifest = () => Promise.reject("로그인이 필요합니다");
    render(<SkillsPart />);
    expect((await screen.findByRole("alert")).textContent).toBe("로그인이 필요합니다");
    bridge.handlers.skills_remote_manifest = () => manifest;
    await act(() => void (auth.value = { loggedIn: true, id: "kim", email: "kim@velqor.test", name: "김", role: "user", avatarUrl: null }));
    expect(await screen.findByRole("list", { name: "배포 중인 스킬" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    auth.value = undefined;
  });
});
