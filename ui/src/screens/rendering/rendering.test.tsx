import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfirmHost, when } from "../../components";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import RenderingScreen from ".";
import type { RenderNode } from "./types";
import { navigate, openOn, openRequest } from "../../state/nav";
import { auth } from "../../state/auth";
import { RenderPanel } from "./RenderPanel";
import { forgetSession, sessionWork } from "./session";

const sessions = [
  { id: "s2", title: "거실 투시도", createdAt: "2025-01-02T00:00:00.000Z", updatedAt: "2025-01-03T00:00:00.000Z" },
  { id: "s1", title: "외관 스터디", createdAt: "2025-01-01T00:00:00.000Z", updatedAt: "2025-01-01T00:00:00.000Z" },
];
const node = (id: string, prompt: string, extra: Partial<RenderNode> = {}): RenderNode => ({
  id,
  sessionId: "s2",
  prompt,
  style: null,
  imagePath: `/tmp/${id}.png`,
  createdAt: "2025-01-02T00:00:00.000Z",
  creditsUsed: 0,
  parentId: null,
  origin: "upload",
  posX: null,
  posY: null,
  ...extra,
});
const PIXEL = "data:image/png;base64,iVBORw0KGgo=";

let bridge: FakeBridge;
let history: RenderNode[];
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.cad_get_status = () => ({ autocad: { connected: true, connections: [{ clientId: "c1" }] } });
});
beforeEach(() => {
  history = [
    node("b", "창문 확대", { createdAt: "2025-01-02T02:00:00.000Z", origin: "capture", parentId: "a" }),
    node("a", "거실 스케치", { createdAt: "2025-01-02T01:00:00.000Z", posX: 40, posY: 40 }),
  ];
  bridge.handlers.rendering_sessions = () => sessions;
  bridge.handlers.rendering_history = () => history;
  bridge.handlers.rendering_thumbnail = () => PIXEL;
  bridge.handlers.critic_capture_prune = () => 0;
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  vi.restoreAllMocks();
  for (const s of sessions) forgetSession(s.id);
});

async function openScreen() {
  render(
    <>
      <RenderingScreen />
      <ConfirmHost />
    </>,
  );
  return screen.findByRole("article", { name: "창문 확대" });
}

