import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi, onTestFinished } from "vitest";
import { layOutLists } from "../../test/list-layout";
import { ConfirmHost } from "../../components";
import type { AuthState } from "../../ipc/types";
import { auth } from "../../state/auth";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { Watcher } from "../../test/view-watcher";
import CommunityScreen from ".";
import { readPromptPage } from "./prompt-data";

const signedOut: AuthState = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
const signedIn: AuthState = { loggedIn: true, id: "u1", email: "user@example.com", name: "김설계", role: null, avatarUrl: null };

const prompt = (n: number, extra: Record<string, unknown> = {}) => ({
  id: `q${n}`,
  title: `프롬프트 ${n}`,
  content: `night view ${n}`,
  category: "rendering",
  user: { name: "도면왕" },
  ...extra,
});
const page = (from: number, size: number) => Array.from({ length: size }, (_, i) => prompt(from + i));

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  Watcher.install();
  bridge.handlers.auth_state = () => signedOut;
  bridge.handlers.community_posts_list = () => ({ items: [] });
  bridge.handlers.community_prompts_list = (args) => (args.cachedOnly ? null : { items: [prompt(1), prompt(2)] });
  bridge.handlers.community_prompt_comments_list = () => ({ items: [{ id: "c1", content: "좋네요", user: { name: "이도면" } }] });
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  auth.value = signedOut;
});

async function openGallery(state = signedOut) {
  bridge.handlers.auth_state = () => state;
  auth.value = state;
  render(<CommunityScreen />);
  fireEvent.click(await screen.findByRole("button", { name: "프롬프트" }));
  return screen.findByRole("list", { name: "프롬프트 목록" });
}

const listCalls = () => bridge.callsOf("community_prompts_list");
const lastListCall = () => listCalls()[listCalls().length - 1];

