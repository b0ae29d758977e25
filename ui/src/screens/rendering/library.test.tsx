// The rendering screen's prompt templates and its comparison tray.
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfirmHost } from "../../components";
import { act } from "@testing-library/preact";
import { auth } from "../../state/auth";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import RenderingScreen from ".";
import { MAX_PINS, pins, pinsStorageKey, reloadPins } from "./Compare";
import { splitTags } from "./Templates";
import { sessionWork } from "./session";
import type { PromptTemplate, RenderNode } from "./types";

/** The prompt being written for the session the test shows. */
const renderPrompt = () => sessionWork().of("s1").prompt;

const PIXEL = "data:image/png;base64,iVBORw0KGgo=";
const JPEG = "data:image/jpeg;base64,/9j/4AAQ";

const template = (id: string, name: string, extra: Partial<PromptTemplate> = {}): PromptTemplate => ({
  id,
  name,
  prompt: `${name} 프롬프트`,
  description: "",
  tags: "[]",
  thumbnailUrl: null,
  createdAt: "2025-01-01T00:00:00.000Z",
  updatedAt: "2025-01-01T00:00:00.000Z",
  usageCount: 0,
  ...extra,
});
const node: RenderNode = {
  id: "n1",
  sessionId: "s1",
  prompt: "거실 야경",
  style: null,
  imagePath: "/tmp/n1.png",
  createdAt: "2025-01-02T00:00:00.000Z",
  creditsUsed: 0,
  parentId: null,
  origin: "render",
  posX: null,
  posY: null,
};

const person = (id: string) => ({ loggedIn: true, id, email: `${id}@example.com`, name: id, role: null, avatarUrl: null });
const signedOut = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
/** Remembers pins for `user` as an earlier page life left them. */
const rememberPins = (user: string, list: { id: string; nodeId: string; label: string }[]) =>
  localStorage.setItem(pinsStorageKey(user), JSON.stringify(list));

let bridge: FakeBridge;
let templates: PromptTemplate[];
let store: Record<string, string>;
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.cad_get_status = () => ({});
});
beforeEach(() => {
  localStorage.clear();
  auth.value = person("u1");
  reloadPins();
  renderPrompt().value = "";
  templates = [
    template("t2", "야경 투시도", {
      description: "저녁 조명",
      tags: '["야경","외관"]',
      thumbnailUrl: JPEG,
      usageCount: 3,
      updatedAt: "2025-01-03T00:00:00.000Z",
    }),
    template("t1", "평면 스케치"),
  ];
  store = {};
  bridge.handlers.rendering_sessions = () => [{ id: "s1", title: "거실", createdAt: node.createdAt, updatedAt: node.createdAt }];
  bridge.handlers.rendering_history = () => [node];
  bridge.handlers.rendering_thumbnail = () => PIXEL;
  bridge.handlers.rendering_image = () => PIXEL;
  bridge.handlers.rendering_source_image = () => null;
  bridge.handlers.rendering_view_state = () => null;
  bridge.handlers.prompt_templates_list = () => templates;
  // The capture store as the core keeps it.
  bridge.handlers.critic_capture_write = (a) => {
    store[String(a.id)] = String(a.image);
    return null;
  };
  bridge.handlers.critic_capture_read = (a) => store[String(a.id)]?.replace(/^data:image\/[^;]*/, "data:image/png") ?? null;
  bridge.handlers.critic_capture_prune = (a) => {
    const keep = a.keep as string[];
    const gone = Object.keys(store).filter((id) => !keep.includes(id));
    for (const id of gone) delete store[id];
    return gone.length;
  };
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  vi.restoreAllMocks();
});

function openScreen() {
  render(
    <>
      <RenderingScreen />
      <ConfirmHost />
    </>,
  );
}
async function openTemplates() {
  openScreen();
  fireEvent.click(await screen.findByRole("button", { name: "프롬프트 템플릿" }));
  return screen.findByRole("listitem", { name: "야경 투시도" });
}
function pick(input: HTMLInputElement, bytes: number[], name: string, type: string) {
  Object.defineProperty(input, "files", { value: [new File([new Uint8Array(bytes)], name, { type })], configurable: true });
  fireEvent.change(input);
}

