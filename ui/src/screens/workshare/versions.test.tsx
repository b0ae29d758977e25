import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfirmHost } from "../../components";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { GraphView } from "./GraphView";
import { layoutGraph } from "./graph";
import { draftPosition, mergeArgs, modelOf, nativeFile } from "./versions";

const native = { id: "n2", kind: "native_sidecar", platform: "autocad", fileName: "코어.dwg" };
const graph = {
  models: [
    {
      id: "m1",
      versions: [
        { id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z", sourcePlatform: "rhino" },
        { id: "v2", title: "수정안", createdAt: "2025-01-02T00:00:00Z", parentVersionId: "v1", artifacts: [native] },
        { id: "v3", title: "검토본", createdAt: "2025-01-03T00:00:00Z", position: { x: 900, y: 40 } },
      ],
    },
    { versions: [{ id: "w1", modelId: "m2", title: "다른 모델" }] },
  ],
};

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.workshare_graph = () => graph;
  bridge.handlers.workshare_thumb_get = () => null;
  bridge.handlers.workshare_comments = () => [];
  bridge.handlers.workshare_shapes = () => [];
  bridge.handlers.workshare_phase_lanes = () => [];
  bridge.handlers.auth_state = () => ({ loggedIn: true, id: "u1", email: "kim@example.com" });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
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
const actions = () => screen.getByRole("group", { name: "버전 작업" });
async function choose(title: string) {
  fireEvent.click(await screen.findByRole("button", { name: `버전 선택: ${title}` }));
}

describe("what a version offers", () => {
  it("finds the native file, the model and the merge arguments", () => {
    expect(nativeFile(graph.models[0].versions[1])).toEqual({ artifactId: "n2", fileName: "코어.dwg" });
    expect(nativeFile({ artifacts: [{ id: "b", kind: "mesh_bundle" }] })).toBeNull();
    expect(nativeFile({ artifacts: [{ id: "x", kind: "native_sidecar" }] })).toEqual({ artifactId: "x", fileName: "" });
    expect(modelOf(graph, "v3")).toBe("m1");
    expect(modelOf(graph, "w1")).toBe("m2");
    expect(modelOf(graph, "zz")).toBeUndefined();
    const placed = layoutGraph(graph).placed;
    const [v1, , v3] = ["v1", "v2", "v3"].map((id) => placed.find((p) => p.node.id === id)!);
    expect(mergeArgs(graph, [v3, v1], "  ", 10, 20)).toEqual({ modelId: "m1", parentIds: ["v3", "v1"], x: 10, y: 20 });
    expect(mergeArgs(graph, [v1, v3], "통합", 1, 2)).toEqual({
      modelId: "m1", parentIds: ["v1", "v3"], title: "통합", sourcePlatform: "rhino", x: 1, y: 2,
    });
    expect(draftPosition([v1, v3], placed)).toEqual({ x: 900 + 220 + 60, y: 40 });
    // A card already standing there pushes the new node below it, as often as needed.
    const taken = [{ ...v3, x: 1180, y: 0 }, { ...v1, x: 1300, y: 290 }];
    expect(draftPosition([v1, v3], [...placed, ...taken])).toEqual({ x: 1180, y: 290 + 270 + 30 });
  });
});

describe("version actions", () => {
  it("restores and deletes a version once confirmed and fetches the graph again", async () => {
    bridge.handlers.workshare_version_restore = () => null;
    bridge.handlers.workshare_version_delete = () => Promise.reject("버전 삭제 실패 (HTTP 403)");
    show();
    await choose("수정안");
    fireEvent.click(within(actions()).getByRole("button", { name: "이 버전으로 복원" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "버전 복원" })).getByRole("button", { name: "취소" }));
    expect(bridge.callsOf("workshare_version_restore")).toEqual([]);
    fireEvent.click(within(actions()).getByRole("button", { name: "이 버전으로 복원" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "버전 복원" })).getByRole("button", { name: "복원" }));
    await waitFor(() => expect(bridge.callsOf("workshare_graph")).toHaveLength(2));
    expect(bridge.callsOf("workshare_version_restore")).toEqual([{ projectId: "p1", versionId: "v2" }]);

    fireEvent.click(within(actions()).getByRole("button", { name: "버전 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "버전 삭제" })).getByRole("button", { name: "삭제" }));
    expect((await screen.findByText("버전 삭제 실패 (HTTP 403)")).getAttribute("role")).toBe("alert");
    expect(bridge.callsOf("workshare_version_delete")).toEqual([{ projectId: "p1", versionId: "v2" }]);
    expect(bridge.callsOf("workshare_graph")).toHaveLength(2);
  });

  it("downloads the native file with the progress of its own events and shows where it went", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_sidecar_download = () => answer.promise;
    show();
    await choose("초안");
    expect(within(actions()).queryByRole("button", { name: "네이티브 파일 내려받기" })).toBeNull();
    await choose("수정안");
    fireEvent.click(within(actions()).getByRole("button", { name: "네이티브 파일 내려받기" }));
    await waitFor(() => expect(bridge.callsOf("workshare_sidecar_download")).toEqual([{ artifactId: "n2", fileName: "코어.dwg" }]));
    const bar = await screen.findByRole("progressbar", { name: '"수정안" 네이티브 파일 내려받는 중' });
    expect(bar.getAttribute("aria-valuenow")).toBeNull();
    bridge.emit("workshare:download-progress", { artifactId: "other", receivedBytes: 5, totalBytes: 10, percent: 50 });
    bridge.emit("workshare:download-progress", { artifactId: "n2", receivedBytes: 4, totalBytes: 10, percent: 40 });
    await waitFor(() => expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("40"));
    bridge.emit("workshare:download-progress", { artifactId: "n2", receivedBytes: 1048576, totalBytes: null, percent: null });
    await waitFor(() => expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBeNull());
    answer.resolve({ savedPath: "/home/kim/코어.dwg", bytes: 10 });
    expect(await screen.findByText("저장했습니다: /home/kim/코어.dwg")).toBeTruthy();
    expect(screen.queryByRole("progressbar")).toBeNull();

    // Cancelled: nothing shown. A failure: its text as it came.
    bridge.handlers.workshare_sidecar_download = () => null;
    fireEvent.click(within(actions()).getByRole("button", { name: "네이티브 파일 내려받기" }));
    await waitFor(() => expect(screen.queryByText(/저장했습니다/)).toBeNull());
    await waitFor(() => expect(screen.queryByRole("progressbar")).toBeNull());
    expect(within(actions()).queryByRole("alert")).toBeNull();
    bridge.handlers.workshare_sidecar_download = () => Promise.reject("아티팩트 다운로드 실패 (HTTP 404)");
    fireEvent.click(within(actions()).getByRole("button", { name: "네이티브 파일 내려받기" }));
    expect((await within(actions()).findByRole("alert")).textContent).toBe("아티팩트 다운로드 실패 (HTTP 404)");
  });

  it("makes a merge node of the picked versions where it was put", async () => {
    bridge.handlers.workshare_merge_create = () => ({ id: "v9" });
    show();
    await choose("검토본");
    fireEvent.click(within(actions()).getByRole("button", { name: "병합에 추가" }));
    expect((within(actions()).getByRole("button", { name: "병합 노드 만들기" }) as HTMLButtonElement).disabled).toBe(true);
    await choose("초안");
    fireEvent.click(within(actions()).getByRole("button", { name: "병합에 추가" }));
    fireEvent.click(within(actions()).getByRole("button", { name: "병합 노드 만들기" }));
    const card = await screen.findByRole("article", { name: "새 병합 노드" });
    expect(within(card).getByText("부모: 검토본 → 초안")).toBeTruthy();
    fireEvent.keyDown(within(card).getByLabelText("새 병합 노드 옮기기 (화살표 키)"), { key: "ArrowDown" });
    fireEvent.input(within(card).getByLabelText("병합 이름"), { target: { value: "통합안" } });
    fireEvent.click(within(card).getByRole("button", { name: "만들기" }));
    await waitFor(() => expect(screen.queryByRole("article", { name: "새 병합 노드" })).toBeNull());
    expect(bridge.callsOf("workshare_merge_create")).toEqual([
      { projectId: "p1", modelId: "m1", parentIds: ["v3", "v1"], title: "통합안", x: 1180, y: 50 },
    ]);
    expect(bridge.callsOf("workshare_graph")).toHaveLength(2);
    expect(screen.queryByText(/병합할 버전/)).toBeNull();
  });

  it.each([
    {
      button: "만들기",
      command: "workshare_merge_create",
      prepare: async () => {
        for (const title of ["검토본", "초안"]) {
          await choose(title);
          fireEvent.click(within(actions()).getByRole("button", { name: "병합에 추가" }));
        }
        fireEvent.click(within(actions()).getByRole("button", { name: "병합 노드 만들기" }));
        return screen.findByRole("article", { name: "새 병합 노드" });
      },
    },
    { button: "레인 추가", command: "workshare_phase_lane_create", prepare: () => screen.findByRole("toolbar", { name: "표기" }) },
  ])("a double click on $button makes one, and the button is off until it is made", async ({ button, command, prepare }) => {
    const made = deferred<unknown>();
    bridge.handlers[command] = () => made.promise;
    show();
    const scope = await prepare();
    const press = () => fireEvent.click(within(scope).getByRole("button", { name: button }));
    press();
    press();
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    await waitFor(() => expect((within(scope).getByRole("button", { name: button }) as HTMLButtonElement).disabled).toBe(true));
    press();
    await new Promise((r) => setTimeout(r, 20));
    expect(bridge.callsOf(command)).toHaveLength(1);
    made.resolve({ id: "x1" });
    await waitFor(() => expect(bridge.callsOf("workshare_graph").length + bridge.callsOf("workshare_phase_lanes").length).toBeGreaterThan(2));
    expect(bridge.callsOf(command)).toHaveLength(1);
  });

  it("saves the graph as a PNG through the save dialog", async () => {
    const draw = {
      fillRect: vi.fn(), strokeRect: vi.fn(), fillText: vi.fn(), drawImage: vi.fn(), translate: vi.fn(),
      beginPath: vi.fn(), moveTo: vi.fn(), lineTo: vi.fn(), stroke: vi.fn(), measureText: () => ({ width: 10 }),
    };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(draw as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/png;base64,iVBORw0K");
    bridge.handlers.workshare_export_save = () => ({ savedPath: "/home/kim/버전 그래프.png", bytes: 6 });
    show();
    fireEvent.click(await screen.findByRole("button", { name: "캔버스를 이미지로 저장" }));
    expect(await screen.findByText("저장했습니다: /home/kim/버전 그래프.png")).toBeTruthy();
    expect(bridge.callsOf("workshare_export_save")).toEqual([{ fileName: "버전 그래프.png", dataBase64: "iVBORw0K" }]);
    expect(draw.fillText.mock.calls.map((c) => c[0])).toEqual(expect.arrayContaining(["초안", "수정안", "검토본"]));

    bridge.handlers.workshare_export_save = () => Promise.reject("내보내기 데이터가 너무 큽니다");
    fireEvent.click(screen.getByRole("button", { name: "캔버스를 이미지로 저장" }));
    expect((await within(actions()).findByRole("alert")).textContent).toBe("내보내기 데이터가 너무 큽니다");
  });
});

describe("graph edits answered while the user does something else", () => {
  it("a merge being made is made once, whatever card is moved meanwhile, and its draft goes with its answer", async () => {
    const made = deferred<unknown>();
    bridge.handlers.workshare_merge_create = () => made.promise;
    bridge.handlers.workshare_update_layout = () => null;
    show();
    for (const title of ["검토본", "초안"]) {
      await choose(title);
      fireEvent.click(within(actions()).getByRole("button", { name: "병합에 추가" }));
    }
    fireEvent.click(within(actions()).getByRole("button", { name: "병합 노드 만들기" }));
    const draft = await screen.findByRole("article", { name: "새 병합 노드" });
    fireEvent.click(within(draft).getByRole("button", { name: "만들기" }));
    await waitFor(() => expect(bridge.callsOf("workshare_merge_create")).toHaveLength(1));
    const card = screen.getByRole("article", { name: "수정안" });
    fireEvent.keyDown(within(card).getByLabelText("수정안 옮기기 (화살표 키)"), { key: "ArrowRight" });
    await new Promise((r) => setTimeout(r, 20));
    expect((within(draft).getByRole("button", { name: "만들기" }) as HTMLButtonElement).disabled).toBe(true);
    made.resolve({ id: "v9" });
    // The move is sent after the merge made before it.
    await waitFor(() => expect(bridge.callsOf("workshare_update_layout")).toHaveLength(1));
    await waitFor(() => expect(screen.queryByRole("article", { name: "새 병합 노드" })).toBeNull());
    expect(screen.queryByText(/병합할 버전/)).toBeNull();
    expect(bridge.callsOf("workshare_merge_create")).toHaveLength(1);
  });

  it("one card's rename answer closes its own editor only", async () => {
    const saved = deferred<unknown>();
    bridge.handlers.workshare_update_version = (a) => (a.versionId === "v1" ? saved.promise : null);
    show();
    fireEvent.click(await screen.findByRole("button", { name: "버전 이름 바꾸기: 초안" }));
    fireEvent.input(screen.getByLabelText("버전 이름"), { target: { value: "초안 2" } });
    fireEvent.click(screen.getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_update_version")).toHaveLength(1));
    // The title on its way counts as unsaved: opening another rename asks.
    fireEvent.click(screen.getByRole("button", { name: "버전 이름 바꾸기: 수정안" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    const other = await screen.findByRole("article", { name: "수정안" });
    fireEvent.input(await within(other).findByLabelText("버전 이름"), { target: { value: "수정안 최종" } });
    saved.resolve(null);
    await waitFor(() => expect(bridge.callsOf("workshare_graph")).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 20));
    expect((within(screen.getByRole("article", { name: "수정안" })).getByLabelText("버전 이름") as HTMLInputElement).value).toBe("수정안 최종");
  });
});