describe("prompt gallery", () => {
  it("shows the stored first page at once, then the fetched one", async () => {
    const fetched = deferred<unknown>();
    bridge.handlers.community_prompts_list = (args) =>
      args.cachedOnly ? { items: [prompt(7, { title: "저장된 프롬프트" })] } : fetched.promise;
    await openGallery();
    await screen.findByText("저장된 프롬프트");
    expect(listCalls()).toEqual([
      { category: "rendering", sort: "latest", limit: 24, offset: 0, cachedOnly: true },
      { category: "rendering", sort: "latest", limit: 24, offset: 0 },
    ]);
    fetched.resolve({ items: [prompt(1)] });
    await screen.findByText("프롬프트 1");
    expect(screen.queryByText("저장된 프롬프트")).toBeNull();
    expect(screen.queryByText("오프라인 — 저장된 목록을 보여 줍니다")).toBeNull();
  });

  it("keeps the stored page with the offline notice when the fetch fails", async () => {
    bridge.handlers.community_prompts_list = (args) =>
      args.cachedOnly ? { items: [prompt(7, { title: "저장된 프롬프트" })] } : Promise.reject("백엔드 연결 실패: timeout");
    await openGallery();
    expect(await screen.findByText("오프라인 — 저장된 목록을 보여 줍니다")).toBeTruthy();
    expect(screen.getByText("저장된 프롬프트")).toBeTruthy();
    expect(screen.queryByText("백엔드 연결 실패: timeout")).toBeNull();
  });

  it("keeps a list read before with the offline notice when reading it again fails", async () => {
    let online = true;
    bridge.handlers.community_prompts_list = (args) =>
      args.cachedOnly ? null : online ? { items: [prompt(3, { title: "아까 읽은 프롬프트" })] } : Promise.reject("백엔드 연결 실패: timeout");
    await openGallery();
    await screen.findByText("아까 읽은 프롬프트");
    online = false;
    fireEvent.change(screen.getByLabelText("정렬"), { target: { value: "most-saved" } });
    fireEvent.change(screen.getByLabelText("정렬"), { target: { value: "latest" } });
    expect(await screen.findByText("오프라인 — 저장된 목록을 보여 줍니다")).toBeTruthy();
    expect(screen.getByText("아까 읽은 프롬프트")).toBeTruthy();
    expect(screen.queryByText("백엔드 연결 실패: timeout")).toBeNull();
  });

  it("shows the failure as returned when nothing is stored", async () => {
    bridge.handlers.community_prompts_list = (args) =>
      args.cachedOnly ? null : Promise.reject("커뮤니티 프롬프트 조회 실패 (HTTP 503)");
    auth.value = signedOut;
    render(<CommunityScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "프롬프트" }));
    expect(await screen.findByText("커뮤니티 프롬프트 조회 실패 (HTTP 503)")).toBeTruthy();
    expect(screen.queryByText("오프라인 — 저장된 목록을 보여 줍니다")).toBeNull();
  });

  it("reloads from the start for each category, sort and search, and pages with 더 보기", async () => {
    // A box tall enough for every row: this is about what is listed, not what is drawn.
    onTestFinished(layOutLists({ height: 10_000 }));
    await openGallery();
    fireEvent.click(screen.getByRole("button", { name: "모델링" }));
    fireEvent.change(screen.getByLabelText("정렬"), { target: { value: "most-saved" } });
    fireEvent.input(screen.getByLabelText("검색"), { target: { value: "red chair" } });
    fireEvent.submit(screen.getByRole("search", { name: "프롬프트 검색" }));
    // Each change starts over; a load overtaken by a newer one stops.
    await waitFor(() =>
      expect(lastListCall()).toEqual({ category: "modeling", sort: "most-saved", limit: 24, offset: 0, search: "red chair" }),
    );
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["최신순", "인기순", "저장 많은 순"]);

    bridge.handlers.community_prompts_list = (args) =>
      args.cachedOnly ? null : { items: args.offset === 0 ? page(1, 24) : page(25, 3) };
    fireEvent.click(screen.getByRole("button", { name: "렌더링" }));
    fireEvent.click(await screen.findByRole("button", { name: "더 보기" }));
    await screen.findByText("프롬프트 27");
    expect(lastListCall()).toMatchObject({ category: "rendering", offset: 24 });
    expect(within(screen.getByRole("list", { name: "프롬프트 목록" })).getAllByRole("listitem")).toHaveLength(27);
    expect(screen.queryByRole("button", { name: "더 보기" })).toBeNull();
  });

  it("shows a prompt once that moved onto the next page between readings", async () => {
    // A box tall enough for every row: this is about what is listed, not what is drawn.
    onTestFinished(layOutLists({ height: 10_000 }));
    // A prompt shared after the first page was read moves every later one down.
    bridge.handlers.community_prompts_list = (args) => (args.cachedOnly ? null : { items: args.offset === 0 ? page(1, 24) : page(24, 3) });
    await openGallery();
    fireEvent.click(await screen.findByRole("button", { name: "더 보기" }));
    await screen.findByText("프롬프트 26");
    expect(screen.getAllByText("프롬프트 24")).toHaveLength(1);
    expect(within(screen.getByRole("list", { name: "프롬프트 목록" })).getAllByRole("listitem")).toHaveLength(26);
  });

  it("opens a prompt with copy, translation and comments", async () => {
    bridge.handlers.community_prompt_translate = (args) => ({ title: "Prompt 1", content: `translated ${args.locale}` });
    bridge.handlers.community_prompt_comment_create = () => ({ id: "c2" });
    await openGallery(signedIn);
    fireEvent.click(screen.getByText("프롬프트 1"));
    const view = await screen.findByRole("article", { name: "프롬프트" });
    expect(within(view).getByRole("region", { name: "프롬프트 내용" }).textContent).toContain("night view 1");
    expect(within(view).getByRole("button", { name: "복사" })).toBeTruthy();
    expect(await within(view).findByText("좋네요")).toBeTruthy();
    expect(bridge.callsOf("community_prompt_comments_list")).toEqual([{ promptId: "q1" }]);

    fireEvent.click(within(view).getByRole("button", { name: "中文" }));
    const block = await within(view).findByRole("region", { name: "번역문" });
    expect(block.textContent).toContain("translated zh");
    expect(bridge.callsOf("community_prompt_translate")).toEqual([{ promptId: "q1", locale: "zh" }]);

    fireEvent.input(within(view).getByRole("textbox", { name: "댓글" }), { target: { value: "써 볼게요" } });
    fireEvent.click(within(view).getByRole("button", { name: "댓글 작성" }));
    await waitFor(() => expect(bridge.callsOf("community_prompt_comments_list")).toHaveLength(2));
    expect(bridge.callsOf("community_prompt_comment_create")).toEqual([{ promptId: "q1", content: "써 볼게요" }]);
  });

  it("offers translation and sharing only when signed in", async () => {
    await openGallery();
    expect(screen.queryByRole("button", { name: "프롬프트 공유" })).toBeNull();
    fireEvent.click(screen.getByText("프롬프트 2"));
    const view = await screen.findByRole("article", { name: "프롬프트" });
    expect(within(view).getByRole("button", { name: "English" })).toHaveProperty("disabled", true);
  });

  it("shares a prompt, keeping what was typed when a check refuses it", async () => {
    // Each answer made when asked: a refusal made ahead would count as unhandled while it waits.
    const answers: (() => unknown)[] = [
      () => Promise.reject("제목은 1~120자여야 합니다"),
      () => Promise.reject(""),
      () => ({ id: "q9", title: "새 프롬프트" }),
    ];
    bridge.handlers.community_prompt_submit = () => answers.shift()!();
    await openGallery(signedIn);
    fireEvent.click(screen.getByRole("button", { name: "프롬프트 공유" }));
    const form = await screen.findByRole("form", { name: "프롬프트 공유" });
    const field = (label: string) => within(form).getByLabelText(label) as HTMLInputElement;
    fireEvent.input(field("제목"), { target: { value: "새 프롬프트" } });
    fireEvent.input(field("프롬프트"), { target: { value: "blue hour" } });
    fireEvent.input(field("태그"), { target: { value: "야경, , 외관" } });
    fireEvent.change(field("카테고리"), { target: { value: "modeling" } });
    fireEvent.submit(form);
    expect(await within(form).findByText("제목은 1~120자여야 합니다")).toBeTruthy();
    expect(field("제목").value).toBe("새 프롬프트");
    expect(field("태그").value).toBe("야경, , 외관");
    expect(bridge.callsOf("community_prompt_submit")[0]).toEqual({
      title: "새 프롬프트",
      description: "",
      content: "blue hour",
      category: "modeling",
      tags: ["야경", "외관"],
    });

    fireEvent.change(field("원문 언어"), { target: { value: "en" } });
    fireEvent.submit(form);
    expect(await within(form).findByText("요청이 거절되었습니다")).toBeTruthy();
    expect(bridge.callsOf("community_prompt_submit")[1]).toMatchObject({ sourceLanguage: "en" });

    fireEvent.submit(form);
    const view = await screen.findByRole("article", { name: "프롬프트" });
    expect(view.textContent).toContain("새 프롬프트");
    expect(screen.getByText("프롬프트를 공유했습니다.")).toBeTruthy();
  });
});

