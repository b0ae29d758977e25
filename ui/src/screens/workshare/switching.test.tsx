// Switching projects while the first one's answers are still on their way:
// each answer stays with the project it was asked for.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost, guardUnsaved } from "../../components";
import { deferred, installBridge, type FakeBridge, type Handler } from "../../test/fake-bridge";
import { trySignOut } from "../../test/sign-out";
import { keys } from "../../ipc/keys";
import { invalidate } from "../../ipc/query";
import { openOn } from "../../state/nav";
import WorkshareScreen from ".";

const graphOf = (p: string, title: string) => ({
  models: [{ id: `model-${p}`, versions: [{ id: `${p}-v1`, title, createdAt: "2026-01-01T09:00:00Z" }] }],
});
const graphs: Record<string, unknown> = { pa: graphOf("pa", "A안"), pb: graphOf("pb", "B안") };

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.workshare_projects = () => [
    { id: "pa", name: "판교 오피스" },
    { id: "pb", name: "성수 주택" },
  ];
  bridge.handlers.workshare_storage_quota = () => ({});
  bridge.handlers.workshare_notifications = () => [];
  bridge.handlers.workshare_graph = (a) => graphs[String(a.projectId)];
  bridge.handlers.workshare_thumb_get = () => null;
  bridge.handlers.workshare_comments = () => [];
  bridge.handlers.workshare_shapes = () => [];
  bridge.handlers.workshare_phase_lanes = () => [];
  bridge.handlers.workshare_members = () => ({ members: [], invitations: [] });
  bridge.handlers.auth_state = () => ({ loggedIn: true, id: "u1", email: "kim@example.com" });
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  for (const k of Object.keys(bridge.handlers)) delete bridge.handlers[k];
});

function show() {
  render(
    <>
      <WorkshareScreen />
      <ConfirmHost />
    </>,
  );
}
const project = (name: string) => fireEvent.click(screen.getByRole("button", { name: new RegExp(name) }));
const tab = (name: string) => fireEvent.click(within(screen.getByRole("group", { name: "프로젝트 보기" })).getByRole("button", { name }));
const panel = (name: string) => screen.getByRole("region", { name });
const settle = () => new Promise((r) => setTimeout(r, 20));

describe("a project switch while the graph of the first is on its way", () => {
  it.each([
    {
      what: "its first fetch",
      setUp: (late: Promise<unknown>) => {
        const graph = bridge.handlers.workshare_graph;
        bridge.handlers.workshare_graph = (a) => (a.projectId === "pa" ? late : graph(a));
      },
      startInA: async () => undefined,
    },
    {
      what: "the fetch after an edit",
      setUp: (late: Promise<unknown>) => {
        bridge.handlers.workshare_update_layout = () => late.then(() => null);
      },
      startInA: async () => {
        const card = await screen.findByRole("article", { name: "A안" });
        fireEvent.keyDown(within(card).getByLabelText("A안 옮기기 (화살표 키)"), { key: "ArrowRight" });
        await waitFor(() => expect(bridge.callsOf("workshare_update_layout")).toHaveLength(1));
      },
    },
    {
      what: "a server event",
      setUp: (late: Promise<unknown>) => {
        const graph = bridge.handlers.workshare_graph;
        let asked = 0;
        bridge.handlers.workshare_graph = (a) => (a.projectId === "pa" && asked++ > 0 ? late : graph(a));
        bridge.handlers.workshare_realtime_start = () => null;
        bridge.handlers.workshare_realtime_stop = () => null;
      },
      startInA: async () => {
        await screen.findByRole("article", { name: "A안" });
        bridge.emit("workshare:event", { projectId: "pa" });
        await waitFor(() => expect(bridge.callsOf("workshare_graph").filter((a) => a.projectId === "pa")).toHaveLength(2));
      },
    },
  ])("A's graph after $what never shows in B, and B's edits and comments go out under B", async ({ setUp, startInA }) => {
    const late = deferred<unknown>();
    setUp(late.promise);
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    await startInA();
    project("성수 주택");
    const card = await screen.findByRole("article", { name: "B안" });
    late.resolve(graphs.pa);
    await settle();
    expect(screen.queryByRole("article", { name: "A안" })).toBeNull();
    expect(screen.getByRole("article", { name: "B안" })).toBeTruthy();

    bridge.handlers.workshare_update_layout = () => null;
    bridge.handlers.workshare_comment_create = () => ({ id: "c1" });
    bridge.calls.length = 0;
    fireEvent.keyDown(within(card).getByLabelText("B안 옮기기 (화살표 키)"), { key: "ArrowDown" });
    fireEvent.click(within(card).getByRole("button", { name: "버전 선택: B안" }));
    const comments = screen.getByRole("region", { name: "코멘트" });
    fireEvent.input(within(comments).getByLabelText("새 코멘트"), { target: { value: "창호 확인" } });
    fireEvent.click(within(comments).getByRole("button", { name: "코멘트 남기기" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_comment_create")).toEqual([
        { projectId: "pb", body: "창호 확인", versionId: "pb-v1", anchorKind: "node" },
      ]),
    );
    expect(bridge.callsOf("workshare_update_layout")).toEqual([{ projectId: "pb", versionId: "pb-v1", x: 20, y: 30 }]);
    expect(bridge.callsOf("workshare_graph").every((a) => a.projectId === "pb")).toBe(true);
  });
});

