import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { Toasts } from "../../components";
import { toasts } from "../../components/Toast";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { refreshCad } from "../../state/cad";
import { GraphView } from "./GraphView";
import { documentChoices, sendSource } from "./send";
import { WorkshareStoreProvider, workshareStore, type WorkshareStore } from "./store";

const graph = {
  models: [
    {
      versions: [
        {
          id: "v1",
          title: "기본 매스",
          createdAt: "2025-01-01T00:00:00Z",
          sourcePlatform: "autocad",
          artifacts: [
            { id: "m1", kind: "mesh_bundle" },
            { id: "n1", kind: "native_sidecar", platform: "autocad" },
          ],
        },
        { id: "v2", title: "통합", createdAt: "2025-01-02T00:00:00Z", parentVersionId: "v1", metadata: { nodeKind: "merge" } },
      ],
    },
  ],
};

const autocad = (documents?: unknown[], extra: Record<string, unknown> = {}) => ({
  autocad: {
    connected: true,
    listening: true,
    port: 1,
    pipeListening: true,
    connection: { clientId: "c1", documentName: "A동.dwg", documentPath: "C:\\Work\\A동.dwg", ...extra },
    connections: [{ clientId: "c1", documentName: "A동.dwg", documentPath: "C:\\Work\\A동.dwg", documents, ...extra }],
  },
});
const rhino = {
  rhino: {
    connected: true,
    listening: true,
    port: 2,
    pipeListening: true,
    connection: { clientId: "r1", documentName: "매스.3dm", documentPath: "C:\\Work\\매스.3dm" },
    connections: [{ clientId: "r1", documentName: "매스.3dm", documentPath: "C:\\Work\\매스.3dm" }],
  },
};

let bridge: FakeBridge;
let status: Record<string, unknown>;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  status = autocad();
  bridge.handlers.cad_get_status = () => status;
  bridge.handlers.workshare_graph = () => graph;
  bridge.handlers.workshare_thumb_get = () => null;
  bridge.handlers.workshare_comments = () => [];
  bridge.handlers.workshare_shapes = () => [];
  bridge.handlers.workshare_phase_lanes = () => ({ items: [] });
  bridge.handlers.auth_state = () => ({ loggedIn: true, id: "u1", email: "kim@example.com" });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  bridge.calls.length = 0;
  toasts.value = [];
});

/** The graph with the current CAD status read. */
async function show() {
  await act(() => refreshCad());
  render(
    <>
      <GraphView projectId="p1" />
      <Toasts />
    </>,
  );
}

/** Opens the dialog of "기본 매스" once the connection is known. */
async function openDialog() {
  fireEvent.click(await screen.findByRole("button", { name: "CAD로 보내기: 기본 매스" }));
  const dialog = await screen.findByRole("dialog", { name: "CAD로 보내기" });
  await within(dialog).findByLabelText("CAD 프로그램");
  return dialog;
}

const progress = (dialog: HTMLElement) => within(dialog).getByRole("progressbar");
const emit = (transferId: unknown, phase: string, percent: number) =>
  act(() => bridge.emit("workshare:send-progress", { transferId, phase, percent }));
const sendButton = (dialog: HTMLElement) => within(dialog).getByRole("button", { name: "보내기" }) as HTMLButtonElement;

describe("what a version sends", () => {
  it.each([
    ["mesh bundle only", { artifacts: [{ id: "m", kind: "mesh_bundle" }] }, { artifactId: "m" }],
    [
      "native file and source platform of the version",
      { sourcePlatform: "rhino", artifacts: [{ id: "s", kind: "native_sidecar", platform: "zwcad" }, { id: "m", kind: "mesh_bundle" }] },
      { artifactId: "m", sidecarArtifactId: "s", sourcePlatform: "rhino" },
    ],
    [
      "source platform from the native file",
      { artifacts: [{ id: "m", kind: "mesh_bundle" }, { id: "s", kind: "native_sidecar", platform: "zwcad" }] },
      { artifactId: "m", sidecarArtifactId: "s", sourcePlatform: "zwcad" },
    ],
    ["native file without a bundle", { artifacts: [{ id: "s", kind: "native_sidecar" }] }, null],
    ["no artifacts (a merge)", { metadata: { nodeKind: "merge" } }, null],
  ])("%s", (_what, version, expected) => {
    expect(sendSource(version)).toEqual(expected);
  });

  it("lists the active document first, each document once, and the active one when none is named", () => {
    const docs = documentChoices({
      clientId: "c",
      documentName: "A.dwg",
      documentPath: "C:\\A.dwg",
      documents: [{ name: "A.dwg", path: "C:\\A.dwg" }, { name: "B.dwg" }, { active: true }],
    });
    expect(docs.map((d) => [d.name, d.path])).toEqual([
      ["A.dwg", "C:\\A.dwg"],
      ["B.dwg", undefined],
    ]);
    expect(documentChoices({ clientId: "c" })).toEqual([{ key: "", label: "현재 열린 문서" }]);
  });
});