describe("rendering screen", () => {
  it("opens the newest session and lays its images out on the canvas", async () => {
    const loose = await openScreen();
    expect(bridge.callsOf("rendering_history")).toEqual([{ sessionId: "s2", limit: 500 }]);
    const items = screen.getAllByRole("listitem");
    expect(items.map((li) => li.querySelector(".list-title")?.textContent)).toEqual(["거실 투시도", "외관 스터디"]);
    // The placed one keeps its place; the other stands in the row below it.
    expect(screen.getByRole("article", { name: "거실 스케치" }).style.left).toBe("40px");
    expect(loose.style.top).toBe(`${40 + 272 + 40}px`);
    expect(document.querySelector('[data-edge="b"]')).toBeTruthy();
    await waitFor(() => expect(loose.querySelector("img")?.getAttribute("src")).toBe(PIXEL));
  });

  it("shows the list newest first with time and origin", async () => {
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "목록" }));
    const rows = screen.getByRole("list", { name: "이미지 기록" }).querySelectorAll(".render-row");
    expect(Array.from(rows).map((r) => r.querySelector(".list-title")?.textContent)).toEqual(["창문 확대", "거실 스케치"]);
    expect(rows[0].querySelector(".meta")?.textContent).toMatch(/^CAD 캡처 · .+ · 부모: 거실 스케치$/);
    expect(rows[1].querySelector(".meta")?.textContent).toMatch(/^업로드 · /);
  });

  it("creates a session, and deletes one only once the user confirms", async () => {
    bridge.handlers.rendering_session_create = () => ({ ...sessions[1], id: "s3", title: "새 렌더 세션" });
    bridge.handlers.rendering_session_delete = () => null;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "만들기" }));
    await waitFor(() => expect(bridge.callsOf("rendering_session_create")).toEqual([{}]));

    fireEvent.click(await screen.findByRole("button", { name: "세션 삭제" }));
    const dialog = await screen.findByRole("dialog", { name: "세션 삭제" });
    expect(within(dialog).getByText("세션과 이미지가 모두 삭제됩니다")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "취소" }));
    expect(bridge.callsOf("rendering_session_delete")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "세션 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "세션 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("rendering_session_delete")).toEqual([{ id: "s2" }]));
  });

  it("stores a moved card, and puts it back with the refusal shown when that fails", async () => {
    bridge.handlers.rendering_update_position = () => Promise.reject("렌더 히스토리를 찾을 수 없습니다");
    await openScreen();
    const card = screen.getByRole("article", { name: "거실 스케치" });
    fireEvent.keyDown(screen.getByLabelText("거실 스케치 옮기기 (화살표 키)"), { key: "ArrowDown" });
    await waitFor(() => expect(bridge.callsOf("rendering_update_position")).toEqual([{ id: "a", x: 40, y: 50 }]));
    expect((await screen.findByRole("alert")).textContent).toBe("렌더 히스토리를 찾을 수 없습니다");
    await waitFor(() => expect(card.style.top).toBe("40px"));
  });

  it("links a parent by dropping the handle on a card, and shows a refusal as it comes", async () => {
    bridge.handlers.rendering_update_parent = () => Promise.reject("순환되는 히스토리 엣지는 만들 수 없습니다");
    const child = await openScreen();
    const parent = screen.getByRole("article", { name: "거실 스케치" });
    const handle = within(parent).getByRole("button", { name: "부모 연결" });
    vi.spyOn(document, "elementFromPoint").mockReturnValue(within(child).getByRole("button", { name: "열기" }));
    fireEvent.pointerDown(handle, { button: 0, pointerId: 7, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(handle, { pointerId: 7, clientX: 60, clientY: 300 });
    expect(document.querySelector(".render-edges line.is-pending")).toBeTruthy();
    fireEvent.pointerUp(handle, { pointerId: 7, clientX: 60, clientY: 300 });
    fireEvent.click(handle);  // the click that ends the drag opens nothing
    await waitFor(() => expect(bridge.callsOf("rendering_update_parent")).toEqual([{ id: "a", parentId: "b" }]));
    expect((await screen.findByRole("alert")).textContent).toBe("순환되는 히스토리 엣지는 만들 수 없습니다");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector(".render-edges line.is-pending")).toBeNull();
  });

  it("renames an image and deletes one only once the user confirms", async () => {
    bridge.handlers.rendering_rename = () => Promise.reject("렌더 히스토리를 찾을 수 없습니다");
    bridge.handlers.rendering_delete = (a) => {
      history = history.filter((n) => n.id !== a.id);
      return null;
    };
    const card = await openScreen();
    fireEvent.click(within(card).getByRole("button", { name: "이름 바꾸기" }));
    const named = await screen.findByRole("dialog", { name: "이미지 이름 바꾸기" });
    fireEvent.input(within(named).getByLabelText("이름"), { target: { value: "창문 상세" } });
    fireEvent.click(within(named).getByRole("button", { name: "바꾸기" }));
    await waitFor(() => expect(bridge.callsOf("rendering_rename")).toEqual([{ id: "b", prompt: "창문 상세" }]));
    expect((await within(named).findByRole("alert")).textContent).toBe("렌더 히스토리를 찾을 수 없습니다");
    fireEvent.click(within(named).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "이미지 이름 바꾸기" })).toBeNull());

    fireEvent.click(within(card).getByRole("button", { name: "삭제" }));
    const asked = await screen.findByRole("dialog", { name: "이미지 삭제" });
    fireEvent.click(within(asked).getByRole("button", { name: "취소" }));
    expect(bridge.callsOf("rendering_delete")).toEqual([]);
    fireEvent.click(within(card).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "이미지 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("rendering_delete")).toEqual([{ id: "b" }]));
    await waitFor(() => expect(screen.queryByRole("article", { name: "창문 확대" })).toBeNull());
    expect(screen.getByRole("heading", { name: "이미지 1개" })).toBeTruthy();
  });

  it("links or unlinks a parent through the choice dialog", async () => {
    bridge.handlers.rendering_update_parent = () => null;
    const child = await openScreen();
    fireEvent.click(within(child).getByRole("button", { name: "부모 연결" }));
    const dialog = await screen.findByRole("dialog", { name: "부모 연결" });
    const select = within(dialog).getByLabelText("부모 이미지") as HTMLSelectElement;
    expect(select.value).toBe("a");
    fireEvent.change(select, { target: { value: "" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "연결" }));
    await waitFor(() => expect(bridge.callsOf("rendering_update_parent")).toEqual([{ id: "b", parentId: null }]));
    await waitFor(() => expect(document.querySelector('[data-edge="b"]')).toBeNull());
  });

  it("adds a picked image as an upload to the chosen session", async () => {
    bridge.handlers.rendering_source_create = (a) => ({ ...node("c", String(a.title)), dataUrl: a.image });
    await openScreen();
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    const file = new File([new Uint8Array([137, 80, 78, 71])], "평면도.png", { type: "image/png" });
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    fireEvent.change(input);
    await waitFor(() =>
      expect(bridge.callsOf("rendering_source_create")).toEqual([
        { origin: "upload", image: "data:image/png;base64,iVBORw==", sessionId: "s2", title: "평면도" },
      ]),
    );
    expect(await screen.findByText('"평면도" 이미지를 추가했습니다.')).toBeTruthy();
  });

  it("adds an image picked while the session's history is still loading, and keeps the history read after it", async () => {
    bridge.handlers.rendering_source_create = (a) => ({ ...node("c", String(a.title), { sessionId: "s1" }), dataUrl: a.image });
    await openScreen();
    const slow = deferred<RenderNode[]>();
    bridge.handlers.rendering_history = () => slow.promise;
    fireEvent.click(screen.getByText("외관 스터디"));
    await waitFor(() => expect(bridge.callsOf("rendering_history")).toContainEqual({ sessionId: "s1", limit: 500 }));
    bridge.handlers.rendering_history = () => [node("c", "입면", { sessionId: "s1" })];
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    Object.defineProperty(input, "files", { value: [new File([new Uint8Array([1])], "입면.png", { type: "image/png" })], configurable: true });
    fireEvent.change(input);
    expect(await screen.findByText('"입면" 이미지를 추가했습니다.')).toBeTruthy();
    expect(bridge.callsOf("rendering_source_create").map((a) => a.sessionId)).toEqual(["s1"]);
    expect(await screen.findByRole("article", { name: "입면" })).toBeTruthy();
    // The reading begun before the upload answers last, without the new image.
    slow.resolve([]);
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByRole("article", { name: "입면" })).toBeTruthy();
  });

  it("opens an image beside its source and restores its CAD view", async () => {
    const view = { viewName: "정면", camera: null };
    bridge.handlers.rendering_image = () => PIXEL;
    bridge.handlers.rendering_source_image = () => null;
    bridge.handlers.rendering_view_state = () => view;
    bridge.handlers.rendering_restore_view = () => Promise.reject("카메라 복원에 실패했습니다");
    const card = await openScreen();
    fireEvent.click(within(card).getByRole("button", { name: "열기" }));
    const dialog = await screen.findByRole("dialog", { name: "창문 확대" });
    expect(await within(dialog).findByText("소스 이미지가 없습니다")).toBeTruthy();
    expect(within(dialog).getByRole("img", { name: "창문 확대 이미지" }).getAttribute("src")).toBe(PIXEL);
    fireEvent.click(await within(dialog).findByRole("button", { name: "CAD 뷰 복원" }));
    await waitFor(() =>
      expect(bridge.callsOf("rendering_restore_view")).toEqual([{ platform: "autocad", viewState: view }]),
    );
    expect((await within(dialog).findByRole("alert")).textContent).toBe("카메라 복원에 실패했습니다");
  });

  it("offers no restore for an image without a stored view", async () => {
    bridge.handlers.rendering_image = () => Promise.reject("이미지 읽기 실패: No such file or directory");
    bridge.handlers.rendering_source_image = () => PIXEL;
    bridge.handlers.rendering_view_state = () => null;
    const card = await openScreen();
    fireEvent.click(within(card).getByRole("button", { name: "열기" }));
    const dialog = await screen.findByRole("dialog", { name: "창문 확대" });
    expect(await within(dialog).findByText("이미지 읽기 실패: No such file or directory")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "CAD 뷰 복원" })).toBeNull();
  });

  it("opens the session of an image another screen asked for, while mounted or not", async () => {
    bridge.handlers.rendering_session_for_item = (a) => (a.id === "old-item" ? "s1" : null);
    openOn("rendering", "old-item", "외관 1안");
    await openScreen();
    await waitFor(() => expect(bridge.callsOf("rendering_history").slice(-1)[0]).toEqual({ sessionId: "s1", limit: 500 }));
    expect(openRequest.value).toBeNull();
    // Already mounted: a second request is taken too, and a missing item says so.
    openOn("rendering", "gone", "지운 이미지");
    expect(await screen.findByText('"지운 이미지"의 세션을 찾지 못했습니다.')).toBeTruthy();
    expect(bridge.callsOf("rendering_session_for_item")).toEqual([{ id: "old-item" }, { id: "gone" }]);
  });

  it("offers the AI content report on a rendered result only, and returns to the image after it", async () => {
    history = [...history, node("r1", "따뜻한 오후의 거실", { origin: "render", createdAt: "2025-01-02T03:00:00.000Z" })];
    bridge.handlers.rendering_image = () => PIXEL;
    bridge.handlers.rendering_source_image = () => null;
    bridge.handlers.rendering_view_state = () => null;
    bridge.handlers.ai_content_report_submit = () => ({ ok: true });
    const upload = await openScreen();
    fireEvent.click(within(upload).getByRole("button", { name: "열기" }));
    const plain = await screen.findByRole("dialog", { name: "창문 확대" });
    expect(within(plain).queryByRole("button", { name: "AI 콘텐츠 신고" })).toBeNull();
    fireEvent.click(within(plain).getByRole("button", { name: "닫기" }));
    const rendered = await screen.findByRole("article", { name: "따뜻한 오후의 거실" });
    fireEvent.click(within(rendered).getByRole("button", { name: "열기" }));
    const viewer = await screen.findByRole("dialog", { name: "따뜻한 오후의 거실" });
    fireEvent.click(within(viewer).getByRole("button", { name: "AI 콘텐츠 신고" }));
    const report = await screen.findByRole("dialog", { name: "AI 콘텐츠 신고" });
    fireEvent.change(within(report).getByLabelText("신고 분류"), { target: { value: "privacy" } });
    fireEvent.click(within(report).getByRole("button", { name: "신고하기" }));
    await within(report).findByText("신고를 접수했습니다. 검토 후 조치하겠습니다.");
    expect(bridge.callsOf("ai_content_report_submit")).toEqual([
      { taskId: "r1", surface: "render", category: "privacy", contentType: "image", assetId: "r1", mode: "render" },
    ]);
    fireEvent.click(within(report).getByRole("button", { name: "닫기" }));
    await screen.findByRole("dialog", { name: "따뜻한 오후의 거실" });
  });
});

