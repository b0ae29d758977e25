import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { openQuestion } from "../../components/confirm";
import { refreshCad } from "../../state/cad";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { AgentWork } from ".";
import { AgentStore } from "./sessions";
import { installCanvas } from "../../test/fake-canvas";
import { installSessionStore, runAnswer } from "../../test/fake-sessions";
import type { SaveInput } from "./drafts";

const KEY_A = "a".repeat(64);
const KEY_B = "b".repeat(64);
const DOC_A = `autocad-path-${KEY_A}`;
const DOC_B = `autocad-path-${KEY_B}`;

const run = (task: string, text: string, reply: string) => ({
  task,
  text,
  platform: "autocad",
  at: "2026-01-01T09:00:00.000Z",
  status: "done",
  steps: [{ task, seq: 1, stage: "plan", status: "succeeded", tool: null, data: null, creditsCharged: null }],
  reply,
  summary: "모델 호출 1 · CAD 도구 1 · 크레딧 2",
  error: "",
  notice: null,
  rated: null,
});

let bridge: FakeBridge;
let store: ReturnType<typeof installSessionStore>;
let documentKey: string | null;

beforeEach(() => {
  bridge = installBridge();
  store = installSessionStore(bridge);
  // The drawing's canvas reads layers from the program.
  installCanvas(bridge, () => documentKey);
  documentKey = KEY_A;
  bridge.handlers.cad_get_status = () => ({
    autocad: {
      connected: true,
      connections: [
        documentKey
          ? { clientId: "c1", documentName: "평면.dwg", documentPath: "C:\\도면\\평면.dwg", documentKey, documentIdentityKind: "path" }
          : { clientId: "c1" },
      ],
    },
  });
});
/** The store of the screen last shown: its drafts are saved before the next test's fakes come. */
let shown: AgentStore | null = null;
afterEach(async () => {
  cleanup();
  // A question a test left open is not the next one's.
  openQuestion.peek()?.answer(false);
  await shown?.flushAll();
  shown = null;
});

async function show() {
  await refreshCad();
  render(
    <>
      <AgentWork store={(shown = new AgentStore())} />
      <ConfirmHost />
    </>,
  );
}
const request = () => screen.getByLabelText("요청") as HTMLTextAreaElement;
const typeRequest = (v: string) => fireEvent.input(request(), { target: { value: v } });
const drafts = () => bridge.callsOf("software_sessions_save_draft").map((a) => a.input as SaveInput);
// A plug-in reports another active drawing (or none).
const switchTo = async (key: string | null) => {
  documentKey = key;
  await refreshCad();
};

