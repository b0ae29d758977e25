import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, queryClient } from "../../ipc/query";
import { openRequest } from "../../state/nav";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { trySignOut } from "../../test/sign-out";
import WorkshareScreen from "../workshare";
import CanvasScreen from ".";
import { readGroups, saveArgs } from "./groups";
import { editingGroup, pickMember } from "./picking";
import { auth } from "../../state/auth";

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
  // The page's account, which the board is opened under.
  auth.value = { loggedIn: true, id: "u1", email: "user@example.com", name: "사용자", role: null, avatarUrl: null };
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

describe("the project chooser", () => {
  const offered = () => Array.from((screen.getByLabelText("프로젝트") as HTMLSelectElement).options).map((o) => o.text);
  it("offers a project made on another screen without a refresh", async () => {
    show();
    await waitFor(() => expect(offered()).toEqual(["판교 오피스", "입면 B안"]));
    // The workshare screen's create marks the shared list stale.
    bridge.handlers.workshare_projects = () => ({ items: [{ id: "p1", name: "판교 오피스" }, { id: "p2", name: "입면 B안" }, { id: "p3", name: "새 프로젝트" }] });
    await act(() => invalidate(keys.workshareProjects));
    await waitFor(() => expect(offered()).toEqual(["판교 오피스", "입면 B안", "새 프로젝트"]));
    expect(bridge.callsOf("workshare_projects")).toHaveLength(2);
  });

  it("shows the list another screen read, and says when reading it again fails", async () => {
    await queryClient.fetchQuery({ queryKey: keys.workshareProjects, queryFn: () => [{ id: "p7", name: "다른 화면이 읽은 목록" }] });
    bridge.handlers.workshare_projects = () => Promise.reject("워크쉐어 서버에 연결할 수 없습니다");
    show();
    expect(offered()).toEqual(["다른 화면이 읽은 목록"]);
    expect((await screen.findByRole("alert")).textContent).toBe("워크쉐어 서버에 연결할 수 없습니다");
    expect(offered()).toEqual(["다른 화면이 읽은 목록"]);
  });
});

describe("a project gone on the workshare screen", () => {
  // Both screens stay mounted, as the frame keeps them.
  let listed: { id: string; name: string }[];
  beforeEach(() => {
    listed = [
      { id: "p1", name: "판교 오피스" },
      { id: "p2", name: "입면 B안" },
    ];
    bridge.handlers.workshare_projects = () => ({ items: listed });
    bridge.handlers.workshare_notes_list = (a) =>
      a.projectId === "p1" ? [{ id: "n1", projectId: "p1", body: "코어 위치 확인", posX: 40, posY: 60, width: 208, height: 132, color: "teal" }] : [];
    bridge.handlers.workshare_storage_quota = () => ({});
    bridge.handlers.workshare_graph = () => ({ models: [] });
    bridge.handlers.workshare_notifications = () => [];
  });
  const offered = () => Array.from((document.querySelector(".canvas-toolbar select") as HTMLSelectElement).options).map((o) => o.text);

  it.each([
    { button: "삭제", command: "workshare_project_delete" },
    { button: "나가기", command: "workshare_project_leave" },
  ])("is no longer chosen or offered on the canvas, and its notes and their text go with it ($button)", async ({ button, command }) => {
    bridge.handlers[command] = () => {
      listed = listed.filter((p) => p.id !== "p1");
      return null;
    };
    render(
      <>
        <WorkshareScreen />
        <CanvasScreen />
        <ConfirmHost />
      </>,
    );
    // Text typed into one of its notes, not saved yet.
    const text = await screen.findByLabelText("메모 내용");
    fireEvent.input(text, { target: { value: "코어 위치 확인 2차" } });
    expect(offered()).toEqual(["판교 오피스", "입면 B안"]);

    fireEvent.click(await screen.findByRole("button", { name: /판교 오피스/ }));
    const detail = (await screen.findByRole("button", { name: "이름 바꾸기" })).closest(".ws-detail") as HTMLElement;
    fireEvent.click(within(detail).getByRole("button", { name: button }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: button }));
    await waitFor(() => expect(bridge.callsOf(command)).toEqual([{ projectId: "p1" }]));

    await waitFor(() => expect(offered()).toEqual(["입면 B안"]));
    await settled();
    expect(screen.queryByLabelText("메모 내용")).toBeNull();
    expect(bridge.callsOf("workshare_notes_list").filter((a) => a.projectId === "p1")).toHaveLength(1);
    // Nothing of it is left to ask about.
    const { question, signedOut } = await trySignOut(settled);
    expect(question).toBeNull();
    expect(signedOut).toBe(true);
  });
});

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
    await waitFor(() => expect(editingGroup().value).toBeNull());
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