describe("prompt images", () => {
  it("loads a card's picture once it is in view, at most four at a time", async () => {
    const answers = new Map<string, ReturnType<typeof deferred<string>>>();
    bridge.handlers.community_prompt_image = (args) => {
      const d = deferred<string>();
      answers.set(String(args.url), d);
      return d.promise;
    };
    bridge.handlers.community_prompts_list = (args) =>
      args.cachedOnly ? null : { items: page(1, 6).map((p) => ({ ...p, imageUrl: `https://web.example/prompts/${p.id}.png` })) };
    const grid = await openGallery();
    const boxes = () => Array.from(grid.querySelectorAll(".prompt-thumb"));
    expect(boxes()).toHaveLength(6);
    // Nothing is asked for before it is in view.
    await waitFor(() => expect(Watcher.all.flatMap((w) => w.targets)).toHaveLength(6));
    expect(bridge.callsOf("community_prompt_image")).toEqual([]);

    Watcher.show((el) => el === boxes()[5]);
    await waitFor(() => expect(bridge.callsOf("community_prompt_image")).toEqual([{ url: "https://web.example/prompts/q6.png" }]));
    Watcher.show((el) => boxes().slice(0, 5).includes(el));
    await waitFor(() => expect(bridge.callsOf("community_prompt_image")).toHaveLength(4));

    answers.get("https://web.example/prompts/q6.png")!.resolve("data:image/jpeg;base64,AAAA");
    await waitFor(() => expect(bridge.callsOf("community_prompt_image")).toHaveLength(5));
    // The box stands in for the picture (as an image of that name) until it is drawn.
    await waitFor(() =>
      expect(within(grid).getByRole("img", { name: "프롬프트 6" }).getAttribute("src")).toBe("data:image/jpeg;base64,AAAA"),
    );

    for (const n of [1, 2, 3]) answers.get(`https://web.example/prompts/q${n}.png`)!.reject("이미지 다운로드 실패 (HTTP 404)");
    await waitFor(() => expect(bridge.callsOf("community_prompt_image")).toHaveLength(6));
    for (const n of [4, 5]) answers.get(`https://web.example/prompts/q${n}.png`)!.resolve("data:image/jpeg;base64,BBBB");
    await waitFor(() => expect(within(grid).getAllByText("이미지를 불러오지 못했습니다")).toHaveLength(3));

    // A card whose picture failed still opens; the view shows the picture it already has.
    fireEvent.click(within(grid).getByText("프롬프트 1"));
    const view = await screen.findByRole("article", { name: "프롬프트" });
    expect(view.textContent).toContain("night view 1");
    fireEvent.click(within(grid).getByText("프롬프트 6"));
    await waitFor(() =>
      expect(within(screen.getByRole("article", { name: "프롬프트" })).getByRole("img", { name: "프롬프트 6" }).getAttribute("src")).toBe(
        "data:image/jpeg;base64,AAAA",
      ),
    );
    expect(bridge.callsOf("community_prompt_image")).toHaveLength(6);
  });
});