describe("work under way when the user moves on", () => {
  const outside = { id: "s1-a", prompt: "정면 입면" };
  beforeEach(() => {
    bridge.handlers.rendering_history = (a) =>
      a.sessionId === "s1" ? [node(outside.id, outside.prompt, { sessionId: "s1" })] : history;
  });
  const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
  const session = (title: string) => fireEvent.click(screen.getByText(title));
  const upload = (name: string) => {
    const input = document.querySelector('.render-bar input[type="file"]') as HTMLInputElement;
    Object.defineProperty(input, "files", { value: [new File([new Uint8Array([1])], name, { type: "image/png" })], configurable: true });
    fireEvent.change(input);
  };
  const RENDERING = "렌더링 중… 최대 5분쯤 걸릴 수 있습니다.";

  it.each([
    {
      outcome: "an exhausted balance, arriving while another session is shown",
      settleOn: "외관 스터디",
      settle: (d: ReturnType<typeof deferred<unknown>>) => d.reject("CREDIT_INSUFFICIENT:0"),
      shown: () => screen.findByText("크레딧이 부족합니다 (남은 크레딧: 0)"),
    },
    {
      outcome: "the rendered image, arriving while its session is shown",
      settleOn: "거실 투시도",
      settle: (d: ReturnType<typeof deferred<unknown>>) => {
        history = [node("r1", "야간 조명", { origin: "render", createdAt: "2025-01-02T04:00:00.000Z" }), ...history];
        d.resolve({ id: "r1", sessionId: "s2", prompt: "야간 조명", createdAt: "2025-01-02T04:00:00.000Z", parentId: "up1", origin: "upload", dataUrl: PIXEL });
      },
      shown: async () => {
        await screen.findByRole("img", { name: "렌더링 결과" });
        fireEvent.click(button("목록"));
        return screen.findByText("야간 조명", { selector: ".list-title" });
      },
    },
  ])("a paid render runs once with its session and shows $outcome", async ({ settleOn, settle, shown }) => {
    bridge.handlers.rendering_source_create = (a) => ({ ...node("up1", String(a.title)), dataUrl: PIXEL });
    const answer = deferred<unknown>();
    bridge.handlers.rendering_generate = () => answer.promise;
    await openScreen();
    upload("정면.png");
    await screen.findByText('"정면" 이미지를 추가했습니다.');
    fireEvent.click(button("AI 렌더링"));
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "야간 조명" } });
    fireEvent.click(button("렌더링 생성"));
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));
    expect(bridge.callsOf("rendering_generate")[0]).toMatchObject({ sessionId: "s2", parentId: "up1" });

    // Away to the list and back, then to another session and back: still the one render.
    const running = async () => {
      expect(await screen.findByText(RENDERING)).toBeTruthy();
      expect(button("렌더링 생성").disabled).toBe(true);
      // Nor is the session deleted under it.
      expect(button("세션 삭제").disabled).toBe(true);
      fireEvent.click(button("렌더링 생성"));
    };
    fireEvent.click(button("목록"));
    fireEvent.click(button("AI 렌더링"));
    await running();
    session("외관 스터디");
    await waitFor(() => expect(screen.getByLabelText("세션 이름")).toHaveProperty("value", "외관 스터디"));
    expect(screen.queryByText(RENDERING)).toBeNull();
    session("거실 투시도");
    await running();
    expect(bridge.callsOf("rendering_generate")).toHaveLength(1);

    session(settleOn);
    settle(answer);
    if (settleOn !== "거실 투시도") {
      await waitFor(() => expect(screen.getByLabelText("세션 이름")).toHaveProperty("value", settleOn));
      await new Promise((r) => setTimeout(r, 20));
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.queryByRole("img", { name: "렌더링 결과" })).toBeNull();
      session("거실 투시도");
    }
    expect(await shown()).toBeTruthy();
    await settled();
    expect(screen.queryByText(RENDERING)).toBeNull();
    expect(bridge.callsOf("rendering_generate")).toHaveLength(1);
  });

  it("shows an added image though a card was moved while the history was being read again for it", async () => {
    bridge.handlers.rendering_source_create = (a) => ({ ...node("up1", String(a.title)), dataUrl: PIXEL });
    bridge.handlers.rendering_update_position = () => null;
    await openScreen();
    const reading = deferred<RenderNode[]>();
    bridge.handlers.rendering_history = () => reading.promise;
    upload("정면.png");
    await waitFor(() => expect(bridge.callsOf("rendering_history")).toHaveLength(2));
    fireEvent.keyDown(screen.getByLabelText("거실 스케치 옮기기 (화살표 키)"), { key: "ArrowDown" });
    await waitFor(() => expect(bridge.callsOf("rendering_update_position")).toHaveLength(1));
    history = [node("up1", "정면", { createdAt: "2025-01-02T05:00:00.000Z" }), ...history.map((n) => (n.id === "a" ? { ...n, posY: 50 } : n))];
    bridge.handlers.rendering_history = () => history;
    reading.resolve(history);
    expect(await screen.findByRole("article", { name: "정면" })).toBeTruthy();
    expect(screen.getByRole("article", { name: "거실 스케치" }).style.top).toBe("50px");
  });

  it("keeps the render settings picked for a session with it, as its source and prompt are", async () => {
    bridge.handlers.rendering_source_create = (a) => ({ ...node("up1", String(a.title)), dataUrl: PIXEL });
    bridge.handlers.rendering_generate = () => new Promise(() => undefined);
    await openScreen();
    upload("정면.png");
    await screen.findByText('"정면" 이미지를 추가했습니다.');
    fireEvent.click(button("AI 렌더링"));
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "야간 조명" } });
    const picked = { 언어: "en", 화면비: "square", 모델: "gpt-image-2" };
    for (const [label, value] of Object.entries(picked)) fireEvent.change(screen.getByLabelText(label), { target: { value } });
    session("외관 스터디");
    await waitFor(() => expect(screen.getByLabelText("세션 이름")).toHaveProperty("value", "외관 스터디"));
    session("거실 투시도");
    await screen.findByRole("img", { name: "렌더링 소스" });
    for (const [label, value] of Object.entries(picked)) expect(screen.getByLabelText(label)).toHaveProperty("value", value);
    fireEvent.click(button("렌더링 생성"));
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));
    expect(bridge.callsOf("rendering_generate")[0]).toMatchObject({ prompt: "야간 조명", language: "en", aspectRatio: "square", model: "gpt-image-2", parentId: "up1" });
  });

  it.each([
    {
      while: "the first session's history is loading",
      start: async (d: ReturnType<typeof deferred<unknown>>) => {
        bridge.handlers.rendering_history = (a) => (a.sessionId === "s1" ? [node(outside.id, outside.prompt, { sessionId: "s1" })] : d.promise);
        render(<RenderingScreen />);
        await waitFor(() => expect(bridge.callsOf("rendering_history")).toEqual([{ sessionId: "s2", limit: 500 }]));
      },
      end: (d: ReturnType<typeof deferred<unknown>>) => d.resolve(history),
    },
    {
      while: "a moved card is being saved",
      start: async (d: ReturnType<typeof deferred<unknown>>) => {
        bridge.handlers.rendering_update_position = () => d.promise;
        await openScreen();
        fireEvent.keyDown(screen.getByLabelText("거실 스케치 옮기기 (화살표 키)"), { key: "ArrowDown" });
        await waitFor(() => expect(bridge.callsOf("rendering_update_position")).toHaveLength(1));
      },
      end: (d: ReturnType<typeof deferred<unknown>>) => d.resolve(null),
    },
  ])("loads the history of a session picked while $while, and leaves it shown", async ({ start, end }) => {
    const other = deferred<unknown>();
    await start(other);
    session("외관 스터디");
    expect(await screen.findByRole("article", { name: outside.prompt })).toBeTruthy();
    expect(bridge.callsOf("rendering_history")).toContainEqual({ sessionId: "s1", limit: 500 });
    end(other);
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByRole("article", { name: "창문 확대" })).toBeNull();
    expect(screen.getByRole("heading", { name: "이미지 1개" })).toBeTruthy();
  });

  const LONG = "창".repeat(4000);
  it.each([
    {
      action: "이름 바꾸기",
      dialog: "이미지 이름 바꾸기",
      submit: "바꾸기",
      cmd: "rendering_rename",
      change: (d: HTMLElement) => fireEvent.input(within(d).getByLabelText("이름"), { target: { value: LONG } }),
      kept: (d: HTMLElement) => expect((within(d).getByLabelText("이름") as HTMLTextAreaElement).value).toBe(LONG),
      args: { id: "b", prompt: LONG },
      saved: () => {
        history = history.map((n) => (n.id === "b" ? { ...n, prompt: LONG } : n));
      },
      after: async () => expect(await screen.findByRole("article", { name: `${"창".repeat(60)}…` })).toBeTruthy(),
    },
    {
      action: "부모 연결",
      dialog: "부모 연결",
      submit: "연결",
      cmd: "rendering_update_parent",
      change: (d: HTMLElement) => fireEvent.change(within(d).getByLabelText("부모 이미지"), { target: { value: "" } }),
      kept: (d: HTMLElement) => expect((within(d).getByLabelText("부모 이미지") as HTMLSelectElement).value).toBe(""),
      args: { id: "b", parentId: null },
      saved: () => {
        history = history.map((n) => (n.id === "b" ? { ...n, parentId: null } : n));
      },
      after: () => waitFor(() => expect(document.querySelector('[data-edge="b"]')).toBeNull()),
    },
  ])("'$action' keeps its dialog and what was chosen until the save succeeds", async ({ action, dialog, submit, cmd, change, kept, args, saved, after }) => {
    // Another command under way the whole time.
    const moving = deferred<unknown>();
    bridge.handlers.rendering_update_position = () => moving.promise;
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    bridge.handlers[cmd] = () => {
      const d = deferred<unknown>();
      answers.push(d);
      return d.promise;
    };
    const card = await openScreen();
    fireEvent.keyDown(screen.getByLabelText("거실 스케치 옮기기 (화살표 키)"), { key: "ArrowDown" });
    fireEvent.click(within(card).getByRole("button", { name: action }));
    let box = await screen.findByRole("dialog", { name: dialog });
    change(box);

    // Escape asks first; keeping the work leaves the dialog as it was.
    fireEvent.keyDown(box, { key: "Escape" });
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());
    box = screen.getByRole("dialog", { name: dialog });
    kept(box);

    fireEvent.click(within(box).getByRole("button", { name: submit }));
    await waitFor(() => expect(bridge.callsOf(cmd)).toEqual([args]));
    // While it saves, neither Escape nor a click outside closes it, and a second press sends nothing.
    fireEvent.keyDown(box, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);
    fireEvent.click(within(box).getByRole("button", { name: submit }));
    expect(screen.getByRole("dialog", { name: dialog })).toBe(box);
    answers[0].reject("렌더 히스토리를 찾을 수 없습니다");
    expect((await within(box).findByRole("alert")).textContent).toBe("렌더 히스토리를 찾을 수 없습니다");
    kept(box);
    expect(bridge.callsOf(cmd)).toHaveLength(1);

    fireEvent.click(within(box).getByRole("button", { name: submit }));
    await waitFor(() => expect(bridge.callsOf(cmd)).toHaveLength(2));
    saved();
    answers[1].resolve(null);
    await waitFor(() => expect(screen.queryByRole("dialog", { name: dialog })).toBeNull());
    await after();
    moving.resolve(null);
  });

  it.each([
    {
      what: "an upload",
      start: async () => {
        upload("정면.png");
        await waitFor(() => expect(bridge.callsOf("rendering_source_create")).toHaveLength(1));
        expect(button("이미지 추가").disabled).toBe(true);
      },
      answer: { id: "up1", prompt: "정면" },
    },
    {
      what: "a CAD view capture",
      start: async () => {
        fireEvent.click(button("AI 렌더링"));
        fireEvent.click(await screen.findByRole("button", { name: "CAD 뷰 캡처" }));
        await waitFor(() => expect(bridge.callsOf("rendering_source_create")).toHaveLength(1));
        expect(button("CAD 뷰 캡처").disabled).toBe(true);
      },
      answer: { id: "cap1", prompt: "CAD 캡처" },
    },
  ])("$what lands in the session it was made for, whichever is shown when it ends", async ({ start, answer }) => {
    bridge.handlers.rendering_capture = () => ({ image: PIXEL, platform: "autocad", clientId: "c1", mode: "current", viewState: { camera: 1 } });
    const stored = deferred<unknown>();
    bridge.handlers.rendering_source_create = () => stored.promise;
    await openScreen();
    await start();
    session("외관 스터디");
    await waitFor(() => expect(screen.getByLabelText("세션 이름")).toHaveProperty("value", "외관 스터디"));
    expect(button("이미지 추가").disabled).toBe(false);
    history = [node(answer.id, answer.prompt, { createdAt: "2025-01-02T05:00:00.000Z" }), ...history];
    stored.resolve({ ...node(answer.id, answer.prompt), dataUrl: PIXEL });
    await waitFor(() => expect(bridge.callsOf("rendering_history")).toContainEqual({ sessionId: "s2", limit: 500 }));
    fireEvent.click(button("AI 렌더링"));
    expect(screen.getByText('"CAD 뷰 캡처"나 "이미지 추가"로 소스 이미지를 고르세요.')).toBeTruthy();
    expect(screen.queryByRole("img", { name: "렌더링 소스" })).toBeNull();

    session("거실 투시도");
    expect((await screen.findByRole("img", { name: "렌더링 소스" })).getAttribute("src")).toBe(PIXEL);
    fireEvent.click(button("목록"));
    expect(await screen.findByText(answer.prompt, { selector: ".list-title" })).toBeTruthy();
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "밤" } });
    bridge.handlers.rendering_generate = () => new Promise(() => undefined);
    fireEvent.click(button("AI 렌더링"));
    fireEvent.click(button("렌더링 생성"));
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));
    expect(bridge.callsOf("rendering_generate")[0]).toMatchObject({ sessionId: "s2", parentId: answer.id });
  });

  it.each([
    {
      work: "a painted mask",
      make: async () => {
        bridge.handlers.rendering_source_create = (a) => ({ ...node("up1", String(a.title)), dataUrl: PIXEL });
        upload("정면.png");
        await screen.findByText('"정면" 이미지를 추가했습니다.');
        fireEvent.click(button("AI 렌더링"));
        fireEvent.pointerDown(screen.getByLabelText("마스크 칠하기"), { pointerId: 1, clientX: 5, clientY: 5 });
        fireEvent.pointerUp(screen.getByLabelText("마스크 칠하기"), { pointerId: 1 });
      },
      by: "picking another session",
      leave: () => session("외관 스터디"),
      kept: () => expect(screen.getByLabelText("마스크 칠하기")).toBeTruthy(),
      left: () => expect(screen.getByLabelText("세션 이름")).toHaveProperty("value", "외관 스터디"),
    },
    {
      work: "a typed session name",
      make: async () => fireEvent.input(screen.getByLabelText("세션 이름"), { target: { value: "거실 2안" } }),
      by: "making a new session",
      leave: () => {
        bridge.handlers.rendering_session_create = () => ({ ...sessions[1], id: "s3", title: "새 렌더 세션" });
        fireEvent.click(button("만들기"));
      },
      kept: () => expect(screen.getByLabelText("세션 이름")).toHaveProperty("value", "거실 2안"),
      left: () => expect(bridge.callsOf("rendering_session_create")).toEqual([{}]),
    },
    {
      work: "a typed session name",
      make: async () => fireEvent.input(screen.getByLabelText("세션 이름"), { target: { value: "거실 2안" } }),
      by: "opening an image from another screen",
      leave: () => {
        bridge.handlers.rendering_session_for_item = () => "s1";
        openOn("rendering", "s1-a", "정면 입면");
      },
      kept: () => expect(screen.getByLabelText("세션 이름")).toHaveProperty("value", "거실 2안"),
      left: () => expect(screen.getByLabelText("세션 이름")).toHaveProperty("value", "외관 스터디"),
    },
  ])("asks before $work is dropped by $by", async ({ make, leave, kept, left }) => {
    await openScreen();
    await make();
    for (const choice of ["취소", "버리기"]) {
      leave();
      const question = await screen.findByRole("dialog", { name: "저장하지 않은 내용" });
      expect(question.textContent).toContain("저장하지 않은 내용이 있습니다. 버리고 계속할까요?");
      fireEvent.click(within(question).getByRole("button", { name: choice }));
      await waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());
      if (choice === "취소") {
        kept();
        expect(bridge.callsOf("rendering_session_create")).toEqual([]);
      }
    }
    await waitFor(left);
  });

  it("keeps an image open while its CAD view is restored, and reports how it went", async () => {
    const restored = deferred<unknown>();
    bridge.handlers.rendering_image = () => PIXEL;
    bridge.handlers.rendering_source_image = () => null;
    bridge.handlers.rendering_view_state = () => ({ viewName: "정면" });
    bridge.handlers.rendering_restore_view = () => restored.promise;
    const card = await openScreen();
    fireEvent.click(within(card).getByRole("button", { name: "열기" }));
    const viewer = await screen.findByRole("dialog", { name: "창문 확대" });
    fireEvent.click(await within(viewer).findByRole("button", { name: "CAD 뷰 복원" }));
    await waitFor(() => expect(bridge.callsOf("rendering_restore_view")).toHaveLength(1));
    fireEvent.keyDown(viewer, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);
    expect(screen.getByRole("dialog", { name: "창문 확대" })).toBe(viewer);
    restored.resolve(null);
    expect(await within(viewer).findByText("AutoCAD의 뷰를 복원했습니다.")).toBeTruthy();
    fireEvent.keyDown(viewer, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "창문 확대" })).toBeNull());
  });
});