describe("an answer asked for in one project and given after a switch", () => {
  it("an invitation's token shows under its own project only", async () => {
    const sent = deferred<unknown>();
    bridge.handlers.workshare_member_invite = () => sent.promise;
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    tab("멤버");
    const form = await screen.findByRole("form", { name: "초대" });
    fireEvent.input(within(form).getByLabelText("초대할 이메일"), { target: { value: "jung@example.com" } });
    fireEvent.click(within(form).getByRole("button", { name: "초대" }));
    project("성수 주택");
    await waitFor(() => expect(bridge.callsOf("workshare_members").slice(-1)[0]).toEqual({ projectId: "pb" }));
    sent.resolve({ id: "i9", token: "tok_A" });
    await settle();
    expect(screen.queryByText(/tok_A/)).toBeNull();
    project("판교 오피스");
    expect(await screen.findByText("초대 토큰: tok_A")).toBeTruthy();
    expect(screen.getByText(/jung@example.com님에게 초대를 보냈습니다./)).toBeTruthy();
  });

  it.each([
    {
      tab: "질문하기",
      command: "workshare_project_ask",
      start: async () => {
        fireEvent.input(await screen.findByLabelText("프로젝트에 대한 질문"), { target: { value: "코어는 언제 바뀌었나요?" } });
        fireEvent.click(within(panel("질문하기")).getByRole("button", { name: "질문하기" }));
      },
      button: "질문하기",
      running: "답을 기다리는 중…",
      answer: { answer: "지난주에 두 번 바뀌었습니다." },
      shown: "지난주에 두 번 바뀌었습니다.",
    },
    {
      tab: "변경 요약",
      command: "workshare_diff_summary",
      start: async () => fireEvent.click(await within(panel("변경 요약")).findByRole("button", { name: "변경 요약" })),
      button: "변경 요약",
      running: "요약을 만드는 중…",
      answer: { summary: "입면이 바뀌었습니다." },
      shown: "입면이 바뀌었습니다.",
    },
  ])("$tab: A's run is still A's when A is opened again, and its answer lands there", async ({ tab: name, command, start, button, running, answer, shown }) => {
    graphs.pa = {
      models: [{ versions: [{ id: "a1", title: "1안", createdAt: "2026-01-01" }, { id: "a2", title: "2안", createdAt: "2026-01-02" }] }],
    };
    const pending = deferred<unknown>();
    bridge.handlers[command] = (() => pending.promise) as Handler;
    try {
      show();
      await screen.findByRole("button", { name: /판교 오피스/ });
      project("판교 오피스");
      tab(name);
      await start();
      expect(await screen.findByText(running)).toBeTruthy();
      project("성수 주택");
      await waitFor(() => expect(screen.queryByText(running)).toBeNull());
      project("판교 오피스");
      expect(await screen.findByText(running)).toBeTruthy();
      expect(((await within(panel(name)).findByRole("button", { name: button })) as HTMLButtonElement).disabled).toBe(true);
      pending.resolve(answer);
      expect(await screen.findByText(shown)).toBeTruthy();
      expect(bridge.callsOf(command)).toHaveLength(1);
    } finally {
      graphs.pa = graphOf("pa", "A안");
    }
  });
});

