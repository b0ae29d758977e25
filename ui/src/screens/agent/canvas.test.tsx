import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { refreshCad } from "../../state/cad";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { installCanvas, type FakeCanvas } from "../../test/fake-canvas";
import { installSessionStore } from "../../test/fake-sessions";
import { AgentWork } from ".";
import { NOT_CONNECTED } from "./CanvasPanel";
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
  const field = within(screen.getByRole("region", { name: "도면 캔버스" })).getAllByLabelText("카드 이름")[0];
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

    connected = false;
    await refreshCad();
    await screen.findByText(NOT_CONNECTED);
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
    fireEvent.input(within(screen.getByRole("region", { name: "도면 캔버스" })).getAllByLabelText("카드 이름")[0], { target: { value: "축선" } });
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
    await waitFor(() => expect(lastDraft()?.payload).toMatchObject({ canvas: { selectedLayers: ["A-WALL", "S-GRID"] } }), { timeout: 5000 });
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