describe("the drawing's draft", () => {
  it("shows a refused opening of the session the draft goes on from, with its name, until closed", async () => {
    store.put({ id: "n1", documentId: DOC_A, kind: "named", name: "벽체 정리", payload: {}, revision: 1 });
    store.put({ id: "d1", documentId: DOC_A, kind: "draft", name: "작업 초안", payload: { request: "이전 요청", namedSessionId: "n1" }, revision: 3 });
    bridge.handlers.software_sessions_touch_named = () => Promise.reject("DB_BUSY: local session database");
    await show();
    const refusal = await screen.findByText("DB_BUSY: local session database");
    const line = refusal.parentElement!;
    expect(line.textContent).toContain("벽체 정리");
    fireEvent.click(within(line).getByRole("button", { name: "오류 닫기" }));
    await waitFor(() => expect(screen.queryByText("DB_BUSY: local session database")).toBeNull());
  });

  it("restores the draft of the open drawing and saves each change with the revision it saw", async () => {
    store.put({ id: "n1", documentId: DOC_A, kind: "named", name: "벽체 정리", payload: {}, revision: 1 });
    store.put({
      id: "d1",
      documentId: DOC_A,
      kind: "draft",
      name: "작업 초안",
      payload: { request: "이전 요청", runs: [run("t1", "레이어 목록", "A-WALL, A-DOOR")], namedSessionId: "n1" },
      revision: 3,
    });
    await show();
    await waitFor(() => expect(request().value).toBe("이전 요청"));
    expect(screen.getByText("A-WALL, A-DOOR")).toBeTruthy();
    expect(bridge.callsOf("software_sessions_open_scope")).toEqual([{ documentId: DOC_A, platform: "autocad", displayName: "평면.dwg" }]);
    // Going on from the named session counts as opening it.
    await waitFor(() => expect(bridge.callsOf("software_sessions_touch_named")).toEqual([{ documentId: DOC_A, sessionId: "n1" }]));
    expect(drafts()).toEqual([]);

    typeRequest("레이어");
    typeRequest("레이어 정리해 줘");
    await waitFor(() => expect(drafts()).toHaveLength(1));
    expect(drafts()[0]).toMatchObject({ documentId: DOC_A, sessionId: "d1", expectedRevision: 3 });
    expect(drafts()[0].payload).toMatchObject({
      schemaVersion: 1,
      request: "레이어 정리해 줘",
      runs: [{ task: "t1", reply: "A-WALL, A-DOOR" }],
      platform: "autocad",
      clientId: "c1",
      namedSessionId: "n1",
      drawingContext: { documentName: "평면.dwg", documentPath: "C:\\도면\\평면.dwg" },
    });
    expect(await screen.findByText(/^초안 저장됨/)).toBeTruthy();
    // One save for one change, however long the screen waits.
    await new Promise((r) => setTimeout(r, 1500));
    expect(drafts()).toHaveLength(1);
    typeRequest("레이어 정리해 줘!");
    await waitFor(() => expect(drafts()).toHaveLength(2));
    expect(drafts()[1].expectedRevision).toBe(4);
  });

  it("tells of a draft saved elsewhere and lets the user reload it or keep the screen's work", async () => {
    store.put({ id: "d1", documentId: DOC_A, kind: "draft", name: "작업 초안", payload: { request: "처음" }, revision: 1 });
    await show();
    await waitFor(() => expect(request().value).toBe("처음"));
    // Another window saves first.
    Object.assign(store.draftOf(DOC_A)!, { payload: { request: "다른 창의 요청" }, revision: 2 });
    typeRequest("내 요청");
    const choice = await screen.findByRole("group", { name: "초안 선택" });
    expect(within(choice).getByText("다른 창이나 프로그램이 이 도면의 초안을 먼저 저장해서 지금 내용을 저장하지 않았습니다.")).toBeTruthy();
    expect(within(choice).getByRole("alert").textContent).toBe("CONFLICT: software session changed");
    expect(request().value).toBe("내 요청");

    fireEvent.click(within(choice).getByRole("button", { name: "저장된 초안 불러오기" }));
    await waitFor(() => expect(request().value).toBe("다른 창의 요청"));
    expect(screen.queryByRole("group", { name: "초안 선택" })).toBeNull();

    Object.assign(store.draftOf(DOC_A)!, { revision: 5 });
    typeRequest("내 요청 다시");
    const again = await screen.findByRole("group", { name: "초안 선택" });
    fireEvent.click(within(again).getByRole("button", { name: "지금 내용으로 덮어쓰기" }));
    await waitFor(() => expect(store.draftOf(DOC_A)!.payload.request).toBe("내 요청 다시"));
    expect(drafts()[drafts().length - 1].expectedRevision).toBe(5);
    expect(request().value).toBe("내 요청 다시");
  });

  it("asks which to keep when work typed before the drawing was known meets a stored draft", async () => {
    documentKey = null;
    store.put({ id: "d1", documentId: DOC_A, kind: "draft", name: "작업 초안", payload: { request: "저장된 요청" }, revision: 2 });
    await show();
    typeRequest("연결 전에 쓴 요청");
    await switchTo(KEY_A);
    const choice = await screen.findByRole("group", { name: "초안 선택" });
    expect(request().value).toBe("연결 전에 쓴 요청");
    fireEvent.click(within(choice).getByRole("button", { name: "지금 내용으로 계속" }));
    await waitFor(() => expect(store.draftOf(DOC_A)!.payload.request).toBe("연결 전에 쓴 요청"));
    expect(drafts()).toEqual([expect.objectContaining({ sessionId: "d1", expectedRevision: 2 })]);
  });

  it("saves what waits for one drawing before it shows the next one's work", async () => {
    store.put({ id: "d9", documentId: DOC_B, kind: "draft", name: "작업 초안", payload: { request: "B의 요청" }, revision: 1 });
    await show();
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    typeRequest("A의 요청");
    await switchTo(KEY_B);
    await waitFor(() => expect(request().value).toBe("B의 요청"));
    expect(store.draftOf(DOC_A)!.payload.request).toBe("A의 요청");
    // Back to a drawing whose draft the screen saved: it comes back as it was.
    await switchTo(KEY_A);
    await waitFor(() => expect(request().value).toBe("A의 요청"));
  });
});