describe("an upload dropped on a project's graph", () => {
  it("goes on while another project is open, and shows its outcome when the first is back", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_file_drop = () => answer.promise;
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    await screen.findByRole("article", { name: "A안" });
    bridge.emit("window:file-drop", { paths: ["/home/kim/평면도.dwg"], x: 0, y: 0 });
    expect(await screen.findByRole("article", { name: "드롭한 파일: 평면도.dwg" })).toBeTruthy();
    project("성수 주택");
    await screen.findByRole("article", { name: "B안" });
    expect(screen.queryByRole("article", { name: "드롭한 파일: 평면도.dwg" })).toBeNull();
    answer.resolve({ id: "pa-v2", title: "평면도" });
    await settle();
    project("판교 오피스");
    const card = await screen.findByRole("article", { name: "드롭한 파일: 평면도.dwg" });
    expect(await within(card).findByText("평면도")).toBeTruthy();
    expect(bridge.callsOf("workshare_file_drop")).toMatchObject([{ projectId: "pa", fileName: "평면도.dwg" }]);
  });
});

describe("a native file download", () => {
  it("is still shown under its project when that project is opened again, and reports where it went", async () => {
    graphs.pa = {
      models: [
        {
          versions: [
            { id: "a1", title: "A안", createdAt: "2026-01-01", artifacts: [{ id: "n1", kind: "native_sidecar", fileName: "코어.dwg" }] },
          ],
        },
      ],
    };
    const answer = deferred<unknown>();
    bridge.handlers.workshare_sidecar_download = () => answer.promise;
    try {
      show();
      await screen.findByRole("button", { name: /판교 오피스/ });
      project("판교 오피스");
      fireEvent.click(await screen.findByRole("button", { name: "버전 선택: A안" }));
      fireEvent.click(screen.getByRole("button", { name: "네이티브 파일 내려받기" }));
      expect(await screen.findByRole("progressbar", { name: '"A안" 네이티브 파일 내려받는 중' })).toBeTruthy();
      project("성수 주택");
      await screen.findByRole("article", { name: "B안" });
      expect(screen.queryByRole("progressbar")).toBeNull();
      project("판교 오피스");
      expect(await screen.findByRole("progressbar", { name: '"A안" 네이티브 파일 내려받는 중' })).toBeTruthy();
      answer.resolve({ savedPath: "/home/kim/코어.dwg" });
      expect(await screen.findByText("저장했습니다: /home/kim/코어.dwg")).toBeTruthy();
    } finally {
      graphs.pa = graphOf("pa", "A안");
    }
  });
});

describe("work typed in a project", () => {
  const typeIn = async (label: string, value: string) => fireEvent.input(await screen.findByLabelText(label), { target: { value } });
  it.each([
    {
      what: "a version name",
      prepare: async () => {
        fireEvent.click(await screen.findByRole("button", { name: "버전 이름 바꾸기: A안" }));
        await typeIn("버전 이름", "A안 최종");
      },
      field: "버전 이름",
      leave: () => tab("멤버"),
      left: () => screen.findByRole("form", { name: "초대" }),
    },
    {
      what: "a project name",
      prepare: () => typeIn("프로젝트 이름", "판교 오피스 2"),
      field: "프로젝트 이름",
      leave: () => fireEvent.click(screen.getByRole("button", { name: "내 Workshare 작업" })),
      left: () => waitFor(() => expect(bridge.callsOf("workshare_workspace_ensure")).toEqual([{}])),
    },
    {
      what: "a project name, when another screen opens a project",
      prepare: () => typeIn("프로젝트 이름", "판교 오피스 2"),
      field: "프로젝트 이름",
      leave: () => openOn("workshare", "pb", "성수 주택"),
      left: () => screen.findByRole("article", { name: "B안" }),
    },
  ])("asks before $what is dropped, and keeps it when the user cancels", async ({ prepare, field, leave, left }) => {
    bridge.handlers.workshare_activities = () => [];
    bridge.handlers.workshare_project_create = () => ({ id: "pc", name: "단면 검토" });
    bridge.handlers.workshare_workspace_ensure = () => ({ id: "pb", name: "성수 주택" });
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    await screen.findByRole("article", { name: "A안" });
    await prepare();
    const typed = (screen.getByLabelText(field) as HTMLInputElement).value;
    leave();
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await settle();
    expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe(typed);
    expect(bridge.callsOf("workshare_project_create").length + bridge.callsOf("workshare_workspace_ensure").length).toBe(0);
    leave();
    fireEvent.click(await screen.findByRole("button", { name: "버리기" }));
    await left();
  });
});