describe("what the user looks at when an answer comes", () => {
  let answer: ReturnType<typeof deferred<unknown>>;
  const third = { id: "s3", title: "평면 검토", createdAt: "2025-01-04T00:00:00.000Z", updatedAt: "2025-01-04T00:00:00.000Z" };
  let listed: typeof sessions;
  beforeEach(() => {
    listed = [...sessions];
    bridge.handlers.rendering_sessions = () => listed;
  });
  const shownTitle = () => (screen.getByLabelText("세션 이름") as HTMLInputElement).value;
  const titles = () => Array.from(document.querySelectorAll(".ws-list .list-title")).map((e) => e.textContent);
  const pickSession = async (title: string) => {
    fireEvent.click(screen.getByText(title, { selector: ".list-title" }));
    await waitFor(() => expect(shownTitle()).toBe(title));
  };

  it("a session made while the user opened another is listed, and the other stays open with the name typed since", async () => {
    const made = deferred<unknown>();
    bridge.handlers.rendering_session_create = () => made.promise;
    await openScreen();
    const field = screen.getByLabelText("새 세션 이름") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "평면 검토" } });
    fireEvent.click(screen.getByRole("button", { name: "만들기" }));
    await waitFor(() => expect(bridge.callsOf("rendering_session_create")).toEqual([{ title: "평면 검토" }]));
    await pickSession("외관 스터디");
    fireEvent.input(field, { target: { value: "단면 검토" } });
    listed = [third, ...sessions];
    made.resolve(third);
    await waitFor(() => expect(titles()).toEqual(["평면 검토", "거실 투시도", "외관 스터디"]));
    await settled();
    expect(shownTitle()).toBe("외관 스터디");
    expect(field.value).toBe("단면 검토");
  });

  it("a session made opens when nothing else was opened, though another change read the list again before its reading came", async () => {
    const gone = deferred<unknown>();
    bridge.handlers.rendering_session_delete = () => gone.promise;
    bridge.handlers.rendering_session_create = () => third;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "세션 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "세션 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("rendering_session_delete")).toHaveLength(1));
    await pickSession("외관 스터디");
    const reads: ReturnType<typeof deferred<unknown>>[] = [];
    bridge.handlers.rendering_sessions = () => {
      reads.push(deferred<unknown>());
      return reads[reads.length - 1].promise;
    };
    fireEvent.input(screen.getByLabelText("새 세션 이름"), { target: { value: "평면 검토" } });
    fireEvent.click(screen.getByRole("button", { name: "만들기" }));
    await waitFor(() => expect(reads).toHaveLength(1));
    // The delete lands while the list is read for the new session.
    gone.resolve(null);
    await waitFor(() => expect(reads).toHaveLength(2));
    listed = [third, sessions[1]];
    reads[1].resolve(listed);
    reads[0].resolve(listed);
    await waitFor(() => expect(shownTitle()).toBe("평면 검토"));
    expect(titles()).toEqual(["평면 검토", "외관 스터디"]);
    expect((screen.getByLabelText("새 세션 이름") as HTMLInputElement).value).toBe("");
  });

  it.each([
    { answer: "s1", said: "nothing" },
    // A notice informs and moves nobody: it is said though the user moved on.
    { answer: null, said: '"정면 입면"의 세션을 찾지 못했습니다.' },
  ])("an image asked for by another screen does not take the user from a session opened while it was found (answer $answer, said: $said)", async ({ answer, said }) => {
    listed = [...sessions, third];
    const found = deferred<string | null>();
    bridge.handlers.rendering_session_for_item = () => found.promise;
    await openScreen();
    openOn("rendering", "s1-a", "정면 입면");
    await waitFor(() => expect(bridge.callsOf("rendering_session_for_item")).toHaveLength(1));
    await pickSession("평면 검토");
    found.resolve(answer);
    await settled();
    expect(shownTitle()).toBe("평면 검토");
    if (answer === null) expect(screen.getByText(said)).toBeTruthy();
    else expect(screen.queryByText(/세션을 찾지 못했습니다/)).toBeNull();
  });

  it("a rename answered after the user came back to its session shows the saved name, not asked about", async () => {
    const renamed = deferred<unknown>();
    bridge.handlers.rendering_session_rename = () => renamed.promise;
    await openScreen();
    fireEvent.input(screen.getByLabelText("세션 이름"), { target: { value: "거실 2안" } });
    fireEvent.click(within(screen.getByLabelText("세션 이름").closest("form")!).getByRole("button", { name: "이름 바꾸기" }));
    await waitFor(() => expect(bridge.callsOf("rendering_session_rename")).toHaveLength(1));
    fireEvent.click(screen.getByText("외관 스터디", { selector: ".list-title" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(shownTitle()).toBe("외관 스터디"));
    // Listed under the name on its way.
    await pickSession("거실 2안");
    // Still on its way: a second press sends nothing.
    const rename = within(screen.getByLabelText("세션 이름").closest("form")!).getByRole("button", { name: "이름 바꾸기" });
    expect(rename.hasAttribute("disabled")).toBe(true);
    listed = [{ ...sessions[0], title: "거실 2안" }, sessions[1]];
    renamed.resolve(null);
    await waitFor(() => expect(rename.hasAttribute("disabled")).toBe(false));
    expect(shownTitle()).toBe("거실 2안");
    await pickSession("외관 스터디");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.callsOf("rendering_session_rename")).toHaveLength(1);
  });

  it.each([
    {
      what: "a delete",
      start: async () => {
        bridge.handlers.rendering_session_delete = () => answer.promise;
        fireEvent.click(screen.getByRole("button", { name: "세션 삭제" }));
        fireEvent.click(within(await screen.findByRole("dialog", { name: "세션 삭제" })).getByRole("button", { name: "삭제" }));
        await waitFor(() => expect(bridge.callsOf("rendering_session_delete")).toEqual([{ id: "s2" }]));
        await pickSession("외관 스터디");
        listed = [sessions[1]];
      },
      listedAfter: ["외관 스터디"],
    },
    {
      what: "a rename",
      start: async () => {
        bridge.handlers.rendering_session_rename = () => answer.promise;
        fireEvent.input(screen.getByLabelText("세션 이름"), { target: { value: "거실 2안" } });
        fireEvent.click(within(screen.getByLabelText("세션 이름").closest("form")!).getByRole("button", { name: "이름 바꾸기" }));
        await waitFor(() => expect(bridge.callsOf("rendering_session_rename")).toEqual([{ id: "s2", title: "거실 2안" }]));
        // The name on its way is asked about.
        fireEvent.click(screen.getByText("외관 스터디", { selector: ".list-title" }));
        fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
        await waitFor(() => expect(shownTitle()).toBe("외관 스터디"));
        listed = [{ ...sessions[0], title: "거실 2안" }, sessions[1]];
      },
      listedAfter: ["거실 2안", "외관 스터디"],
    },
  ])("$what answered while another session is open shows in the list, and that session stays open", async ({ start, listedAfter }) => {
    answer = deferred<unknown>();
    await openScreen();
    await start();
    answer.resolve(null);
    await waitFor(() => expect(titles()).toEqual(listedAfter));
    await settled();
    expect(shownTitle()).toBe("외관 스터디");
  });
});

