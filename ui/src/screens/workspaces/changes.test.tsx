import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import WorkspacesScreen from ".";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.cad_get_status = () => ({});
  bridge.handlers.local_workspaces_list = () => [];
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

describe("a new local workspace", () => {
  it("pressed twice before the page redraws is made once", async () => {
    const made = deferred<unknown>();
    bridge.handlers.local_workspace_create = () => made.promise;
    render(<WorkspacesScreen />);
    await screen.findByText("작업공간이 없습니다.");
    fireEvent.input(screen.getByLabelText("새 작업공간 이름"), { target: { value: "2층 평면" } });
    const make = screen.getByRole("button", { name: "만들기" });
    fireEvent.click(make);
    fireEvent.click(make);
    await waitFor(() => expect(bridge.callsOf("local_workspace_create")).toHaveLength(1));
    made.resolve({ id: "w2", name: "2층 평면", createdAt: "2025-01-01T00:00:00Z", updatedAt: "2025-01-01T00:00:00Z" });
    await settled();
    expect(bridge.callsOf("local_workspace_create")).toHaveLength(1);
  });
});