describe("an answer for project A given after B was opened", () => {
  it.each([
    {
      what: "a rename",
      start: async () => {
        fireEvent.input(await screen.findByLabelText("프로젝트 이름"), { target: { value: "판교 오피스 2" } });
        fireEvent.click(screen.getByRole("button", { name: "이름 바꾸기" }));
      },
      command: "workshare_project_rename",
      // The typed name is being sent: leaving A asks first.
      asks: true,
      listed: ["판교 오피스 2", "성수 주택"],
    },
    {
      what: "a delete",
      start: async () => {
        fireEvent.click(await screen.findByRole("button", { name: "삭제" }));
        fireEvent.click(within(await screen.findByRole("dialog", { name: "프로젝트 삭제" })).getByRole("button", { name: "삭제" }));
      },
      command: "workshare_project_delete",
      asks: false,
      listed: ["성수 주택"],
    },
  ])("$what refreshes the list and leaves B open with what was typed there", async ({ start, command, asks, listed }) => {
    const answer = deferred<unknown>();
    bridge.handlers[command] = (() => answer.promise) as Handler;
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    await screen.findByRole("article", { name: "A안" });
    await start();
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    project("성수 주택");
    if (asks) fireEvent.click(await screen.findByRole("button", { name: "버리기" }));
    await screen.findByRole("article", { name: "B안" });
    fireEvent.input(within(screen.getByRole("region", { name: "코멘트" })).getByLabelText("새 코멘트"), { target: { value: "창호 확인" } });

    bridge.handlers.workshare_projects = () =>
      listed.map((name) => ({ id: name === "성수 주택" ? "pb" : "pa", name }));
    answer.resolve(null);
    await waitFor(() =>
      expect(within(screen.getByRole("list", { name: "프로젝트" })).getAllByRole("button").map((b) => b.textContent)).toEqual(listed),
    );
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("article", { name: "B안" })).toBeTruthy();
    expect(screen.queryByRole("article", { name: "A안" })).toBeNull();
    expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("성수 주택");
    expect((within(screen.getByRole("region", { name: "코멘트" })).getByLabelText("새 코멘트") as HTMLTextAreaElement).value).toBe("창호 확인");
  });
});