describe("prompt templates", () => {
  it("splits typed tags at commas, drops blanks and keeps twelve", () => {
    expect(splitTags(" 외관, ,야경,,  ")).toEqual(["외관", "야경"]);
    expect(splitTags(Array.from({ length: 15 }, (_, i) => `t${i}`).join(","))).toHaveLength(12);
    expect(splitTags("")).toEqual([]);
  });

  it("lists name, description, tags, picture and times used", async () => {
    const card = await openTemplates();
    expect(bridge.callsOf("prompt_templates_list")).toEqual([{ limit: 500 }]);
    expect(within(card).getByText("저녁 조명")).toBeTruthy();
    const tags = within(card).getByRole("list", { name: "태그" });
    expect(Array.from(tags.querySelectorAll("li")).map((li) => li.textContent)).toEqual(["야경", "외관"]);
    expect(within(card).getByRole("img", { name: "야경 투시도 썸네일" }).getAttribute("src")).toBe(JPEG);
    expect(within(card).getByText(/^3회 사용 · /)).toBeTruthy();
    const plain = screen.getByRole("listitem", { name: "평면 스케치" });
    expect(within(plain).getByText("썸네일 없음")).toBeTruthy();
    expect(within(plain).queryByRole("list", { name: "태그" })).toBeNull();
  });

  it("saves a new template with its picture, once for a double press, and checks the fields first", async () => {
    bridge.handlers.prompt_template_save = (a) => {
      const saved = template("t3", String(a.name), { prompt: String(a.prompt) });
      templates = [saved, ...templates];
      return saved;
    };
    await openTemplates();
    fireEvent.click(screen.getByRole("button", { name: "새 템플릿" }));
    const dialog = await screen.findByRole("dialog", { name: "새 템플릿" });
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    expect(await within(dialog).findByText("템플릿 이름은 1~120자여야 합니다")).toBeTruthy();
    expect(within(dialog).getByText("프롬프트가 비었거나 너무 깁니다 (4000자 제한)")).toBeTruthy();
    expect(bridge.callsOf("prompt_template_save")).toEqual([]);

    fireEvent.input(within(dialog).getByLabelText("이름"), { target: { value: "  정면 입면 " } });
    fireEvent.input(within(dialog).getByLabelText("프롬프트"), { target: { value: "정면, 흐린 날" } });
    fireEvent.input(within(dialog).getByLabelText("태그"), { target: { value: "입면, , 주간" } });
    pick(dialog.querySelector('input[type="file"]') as HTMLInputElement, [137, 80, 78, 71], "face.png", "image/png");
    await waitFor(() =>
      expect(within(dialog).getByRole("img", { name: "썸네일 미리보기" }).getAttribute("src")).toBe("data:image/png;base64,iVBORw=="),
    );
    // Twice before the page redraws.
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() =>
      expect(bridge.callsOf("prompt_template_save")).toEqual([
        { name: "  정면 입면 ", prompt: "정면, 흐린 날", description: "", tags: ["입면", "주간"], thumbnailDataUrl: "data:image/png;base64,iVBORw==" },
      ]),
    );
    expect(await screen.findByText('"정면 입면" 템플릿을 저장했습니다.')).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("listitem", { name: "정면 입면" })).toBeTruthy();
    await settled();
    expect(bridge.callsOf("prompt_template_save")).toHaveLength(1);
  });

  it("sends the stored picture back when editing, none once removed, and keeps the dialog on a refusal", async () => {
    bridge.handlers.prompt_template_save = () => Promise.reject("썸네일 이미지를 해석할 수 없습니다");
    const card = await openTemplates();
    fireEvent.click(within(card).getByRole("button", { name: "편집" }));
    const dialog = await screen.findByRole("dialog", { name: "템플릿 편집" });
    expect((within(dialog).getByLabelText("태그") as HTMLInputElement).value).toBe("야경, 외관");
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() =>
      expect(bridge.callsOf("prompt_template_save")).toEqual([
        { id: "t2", name: "야경 투시도", prompt: "야경 투시도 프롬프트", description: "저녁 조명", tags: ["야경", "외관"], thumbnailDataUrl: JPEG },
      ]),
    );
    expect((await within(dialog).findByRole("alert")).textContent).toBe("썸네일 이미지를 해석할 수 없습니다");

    bridge.handlers.prompt_template_save = (a) => template("t2", String(a.name));
    fireEvent.click(within(dialog).getByRole("button", { name: "썸네일 빼기" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("prompt_template_save")).toHaveLength(2));
    expect(bridge.callsOf("prompt_template_save")[1]).not.toHaveProperty("thumbnailDataUrl");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("puts a used template's prompt into the render prompt and counts the use", async () => {
    bridge.handlers.prompt_template_use = (a) => {
      templates = templates.map((t) => (t.id === a.id ? { ...t, usageCount: t.usageCount + 1 } : t));
      return null;
    };
    const card = await openTemplates();
    fireEvent.click(within(card).getByRole("button", { name: "사용" }));
    await waitFor(() => expect(bridge.callsOf("prompt_template_use")).toEqual([{ id: "t2" }]));
    await waitFor(() => expect(within(screen.getByRole("listitem", { name: "야경 투시도" })).getByText(/^4회 사용/)).toBeTruthy());
    expect(renderPrompt().value).toBe("야경 투시도 프롬프트");
    expect(await screen.findByText(/^"야경 투시도" 템플릿을 사용합니다\./)).toBeTruthy();
  });

  it("deletes a template only once the user confirms", async () => {
    bridge.handlers.prompt_template_delete = (a) => {
      templates = templates.filter((t) => t.id !== a.id);
      return null;
    };
    const card = await openTemplates();
    fireEvent.click(within(card).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "템플릿 삭제" })).getByRole("button", { name: "취소" }));
    expect(bridge.callsOf("prompt_template_delete")).toEqual([]);
    fireEvent.click(within(card).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "템플릿 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("prompt_template_delete")).toEqual([{ id: "t2" }]));
    await waitFor(() => expect(screen.queryByRole("listitem", { name: "야경 투시도" })).toBeNull());
    expect(screen.getByRole("heading", { name: "프롬프트 템플릿 1개" })).toBeTruthy();
  });
});