describe("canvas groups while other commands run", () => {
  it("deletes a group confirmed while the list is read again", async () => {
    show();
    await list();
    const slow = deferred<unknown>();
    bridge.handlers.workshare_groups_list = () => slow.promise;
    fireEvent.click(screen.getByRole("button", { name: "새로 고침" }));
    fireEvent.click(screen.getByRole("button", { name: "A동 코어 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("workshare_group_delete")).toEqual([{ id: "g1", projectId: "p1" }]));
    slow.resolve(groups.slice(1));
    await waitFor(() => expect(within(screen.getByRole("list", { name: "그룹 목록" })).getAllByRole("listitem")).toHaveLength(1));
  });

  it("reads the groups again after a server event that came while a save ran", async () => {
    const saved = deferred<unknown>();
    bridge.handlers.workshare_group_save = () => saved.promise;
    show();
    await list();
    fireEvent.click(screen.getByRole("button", { name: "새 그룹" }));
    fireEvent.click(within(screen.getByRole("form", { name: "새 그룹" })).getByRole("button", { name: "저장" }));
    groups = [...groups, { id: "g3", projectId: "p1", name: "다른 사람의 그룹", color: "teal", memberIds: [], comment: "", author: "이영희", updatedAt: "" }];
    bridge.emit("workshare:event", { projectId: "p1", event: { type: "group" } });
    // The event's reading is due while the save still runs.
    await new Promise((r) => setTimeout(r, 600));
    saved.resolve({ id: "g-new", projectId: "p1", name: "", color: "gray", memberIds: [], comment: "" });
    await screen.findByText("다른 사람의 그룹");
  });

  it("closes the editor of a group another member deleted", async () => {
    show();
    await list();
    fireEvent.click(screen.getByRole("button", { name: "A동 코어 편집" }));
    fireEvent.input(within(screen.getByRole("form", { name: "그룹 편집" })).getByLabelText("이름"), { target: { value: "A동 코어 2차" } });
    groups = groups.slice(1);
    bridge.emit("workshare:event", { projectId: "p1", event: { type: "group" } });
    await waitFor(() => expect(within(screen.getByRole("list", { name: "그룹 목록" })).getAllByRole("listitem")).toHaveLength(1));
    await waitFor(() => expect(screen.queryByRole("form")).toBeNull());
    expect(editingGroup().value).toBeNull();
    // Nothing is left to ask about.
    fireEvent.click(screen.getByRole("button", { name: "레이어 세션" }));
    await settled();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("makes one group for a double press, and leaves a new group begun while it was saved a new group", async () => {
    const saved = deferred<unknown>();
    bridge.handlers.workshare_group_save = () => saved.promise;
    show();
    await list();
    fireEvent.click(screen.getByRole("button", { name: "새 그룹" }));
    fireEvent.input(screen.getByLabelText("이름"), { target: { value: "계단실" } });
    // Twice before the page redraws.
    const save = within(screen.getByRole("form", { name: "새 그룹" })).getByRole("button", { name: "저장" });
    fireEvent.click(save);
    fireEvent.click(save);
    await waitFor(() => expect(bridge.callsOf("workshare_group_save")).toHaveLength(1));
    fireEvent.click(within(screen.getByRole("form", { name: "새 그룹" })).getByRole("button", { name: "취소" }));
    fireEvent.click(screen.getByRole("button", { name: "새 그룹" }));
    fireEvent.input(await screen.findByLabelText("이름"), { target: { value: "코어" } });
    saved.resolve({ id: "g-new", projectId: "p1", name: "계단실", color: "gray", memberIds: [], comment: "" });
    await within(await list()).findByText("계단실");
    const form = screen.getByRole("form", { name: "새 그룹" });
    expect((within(form).getByLabelText("이름") as HTMLInputElement).value).toBe("코어");
    bridge.handlers.workshare_group_save = (a) => ({ ...a, id: "g-next" });
    fireEvent.click(within(form).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_group_save")).toHaveLength(2));
    expect(bridge.callsOf("workshare_group_save")[1]).toMatchObject({ name: "코어" });
    expect(bridge.callsOf("workshare_group_save")[1]).not.toHaveProperty("id");
    await settled();
    expect(bridge.callsOf("workshare_group_save")).toHaveLength(2);
  });

  it.each([
    { what: "groups", command: "workshare_groups_list", answer: () => groups, shown: () => screen.findByText("아직 그룹이 없습니다.") },
    { what: "notes", command: "workshare_notes_list", answer: () => [{ id: "n1", projectId: "p1", body: "판교 메모" }], shown: () => screen.findByText('아직 메모가 없습니다. "메모 추가"로 만드세요.') },
    {
      what: "layer sessions",
      command: "workshare_layer_sessions_list",
      tab: "레이어 세션",
      answer: () => [{ id: "s1", name: "A동 코어 레이어", payload: {} }],
      shown: () => screen.findByText("저장된 세션이 없습니다."),
    },
  ])("keeps a late $what answer of the project left out of the one shown", async ({ command, tab, answer, shown }) => {
    const late = deferred<unknown>();
    bridge.handlers.cad_get_status = () => ({});
    bridge.handlers.workshare_layer_sessions_list = () => [];
    bridge.handlers[command] = (a) => (a.projectId === "p1" ? late.promise : []);
    show();
    if (tab) fireEvent.click(await screen.findByRole("button", { name: tab }));
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    fireEvent.change(screen.getByLabelText("프로젝트"), { target: { value: "p2" } });
    await shown();
    late.resolve(answer());
    await new Promise((r) => setTimeout(r, 20));
    await shown();
    expect(screen.queryByText(/A동 코어/)).toBeNull();
    expect(document.querySelector('[data-card="n1"]')).toBeNull();
  });
});

describe("unsaved work on the canvas", () => {
  const session = (id: string, name: string, layer: string) => ({
    id,
    name,
    platform: "autocad",
    documentName: "평면.dwg",
    payload: { groups: [{ id: "g1", name: `${layer} 카드`, color: "teal", posX: 24, posY: 24, layerNames: [layer] }], view: { x: 0, y: 0, zoom: 1 } },
  });
  beforeEach(() => {
    bridge.handlers.cad_get_status = () => ({});
    bridge.handlers.workshare_layer_sessions_list = (a) => (a.projectId === "p1" ? [session("s1", "1층 레이어", "A-WALL"), session("s2", "2층 레이어", "A-DOOR")] : []);
    bridge.handlers.workshare_layer_session_save = (a) => ({ ...a, id: a.id ?? "s-new" });
    bridge.handlers.workshare_notes_list = (a) =>
      a.projectId === "p1"
        ? ["n1", "n2"].map((id, i) => ({ id, projectId: "p1", body: "", posX: 40 + 260 * i, posY: 60, width: 208, height: 132, color: "teal" }))
        : [];
  });

  const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
  const tab = async (name: string) => fireEvent.click(await screen.findByRole("button", { name }));
  const chooser = () => screen.getByLabelText("프로젝트") as HTMLSelectElement;
  const question = () => screen.findByRole("dialog", { name: "저장하지 않은 내용" });
  const noQuestion = () => waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());
  // The board's section, with the cards and their editor.
  const layerBoard = () => screen.getAllByRole("region", { name: "레이어 보드" })[0];

  /** Asks on `leave`, keeps the work on "취소", and leaves on "버리기". */
  async function asksBeforeDropping(leave: () => void, kept: () => void, left: () => Promise<unknown>) {
    leave();
    fireEvent.click(within(await question()).getByRole("button", { name: "취소" }));
    await noQuestion();
    kept();
    leave();
    fireEvent.click(within(await question()).getByRole("button", { name: "버리기" }));
    await left();
  }

  const fromLayers = [
    { how: "switching to 보드와 그룹", leave: () => press("보드와 그룹"), left: () => list() },
    { how: "choosing another project", leave: () => fireEvent.change(chooser(), { target: { value: "p2" } }), left: () => screen.findByText("저장된 세션이 없습니다.") },
    { how: "another screen opening a project", leave: () => (openRequest.value = { screen: "canvas", id: "p2", name: "입면 B안" }), left: () => screen.findByText("저장된 세션이 없습니다.") },
    { how: "새 세션", leave: () => press("새 세션"), left: () => waitFor(() => expect(screen.queryByText("벽체 초안")).toBeNull()) },
    { how: "opening another session", leave: () => press("2층 레이어 열기"), left: () => within(layerBoard()).findByText("A-DOOR") },
  ];
  it.each(fromLayers)("a layer board built and not saved is asked about before $how", async ({ leave, left }) => {
    show();
    await tab("레이어 세션");
    fireEvent.click(await screen.findByRole("button", { name: "1층 레이어 열기" }));
    await within(layerBoard()).findByText("A-WALL");
    press("레이어 카드");
    fireEvent.input(screen.getByLabelText("카드 이름"), { target: { value: "벽체 초안" } });
    await asksBeforeDropping(
      leave,
      () => {
        expect(chooser().value).toBe("p1");
        expect(within(layerBoard()).getByText("벽체 초안")).toBeTruthy();
        expect(within(layerBoard()).getByText("A-WALL")).toBeTruthy();
      },
      left,
    );
  });

  // A new group with a name typed, or a stored one with a member taken out on the board.
  const typeName = () => {
    press("새 그룹");
    fireEvent.input(screen.getByLabelText("이름"), { target: { value: "계단실" } });
    return () => expect((screen.getByLabelText("이름") as HTMLInputElement).value).toBe("계단실");
  };
  const takeMemberOut = () => {
    press("A동 코어 편집");
    fireEvent.click(document.querySelector('[data-card="n2"] .note-pick')!);
    return () => expect(within(screen.getByRole("form", { name: "그룹 편집" })).getByText("멤버 1개")).toBeTruthy();
  };
  const fromGroup = [
    { how: "switching to 레이어 세션", start: typeName, leave: () => press("레이어 세션"), left: () => screen.findByText("1층 레이어") },
    { how: "switching to 레이어 세션 from a stored group", start: takeMemberOut, leave: () => press("레이어 세션"), left: () => screen.findByText("1층 레이어") },
    { how: "choosing another project", start: typeName, leave: () => fireEvent.change(chooser(), { target: { value: "p2" } }), left: () => screen.findByText("아직 그룹이 없습니다.") },
    { how: "editing another group", start: typeName, leave: () => press("A동 코어 편집"), left: () => screen.findByRole("form", { name: "그룹 편집" }) },
    { how: "pressing a group's frame on the board", start: typeName, leave: () => press("A동 코어 그룹 편집"), left: () => screen.findByRole("form", { name: "그룹 편집" }) },
  ];
  it.each(fromGroup)("a group being edited is asked about before $how", async ({ start, leave, left }) => {
    show();
    await list();
    await screen.findByRole("button", { name: "A동 코어 그룹 편집" });
    await asksBeforeDropping(leave, start(), left);
  });

  it("goes on without a question when nothing is left unsaved", async () => {
    show();
    await list();
    // A group opened and left as it was.
    press("A동 코어 편집");
    press("레이어 세션");
    fireEvent.click(await screen.findByRole("button", { name: "1층 레이어 열기" }));
    await within(layerBoard()).findByText("A-WALL");
    press("2층 레이어 열기");
    await within(layerBoard()).findByText("A-DOOR");
    // Moving the view is not arranging the board.
    fireEvent.click(within(screen.getByRole("toolbar", { name: "레이어 보드 보기" })).getByRole("button", { name: "확대" }));
    press("보드와 그룹");
    await list();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps the save dialog open while the save runs, and a saved board is not asked about", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_layer_session_save = () => answer.promise;
    show();
    await tab("레이어 세션");
    await screen.findByText("1층 레이어");
    press("레이어 카드");
    press("새로 저장");
    const dialog = await screen.findByRole("dialog", { name: "새 레이어 세션으로 저장" });
    fireEvent.input(within(dialog).getByLabelText("세션 이름"), { target: { value: "3층" } });
    // A name typed and not saved is asked about too.
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(within(await question()).getByRole("button", { name: "취소" }));
    await noQuestion();
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_layer_session_save")).toHaveLength(1));
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);
    expect(within(dialog).getByRole("button", { name: "취소" }).hasAttribute("disabled")).toBe(true);
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByRole("dialog", { name: "새 레이어 세션으로 저장" })).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull();
    answer.resolve({ ...bridge.callsOf("workshare_layer_session_save")[0], id: "s3" });
    await screen.findByText('"3층" 세션을 저장했습니다.');
    expect(screen.queryByRole("dialog")).toBeNull();
    press("보드와 그룹");
    await list();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("asks about a note's text whose save failed before leaving the board", async () => {
    bridge.handlers.workshare_note_save = () => Promise.reject("메모를 저장하지 못했습니다");
    show();
    await waitFor(() => expect(document.querySelector('[data-card="n1"] textarea')).not.toBeNull());
    const text = document.querySelector('[data-card="n1"] textarea') as HTMLTextAreaElement;
    fireEvent.input(text, { target: { value: "코어 벽 두께 확인" } });
    fireEvent.blur(text);
    expect((await screen.findByRole("alert")).textContent).toBe("메모를 저장하지 못했습니다");
    await asksBeforeDropping(
      () => press("레이어 세션"),
      () => expect((document.querySelector('[data-card="n1"] textarea') as HTMLTextAreaElement).value).toBe("코어 벽 두께 확인"),
      () => screen.findByText("1층 레이어"),
    );
  });
});
