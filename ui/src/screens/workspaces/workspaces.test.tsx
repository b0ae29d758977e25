import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { installBridge, type FakeBridge } from "../../test/fake-bridge";
import WorkspacesScreen from ".";

const ws = { id: "w1", name: "1층 평면", createdAt: "2025-01-01T00:00:00Z", updatedAt: "2025-01-02T00:00:00Z" };
const node = {
  id: "n1",
  workspaceId: "w1",
  title: "벽체",
  platform: "autocad",
  bundlePath: "/tmp/n1.bundle.json",
  posX: 40,
  posY: 40,
  createdAt: "2025-01-02T00:00:00Z",
  sidecarPath: "/tmp/n1.native.dwg",
  sidecarPlatform: "autocad",
};

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.cad_get_status = () => ({});
});
beforeEach(() => {
  bridge.handlers.local_workspaces_list = () => [ws];
  bridge.handlers.local_workspace_nodes = () => [node];
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

async function openWorkspace() {
  render(
    <>
      <WorkspacesScreen />
      <ConfirmHost />
    </>,
  );
  fireEvent.click(await screen.findByRole("button", { name: /1층 평면/ }));
  await screen.findByRole("button", { name: "원본 저장" });
}

describe("local workspaces screen", () => {
  it.each([
    { answer: { savedPath: "/home/u/벽체.dwg", bytes: 3 }, shown: "저장했습니다: /home/u/벽체.dwg" },
    { answer: null, shown: "저장을 취소했습니다." },
  ])("saving the native file reports $shown", async ({ answer, shown }) => {
    bridge.handlers.local_node_sidecar_download = () => answer;
    await openWorkspace();
    fireEvent.click(screen.getByRole("button", { name: "원본 저장" }));
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(bridge.callsOf("local_node_sidecar_download")).toEqual([{ id: "n1", fileName: "벽체.dwg" }]);
  });

  it("shows a failed save's text as the core returned it", async () => {
    bridge.handlers.local_node_sidecar_download = () => Promise.reject("save dialog is not available");
    await openWorkspace();
    fireEvent.click(screen.getByRole("button", { name: "원본 저장" }));
    expect((await screen.findByRole("alert")).textContent).toBe("save dialog is not available");
  });

  it("deletes a node only once the user confirms", async () => {
    bridge.handlers.local_node_delete = () => null;
    await openWorkspace();
    const card = screen.getByRole("article", { name: "벽체" });
    fireEvent.click(card.querySelector(".btn-danger")!);
    fireEvent.click(await screen.findByRole("button", { name: "취소" }));
    expect(bridge.callsOf("local_node_delete")).toEqual([]);
    fireEvent.click(card.querySelector(".btn-danger")!);
    const dialog = await screen.findByRole("dialog", { name: "노드 삭제" });
    fireEvent.click(dialog.querySelector(".btn-danger")!);
    await waitFor(() => expect(bridge.callsOf("local_node_delete")).toEqual([{ id: "n1" }]));
  });

  it("stores a node moved with the keyboard, and puts it back when that fails", async () => {
    bridge.handlers.local_node_update_position = () => Promise.reject("노드를 찾을 수 없습니다");
    await openWorkspace();
    const handle = screen.getByLabelText("벽체 옮기기 (화살표 키)");
    const card = screen.getByRole("article", { name: "벽체" });
    fireEvent.keyDown(handle, { key: "ArrowRight" });
    await waitFor(() => expect(bridge.callsOf("local_node_update_position")).toEqual([{ id: "n1", x: 50, y: 40 }]));
    await screen.findByText("노드를 찾을 수 없습니다");
    expect(card.style.left).toBe("40px");
  });

  it("shows the empty list and checks the new name", async () => {
    bridge.handlers.local_workspaces_list = () => [];
    render(<WorkspacesScreen />);
    expect(await screen.findByText("작업공간이 없습니다.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "만들기" }));
    expect(await screen.findByText("이름을 입력해 주세요.")).toBeTruthy();
    expect(bridge.callsOf("local_workspace_create")).toEqual([]);
  });
});