describe("templates while work runs", () => {
  it("uses a template while the list is being read again, and fills the prompt after a switch to the sessions", async () => {
    bridge.handlers.prompt_template_use = () => null;
    const card = await openTemplates();
    const reading = deferred<PromptTemplate[]>();
    bridge.handlers.prompt_templates_list = () => reading.promise;
    // Using one template reads the list again ...
    fireEvent.click(within(screen.getByRole("listitem", { name: "평면 스케치" })).getByRole("button", { name: "사용" }));
    await waitFor(() => expect(bridge.callsOf("prompt_templates_list")).toHaveLength(2));
    // ... and another is used while that reading runs.
    const using = deferred<unknown>();
    bridge.handlers.prompt_template_use = () => using.promise;
    fireEvent.click(within(card).getByRole("button", { name: "사용" }));
    await waitFor(() => expect(bridge.callsOf("prompt_template_use")).toEqual([{ id: "t1" }, { id: "t2" }]));
    expect((within(card).getByRole("button", { name: "사용" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "렌더 세션" }));
    using.resolve(null);
    await waitFor(() => expect(renderPrompt().value).toBe("야경 투시도 프롬프트"));
    reading.resolve(templates);
  });

  it("leaves a prompt typed while the template's use was answered as it is", async () => {
    const using = deferred<unknown>();
    bridge.handlers.prompt_template_use = () => using.promise;
    const card = await openTemplates();
    fireEvent.click(within(card).getByRole("button", { name: "사용" }));
    await waitFor(() => expect(bridge.callsOf("prompt_template_use")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "렌더 세션" }));
    fireEvent.click(await screen.findByRole("button", { name: "AI 렌더링" }));
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "바닥을 원목 마루로" } });
    using.resolve(null);
    await waitFor(() => expect(bridge.callsOf("prompt_templates_list")).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 20));
    expect((screen.getByLabelText("프롬프트") as HTMLTextAreaElement).value).toBe("바닥을 원목 마루로");
  });

  it("asks before dropping an edited template, and stays open while it saves", async () => {
    const saved = deferred<PromptTemplate>();
    bridge.handlers.prompt_template_save = () => saved.promise;
    const card = await openTemplates();
    fireEvent.click(within(card).getByRole("button", { name: "편집" }));
    let dialog = await screen.findByRole("dialog", { name: "템플릿 편집" });
    // Unchanged, Escape closes it at once.
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "템플릿 편집" })).toBeNull());

    fireEvent.click(within(card).getByRole("button", { name: "편집" }));
    dialog = await screen.findByRole("dialog", { name: "템플릿 편집" });
    fireEvent.input(within(dialog).getByLabelText("설명"), { target: { value: "저녁 조명, 하늘은 푸르게" } });
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());
    expect((within(dialog).getByLabelText("설명") as HTMLTextAreaElement).value).toBe("저녁 조명, 하늘은 푸르게");

    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("prompt_template_save")).toHaveLength(1));
    await waitFor(() => expect(within(dialog).getByRole("button", { name: "저장" }).getAttribute("aria-busy")).toBe("true"));
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "템플릿 편집" })).toBe(dialog);
    expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull();
    saved.resolve(template("t2", "야경 투시도"));
    expect(await screen.findByText('"야경 투시도" 템플릿을 저장했습니다.')).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "템플릿 편집" })).toBeNull();
  });
});

