import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { refreshCad } from "../../state/cad";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { installCanvas, type FakeCanvas } from "../../test/fake-canvas";
import { installSessionStore } from "../../test/fake-sessions";
import { settled } from "../../test/settle";
import { AgentWork } from ".";
import { NOT_CONNECTED, droppedText } from "./CanvasPanel";
import type { SaveInput } from "./drafts";
import { AgentStore } from "./sessions";

const KEY_A = "a".repeat(64);
const KEY_B = "b".repeat(64);
const DOC_A = `autocad-path-${KEY_A}`;
const NOTICE = "캔버스 변경을 적용하지 않았습니다. 분류 기준과 대상 범위를 확인해 주세요.";

let bridge: FakeBridge;
let sessions: ReturnType<typeof installSessionStore>;
let canvas: FakeCanvas;
let documentKey: string | null;
let platform: string;
let connected: boolean;

beforeEach(() => {
  bridge = installBridge();
  sessions = installSessionStore(bridge);
  documentKey = KEY_A;
  platform = "autocad";
  connected = true;
  canvas = installCanvas(bridge, () => documentKey);
  canvas.layers.set(KEY_A, [
    { name: "A-WALL", visible: true, objectCount: 12 },
    { name: "A-DOOR", visible: false, objectCount: 3 },
    { name: "S-GRID", visible: true, objectCount: 0 },
    { name: "A-GLAZ" },
  ]);
  canvas.layers.set(KEY_B, [{ name: "B-ROOF", visible: true, objectCount: 4 }]);
  bridge.handlers.cad_get_status = () => ({
    [platform]: {
      connected,
      connections: connected
        ? [{ clientId: "c1", documentName: "평면.dwg", documentPath: "C:\\도면\\평면.dwg", documentKey, documentIdentityKind: "path" }]
        : [],
    },
  });
});
let shown: AgentStore | null = null;
afterEach(async () => {
  cleanup();
  await shown?.flushAll();
  shown = null;
});

async function show(store = new AgentStore()) {
  await refreshCad();
  render(
    <>
      <AgentWork store={(shown = store)} />
      <ConfirmHost />
    </>,
  );
}
const layerList = () => screen.findByRole("listbox", { name: "도면의 레이어" });
const optionsOf = (list: HTMLElement) => within(list).getAllByRole("option");
const option = async (name: string) => within(await layerList()).getByRole("option", { name: new RegExp(`^${name}`) });
const picked = async () => optionsOf(await layerList()).filter((o) => o.getAttribute("aria-selected") === "true").map((o) => o.querySelector(".canvas-row-name")!.textContent);
const cardList = () => screen.queryByRole("listbox", { name: "컴포넌트 카드" });
const cardNames = () => (cardList() ? within(cardList()!).queryAllByRole("option").map((o) => o.querySelector(".canvas-card-name")!.textContent) : []);
const changes = () => bridge.callsOf("agent_canvas_change");
const drafts = () => bridge.callsOf("software_sessions_save_draft").map((a) => a.input as SaveInput);
const lastDraft = () => drafts()[drafts().length - 1];
const runInputs = () => bridge.callsOf("software_agent_run").map((a) => a.input as Record<string, unknown>);
const typeRequest = (v: string) => fireEvent.input(screen.getByLabelText("요청"), { target: { value: v } });
/** Presses a button once it is on (a change before it has ended). */
const press = async (name: string) => {
  const button = screen.getByRole("button", { name }) as HTMLButtonElement;
  await waitFor(() => expect(button.disabled).toBe(false));
  fireEvent.click(button);
};
const makeCard = async (name: string) => {
  const field = within(screen.getByRole("region", { name: "도면 캔버스" })).getByLabelText("새 카드 이름");
  fireEvent.input(field, { target: { value: name } });
  await press("카드 만들기");
  await waitFor(() => expect(cardNames()).toContain(name));
};
const result = (task: string, over: Record<string, unknown> = {}) => ({
  task,
  reply: "정리했습니다.",
  canvasActions: [],
  cancelled: false,
  notice: null,
  usage: { modelCalls: 1, toolCalls: 0, iterations: 1, creditsCharged: 10 },
  ...over,
});
/** Asks for the drawing again once the reading before has ended. */
const reread = async () => {
  const button = screen.getByRole("button", { name: "다시 읽기" }) as HTMLButtonElement;
  await waitFor(() => expect(button.disabled).toBe(false));
  fireEvent.click(button);
};
const switchTo = async (key: string | null) => {
  documentKey = key;
  await refreshCad();
};
/** The drawing's draft holds these cards (saved before the screen opens). */
const storedCards = (cards: { id: string; name: string; layers: string[] }[]) =>
  sessions.put({
    id: "d1",
    documentId: DOC_A,
    kind: "draft",
    name: "작업 초안",
    payload: { request: "", runs: [], canvas: { cards: cards.map((c) => ({ ...c, buckets: [] })), selectedLayers: [], selectedBuckets: [] } },
    revision: 1,
  });

