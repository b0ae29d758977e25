import { useSignal } from "@preact/signals";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { useMemo } from "preact/hooks";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, queryClient } from "../../ipc/query";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { auth } from "../../state/auth";
import { GraphView } from "./GraphView";
import { DiffSummaryPanel } from "./SharingPanels";
import { layoutGraph } from "./graph";
import { readLanes, readShapes } from "./annotations";
import { readComments, threads } from "./comments";
import { WorkshareStoreProvider, workshareStore } from "./store";

const graph = {
  models: [
    {
      versions: [
        { id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z" },
        { id: "v2", title: "수정안", createdAt: "2025-01-02T00:00:00Z", parentVersionId: "v1", metadata: { parentNodeIds: ["v0"] } },
        { id: "v3", title: "검토본", createdAt: "2025-01-03T00:00:00Z", position: { x: 900, y: 40 } },
      ],
    },
  ],
};

const u1 = { loggedIn: true, id: "u1", email: "kim@example.com", name: "김철수", role: null, avatarUrl: null };
let bridge: FakeBridge;
let comments: unknown[];
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  comments = [
    { id: "c1", body: "벽 두께 확인", author: { name: "김철수" }, resolved: false, versionId: "v1" },
    { id: "c2", body: "확인했습니다", parentCommentId: "c1", resolved: true },
  ];
  bridge.handlers.workshare_graph = () => graph;
  bridge.handlers.workshare_thumb_get = () => null;
  bridge.handlers.workshare_comments = () => comments;
  bridge.handlers.workshare_shapes = () => [
    { id: "s1", kind: "text", x: 10, y: 20, width: 150, height: 60, body: "구조 검토", color: "" },
    { id: "s2", kind: "arrow", x: 0, y: 0, x2: 100, y2: 50 },
  ];
  bridge.handlers.workshare_phase_lanes = () => ({ items: [{ id: "l2", name: "실시", order: 2 }, { id: "l1", name: "기본", order: 1 }] });
  bridge.handlers.auth_state = () => ({ loggedIn: true, id: "u1", email: "kim@example.com" });
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

function show() {
  render(
    <>
      <GraphView projectId="p1" />
      <ConfirmHost />
    </>,
  );
}

describe("version graph edits", () => {
  it("keeps a saved card position and lays out the rest", () => {
    const at = Object.fromEntries(layoutGraph(graph).placed.map((p) => [p.node.id, [p.x, p.y]]));
    expect(at.v3).toEqual([900, 40]);
    expect(at.v2[0]).toBeGreaterThan(at.v1[0]);
  });

  it("saves a moved card's position, and puts it back when the save fails", async () => {
    bridge.handlers.workshare_update_layout = () => null;
    show();
    const card = await screen.findByRole("article", { name: "초안" });
    fireEvent.keyDown(within(card).getByLabelText("초안 옮기기 (화살표 키)"), { key: "ArrowRight" });
    await waitFor(() => expect(bridge.callsOf("workshare_update_layout")).toEqual([{ projectId: "p1", versionId: "v1", x: 30, y: 20 }]));
    bridge.handlers.workshare_update_layout = () => Promise.reject("배치 저장 실패 (HTTP 403)");
    fireEvent.keyDown(within(card).getByLabelText("초안 옮기기 (화살표 키)"), { key: "ArrowDown" });
    expect((await screen.findByText("배치 저장 실패 (HTTP 403)")).getAttribute("role")).toBe("alert");
    await waitFor(() => expect(card.style.top).toBe("20px"));
  });

  it("renames a version and shows the core's refusal as it came", async () => {
    bridge.handlers.workshare_update_version = () => Promise.reject("노드 이름을 입력하세요");
    show();
    fireEvent.click(await screen.findByRole("button", { name: "버전 이름 바꾸기: 수정안" }));
    fireEvent.input(screen.getByLabelText("버전 이름"), { target: { value: "  " } });
    fireEvent.click(screen.getByRole("button", { name: "저장" }));
    expect(await screen.findByText("노드 이름을 입력하세요")).toBeTruthy();
    bridge.handlers.workshare_update_version = () => ({ id: "v2" });
    fireEvent.input(screen.getByLabelText("버전 이름"), { target: { value: "최종안" } });
    fireEvent.click(screen.getByRole("button", { name: "저장" }));
    await waitFor(() => expect(screen.queryByLabelText("버전 이름")).toBeNull());
    expect(bridge.callsOf("workshare_update_version")).toEqual([
      { projectId: "p1", versionId: "v2", title: "  " },
      { projectId: "p1", versionId: "v2", title: "최종안" },
    ]);
    // Read again after the refused title (what the core holds) and after the saved one.
    expect(bridge.callsOf("workshare_graph")).toHaveLength(3);
  });

  it("asks before renaming another version drops a title typed for the first", async () => {
    show();
    fireEvent.click(await screen.findByRole("button", { name: "버전 이름 바꾸기: 수정안" }));
    fireEvent.input(screen.getByLabelText("버전 이름"), { target: { value: "수정안 2차" } });
    fireEvent.click(screen.getByRole("button", { name: "버전 이름 바꾸기: 초안" }));
    const question = await screen.findByRole("dialog", { name: "저장하지 않은 내용" });
    fireEvent.click(within(question).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((screen.getByLabelText("버전 이름") as HTMLInputElement).value).toBe("수정안 2차");
    fireEvent.click(screen.getByRole("button", { name: "버전 이름 바꾸기: 초안" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect((screen.getByLabelText("버전 이름") as HTMLInputElement).value).toBe("초안"));
    // Nothing typed yet: the next card's rename opens at once.
    fireEvent.click(screen.getByRole("button", { name: "버전 이름 바꾸기: 검토본" }));
    await waitFor(() => expect((screen.getByLabelText("버전 이름") as HTMLInputElement).value).toBe("검토본"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("links a version to a parent and cuts its parents", async () => {
    bridge.handlers.workshare_update_parents = () => null;
    show();
    fireEvent.click(await screen.findByRole("button", { name: "부모 연결: 수정안" }));
    const target = screen.getByRole("article", { name: "검토본" });
    fireEvent.click(within(target).getByRole("button", { name: "여기에 연결" }));
    // A version's links change one at a time: the cut is pressed once the link is in.
    await waitFor(() => expect(bridge.callsOf("workshare_update_parents")).toHaveLength(1));
    await settled();
    fireEvent.click(await screen.findByRole("button", { name: "부모 연결 해제: 수정안" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_update_parents")).toEqual([
        { projectId: "p1", versionId: "v2", parentNodeIds: ["v0", "v3"] },
        { projectId: "p1", versionId: "v2", clearParentVersionId: true, parentNodeIds: [] },
      ]),
    );
    expect(screen.queryByRole("button", { name: "부모 연결 해제: 초안" })).toBeNull();
  });
});

/** One turn of the event loop: every answer already given lands. */
const turn = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
/** Whether a change waits behind another of its project. */
const queued = () => queryClient.getMutationCache().getAll().some((m) => m.state.isPaused);

describe("edits answered late", () => {
  it.each([
    { what: "a version card", card: "초안", command: "workshare_update_layout" },
    { what: "a text shape", card: "텍스트 도형: 구조 검토", command: "workshare_shape_update" },
  ])("three nudges of $what while its saves are on their way end three steps on, saved in order", async ({ card, command }) => {
    // What the back end keeps; each save lands when the test lets it.
    const at = { v1: 100, s1: 100 };
    bridge.handlers.workshare_graph = () => ({
      models: [{ versions: [{ id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z", position: { x: at.v1, y: 40 } }] }],
    });
    bridge.handlers.workshare_shapes = () => [{ id: "s1", kind: "text", x: at.s1, y: 400, width: 150, height: 60, body: "구조 검토", color: "" }];
    const held: (() => void)[] = [];
    let holding = true;
    bridge.handlers[command] = (a) => {
      const save = () => void (at[String(a.versionId ?? a.shapeId) as "v1" | "s1"] = Number(a.x));
      if (!holding) return save();
      const d = deferred<null>();
      held.push(() => (save(), d.resolve(null)));
      return d.promise;
    };
    show();
    const el = await screen.findByRole("article", { name: card });
    const press = () => fireEvent.keyDown(within(el).getByLabelText(`${card} 옮기기 (화살표 키)`), { key: "ArrowRight" });
    press();
    press();
    await waitFor(() => expect(held.length).toBeGreaterThan(0));
    await turn();
    // The second waits for the first.
    expect(bridge.callsOf(command)).toHaveLength(1);
    held.shift()!();
    await turn();
    press();
    holding = false;
    for (const h of held.splice(0)) h();
    await settled();
    expect(bridge.callsOf(command).map((a) => a.x)).toEqual([110, 120, 130]);
    expect(at).toMatchObject(command === "workshare_update_layout" ? { v1: 130 } : { s1: 130 });
    expect(el.style.left).toBe("130px");
  });

  it("a card stands where the project last put it: another member's move shows, a refused nudge goes back", async () => {
    const at = { x: 100 };
    bridge.handlers.workshare_graph = () => ({
      models: [{ versions: [{ id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z", position: { x: at.x, y: 40 } }] }],
    });
    bridge.handlers.workshare_update_layout = (a) => void (at.x = Number(a.x));
    show();
    const el = await screen.findByRole("article", { name: "초안" });
    const press = () => fireEvent.keyDown(within(el).getByLabelText("초안 옮기기 (화살표 키)"), { key: "ArrowRight" });
    press();
    await settled();
    expect(el.style.left).toBe("110px");
    // Another member puts it back where it first stood.
    at.x = 100;
    await act(() => invalidate(keys.workshareGraph("p1")));
    await settled();
    expect(el.style.left).toBe("100px");
    bridge.handlers.workshare_update_layout = () => Promise.reject("배치 저장 실패 (HTTP 409)");
    press();
    await settled();
    expect(bridge.callsOf("workshare_update_layout").map((a) => a.x)).toEqual([110, 110]);
    expect(screen.getByRole("alert").textContent).toBe("배치 저장 실패 (HTTP 409)");
    expect(el.style.left).toBe("100px");
  });

  it("many moves of a card keep only what a refusal needs in the cache", async () => {
    bridge.handlers.workshare_update_layout = () => null;
    show();
    const el = await screen.findByRole("article", { name: "초안" });
    const press = () => fireEvent.keyDown(within(el).getByLabelText("초안 옮기기 (화살표 키)"), { key: "ArrowRight" });
    bridge.handlers.workshare_update_layout = () => Promise.reject("배치 저장 실패 (HTTP 409)");
    press();
    await settled();
    expect(screen.getByRole("alert").textContent).toBe("배치 저장 실패 (HTTP 409)");
    bridge.handlers.workshare_update_layout = () => null;
    for (let i = 0; i < 30; i++) {
      press();
      await settled();
    }
    expect(screen.queryByRole("alert")).toBeNull();
    expect(queryClient.getMutationCache().findAll({ mutationKey: ["workshare", "edit", "p1"] }).length).toBeLessThanOrEqual(2);
  });

  it("a card moved while its save is on its way stays put when the change summary is opened", async () => {
    bridge.handlers.workshare_graph = () => ({
      models: [{ versions: [{ id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z", position: { x: 100, y: 40 } }] }],
    });
    const save = deferred<null>();
    bridge.handlers.workshare_update_layout = () => save.promise;
    render(<GraphView projectId="p1" />);
    const el = await screen.findByRole("article", { name: "초안" });
    fireEvent.keyDown(within(el).getByLabelText("초안 옮기기 (화살표 키)"), { key: "ArrowRight" });
    await waitFor(() => expect(bridge.callsOf("workshare_update_layout")).toHaveLength(1));
    // The summary reads the project's graph as it opens, before the move lands.
    render(<DiffSummaryPanel projectId="p1" />);
    await waitFor(() => expect(bridge.callsOf("workshare_graph")).toHaveLength(2));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(el.style.left).toBe("110px");
    save.resolve(null);
    await settled();
  });

  it("a move's reading answered after a rename's never brings back the old title", async () => {
    const kept = { x: 900, title: "수정안" };
    let holding = false;
    const held: (() => void)[] = [];
    bridge.handlers.workshare_graph = () => {
      // The graph as the back end had it when asked.
      const doc = {
        models: [
          {
            versions: [
              { id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z", position: { x: kept.x, y: 40 } },
              { id: "v2", title: kept.title, createdAt: "2025-01-02T00:00:00Z", position: { x: 400, y: 40 } },
            ],
          },
        ],
      };
      if (!holding) return doc;
      const d = deferred<unknown>();
      held.push(() => d.resolve(doc));
      return d.promise;
    };
    bridge.handlers.workshare_update_layout = (a) => void (kept.x = Number(a.x));
    bridge.handlers.workshare_update_version = (a) => void (kept.title = String(a.title));
    show();
    const a = await screen.findByRole("article", { name: "초안" });
    holding = true;
    fireEvent.keyDown(within(a).getByLabelText("초안 옮기기 (화살표 키)"), { key: "ArrowRight" });
    // The move saved, its reading on its way.
    await waitFor(() => expect(held).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "버전 이름 바꾸기: 수정안" }));
    fireEvent.input(screen.getByLabelText("버전 이름"), { target: { value: "수정안 최종" } });
    fireEvent.click(screen.getByRole("button", { name: "저장" }));
    // Both readings asked, or the rename waiting its turn.
    await waitFor(() => expect(held.length === 2 || queued()).toBe(true));
    holding = false;
    // The move's reading is the slower one: it lands last.
    while (held.length) {
      held.pop()!();
      await turn();
    }
    await settled();
    expect(screen.getByRole("article", { name: "수정안 최종" })).toBeTruthy();
    expect(screen.queryByRole("article", { name: "수정안" })).toBeNull();
    expect(a.style.left).toBe("910px");
  });
});

describe("comments panel", () => {
  it("reads threads from any list shape", () => {
    expect(readComments({ items: comments }).map((c) => c.id)).toEqual(["c1", "c2"]);
    expect(readComments({ comments: [{ id: 3 }, "x"] })).toEqual([]);
    const t = threads(readComments(comments));
    expect(t.map((x) => [x.comment.id, x.replies.map((r) => r.id)])).toEqual([["c1", ["c2"]]]);
  });

  it("writes on the chosen version, replies, toggles resolved and deletes once confirmed", async () => {
    bridge.handlers.workshare_comment_create = () => ({ id: "c9" });
    bridge.handlers.workshare_comment_resolve = () => null;
    bridge.handlers.workshare_comment_delete = () => null;
    show();
    const panel = await screen.findByRole("region", { name: "코멘트" });
    await within(panel).findByText("벽 두께 확인");
    fireEvent.click(screen.getByRole("button", { name: "버전 선택: 초안" }));
    expect(within(panel).getByText(/선택한 버전에 남기기: 초안/)).toBeTruthy();
    fireEvent.input(within(panel).getByLabelText("새 코멘트"), { target: { value: "창호 위치" } });
    fireEvent.click(within(panel).getByRole("button", { name: "코멘트 남기기" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_comment_create")).toEqual([
        { projectId: "p1", body: "창호 위치", versionId: "v1", anchorKind: "node" },
      ]),
    );

    fireEvent.click(within(panel).getByRole("button", { name: "답글" }));
    fireEvent.input(within(panel).getByLabelText("새 코멘트"), { target: { value: "네" } });
    fireEvent.click(within(panel).getByRole("button", { name: "코멘트 남기기" }));
    await waitFor(() => expect(bridge.callsOf("workshare_comment_create")[1]).toEqual({ projectId: "p1", body: "네", parentCommentId: "c1" }));

    const boxes = within(panel).getAllByRole("checkbox", { name: "해결됨" });
    fireEvent.click(boxes[1]);
    await waitFor(() =>
      expect(bridge.callsOf("workshare_comment_resolve")).toEqual([{ projectId: "p1", commentId: "c2", resolved: false }]),
    );

    fireEvent.click(within(panel).getByRole("button", { name: /코멘트 삭제: 벽 두께/ }));
    fireEvent.click(await screen.findByRole("button", { name: "취소" }));
    expect(bridge.callsOf("workshare_comment_delete")).toEqual([]);
    fireEvent.click(within(panel).getByRole("button", { name: /코멘트 삭제: 벽 두께/ }));
    const box = await screen.findByRole("dialog", { name: "코멘트 삭제" });
    fireEvent.click(within(box).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("workshare_comment_delete")).toEqual([{ projectId: "p1", commentId: "c1" }]));
  });

  it("keeps the version a comment is typed for with its text when the graph is left and shown again", async () => {
    bridge.handlers.workshare_comment_create = () => ({ id: "c9" });
    function Tabs() {
      const graph = useSignal(true);
      return (
        <WorkshareStoreProvider value={useMemo(workshareStore, [])}>
          <button onClick={() => (graph.value = !graph.value)}>{graph.value ? "활동" : "버전 그래프"}</button>
          {graph.value ? <GraphView projectId="p1" /> : <p>활동 목록</p>}
        </WorkshareStoreProvider>
      );
    }
    render(<Tabs />);
    fireEvent.click(await screen.findByRole("button", { name: "버전 선택: 초안" }));
    const typed = screen.getByRole("region", { name: "코멘트" });
    fireEvent.input(within(typed).getByLabelText("새 코멘트"), { target: { value: "창호 위치" } });
    fireEvent.click(screen.getByRole("button", { name: "활동" }));
    fireEvent.click(await screen.findByRole("button", { name: "버전 그래프" }));
    const panel = await screen.findByRole("region", { name: "코멘트" });
    expect((within(panel).getByLabelText("새 코멘트") as HTMLInputElement).value).toBe("창호 위치");
    expect(await within(panel).findByText(/선택한 버전에 남기기: 초안/)).toBeTruthy();
    fireEvent.click(within(panel).getByRole("button", { name: "코멘트 남기기" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_comment_create")).toEqual([{ projectId: "p1", body: "창호 위치", versionId: "v1", anchorKind: "node" }]),
    );
  });

  it("shows a refusal as the core returned it", async () => {
    bridge.handlers.workshare_comment_create = () => Promise.reject("코멘트는 1~2000자여야 합니다");
    show();
    const panel = await screen.findByRole("region", { name: "코멘트" });
    fireEvent.click(within(panel).getByRole("button", { name: "코멘트 남기기" }));
    expect((await within(panel).findByRole("alert")).textContent).toBe("코멘트는 1~2000자여야 합니다");
  });
});

describe("canvas shapes and phase lanes", () => {
  it("reads shapes and lanes from any list shape", () => {
    expect(readShapes({ shapes: [{ id: "a", kind: "arrow", x: 5, y: 5, x2: 105, y2: 5 }, { id: "b", kind: "circle" }, { kind: "rect" }]}))
      .toEqual([
        { id: "a", kind: "arrow", x: 5, y: 5, width: 100, height: 40, color: "", body: "" },
        { id: "b", kind: "text", x: 0, y: 0, width: 180, height: 90, color: "", body: "" },
      ]);
    expect(readLanes([{ id: "b", order: 1 }, { id: "a", order: 1 }, { id: "c", order: -1 }]).map((l) => l.id)).toEqual(["c", "b", "a"]);
  });

  it("adds, moves, edits and deletes a shape", async () => {
    for (const c of ["workshare_shape_create", "workshare_shape_update", "workshare_shape_delete"]) bridge.handlers[c] = () => ({});
    show();
    const note = await screen.findByRole("article", { name: "텍스트 도형: 구조 검토" });
    fireEvent.click(screen.getByRole("button", { name: "사각형 추가" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_shape_create")).toEqual([
        { projectId: "p1", kind: "rect", x: 40, y: 40, width: 200, height: 120, color: "#f59e0b" },
      ]),
    );
    fireEvent.keyDown(within(note).getByLabelText(/옮기기/), { key: "ArrowDown" });
    const arrow = screen.getByRole("article", { name: "화살표 도형" });
    fireEvent.keyDown(within(arrow).getByLabelText(/크기 바꾸기/), { key: "ArrowRight" });
    await waitFor(() =>
      expect(bridge.callsOf("workshare_shape_update")).toEqual([
        { projectId: "p1", shapeId: "s1", x: 10, y: 30, width: 150, height: 60 },
        { projectId: "p1", shapeId: "s2", x: 0, y: 0, x2: 110, y2: 50 },
      ]),
    );

    fireEvent.click(note.querySelector(".shape-fill") as Element);
    const form = await screen.findByRole("form", { name: "도형 편집" });
    fireEvent.input(within(form).getByLabelText("도형 텍스트"), { target: { value: " 구조 재검토 " } });
    fireEvent.input(within(form).getByLabelText("색"), { target: { value: "#000000" } });
    fireEvent.click(within(form).getByRole("button", { name: "도형 저장" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_shape_update")[2]).toEqual({ projectId: "p1", shapeId: "s1", color: "#000000", body: " 구조 재검토 " }),
    );
    fireEvent.click(within(form).getByRole("button", { name: "삭제" }));
    const box = await screen.findByRole("dialog", { name: "도형 삭제" });
    fireEvent.click(within(box).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("workshare_shape_delete")).toEqual([{ projectId: "p1", shapeId: "s1" }]));
  });

  const twoShapes = [
    { id: "s1", kind: "text", x: 10, y: 20, width: 150, height: 60, body: "구조 검토", color: "" },
    { id: "s3", kind: "rect", x: 300, y: 20, width: 150, height: 60, body: "설비", color: "" },
  ];
  it("a shape's delete answered after another shape was opened leaves that one's editor as typed", async () => {
    const gone = deferred<unknown>();
    bridge.handlers.workshare_shape_delete = () => gone.promise;
    bridge.handlers.workshare_shape_update = () => ({});
    bridge.handlers.workshare_shapes = () => twoShapes;
    show();
    const first = await screen.findByRole("article", { name: "텍스트 도형: 구조 검토" });
    fireEvent.click(first.querySelector(".shape-fill") as Element);
    fireEvent.click(within(await screen.findByRole("form", { name: "도형 편집" })).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "도형 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("workshare_shape_delete")).toHaveLength(1));
    fireEvent.click(screen.getByRole("article", { name: "사각형 도형: 설비" }).querySelector(".shape-fill") as Element);
    await waitFor(() => expect((screen.getByLabelText("도형 텍스트") as HTMLInputElement).value).toBe("설비"));
    fireEvent.input(screen.getByLabelText("도형 텍스트"), { target: { value: "설비 배관" } });
    // A move of that shape meanwhile overtakes nothing of the delete.
    fireEvent.keyDown(within(screen.getByRole("article", { name: "사각형 도형: 설비" })).getByLabelText(/옮기기/), { key: "ArrowDown" });
    bridge.handlers.workshare_shapes = () => [{ id: "s3", kind: "rect", x: 300, y: 30, width: 150, height: 60, body: "설비", color: "" }];
    gone.reject("도형 삭제 실패 (HTTP 403)");
    // The move is sent after the delete made before it.
    await waitFor(() => expect(bridge.callsOf("workshare_shape_update")).toHaveLength(1));
    expect((await screen.findByText("도형 삭제 실패 (HTTP 403)")).getAttribute("role")).toBe("alert");
    expect((screen.getByLabelText("도형 텍스트") as HTMLInputElement).value).toBe("설비 배관");
  });

  it("asks before picking another shape drops the text typed for the open one", async () => {
    bridge.handlers.workshare_shapes = () => twoShapes;
    show();
    const first = await screen.findByRole("article", { name: "텍스트 도형: 구조 검토" });
    fireEvent.click(first.querySelector(".shape-fill") as Element);
    fireEvent.input(await screen.findByLabelText("도형 텍스트"), { target: { value: "구조 재검토" } });
    fireEvent.click(screen.getByRole("article", { name: "사각형 도형: 설비" }).querySelector(".shape-fill") as Element);
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((screen.getByLabelText("도형 텍스트") as HTMLInputElement).value).toBe("구조 재검토");
  });

  it("sends lane changes under the account the view was opened with, and shows a refusal as it came", async () => {
    auth.value = u1;
    bridge.handlers.workshare_phase_lane_create = () => ({ id: "l3" });
    bridge.handlers.workshare_phase_lane_update = () => Promise.reject("인증 계정이 변경되어 이전 작업을 취소했습니다.");
    show();
    await screen.findByRole("article", { name: "레인 기본" });
    // Another account signs in while the view stays open.
    auth.value = { ...u1, id: "u2", email: "lee@example.com" };
    fireEvent.click(screen.getByRole("button", { name: "레인 추가" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_phase_lane_create")).toEqual([
        { projectId: "p1", name: "단계 3", order: 2, color: "#e0f2fe", x: 0, y: 280, width: 1200, height: 300,
          expectedAuthUserId: "u1", expectedAuthEmail: "kim@example.com" },
      ]),
    );
    fireEvent.click(screen.getByRole("article", { name: "레인 실시" }).querySelector(".lane-fill") as Element);
    const form = await screen.findByRole("form", { name: "레인 편집" });
    fireEvent.input(within(form).getByLabelText("단계 이름"), { target: { value: "실시 설계" } });
    fireEvent.input(within(form).getByLabelText("순서"), { target: { value: "-1" } });
    fireEvent.click(within(form).getByRole("button", { name: "레인 저장" }));
    expect((await screen.findByText("인증 계정이 변경되어 이전 작업을 취소했습니다.")).getAttribute("role")).toBe("alert");
    expect(bridge.callsOf("workshare_phase_lane_update")).toEqual([
      { projectId: "p1", laneId: "l2", name: "실시 설계", color: "", order: -1, expectedAuthUserId: "u1", expectedAuthEmail: "kim@example.com" },
    ]);
  });
});
