import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, onTestFinished } from "vitest";
import { layOutLists, listBox, scrollList } from "../../test/list-layout";
import { ConfirmHost, ROW_TEXT_CHARS } from "../../components";
import type { AuthState } from "../../ipc/types";
import { keys } from "../../ipc/keys";
import { queryClient } from "../../ipc/query";
import { auth } from "../../state/auth";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import CommunityScreen from ".";
import { postMedia, readFeed } from "./types";

const signedOut: AuthState = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
const signedIn: AuthState = { loggedIn: true, id: "u1", email: "user@example.com", name: "김설계", role: null, avatarUrl: null };

const post = (n: number) => ({
  id: `p${n}`,
  title: `글 ${n}`,
  boardId: "autocad",
  author: { nickname: "도면왕" },
  createdAt: "2026-12-01T09:00:00Z",
  likeCount: n,
  commentCount: 0,
});
const page = (from: number, size: number) => Array.from({ length: size }, (_, i) => post(from + i));

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.auth_state = () => signedOut;
  bridge.handlers.community_posts_list = () => ({ items: [post(1), post(2)] });
  bridge.handlers.community_comments_list = () => ({ items: [] });
  bridge.handlers.community_post_get = () => ({
    ...post(1),
    body: "<b>굵게</b>\n둘째 줄",
    imageUrl: "vqpic:0123456789abcdef0123456789abcdef",
    attachments: [
      { type: "image", url: "vqpic:0123456789abcdef0123456789abcdef", label: "평면" },
      { type: "file", url: "https://api.example.com/files/plan.dwg", label: "plan.dwg" },
      { type: "link", url: "javascript:alert(1)", label: "나쁜 링크" },
    ],
  });
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  auth.value = signedOut;
});

async function openScreen(state = signedOut) {
  bridge.handlers.auth_state = () => state;
  auth.value = state;
  render(
    <>
      <CommunityScreen />
      <ConfirmHost />
    </>,
  );
  await screen.findByRole("button", { name: /^글 1(?!\d)/ });
}

describe("community screen", () => {
  it("reads the feed signed out and reloads from the start for each board, tab, sort and search", async () => {
    await openScreen();
    expect(bridge.callsOf("community_posts_list")).toEqual([
      { boardId: "all", feedTab: "realtime", sort: "latest", limit: 30, offset: 0 },
    ]);
    expect(screen.queryByLabelText("내 글만")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Revit" }));
    fireEvent.click(screen.getByRole("button", { name: "베스트" }));
    fireEvent.change(screen.getByLabelText("정렬"), { target: { value: "comments" } });
    fireEvent.input(screen.getByLabelText("검색"), { target: { value: "도면 공유" } });
    fireEvent.submit(screen.getByRole("search"));
    await waitFor(() => expect(bridge.callsOf("community_posts_list")).toHaveLength(5));
    expect(bridge.callsOf("community_posts_list")[4]).toEqual({
      boardId: "revit",
      feedTab: "best",
      sort: "comments",
      limit: 30,
      offset: 0,
      search: "도면 공유",
    });
    expect(screen.getByRole("button", { name: "Revit" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("offers the own posts only when signed in", async () => {
    await openScreen(signedIn);
    fireEvent.click(screen.getByLabelText("내 글만"));
    await waitFor(() => expect(bridge.callsOf("community_posts_list")).toHaveLength(2));
    expect(bridge.callsOf("community_posts_list")[1]).toMatchObject({ mine: true, offset: 0 });
  });

  it("draws the posts in view of 20,000 the core gave, and opens one far down by keyboard", async () => {
    bridge.handlers.community_posts_list = () => ({ items: page(1, 20_000) });
    bridge.handlers.community_post_get = (a) => post(Number(String(a.postId).slice(1)));
    onTestFinished(layOutLists({ height: 440, row: 40 }));
    await openScreen();
    const list = screen.getByRole("list", { name: "게시글 목록" });
    const rows = () => within(list).getAllByRole("listitem");
    expect(rows().length).toBeLessThanOrEqual(20);
    await act(async () => scrollList(listBox(list), 10_000 * 44));
    await waitFor(() => expect(screen.queryByRole("button", { name: /^글 1(?!\d)/ })).toBeNull());
    expect(rows().length).toBeLessThanOrEqual(20);
    const shown = within(rows()[0]!).getByRole("button");
    shown.focus();
    fireEvent.keyDown(shown, { key: "End" });
    await waitFor(() => expect(document.activeElement?.textContent).toContain("글 20000"));
    fireEvent.click(document.activeElement!);
    await waitFor(() => expect(bridge.callsOf("community_post_get")).toEqual([{ postId: "p20000" }]));
    await waitFor(() => expect(screen.getByRole("button", { name: /글 20000/ }).closest("li")?.getAttribute("aria-current")).toBe("true"));
  });

  it("shows a title and an author of a megabyte cut in the feed's row", async () => {
    const long = (c: string) => c.repeat(1_000_000);
    const cut = (c: string) => `${c.repeat(ROW_TEXT_CHARS)}…`;
    bridge.handlers.community_posts_list = () => ({ items: [post(1), { ...post(2), title: long("제"), author: { nickname: long("닉") } }] });
    await openScreen();
    const list = screen.getByRole("list", { name: "게시글 목록" });
    await waitFor(() => expect(list.querySelectorAll(".list-title")).toHaveLength(2));
    const row = list.querySelectorAll(".list-button")[1]!;
    expect(row.querySelector(".list-title")!.textContent).toBe(cut("제"));
    expect(row.querySelector(".meta")!.textContent).toContain(cut("닉"));
    expect(row.textContent!.length).toBeLessThan(500);
  });

  it("pages with 더 보기 after the posts already fetched, and stops at the last page", async () => {
    // A box tall enough for every row: this is about what is listed, not what is drawn.
    onTestFinished(layOutLists({ height: 10_000 }));
    bridge.handlers.community_posts_list = (args) => ({ items: args.offset === 0 ? page(1, 30) : page(31, 4) });
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "더 보기" }));
    await screen.findByRole("button", { name: /글 34/ });
    expect(bridge.callsOf("community_posts_list")[1]).toMatchObject({ offset: 30 });
    expect(within(screen.getByRole("list", { name: "게시글 목록" })).getAllByRole("listitem")).toHaveLength(34);
    expect(screen.queryByRole("button", { name: "더 보기" })).toBeNull();
  });

  it("shows a post's text as text, its images, and its attachments as web links only", async () => {
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: /^글 1(?!\d)/ }));
    const view = await screen.findByRole("article", { name: "게시글" });
    expect(bridge.callsOf("community_post_get")).toEqual([{ postId: "p1" }]);
    expect(view.textContent).toContain("<b>굵게</b>");
    expect(view.querySelector("b")).toBeNull();
    expect(within(view).getAllByRole("img")).toHaveLength(1);
    const links = within(view).getAllByRole("link");
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["https://api.example.com/files/plan.dwg"]);
    expect(within(view).getByRole("button", { name: "English" })).toHaveProperty("disabled", true);
    expect(within(view).getByText("번역은 로그인한 뒤 사용할 수 있습니다.")).toBeTruthy();
  });

  it("translates a post when signed in and shows a failure as the core returned it", async () => {
    bridge.handlers.community_post_translate = (args) =>
      args.locale === "en"
        ? { title: "Post 1", body: "Translated body" }
        : Promise.reject("커뮤니티 게시글 번역 실패 (HTTP 429) - slow down");
    await openScreen(signedIn);
    fireEvent.click(screen.getByRole("button", { name: /^글 1(?!\d)/ }));
    const view = await screen.findByRole("article", { name: "게시글" });
    fireEvent.click(within(view).getByRole("button", { name: "English" }));
    const block = await within(view).findByRole("region", { name: "번역문" });
    expect(block.textContent).toContain("Translated body");
    expect(bridge.callsOf("community_post_translate")).toEqual([{ postId: "p1", locale: "en" }]);
    fireEvent.click(within(view).getByRole("button", { name: "中文" }));
    expect(await within(view).findByText("커뮤니티 게시글 번역 실패 (HTTP 429) - slow down")).toBeTruthy();
  });

  it("shows a failed feed's text as returned", async () => {
    bridge.handlers.community_posts_list = () => Promise.reject("백엔드 연결 실패: Couldn't connect to server");
    auth.value = signedOut;
    render(<CommunityScreen />);
    expect(await screen.findByText("백엔드 연결 실패: Couldn't connect to server")).toBeTruthy();
  });
});