describe("the drawing's layers on the panel", () => {
  it("reads them with visibility and counts, again on ask and for another drawing, and says when the program cannot", async () => {
    await show();
    const list = await layerList();
    await waitFor(() => expect(optionsOf(list)).toHaveLength(4));
    expect(bridge.callsOf("agent_canvas_read")).toEqual([{ platform: "autocad", clientId: "c1" }]);
    const wall = await option("A-WALL");
    expect(wall.textContent).toContain("12");
    expect(within(wall).getByRole("img").getAttribute("aria-label")).toBe("켜짐");
    expect(within(await option("A-DOOR")).getByRole("img").getAttribute("aria-label")).toBe("꺼짐");
    expect(within(await option("A-GLAZ")).getByRole("img").getAttribute("aria-label")).toBe("표시 상태 알 수 없음");

    // The user asks again: what the program reports now.
    canvas.layers.get(KEY_A)!.push({ name: "A-FURN", visible: true, objectCount: 40 });
    await reread();
    await waitFor(async () => expect(optionsOf(await layerList())).toHaveLength(5));

    // Another drawing is read as it is shown.
    await switchTo(KEY_B);
    await waitFor(async () => expect(optionsOf(await layerList()).map((o) => o.textContent)).toEqual([expect.stringContaining("B-ROOF")]));
    expect(bridge.callsOf("agent_canvas_read")).toHaveLength(3);

    canvas.refusal = "CAD_CLIENT_NOT_FOUND: autocad";
    await reread();
    expect((await screen.findByRole("alert")).textContent).toBe("CAD_CLIENT_NOT_FOUND: autocad");

    // The plug-in leaves: the panel stays on its drawing and says so.
    connected = false;
    await refreshCad();
    await screen.findByText(droppedText("autocad"));
  });

  it("says so when no program is connected", async () => {
    connected = false;
    await show();
    await screen.findByText(NOT_CONNECTED);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("lists buckets instead on a program that groups by category", async () => {
    platform = "revit";
    canvas.buckets.set(KEY_A, [
      { kind: "category", id: "OST_Walls", name: "벽", objectCount: 31 },
      { kind: "category", id: "OST_Doors", name: "문", objectCount: 8 },
    ]);
    await show();
    const list = await screen.findByRole("listbox", { name: "도면의 버킷" });
    await waitFor(() => expect(optionsOf(list)).toHaveLength(2));
    expect(bridge.callsOf("agent_canvas_read")[0]).toMatchObject({ platform: "revit" });
    fireEvent.click(optionsOf(list)[1]);
    await makeCard("출입문");
    expect(changes()[0].change).toEqual({ op: "make", name: "출입문", layers: [], buckets: [{ kind: "category", id: "OST_Doors", name: "문" }] });
  });
});

describe("picking layers", () => {
  it("works like a layer manager with the mouse and the keyboard, within the bound", async () => {
    await show();
    fireEvent.click(await option("A-WALL"));
    expect(await picked()).toEqual(["A-WALL"]);
    fireEvent.click(await option("S-GRID"), { ctrlKey: true });
    expect(await picked()).toEqual(["A-WALL", "S-GRID"]);
    fireEvent.click(await option("A-DOOR"));
    fireEvent.click(await option("A-GLAZ"), { shiftKey: true });
    expect(await picked()).toEqual(["A-DOOR", "S-GRID", "A-GLAZ"]);

    const list = await layerList();
    fireEvent.keyDown(list, { key: "Home" });
    expect(await picked()).toEqual(["A-WALL"]);
    fireEvent.keyDown(list, { key: "ArrowDown", shiftKey: true });
    expect(await picked()).toEqual(["A-WALL", "A-DOOR"]);
    fireEvent.keyDown(list, { key: "ArrowDown", ctrlKey: true });
    fireEvent.keyDown(list, { key: " " });
    expect(await picked()).toEqual(["A-WALL", "A-DOOR", "S-GRID"]);
    expect(list.getAttribute("aria-activedescendant")).toBe(optionsOf(list)[2].id);
    fireEvent.keyDown(list, { key: "Escape" });
    expect(await picked()).toEqual([]);

    // Every row, but no more than a run may carry, and it says so.
    canvas.limits = { ...canvas.limits, selected: 3 };
    await reread();
    await waitFor(() => expect(bridge.callsOf("agent_canvas_read")).toHaveLength(2));
    fireEvent.keyDown(list, { key: "a", ctrlKey: true });
    await waitFor(async () => expect(await picked()).toEqual(["A-WALL", "A-DOOR", "S-GRID"]));
    expect(screen.getByText("한 번에 3개까지 고를 수 있어 앞의 3개만 골랐습니다.")).toBeTruthy();
  });
});

describe("component cards", () => {
  it("are made from the selection, renamed, merged and deleted, each put back one at a time", async () => {
    await show();
    fireEvent.click(await option("A-WALL"));
    await makeCard("벽체");
    expect(changes()[0]).toEqual({ cards: [], change: { op: "make", name: "벽체", layers: ["A-WALL"], buckets: [] } });
    fireEvent.click(await option("A-DOOR"));
    await makeCard("문");
    expect(within(cardList()!).getAllByRole("option")[1].textContent).toContain("A-DOOR");

    // One card picked: its name to change.
    fireEvent.click(within(cardList()!).getAllByRole("option")[0]);
    const rename = screen.getByRole("button", { name: "이름 바꾸기" });
    fireEvent.input(within(rename.closest("form")!).getByLabelText("카드 이름"), { target: { value: "외벽" } });
    await press("이름 바꾸기");
    await waitFor(() => expect(cardNames()).toEqual(["외벽", "문"]));

    // Two picked: merged under a new name.
    fireEvent.click(within(cardList()!).getAllByRole("option")[1], { ctrlKey: true });
    fireEvent.input(screen.getByLabelText("합친 카드 이름"), { target: { value: "외피" } });
    await press("카드 2개 합치기");
    await waitFor(() => expect(cardNames()).toEqual(["외피"]));
    expect(within(cardList()!).getAllByRole("option")[0].textContent).toContain("A-WALL, A-DOOR");

    // Delete with the key (once the merge has ended), then undo one change at a time.
    await waitFor(() => expect((screen.getByRole("button", { name: "되돌리기" }) as HTMLButtonElement).disabled).toBe(false));
    const cards = cardList()!;
    fireEvent.click(within(cards).getAllByRole("option")[0]);
    fireEvent.keyDown(cards, { key: "Delete" });
    await waitFor(() => expect(cardNames()).toEqual([]));
    expect(screen.getByText("마지막 변경: 카드 1개를 지움")).toBeTruthy();
    await press("되돌리기");
    expect(cardNames()).toEqual(["외피"]);
    fireEvent.keyDown(screen.getByRole("region", { name: "도면 캔버스" }), { key: "z", ctrlKey: true });
    expect(cardNames()).toEqual(["외벽", "문"]);

    // A refusal of the core stays on the panel.
    bridge.handlers.agent_canvas_change = () => Promise.reject("카드는 512개까지 만들 수 있습니다.");
    fireEvent.click(await option("S-GRID"));
    fireEvent.input(within(screen.getByRole("region", { name: "도면 캔버스" })).getByLabelText("새 카드 이름"), { target: { value: "축선" } });
    fireEvent.click(screen.getByRole("button", { name: "카드 만들기" }));
    expect((await screen.findByRole("alert")).textContent).toBe("카드는 512개까지 만들 수 있습니다.");
    expect(cardNames()).toEqual(["외벽", "문"]);
  });
});

describe("a run's canvas action", () => {
  it.each([
    {
      op: "make_component",
      action: { op: "make_component", name: "벽체", layerNames: ["A-WALL"] },
      cards: ["벽", "문", "벽체"],
      said: "카드 만듦: 벽체",
    },
    { op: "merge", action: { op: "merge", name: "개구부", componentIds: ["c-1", "c-2"] }, cards: ["개구부"], said: "카드 2개를 합침: 개구부" },
    { op: "classify", action: { op: "classify", maxGroups: 3 }, cards: ["벽", "문", "기타"], said: "카드 3개로 분류함" },
  ])("lands a $op on the drawing's cards as one change, said on the run and put back from it", async ({ action, cards, said }) => {
    storedCards([
      { id: "c-1", name: "벽", layers: ["A-WALL"] },
      { id: "c-2", name: "문", layers: ["A-DOOR"] },
    ]);
    canvas.classified = [
      { name: "벽", layers: ["A-WALL"] },
      { name: "문", layers: ["A-DOOR"] },
      { name: "기타", layers: ["S-GRID", "A-GLAZ"] },
    ];
    bridge.handlers.software_agent_run = (a) => result((a.input as { taskId: string }).taskId, { canvasActions: [action] });
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽", "문"]));
    await layerList();
    typeRequest("도면을 정리해줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    const badge = await screen.findByText(said, { selector: ".badge" });
    expect(cardNames()).toEqual(cards);
    // Sent with the cards it acts on and the drawing as read.
    expect(changes()).toEqual([
      {
        cards: [
          { id: "c-1", name: "벽", layers: ["A-WALL"], buckets: [] },
          { id: "c-2", name: "문", layers: ["A-DOOR"], buckets: [] },
        ],
        change: { op: "action", action },
        drawing: { layers: ["A-WALL", "A-DOOR", "S-GRID", "A-GLAZ"], buckets: [] },
      },
    ]);
    const run = badge.closest(".agent-run") as HTMLElement;
    fireEvent.click(within(run).getByRole("button", { name: "되돌리기" }));
    expect(cardNames()).toEqual(["벽", "문"]);
    expect(within(run).getByText(`${said} · 되돌림`)).toBeTruthy();
  });

  it("changes nothing and shows the core's notice when the action was dropped, and a refusal of the canvas on the run", async () => {
    storedCards([{ id: "c-1", name: "벽", layers: ["A-WALL"] }]);
    bridge.handlers.software_agent_run = (a) => result((a.input as { taskId: string }).taskId, { reply: NOTICE });
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));
    typeRequest("도면을 자동 분류해줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText(NOTICE);
    expect(changes()).toEqual([]);
    expect(cardNames()).toEqual(["벽"]);

    const refusal = "캔버스 컨텍스트가 허용된 크기 또는 형식을 벗어났습니다.";
    bridge.handlers.software_agent_run = () => Promise.reject(refusal);
    typeRequest("다시 분류해줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    const line = await screen.findByText(refusal);
    expect(line.closest(".agent-run")?.classList.contains("is-failed")).toBe(true);
  });

  it("says a refused action on its run only, not again on the panel", async () => {
    storedCards([{ id: "c-1", name: "벽", layers: ["A-WALL"] }]);
    bridge.handlers.software_agent_run = (a) =>
      result((a.input as { taskId: string }).taskId, { canvasActions: [{ op: "merge", name: "개구부", componentIds: ["c-1", "c-9"] }] });
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));
    typeRequest("벽과 창을 합쳐줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    const said = await screen.findByText("에이전트가 고른 레이어나 카드가 지금 캔버스에 없어 카드를 바꾸지 않았습니다.");
    expect(said.closest(".agent-run")).not.toBeNull();
    await settled();
    expect(within(panel()).queryAllByRole("alert")).toEqual([]);
  });

  it("lands on the drawing that asked when the screen shows another by then", async () => {
    storedCards([{ id: "c-1", name: "벽", layers: ["A-WALL"] }]);
    canvas.classified = [{ name: "기타", layers: ["A-WALL", "A-DOOR", "S-GRID", "A-GLAZ"] }];
    const answer = deferred<unknown>();
    bridge.handlers.software_agent_run = () => answer.promise;
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));
    await layerList();
    typeRequest("도면을 자동 분류해줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    const task = (runInputs()[0] as { taskId: string }).taskId;

    await switchTo(KEY_B);
    await waitFor(async () => expect((await layerList()).textContent).toContain("B-ROOF"));
    expect(cardNames()).toEqual([]);
    answer.resolve(result(task, { canvasActions: [{ op: "classify" }] }));
    await waitFor(() => expect(changes()).toHaveLength(1));
    // A's cards and A's drawing, not B's.
    expect(changes()[0]).toMatchObject({ cards: [{ id: "c-1" }], drawing: { layers: ["A-WALL", "A-DOOR", "S-GRID", "A-GLAZ"] } });
    await waitFor(() => expect(shown!.underway.value).toEqual([]));
    expect(cardNames()).toEqual([]);
    await switchTo(KEY_A);
    await waitFor(() => expect(cardNames()).toEqual(["기타"]));
    expect(screen.getByText("카드 1개로 분류함", { selector: ".badge" })).toBeTruthy();
  });
});

describe("the canvas a run carries", () => {
  it("holds the cards, the layers and the selection, within the bounds it tells before the run", async () => {
    canvas.limits = { layers: 3, selected: 1024, cards: 512 };
    canvas.layers.get(KEY_A)!.push({ name: "A-\u0007BAD", visible: true, objectCount: 1 }, { name: "Z-LAST", visible: true, objectCount: 2 });
    storedCards([{ id: "c-1", name: "벽", layers: ["A-WALL"] }]);
    bridge.handlers.software_agent_run = (a) => result((a.input as { taskId: string }).taskId);
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));
    fireEvent.click(await option("A-GLAZ"));
    fireEvent.click(await option("Z-LAST"), { ctrlKey: true });
    // Said before the run: what is cut and what is never sent.
    await screen.findByText("레이어 5개 중 3개만 에이전트에 보냅니다. 선택한 레이어를 먼저 넣습니다.");
    expect(screen.getByText("이름이 비었거나 너무 길거나 제어 문자가 든 레이어 1개는 에이전트에 보내지 않습니다.")).toBeTruthy();
    expect(screen.getByText(/^실행할 때 함께 보내는 캔버스: 레이어 3개 · 카드 1개 · 선택 2개/)).toBeTruthy();

    typeRequest("선택한 레이어를 보여줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("정리했습니다.");
    expect(runInputs()[0].canvasContext).toEqual({
      components: [{ id: "c-1", name: "벽" }],
      layers: [
        { name: "A-WALL", visible: true, objectCount: 12 },
        { name: "A-GLAZ" },
        { name: "Z-LAST", visible: true, objectCount: 2 },
      ],
      // The model is told how many of the drawing's layers it sees.
      totalLayers: 6,
      selectedLayerNames: ["A-GLAZ", "Z-LAST"],
      selectedBucketTargets: [],
    });
  });

  it("shows a frozen layer as frozen and not shown, and carries it as not shown", async () => {
    canvas.layers.set(KEY_A, [
      { name: "A-WALL", visible: true, objectCount: 12 },
      { name: "A-FURN", visible: true, frozen: true, objectCount: 30 },
    ]);
    bridge.handlers.software_agent_run = (a) => result((a.input as { taskId: string }).taskId);
    await show();
    const furn = await option("A-FURN");
    expect(furn.getAttribute("aria-label")).toBe("A-FURN · 켜짐 · 동결 · 객체 30");
    expect(furn.classList.contains("is-off")).toBe(true);
    expect(within(furn).getByRole("img").getAttribute("aria-label")).toBe("동결");
    expect((await option("A-WALL")).classList.contains("is-off")).toBe(false);

    typeRequest("레이어 목록 알려줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("정리했습니다.");
    expect((runInputs()[0].canvasContext as { layers: unknown }).layers).toEqual([
      { name: "A-WALL", visible: true, objectCount: 12 },
      { name: "A-FURN", visible: false, objectCount: 30 },
    ]);
  });
});

describe("the canvas in the drawing's sessions", () => {
  it("goes into the draft and a named session with the rest of the screen and comes back", async () => {
    await show();
    fireEvent.click(await option("A-WALL"));
    await makeCard("벽체");
    fireEvent.click(await option("S-GRID"), { ctrlKey: true });
    await waitFor(() => expect(lastDraft()?.payload).toMatchObject({ canvas: { selectedLayers: ["A-WALL", "S-GRID"] } }));
    const saved = (lastDraft()!.payload as { canvas: { cards: unknown[] } }).canvas;
    expect(saved.cards).toEqual([{ id: expect.any(String), name: "벽체", layers: ["A-WALL"], buckets: [] }]);
    fireEvent.input(await screen.findByLabelText("세션 이름"), { target: { value: "벽 정리" } });
    fireEvent.click(screen.getByRole("button", { name: "이름 붙여 저장" }));
    await screen.findByRole("list", { name: "이 도면의 세션" });
    expect((bridge.callsOf("software_sessions_save_named")[0].input as SaveInput).payload).toMatchObject({ canvas: saved });

    // The drawing opened again (a new screen over the stored draft).
    cleanup();
    await shown!.flushAll();
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽체"]));
    await waitFor(async () => expect(await picked()).toEqual(["A-WALL", "S-GRID"]));

    // A named session brings its own canvas back, after asking about the card made since.
    fireEvent.click(await option("A-DOOR"));
    await makeCard("문");
    fireEvent.click(within(screen.getByRole("list", { name: "이 도면의 세션" })).getByRole("button", { name: "벽 정리 열기" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(cardNames()).toEqual(["벽체"]));
  });
});

const panel = () => screen.getByRole("region", { name: "도면 캔버스" });
const makeField = () => within(panel()).getByLabelText("새 카드 이름") as HTMLInputElement;
const renameField = () => within(screen.getByRole("button", { name: "이름 바꾸기" }).closest("form")!).getByLabelText("카드 이름") as HTMLInputElement;
const cardOption = (name: string) => within(cardList()!).getAllByRole("option").find((o) => o.querySelector(".canvas-card-name")!.textContent === name)!;
const CUT_2 = "한 번에 2개까지 고를 수 있어 앞의 2개만 골랐습니다.";
/** The layers the program reports change (a run's work, or the user's in the program). */
const drawingBecomes = (layers: { name: string; visible?: boolean; objectCount?: number }[]) => canvas.layers.set(KEY_A, layers);

describe("what the panel holds of a drawing", () => {
  it("keeps the typed card name, the rename text, the picked cards and the panel's note with their drawing", async () => {
    storedCards([{ id: "c-1", name: "벽", layers: ["A-WALL"] }]);
    canvas.limits = { ...canvas.limits, selected: 2 };
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));
    const list = await layerList();
    fireEvent.click(await option("A-WALL"));
    fireEvent.keyDown(list, { key: "a", ctrlKey: true });
    await screen.findByText(CUT_2);
    fireEvent.input(makeField(), { target: { value: "창호" } });
    fireEvent.click(cardOption("벽"));
    fireEvent.input(renameField(), { target: { value: "외벽" } });

    await switchTo(KEY_B);
    await waitFor(async () => expect((await layerList()).textContent).toContain("B-ROOF"));
    expect(screen.queryByText(CUT_2)).toBeNull();
    expect(makeField().value).toBe("");
    expect(screen.queryByRole("button", { name: "이름 바꾸기" })).toBeNull();

    await switchTo(KEY_A);
    await screen.findByText(CUT_2);
    expect(makeField().value).toBe("창호");
    expect(cardOption("벽").getAttribute("aria-selected")).toBe("true");
    expect(renameField().value).toBe("외벽");
  });

  it("keeps a card name typed while the card before it is being made", async () => {
    const answer = deferred<void>();
    const make = bridge.handlers.agent_canvas_change;
    bridge.handlers.agent_canvas_change = (a) => answer.promise.then(() => make(a));
    await show();
    fireEvent.click(await option("A-WALL"));
    fireEvent.input(makeField(), { target: { value: "벽체" } });
    await press("카드 만들기");
    await waitFor(() => expect(changes()).toHaveLength(1));
    fireEvent.input(makeField(), { target: { value: "문" } });
    answer.resolve();
    await waitFor(() => expect(cardNames()).toEqual(["벽체"]));
    await settled();
    expect(makeField().value).toBe("문");
  });
});

describe("the layers after a run", () => {
  it.each([
    { ends: "answered", run: (task: string) => result(task) },
    { ends: "refused", run: () => Promise.reject("OUTCOME_UNKNOWN: CAD 응답이 끊겼습니다") },
  ])("are read again once a run that changed the drawing has $ends", async ({ run }) => {
    bridge.handlers.software_agent_run = (a) => {
      // The run turned A-WALL off and deleted A-DOOR in the program.
      drawingBecomes([{ name: "A-WALL", visible: false, objectCount: 12 }, { name: "S-GRID", visible: true, objectCount: 0 }, { name: "A-GLAZ" }]);
      return run((a.input as { taskId: string }).taskId);
    };
    await show();
    await waitFor(async () => expect(optionsOf(await layerList())).toHaveLength(4));
    typeRequest("A-WALL을 끄고 A-DOOR를 지워줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await waitFor(async () => expect(optionsOf(await layerList())).toHaveLength(3));
    expect(within(await option("A-WALL")).getByRole("img").getAttribute("aria-label")).toBe("꺼짐");
  });
});

describe("picking after the drawing is read again", () => {
  it.each([
    { how: "Space", act: async () => fireEvent.keyDown(await layerList(), { key: " " }), picked: [] },
    { how: "Shift+click", act: async () => fireEvent.click(await option("A-GLAZ"), { shiftKey: true }), picked: ["A-DOOR", "S-GRID", "A-GLAZ"] },
    { how: "Shift+ArrowDown", act: async () => fireEvent.keyDown(await layerList(), { key: "ArrowDown", shiftKey: true }), picked: ["A-DOOR", "S-GRID"] },
  ])("goes from the layer the user pointed at with $how, wherever the reading put it", async ({ act, picked: want }) => {
    await show();
    fireEvent.click(await option("A-DOOR"));
    expect(await picked()).toEqual(["A-DOOR"]);
    // Someone adds a layer in the program: it comes first in the new reading.
    canvas.layers.get(KEY_A)!.unshift({ name: "0", visible: true, objectCount: 1 });
    await reread();
    await waitFor(async () => expect(optionsOf(await layerList())).toHaveLength(5));
    await act();
    expect(await picked()).toEqual(want);
  });
});

describe("card changes from the panel", () => {
  it.each([
    { how: "카드 지우기", act: async () => press("카드 지우기"), after: [] as string[] },
    {
      how: "이름 바꾸기",
      act: async () => {
        fireEvent.input(renameField(), { target: { value: "외벽" } });
        await press("이름 바꾸기");
      },
      after: ["외벽"],
    },
  ])("are put back with Ctrl+Z right after $how pressed", async ({ act, after }) => {
    storedCards([{ id: "c-1", name: "벽", layers: ["A-WALL"] }]);
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));
    fireEvent.click(cardOption("벽"));
    // A press puts the focus on its button, as a click in the window does.
    for (const b of within(panel()).getAllByRole("button")) b.addEventListener("click", () => b.focus());
    await act();
    await waitFor(() => expect(cardNames()).toEqual(after));
    await waitFor(() => expect(screen.getByRole("button", { name: "되돌리기" }).hasAttribute("disabled")).toBe(false));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "z", ctrlKey: true });
    expect(cardNames()).toEqual(["벽"]);
  });

  it.each([
    { what: "the name it has", name: "벽" },
    { what: "a blank name", name: "  " },
  ])("send no rename on Enter with $what, as the disabled button would not", async ({ name }) => {
    storedCards([{ id: "c-1", name: "벽", layers: ["A-WALL"] }]);
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));
    fireEvent.click(cardOption("벽"));
    fireEvent.input(renameField(), { target: { value: name } });
    fireEvent.submit(renameField().closest("form")!);
    await settled();
    expect(changes()).toEqual([]);
  });

  it("leaves the user's refused change shown when a run's canvas action lands after it", async () => {
    const refusal = "카드는 512개까지 만들 수 있습니다.";
    const apply = bridge.handlers.agent_canvas_change;
    bridge.handlers.agent_canvas_change = (a) => ((a.change as { op: string }).op === "make" ? Promise.reject(refusal) : apply(a));
    canvas.classified = [{ name: "기타", layers: ["A-WALL", "A-DOOR", "S-GRID", "A-GLAZ"] }];
    bridge.handlers.software_agent_run = (a) => result((a.input as { taskId: string }).taskId, { canvasActions: [{ op: "classify" }] });
    await show();
    fireEvent.click(await option("A-WALL"));
    fireEvent.input(makeField(), { target: { value: "벽체" } });
    await press("카드 만들기");
    expect((await within(panel()).findByRole("alert")).textContent).toBe(refusal);
    typeRequest("도면을 자동 분류해줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("카드 1개로 분류함", { selector: ".badge" });
    expect(cardNames()).toEqual(["기타"]);
    await settled();
    expect(within(panel()).getByRole("alert").textContent).toBe(refusal);
  });
});

