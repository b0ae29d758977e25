import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { openRequest } from "../../state/nav";
import { installBridge, type FakeBridge } from "../../test/fake-bridge";
import CanvasScreen from ".";
import { readGroups, saveArgs } from "./groups";
import { editingGroup, pickMember } from "./picking";

let bridge: FakeBridge;
let groups: Record<string, unknown>[];
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  openRequest.value = null;
  groups = [
    { id: "g1", projectId: "p1", name: "A동 코어", color: "teal", memberIds: ["n1", "n2"], comment: "구조 검토\n2차", author: "김철수", updatedAt: "2026-01-05T09:00:00.000Z" },
    { id: "g2", projectId: "p1", name: "", color: "unknown", memberIds: [], comment: "", author: null, updatedAt: "2026-01-04T09:00:00.000Z" },
  ];
  bridge.handlers.workshare_projects = () => ({ items: [{ id: "p1", name: "판교 오피스" }, { id: "p2", name: "입면 B안" }] });
  bridge.handlers.workshare_groups_list = (a) => (a.projectId === "p1" ? groups : []);
  bridge.handlers.workshare_group_save = (a) => ({ ...a, id: a.id ?? "g-new", author: "김철수", updatedAt: "2026-01-06T00:00:00.000Z" });
  bridge.handlers.workshare_group_delete = () => null;
  bridge.handlers.workshare_notes_list = () => [];
  bridge.handlers.auth_state = () => ({ loggedIn: true, id: "u1", email: "user@example.com", name: "사용자", role: null, avatarUrl: null });
  bridge.handlers.workshare_realtime_start = () => null;
  bridge.handlers.workshare_realtime_stop = () => null;
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

function show() {
  render(
    <>
      <CanvasScreen />
      <ConfirmHost />
    </>,
  );
}

const list = () => screen.findByRole("list", { name: "그룹 목록" });

describe("canvas groups", () => {
  it("reads groups defensively", () => {
    expect(readGroups({ groups: [] })).toEqual([]);
    const [g] = readGroups([{ id: "g", projectId: "p", memberIds: ["a", 1, null] }, { id: "x" }, null]);
    expect(g).toEqual({ id: "g", projectId: "p", name: "그룹", color: "gray", memberIds: ["a"], comment: "", author: null, updatedAt: "" });
    expect(saveArgs("p", { name: "n", color: "teal", comment: "", memberIds: [] })).not.toHaveProperty("id");
  });

  it("opens the first project and lists its groups with colour, comment, count, author and time", async () => {
    show();
    const rows = within(await list()).getAllByRole("listitem");
    expect(rows).toHaveLength(2);
    expect(rows[0].textContent).toContain("A동 코어");
    expect(rows[0].textContent).toContain("구조 검토");
    expect(rows[0].textContent).toContain("멤버 2개 · 김철수");
    expect(rows[0].textContent).toContain(new Date("2026-01-05T09:00:00.000Z").toLocaleString("ko-KR"));
    expect(rows[1].textContent).toContain("이름 없음");
    expect(bridge.callsOf("workshare_groups_list")).toEqual([{ projectId: "p1" }]);
  });

  it("opens the project another screen chose", async () => {
    openRequest.value = { screen: "canvas", id: "p2", name: "입면 B안" };
    show();
    await screen.findByText("아직 그룹이 없습니다.");
    expect(bridge.callsOf("workshare_groups_list")).toEqual([{ projectId: "p2" }]);
  });

  it("creates an empty group with the chosen colour and shows it", async () => {
    show();
    await list();
    fireEvent.click(screen.getByRole("button", { name: "새 그룹" }));
    const form = screen.getByRole("form", { name: "새 그룹" });
    fireEvent.input(within(form).getByLabelText("이름"), { target: { value: " 계단실 " } });
    fireEvent.click(within(form).getByRole("button", { name: "분홍" }));
    fireEvent.input(within(form).getByLabelText("코멘트"), { target: { value: "피난 동선" } });
    fireEvent.click(within(form).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(screen.queryByRole("form")).toBeNull());
    expect(bridge.callsOf("workshare_group_save")).toEqual([
      { projectId: "p1", name: " 계단실 ", color: "pink", memberIds: [], comment: "피난 동선" },
    ]);
    expect(within(await list()).getAllByRole("listitem")[0].textContent).toContain("계단실");
  });

  it("edits a group with members picked on the board and sends its id", async () => {
    show();
    await list();
    fireEvent.click(screen.getByRole("button", { name: "A동 코어 편집" }));
    expect(pickMember("n3")).toBe(true);
    expect(pickMember("n1")).toBe(true);
    const form = await screen.findByRole("form", { name: "그룹 편집" });
    await within(form).findByText("멤버 2개");
    fireEvent.click(within(form).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_group_save")).toHaveLength(1));
    expect(bridge.callsOf("workshare_group_save")[0]).toMatchObject({ id: "g1", memberIds: ["n2", "n3"], color: "teal" });
    await waitFor(() => expect(editingGroup.value).toBeNull());
    expect(pickMember("n4")).toBe(false);
  });

  it("shows a failed save's text as returned and keeps the editor", async () => {
    bridge.handlers.workshare_group_save = () => Promise.reject("지원하지 않는 그룹 색상입니다");
    show();
    await list();
    fireEvent.click(screen.getByRole("button", { name: "새 그룹" }));
    fireEvent.click(screen.getByRole("button", { name: "저장" }));
    expect((await screen.findByRole("alert")).textContent).toBe("지원하지 않는 그룹 색상입니다");
    expect(screen.getByRole("form", { name: "새 그룹" })).toBeTruthy();
  });

  it("asks before deleting and deletes on the server", async () => {
    show();
    await list();
    fireEvent.click(screen.getByRole("button", { name: "A동 코어 삭제" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("workshare_group_delete")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "A동 코어 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(within(screen.getByRole("list", { name: "그룹 목록" })).getAllByRole("listitem")).toHaveLength(1));
    expect(bridge.callsOf("workshare_group_delete")).toEqual([{ id: "g1", projectId: "p1" }]);
  });

  it("shows a failed listing's text as returned", async () => {
    bridge.handlers.workshare_groups_list = () => Promise.reject("공유 그룹 응답 형식이 올바르지 않습니다");
    show();
    expect((await screen.findByRole("alert")).textContent).toBe("공유 그룹 응답 형식이 올바르지 않습니다");
  });
});