describe("community records", () => {
  it.each([
    { reply: { items: page(1, 30) }, offset: 0, more: true },
    { reply: { items: page(1, 29) }, offset: 0, more: false },
    { reply: { items: page(1, 30), total: 30 }, offset: 0, more: false },
    { reply: { items: page(1, 5), total: 40 }, offset: 30, more: true },
    { reply: { items: page(1, 30), hasMore: false }, offset: 0, more: false },
    { reply: { items: "none" }, offset: 0, more: false },
  ])("a page of $reply.items.length at $offset has more: $more", ({ reply, offset, more }) => {
    expect(readFeed(reply, offset).more).toBe(more);
  });

  it("keeps each media URL once and leaves out what is not a web address", () => {
    const m = postMedia({
      imageUrl: "vqpic:0123456789abcdef0123456789abcdef",
      fileUrl: "https://h/f.pdf",
      linkUrl: "/relative",
      attachments: [{ type: "image", url: "vqpic:0123456789abcdef0123456789abcdef" }, { type: "file", url: "https://h/f.pdf", label: "도면" }, "x"],
    });
    expect(m.images).toEqual([{ url: "vqpic:0123456789abcdef0123456789abcdef", label: "이미지" }]);
    expect(m.files).toEqual([{ url: "https://h/f.pdf", label: "도면" }]);
  });

  it("draws a post's picture only by the core's rule: exactly a core reference or an inline picture", () => {
    const inline = "data:image/png;base64,iVBORw0KGgo=";
    const m = postMedia({
      imageUrl: `\uFEFF${inline}`,
      attachments: [
        { type: "image", url: "http://h/b.png" },
        { type: "image", url: "https://h/b.png" },
        { type: "image", url: `DATA:image/png;base64,iVBORw0KGgo=` },
        { type: "image", url: ` ${inline}` },
        { type: "image", url: inline },
      ],
    });
    expect(m.images).toEqual([{ url: inline, label: "이미지" }]);
  });
});

async function openPost(state: AuthState) {
  await openScreen(state);
  fireEvent.click(screen.getByRole("button", { name: /^글 1(?!\d)/ }));
  return screen.findByRole("article", { name: "게시글" });
}

const admin: AuthState = { ...signedIn, role: "admin" };