describe("a template's picture", () => {
  it("stays with the editor it was picked in: read after that one closed, it goes nowhere", async () => {
    // The file is read only when the test lets it.
    const reads: (() => void)[] = [];
    const read = FileReader.prototype.readAsDataURL;
    vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader, blob: Blob) {
      reads.push(() => read.call(this, blob));
    });
    bridge.handlers.prompt_template_save = (a) => template(String(a.id), String(a.name));
    await openTemplates();
    fireEvent.click(within(screen.getByRole("listitem", { name: "야경 투시도" })).getByRole("button", { name: "편집" }));
    let dialog = await screen.findByRole("dialog", { name: "템플릿 편집" });
    pick(dialog.querySelector('input[type="file"]') as HTMLInputElement, [137, 80, 78, 71], "face.png", "image/png");
    await waitFor(() => expect(reads).toHaveLength(1));
    fireEvent.click(within(dialog).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    fireEvent.click(within(screen.getByRole("listitem", { name: "평면 스케치" })).getByRole("button", { name: "편집" }));
    dialog = await screen.findByRole("dialog", { name: "템플릿 편집" });
    reads[0]();
    await new Promise((r) => setTimeout(r, 20));
    expect(within(dialog).getByRole("img", { name: "썸네일 미리보기" }).textContent).toBe("없음");
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("prompt_template_save")).toHaveLength(1));
    expect(bridge.callsOf("prompt_template_save")[0]).toMatchObject({ id: "t1" });
    expect(bridge.callsOf("prompt_template_save")[0]).not.toHaveProperty("thumbnailDataUrl");
  });
});

