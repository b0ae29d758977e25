import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { settled } from "../../test/settle";
import { deferred, installBridge, setCadStatus, type FakeBridge } from "../../test/fake-bridge";
import { LayerSessionsTab } from "./LayerSessions";
import { layersOfReply, mergeOf, parseLayerNames, payloadOf, readArrangement, readSessions } from "./layers";

let bridge: FakeBridge;
let stored: Record<string, unknown>[];
beforeAll(() => {
  bridge = installBridge();
});
const CONNECTED = { autocad: { connected: true, listening: true, connection: { clientId: "c1", documentName: "판교_평면.dwg" }, connections: [] } };

beforeEach(async () => {
  stored = [
    {
      id: "s1",
      name: "1층 레이어",
      platform: "autocad",
      documentName: "평면.dwg",
      updatedAt: "2026-01-05T09:00:00.000Z",
      payload: {
        schemaVersion: 3,
        groups: [{ id: "g1", name: "벽체", color: "teal", posX: 24, posY: 24, layerNames: ["A-WALL"], targets: [{ kind: "layer", id: "A-WALL", name: "A-WALL" }] }],
        view: { x: 10, y: 20, zoom: 1.5 },
      },
    },
  ];
  bridge.handlers.workshare_layer_sessions_list = () => stored;
  bridge.handlers.workshare_layer_session_save = (a) => {
    const record = { ...a, id: a.id ?? "s-new", updatedAt: "2026-01-06T00:00:00.000Z" };
    stored = [record, ...stored.filter((s) => s.id !== record.id)];
    return record;
  };
  bridge.handlers.workshare_layer_session_delete = () => null;
  bridge.handlers.agent_canvas_read = () => ({ kind: "layers", layers: [{ name: "A-GLAZ" }, { name: 3 }, "x", { name: " A-DOOR " }], buckets: [] });
  await setCadStatus(bridge, {});
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

function show() {
  render(
    <>
      <LayerSessionsTab projectId="p1" />
      <ConfirmHost />
    </>,
  );
}

describe("layer session data", () => {
  it("reads lists, replies and typed layer names defensively", () => {
    expect(readSessions([{ id: "a" }, { name: "no id" }, null]).map((s) => s.name)).toEqual(["a"]);
    expect(readSessions({ sessions: [{ id: 7, name: "n" }] }).map((s) => s.id)).toEqual(["7"]);
    expect(readSessions("text")).toEqual([]);
    expect(layersOfReply({ kind: "layers", layers: [{ name: "0" }, { name: "A" }, { name: "A" }] })).toEqual(["0", "A"]);
    expect(layersOfReply({ kind: "buckets", layers: [], buckets: [{ id: "OST_Walls" }] })).toEqual([]);
    expect(layersOfReply("none")).toEqual([]);
    expect(parseLayerNames(" A-WALL \r\n\r\nA-DOOR\rA-WALL\n")).toEqual(["A-WALL", "A-DOOR"]);
  });

  it("keeps what the board does not edit and merges selected cards", () => {
    const a = readArrangement(stored[0].payload);
    expect(a.view).toEqual({ x: 10, y: 20, zoom: 1.5 });
    const sent = payloadOf(a) as { groups: Record<string, unknown>[] };
    expect(sent.groups[0].targets).toEqual([{ kind: "layer", id: "A-WALL", name: "A-WALL" }]);
    a.groups.push({ id: "g2", name: "창", color: "blue", posX: 300, posY: 40, layerNames: ["A-GLAZ", "A-WALL"], kept: {} });
    const m = mergeOf(a, ["layer-group:g1", "layer-group:g2"], "merge-1");
    expect(m?.layerNames).toEqual(["A-WALL", "A-GLAZ"]);
    expect(m?.sourceItemIds).toEqual(["layer-group:g1", "layer-group:g2"]);
    expect(mergeOf(a, ["layer-group:g1"], "m")).toBeNull();
    expect(readArrangement({ view: { zoom: 9 } }).view.zoom).toBe(1.8);
  });
});

describe("layer session tab", () => {
  it("lists sessions and opens one on the board", async () => {
    show();
    const item = await screen.findByText("1층 레이어");
    expect(item.closest("li")?.textContent).toContain("AutoCAD · 평면.dwg");
    fireEvent.click(screen.getByRole("button", { name: "1층 레이어 열기" }));
    await screen.findByText("A-WALL");
    expect(document.querySelectorAll(".layer-card")).toHaveLength(1);
  });

  it("saves two new cards as one new session with the connected document as default, also for a double press", async () => {
    await setCadStatus(bridge, CONNECTED);
    show();
    await screen.findByText("1층 레이어");
    for (const [name, layers] of [
      ["벽체", "A-WALL\nA-WALL-FIRE"],
      ["창호", "A-GLAZ"],
    ]) {
      fireEvent.click(screen.getByRole("button", { name: "레이어 카드" }));
      const editor = screen.getByRole("complementary", { name: "카드 편집" });
      fireEvent.input(within(editor).getByLabelText("카드 이름"), { target: { value: name } });
      fireEvent.input(within(editor).getByLabelText("레이어 이름 (한 줄에 하나)"), { target: { value: layers } });
    }
    fireEvent.click(screen.getByRole("button", { name: "새로 저장" }));
    const dialog = await screen.findByRole("dialog");
    expect((within(dialog).getByLabelText("문서 이름") as HTMLInputElement).value).toBe("판교_평면.dwg");
    fireEvent.input(within(dialog).getByLabelText("세션 이름"), { target: { value: "2층" } });
    // Twice before the page redraws.
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_layer_session_save")).toHaveLength(1));
    const args = bridge.callsOf("workshare_layer_session_save")[0] as { payload: { groups: Record<string, unknown>[] } } & Record<string, unknown>;
    expect(args).toMatchObject({ projectId: "p1", platform: "autocad", name: "2층", documentName: "판교_평면.dwg" });
    expect(args).not.toHaveProperty("id");
    expect(args.payload.groups.map((g) => [g.name, g.layerNames])).toEqual([
      ["벽체", ["A-WALL", "A-WALL-FIRE"]],
      ["창호", ["A-GLAZ"]],
    ]);
    await screen.findByText('"2층" 세션을 저장했습니다.');
    expect(screen.getByRole("button", { name: "2층 열기" })).toBeTruthy();
    await settled();
    expect(bridge.callsOf("workshare_layer_session_save")).toHaveLength(1);
  });

  it("saves an opened session over itself and shows a refusal as returned", async () => {
    bridge.handlers.workshare_layer_session_save = () => Promise.reject("레이어 그룹 이름이 필요합니다");
    show();
    fireEvent.click(await screen.findByRole("button", { name: "1층 레이어 열기" }));
    fireEvent.click(screen.getByRole("button", { name: "저장" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("레이어 그룹 이름이 필요합니다");
    expect(bridge.callsOf("workshare_layer_session_save")[0]).toMatchObject({ id: "s1", name: "1층 레이어", platform: "autocad", documentName: "평면.dwg" });
  });

  it("picks layers from the connected program", async () => {
    show();
    await screen.findByText("1층 레이어");
    fireEvent.click(screen.getByRole("button", { name: "레이어 카드" }));
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD에서 레이어 고르기" }));
    const dialog = await screen.findByRole("dialog");
    expect(bridge.callsOf("agent_canvas_read")[0]).toEqual({ platform: "autocad" });
    fireEvent.click(within(dialog).getByLabelText("A-DOOR"));
    fireEvent.click(within(dialog).getByRole("button", { name: "추가" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((screen.getByLabelText("레이어 이름 (한 줄에 하나)") as HTMLTextAreaElement).value).toBe("A-DOOR");
  });

  it("asks the program anew on each press, and shows its refusal in place of a picker", async () => {
    bridge.handlers.agent_canvas_read = () => Promise.reject("도면이 열려 있지 않습니다");
    show();
    await screen.findByText("1층 레이어");
    fireEvent.click(screen.getByRole("button", { name: "레이어 카드" }));
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD에서 레이어 고르기" }));
    await screen.findByText("도면이 열려 있지 않습니다");
    expect(screen.queryByRole("dialog")).toBeNull();
    bridge.handlers.agent_canvas_read = () => ({ layers: [{ name: "A-DOOR" }] });
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD에서 레이어 고르기" }));
    const picker = await screen.findByRole("dialog", { name: "레이어 고르기" });
    expect(within(picker).getByLabelText("A-DOOR")).toBeTruthy();
    expect(screen.queryByText("도면이 열려 있지 않습니다")).toBeNull();
    expect(bridge.callsOf("agent_canvas_read")).toHaveLength(2);
  });

  it("merges two cards picked together and gathers them in a frame", async () => {
    show();
    fireEvent.click(await screen.findByRole("button", { name: "1층 레이어 열기" }));
    fireEvent.click(screen.getByRole("button", { name: "레이어 카드" }));
    fireEvent.input(screen.getByLabelText("레이어 이름 (한 줄에 하나)"), { target: { value: "A-GLAZ\nA-WALL" } });
    fireEvent.click(screen.getByRole("button", { name: "벽체 고르기" }));
    expect(screen.getByRole("button", { name: "병합" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "레이어 카드 2 고르기" }), { shiftKey: true });
    fireEvent.click(screen.getByRole("button", { name: "병합" }));
    await screen.findByText("병합 1", { selector: "strong" });
    fireEvent.click(screen.getByRole("button", { name: "벽체 고르기" }));
    fireEvent.click(screen.getByRole("button", { name: "병합 1 고르기" }), { ctrlKey: true });
    fireEvent.click(screen.getByRole("button", { name: "묶기" }));
    await screen.findByRole("button", { name: "묶음 1" });
    fireEvent.click(screen.getByRole("button", { name: "새로 저장" }));
    fireEvent.input(within(await screen.findByRole("dialog")).getByLabelText("세션 이름"), { target: { value: "병합안" } });
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_layer_session_save")).toHaveLength(1));
    const payload = bridge.callsOf("workshare_layer_session_save")[0].payload as Record<string, Record<string, unknown>[]>;
    expect(payload.merges.map((m) => [m.layerNames, m.sourceItemIds])).toEqual([
      [["A-WALL", "A-GLAZ"], ["layer-group:g1", "layer-group:layer-2"]],
    ]);
    expect(payload.canvasGroups.map((f) => f.memberIds)).toEqual([["layer-group:g1", "merge:merge-3"]]);
  });

  it("takes the board of the session deleted with it", async () => {
    show();
    fireEvent.click(await screen.findByRole("button", { name: "1층 레이어 열기" }));
    await screen.findByText("A-WALL");
    bridge.handlers.workshare_layer_sessions_list = () => [];
    fireEvent.click(screen.getByRole("button", { name: "1층 레이어 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "삭제" }));
    await screen.findByText("저장된 세션이 없습니다.");
    await waitFor(() => expect(screen.queryByText("A-WALL")).toBeNull());
    expect(screen.getByText("저장하지 않은 새 세션")).toBeTruthy();
  });

  it("asks before deleting a session", async () => {
    show();
    fireEvent.click(await screen.findByRole("button", { name: "1층 레이어 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("workshare_layer_session_delete")).toEqual([{ id: "s1", projectId: "p1" }]));
  });
});

describe("layer session commands while the list is read again", () => {
  it.each([
    {
      what: "a confirmed delete",
      act: async () => {
        fireEvent.click(screen.getByRole("button", { name: "1층 레이어 삭제" }));
        fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "삭제" }));
      },
      sent: "workshare_layer_session_delete",
    },
    {
      what: "reading layers from the program",
      act: async () => {
        fireEvent.click(screen.getByRole("button", { name: "레이어 카드" }));
        fireEvent.click(screen.getByRole("button", { name: "AutoCAD에서 레이어 고르기" }));
      },
      sent: "agent_canvas_read",
    },
    {
      what: "a save",
      act: async () => {
        fireEvent.click(screen.getByRole("button", { name: "새로 저장" }));
        const dialog = await screen.findByRole("dialog");
        fireEvent.input(within(dialog).getByLabelText("세션 이름"), { target: { value: "2층" } });
        fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
      },
      sent: "workshare_layer_session_save",
    },
  ])("$what still runs", async ({ act, sent }) => {
    show();
    await screen.findByText("1층 레이어");
    const slow = deferred<unknown>();
    bridge.handlers.workshare_layer_sessions_list = () => slow.promise;
    fireEvent.click(screen.getByRole("button", { name: "새로 고침" }));
    await act();
    await waitFor(() => expect(bridge.callsOf(sent)).toHaveLength(1));
    slow.resolve(stored);
  });
});

describe("layers read from the program for a card", () => {
  const cardLayers = (id: string) => Array.from(document.querySelectorAll(`[data-card="${id}"] .layer-names li`)).map((li) => li.textContent);
  it.each([
    {
      meanwhile: "another card is picked",
      act: () => fireEvent.click(screen.getByRole("button", { name: "레이어 카드 2 고르기" })),
      picker: true,
    },
    {
      meanwhile: "another session is opened",
      act: () => {
        fireEvent.click(screen.getByRole("button", { name: "새 세션" }));
        fireEvent.click(within(screen.getByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
      },
      picker: false,
    },
  ])("go to the card that asked, whatever is chosen when they come: $meanwhile", async ({ act, picker }) => {
    const layers = deferred<unknown>();
    bridge.handlers.agent_canvas_read = () => layers.promise;
    show();
    fireEvent.click(await screen.findByRole("button", { name: "1층 레이어 열기" }));
    await screen.findByText("A-WALL");
    fireEvent.click(screen.getByRole("button", { name: "레이어 카드" }));
    fireEvent.click(screen.getByRole("button", { name: "벽체 고르기" }));
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD에서 레이어 고르기" }));
    await waitFor(() => expect(bridge.callsOf("agent_canvas_read")).toHaveLength(1));
    act();
    await new Promise((r) => setTimeout(r, 0));
    layers.resolve({ layers: [{ name: "A-DOOR" }] });
    await new Promise((r) => setTimeout(r, 20));
    if (!picker) {
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(document.querySelector('[data-card="layer-group:g1"]')).toBeNull();
      return;
    }
    const dialog = await screen.findByRole("dialog", { name: "레이어 고르기" });
    expect(within(dialog).getByText('"벽체" 카드에 넣을 레이어를 고르세요.')).toBeTruthy();
    fireEvent.click(within(dialog).getByLabelText("A-DOOR"));
    fireEvent.click(within(dialog).getByRole("button", { name: "추가" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(cardLayers("layer-group:g1")).toEqual(["A-WALL", "A-DOOR"]);
    expect(cardLayers("layer-group:layer-2")).toEqual([]);
    // The editor still shows the card the user picked, with its own layers.
    expect((screen.getByLabelText("카드 이름") as HTMLInputElement).value).toBe("레이어 카드 2");
    expect((screen.getByLabelText("레이어 이름 (한 줄에 하나)") as HTMLTextAreaElement).value).toBe("");
  });

  it("added while the session was being saved stay on the board, unsaved", async () => {
    const layers = deferred<unknown>();
    const saved = deferred<unknown>();
    bridge.handlers.agent_canvas_read = () => layers.promise;
    bridge.handlers.workshare_layer_session_save = () => saved.promise;
    show();
    fireEvent.click(await screen.findByRole("button", { name: "1층 레이어 열기" }));
    await screen.findByText("A-WALL");
    fireEvent.click(screen.getByRole("button", { name: "벽체 고르기" }));
    fireEvent.click(screen.getByRole("button", { name: "AutoCAD에서 레이어 고르기" }));
    fireEvent.click(screen.getByRole("button", { name: "새로 저장" }));
    const dialog = await screen.findByRole("dialog", { name: "새 레이어 세션으로 저장" });
    fireEvent.input(within(dialog).getByLabelText("세션 이름"), { target: { value: "1층 사본" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_layer_session_save")).toHaveLength(1));
    layers.resolve({ layers: [{ name: "A-DOOR" }] });
    const picker = await screen.findByRole("dialog", { name: "레이어 고르기" });
    fireEvent.click(within(picker).getByLabelText("A-DOOR"));
    fireEvent.click(within(picker).getByRole("button", { name: "추가" }));
    saved.resolve({ ...bridge.callsOf("workshare_layer_session_save")[0], id: "s-new" });
    await screen.findByText('"1층 사본" 세션을 저장했습니다.');
    expect(cardLayers("layer-group:g1")).toEqual(["A-WALL", "A-DOOR"]);
    fireEvent.click(screen.getByRole("button", { name: "새 세션" }));
    expect(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).toBeTruthy();
  });
});
