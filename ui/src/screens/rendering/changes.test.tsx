// A change's life on the rendering screen, as a user lives it: pressed
// twice, refused beside other changes, asked for twice.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { openOn } from "../../state/nav";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import RenderingScreen from ".";
import { RenderPanel } from "./RenderPanel";
import { forgetSession, sessionWork } from "./session";
import type { RenderNode } from "./types";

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
  posX: 40,
  posY: 40,
  ...extra,
});
const PIXEL = "data:image/png;base64,iVBORw0KGgo=";

let bridge: FakeBridge;
let history: RenderNode[];
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  history = [node("b", "창문 확대", { posX: 400 }), node("a", "거실 스케치")];
  bridge.handlers.cad_get_status = () => ({ rhino: { connected: true, connections: [{ clientId: "r1" }] } });
  bridge.handlers.rendering_sessions = () => sessions;
  bridge.handlers.rendering_history = (a) => (a.sessionId === "s2" ? history : []);
  bridge.handlers.rendering_thumbnail = () => PIXEL;
  bridge.handlers.critic_capture_prune = () => 0;
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  for (const s of [...sessions.map((s) => s.id), "s9"]) forgetSession(s);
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

const nudge = (name: string) => fireEvent.keyDown(screen.getByLabelText(`${name} 옮기기 (화살표 키)`), { key: "ArrowDown" });

describe("a press of a change already on its way", () => {
  it("렌더링 생성 pressed twice before the page redraws makes one paid render", async () => {
    const rendered = deferred<unknown>();
    bridge.handlers.rendering_generate = () => rendered.promise;
    sessionWork.of("s9").source.value = { dataUrl: PIXEL, nodeId: "src", origin: "upload", viewState: null };
    render(<RenderPanel sessionId="s9" />);
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "야간 조명" } });
    const go = screen.getByRole("button", { name: "렌더링 생성" });
    fireEvent.click(go);
    fireEvent.click(go);
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));
    rendered.resolve({ id: "r1", sessionId: "s9", prompt: "야간 조명", createdAt: "", parentId: "src", origin: "upload", dataUrl: PIXEL });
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
