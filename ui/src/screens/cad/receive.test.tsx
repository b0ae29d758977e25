import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { ConfirmHost } from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, readCommand, useCoreQuery } from "../../ipc/query";
import { auth } from "../../state/auth";
import { refreshCad } from "../../state/cad";
import { settled } from "../../test/settle";
import CadScreen from "./index";
import { composeSemanticObjects, readEvidence, receive } from "./receive";

const evidence = {
  source: { platform: "revit" },
  units: "mm",
  metadata: { sourceElements: [{ elementId: 316, uniqueId: "u-1", category: "Walls", familyName: "Basic Wall", typeName: "벽체 200" }] },
  semanticEvidence: [
    { concept: "외벽", sourceObjectIds: ["316", "317"] },
    { concept: "빈 개념", sourceObjectIds: [] },
  ],
  meshes: [
    { id: "m1", sourceObjectIds: ["316"] },
    { id: "m2", sourceObjectIds: ["999"] },
    { sourceObjectIds: ["316"] },
  ],
  planarFaces: [{ id: "f1", sourceObjectIds: ["317"] }],
  semanticEvidenceTruncated: true,
};

describe("semantic objects from the evidence", () => {
  it("reads the evidence and composes one object per kept concept with source ids", () => {
    const e = readEvidence(evidence);
    expect(e.platform).toBe("revit");
    expect(e.sourceElements).toEqual([{ elementId: "316", category: "Walls", family: "Basic Wall", type: "벽체 200" }]);
    expect(e.counts).toEqual([
      { collection: "meshes", count: 3 },
      { collection: "planarFaces", count: 1 },
    ]);
    expect(e.truncated).toBe(true);
    let n = 0;
    const objects = composeSemanticObjects(e, new Set([0, 1]), () => `id-${++n}`);
    expect(objects).toEqual([
      {
        id: "id-1",
        origin: "observed",
        decision: "review",
        source: { sourceObjectIds: ["316", "317"] },
        representationRefs: [
          { kind: "mesh", id: "m1" },
          { kind: "planarFace", id: "f1" },
        ],
        relations: [],
        parameters: {},
      },
    ]);
    expect(composeSemanticObjects(e, new Set())).toEqual([]);
  });

  it("keeps at most 128 references", () => {
    const meshes = Array.from({ length: 200 }, (_, i) => ({ id: `m${i}`, sourceObjectIds: ["a"] }));
    const e = readEvidence({ semanticEvidence: [{ concept: "c", sourceObjectIds: ["a"] }], meshes });
    const [o] = composeSemanticObjects(e, new Set([0]));
    expect((o.representationRefs as unknown[]).length).toBe(128);
    expect(typeof o.id).toBe("string");
  });
});

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.cad_get_status = () => ({
    revit: {
      connected: true,
      listening: true,
      port: 1,
      pipeListening: true,
      connection: { clientId: "r1", documentName: "본관.rvt" },
      connections: [{ clientId: "r1", documentName: "본관.rvt" }],
    },
  });
  bridge.handlers.workshare_projects = () => [{ id: "p1", name: "판교 오피스" }];
  bridge.handlers.workshare_graph = () => ({ models: [{ id: "m-core", name: "코어", versions: [] }] });
  bridge.handlers.workshare_receive_cleanup = () => null;
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  receive.value = null;
});

async function openDialog() {
  await act(() => refreshCad());
  render(
    <>
      <CadScreen />
      <ConfirmHost />
    </>,
  );
  fireEvent.click(screen.getByRole("button", { name: "워크쉐어로 보내기" }));
  return screen.getByRole("dialog", { name: "워크쉐어로 보내기" });
}