describe("CAD로 보내기 dialog", () => {
  it("is offered only on versions with a mesh bundle", async () => {
    await show();
    await screen.findByRole("button", { name: "CAD로 보내기: 기본 매스" });
    expect(screen.queryByRole("button", { name: "CAD로 보내기: 통합" })).toBeNull();
  });

  it("sends the version into the chosen document with the progress of its own transfer", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_send = () => answer.promise;
    status = autocad([{ name: "B동.dwg", path: "D:\\B동.dwg" }]);
    await show();
    const dialog = await openDialog();
    fireEvent.change(within(dialog).getByLabelText("문서"), { target: { value: "D:\\B동.dwg\nB동.dwg" } });
    fireEvent.input(within(dialog).getByLabelText("레이어"), { target: { value: "A-MASS" } });
    fireEvent.input(within(dialog).getByLabelText("태그"), { target: { value: "  " } });
    fireEvent.change(within(dialog).getByLabelText("방식"), { target: { value: "replace-previous" } });
    fireEvent.click(sendButton(dialog));

    await waitFor(() => expect(bridge.callsOf("workshare_send")).toHaveLength(1));
    const args = bridge.callsOf("workshare_send")[0];
    const transferId = args.transferId as string;
    expect(transferId).toMatch(/^send-[0-9a-f-]{36}$/);
    expect(args).toEqual({
      platform: "autocad",
      clientId: "c1",
      transferId,
      targetLayer: "A-MASS",
      targetDocumentName: "B동.dwg",
      targetDocumentPath: "D:\\B동.dwg",
      artifactId: "m1",
      sidecarArtifactId: "n1",
      strategy: "replace-previous",
      sourcePlatform: "autocad",
    });
    await waitFor(() => expect(sendButton(dialog).disabled).toBe(true));

    for (const [phase, percent, label] of [
      ["preparing", 5, "준비 중"],
      ["downloading", 32, "내려받는 중"],
      ["staging", 58, "파일 준비 중"],
      ["importing", 71, "CAD로 가져오는 중"],
    ] as const) {
      await emit(transferId, phase, percent);
      expect(progress(dialog).getAttribute("aria-label")).toBe(label);
      expect(progress(dialog).getAttribute("aria-valuenow")).toBe(String(percent));
    }
    // Another transfer's events and malformed payloads are not this one's.
    await emit("send-other", "downloading", 12);
    await act(() => bridge.emit("workshare:send-progress", null));
    expect(progress(dialog).getAttribute("aria-valuenow")).toBe("71");
    expect(screen.getByText("CAD로 가져오는 중 71%")).toBeTruthy();

    await emit(transferId, "complete", 100);
    await act(async () => answer.resolve({ success: true, result: { importedCount: 3, targetIds: ["a", "b", "c"] } }));
    await within(dialog).findByText("CAD로 보냈습니다. 객체 3개를 가져왔습니다.");
    expect(progress(dialog).getAttribute("aria-label")).toBe("완료");
    expect(progress(dialog).getAttribute("aria-valuenow")).toBe("100");
    expect(sendButton(dialog).disabled).toBe(false);
    expect(toasts.value).toEqual([]);

    // A second send is a new transfer.
    bridge.handlers.workshare_send = () => ({ success: true });
    fireEvent.click(sendButton(dialog));
    await waitFor(() => expect(bridge.callsOf("workshare_send")).toHaveLength(2));
    expect(bridge.callsOf("workshare_send")[1].transferId).not.toBe(transferId);
    await within(dialog).findByText("CAD로 보냈습니다.");
  });

  it.each([
    ["an AutoCAD document with a path", autocad(), ["add-copy", "replace-previous"]],
    ["an AutoCAD document without a path", autocad(undefined, { documentPath: undefined }), ["add-copy"]],
    ["a Rhino document", rhino, ["add-copy"]],
  ])("offers replacing the previous transfer only for %s", async (_what, s, strategies) => {
    status = s;
    await show();
    const dialog = await openDialog();
    const select = within(dialog).getByLabelText("방식") as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.value)).toEqual(strategies);
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(
      strategies.map((v) => (v === "add-copy" ? "사본 추가" : "이전 전송 교체")),
    );
  });

  it("falls back to a copy when the chosen document cannot be replaced", async () => {
    bridge.handlers.workshare_send = () => ({ success: true });
    status = { ...autocad(), ...rhino };
    await show();
    const dialog = await openDialog();
    fireEvent.change(within(dialog).getByLabelText("방식"), { target: { value: "replace-previous" } });
    fireEvent.change(within(dialog).getByLabelText("CAD 프로그램"), { target: { value: "rhino" } });
    fireEvent.click(sendButton(dialog));
    await waitFor(() => expect(bridge.callsOf("workshare_send")).toHaveLength(1));
    expect(bridge.callsOf("workshare_send")[0]).toMatchObject({
      platform: "rhino",
      clientId: "r1",
      targetDocumentPath: "C:\\Work\\매스.3dm",
      strategy: "add-copy",
    });
  });

  it("shows the core's error as it came and keeps what the user entered", async () => {
    const text = "이 버전에는 네이티브 사이드카가 없습니다 — CAD에서 다시 내보내 주세요";
    bridge.handlers.workshare_send = () => Promise.reject(text);
    await show();
    const dialog = await openDialog();
    fireEvent.input(within(dialog).getByLabelText("레이어"), { target: { value: "A-MASS" } });
    fireEvent.click(sendButton(dialog));
    const error = await within(dialog).findByText(text);
    expect(error.getAttribute("role")).toBe("alert");
    expect(error.textContent).toBe(text);
    expect(within(dialog).queryByRole("progressbar")).toBeNull();
    expect((within(dialog).getByLabelText("레이어") as HTMLInputElement).value).toBe("A-MASS");
    expect(sendButton(dialog).disabled).toBe(false);
  });

  it("keeps a version's form with the screen: opened again it is as left, in the next screen (a sign-out) it starts afresh", async () => {
    const layerIn = async () => (within(await openDialog()).getByLabelText("레이어") as HTMLInputElement).value;
    const screenWith = async (store: WorkshareStore) => {
      cleanup();
      await act(() => refreshCad());
      render(
        <WorkshareStoreProvider value={store}>
          <GraphView projectId="p1" />
        </WorkshareStoreProvider>,
      );
    };
    const first = workshareStore();
    await screenWith(first);
    const dialog = await openDialog();
    fireEvent.input(within(dialog).getByLabelText("레이어"), { target: { value: "A-MASS" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "닫기" }));
    await screenWith(first);
    expect(await layerIn()).toBe("A-MASS");
    await screenWith(workshareStore());
    expect(await layerIn()).toBe("");
  });

  it("says a refusal that came without words, in the dialog and in the toast of a closed one", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    bridge.handlers.workshare_send = () => answers[bridge.callsOf("workshare_send").length - 1].promise;
    await show();
    let dialog = await openDialog();
    fireEvent.click(sendButton(dialog));
    await waitFor(() => expect(bridge.callsOf("workshare_send")).toHaveLength(1));
    await act(async () => answers[0].reject(""));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("요청이 거절되었습니다");

    fireEvent.click(sendButton(dialog));
    await waitFor(() => expect(bridge.callsOf("workshare_send")).toHaveLength(2));
    fireEvent.click(within(dialog).getByRole("button", { name: "닫기" }));
    await act(async () => answers[1].reject(""));
    await waitFor(() =>
      expect(toasts.value.map((t) => [t.kind, t.text])).toEqual([["error", '"기본 매스" CAD로 보내기 실패: 요청이 거절되었습니다']]),
    );
    dialog = await openDialog();
    expect(within(dialog).getByRole("alert").textContent).toBe("요청이 거절되었습니다");
  });

  it("goes on when the dialog is closed: the card shows the progress and a toast tells the outcome", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_send = () => answer.promise;
    await show();
    let dialog = await openDialog();
    fireEvent.input(within(dialog).getByLabelText("태그"), { target: { value: "검토" } });
    fireEvent.click(sendButton(dialog));
    await waitFor(() => expect(bridge.callsOf("workshare_send")).toHaveLength(1));
    const { transferId } = bridge.callsOf("workshare_send")[0];
    fireEvent.click(within(dialog).getByRole("button", { name: "닫기" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    await emit(transferId, "downloading", 41);
    await screen.findByText("내려받는 중 41%");
    // Opened again: the same transfer, still running, the form as it was.
    dialog = await openDialog();
    expect(progress(dialog).getAttribute("aria-valuenow")).toBe("41");
    expect(sendButton(dialog).disabled).toBe(true);
    expect((within(dialog).getByLabelText("태그") as HTMLInputElement).value).toBe("검토");
    fireEvent.click(within(dialog).getByRole("button", { name: "닫기" }));

    await act(async () => answer.reject("분할 번들 2/3 가져오기 실패"));
    await waitFor(() => expect(toasts.value.map((t) => [t.kind, t.text])).toEqual([
      ["error", '"기본 매스" CAD로 보내기 실패: 분할 번들 2/3 가져오기 실패'],
    ]));
    await waitFor(() => expect(screen.queryByText(/내려받는 중/)).toBeNull());
    dialog = await openDialog();
    expect(within(dialog).getByRole("alert").textContent).toBe("분할 번들 2/3 가져오기 실패");
  });

  it("says when no CAD program is connected and sends nothing", async () => {
    status = {};
    await show();
    fireEvent.click(await screen.findByRole("button", { name: "CAD로 보내기: 기본 매스" }));
    const dialog = await screen.findByRole("dialog", { name: "CAD로 보내기" });
    await within(dialog).findByText(/연결된 CAD 프로그램이 없습니다/);
    expect(sendButton(dialog).disabled).toBe(true);
    // A plug-in that connects later is offered at once.
    status = autocad();
    await act(() => bridge.emit("cad:connection-changed", { platform: "autocad", connected: true }));
    await within(dialog).findByLabelText("CAD 프로그램");
    expect(sendButton(dialog).disabled).toBe(false);
  });
});