describe("the session list after work in a session", () => {
  // The core puts a session at the top of its list, with the time, when an
  // image is stored in it or one of its images is renamed.
  const NOW = "2025-01-05T00:00:00.000Z";
  let listed: typeof sessions;
  const touch = (id: unknown) => {
    const s = listed.find((x) => x.id === id)!;
    listed = [{ ...s, updatedAt: NOW }, ...listed.filter((x) => x !== s)];
  };
  beforeEach(() => {
    listed = [...sessions];
    bridge.handlers.rendering_sessions = () => listed;
    bridge.handlers.rendering_history = (a) =>
      a.sessionId === "s1" ? [node("s1-a", "정면 입면", { sessionId: "s1" })] : history;
  });
  const rows = () => Array.from(document.querySelectorAll(".ws-list li")).map((li) => li.textContent);

  it.each([
    {
      work: "an image added",
      act: () => {
        bridge.handlers.rendering_source_create = (a) => (touch(a.sessionId), { ...node("s1-b", "입면", { sessionId: "s1" }), dataUrl: a.image });
        const input = document.querySelector('.render-bar input[type="file"]') as HTMLInputElement;
        Object.defineProperty(input, "files", { value: [new File([new Uint8Array([1])], "입면.png", { type: "image/png" })], configurable: true });
        fireEvent.change(input);
      },
    },
    {
      work: "a render",
      act: () => {
        bridge.handlers.rendering_generate = (a) => (
          touch(a.sessionId), { id: "s1-r", sessionId: "s1", prompt: "야경", createdAt: NOW, parentId: "s1-a", origin: "upload", dataUrl: PIXEL }
        );
        // Its source, picked earlier in the session.
        sessionWork().of("s1").source.value = { dataUrl: PIXEL, nodeId: "s1-a", origin: "upload", viewState: null };
        fireEvent.click(screen.getByRole("button", { name: "AI 렌더링" }));
        fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "야경" } });
        fireEvent.click(screen.getByRole("button", { name: "렌더링 생성" }));
      },
    },
    {
      work: "an image renamed",
      act: async () => {
        bridge.handlers.rendering_rename = () => (touch("s1"), null);
        fireEvent.click(within(await screen.findByRole("article", { name: "정면 입면" })).getByRole("button", { name: "이름 바꾸기" }));
        const named = await screen.findByRole("dialog", { name: "이미지 이름 바꾸기" });
        fireEvent.input(within(named).getByLabelText("이름"), { target: { value: "정면 입면 2안" } });
        fireEvent.click(within(named).getByRole("button", { name: "바꾸기" }));
      },
    },
  ])("lists the session first, with its new time, after $work", async ({ act }) => {
    await openScreen();
    fireEvent.click(screen.getByText("외관 스터디", { selector: ".list-title" }));
    await screen.findByRole("article", { name: "정면 입면" });
    await act();
    await waitFor(() => expect(rows()).toEqual([`외관 스터디${when(NOW)}`, `거실 투시도${when(sessions[0].updatedAt)}`]));
    // The session worked in stays open.
    expect((screen.getByLabelText("세션 이름") as HTMLInputElement).value).toBe("외관 스터디");
  });
});