describe("prompt pages", () => {
  it.each([
    { reply: { items: page(1, 24) }, offset: 0, more: true },
    { reply: { items: page(1, 23) }, offset: 0, more: false },
    { reply: { items: page(1, 24), total: 24 }, offset: 0, more: false },
    { reply: { items: page(1, 4), total: 40 }, offset: 24, more: true },
    { reply: { items: page(1, 24), hasMore: false }, offset: 0, more: false },
    { reply: [prompt(1)], offset: 0, more: false },
    { reply: null, offset: 0, more: false },
  ])("a page at $offset has more: $more", ({ reply, offset, more }) => {
    expect(readPromptPage(reply, offset).more).toBe(more);
  });
});

async function openSignedIn() {
  bridge.handlers.auth_state = () => signedIn;
  auth.value = signedIn;
  render(
    <>
      <CommunityScreen />
      <ConfirmHost />
    </>,
  );
  fireEvent.click(await screen.findByRole("button", { name: "프롬프트" }));
  await screen.findByText("프롬프트 1");
}

describe("a prompt being shared or commented on", () => {
  const share = () => fireEvent.click(screen.getByRole("button", { name: "프롬프트 공유" }));
  const shareForm = () => screen.getByRole("form", { name: "프롬프트 공유" });
  const openPrompt = async () => {
    fireEvent.click(screen.getByText("프롬프트 2"));
    return screen.findByRole("article", { name: "프롬프트" });
  };
  type Case = {
    name: string;
    work: () => Promise<void>;
    kept: () => void;
    leave: () => void;
    left: () => Promise<unknown>;
  };
  const cases: Case[] = [
    {
      name: "a typed prompt is asked about before a card is opened",
      work: async () => {
        share();
        fireEvent.input(within(shareForm()).getByLabelText("프롬프트"), { target: { value: "blue hour, 35mm" } });
      },
      kept: () => expect((within(shareForm()).getByLabelText("프롬프트") as HTMLTextAreaElement).value).toBe("blue hour, 35mm"),
      leave: () => fireEvent.click(screen.getByText("프롬프트 2")),
      left: () => screen.findByRole("article", { name: "프롬프트" }),
    },
    {
      name: "a picked thumbnail is asked about before the board is opened",
      work: async () => {
        share();
        fireEvent.change(shareForm().querySelector<HTMLInputElement>("input[type=file]")!, {
          target: { files: [new File(["png"], "t.png", { type: "image/png" })] },
        });
        await within(shareForm()).findByRole("button", { name: "썸네일 빼기" });
      },
      kept: () => expect(within(shareForm()).getByRole("button", { name: "썸네일 빼기" })).toBeTruthy(),
      leave: () => fireEvent.click(screen.getByRole("button", { name: "게시판" })),
      left: () => screen.findByRole("group", { name: "게시판" }),
    },
    {
      name: "a typed comment is asked about before the share form replaces its prompt",
      work: async () => {
        const view = await openPrompt();
        fireEvent.input(within(view).getByRole("textbox", { name: "댓글" }), { target: { value: "조명 값이 궁금해요" } });
      },
      kept: () =>
        expect((within(screen.getByRole("article", { name: "프롬프트" })).getByRole("textbox", { name: "댓글" }) as HTMLTextAreaElement).value).toBe(
          "조명 값이 궁금해요",
        ),
      leave: share,
      left: () => screen.findByRole("form", { name: "프롬프트 공유" }),
    },
  ];

  it.each(cases)("$name", async ({ work, kept, leave, left }) => {
    await openSignedIn();
    await work();
    leave();
    const asked = await screen.findByRole("dialog", { name: "저장하지 않은 내용" });
    fireEvent.click(within(asked).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    kept();
    leave();
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await left();
  });
});

describe("a prompt's translation", () => {
  it("stays with its prompt while another is open, and is not asked for twice", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.community_prompt_translate = () => answer.promise;
    await openGallery(signedIn);
    const view = async (n: number) => {
      fireEvent.click(screen.getByText(`프롬프트 ${n}`));
      await waitFor(() => expect(screen.getByRole("article", { name: "프롬프트" }).querySelector(".post-title")?.textContent).toBe(`프롬프트 ${n}`));
      return screen.getByRole("article", { name: "프롬프트" });
    };
    fireEvent.click(within(await view(1)).getByRole("button", { name: "English" }));
    expect(within(await view(2)).queryByText("번역하는 중…")).toBeNull();
    const again = await view(1);
    expect(within(again).getByText("번역하는 중…")).toBeTruthy();
    expect((within(again).getByRole("button", { name: "English" }) as HTMLButtonElement).disabled).toBe(true);
    const other = await view(2);
    answer.resolve({ title: "Prompt 1", content: "translated en" });
    await new Promise((r) => setTimeout(r, 0));
    expect(within(other).queryByRole("region", { name: "번역문" })).toBeNull();
    expect((await within(await view(1)).findByRole("region", { name: "번역문" })).textContent).toContain("translated en");
    expect(bridge.callsOf("community_prompt_translate")).toEqual([{ promptId: "q1", locale: "en" }]);
  });
});