describe("a drawing left and shown again while its sessions are read", () => {
  // The stored draft changed elsewhere, so the screen offers it back; every
  // reading of the scope from now on waits until the test answers it.
  async function conflicted() {
    store.put({ id: "n1", documentId: DOC_A, kind: "named", name: "입면 검토", payload: { request: "입면 요청" }, revision: 1 });
    store.put({ id: "d1", documentId: DOC_A, kind: "draft", name: "작업 초안", payload: { request: "처음" }, revision: 1 });
    await show();
    await waitFor(() => expect(request().value).toBe("처음"));
    Object.assign(store.draftOf(DOC_A)!, { payload: { request: "다른 창의 요청" }, revision: 2 });
    typeRequest("내 요청");
    await screen.findByRole("group", { name: "초안 선택" });
    fireEvent.input(screen.getByLabelText("세션 이름"), { target: { value: "새 세션" } });
    const read = bridge.handlers.software_sessions_open_scope;
    const held: { documentId: unknown; answer: () => void }[] = [];
    bridge.handlers.software_sessions_open_scope = (a) => new Promise((r) => held.push({ documentId: a.documentId, answer: () => r(read(a)) }));
    return { held, read };
  }
  const reload = () => fireEvent.click(within(screen.getByRole("group", { name: "초안 선택" })).getByRole("button", { name: "저장된 초안 불러오기" }));
  /** To B and back to A, each drawing's sessions asked for as it is shown. */
  const leaveAndComeBack = async (held: { documentId: unknown }[]) => {
    const asked = (doc: string) => held.filter((h) => h.documentId === doc).length;
    const before = asked(DOC_A);
    await switchTo(KEY_B);
    await waitFor(() => expect(asked(DOC_B)).toBe(1));
    await switchTo(KEY_A);
    await waitFor(() => expect(asked(DOC_A)).toBe(before + 1));
    expect(request().value).toBe("내 요청");
  };

  it("shows a refused reading once and offers the stored draft again", async () => {
    const { read } = await conflicted();
    bridge.handlers.software_sessions_open_scope = () => Promise.reject("DB_BUSY: local session database");
    reload();
    await screen.findByText("DB_BUSY: local session database");
    await settled();
    expect(screen.getAllByRole("alert").filter((a) => a.textContent === "DB_BUSY: local session database")).toHaveLength(1);
    expect(request().value).toBe("내 요청");
    bridge.handlers.software_sessions_open_scope = read;
    const again = within(screen.getByRole("group", { name: "초안 선택" })).getByRole("button", { name: "저장된 초안 불러오기" }) as HTMLButtonElement;
    expect(again.disabled).toBe(false);
    fireEvent.click(again);
    await waitFor(() => expect(request().value).toBe("다른 창의 요청"));
    expect(screen.queryByText("DB_BUSY: local session database")).toBeNull();
  });

  it.each([
    { name: "reload pressed, then the drawing left; answers as asked", pressFirst: true, reversed: false },
    { name: "reload pressed, then the drawing left; answers the other way", pressFirst: true, reversed: true },
    { name: "the drawing left, then reload pressed; answers as asked", pressFirst: false, reversed: false },
    { name: "the drawing left, then reload pressed; answers the other way", pressFirst: false, reversed: true },
  ])("ends every reading and takes the stored draft back: $name", async ({ pressFirst, reversed }) => {
    const { held, read } = await conflicted();
    if (pressFirst) {
      reload();
      await waitFor(() => expect(held).toHaveLength(1));
      await leaveAndComeBack(held);
    } else {
      await leaveAndComeBack(held);
      reload();
    }
    await waitFor(() => expect(held).toHaveLength(3));
    for (const { answer } of reversed ? [...held].reverse() : [...held]) answer();
    // Readings asked from now on are answered at once.
    bridge.handlers.software_sessions_open_scope = read;
    await settled();
    await waitFor(() => expect(request().value).toBe("다른 창의 요청"));
    expect(screen.queryByRole("group", { name: "초안 선택" })).toBeNull();
    expect(screen.queryByText("도면의 세션을 여는 중…")).toBeNull();
    const list = screen.getByRole("list", { name: "이 도면의 세션" });
    expect((screen.getByRole("button", { name: "이름 붙여 저장" }) as HTMLButtonElement).disabled).toBe(false);
    expect((within(list).getByRole("button", { name: "입면 검토 열기" }) as HTMLButtonElement).disabled).toBe(false);
    expect((within(list).getByRole("button", { name: "입면 검토 삭제" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("named sessions", () => {
  it("saves the work under a name, opens it again, and deletes it naming its revision", async () => {
    await show();
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    typeRequest("벽체 레이어 정리");
    // Offered once the drawing's sessions are read.
    fireEvent.input(await screen.findByLabelText("세션 이름"), { target: { value: "벽체 정리" } });
    fireEvent.click(screen.getByRole("button", { name: "이름 붙여 저장" }));
    const list = await screen.findByRole("list", { name: "이 도면의 세션" });
    expect(within(list).getByText("벽체 정리")).toBeTruthy();
    expect(bridge.callsOf("software_sessions_save_named")[0].input).toMatchObject({
      documentId: DOC_A,
      sessionId: null,
      name: "벽체 정리",
      baseSessionId: null,
      expectedRevision: 0,
      payload: { request: "벽체 레이어 정리", namedSessionId: null },
    });
    // The same name saves into that session.
    expect(screen.getByRole("button", { name: "세션에 저장" })).toBeTruthy();

    const id = store.rows.find((r) => r.kind === "named")!.id;
    // Opening again the session the work goes on from, unchanged since: no question.
    fireEvent.click(within(list).getByRole("button", { name: "벽체 정리 열기" }));
    await waitFor(() => expect(bridge.callsOf("software_sessions_load_named")).toEqual([{ documentId: DOC_A, sessionId: id }]));
    expect(screen.queryByRole("dialog")).toBeNull();

    // With changes the stored session lacks, it asks first; kept, nothing is loaded.
    typeRequest("다른 일");
    await waitFor(() => expect(store.draftOf(DOC_A)?.payload.request).toBe("다른 일"));
    const open = within(list).getByRole("button", { name: "벽체 정리 열기" }) as HTMLButtonElement;
    await waitFor(() => expect(open.disabled).toBe(false));
    fireEvent.click(open);
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(request().value).toBe("다른 일");
    expect(bridge.callsOf("software_sessions_load_named")).toHaveLength(1);
    fireEvent.click(open);
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(request().value).toBe("벽체 레이어 정리"));
    expect(bridge.callsOf("software_sessions_load_named")).toHaveLength(2);

    const remove = screen.getByRole("button", { name: "벽체 정리 삭제" }) as HTMLButtonElement;
    await waitFor(() => expect(remove.disabled).toBe(false));
    fireEvent.click(remove);
    fireEvent.click(await screen.findByRole("button", { name: "삭제" }));
    await waitFor(() => expect(screen.queryByRole("list", { name: "이 도면의 세션" })).toBeNull());
    expect(bridge.callsOf("software_sessions_delete_named")).toEqual([{ documentId: DOC_A, sessionId: id, expectedRevision: 1 }]);
  });

  it("asks before a session replaces other work, and shows a refusal as returned", async () => {
    store.put({ id: "n1", documentId: DOC_A, kind: "named", name: "입면 검토", payload: { request: "입면 요청" }, revision: 1 });
    await show();
    typeRequest("아직 저장하지 않은 요청");
    fireEvent.click(within(await screen.findByRole("list", { name: "이 도면의 세션" })).getByRole("button", { name: "입면 검토 열기" }));
    const dialog = await screen.findByRole("dialog", { name: "저장하지 않은 내용" });
    fireEvent.click(within(dialog).getByRole("button", { name: "취소" }));
    expect(request().value).toBe("아직 저장하지 않은 요청");
    expect(bridge.callsOf("software_sessions_load_named")).toEqual([]);

    bridge.handlers.software_sessions_delete_named = () => Promise.reject("CONFLICT: software session changed");
    fireEvent.click(within(screen.getByRole("list", { name: "이 도면의 세션" })).getByRole("button", { name: "입면 검토 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "세션 삭제" })).getByRole("button", { name: "삭제" }));
    expect((await screen.findByRole("alert")).textContent).toBe("CONFLICT: software session changed");
  });

  it("drops the question of a refused save once the session it was about is deleted", async () => {
    const done = deferred<unknown>();
    bridge.handlers.software_agent_run = () => done.promise;
    store.put({ id: "n1", documentId: DOC_A, kind: "named", name: "입면 검토", payload: { request: "입면 요청" }, revision: 1 });
    await show();
    const list = await screen.findByRole("list", { name: "이 도면의 세션" });
    fireEvent.click(within(list).getByRole("button", { name: "입면 검토 열기" }));
    await waitFor(() => expect(request().value).toBe("입면 요청"));
    await settled();
    // Another window saves the session first: the save is refused and a question shown.
    Object.assign(store.rows.find((r) => r.id === "n1")!, { revision: 2 });
    typeRequest("입면 요청 고침");
    fireEvent.click(screen.getByRole("button", { name: "세션에 저장" }));
    await screen.findByRole("group", { name: "세션 선택" });
    await settled();
    // The user deletes that session instead: refused for the revision listed, then deleted at the one read again.
    const remove = async () => {
      fireEvent.click(within(screen.getByRole("list", { name: "이 도면의 세션" })).getByRole("button", { name: "입면 검토 삭제" }));
      fireEvent.click(within(await screen.findByRole("dialog", { name: "세션 삭제" })).getByRole("button", { name: "삭제" }));
      await settled();
    };
    await remove();
    expect(bridge.callsOf("software_sessions_delete_named")).toEqual([{ documentId: DOC_A, sessionId: "n1", expectedRevision: 1 }]);
    await remove();
    expect(bridge.callsOf("software_sessions_delete_named")[1]).toEqual({ documentId: DOC_A, sessionId: "n1", expectedRevision: 2 });
    await waitFor(() => expect(screen.queryByRole("list", { name: "이 도면의 세션" })).toBeNull());
    expect(screen.queryByRole("group", { name: "세션 선택" })).toBeNull();
    // Nothing is left to open, so a run says nothing of opening one.
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    expect(screen.queryByText("이 도면에서 실행 중인 작업이 끝나면 세션을 열 수 있습니다.")).toBeNull();
    done.resolve({ task: "t", reply: "", canvasActions: [], cancelled: true, notice: null, usage: { modelCalls: 0, toolCalls: 0, iterations: 0, creditsCharged: 0 } });
    await waitFor(() => expect(screen.queryByText("작업 중…")).toBeNull());
  });
});

describe("the run history", () => {
  it("keeps the draft within the payload limit: the newest runs whole, older ones summed up, and says so", async () => {
    // 40 earlier runs of about 100 KB each: a draft just under the limit.
    const long = (i: number) => `${i}번 답변 `.padEnd(34000, "가");
    const earlier = Array.from({ length: 40 }, (_, i) => run(`t${i}`, `요청 ${i}`, long(i)));
    store.put({ id: "d1", documentId: DOC_A, kind: "draft", name: "작업 초안", payload: { request: "", runs: earlier }, revision: 1 });
    bridge.handlers.software_agent_run = (a) => ({
      task: (a.input as { taskId: string }).taskId,
      reply: "새 답변 ".padEnd(70000, "나"),
      canvasActions: [],
      cancelled: false,
      notice: null,
      usage: { modelCalls: 1, toolCalls: 0, iterations: 1, creditsCharged: 2 },
    });
    await show();
    await waitFor(() => expect(document.querySelectorAll(".agent-run")).toHaveLength(40));
    typeRequest("한 번 더");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText(/^새 답변/);
    await waitFor(() => expect(store.draftOf(DOC_A)!.revision).toBe(2));
    expect(screen.queryByText(/PAYLOAD_TOO_LARGE/)).toBeNull();

    const saved = store.draftOf(DOC_A)!.payload as { runs: { task: string; reply: string; steps: unknown[]; summarised?: boolean }[]; droppedRuns?: number };
    expect(new TextEncoder().encode(JSON.stringify(saved)).length).toBeLessThanOrEqual(4_194_304);
    // Nothing is lost outright while summaries fit: every run is there, the newest ones whole.
    expect(saved.runs.map((r) => r.task).slice(0, 40)).toEqual(earlier.map((r) => r.task));
    const newest = saved.runs[saved.runs.length - 1];
    expect(newest.reply).toBe("새 답변 ".padEnd(70000, "나"));
    expect(newest.summarised).toBeFalsy();
    const summed = saved.runs.filter((r) => r.summarised);
    expect(summed.length).toBeGreaterThan(0);
    expect(saved.runs.slice(0, summed.length).every((r) => r.summarised && r.steps.length === 0 && r.reply.length < 1000)).toBe(true);
    // The screen shows what is kept, and says why.
    expect(screen.getByText(`오래된 실행 ${summed.length}개는 초안 크기 제한(4 MiB) 때문에 단계를 빼고 답변 앞부분만 남겼습니다.`)).toBeTruthy();
  });
});

describe("a run and the drawing it started on", () => {
  const answer = runAnswer;

  it("sends its steps and answer to that drawing's draft while the screen shows another, and shows them there again", async () => {
    const done = deferred<unknown>();
    bridge.handlers.software_agent_run = () => done.promise;
    store.put({ id: "d9", documentId: DOC_B, kind: "draft", name: "작업 초안", payload: { request: "B의 요청" }, revision: 1 });
    await show();
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    typeRequest("A 레이어 정리");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    const task = (bridge.callsOf("software_agent_run")[0].input as { taskId: string }).taskId;
    bridge.emit("software-agent:step", { task, seq: 1, stage: "execute", status: "succeeded", tool: "set-layer-color", data: null, creditsCharged: null });
    await waitFor(() => expect(document.querySelectorAll(".steps li")).toHaveLength(1));

    // The program reports another active drawing while the run goes on.
    await switchTo(KEY_B);
    await waitFor(() => expect(request().value).toBe("B의 요청"));
    // B's own work is free to run; the screen tells where the other run goes.
    expect(screen.getByText("평면.dwg에서 실행 중인 작업이 있습니다. 답은 그 도면의 실행 기록에 남습니다.")).toBeTruthy();
    expect(screen.queryByText("작업 중…")).toBeNull();
    bridge.emit("software-agent:step", { task, seq: 2, stage: "verify", status: "succeeded", tool: "query-layers", data: null, creditsCharged: null });
    done.resolve(answer(task, "A-WALL 색을 바꿨습니다."));
    // The answer is A's: it goes to A's draft, never onto B.
    await waitFor(() => expect((store.draftOf(DOC_A)!.payload.runs as { status: string }[])[0]?.status).toBe("done"));
    const saved = (store.draftOf(DOC_A)!.payload.runs as { reply: string; steps: unknown[] }[])[0];
    expect(saved.reply).toBe("A-WALL 색을 바꿨습니다.");
    expect(saved.steps).toHaveLength(2);
    expect(screen.queryByText("A-WALL 색을 바꿨습니다.")).toBeNull();
    expect(store.draftOf(DOC_B)!.payload).toEqual({ request: "B의 요청" });

    await switchTo(KEY_A);
    expect(await screen.findByText("A-WALL 색을 바꿨습니다.")).toBeTruthy();
    expect(document.querySelectorAll(".steps li")).toHaveLength(2);
    expect(screen.queryByText(/끝나기 전에 저장된 실행/)).toBeNull();
  });

  it("keeps a run started before the drawing was known going and cancellable once the drawing takes its work", async () => {
    const done = deferred<unknown>();
    bridge.handlers.software_agent_run = () => done.promise;
    bridge.handlers.software_agent_cancel = () => null;
    documentKey = null;
    await show();
    typeRequest("레이어 목록");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    const task = (bridge.callsOf("software_agent_run")[0].input as { taskId: string }).taskId;
    // The plug-in names its drawing while the run goes on: the drawing takes the work typed and run so far.
    await switchTo(KEY_A);
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    expect(screen.getByText("작업 중…")).toBeTruthy();
    expect(screen.queryByText(/에서 실행 중인 작업이 있습니다/)).toBeNull();
    expect((screen.getByRole("button", { name: "실행" }) as HTMLButtonElement).disabled).toBe(true);
    const cancel = screen.getByRole("button", { name: "취소" }) as HTMLButtonElement;
    expect(cancel.disabled).toBe(false);
    fireEvent.click(cancel);
    await waitFor(() => expect(bridge.callsOf("software_agent_cancel")).toEqual([{ taskId: task }]));
    done.resolve({ ...answer(task, ""), cancelled: true });
    await waitFor(() => expect(screen.queryByText("작업 중…")).toBeNull());
    expect((screen.getByRole("button", { name: "실행" }) as HTMLButtonElement).disabled).toBe(false);
    await waitFor(() => expect((store.draftOf(DOC_A)!.payload.runs as { status: string }[])[0]?.status).toBe("cancelled"));
  });

  it("shows the refusal of a cancel pressed before the drawing was known on the drawing that took the run", async () => {
    const done = deferred<unknown>();
    const refused = deferred<unknown>();
    bridge.handlers.software_agent_run = () => done.promise;
    bridge.handlers.software_agent_cancel = () => refused.promise;
    documentKey = null;
    await show();
    typeRequest("레이어 목록");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    const task = (bridge.callsOf("software_agent_run")[0].input as { taskId: string }).taskId;
    fireEvent.click(screen.getByRole("button", { name: "취소" }));
    await waitFor(() => expect(bridge.callsOf("software_agent_cancel")).toEqual([{ taskId: task }]));
    await switchTo(KEY_A);
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    refused.reject(new Error("TOOL_ALREADY_RUNNING: CAD 작업이 이미 시작되어 안전하게 취소할 수 없습니다"));
    await screen.findByText(/TOOL_ALREADY_RUNNING/);
    expect((screen.getByRole("button", { name: "취소" }) as HTMLButtonElement).disabled).toBe(false);
    done.resolve(answer(task, "레이어 2개"));
    await waitFor(() => expect(screen.queryByText("작업 중…")).toBeNull());
  });

  it("keeps both runs going and cancellable when the drawing takes over a run while its own still runs", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const refused = deferred<unknown>();
    const pending = [first, second];
    bridge.handlers.software_agent_run = () => pending.shift()!.promise;
    bridge.handlers.software_agent_cancel = () => refused.promise;
    await show();
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    typeRequest("A 레이어 정리");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    // The plug-in loses the drawing's name; a second run starts there and its cancel is asked.
    await switchTo(null);
    await waitFor(() => expect(screen.queryByText("작업 중…")).toBeNull());
    typeRequest("치수 확인");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    const [t1, t2] = bridge.callsOf("software_agent_run").map((a) => (a.input as { taskId: string }).taskId);
    fireEvent.click(screen.getByRole("button", { name: "취소" }));
    await waitFor(() => expect(bridge.callsOf("software_agent_cancel")).toEqual([{ taskId: t2 }]));
    // A is named again and takes the work, its own run still going.
    await switchTo(KEY_A);
    await waitFor(() => expect(screen.getAllByText("단계를 기다리는 중…")).toHaveLength(2));
    refused.reject(new Error("TOOL_ALREADY_RUNNING: CAD 작업이 이미 시작되어 안전하게 취소할 수 없습니다"));
    await screen.findByText(/TOOL_ALREADY_RUNNING/);
    first.resolve(answer(t1, "A-WALL 색을 바꿨습니다."));
    await screen.findByText("A-WALL 색을 바꿨습니다.");
    // The second run still goes: shown under way, cancellable, its record kept, and no third run meanwhile.
    expect(screen.getByText("작업 중…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "기록 지우기" })).toBeNull();
    expect((screen.getByRole("button", { name: "실행" }) as HTMLButtonElement).disabled).toBe(true);
    const cancel = screen.getByRole("button", { name: "취소" }) as HTMLButtonElement;
    expect(cancel.disabled).toBe(false);
    bridge.handlers.software_agent_cancel = () => null;
    fireEvent.click(cancel);
    await waitFor(() => expect(bridge.callsOf("software_agent_cancel")).toEqual([{ taskId: t2 }, { taskId: t2 }]));
    second.resolve({ ...answer(t2, ""), cancelled: true });
    await waitFor(() => expect(screen.queryByText("작업 중…")).toBeNull());
    expect(screen.getByText("작업을 취소했습니다.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "실행" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("opens none of its drawing's sessions while a run goes, saying why, so its answer lands", async () => {
    const done = deferred<unknown>();
    bridge.handlers.software_agent_run = () => done.promise;
    store.put({ id: "n1", documentId: DOC_A, kind: "named", name: "입면 검토", payload: { request: "입면 요청" }, revision: 1 });
    store.put({ id: "n2", documentId: DOC_B, kind: "named", name: "B 검토", payload: { request: "B 요청" }, revision: 1 });
    await show();
    await screen.findByRole("list", { name: "이 도면의 세션" });
    typeRequest("A 레이어 정리");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    const task = (bridge.callsOf("software_agent_run")[0].input as { taskId: string }).taskId;
    const open = (list: string, name: string) => within(screen.getByRole("list", { name: list })).getByRole("button", { name: `${name} 열기` }) as HTMLButtonElement;
    expect(open("이 도면의 세션", "입면 검토").disabled).toBe(true);
    expect(open("최근 세션", "입면 검토").disabled).toBe(true);
    expect(screen.getByText("이 도면에서 실행 중인 작업이 끝나면 세션을 열 수 있습니다.")).toBeTruthy();
    // Seen from another drawing, A's session waits for A's run all the same; B's own are free.
    await switchTo(KEY_B);
    await waitFor(() => expect(request().value).toBe(""));
    await waitFor(() => expect(open("이 도면의 세션", "B 검토").disabled).toBe(false));
    expect(open("최근 세션", "입면 검토").disabled).toBe(true);
    expect(screen.queryByText("이 도면에서 실행 중인 작업이 끝나면 세션을 열 수 있습니다.")).toBeNull();
    await switchTo(KEY_A);

    done.resolve(answer(task, "A-WALL 색을 바꿨습니다."));
    await screen.findByText("A-WALL 색을 바꿨습니다.");
    await waitFor(() => expect((store.draftOf(DOC_A)!.payload.runs as { reply: string }[])[0]?.reply).toBe("A-WALL 색을 바꿨습니다."));
    // Ended, the session opens, asking first about the work it replaces.
    await waitFor(() => expect(open("이 도면의 세션", "입면 검토").disabled).toBe(false));
    expect(screen.queryByText("이 도면에서 실행 중인 작업이 끝나면 세션을 열 수 있습니다.")).toBeNull();
    fireEvent.click(open("이 도면의 세션", "입면 검토"));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(request().value).toBe("입면 요청"));
  });

  it("offers the stored draft back only once the run ends, saying why", async () => {
    const done = deferred<unknown>();
    bridge.handlers.software_agent_run = () => done.promise;
    store.put({ id: "d1", documentId: DOC_A, kind: "draft", name: "작업 초안", payload: { request: "처음" }, revision: 1 });
    await show();
    await waitFor(() => expect(request().value).toBe("처음"));
    // Another window saves first; the run's start is refused as a draft.
    Object.assign(store.draftOf(DOC_A)!, { payload: { request: "다른 창의 요청" }, revision: 2 });
    typeRequest("A 레이어 정리");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    const task = (bridge.callsOf("software_agent_run")[0].input as { taskId: string }).taskId;
    const choice = await screen.findByRole("group", { name: "초안 선택" });
    const reload = within(choice).getByRole("button", { name: "저장된 초안 불러오기" }) as HTMLButtonElement;
    expect(reload.disabled).toBe(true);
    expect(within(choice).getByText("이 도면에서 실행 중인 작업이 끝나면 저장된 초안을 불러올 수 있습니다.")).toBeTruthy();
    done.resolve(answer(task, "A-WALL 색을 바꿨습니다."));
    await screen.findByText("A-WALL 색을 바꿨습니다.");
    await waitFor(() => expect(reload.disabled).toBe(false));
    fireEvent.click(reload);
    await waitFor(() => expect(request().value).toBe("다른 창의 요청"));
  });

  it("outlives the screen: closed mid-run and opened again, it shows the run going and then its answer", async () => {
    const done = deferred<unknown>();
    bridge.handlers.software_agent_run = () => done.promise;
    await show();
    const store0 = shown!;
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    typeRequest("A 레이어 정리");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("작업 중…");
    cleanup();
    const task = (bridge.callsOf("software_agent_run")[0].input as { taskId: string }).taskId;
    render(
      <>
        <AgentWork store={store0} />
        <ConfirmHost />
      </>,
    );
    // Still running, with its button off: no second paid run.
    await screen.findByText("작업 중…");
    expect((screen.getByRole("button", { name: "실행" }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    done.resolve(answer(task, "닫힌 동안 끝났습니다."));
    await waitFor(() => expect((store.draftOf(DOC_A)!.payload.runs as { status: string }[])[0]?.status).toBe("done"));
    render(
      <>
        <AgentWork store={store0} />
        <ConfirmHost />
      </>,
    );
    expect(await screen.findByText("닫힌 동안 끝났습니다.")).toBeTruthy();
    expect(bridge.callsOf("software_agent_run")).toHaveLength(1);
  });

  it("says of a run the studio never saw end that its outcome is unknown, not that it failed", async () => {
    const unseen = { ...run("t-gone", "벽 삭제", ""), status: "running", summary: "" };
    store.put({ id: "d1", documentId: DOC_A, kind: "draft", name: "작업 초안", payload: { request: "", runs: [unseen] }, revision: 1 });
    await show();
    const card = (await screen.findByText("벽 삭제")).closest("li")!;
    expect(within(card as HTMLElement).getByText("결과를 확인하지 못한 실행입니다. 끝나기 전에 스튜디오가 닫혀 도면이 바뀌었을 수 있으니, 다시 실행하기 전에 도면을 확인해 주세요.")).toBeTruthy();
    expect(card.classList.contains("is-failed")).toBe(false);
    expect(within(card as HTMLElement).queryByRole("alert")).toBeNull();
  });
});

describe("work filed under its own drawing", () => {
  const KEY_R = "c".repeat(64);
  const DOC_R = `rhino-path-${KEY_R}`;
  beforeEach(() => {
    bridge.handlers.cad_get_status = () => ({
      autocad: { connected: true, connections: [{ clientId: "c1", documentName: "평면.dwg", documentKey: KEY_A, documentIdentityKind: "path" }] },
      rhino: { connected: true, connections: [{ clientId: "r1", documentName: "매스.3dm", documentKey: KEY_R, documentIdentityKind: "path" }] },
    });
    store.put({ id: "dr", documentId: DOC_R, kind: "draft", name: "작업 초안", payload: { request: "R의 요청" }, revision: 1 });
    store.put({ id: "nr", documentId: DOC_R, kind: "named", name: "매스 검토", payload: { request: "R 세션" }, revision: 1 });
  });

  const ways: { name: string; go: () => Promise<void> }[] = [
    {
      name: "the program switched",
      go: async () => void fireEvent.change(screen.getByLabelText("CAD 프로그램"), { target: { value: "rhino" } }),
    },
    {
      name: "a recent session of the other drawing opened",
      go: async () => {
        const recent = await screen.findByRole("list", { name: "최근 세션" });
        fireEvent.click(within(recent).getByRole("button", { name: "매스 검토 열기" }));
      },
    },
  ];
  it("opens a recent session of another drawing only while that drawing is shown", async () => {
    const read = bridge.handlers.software_sessions_open_scope;
    const heldR: (() => void)[] = [];
    bridge.handlers.software_sessions_open_scope = (a) =>
      a.documentId === DOC_R ? new Promise((r) => heldR.push(() => r(read(a)))) : read(a);
    await show();
    const recent = await screen.findByRole("list", { name: "최근 세션" });
    fireEvent.click(within(recent).getByRole("button", { name: "매스 검토 열기" }));
    await waitFor(() => expect(heldR).toHaveLength(1));
    // The user goes back to AutoCAD before Rhino's drawing is read.
    fireEvent.change(screen.getByLabelText("CAD 프로그램"), { target: { value: "autocad" } });
    await waitFor(() => expect(request().value).toBe(""));
    bridge.handlers.software_sessions_open_scope = read;
    heldR[0]();
    await settled();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.callsOf("software_sessions_load_named")).toEqual([]);
    // Shown again by the user's own hand, the drawing shows its own work.
    fireEvent.change(screen.getByLabelText("CAD 프로그램"), { target: { value: "rhino" } });
    await waitFor(() => expect(request().value).toBe("R의 요청"));
    await settled();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.callsOf("software_sessions_load_named")).toEqual([]);
  });

  it.each(ways)("keeps a change still waiting with the drawing it was typed on: $name", async ({ go }) => {
    await show();
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    await screen.findByRole("list", { name: "최근 세션" });
    typeRequest("A의 요청");
    await go();
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope").map((a) => a.documentId)).toContain(DOC_R));
    await waitFor(() => expect(request().value).toMatch(/^R/));
    // No question about work that is not this drawing's, and nothing of A's saved as R's.
    await new Promise((r) => setTimeout(r, 1500));
    expect(screen.queryByRole("group", { name: "초안 선택" })).toBeNull();
    expect(drafts().filter((d) => d.documentId === DOC_R)).toEqual([]);
    expect(store.draftOf(DOC_R)!.payload).toMatchObject({ request: "R의 요청" });
    expect(store.draftOf(DOC_A)?.payload.request).toBe("A의 요청");
    expect(drafts().every((d) => (d.documentId === DOC_A) === ((d.payload as { request: string }).request === "A의 요청"))).toBe(true);
  });
});

describe("work typed before the drawing was known", () => {
  const answer = (a: Record<string, unknown>) => ({
    task: (a.input as { taskId: string }).taskId,
    reply: "끝났습니다.",
    canvasActions: [],
    cancelled: false,
    notice: null,
    usage: { modelCalls: 1, toolCalls: 0, iterations: 1, creditsCharged: 1 },
  });
  const runOnce = async (text: string) => {
    const before = bridge.callsOf("software_agent_run").length;
    typeRequest(text);
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await waitFor(() => expect(bridge.callsOf("software_agent_run")).toHaveLength(before + 1));
    await waitFor(() => expect(screen.queryByText("작업 중…")).toBeNull());
  };
  const cases = [
    {
      name: "how many runs its history left out",
      text: "가장 오래된 실행 1개는 초안 크기 제한(4 MiB) 때문에 기록에서 지웠습니다.",
      saved: { droppedRuns: 1 },
      make: async () => {
        bridge.handlers.software_agent_run = answer;
        // Two requests of about 2 MB each: a draft holds the newer one only.
        const long = "가".repeat(700_000);
        await runOnce(`1 ${long}`);
        await runOnce(`2 ${long}`);
      },
    },
    {
      name: "what the cancel of its run came to",
      text: "CAD 연결을 종료하여 대기 중인 도구 실행을 취소했습니다",
      saved: { request: "짧은 요청" },
      make: async () => {
        const done = deferred<unknown>();
        bridge.handlers.software_agent_run = () => done.promise;
        bridge.handlers.software_agent_cancel = () => "CAD 연결을 종료하여 대기 중인 도구 실행을 취소했습니다";
        typeRequest("레이어 정리");
        fireEvent.click(screen.getByRole("button", { name: "실행" }));
        await screen.findByText("작업 중…");
        fireEvent.click(screen.getByRole("button", { name: "취소" }));
        await screen.findByText("CAD 연결을 종료하여 대기 중인 도구 실행을 취소했습니다");
        done.resolve({ ...answer(bridge.callsOf("software_agent_run")[0]), reply: "", cancelled: true });
        await screen.findByText("작업을 취소했습니다.");
      },
    },
  ];
  it.each(cases)("goes whole to the drawing that takes it, with $name", async ({ text, saved, make }) => {
    documentKey = null;
    await show();
    await make();
    expect(screen.getByText(text)).toBeTruthy();
    typeRequest("짧은 요청");
    await switchTo(KEY_A);
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    expect(await screen.findByText(text)).toBeTruthy();
    await waitFor(() => expect(store.draftOf(DOC_A)?.payload).toMatchObject(saved));
    // Nothing of it is left where no drawing is known.
    await switchTo(null);
    await screen.findByText("아직 실행한 요청이 없습니다.");
    expect(screen.queryByText(text)).toBeNull();
  });
});

describe("a drawing saved for the first time", () => {
  const KEY_RT = "d".repeat(64);
  const DOC_RT = `autocad-runtime-${KEY_RT}`;
  let saved = false;
  beforeEach(() => {
    saved = false;
    bridge.handlers.cad_get_status = () => ({
      autocad: {
        connected: true,
        connections: [
          saved
            ? { clientId: "c1", documentName: "새 평면.dwg", documentPath: "C:\\도면\\새 평면.dwg", documentKey: KEY_B, documentIdentityKind: "path", runtimeDocumentId: "c1" }
            : { clientId: "c1", documentName: "Drawing1.dwg", documentKey: KEY_RT, documentIdentityKind: "runtime", runtimeDocumentId: "c1" },
        ],
      },
    });
    bridge.handlers.software_agent_run = (a) => ({
      task: (a.input as { taskId: string }).taskId,
      reply: "도면 틀을 만들었습니다.",
      canvasActions: [],
      cancelled: false,
      notice: null,
      usage: { modelCalls: 1, toolCalls: 1, iterations: 1, creditsCharged: 2 },
    });
  });

  it("keeps the work on screen and takes its draft along from the runtime identity to the path", async () => {
    await show();
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope")).toHaveLength(1));
    typeRequest("도면 틀 만들어 줘");
    fireEvent.click(screen.getByRole("button", { name: "실행" }));
    await screen.findByText("도면 틀을 만들었습니다.");
    typeRequest("다음 요청");
    await waitFor(() => expect(store.draftOf(DOC_RT)?.payload.request).toBe("다음 요청"));

    saved = true;
    await refreshCad();
    await waitFor(() => expect(bridge.callsOf("software_sessions_open_scope").map((a) => a.documentId)).toContain(DOC_B));
    expect(bridge.callsOf("software_sessions_open_scope").find((a) => a.documentId === DOC_B)).toMatchObject({ fromDocumentId: DOC_RT });
    expect(request().value).toBe("다음 요청");
    expect(screen.getByText("도면 틀을 만들었습니다.")).toBeTruthy();
    expect(screen.queryByRole("group", { name: "초안 선택" })).toBeNull();
    // The draft is the path's now, and later changes are saved there.
    expect(store.draftOf(DOC_RT)).toBeUndefined();
    expect(store.documents.has(DOC_RT)).toBe(false);
    typeRequest("저장한 뒤의 요청");
    await waitFor(() => expect(store.draftOf(DOC_B)?.payload.request).toBe("저장한 뒤의 요청"));
  });
});