describe("a thumbnail that could not be had", () => {
  // The core could not make it once (the file was still being written, the
  // machine was busy); the image has not changed.
  const thumb = () => screen.getByRole("article", { name: "거실 스케치" }).querySelector(".render-thumb")!;
  afterEach(() => navigate("recent"));

  it.each([
    { shownAgain: "its session opened again", how: async () => {
      fireEvent.click(screen.getByText("외관 스터디", { selector: ".list-title" }));
      await waitFor(() => expect(screen.queryByRole("article", { name: "거실 스케치" })).toBeNull());
      fireEvent.click(screen.getByText("거실 투시도", { selector: ".list-title" }));
    } },
    { shownAgain: "the screen shown again", how: async () => {
      await act(() => navigate("recent"));
      await act(() => navigate("rendering"));
    } },
  ])("is asked for again when $shownAgain, and shown", async ({ how }) => {
    navigate("rendering");
    bridge.handlers.rendering_thumbnail = (a) => (a.id === "a" ? Promise.reject("썸네일을 만들 수 없습니다") : PIXEL);
    await openScreen();
    await waitFor(() => expect(thumb().textContent).toBe("미리보기 없음"));
    await settled();
    bridge.handlers.rendering_thumbnail = () => PIXEL;
    await how();
    await waitFor(() => expect(thumb().querySelector("img")?.getAttribute("src")).toBe(PIXEL));
    // Each thumbnail had is kept: only the failed one was asked again.
    expect(bridge.callsOf("rendering_thumbnail").map((a) => a.id).sort()).toEqual(["a", "a", "b"]);
  });
});