describe("CAD로 가져오기 from the version viewer", () => {
  const staging = ["cad_stage_bundle_path", "cad_write_bundle_file", "cad_compress_bundle_file", "cad_execute_tool"];

  /** The viewer of a version like "기본 매스" with its bundle JSON shown; the import dialog opened. */
  async function openImport() {
    // A version of its own: no form of an earlier test's dialog is kept for it.
    bridge.handlers.workshare_graph = () => ({ models: [{ versions: [{ ...graph.models[0].versions[0], id: "v9" }] }] });
    const bundle = JSON.stringify({ meshes: [] });
    bridge.handlers.workshare_artifact_viewer = () => new TextEncoder().encode(bundle).buffer;
    bridge.handlers.workshare_artifact_json = () => bundle;
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    await show();
    const card = await screen.findByRole("article", { name: "기본 매스" });
    fireEvent.click(within(card).getByRole("button", { name: "버전 선택: 기본 매스" }));
    fireEvent.click(await screen.findByRole("button", { name: "JSON 보기" }));
    fireEvent.click(await screen.findByRole("button", { name: "CAD로 가져오기" }));
    const dialog = await screen.findByRole("dialog", { name: "CAD로 가져오기" });
    await within(dialog).findByLabelText("CAD 프로그램");
    return dialog;
  }

  it("sends the shown bundle as the version's transfer into the connection's document", async () => {
    // The core's text of a chunk that failed after an earlier one was cleaned up.
    const failed =
      "분할 번들 2/3 가져오기 실패: disk; 앞선 성공 청크의 객체 2개는 정확한 ID로 정리 검증을 완료했습니다";
    bridge.handlers.workshare_send = () => Promise.reject(failed);
    const dialog = await openImport();
    fireEvent.click(sendButton(dialog));
    await waitFor(() => expect(bridge.callsOf("workshare_send")).toHaveLength(1));
    const args = bridge.callsOf("workshare_send")[0];
    // The bundle, not the native file the version also carries: the mesh route.
    expect(args).toEqual({
      platform: "autocad",
      clientId: "c1",
      transferId: args.transferId,
      targetDocumentName: "A동.dwg",
      targetDocumentPath: "C:\\Work\\A동.dwg",
      artifactId: "m1",
      strategy: "add-copy",
    });
    expect((await within(dialog).findByRole("alert")).textContent).toBe(failed);
    for (const command of staging) expect(bridge.callsOf(command)).toEqual([]);
  });

  it("into Rhino as well, where the core imports the chunks as one batch", async () => {
    bridge.handlers.workshare_send = () => ({ success: true, result: { importedCount: 2 } });
    status = rhino;
    const dialog = await openImport();
    fireEvent.click(sendButton(dialog));
    await within(dialog).findByText("CAD로 보냈습니다. 객체 2개를 가져왔습니다.");
    expect(bridge.callsOf("workshare_send")[0]).toMatchObject({ platform: "rhino", clientId: "r1", artifactId: "m1" });
    expect(bridge.callsOf("workshare_send")[0]).not.toHaveProperty("sidecarArtifactId");
    for (const command of staging) expect(bridge.callsOf(command)).toEqual([]);
  });
});