describe("워크쉐어로 보내기", () => {
  it("exports, follows the progress, reviews, publishes with the chosen concepts", async () => {
    const prepared = deferred<unknown>();
    bridge.handlers.workshare_receive_prepare = () => prepared.promise;
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    await waitFor(() => expect(bridge.callsOf("workshare_receive_prepare")).toHaveLength(1));
    const [args] = bridge.callsOf("workshare_receive_prepare");
    expect(args.platform).toBe("revit");
    const transferId = args.transferId as string;
    expect(transferId).toMatch(/^receive-/);
    act(() => bridge.emit("workshare:receive-progress", { transferId: "other", phase: "processing", percent: 55 }));
    act(() => bridge.emit("workshare:receive-progress", { transferId, phase: "exporting", percent: 25 }));
    await waitFor(() => expect(within(dialog).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25"));
    expect(dialog.textContent).toContain("CAD에서 내보내는 중");

    await act(async () => prepared.resolve({ preparationId: "prep-1", sourcePlatform: "revit", semanticEvidence: evidence }));
    await waitFor(() => expect(dialog.textContent).toContain("일부만 표시됨"));
    expect(dialog.textContent).toContain("Basic Wall");
    expect(dialog.textContent).toContain("메시 3개");
    const empty = within(dialog).getByLabelText("빈 개념") as HTMLInputElement;
    expect(empty.disabled).toBe(true);
    await waitFor(() => expect(within(dialog).getByRole("option", { name: "코어" })).toBeTruthy());

    const published = deferred<unknown>();
    bridge.handlers.workshare_receive = () => published.promise;
    fireEvent.click(within(dialog).getByLabelText("외벽"));
    fireEvent.change(within(dialog).getByLabelText("모델"), { target: { value: "m-core" } });
    fireEvent.input(within(dialog).getByLabelText("제목"), { target: { value: "외벽 검토" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "게시" }));
    await waitFor(() => expect(bridge.callsOf("workshare_receive")).toHaveLength(1));
    const [sent] = bridge.callsOf("workshare_receive");
    expect(sent).toMatchObject({
      platform: "revit",
      projectId: "p1",
      modelId: "m-core",
      title: "외벽 검토",
      transferId,
      preparationId: "prep-1",
    });
    expect(sent.semanticObjects).toMatchObject([
      { origin: "observed", decision: "review", source: { sourceObjectIds: ["316", "317"] }, relations: [], parameters: {} },
    ]);
    act(() => bridge.emit("workshare:receive-progress", { transferId, phase: "uploading-bundle", percent: 82 }));
    await waitFor(() => expect(dialog.textContent).toContain("번들 올리는 중"));
    await act(async () => published.resolve({ id: "v1" }));
    await waitFor(() => expect(dialog.textContent).toContain("워크쉐어에 새 버전으로 게시했습니다."));
    expect(bridge.callsOf("workshare_receive_cleanup")).toEqual([]);
  });

  it("shows a publishing error unchanged and keeps the preparation until 취소", async () => {
    bridge.handlers.workshare_receive_prepare = () => ({ preparationId: "prep-2", sourcePlatform: "revit", semanticEvidence: {} });
    bridge.handlers.workshare_receive = () => {
      throw "버전 발행 실패: 버전 발행 실패 (HTTP 409)";
    };
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    await waitFor(() => expect(within(dialog).getByRole("option", { name: "판교 오피스" })).toBeTruthy());
    fireEvent.click(within(dialog).getByRole("button", { name: "게시" }));
    await waitFor(() => expect(dialog.textContent).toContain("버전 발행 실패: 버전 발행 실패 (HTTP 409)"));
    expect(bridge.callsOf("workshare_receive")[0].semanticObjects).toBeUndefined();
    expect((within(dialog).getByRole("button", { name: "게시" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(within(dialog).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(bridge.callsOf("workshare_receive_cleanup")).toEqual([{ platform: "revit", preparationId: "prep-2" }]));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  const close: [string, (dialog: HTMLElement) => void][] = [
    ["Escape", (d) => fireEvent.keyDown(d, { key: "Escape" })],
    ["a click outside", (d) => fireEvent.mouseDown(d.parentElement!)],
  ];
  const cleaned = () => bridge.callsOf("workshare_receive_cleanup").map((a) => a.preparationId);
  const prepare = (id: string) => () => ({ preparationId: id, sourcePlatform: "revit", semanticEvidence: evidence });
  const unsaved = () => screen.queryByRole("dialog", { name: "저장하지 않은 내용" });

  it.each(close)("asks before %s discards a reviewed preparation, and keeps it on 취소", async (how, shut) => {
    bridge.handlers.workshare_receive_prepare = prepare(`prep-${how}`);
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    await waitFor(() => expect(within(dialog).getByRole("option", { name: "판교 오피스" })).toBeTruthy());
    fireEvent.click(within(dialog).getByLabelText("외벽"));
    shut(dialog);
    const asked = await screen.findByRole("dialog", { name: "저장하지 않은 내용" });
    fireEvent.click(within(asked).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(unsaved()).toBeNull());
    expect(cleaned()).toEqual([]);
    expect((within(dialog).getByLabelText("외벽") as HTMLInputElement).checked).toBe(true);
    expect(within(dialog).getByRole("button", { name: "게시" })).toBeTruthy();

    shut(dialog);
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(cleaned()).toEqual([`prep-${how}`]));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(receive.value).toBeNull();
  });

  it("closes at once with nothing prepared, and drops an export closed while it runs once it arrives", async () => {
    let dialog = await openDialog();
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    cleanup();

    const prepared = deferred<unknown>();
    bridge.handlers.workshare_receive_prepare = () => prepared.promise;
    dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(cleaned()).toEqual([]);
    await act(async () => prepared.resolve({ preparationId: "prep-late", sourcePlatform: "revit", semanticEvidence: {} }));
    await waitFor(() => expect(cleaned()).toEqual(["prep-late"]));
    expect(receive.value).toBeNull();
  });

  it.each([
    { outcome: "succeeds", shown: "워크쉐어에 새 버전으로 게시했습니다." },
    { outcome: "fails", shown: "버전 발행 실패: 버전 발행 실패 (HTTP 502)" },
  ])("stays open while it publishes, however it is closed, and shows the outcome when the publish $outcome", async ({ outcome, shown }) => {
    bridge.handlers.workshare_receive_prepare = prepare("prep-pub");
    const published = deferred<unknown>();
    bridge.handlers.workshare_receive = () => published.promise;
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    await waitFor(() => expect(within(dialog).getByRole("option", { name: "판교 오피스" })).toBeTruthy());
    fireEvent.click(within(dialog).getByRole("button", { name: "게시" }));
    for (const [, shut] of close) shut(dialog);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(screen.getByRole("dialog", { name: "워크쉐어로 보내기" })).toBe(dialog);
    expect(unsaved()).toBeNull();
    expect((within(dialog).getByRole("button", { name: "취소" }) as HTMLButtonElement).disabled).toBe(true);

    await act(async () => (outcome === "fails" ? published.reject("버전 발행 실패: 버전 발행 실패 (HTTP 502)") : published.resolve({ id: "v1" })));
    await waitFor(() => expect(dialog.textContent).toContain(shown));
    expect(bridge.callsOf("workshare_receive")).toHaveLength(1);
    expect(cleaned()).toEqual([]);
    if (outcome === "fails") {
      // The preparation waits for another try, and is asked about again.
      expect((within(dialog).getByRole("button", { name: "게시" }) as HTMLButtonElement).disabled).toBe(false);
      fireEvent.keyDown(dialog, { key: "Escape" });
      expect(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).toBeTruthy();
    } else {
      fireEvent.keyDown(dialog, { key: "Escape" });
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(unsaved()).toBeNull();
    }
  });

  it.each([
    { step: "the export", refuse: "workshare_receive_prepare" },
    { step: "the publish", refuse: "workshare_receive" },
  ])("says when $step is refused without words, where it was asked", async ({ refuse }) => {
    bridge.handlers.workshare_receive_prepare = prepare("prep-quiet");
    bridge.handlers[refuse] = () => Promise.reject("");
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    if (refuse === "workshare_receive") {
      await waitFor(() => expect(within(dialog).getByRole("option", { name: "판교 오피스" })).toBeTruthy());
      fireEvent.click(within(dialog).getByRole("button", { name: "게시" }));
    }
    expect((await within(dialog).findByRole("alert")).textContent).toBe("요청이 거절되었습니다");
    // Offered again.
    const again = refuse === "workshare_receive" ? "게시" : "선택 내보내기";
    expect((within(dialog).getByRole("button", { name: again }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("says when the chosen project's models cannot be read", async () => {
    bridge.handlers.workshare_receive_prepare = prepare("prep-models");
    bridge.handlers.workshare_graph = () => Promise.reject("");
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    const publishing = await within(dialog).findByRole("region", { name: "게시" });
    expect((await within(publishing).findByRole("alert")).textContent).toBe("요청이 거절되었습니다");
  });

  it("shows a failed export and offers it again", async () => {
    bridge.handlers.workshare_receive_prepare = () => {
      throw "내보내기에 실패했습니다 — CAD에서 객체를 선택했는지 확인하세요";
    };
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    await waitFor(() => expect(dialog.textContent).toContain("CAD에서 객체를 선택했는지 확인하세요"));
    expect(within(dialog).getByRole("button", { name: "선택 내보내기" })).toBeTruthy();
    expect(bridge.callsOf("workshare_receive_cleanup")).toEqual([]);
  });
});

describe("워크쉐어로 보내기 beside the other screens", () => {
  const signedIn = (id: string) => ({ loggedIn: true, id, email: `${id}@velqor.test`, name: id, role: "user", avatarUrl: null });
  afterEach(() => {
    auth.value = undefined;
  });

  async function reviewing() {
    bridge.handlers.workshare_receive_prepare = () => ({ preparationId: "prep-x", sourcePlatform: "revit", semanticEvidence: evidence });
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    await waitFor(() => expect(within(dialog).getByRole("option", { name: "판교 오피스" })).toBeTruthy());
    return dialog;
  }
  const projectOptions = (dialog: HTMLElement) =>
    Array.from((within(dialog).getByLabelText("프로젝트") as HTMLSelectElement).options).map((o) => o.textContent);

  it("lists a project made on another screen while it is open", async () => {
    const dialog = await reviewing();
    bridge.handlers.workshare_projects = () => [
      { id: "p1", name: "판교 오피스" },
      { id: "p2", name: "성수 창고" },
    ];
    // What creating a project on the workshare screen does to the list.
    await act(() => invalidate(keys.workshareProjects));
    await waitFor(() => expect(projectOptions(dialog)).toEqual(["판교 오피스", "성수 창고"]));
  });

  it("after another account signs in, lists that account's projects and publishes into the one shown", async () => {
    auth.value = signedIn("kim");
    const dialog = await reviewing();
    bridge.handlers.workshare_projects = () => [{ id: "q9", name: "을지로 사옥" }];
    bridge.handlers.workshare_graph = () => ({ models: [] });
    bridge.handlers.workshare_receive = () => ({ id: "v2" });
    await act(() => void (auth.value = signedIn("lee")));
    await waitFor(() => expect(projectOptions(dialog)).toEqual(["을지로 사옥"]));
    fireEvent.click(within(dialog).getByRole("button", { name: "게시" }));
    await waitFor(() => expect(bridge.callsOf("workshare_receive")).toHaveLength(1));
    expect(bridge.callsOf("workshare_receive")[0]).toMatchObject({ projectId: "q9" });
    expect(bridge.callsOf("workshare_receive")[0].modelId).toBeUndefined();
  });

  it("a version published reads the project's graph and the project list again where they are shown", async () => {
    // Another screen showing the project (the workshare board) and the list.
    function Elsewhere() {
      useCoreQuery({ queryKey: keys.workshareGraph("p1"), queryFn: readCommand("workshare_graph", { projectId: "p1" }) });
      useCoreQuery({ queryKey: keys.workshareProjects, queryFn: readCommand("workshare_projects") });
      return null;
    }
    render(<Elsewhere />);
    const dialog = await reviewing();
    await settled();
    const graphs = bridge.callsOf("workshare_graph").length;
    const lists = bridge.callsOf("workshare_projects").length;
    bridge.handlers.workshare_receive = () => ({ id: "v1" });
    fireEvent.click(within(dialog).getByRole("button", { name: "게시" }));
    await waitFor(() => expect(dialog.textContent).toContain("워크쉐어에 새 버전으로 게시했습니다."));
    await waitFor(() => expect(bridge.callsOf("workshare_graph").length).toBeGreaterThan(graphs));
    expect(bridge.callsOf("workshare_projects").length).toBeGreaterThan(lists);
  });

  it("shows the models of the project chosen, whichever project's answer lands last", async () => {
    const graphs = new Map<string, ReturnType<typeof deferred<unknown>>>();
    bridge.handlers.workshare_projects = () => [
      { id: "p1", name: "판교 오피스" },
      { id: "p2", name: "성수 창고" },
    ];
    bridge.handlers.workshare_graph = (a) => {
      const d = deferred<unknown>();
      graphs.set(String(a.projectId), d);
      return d.promise;
    };
    const dialog = await reviewing();
    await waitFor(() => expect(graphs.has("p1")).toBe(true));
    fireEvent.change(within(dialog).getByLabelText("프로젝트"), { target: { value: "p2" } });
    await waitFor(() => expect(graphs.has("p2")).toBe(true));
    graphs.get("p2")!.resolve({ models: [{ id: "m-2", name: "창고 모델" }] });
    graphs.get("p1")!.resolve({ models: [{ id: "m-1", name: "오피스 모델" }] });
    await settled();
    const models = Array.from((within(dialog).getByLabelText("모델") as HTMLSelectElement).options).map((o) => o.textContent);
    expect(models).toEqual(["새 모델", "창고 모델"]);
  });

  it("draws every source element of a large selection, a step at a time", async () => {
    const many = Array.from({ length: 450 }, (_, i) => ({ elementId: 1000 + i, category: "Walls", familyName: "Basic Wall", typeName: `벽 ${i}` }));
    bridge.handlers.workshare_receive_prepare = () => ({
      preparationId: "prep-big",
      sourcePlatform: "revit",
      semanticEvidence: { ...evidence, metadata: { sourceElements: many } },
    });
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "선택 내보내기" }));
    const table = await within(dialog).findByRole("table");
    const rows = () => within(table).getAllByRole("row").length - 1;
    expect(rows()).toBe(200);
    fireEvent.click(within(dialog).getByRole("button", { name: "200행 더 보기" }));
    await waitFor(() => expect(rows()).toBe(400));
    fireEvent.click(within(dialog).getByRole("button", { name: "50행 더 보기" }));
    await waitFor(() => expect(rows()).toBe(450));
    expect(within(table).getByText("1449")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: /더 보기/ })).toBeNull();
  });
});