// A change's life as a user lives it: pressed twice, refused beside other
// changes, asked for twice.
const nudge = (name: string) => fireEvent.keyDown(screen.getByLabelText(`${name} 옮기기 (화살표 키)`), { key: "ArrowDown" });

describe("a press of a change already on its way", () => {
  it("렌더링 생성 pressed twice before the page redraws makes one paid render", async () => {
    const rendered = deferred<unknown>();
    bridge.handlers.rendering_generate = () => rendered.promise;
    sessionWork().of("s1").source.value = { dataUrl: PIXEL, nodeId: "src", origin: "upload", viewState: null };
    render(<RenderPanel sessionId="s1" />);
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "야간 조명" } });
    const go = screen.getByRole("button", { name: "렌더링 생성" });
    fireEvent.click(go);
    fireEvent.click(go);
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));
    rendered.resolve({ id: "r1", sessionId: "s1", prompt: "야간 조명", createdAt: "", parentId: "src", origin: "upload", dataUrl: PIXEL });
    await settled();
    expect(bridge.callsOf("rendering_generate")).toHaveLength(1);
  });

  it("만들기 pressed three times makes one render session", async () => {
    const made = deferred<unknown>();
    bridge.handlers.rendering_session_create = () => made.promise;
    await openScreen();
    const make = screen.getByRole("button", { name: "만들기" });
    for (let i = 0; i < 3; i++) fireEvent.click(make);
    await waitFor(() => expect(bridge.callsOf("rendering_session_create")).toHaveLength(1));
    made.resolve({ ...sessions[1], id: "s3", title: "새 렌더 세션" });
    await settled();
    expect(bridge.callsOf("rendering_session_create")).toHaveLength(1);
  });
});

describe("a press of a change already on its way, on the session's screen", () => {
  it.each([
    {
      what: "CAD 뷰 캡처 makes one capture",
      command: "rendering_capture",
      press: async () => {
        render(<RenderPanel sessionId="s1" />);
        const b = await screen.findByRole("button", { name: "CAD 뷰 캡처" });
        await waitFor(() => expect((b as HTMLButtonElement).disabled).toBe(false));
        fireEvent.click(b);
        fireEvent.click(b);
      },
    },
    {
      what: "이름 바꾸기 of the session sends its name once",
      command: "rendering_session_rename",
      press: async () => {
        await openScreen();
        fireEvent.input(screen.getByLabelText("세션 이름"), { target: { value: "거실 2안" } });
        const b = within(screen.getByLabelText("세션 이름").closest("form")!).getByRole("button", { name: "이름 바꾸기" });
        fireEvent.click(b);
        fireEvent.click(b);
      },
    },
  ])("$what", async ({ command, press }) => {
    const answer = deferred<unknown>();
    bridge.handlers[command] = () => answer.promise;
    bridge.handlers.rendering_source_create = () => ({ id: "n9", prompt: "캡처", dataUrl: PIXEL });
    await press();
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    answer.resolve({ image: PIXEL, platform: "autocad", clientId: "c1", mode: "current", viewState: null });
    await settled();
    expect(bridge.callsOf(command)).toHaveLength(1);
  });
});

describe("a dialog's button pressed twice before the page redraws", () => {
  const twice = (b: HTMLElement) => {
    fireEvent.click(b);
    fireEvent.click(b);
  };
  it.each([
    {
      what: "이미지 이름 바꾸기",
      command: "rendering_rename",
      press: async (card: HTMLElement) => {
        fireEvent.click(within(card).getByRole("button", { name: "이름 바꾸기" }));
        const named = await screen.findByRole("dialog", { name: "이미지 이름 바꾸기" });
        fireEvent.input(within(named).getByLabelText("이름"), { target: { value: "창문 상세" } });
        twice(within(named).getByRole("button", { name: "바꾸기" }));
      },
    },
    {
      what: "부모 연결",
      command: "rendering_update_parent",
      press: async (card: HTMLElement) => {
        fireEvent.click(within(card).getByRole("button", { name: "부모 연결" }));
        const dialog = await screen.findByRole("dialog", { name: "부모 연결" });
        fireEvent.change(within(dialog).getByLabelText("부모 이미지"), { target: { value: "" } });
        twice(within(dialog).getByRole("button", { name: "연결" }));
      },
    },
    {
      what: "AI 콘텐츠 신고",
      command: "ai_content_report_submit",
      setup: () => {
        history = [...history, node("r1", "따뜻한 오후의 거실", { origin: "render", createdAt: "2025-01-02T03:00:00.000Z" })];
        bridge.handlers.rendering_image = () => PIXEL;
        bridge.handlers.rendering_source_image = () => null;
        bridge.handlers.rendering_view_state = () => null;
      },
      press: async () => {
        fireEvent.click(within(await screen.findByRole("article", { name: "따뜻한 오후의 거실" })).getByRole("button", { name: "열기" }));
        fireEvent.click(within(await screen.findByRole("dialog", { name: "따뜻한 오후의 거실" })).getByRole("button", { name: "AI 콘텐츠 신고" }));
        const report = await screen.findByRole("dialog", { name: "AI 콘텐츠 신고" });
        fireEvent.change(within(report).getByLabelText("신고 분류"), { target: { value: "privacy" } });
        twice(within(report).getByRole("button", { name: "신고하기" }));
      },
    },
  ])("$what sends once", async ({ command, setup, press }) => {
    const answer = deferred<unknown>();
    bridge.handlers[command] = () => answer.promise;
    setup?.();
    await press(await openScreen());
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    answer.resolve(null);
    await settled();
    expect(bridge.callsOf(command)).toHaveLength(1);
  });
});