describe("comparison tray", () => {
  async function openViewer() {
    openScreen();
    const card = await screen.findByRole("article", { name: "거실 야경" });
    fireEvent.click(within(card).getByRole("button", { name: "열기" }));
    return screen.findByRole("dialog", { name: "거실 야경" });
  }
  const tray = () => screen.getByRole("region", { name: "비교 보관함" });

  it("pins the opened image as a capture, shows it read back, and unpins it", async () => {
    const viewer = await openViewer();
    fireEvent.click(await within(viewer).findByRole("button", { name: "비교 보관함에 고정" }));
    await waitFor(() => expect(bridge.callsOf("critic_capture_write")).toHaveLength(1));
    const { id, image } = bridge.callsOf("critic_capture_write")[0] as { id: string; image: string };
    expect(id).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
    expect(image).toBe(PIXEL);
    expect(await within(viewer).findByText("비교 보관함에 고정했습니다.")).toBeTruthy();
    await waitFor(() => expect(bridge.callsOf("critic_capture_read")).toEqual([{ id }]));
    expect(JSON.parse(localStorage.getItem(pinsStorageKey("u1")) ?? "[]")).toEqual([{ id, nodeId: "n1", label: "거실 야경" }]);
    await waitFor(() => expect(tray().querySelector("img")?.getAttribute("src")).toBe(PIXEL));
    expect(within(tray()).getByText("1/16")).toBeTruthy();

    fireEvent.click(within(viewer).getByRole("button", { name: "비교 보관함에서 빼기" }));
    await waitFor(() => expect(bridge.callsOf("critic_capture_prune").slice(-1)[0]).toEqual({ keep: [] }));
    expect(store).toEqual({});
    expect(await within(tray()).findByText("0/16")).toBeTruthy();
  });

  it("prunes what is no longer pinned on opening, and drops a pin the store lost", async () => {
    rememberPins("u1", [
      { id: "cmp-a", nodeId: "n1", label: "가" },
      { id: "cmp-gone", nodeId: "n2", label: "나" },
    ]);
    reloadPins();
    store = { "cmp-a": PIXEL, "cmp-old": PIXEL };
    openScreen();
    await waitFor(() => expect(bridge.callsOf("critic_capture_prune")[0]).toEqual({ keep: ["cmp-a", "cmp-gone"] }));
    await waitFor(() => expect(pins().map((p) => p.id)).toEqual(["cmp-a"]));
    expect(Object.keys(store)).toEqual(["cmp-a"]);
    fireEvent.click(await within(tray()).findByRole("button", { name: "나란히 비교" }));
    const side = await screen.findByRole("dialog", { name: "비교 보관함" });
    expect(within(side).getByRole("img", { name: "가" }).getAttribute("src")).toBe(PIXEL);
    fireEvent.click(within(side).getByRole("button", { name: "고정 해제" }));
    await waitFor(() => expect(bridge.callsOf("critic_capture_prune").slice(-1)[0]).toEqual({ keep: [] }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "비교 보관함" })).toBeNull());
  });

  it("shows the pinned pictures read back to the critic chat", async () => {
    rememberPins("u1", [{ id: "cmp-a", nodeId: "n1", label: "가" }]);
    reloadPins();
    store = { "cmp-a": PIXEL };
    openScreen();
    fireEvent.click(await within(tray()).findByRole("button", { name: "AI에게 묻기" }));
    const dialog = await screen.findByRole("dialog", { name: "AI 비평" });
    const shown = within(dialog).getByRole("list", { name: "AI에게 보여 줄 이미지" });
    await waitFor(() => expect(within(shown).getByRole("img", { name: "가" }).getAttribute("src")).toBe(PIXEL));
  });

  it("asks before a typed question is dropped by closing the critic chat", async () => {
    rememberPins("u1", [{ id: "cmp-a", nodeId: "n1", label: "가" }]);
    reloadPins();
    store = { "cmp-a": PIXEL };
    openScreen();
    fireEvent.click(await within(tray()).findByRole("button", { name: "AI에게 묻기" }));
    const dialog = await screen.findByRole("dialog", { name: "AI 비평" });
    fireEvent.input(within(dialog).getByLabelText("질문"), { target: { value: "창의 비례는 어떤가요?" } });
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());
    expect((within(dialog).getByLabelText("질문") as HTMLTextAreaElement).value).toBe("창의 비례는 어떤가요?");
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "AI 비평" })).toBeNull());
  });

  it("says a refused unpin that came without words", async () => {
    rememberPins("u1", [{ id: "cmp-a", nodeId: "n1", label: "가" }]);
    reloadPins();
    store = { "cmp-a": PIXEL };
    const prune = bridge.handlers.critic_capture_prune;
    bridge.handlers.critic_capture_prune = (a) => ((a.keep as string[]).length ? prune(a) : Promise.reject(""));
    openScreen();
    fireEvent.click(await within(tray()).findByRole("button", { name: "나란히 비교" }));
    const side = await screen.findByRole("dialog", { name: "비교 보관함" });
    fireEvent.click(within(side).getByRole("button", { name: "고정 해제" }));
    await waitFor(() => expect(bridge.callsOf("critic_capture_prune").slice(-1)[0]).toEqual({ keep: [] }));
    expect((await within(tray()).findByRole("alert")).textContent).toBe("요청이 거절되었습니다");
  });

  it("keeps sixteen pins as the store keeps sixteen captures", async () => {
    const many = Array.from({ length: MAX_PINS }, (_, i) => ({ id: `cmp-${i}`, nodeId: `old-${i}`, label: `${i}` }));
    rememberPins("u1", many);
    reloadPins();
    for (const p of many) store[p.id] = PIXEL;
    const viewer = await openViewer();
    fireEvent.click(await within(viewer).findByRole("button", { name: "비교 보관함에 고정" }));
    await within(viewer).findByText("비교 보관함에 고정했습니다.");
    expect(pins()).toHaveLength(MAX_PINS);
    expect(pins()[0].nodeId).toBe("n1");
    expect(pins().map((p) => p.id)).not.toContain("cmp-15");
  });

  it("shows a refused write in the viewer and pins nothing", async () => {
    bridge.handlers.critic_capture_write = () => Promise.reject("캡처 원본 저장 실패: No space left on device");
    const viewer = await openViewer();
    fireEvent.click(await within(viewer).findByRole("button", { name: "비교 보관함에 고정" }));
    expect((await within(viewer).findByRole("alert")).textContent).toBe("캡처 원본 저장 실패: No space left on device");
    expect(pins()).toEqual([]);
  });

  it("shows each account its own pins, and the first its own again", async () => {
    const viewer = await openViewer();
    fireEvent.click(await within(viewer).findByRole("button", { name: "비교 보관함에 고정" }));
    await within(viewer).findByText("비교 보관함에 고정했습니다.");
    expect(await within(tray()).findByText("1/16")).toBeTruthy();
    const { id } = bridge.callsOf("critic_capture_write")[0] as { id: string };

    act(() => void (auth.value = signedOut));
    act(() => void (auth.value = person("u2")));
    expect(await within(tray()).findByText("0/16")).toBeTruthy();
    expect(pins()).toEqual([]);
    expect(await within(viewer).findByRole("button", { name: "비교 보관함에 고정" })).toBeTruthy();
    expect(localStorage.getItem(pinsStorageKey("u2"))).toBeNull();

    act(() => void (auth.value = person("u1")));
    expect(await within(tray()).findByText("1/16")).toBeTruthy();
    expect(pins()).toEqual([{ id, nodeId: "n1", label: "거실 야경" }]);
    expect(await within(viewer).findByRole("button", { name: "비교 보관함에서 빼기" })).toBeTruthy();
  });
});