describe("a prompt's work on its way", () => {
  const view = () => screen.getByRole("article", { name: "프롬프트" });
  const showing = (n: number) =>
    waitFor(() => expect(view().querySelector(".post-title")?.textContent).toBe(`프롬프트 ${n}`));
  const field = () => within(view()).getByRole("textbox", { name: "댓글" }) as HTMLTextAreaElement;
  const send = () => within(view()).getByRole("button", { name: "댓글 작성" }) as HTMLButtonElement;
  const question = () => screen.findByRole("dialog", { name: "저장하지 않은 내용" });

  it("a comment keeps text typed on while it was sent, and once its prompt is left stays off there until it answers, its failure shown there", async () => {
    const made = [deferred<unknown>(), deferred<unknown>()];
    bridge.handlers.community_prompt_comment_create = () => made[bridge.callsOf("community_prompt_comment_create").length - 1].promise;
    await openSignedIn();
    fireEvent.click(screen.getByText("프롬프트 1"));
    await showing(1);
    fireEvent.input(field(), { target: { value: "조명 값이" } });
    fireEvent.click(send());
    await waitFor(() => expect(bridge.callsOf("community_prompt_comment_create")).toHaveLength(1));
    fireEvent.input(field(), { target: { value: "조명 값이 궁금해요" } });
    made[0].resolve({ id: "c2" });
    await waitFor(() => expect(bridge.callsOf("community_prompt_comments_list")).toHaveLength(2));
    expect(field().value).toBe("조명 값이 궁금해요");

    fireEvent.click(send());
    await waitFor(() => expect(bridge.callsOf("community_prompt_comment_create")).toHaveLength(2));
    fireEvent.click(screen.getByText("프롬프트 2"));
    fireEvent.click(within(await question()).getByRole("button", { name: "버리기" }));
    await showing(2);
    fireEvent.click(screen.getByText("프롬프트 1"));
    await showing(1);
    fireEvent.input(field(), { target: { value: "다시" } });
    expect(send().disabled).toBe(true);
    made[1].reject("백엔드 연결 실패: timeout");
    expect((await within(view()).findByRole("alert")).textContent).toBe("백엔드 연결 실패: timeout");
    expect(send().disabled).toBe(false);
    expect(bridge.callsOf("community_prompt_comment_create")).toEqual([
      { promptId: "q1", content: "조명 값이" },
      { promptId: "q1", content: "조명 값이 궁금해요" },
    ]);
  });

  it("shares a prompt only with the thumbnail picked for it, once it is read", async () => {
    const reads: (() => void)[] = [];
    const read = FileReader.prototype.readAsDataURL;
    const held = vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader, blob: Blob) {
      reads.push(() => read.call(this, blob));
    });
    try {
      bridge.handlers.community_prompt_submit = () => prompt(9, { title: "새 프롬프트" });
      await openSignedIn();
      fireEvent.click(screen.getByRole("button", { name: "프롬프트 공유" }));
      const form = await screen.findByRole("form", { name: "프롬프트 공유" });
      fireEvent.input(within(form).getByLabelText("제목"), { target: { value: "새 프롬프트" } });
      fireEvent.input(within(form).getByLabelText("프롬프트"), { target: { value: "blue hour" } });
      fireEvent.change(form.querySelector<HTMLInputElement>("input[type=file]")!, {
        target: { files: [new File(["png"], "t.png", { type: "image/png" })] },
      });
      await waitFor(() => expect(reads).toHaveLength(1));
      expect((within(form).getByRole("button", { name: "공유" }) as HTMLButtonElement).disabled).toBe(true);
      fireEvent.submit(form);
      await new Promise((r) => setTimeout(r, 0));
      expect(bridge.callsOf("community_prompt_submit")).toEqual([]);

      reads[0]();
      await within(form).findByRole("button", { name: "썸네일 빼기" });
      fireEvent.submit(form);
      await screen.findByText("프롬프트를 공유했습니다.");
      expect(bridge.callsOf("community_prompt_submit")).toEqual([
        expect.objectContaining({ title: "새 프롬프트", imageDataUrl: `data:image/png;base64,${btoa("png")}` }),
      ]);
    } finally {
      held.mockRestore();
    }
  });

  it.each([
    {
      how: "opening a card",
      leave: () => fireEvent.click(screen.getByText("프롬프트 2")),
      left: () => showing(2),
    },
    {
      how: "switching to 게시판",
      leave: () => fireEvent.click(screen.getByRole("button", { name: "게시판" })),
      left: () => screen.findByRole("group", { name: "게시판" }),
    },
  ])("$how does nothing while a shared prompt is on its way; its answer shows the prompt and lists it", async ({ leave, left }) => {
    const answer = deferred<unknown>();
    let made = false;
    bridge.handlers.community_prompt_submit = () => answer.promise;
    bridge.handlers.community_prompts_list = (args) =>
      args.cachedOnly ? null : { items: [...(made ? [prompt(9, { title: "새 프롬프트" })] : []), prompt(1), prompt(2)] };
    await openSignedIn();
    fireEvent.click(screen.getByRole("button", { name: "프롬프트 공유" }));
    const form = await screen.findByRole("form", { name: "프롬프트 공유" });
    fireEvent.input(within(form).getByLabelText("제목"), { target: { value: "새 프롬프트" } });
    fireEvent.input(within(form).getByLabelText("프롬프트"), { target: { value: "blue hour" } });
    fireEvent.submit(form);
    await waitFor(() => expect(bridge.callsOf("community_prompt_submit")).toHaveLength(1));
    expect(within(form).getByLabelText("프롬프트").closest("fieldset[disabled]") !== null).toBe(true);
    expect(within(form).getByRole("button", { name: "취소" }).closest("fieldset[disabled]") !== null).toBe(true);

    leave();
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("form", { name: "프롬프트 공유" })).toBe(form);

    made = true;
    answer.resolve(prompt(9, { title: "새 프롬프트" }));
    await screen.findByText("프롬프트를 공유했습니다.");
    await waitFor(() => expect(within(screen.getByRole("list", { name: "프롬프트 목록" })).getByText("새 프롬프트")).toBeTruthy());
    await settled();
    leave();
    await left();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.callsOf("community_prompt_submit")).toHaveLength(1);
  });
});