describe("a comment typed or being sent when another project is opened", () => {
  const typeComment = (text: string) => {
    const comments = screen.getByRole("region", { name: "코멘트" });
    fireEvent.input(within(comments).getByLabelText("새 코멘트"), { target: { value: text } });
    fireEvent.click(within(comments).getByRole("button", { name: "코멘트 남기기" }));
  };
  const commentField = () => within(screen.getByRole("region", { name: "코멘트" })).getByLabelText("새 코멘트") as HTMLTextAreaElement;

  it.each([
    { tab: "버전 그래프", field: "새 코멘트", value: "창호 확인" },
    { tab: "질문하기", field: "프로젝트에 대한 질문", value: "코어는 언제 바뀌었나요?" },
    { tab: "멤버", field: "초대할 이메일", value: "jung@example.com" },
  ])("$field: typed and not sent, stays with its project without a question", async ({ tab: name, field, value }) => {
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    await screen.findByRole("article", { name: "A안" });
    tab(name);
    fireEvent.input(await screen.findByLabelText(field), { target: { value } });
    project("성수 주택");
    await waitFor(() => expect(bridge.callsOf("workshare_storage_quota").slice(-1)[0]).toEqual({ projectId: "pb" }));
    await waitFor(() => expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe(""));
    expect(screen.queryByRole("dialog")).toBeNull();
    // A sign-out would drop it with the screen: that asks.
    let signedOut = false;
    void guardUnsaved(() => void (signedOut = true));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await settle();
    expect(signedOut).toBe(false);
    project("판교 오피스");
    await waitFor(() => expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe(value));
  });

  it.each([
    { outcome: "fails", end: (d: ReturnType<typeof deferred<unknown>>) => d.reject("코멘트 작성 실패 (HTTP 500)"), kept: "창호 확인", error: "코멘트 작성 실패 (HTTP 500)" },
    { outcome: "is saved", end: (d: ReturnType<typeof deferred<unknown>>) => d.resolve({ id: "c9" }), kept: "", error: null },
  ])("stays with its project and shows there when it $outcome", async ({ end, kept, error }) => {
    const sent = deferred<unknown>();
    bridge.handlers.workshare_comment_create = () => sent.promise;
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    await screen.findByRole("article", { name: "A안" });
    typeComment("창호 확인");
    await waitFor(() => expect(bridge.callsOf("workshare_comment_create")).toHaveLength(1));
    project("성수 주택");
    await screen.findByRole("article", { name: "B안" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(commentField().value).toBe("");
    end(sent);
    await settle();
    expect(screen.queryByText("코멘트 작성 실패 (HTTP 500)")).toBeNull();
    project("판교 오피스");
    await screen.findByRole("article", { name: "A안" });
    await waitFor(() => expect(commentField().value).toBe(kept));
    if (error) expect(within(screen.getByRole("region", { name: "코멘트" })).getByRole("alert").textContent).toBe(error);
    expect(bridge.callsOf("workshare_comment_create")).toHaveLength(1);
  });
});

describe("a question or an invitation on its way", () => {
  it.each([
    { tab: "질문하기", field: "프로젝트에 대한 질문", value: "코어는 언제 바뀌었나요?", button: "질문하기", command: "workshare_project_ask" },
    { tab: "멤버", field: "초대할 이메일", value: "jung@example.com", button: "초대", command: "workshare_member_invite" },
  ])("$tab: a refusal after a switch shows on its project with the text that was sent", async ({ tab: name, field, value, button, command }) => {
    const pending = deferred<unknown>();
    bridge.handlers[command] = (() => pending.promise) as Handler;
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    tab(name);
    fireEvent.input(await screen.findByLabelText(field), { target: { value } });
    const form = screen.getByLabelText(field).closest("form") as HTMLElement;
    fireEvent.click(within(form).getByRole("button", { name: button }));
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    project("성수 주택");
    await waitFor(() => expect(bridge.callsOf("workshare_storage_quota").slice(-1)[0]).toEqual({ projectId: "pb" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe(""));
    pending.reject("전송 실패 (HTTP 500)");
    await settle();
    expect(screen.queryByText("전송 실패 (HTTP 500)")).toBeNull();
    project("판교 오피스");
    expect(await screen.findByText("전송 실패 (HTTP 500)")).toBeTruthy();
    expect((screen.getByLabelText(field) as HTMLInputElement).value).toBe(value);
  });
});

describe("a draft kept with its project", () => {
  it.each([
    { what: "another tab", away: () => tab("활동"), left: () => screen.findByText("아직 활동이 없습니다."), back: () => tab("멤버") },
    {
      what: "another project",
      away: () => project("성수 주택"),
      left: () => waitFor(() => expect(bridge.callsOf("workshare_members").slice(-1)[0]).toEqual({ projectId: "pb" })),
      back: () => project("판교 오피스"),
    },
  ])("keeps every field of an invitation across $what: it goes out with the role picked", async ({ away, left, back }) => {
    bridge.handlers.workshare_activities = () => [];
    bridge.handlers.workshare_member_invite = () => ({ id: "i9" });
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    tab("멤버");
    const form = await screen.findByRole("form", { name: "초대" });
    fireEvent.input(within(form).getByLabelText("초대할 이메일"), { target: { value: "jung@example.com" } });
    fireEvent.change(within(form).getByLabelText("권한"), { target: { value: "viewer" } });
    away();
    await left();
    back();
    await waitFor(() => expect((screen.getByLabelText("초대할 이메일") as HTMLInputElement).value).toBe("jung@example.com"));
    const again = screen.getByRole("form", { name: "초대" });
    expect((within(again).getByLabelText("권한") as HTMLSelectElement).value).toBe("viewer");
    fireEvent.click(within(again).getByRole("button", { name: "초대" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_member_invite")).toEqual([{ projectId: "pa", email: "jung@example.com", role: "viewer" }]),
    );
  });

  it("keeps a comment's choice not to speak about the selected version across a project switch", async () => {
    bridge.handlers.workshare_comment_create = () => ({ id: "c1" });
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    fireEvent.click(await screen.findByRole("button", { name: "버전 선택: A안" }));
    const comments = () => screen.getByRole("region", { name: "코멘트" });
    fireEvent.click(within(comments()).getByLabelText(/선택한 버전에 남기기: A안/));
    fireEvent.input(within(comments()).getByLabelText("새 코멘트"), { target: { value: "전체 일정 확인" } });
    project("성수 주택");
    await screen.findByRole("article", { name: "B안" });
    project("판교 오피스");
    fireEvent.click(await screen.findByRole("button", { name: "버전 선택: A안" }));
    expect((within(comments()).getByLabelText(/선택한 버전에 남기기: A안/) as HTMLInputElement).checked).toBe(false);
    fireEvent.click(within(comments()).getByRole("button", { name: "코멘트 남기기" }));
    await waitFor(() => expect(bridge.callsOf("workshare_comment_create")).toEqual([{ projectId: "pa", body: "전체 일정 확인" }]));
  });
});

describe("a draft of a project that is gone", () => {
  it.each([
    { button: "삭제", dialog: "프로젝트 삭제", command: "workshare_project_delete" },
    { button: "나가기", dialog: "프로젝트 나가기", command: "workshare_project_leave" },
  ])("goes with it after $button: signing out asks about nothing", async ({ button, dialog, command }) => {
    bridge.handlers[command] = () => null;
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    await screen.findByRole("article", { name: "A안" });
    fireEvent.input(within(panel("코멘트")).getByLabelText("새 코멘트"), { target: { value: "창호 확인" } });
    bridge.handlers.workshare_projects = () => [{ id: "pb", name: "성수 주택" }];
    fireEvent.click(within(screen.getByRole("button", { name: "이름 바꾸기" }).closest(".toolbar") as HTMLElement).getByRole("button", { name: button }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: dialog })).getByRole("button", { name: button }));
    await screen.findByText("프로젝트를 고르거나 새로 만드세요.");
    const { question, signedOut } = await trySignOut(settle);
    expect(question).toBeNull();
    expect(signedOut).toBe(true);
  });

  it("deleted by someone else while another is open: signing out asks about nothing", async () => {
    show();
    await screen.findByRole("button", { name: /판교 오피스/ });
    project("판교 오피스");
    await screen.findByRole("article", { name: "A안" });
    fireEvent.input(within(panel("코멘트")).getByLabelText("새 코멘트"), { target: { value: "창호 확인" } });
    project("성수 주택");
    await screen.findByRole("article", { name: "B안" });
    bridge.handlers.workshare_projects = () => [{ id: "pb", name: "성수 주택" }];
    await act(() => invalidate(keys.workshareProjects));
    await waitFor(() => expect(screen.queryByRole("button", { name: /판교 오피스/ })).toBeNull());
    const { question, signedOut } = await trySignOut(settle);
    expect(question).toBeNull();
    expect(signedOut).toBe(true);
  });
});