describe("the critic's conversation and its account", () => {
  const tray = () => screen.getByRole("region", { name: "비교 보관함" });
  async function openChat() {
    fireEvent.click(await within(tray()).findByRole("button", { name: "AI에게 묻기" }));
    const dialog = await screen.findByRole("dialog", { name: "AI 비평" });
    // The pinned picture is there to be shown with a question.
    await waitFor(() => expect(within(dialog).getByRole("img", { name: "가" }).getAttribute("src")).toBe(PIXEL));
    return dialog;
  }
  function ask(dialog: HTMLElement, q: string) {
    fireEvent.input(within(dialog).getByLabelText("질문"), { target: { value: q } });
    fireEvent.click(within(dialog).getByRole("button", { name: "질문하기" }));
  }
  type Body = { messages: unknown[] };
  beforeEach(() => {
    // Each account has pinned the same picture.
    for (const user of ["u1", "u2"]) rememberPins(user, [{ id: "cmp-a", nodeId: "n1", label: "가" }]);
    reloadPins();
    store = { "cmp-a": PIXEL };
  });

  it.each([
    { what: "answered", late: false },
    { what: "still on its way at the switch", late: true },
  ])("$what, is not shown to the next account nor sent as its history", async ({ late }) => {
    const first = deferred<{ text: string; cancelled: boolean }>();
    bridge.handlers.proxy_chat_stream = (a) => ((a.body as Body).messages.length === 1 && bridge.callsOf("proxy_chat_stream").length === 1 ? first.promise : { text: "이의 답", cancelled: false });
    openScreen();
    let dialog = await openChat();
    ask(dialog, "김의 질문");
    await waitFor(() => expect(bridge.callsOf("proxy_chat_stream")).toHaveLength(1));
    if (!late) {
      first.resolve({ text: "김의 답", cancelled: false });
      await within(dialog).findByText("김의 답");
    }
    fireEvent.click(within(dialog).getByRole("button", { name: "닫기" }));
    act(() => void (auth.value = signedOut));
    act(() => void (auth.value = person("u2")));
    dialog = await openChat();
    expect(within(dialog).queryByText("김의 질문")).toBeNull();
    ask(dialog, "이의 질문");
    await waitFor(() => expect(bridge.callsOf("proxy_chat_stream")).toHaveLength(2));
    expect((bridge.callsOf("proxy_chat_stream")[1] as { body: Body }).body.messages).toHaveLength(1);
    await within(dialog).findByText("이의 답");
    first.resolve({ text: "김의 답", cancelled: false });
    await settled();
    expect(within(dialog).queryByText("김의 답")).toBeNull();
    expect(within(dialog).queryByText("김의 질문")).toBeNull();
  });
});