describe("the active row of a long list", () => {
  it("is always a row that is drawn, also once the list is scrolled far from it", async () => {
    canvas.layers.set(KEY_A, Array.from({ length: 3000 }, (_, i) => ({ name: `L-${String(i).padStart(4, "0")}`, visible: true, objectCount: i })));
    await show();
    const list = await layerList();
    await waitFor(() => expect(optionsOf(list).length).toBeGreaterThan(5));
    fireEvent.click(optionsOf(list)[1]);
    list.scrollTop = 2900 * 28;
    fireEvent.scroll(list);
    await waitFor(() => expect(optionsOf(list).some((o) => o.textContent!.startsWith("L-29"))).toBe(true));
    const named = list.getAttribute("aria-activedescendant");
    expect(named).toBeTruthy();
    expect(document.getElementById(named!)).not.toBeNull();
    expect(document.getElementById(named!)!.textContent).toContain("L-0001");
  });
});

describe("the drawing the panel is on", () => {
  const of = (clientId: string, key: string, name: string) => ({ clientId, documentName: name, documentPath: `C:\\도면\\${name}`, documentKey: key, documentIdentityKind: "path" });
  const DROPPED = droppedText("autocad");
  let status: Record<string, Record<string, unknown>[]>;
  beforeEach(() => {
    bridge.handlers.cad_get_status = () =>
      Object.fromEntries(Object.entries(status).map(([p, connections]) => [p, { connected: connections.length > 0, connections }]));
  });

  it("is named with its program and file", async () => {
    status = { autocad: [of("c1", KEY_A, "평면.dwg")] };
    await show();
    await layerList();
    expect(within(panel()).getByText("AutoCAD · 평면.dwg")).toBeTruthy();
    expect(within(panel()).getByText("C:\\도면\\평면.dwg")).toBeTruthy();
  });

  it.each([
    { left: "another program", program: "revit", other: of("r1", KEY_B, "타워.rvt") },
    { left: "another drawing of the same program", program: "autocad", other: of("c2", KEY_B, "단면.dwg") },
  ])("stays on a drawing whose plug-in dropped while $left is connected, says so, and comes back on reconnect", async ({ program, other }) => {
    // What is connected besides the drawing's own plug-in (listed first when it is connected).
    const connected = (own: Record<string, unknown>[]) => {
      const all: Record<string, Record<string, unknown>[]> = { autocad: own };
      all[program] = [...(all[program] ?? []), other];
      return all;
    };
    status = connected([of("c1", KEY_A, "평면.dwg")]);
    storedCards([{ id: "c-1", name: "벽", layers: ["A-WALL"] }]);
    await show();
    await waitFor(async () => expect(optionsOf(await layerList())).toHaveLength(4));
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));

    status = connected([]);
    await refreshCad();
    await within(panel()).findByText(DROPPED);
    // Still that drawing: its name, its layers as last read, its cards.
    expect(within(panel()).getByText("AutoCAD · 평면.dwg")).toBeTruthy();
    expect(optionsOf(await layerList())).toHaveLength(4);
    expect(cardNames()).toEqual(["벽"]);
    expect((screen.getByLabelText("CAD 프로그램") as HTMLSelectElement).value).toBe("autocad");
    // A run would go to whatever the program has open now: not while the drawing is away.
    expect((screen.getByRole("button", { name: "실행" }) as HTMLButtonElement).disabled).toBe(true);
    const reads = bridge.callsOf("agent_canvas_read").length;

    // The same drawing, connected again through a new plug-in connection.
    status = connected([of("c9", KEY_A, "평면.dwg")]);
    await refreshCad();
    await waitFor(() => expect(within(panel()).queryByText(DROPPED)).toBeNull());
    await waitFor(() => expect(bridge.callsOf("agent_canvas_read").slice(reads)).toEqual([expect.objectContaining({ clientId: "c9" })]));
    expect(within(panel()).getByText("AutoCAD · 평면.dwg")).toBeTruthy();
    expect((screen.getByRole("button", { name: "실행" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("moves on from a dropped drawing only when the user asks", async () => {
    status = { autocad: [of("c1", KEY_A, "평면.dwg")], revit: [of("r1", KEY_B, "타워.rvt")] };
    canvas.buckets.set(KEY_B, [{ kind: "category", id: "OST_Walls", name: "벽", objectCount: 31 }]);
    await show();
    await layerList();
    status = { autocad: [], revit: status.revit };
    await refreshCad();
    await within(panel()).findByText(DROPPED);
    documentKey = KEY_B;
    fireEvent.click(within(panel()).getByRole("button", { name: "연결된 도면 보기" }));
    await screen.findByRole("listbox", { name: "도면의 버킷" });
    expect(within(panel()).getByText("Revit · 타워.rvt")).toBeTruthy();
    expect(within(panel()).queryByText(DROPPED)).toBeNull();
  });
});

describe("buckets on a program without layers", () => {
  it("read as buckets: their kind in words, no column of unknown visibility, and texts about buckets", async () => {
    platform = "revit";
    canvas.buckets.set(KEY_A, [
      { kind: "category", id: "OST_Walls", name: "벽", objectCount: 31 },
      { kind: "family", id: "F-12", name: "기본 벽", objectCount: 4 },
      { kind: "type", id: "T-3", name: "외벽 200" },
    ]);
    await show();
    const list = await screen.findByRole("listbox", { name: "도면의 버킷" });
    await waitFor(() => expect(optionsOf(list)).toHaveLength(3));
    expect(optionsOf(list).map((o) => o.querySelector(".canvas-row-kind")?.textContent)).toEqual(["카테고리", "패밀리", "유형"]);
    expect(list.textContent).not.toMatch(/category|family|type/);
    expect(within(list).queryAllByRole("img", { name: "표시 상태 알 수 없음" })).toEqual([]);
    expect(within(panel()).getByText("선택한 버킷으로 카드를 만들거나, 에이전트에게 도면 분류를 맡겨 보세요.")).toBeTruthy();
    fireEvent.click(optionsOf(list)[0]);
    await screen.findByText(/^실행할 때 함께 보내는 캔버스: 카드 0개 · 선택한 버킷 1개$/);

    canvas.buckets.set(KEY_A, []);
    await reread();
    await within(panel()).findByText("도면에 버킷이 없습니다.");
  });
});

describe("a drawing of thousands of layers", () => {
  const many = Array.from({ length: 5000 }, (_, i) => ({ name: `${["A-WALL", "A-DOOR", "S-COLS", "E-LITE"][i % 4]}-${String(i).padStart(4, "0")}`, visible: true, objectCount: i }));

  it("is filtered by name, and picking works on the rows the filter shows", async () => {
    canvas.layers.set(KEY_A, many);
    await show();
    await waitFor(async () => expect(optionsOf(await layerList()).length).toBeGreaterThan(5));
    fireEvent.input(within(panel()).getByRole("searchbox", { name: "레이어 이름 거르기" }), { target: { value: "s-cols-000" } });
    await waitFor(async () => expect(optionsOf(await layerList()).map((o) => o.querySelector(".canvas-row-name")!.textContent)).toEqual(
      ["S-COLS-0002", "S-COLS-0006"],
    ));
    expect(within(panel()).getByText("레이어 5,000개 중 2개 표시 · 선택 0개")).toBeTruthy();
    fireEvent.keyDown(await layerList(), { key: "a", ctrlKey: true });
    expect(await picked()).toEqual(["S-COLS-0002", "S-COLS-0006"]);
    expect(within(panel()).getByText("레이어 5,000개 중 2개 표시 · 선택 2개")).toBeTruthy();
    // Nothing matches: said, and the picked layers stay picked.
    fireEvent.input(within(panel()).getByRole("searchbox", { name: "레이어 이름 거르기" }), { target: { value: "없는 이름" } });
    await within(panel()).findByText("이름에 '없는 이름'이(가) 든 레이어가 없습니다.");
    expect(within(panel()).getByText("레이어 5,000개 중 0개 표시 · 선택 2개")).toBeTruthy();
  });
});

describe("a card opened", () => {
  it("shows every member, not the first four", async () => {
    const layers = ["A-WALL", "A-WALL-PATT", "A-WALL-EXT", "A-WALL-INT", "A-WALL-FIRE", "A-WALL-CURT"];
    storedCards([{ id: "c-1", name: "벽", layers }]);
    await show();
    await waitFor(() => expect(cardNames()).toEqual(["벽"]));
    expect(cardOption("벽").textContent).toContain("외 2개");
    fireEvent.click(cardOption("벽"));
    fireEvent.click(within(panel()).getByRole("button", { name: "멤버 6개 보기" }));
    const members = within(panel()).getByRole("list", { name: "벽의 멤버" });
    expect(within(members).getAllByRole("listitem").map((li) => li.textContent)).toEqual(layers);
    // Enter on the card in the list opens and closes it too.
    fireEvent.keyDown(cardList()!, { key: "Enter" });
    expect(within(panel()).queryByRole("list", { name: "벽의 멤버" })).toBeNull();
    fireEvent.keyDown(cardList()!, { key: "Enter" });
    expect(within(panel()).getByRole("list", { name: "벽의 멤버" })).toBeTruthy();
  });
});
