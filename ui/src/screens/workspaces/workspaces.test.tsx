import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { deferred, installBridge, setCadStatus, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import CanvasScreen from "../canvas";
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

/** Waits until `check` holds, and checks it still holds a moment later (while work is on its way). */
async function holds(check: () => void) {
  await waitFor(check);
  await new Promise((r) => setTimeout(r, 20));
  check();
}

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
    await waitFor(() => expect(card.style.left).toBe("40px"));
  });

  it("shows a node's bundle, and the bundle goes with the node", async () => {
    bridge.handlers.local_node_bundle = () => '{"layers":["A-WALL"]}';
    bridge.handlers.local_node_delete = () => null;
    await openWorkspace();
    fireEvent.click(screen.getByRole("button", { name: "번들 보기" }));
    expect((await screen.findByText(/벽체 · \d+ 바이트/)).textContent).toContain('{"layers":["A-WALL"]}');
    bridge.handlers.local_workspace_nodes = () => [];
    fireEvent.click(screen.getByRole("article", { name: "벽체" }).querySelector(".btn-danger")!);
    fireEvent.click((await screen.findByRole("dialog", { name: "노드 삭제" })).querySelector(".btn-danger")!);
    await screen.findByText("아직 노드가 없습니다. CAD에서 객체를 선택하고 받아 오세요.");
    await settled();
    expect(screen.queryByText(/벽체 · \d+ 바이트/)).toBeNull();
  });

  it("says the list failed to load, and no longer that it loads", async () => {
    bridge.handlers.local_workspaces_list = () => Promise.reject("작업공간 목록을 읽지 못했습니다");
    render(<WorkspacesScreen />);
    expect((await screen.findByRole("alert")).textContent).toBe("작업공간 목록을 읽지 못했습니다");
    await settled();
    expect(screen.queryByText("불러오는 중…")).toBeNull();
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

describe("switching workspaces while a long command runs", () => {
  const wsB = { id: "w2", name: "2층 평면", createdAt: "2025-01-01T00:00:00Z", updatedAt: "2025-01-03T00:00:00Z" };
  const nodeB = { ...node, id: "n2", workspaceId: "w2", title: "기둥" };
  beforeEach(() => {
    bridge.handlers.local_workspaces_list = () => [ws, wsB];
    bridge.handlers.local_workspace_nodes = (a) => (a.workspaceId === "w2" ? [nodeB] : [node]);
    bridge.handlers.local_node_delete = () => null;
    bridge.handlers.local_workspace_send = () => null;
  });

  const received = { ...node, id: "n3", title: "창호" };
  const migrated = { project: { id: "p9", name: "1층 평면" }, migratedCount: 1, failedCount: 0, totalCount: 1, errors: [] };
  it.each([
    {
      button: "CAD 선택 받기",
      command: "local_workspace_receive",
      running: "AutoCAD에서 선택한 객체를 받는 중…",
      answer: received,
      result: '"창호" 노드를 받았습니다.',
    },
    {
      button: "클라우드로 올리기",
      command: "local_workspace_migrate",
      running: "클라우드로 올리는 중… (노드 1개)",
      answer: migrated,
      result: "클라우드 프로젝트 1층 평면: 1/1개 완료",
    },
  ])("$button in A, then B: B's nodes load and are the ones acted on; A keeps its run", async ({ button, command, running, answer, result }) => {
    const pending = deferred<unknown>();
    bridge.handlers[command] = () => pending.promise;
    await openWorkspace();
    fireEvent.click(screen.getByRole("button", { name: button }));
    if (command === "local_workspace_migrate") fireEvent.click(await screen.findByRole("button", { name: "올리기" }));
    expect(await screen.findByText(running)).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: /2층 평면/ }));
    const card = await screen.findByRole("article", { name: "기둥" });
    expect(screen.queryByRole("article", { name: "벽체" })).toBeNull();
    expect((screen.getByLabelText("작업공간 이름") as HTMLInputElement).value).toBe("2층 평면");
    expect(screen.queryByText(running)).toBeNull();
    fireEvent.click(within(card).getByRole("button", { name: "CAD로 보내기" }));
    await waitFor(() => expect(bridge.callsOf("local_workspace_send")).toEqual([{ platform: "autocad", nodeId: "n2" }]));
    fireEvent.click(within(card).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "노드 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("local_node_delete")).toEqual([{ id: "n2" }]));

    // A's answer stays with A: nothing of it under B, all of it back in A.
    pending.resolve(answer);
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByText(result)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /1층 평면/ }));
    expect(await screen.findByText(result)).toBeTruthy();
    expect(await screen.findByRole("article", { name: "벽체" })).toBeTruthy();
  });

  it("A's rename answered while B is open refreshes the list and leaves B open with what was typed", async () => {
    const renamed = deferred<unknown>();
    bridge.handlers.local_workspace_rename = () => renamed.promise;
    await openWorkspace();
    fireEvent.input(screen.getByLabelText("작업공간 이름"), { target: { value: "1층 평면 최종" } });
    fireEvent.click(screen.getByRole("button", { name: "이름 바꾸기" }));
    await waitFor(() => expect(bridge.callsOf("local_workspace_rename")).toEqual([{ id: "w1", name: "1층 평면 최종" }]));
    fireEvent.click(screen.getByRole("button", { name: /2층 평면/ }));
    fireEvent.click(await screen.findByRole("button", { name: "버리기" }));
    await screen.findByRole("article", { name: "기둥" });
    fireEvent.input(screen.getByLabelText("노드 이름"), { target: { value: "외벽" } });
    bridge.handlers.local_workspaces_list = () => [{ ...ws, name: "1층 평면 최종" }, wsB];
    renamed.resolve(null);
    expect(await screen.findByRole("button", { name: /1층 평면 최종/ })).toBeTruthy();
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByRole("article", { name: "기둥" })).toBeTruthy();
    expect((screen.getByLabelText("작업공간 이름") as HTMLInputElement).value).toBe("2층 평면");
    expect((screen.getByLabelText("노드 이름") as HTMLInputElement).value).toBe("외벽");
  });

  it("shows A's run still going when A is chosen again, with A's buttons off", async () => {
    const pending = deferred<unknown>();
    bridge.handlers.local_workspace_receive = () => pending.promise;
    await openWorkspace();
    fireEvent.click(screen.getByRole("button", { name: "CAD 선택 받기" }));
    fireEvent.click(screen.getByRole("button", { name: /2층 평면/ }));
    await screen.findByRole("article", { name: "기둥" });
    fireEvent.click(screen.getByRole("button", { name: /1층 평면/ }));
    expect(await screen.findByText("AutoCAD에서 선택한 객체를 받는 중…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "CAD 선택 받기" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "CAD 선택 받기" }));
    bridge.handlers.local_workspace_nodes = (a) => (a.workspaceId === "w2" ? [nodeB] : [node, received]);
    pending.resolve(received);
    expect(await screen.findByText('"창호" 노드를 받았습니다.')).toBeTruthy();
    expect(await screen.findByRole("article", { name: "창호" })).toBeTruthy();
    expect(bridge.callsOf("local_workspace_receive")).toHaveLength(1);
  });

  it.each([
    { field: "작업공간 이름", leave: () => fireEvent.click(screen.getByRole("button", { name: /2층 평면/ })), shown: "2층 평면" },
    {
      field: "노드 이름",
      leave: () => {
        fireEvent.input(screen.getByLabelText("새 작업공간 이름"), { target: { value: "3층" } });
        fireEvent.click(screen.getByRole("button", { name: "만들기" }));
      },
      shown: "3층",
    },
  ])("asks before what is typed in $field is dropped", async ({ field, leave, shown }) => {
    bridge.handlers.local_workspace_create = () => {
      const made = { ...wsB, id: "w3", name: "3층" };
      bridge.handlers.local_workspaces_list = () => [ws, wsB, made];
      bridge.handlers.local_workspace_nodes = () => [];
      return made;
    };
    await openWorkspace();
    fireEvent.input(screen.getByLabelText(field), { target: { value: "고친 이름" } });
    leave();
    fireEvent.click(await screen.findByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe("고친 이름");
    expect(bridge.callsOf("local_workspace_create")).toEqual([]);
    leave();
    fireEvent.click(await screen.findByRole("button", { name: "버리기" }));
    await waitFor(() => expect((screen.getByLabelText("작업공간 이름") as HTMLInputElement).value).toBe(shown));
  });
});

describe("changes of a workspace, each of its own item", () => {
  it("a node moved while 'CAD 선택 받기' runs is saved at once, not held behind it", async () => {
    const pending = deferred<unknown>();
    bridge.handlers.local_workspace_receive = () => pending.promise;
    bridge.handlers.local_node_update_position = () => null;
    await openWorkspace();
    fireEvent.click(screen.getByRole("button", { name: "CAD 선택 받기" }));
    await screen.findByText("AutoCAD에서 선택한 객체를 받는 중…");
    const card = screen.getByRole("article", { name: "벽체" });
    bridge.handlers.local_workspace_nodes = () => [{ ...node, posX: 50 }];
    fireEvent.keyDown(screen.getByLabelText("벽체 옮기기 (화살표 키)"), { key: "ArrowRight" });
    await holds(() => expect(card.style.left).toBe("50px"));
    await waitFor(() => expect(bridge.callsOf("local_node_update_position")).toEqual([{ id: "n1", x: 50, y: 40 }]));
    expect(screen.getByText("AutoCAD에서 선택한 객체를 받는 중…")).toBeTruthy();
    bridge.handlers.local_workspace_nodes = () => [{ ...node, posX: 50 }, { ...node, id: "n3", title: "창호" }];
    pending.resolve({ ...node, id: "n3", title: "창호" });
    expect(await screen.findByRole("article", { name: "창호" })).toBeTruthy();
    await settled();
    expect(screen.getByRole("article", { name: "벽체" }).style.left).toBe("50px");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("a new workspace", () => {
  const made = { id: "w3", name: "3층", createdAt: "2025-01-01T00:00:00Z", updatedAt: "2025-01-04T00:00:00Z" };
  const wsB = { id: "w2", name: "2층 평면", createdAt: "2025-01-01T00:00:00Z", updatedAt: "2025-01-03T00:00:00Z" };
  it.each([
    { meanwhile: "nothing", typed: null, opened: "3층", field: "" },
    { meanwhile: "a next name typed", typed: "4층", opened: "3층", field: "4층" },
    { meanwhile: "another workspace opened", typed: null, open: "2층 평면", opened: "2층 평면", field: "" },
  ])("is listed and opened once made ($meanwhile); only the name sent is cleared", async ({ typed, open, opened, field }) => {
    const answer = deferred<unknown>();
    bridge.handlers.local_workspaces_list = () => [ws, wsB];
    bridge.handlers.local_workspace_nodes = () => [];
    bridge.handlers.local_workspace_create = () => answer.promise;
    render(<WorkspacesScreen />);
    await screen.findByRole("button", { name: /1층 평면/ });
    const name = screen.getByLabelText("새 작업공간 이름") as HTMLInputElement;
    fireEvent.input(name, { target: { value: "3층" } });
    fireEvent.click(screen.getByRole("button", { name: "만들기" }));
    await waitFor(() => expect(bridge.callsOf("local_workspace_create")).toEqual([{ name: "3층" }]));
    if (typed) fireEvent.input(name, { target: { value: typed } });
    if (open) fireEvent.click(screen.getByRole("button", { name: new RegExp(open) }));
    bridge.handlers.local_workspaces_list = () => [ws, wsB, made];
    answer.resolve(made);
    expect(await screen.findByRole("button", { name: /3층/ })).toBeTruthy();
    await waitFor(() => expect((screen.getByLabelText("작업공간 이름") as HTMLInputElement).value).toBe(opened));
    await settled();
    expect((screen.getByLabelText("작업공간 이름") as HTMLInputElement).value).toBe(opened);
    expect(name.value).toBe(field);
  });

  it("opens what was made even when the list then fails to load, and says the list failed", async () => {
    bridge.handlers.local_workspace_nodes = () => [];
    bridge.handlers.local_workspace_create = () => {
      bridge.handlers.local_workspaces_list = () => Promise.reject("목록을 읽지 못했습니다");
      return made;
    };
    render(<WorkspacesScreen />);
    await screen.findByRole("button", { name: /1층 평면/ });
    fireEvent.input(screen.getByLabelText("새 작업공간 이름"), { target: { value: "3층" } });
    fireEvent.click(screen.getByRole("button", { name: "만들기" }));
    expect((await screen.findByRole("alert")).textContent).toBe("목록을 읽지 못했습니다");
    await waitFor(() => expect((screen.getByLabelText("작업공간 이름") as HTMLInputElement).value).toBe("3층"));
  });
});

describe("a workspace uploaded to the cloud", () => {
  it("shows its new project in the canvas's project chooser without a refresh", async () => {
    let projects = [{ id: "p1", name: "판교 오피스" }];
    bridge.handlers.workshare_projects = () => ({ items: projects });
    bridge.handlers.workshare_groups_list = () => [];
    bridge.handlers.workshare_notes_list = () => [];
    bridge.handlers.auth_state = () => ({ loggedIn: true, id: "u1" });
    bridge.handlers.workshare_realtime_start = () => null;
    bridge.handlers.workshare_realtime_stop = () => null;
    bridge.handlers.local_workspace_migrate = () => {
      projects = [...projects, { id: "p9", name: "1층 평면" }];
      return { project: { id: "p9", name: "1층 평면" }, migratedCount: 1, failedCount: 0, totalCount: 1, errors: [] };
    };
    // Screens once visited stay mounted.
    render(
      <>
        <CanvasScreen />
        <WorkspacesScreen />
        <ConfirmHost />
      </>,
    );
    const chooser = screen.getByLabelText("프로젝트") as HTMLSelectElement;
    await waitFor(() => expect(Array.from(chooser.options).map((o) => o.text)).toEqual(["판교 오피스"]));
    fireEvent.click(await screen.findByRole("button", { name: /1층 평면/ }));
    fireEvent.click(await screen.findByRole("button", { name: "클라우드로 올리기" }));
    fireEvent.click(await screen.findByRole("button", { name: "올리기" }));
    await screen.findByText("클라우드 프로젝트 1층 평면: 1/1개 완료");
    await waitFor(() => expect(Array.from(chooser.options).map((o) => o.text)).toEqual(["판교 오피스", "1층 평면"]));
  });
});

describe("the CAD document chosen", () => {
  afterEach(() => {
    bridge.handlers.cad_get_status = () => ({});
  });
  it("belongs to its program: another program's receive does not name it", async () => {
    const doc = (clientId: string) => ({ clientId, documentName: `${clientId}.dwg` });
    await setCadStatus(bridge, {
      autocad: { connected: true, connections: [doc("a1"), doc("a2")] },
      rhino: { connected: true, connections: [doc("r1"), doc("r2")] },
    });
    bridge.handlers.local_workspace_receive = () => ({ ...node, id: "n3", title: "창호" });
    await openWorkspace();
    fireEvent.change(screen.getByLabelText("연결된 문서"), { target: { value: "a2" } });
    fireEvent.change(screen.getByLabelText("CAD 프로그램"), { target: { value: "rhino" } });
    fireEvent.click(screen.getByRole("button", { name: "CAD 선택 받기" }));
    await waitFor(() => expect(bridge.callsOf("local_workspace_receive")).toHaveLength(1));
    expect(bridge.callsOf("local_workspace_receive")[0]).toEqual({ platform: "rhino", workspaceId: "w1" });
    fireEvent.change(screen.getByLabelText("CAD 프로그램"), { target: { value: "autocad" } });
    expect((screen.getByLabelText("연결된 문서") as HTMLSelectElement).value).toBe("a2");
  });
});

describe("a new local workspace", () => {
  it("pressed twice before the page redraws is made once", async () => {
    const made = deferred<unknown>();
    bridge.handlers.local_workspaces_list = () => [];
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

describe("a refused change of a workspace", () => {
  it("stays shown with its node while another node is moved, until it is closed", async () => {
    const wall = { ...node, id: "n2", title: "창호", posX: 400 };
    bridge.handlers.local_workspace_nodes = () => [node, wall];
    bridge.handlers.local_node_update_position = (a) => (a.id === "n1" ? Promise.reject("노드를 찾을 수 없습니다") : null);
    render(<WorkspacesScreen />);
    fireEvent.click(await screen.findByRole("button", { name: /1층 평면/ }));
    fireEvent.keyDown(await screen.findByLabelText("벽체 옮기기 (화살표 키)"), { key: "ArrowRight" });
    await screen.findByText("노드를 찾을 수 없습니다");
    fireEvent.keyDown(screen.getByLabelText("창호 옮기기 (화살표 키)"), { key: "ArrowRight" });
    await waitFor(() => expect(bridge.callsOf("local_node_update_position")).toHaveLength(2));
    await settled();
    const line = screen.getByText("노드를 찾을 수 없습니다").parentElement!;
    expect(line.textContent).toContain("벽체");
    fireEvent.click(within(line).getByRole("button", { name: "오류 닫기" }));
    await waitFor(() => expect(screen.queryByText("노드를 찾을 수 없습니다")).toBeNull());
  });
});

describe("a double press", () => {
  it.each([
    { what: "CAD 선택 받기", command: "local_workspace_receive", press: () => screen.getByRole("button", { name: "CAD 선택 받기" }) },
    {
      what: "a node's CAD로 보내기",
      command: "local_workspace_send",
      press: () => within(screen.getByRole("article", { name: "벽체" })).getByRole("button", { name: "CAD로 보내기" }),
    },
    {
      what: "the workspace rename",
      command: "local_workspace_rename",
      press: () => {
        fireEvent.input(screen.getByLabelText("작업공간 이름"), { target: { value: "1층 평면 최종" } });
        return screen.getByRole("button", { name: "이름 바꾸기" });
      },
    },
  ])("on $what before the page redraws sends once", async ({ command, press }) => {
    const answer = deferred<unknown>();
    bridge.handlers[command] = () => answer.promise;
    await openWorkspace();
    const button = press();
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    answer.resolve(command === "local_workspace_receive" ? { ...node, id: "n3", title: "창호" } : null);
    await settled();
    expect(bridge.callsOf(command)).toHaveLength(1);
  });
});