describe("a refused change", () => {
  it("an image's refused delete stays shown with its image after another image was moved", async () => {
    bridge.handlers.rendering_delete = () => Promise.reject("렌더 히스토리를 찾을 수 없습니다");
    bridge.handlers.rendering_update_position = () => null;
    const card = await openScreen();
    fireEvent.click(within(card).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "이미지 삭제" })).getByRole("button", { name: "삭제" }));
    expect((await screen.findByRole("alert")).textContent).toBe("렌더 히스토리를 찾을 수 없습니다");
    nudge("거실 스케치");
    await settled();
    expect(bridge.callsOf("rendering_update_position")).toHaveLength(1);
    const refusal = screen.getByRole("alert");
    expect(refusal.textContent).toBe("렌더 히스토리를 찾을 수 없습니다");
    // Named with its image, and closed by the user.
    expect(refusal.closest(".error-row")?.textContent).toContain("창문 확대");
    fireEvent.click(within(refusal.closest(".error-row") as HTMLElement).getByRole("button", { name: "오류 닫기" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("a session's new name shows in the list at once, and the name the core holds comes back when it is refused", async () => {
    const renamed = deferred<unknown>();
    bridge.handlers.rendering_session_rename = () => renamed.promise;
    await openScreen();
    const titles = () => Array.from(document.querySelectorAll(".ws-list .list-title")).map((e) => e.textContent);
    fireEvent.input(screen.getByLabelText("세션 이름"), { target: { value: "거실 2안" } });
    fireEvent.click(within(screen.getByLabelText("세션 이름").closest("form")!).getByRole("button", { name: "이름 바꾸기" }));
    await waitFor(() => expect(bridge.callsOf("rendering_session_rename")).toHaveLength(1));
    await waitFor(() => expect(titles()).toEqual(["거실 2안", "외관 스터디"]));
    renamed.reject("세션을 찾을 수 없습니다");
    expect((await screen.findByRole("alert")).textContent).toBe("세션을 찾을 수 없습니다");
    await waitFor(() => expect(titles()).toEqual(["거실 투시도", "외관 스터디"]));
    // The name typed stays in its field beside the refusal, to be sent again.
    await settled();
    expect((screen.getByLabelText("세션 이름") as HTMLInputElement).value).toBe("거실 2안");
    expect(screen.getByRole("alert").textContent).toBe("세션을 찾을 수 없습니다");
  });

  it("a refused render stays shown when a capture is pressed and goes through after it", async () => {
    bridge.handlers.rendering_generate = () => Promise.reject("CREDIT_INSUFFICIENT:3");
    bridge.handlers.rendering_capture = () => ({ image: PIXEL, platform: "autocad", clientId: "c1", mode: "current", viewState: null });
    bridge.handlers.rendering_source_create = () => ({ id: "n9", prompt: "캡처", dataUrl: PIXEL });
    sessionWork().of("s1").source.value = { dataUrl: PIXEL, nodeId: "src", origin: "upload", viewState: null };
    render(<RenderPanel sessionId="s1" />);
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "야간 조명" } });
    fireEvent.click(screen.getByRole("button", { name: "렌더링 생성" }));
    expect((await screen.findByRole("alert")).textContent).toBe("크레딧이 부족합니다 (남은 크레딧: 3)");
    const capture = screen.getByRole("button", { name: "CAD 뷰 캡처" });
    await waitFor(() => expect((capture as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(capture);
    await waitFor(() => expect(bridge.callsOf("rendering_source_create")).toHaveLength(1));
    await settled();
    expect(screen.getByRole("alert").textContent).toBe("크레딧이 부족합니다 (남은 크레딧: 3)");
  });

  it("two refused moves of one card leave it where the history holds it", async () => {
    bridge.handlers.rendering_update_position = () => Promise.reject("렌더 히스토리를 찾을 수 없습니다");
    await openScreen();
    nudge("거실 스케치");
    nudge("거실 스케치");
    await settled();
    expect(bridge.callsOf("rendering_update_position").map((a) => a.y)).toEqual([50, 60]);
    expect(screen.getByRole("article", { name: "거실 스케치" }).style.top).toBe("40px");
  });
});

describe("a prompt being written", () => {
  it("belongs to its session: another session shows its own, and a template fills the one shown at the press", async () => {
    bridge.handlers.prompt_templates_list = () => [
      { id: "t1", name: "야경", prompt: "야경 투시도 프롬프트", description: "", tags: [], useCount: 0, thumbnailUrl: null },
    ];
    const used = deferred<null>();
    bridge.handlers.prompt_template_use = () => used.promise;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "AI 렌더링" }));
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "거실 조명" } });
    fireEvent.click(screen.getByText("외관 스터디", { selector: ".list-title" }));
    await waitFor(() => expect((screen.getByLabelText("세션 이름") as HTMLInputElement).value).toBe("외관 스터디"));
    expect((screen.getByLabelText("프롬프트") as HTMLTextAreaElement).value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "프롬프트 템플릿" }));
    fireEvent.click(within(await screen.findByRole("listitem", { name: "야경" })).getByRole("button", { name: "사용" }));
    await waitFor(() => expect(bridge.callsOf("prompt_template_use")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "렌더 세션" }));
    fireEvent.click(screen.getByText("거실 투시도", { selector: ".list-title" }));
    await waitFor(() => expect((screen.getByLabelText("세션 이름") as HTMLInputElement).value).toBe("거실 투시도"));
    used.resolve(null);
    await settled();
    expect((screen.getByLabelText("프롬프트") as HTMLTextAreaElement).value).toBe("거실 조명");
    fireEvent.click(screen.getByText("외관 스터디", { selector: ".list-title" }));
    await waitFor(() => expect((screen.getByLabelText("프롬프트") as HTMLTextAreaElement).value).toBe("야경 투시도 프롬프트"));
  });
});

describe("a prompt being written when its account signs out", () => {
  it("is not shown to the next account", async () => {
    const person = (id: string) => ({ loggedIn: true, id, email: `${id}@example.com`, name: id, role: null, avatarUrl: null });
    auth.value = person("u1");
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "AI 렌더링" }));
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "거실 조명" } });
    act(() => void (auth.value = { ...person("u1"), loggedIn: false, id: null }));
    cleanup();
    act(() => void (auth.value = person("u2")));
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "AI 렌더링" }));
    expect((screen.getByLabelText("프롬프트") as HTMLTextAreaElement).value).toBe("");
  });
});

describe("what the user asked last", () => {
  it("of two images asked for by another screen, the later one's session opens though the first is found first", async () => {
    const found = { first: deferred<string | null>(), second: deferred<string | null>() };
    bridge.handlers.rendering_session_for_item = (a) => (a.id === "i1" ? found.first.promise : found.second.promise);
    await openScreen();
    act(() => openOn("rendering", "i1", "거실 1안"));
    await waitFor(() => expect(bridge.callsOf("rendering_session_for_item")).toHaveLength(1));
    act(() => openOn("rendering", "i2", "외관 1안"));
    await waitFor(() => expect(bridge.callsOf("rendering_session_for_item")).toHaveLength(2));
    found.first.resolve("s1");
    await act(() => new Promise<void>((r) => setTimeout(r, 0)));
    found.second.resolve("s2");
    await settled();
    expect((screen.getByLabelText("세션 이름") as HTMLInputElement).value).toBe("거실 투시도");
  });
});