describe("community post actions", () => {
  it("likes a post and shows the count the answer carries, or reads the post again without one", async () => {
    bridge.handlers.community_post_react = () => ({ likeCount: 5 });
    const view = await openPost(signedIn);
    fireEvent.click(within(view).getByRole("button", { name: "좋아요 1" }));
    await within(view).findByRole("button", { name: "좋아요 5" });
    expect(bridge.callsOf("community_post_react")).toEqual([{ postId: "p1" }]);

    bridge.handlers.community_post_react = () => null;
    bridge.handlers.community_post_get = () => ({ ...post(1), likeCount: 9 });
    fireEvent.click(within(view).getByRole("button", { name: "좋아요 5" }));
    await waitFor(() => expect(bridge.callsOf("community_post_get")).toHaveLength(2));
  });

  it("reports with the chosen reason and note", async () => {
    bridge.handlers.community_post_report = () => null;
    const view = await openPost(signedIn);
    fireEvent.click(within(view).getByRole("button", { name: "신고" }));
    const dialog = await screen.findByRole("dialog", { name: "게시글 신고" });
    expect(within(dialog).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "스팸",
      "욕설·괴롭힘",
      "저작권 침해",
      "주제와 무관",
      "위험한 내용",
      "기타",
    ]);
    fireEvent.change(within(dialog).getByLabelText("사유"), { target: { value: "copyright" } });
    fireEvent.input(within(dialog).getByLabelText("설명 (선택)"), { target: { value: "제 도면입니다" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "신고" }));
    expect(await screen.findByText("신고했습니다. 검토 후 처리됩니다.")).toBeTruthy();
    expect(bridge.callsOf("community_post_report")).toEqual([{ postId: "p1", reason: "copyright", note: "제 도면입니다" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    { who: "a member", state: signedIn, shown: false },
    { who: "an administrator", state: admin, shown: true },
  ])("offers pin and delete to $who: $shown", async ({ state, shown }) => {
    const view = await openPost(state);
    expect(within(view).queryByRole("button", { name: "고정" }) !== null).toBe(shown);
    expect(within(view).queryByRole("button", { name: "삭제" }) !== null).toBe(shown);
  });

  it("pins, and deletes after a confirmation, for an administrator", async () => {
    bridge.handlers.community_admin_pin_post = () => null;
    bridge.handlers.community_admin_delete_post = () => null;
    const view = await openPost(admin);
    fireEvent.click(within(view).getByRole("button", { name: "고정" }));
    await waitFor(() => expect(bridge.callsOf("community_admin_pin_post")).toEqual([{ postId: "p1", pinned: true }]));
    fireEvent.click(within(view).getByRole("button", { name: "삭제" }));
    const dialog = await screen.findByRole("dialog", { name: "게시글 삭제" });
    fireEvent.click(within(dialog).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(screen.queryByRole("article")).toBeNull());
    expect(bridge.callsOf("community_admin_delete_post")).toEqual([{ postId: "p1" }]);
    expect(screen.queryByRole("button", { name: /^글 1(?!\d)/ })).toBeNull();
  });
});

describe("community comments", () => {
  const comment = (id: string, body: string, author: string, parentId: string | null = null) => ({
    id,
    body,
    parentId,
    author: { id: author, nickname: author === "u1" ? "김설계" : "다른 사람" },
    createdAt: "2026-12-01T10:00:00Z",
  });

  it("reads comments signed out and asks to sign in before writing", async () => {
    bridge.handlers.community_comments_list = () => ({ items: [comment("c1", "첫 댓글", "u2")] });
    const view = await openPost(signedOut);
    expect(await within(view).findByText("첫 댓글")).toBeTruthy();
    expect(within(view).queryByRole("form", { name: "댓글 쓰기" })).toBeNull();
    expect(within(view).getByText("댓글을 쓰려면 로그인해 주세요.")).toBeTruthy();
    expect(within(view).queryByRole("button", { name: "답글" })).toBeNull();
  });

  it("draws the threads in view of 20,000 comments, each with its answers", async () => {
    // 10,000 comments, each answered once.
    const items = Array.from({ length: 10_000 }, (_, i) => [comment(`c${i}`, `댓글 ${i}`, "u2"), comment(`r${i}`, `답 ${i}`, "u2", `c${i}`)]).flat();
    bridge.handlers.community_comments_list = () => ({ items });
    onTestFinished(layOutLists({ height: 440, row: 80 }));
    const view = await openPost(signedOut);
    const list = await within(view).findByRole("list", { name: "댓글 목록" });
    expect(list.querySelector('[aria-posinset="1"]')?.getAttribute("aria-setsize")).toBe("10000");
    expect(list.querySelectorAll(":scope > li").length).toBeLessThanOrEqual(20);
    expect(within(list).getByText("답 0")).toBeTruthy();
    await act(async () => scrollList(listBox(list), 9_990 * 84));
    await waitFor(() => expect(within(list).getByText("댓글 9999")).toBeTruthy());
    expect(within(list).getByText("답 9999")).toBeTruthy();
    expect(within(list).queryByText("댓글 0")).toBeNull();
  });

  it("answers a comment, pages with the cursor, and deletes only one's own", async () => {
    bridge.handlers.community_comments_list = (args) =>
      args.cursor === "next-1"
        ? { items: [comment("c3", "셋째", "u2")] }
        : { items: [comment("c1", "첫 댓글", "u2"), comment("c2", "내 답글", "u1", "c1")], nextCursor: "next-1" };
    bridge.handlers.community_comment_create = () => comment("c4", "답", "u1", "c1");
    bridge.handlers.community_comment_delete = () => null;
    const view = await openPost(signedIn);
    const thread = await within(view).findByRole("region", { name: "댓글" });
    await within(thread).findByText("내 답글");

    fireEvent.click(within(thread).getByRole("button", { name: "댓글 더 보기" }));
    await within(thread).findByText("셋째");
    expect(bridge.callsOf("community_comments_list")).toEqual([{ postId: "p1" }, { postId: "p1", cursor: "next-1" }]);
    expect(within(thread).queryByRole("button", { name: "댓글 더 보기" })).toBeNull();

    // Only the own answer can be deleted.
    expect(within(thread).getAllByRole("button", { name: "삭제" })).toHaveLength(1);
    fireEvent.click(within(thread).getAllByRole("button", { name: "답글" })[0]);
    fireEvent.input(within(thread).getByLabelText("답글"), { target: { value: "고맙습니다" } });
    fireEvent.click(within(thread).getByRole("button", { name: "등록" }));
    await waitFor(() =>
      expect(bridge.callsOf("community_comment_create")).toEqual([{ postId: "p1", body: "고맙습니다", parentId: "c1" }]),
    );

    fireEvent.click(within(thread).getByRole("button", { name: "삭제" }));
    const dialog = await screen.findByRole("dialog", { name: "댓글 삭제" });
    fireEvent.click(within(dialog).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("community_comment_delete")).toEqual([{ commentId: "c2" }]));
  });

  it("shows a failed comment's text as returned", async () => {
    bridge.handlers.community_comment_create = () => Promise.reject("댓글 내용을 입력해 주세요");
    const view = await openPost(signedIn);
    const thread = await within(view).findByRole("region", { name: "댓글" });
    fireEvent.input(within(thread).getByLabelText("댓글"), { target: { value: "\u0001" } });
    fireEvent.click(within(thread).getByRole("button", { name: "등록" }));
    expect(await within(thread).findByText("댓글 내용을 입력해 주세요")).toBeTruthy();
  });
});

describe("community panels", () => {
  it("changes the public nickname and shows the core's refusal as returned", async () => {
    bridge.handlers.community_profile_get = () => ({ publicNickname: "도면왕" });
    bridge.handlers.community_profile_update = (args) =>
      args.publicNickname === "a b"
        ? Promise.reject("닉네임은 2~24자의 한글, 영문, 숫자, 밑줄, 하이픈만 허용됩니다")
        : { publicNickname: args.publicNickname };
    await openScreen(signedIn);
    fireEvent.click(screen.getByRole("button", { name: "내 프로필" }));
    const dialog = await screen.findByRole("dialog", { name: "내 프로필" });
    await within(dialog).findByText("지금 닉네임: 도면왕");
    const field = within(dialog).getByLabelText("공개 닉네임");
    fireEvent.input(field, { target: { value: "a b" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    expect(await within(dialog).findByText("닉네임은 2~24자의 한글, 영문, 숫자, 밑줄, 하이픈만 허용됩니다")).toBeTruthy();
    fireEvent.input(field, { target: { value: "설계왕" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await within(dialog).findByText("지금 닉네임: 설계왕");
  });

  it("shows the nickname that was saved, not one typed while it was on its way", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.community_profile_get = () => ({ publicNickname: "도면왕" });
    bridge.handlers.community_profile_update = () => answer.promise;
    await openScreen(signedIn);
    fireEvent.click(screen.getByRole("button", { name: "내 프로필" }));
    const dialog = await screen.findByRole("dialog", { name: "내 프로필" });
    await within(dialog).findByText("지금 닉네임: 도면왕");
    const field = within(dialog).getByLabelText("공개 닉네임") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "설계왕" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("community_profile_update")).toHaveLength(1));
    fireEvent.input(field, { target: { value: "설계왕2" } });
    // The update answers without a record.
    answer.resolve(null);
    await within(dialog).findByText("닉네임을 저장했습니다.");
    expect(within(dialog).getByText("지금 닉네임: 설계왕")).toBeTruthy();
    expect(field.value).toBe("설계왕2");
  });

  it("lists notifications and marks one or all as read", async () => {
    let read = new Set<string>();
    bridge.handlers.community_notifications = () => ({
      items: ["n1", "n2"].map((id) => ({ id, message: `알림 ${id}`, read: read.has(id) })),
    });
    bridge.handlers.community_notification_read = (args) => {
      read.add(String(args.id));
      return null;
    };
    bridge.handlers.community_notifications_read_all = () => {
      read = new Set(["n1", "n2"]);
      return null;
    };
    await openScreen(signedIn);
    fireEvent.click(screen.getByRole("button", { name: "알림" }));
    const dialog = await screen.findByRole("dialog", { name: "알림" });
    await within(dialog).findByText("알림 n1");
    fireEvent.click(within(dialog).getAllByRole("button", { name: "읽음" })[0]);
    await waitFor(() => expect(within(dialog).getAllByRole("button", { name: "읽음" })).toHaveLength(1));
    expect(bridge.callsOf("community_notification_read")).toEqual([{ id: "n1" }]);
    fireEvent.click(within(dialog).getByRole("button", { name: "모두 읽음" }));
    await waitFor(() => expect(within(dialog).queryByRole("button", { name: "읽음" })).toBeNull());
  });

  it("hides the panels from signed-out users", async () => {
    await openScreen(signedOut);
    expect(screen.queryByRole("button", { name: "내 프로필" })).toBeNull();
    expect(screen.queryByRole("button", { name: "알림" })).toBeNull();
  });
});

describe("an answer that comes after the user moved on", () => {
  const postButton = (n: number) => screen.getByRole("button", { name: new RegExp(`^글 ${n}(?!\\d)`) });
  const article = () => screen.getByRole("article", { name: "게시글" });
  async function show(n: number) {
    fireEvent.click(postButton(n));
    await waitFor(() => expect(article().querySelector(".post-title")?.textContent).toContain(`글 ${n}`));
    return article();
  }
  beforeEach(() => {
    bridge.handlers.community_post_get = (a) => post(Number(String(a.postId).slice(1)));
  });

  it("keeps a translation with its post: shown when the post is opened again, never on another", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.community_post_translate = () => answer.promise;
    await openScreen(signedIn);
    let view = await show(1);
    fireEvent.click(within(view).getByRole("button", { name: "English" }));
    await within(view).findByText("번역하는 중…");
    view = await show(2);
    expect(within(view).queryByText("번역하는 중…")).toBeNull();
    view = await show(1);
    // Still on its way: not asked for a second time.
    expect(within(view).getByText("번역하는 중…")).toBeTruthy();
    expect((within(view).getByRole("button", { name: "English" }) as HTMLButtonElement).disabled).toBe(true);
    view = await show(2);
    answer.resolve({ title: "Post 1", body: "Asked for before post 2 was opened" });
    await waitFor(() => expect(bridge.callsOf("community_post_translate")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(within(view).queryByRole("region", { name: "번역문" })).toBeNull();
    view = await show(1);
    await waitFor(() => expect(within(view).getByRole("region", { name: "번역문" }).textContent).toContain("Asked for before post 2"));
    fireEvent.click(within(view).getByRole("button", { name: "원문 보기" }));
    expect(within(view).queryByRole("region", { name: "번역문" })).toBeNull();
  });

  it("takes a post deleted while another was opened off the list", async () => {
    const done = deferred<unknown>();
    bridge.handlers.community_admin_delete_post = () => done.promise;
    await openScreen(admin);
    const view = await show(1);
    fireEvent.click(within(view).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "게시글 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("community_admin_delete_post")).toEqual([{ postId: "p1" }]));
    await show(2);
    done.resolve(null);
    await waitFor(() => expect(screen.queryByRole("button", { name: /^글 1(?!\d)/ })).toBeNull());
    expect(article().querySelector(".post-title")?.textContent).toContain("글 2");
  });

  it("keeps a comment typed under a post just written when that post is clicked in the feed", async () => {
    let listed = [post(1), post(2)];
    bridge.handlers.community_posts_list = () => ({ items: listed });
    bridge.handlers.community_post_create = () => ({ ...post(9), author: { id: "u1" } });
    await openScreen(signedIn);
    // The reader holds an older post when the new one is shown.
    await show(1);
    fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
    fireEvent.input(within(screen.getByRole("form", { name: "글쓰기" })).getByLabelText("제목"), { target: { value: "글 9" } });
    listed = [post(9), post(1), post(2)];
    fireEvent.click(screen.getByRole("button", { name: "등록" }));
    await waitFor(() => expect(article().querySelector(".post-title")?.textContent).toContain("글 9"));
    const view = article();
    const field = () => within(article()).getByRole("textbox", { name: "댓글" }) as HTMLTextAreaElement;
    fireEvent.input(field(), { target: { value: "사진 잘 봤습니다" } });

    const reading = deferred<unknown>();
    bridge.handlers.community_post_get = () => reading.promise;
    fireEvent.click(await screen.findByRole("button", { name: /^글 9(?!\d)/ }));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(article()).toBe(view);
    expect(field().value).toBe("사진 잘 봤습니다");
    reading.resolve({ ...post(9), likeCount: 4 });
    await within(view).findByRole("button", { name: "좋아요 4" });
    expect(article()).toBe(view);
    expect(field().value).toBe("사진 잘 봤습니다");
  });

  it("asks before another post drops a typed comment", async () => {
    await openScreen(signedIn);
    const view = await show(1);
    const thread = within(view).getByRole("region", { name: "댓글" });
    fireEvent.input(within(thread).getByLabelText("댓글"), { target: { value: "치수 확인 부탁드립니다" } });
    fireEvent.click(postButton(2));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((within(article()).getByRole("textbox", { name: "댓글" }) as HTMLTextAreaElement).value).toBe("치수 확인 부탁드립니다");
    // The post shown, clicked again, keeps it without a question.
    fireEvent.click(postButton(1));
    await waitFor(() => expect(bridge.callsOf("community_post_get")).toHaveLength(2));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect((within(article()).getByRole("textbox", { name: "댓글" }) as HTMLTextAreaElement).value).toBe("치수 확인 부탁드립니다");
  });
});

describe("a comment on its way", () => {
  const own = { id: "c2", body: "내 댓글", parentId: null, author: { id: "u1", nickname: "김설계" }, createdAt: "2026-12-01T10:00:00Z" };
  const thread = () => within(screen.getByRole("article", { name: "게시글" })).getByRole("region", { name: "댓글" });
  const field = () => within(thread()).getByRole("textbox", { name: "댓글" }) as HTMLTextAreaElement;
  const send = () => within(thread()).getByRole("button", { name: "등록" }) as HTMLButtonElement;
  const postButton = (n: number) => screen.getByRole("button", { name: new RegExp(`^글 ${n}(?!\\d)`) });
  beforeEach(() => {
    bridge.handlers.community_post_get = (a) => post(Number(String(a.postId).slice(1)));
    bridge.handlers.community_comments_list = (a) => ({ items: a.postId === "p1" ? [own] : [] });
  });
  // A comment on post 1 sent, its answer held.
  async function sendOnPostOne() {
    const made = deferred<unknown>();
    bridge.handlers.community_comment_create = () => made.promise;
    await openScreen(signedIn);
    fireEvent.click(postButton(1));
    await screen.findByText("내 댓글");
    fireEvent.input(field(), { target: { value: "치수 확인 부탁드립니다" } });
    fireEvent.click(send());
    await waitFor(() => expect(bridge.callsOf("community_comment_create")).toHaveLength(1));
    return made;
  }

  it.each([
    {
      what: "a delete of another comment answered first leaves it its answer",
      meanwhile: async () => {
        bridge.handlers.community_comment_delete = () => null;
        fireEvent.click(within(thread()).getByRole("button", { name: "삭제" }));
        fireEvent.click(within(await screen.findByRole("dialog", { name: "댓글 삭제" })).getByRole("button", { name: "삭제" }));
        await waitFor(() => expect(bridge.callsOf("community_comment_delete")).toHaveLength(1));
      },
      left: "",
    },
    {
      what: "text typed on meanwhile stays in the field",
      meanwhile: async () => fireEvent.input(field(), { target: { value: "치수 확인 부탁드립니다. 단위는 mm입니다." } }),
      left: "치수 확인 부탁드립니다. 단위는 mm입니다.",
    },
  ])("$what", async ({ meanwhile, left }) => {
    const made = await sendOnPostOne();
    await meanwhile();
    made.resolve({ id: "c9" });
    await waitFor(() => expect(send().getAttribute("aria-busy")).toBeNull());
    await new Promise((r) => setTimeout(r, 0));
    expect(field().value).toBe(left);
    expect(bridge.callsOf("community_comment_create")).toEqual([{ postId: "p1", body: "치수 확인 부탁드립니다" }]);
  });

  it.each([
    {
      outcome: "its failure shows there",
      answer: (made: ReturnType<typeof deferred<unknown>>) => made.reject("백엔드 연결 실패: timeout"),
      shown: async () => expect((await within(thread()).findByRole("alert")).textContent).toBe("백엔드 연결 실패: timeout"),
    },
    {
      outcome: "the comment it made is listed there",
      answer: (made: ReturnType<typeof deferred<unknown>>) => {
        bridge.handlers.community_comments_list = (a) => ({
          items: a.postId === "p1" ? [own, { ...own, id: "c9", body: "치수 확인 부탁드립니다" }] : [],
        });
        made.resolve({ id: "c9" });
      },
      shown: () => within(thread()).findByText("치수 확인 부탁드립니다"),
    },
  ])("goes on when its post is left: 등록 stays off there until it answers, and $outcome", async ({ answer, shown }) => {
    const made = await sendOnPostOne();
    fireEvent.click(postButton(2));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(screen.getByRole("article", { name: "게시글" }).querySelector(".post-title")?.textContent).toContain("글 2"));

    fireEvent.click(postButton(1));
    await screen.findByText("내 댓글");
    fireEvent.input(field(), { target: { value: "다시 씁니다" } });
    expect(send().disabled).toBe(true);
    answer(made);
    await shown();
    expect(send().disabled).toBe(false);
    expect(field().value).toBe("다시 씁니다");

    // Sent again, it goes, and a failure shown before with it.
    bridge.handlers.community_comment_create = () => ({ id: "c10" });
    fireEvent.click(send());
    await waitFor(() => expect(field().value).toBe(""));
    expect(within(thread()).queryByRole("alert")).toBeNull();
  });
});

describe("a community dialog with work under way", () => {
  const escape = (name: string) => fireEvent.keyDown(screen.getByRole("dialog", { name }), { key: "Escape" });
  type Case = {
    title: string;
    command: string;
    open: () => Promise<void>;
    type: (dialog: HTMLElement) => void;
    send: (dialog: HTMLElement) => void;
    outcome: string;
  };
  const cases: Case[] = [
    {
      title: "게시글 신고",
      command: "community_post_report",
      open: async () => {
        await openScreen(signedIn);
        fireEvent.click(screen.getByRole("button", { name: /^글 1(?!\d)/ }));
        fireEvent.click(within(await screen.findByRole("article", { name: "게시글" })).getByRole("button", { name: "신고" }));
      },
      type: (d) => fireEvent.input(within(d).getByLabelText("설명 (선택)"), { target: { value: "제 도면입니다" } }),
      send: (d) => fireEvent.click(within(d).getByRole("button", { name: "신고" })),
      outcome: "신고했습니다. 검토 후 처리됩니다.",
    },
    {
      title: "내 프로필",
      command: "community_profile_update",
      open: async () => {
        bridge.handlers.community_profile_get = () => ({ publicNickname: "도면왕" });
        await openScreen(signedIn);
        fireEvent.click(screen.getByRole("button", { name: "내 프로필" }));
        await within(await screen.findByRole("dialog", { name: "내 프로필" })).findByText("지금 닉네임: 도면왕");
      },
      type: (d) => fireEvent.input(within(d).getByLabelText("공개 닉네임"), { target: { value: "설계왕" } }),
      send: (d) => fireEvent.click(within(d).getByRole("button", { name: "저장" })),
      outcome: "닉네임을 저장했습니다.",
    },
  ];

  it.each(cases)("$title: asks before Escape drops what is typed, and stays until the command answers", async (c) => {
    const answer = deferred<unknown>();
    bridge.handlers[c.command] = () => answer.promise;
    await c.open();
    const dialog = await screen.findByRole("dialog", { name: c.title });
    c.type(dialog);
    escape(c.title);
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());

    c.send(dialog);
    await waitFor(() => expect(bridge.callsOf(c.command)).toHaveLength(1));
    await waitFor(() => expect(dialog.querySelector("[aria-busy=true]")).not.toBeNull());
    escape(c.title);
    fireEvent.mouseDown(dialog.parentElement!);
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByRole("dialog", { name: c.title })).toBe(dialog);
    expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull();
    answer.resolve({ publicNickname: "설계왕" });
    expect(await screen.findByText(c.outcome)).toBeTruthy();
  });
});

describe("a change of a post or its comments", () => {
  const own = (id: string, body: string) => ({ id, body, parentId: null, author: { id: "u1", nickname: "김설계" }, createdAt: "2026-12-01T10:00:00Z" });

  it("counts every delete of a comment, whichever answer lands first", async () => {
    const gone = new Set<string>();
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    bridge.handlers.community_comments_list = () => ({ items: [own("c2", "둘째 댓글"), own("c3", "셋째 댓글")].filter((c) => !gone.has(c.id)) });
    bridge.handlers.community_comment_delete = (a) => {
      const d = deferred<unknown>();
      answers.push(d);
      return d.promise.then(() => void gone.add(String(a.commentId)));
    };
    const view = await openPost(signedIn);
    const thread = await within(view).findByRole("region", { name: "댓글" });
    await within(thread).findByText("셋째 댓글");
    for (const n of [0, 1]) {
      fireEvent.click(within(thread).getAllByRole("button", { name: "삭제" })[n]);
      fireEvent.click(within(await screen.findByRole("dialog", { name: "댓글 삭제" })).getByRole("button", { name: "삭제" }));
      await waitFor(() => expect(answers).toHaveLength(n + 1));
    }
    answers[1].resolve(null);
    await waitFor(() => expect(within(thread).queryByText("셋째 댓글")).toBeNull());
    answers[0].resolve(null);
    await waitFor(() => expect(within(thread).queryByText("둘째 댓글")).toBeNull());
    expect(bridge.callsOf("community_comment_delete")).toEqual([{ commentId: "c2" }, { commentId: "c3" }]);
  });

  it("shows a like in the feed as well as on the post", async () => {
    let likes = 1;
    bridge.handlers.community_posts_list = () => ({ items: [{ ...post(1), likeCount: likes }, post(2)] });
    bridge.handlers.community_post_react = () => ({ likeCount: (likes = 5) });
    const view = await openPost(signedIn);
    fireEvent.click(within(view).getByRole("button", { name: "좋아요 1" }));
    await within(view).findByRole("button", { name: "좋아요 5" });
    await waitFor(() => expect(screen.getByRole("button", { name: /^글 1(?!\d)/ }).textContent).toContain("좋아요 5"));
  });
});

describe("while a post or a shared prompt is on its way", () => {
  type Case = { what: string; command: string; open: () => Promise<void>; press: () => void; off: () => HTMLElement[]; why: string };
  const button = (name: string | RegExp) => screen.getByRole("button", { name });
  const cases: Case[] = [
    {
      what: "a new post",
      command: "community_post_create",
      open: async () => {
        await openScreen(signedIn);
        fireEvent.click(button("글쓰기"));
        fireEvent.input(within(screen.getByRole("form", { name: "글쓰기" })).getByLabelText("제목"), { target: { value: "새 글" } });
      },
      press: () => fireEvent.click(within(screen.getByRole("form", { name: "글쓰기" })).getByRole("button", { name: "등록" })),
      off: () => [button(/^글 1(?!\d)/), button(/^글 2(?!\d)/), button("글쓰기"), button("프롬프트")],
      why: "게시글 등록이 끝나야 다른 글을 열 수 있습니다.",
    },
    {
      what: "a shared prompt",
      command: "community_prompt_submit",
      open: async () => {
        bridge.handlers.community_prompts_list = (a) => (a.cachedOnly ? null : { items: [{ id: "q1", title: "야경" }] });
        await openScreen(signedIn);
        fireEvent.click(button("프롬프트"));
        await screen.findByText("야경");
        fireEvent.click(button("프롬프트 공유"));
        fireEvent.input(within(screen.getByRole("form", { name: "프롬프트 공유" })).getByLabelText("제목"), { target: { value: "새 프롬프트" } });
      },
      press: () => fireEvent.submit(screen.getByRole("form", { name: "프롬프트 공유" })),
      off: () => [button(/야경/), button("프롬프트 공유"), button("게시판")],
      why: "프롬프트 공유가 끝나야 다른 프롬프트를 열 수 있습니다.",
    },
  ];

  it.each(cases)("$what: what would leave its form is off and says why, until the answer", async ({ command, open, press, off, why }) => {
    const answer = deferred<unknown>();
    bridge.handlers[command] = () => answer.promise;
    await open();
    press();
    await waitFor(() => expect(off().map((b) => (b as HTMLButtonElement).disabled)).toEqual(off().map(() => true)));
    expect(screen.getByText(why)).toBeTruthy();
    answer.resolve(null);
    await settled();
    expect(off().map((b) => (b as HTMLButtonElement).disabled)).toEqual(off().map(() => false));
    expect(screen.queryByText(why)).toBeNull();
  });

  it.each(cases)("$what: sent once when pressed twice before the page redraws", async ({ command, open, press }) => {
    const answer = deferred<unknown>();
    bridge.handlers[command] = () => answer.promise;
    await open();
    press();
    press();
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    answer.resolve(null);
    await settled();
    expect(bridge.callsOf(command)).toHaveLength(1);
  });

  it("게시글 신고 is sent once when pressed twice before the page redraws", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.community_post_report = () => answer.promise;
    await openScreen(signedIn);
    fireEvent.click(screen.getByRole("button", { name: /^글 1(?!\d)/ }));
    fireEvent.click(within(await screen.findByRole("article", { name: "게시글" })).getByRole("button", { name: "신고" }));
    const dialog = await screen.findByRole("dialog", { name: "게시글 신고" });
    fireEvent.click(within(dialog).getByRole("button", { name: "신고" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "신고" }));
    await waitFor(() => expect(bridge.callsOf("community_post_report")).toHaveLength(1));
    answer.resolve(null);
    await settled();
    expect(bridge.callsOf("community_post_report")).toHaveLength(1);
  });
});

describe("signing out", () => {
  const signOut = () => act(() => void (auth.value = signedOut));
  type Case = { what: string; start: () => Promise<void>; after: () => Promise<void> };
  const cases: Case[] = [
    {
      what: "a comment typed under a prompt goes: another prompt opens without a question",
      start: async () => {
        bridge.handlers.community_prompts_list = (a) => (a.cachedOnly ? null : { items: [{ id: "q1", title: "야경" }, { id: "q2", title: "외관" }] });
        bridge.handlers.community_prompt_comments_list = () => ({ items: [] });
        await openScreen(signedIn);
        fireEvent.click(screen.getByRole("button", { name: "프롬프트" }));
        fireEvent.click(await screen.findByText("야경"));
        const view = await screen.findByRole("article", { name: "프롬프트" });
        fireEvent.input(within(view).getByRole("textbox", { name: "댓글" }), { target: { value: "조명 값이 궁금해요" } });
      },
      after: async () => {
        fireEvent.click(await screen.findByText("외관"));
        await waitFor(() => expect(screen.getByRole("article", { name: "프롬프트" }).querySelector(".post-title")?.textContent).toBe("외관"));
      },
    },
    {
      what: "the profile dialog closes with the nickname typed in it",
      start: async () => {
        bridge.handlers.community_profile_get = () => ({ publicNickname: "도면왕" });
        await openScreen(signedIn);
        fireEvent.click(screen.getByRole("button", { name: "내 프로필" }));
        const dialog = await screen.findByRole("dialog", { name: "내 프로필" });
        fireEvent.input(within(dialog).getByLabelText("공개 닉네임"), { target: { value: "설계왕" } });
      },
      after: async () => undefined,
    },
  ];

  it.each(cases)("$what", async ({ start, after }) => {
    await start();
    await signOut();
    await after();
    await settled();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("a post deleted by a moderator", () => {
  it("leaves no editor of it behind: 수정 is off while its delete is on its way", async () => {
    const done = deferred<unknown>();
    bridge.handlers.community_admin_delete_post = () => done.promise;
    bridge.handlers.community_post_get = (a) => ({ ...post(Number(String(a.postId).slice(1))), author: { id: "u1" } });
    const view = await openPost(admin);
    fireEvent.click(within(view).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "게시글 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("community_admin_delete_post")).toHaveLength(1));
    await waitFor(() => expect(within(view).getByRole("button", { name: "좋아요 1" }).getAttribute("aria-busy")).toBe("true"));
    fireEvent.click(within(view).getByRole("button", { name: "수정" }));
    done.resolve(null);
    await settled();
    expect(screen.queryByRole("form", { name: "게시글 수정" })).toBeNull();
    expect(screen.queryByRole("article", { name: "게시글" })).toBeNull();
  });
});

describe("a change answered after another account signed in", () => {
  const other: AuthState = { ...signedIn, id: "u2", email: "other@example.com", name: "이도면" };
  // Each reading tells whose it is, so a late answer of u1's shows on u2's screen.
  const whose = () => (auth.peek()?.id === "u2" ? "u2" : "u1");
  type Case = {
    what: string;
    command: string;
    /** Signed in as u1: starts the change, whose answer waits. */
    start: () => Promise<void>;
    answer: unknown;
    /** What u2's screen shows of what the change touched. */
    shown: () => Promise<string>;
    expected: string;
  };
  const cases: Case[] = [
    {
      what: "a nickname",
      command: "community_profile_update",
      start: async () => {
        bridge.handlers.community_profile_get = () => ({ publicNickname: `${whose()}의 이름` });
        await openScreen(signedIn);
        fireEvent.click(screen.getByRole("button", { name: "내 프로필" }));
        const dialog = await screen.findByRole("dialog", { name: "내 프로필" });
        await within(dialog).findByText("지금 닉네임: u1의 이름");
        fireEvent.input(within(dialog).getByLabelText("공개 닉네임"), { target: { value: "설계왕" } });
        fireEvent.click(within(dialog).getByRole("button", { name: "저장" }));
      },
      answer: { publicNickname: "설계왕" },
      shown: async () => {
        if (!screen.queryByRole("dialog", { name: "내 프로필" })) fireEvent.click(screen.getByRole("button", { name: "내 프로필" }));
        const dialog = await screen.findByRole("dialog", { name: "내 프로필" });
        return (await within(dialog).findByText(/^지금 닉네임/)).textContent ?? "";
      },
      expected: "지금 닉네임: u2의 이름",
    },
    {
      what: "a like",
      command: "community_post_react",
      start: async () => {
        bridge.handlers.community_post_get = () => ({ ...post(1), likeCount: whose() === "u2" ? 9 : 1 });
        const view = await openPost(signedIn);
        fireEvent.click(within(view).getByRole("button", { name: "좋아요 1" }));
      },
      answer: { likeCount: 5 },
      shown: async () => {
        const view = await screen.findByRole("article", { name: "게시글" });
        return (await within(view).findByRole("button", { name: /^좋아요/ })).textContent ?? "";
      },
      expected: "좋아요 9",
    },
    {
      what: "an edited post",
      command: "community_post_update",
      start: async () => {
        bridge.handlers.community_post_get = () => ({ ...post(1), title: `${whose()}이 본 글`, author: { id: "u1", nickname: "김설계" } });
        const view = await openPost(signedIn);
        await within(view).findByRole("heading", { name: /u1이 본 글/ });
        fireEvent.click(within(view).getByRole("button", { name: "수정" }));
        const form = screen.getByRole("form", { name: "게시글 수정" });
        fireEvent.input(within(form).getByLabelText("제목"), { target: { value: "고친 글" } });
        fireEvent.click(within(form).getByRole("button", { name: "저장" }));
      },
      answer: { ...post(1), title: "고친 글", author: { id: "u1", nickname: "김설계" } },
      shown: async () => {
        const view = await screen.findByRole("article", { name: "게시글" });
        return (await within(view).findAllByRole("heading"))[0].textContent ?? "";
      },
      expected: "u2이 본 글",
    },
  ];

  it.each(cases)("$what: u1's answer stays out of u2's readings", async ({ command, start, answer, shown, expected }) => {
    const late = deferred<unknown>();
    bridge.handlers[command] = () => late.promise;
    await start();
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    await act(() => void (auth.value = other));
    // The change is still on its way: u2's readings land meanwhile.
    await waitFor(() => expect(queryClient.isFetching()).toBe(0));
    late.resolve(answer);
    await settled();
    expect(await shown()).toContain(expected);
  });
});

describe("a change of one comment or one press", () => {
  const own = (id: string, body: string) => ({ id, body, parentId: null, author: { id: "u1", nickname: "김설계" }, createdAt: "2026-12-01T10:00:00Z" });

  it("a refused delete of one comment stays shown when another comment's delete goes through after it", async () => {
    const gone = new Set<string>();
    bridge.handlers.community_comments_list = () => ({ items: [own("c2", "둘째 댓글"), own("c3", "셋째 댓글")].filter((c) => !gone.has(c.id)) });
    bridge.handlers.community_comment_delete = (a) => (a.commentId === "c2" ? Promise.reject("댓글 삭제 실패 (HTTP 403)") : void gone.add("c3"));
    const view = await openPost(signedIn);
    const thread = await within(view).findByRole("region", { name: "댓글" });
    await within(thread).findByText("셋째 댓글");
    for (const body of ["둘째 댓글", "셋째 댓글"]) {
      const row = within(thread).getByText(body).closest("li") as HTMLElement;
      fireEvent.click(within(row).getByRole("button", { name: "삭제" }));
      fireEvent.click(within(await screen.findByRole("dialog", { name: "댓글 삭제" })).getByRole("button", { name: "삭제" }));
      await settled();
    }
    await waitFor(() => expect(within(thread).queryByText("셋째 댓글")).toBeNull());
    expect(within(thread).getByRole("alert").textContent).toBe("댓글 삭제 실패 (HTTP 403)");
    fireEvent.click(within(thread).getByRole("button", { name: "오류 닫기" }));
    await waitFor(() => expect(within(thread).queryByRole("alert")).toBeNull());
  });

  it("좋아요 pressed twice before the page redraws is sent once", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.community_post_react = () => answer.promise;
    const view = await openPost(signedIn);
    const like = within(view).getByRole("button", { name: "좋아요 1" });
    fireEvent.click(like);
    fireEvent.click(like);
    await waitFor(() => expect(bridge.callsOf("community_post_react")).toHaveLength(1));
    answer.resolve({ likeCount: 2 });
    await settled();
    expect(bridge.callsOf("community_post_react")).toHaveLength(1);
  });
});

describe("a translation, a paid answer of its account", () => {
  const other: AuthState = { ...signedIn, id: "u2", email: "other@example.com", name: "이도면" };

  it.each([
    { what: "done", late: false },
    { what: "still on its way at the switch", late: true },
  ])("$what, is not shown to the next account", async ({ late }) => {
    const answer = deferred<unknown>();
    bridge.handlers.community_post_translate = () => answer.promise;
    let view = await openPost(signedIn);
    fireEvent.click(within(view).getByRole("button", { name: "English" }));
    await waitFor(() => expect(bridge.callsOf("community_post_translate")).toHaveLength(1));
    if (!late) {
      answer.resolve({ title: "Post 1", body: "Kim's translation" });
      await within(view).findByRole("region", { name: "번역문" });
    }
    await act(() => void (auth.value = signedOut));
    await act(() => void (auth.value = other));
    if (late) answer.resolve({ title: "Post 1", body: "Kim's translation" });
    await settled();
    view = await screen.findByRole("article", { name: "게시글" });
    expect(within(view).queryByRole("region", { name: "번역문" })).toBeNull();
    expect(within(view).queryByText("번역하는 중…")).toBeNull();
    expect((within(view).getByRole("button", { name: "English" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("has the balance read again, answered or refused", async () => {
    const view = await openPost(signedIn);
    for (const reply of [() => ({ title: "Post 1", body: "Body" }), () => Promise.reject("CREDIT_INSUFFICIENT:0")]) {
      queryClient.setQueryData(keys.accountCredits, { balance: 10 });
      bridge.handlers.community_post_translate = reply;
      fireEvent.click(within(view).getByRole("button", { name: "English" }));
      await settled();
      expect(queryClient.getQueryState(keys.accountCredits)?.isInvalidated).toBe(true);
    }
  });
});
