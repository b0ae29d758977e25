import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { act } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfirmHost } from "../../components";
import type { AuthState } from "../../ipc/types";
import { auth } from "../../state/auth";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import CommunityScreen from ".";
import { draftArgs, draftFromPost, normalizeTags, previewTags } from "./draft";

const signedOut: AuthState = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
const signedIn: AuthState = { loggedIn: true, id: "u1", email: "user@example.com", name: "김설계", role: null, avatarUrl: null };

const ownPost = {
  id: "p1",
  title: "렌더링 팁",
  body: "본문입니다",
  boardId: "rhino",
  author: { id: "u1", nickname: "도면왕" },
  tags: ["CAD", "렌더링"],
  cadCategory: "rhino",
  shareType: "rendering_prompt",
  imageUrl: "https://cdn.example.com/a.png",
  attachments: [
    { type: "file", url: "https://cdn.example.com/b.pdf", label: "설명서", mimeType: "application/pdf", sizeBytes: 2048 },
    { type: "image", url: "https://cdn.example.com/a.png", label: "image", mimeType: null, sizeBytes: null },
  ],
};

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.auth_state = () => signedOut;
  bridge.handlers.community_posts_list = () => ({ items: [{ id: "p1", title: "렌더링 팁" }, { id: "p2", title: "남의 글" }] });
  bridge.handlers.community_comments_list = () => ({ items: [] });
  bridge.handlers.community_post_get = (a) =>
    a.postId === "p1" ? ownPost : { id: "p2", title: "남의 글", author: { id: "u2" }, boardId: "free" };
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  auth.value = signedOut;
});

async function openScreen(state = signedIn) {
  bridge.handlers.auth_state = () => state;
  auth.value = state;
  render(
    <>
      <CommunityScreen />
      <ConfirmHost />
    </>,
  );
  await screen.findByRole("button", { name: /^렌더링 팁/ });
}

function type(label: string, value: string, root: HTMLElement = document.body) {
  fireEvent.input(within(root).getByLabelText(label), { target: { value } });
}

describe("post draft", () => {
  it("previews the tags as the core sends them", () => {
    expect(normalizeTags(["#CAD", "cad", "CAD", "#", "a,b c", "x-y_z"])).toEqual(["CAD", "cad", "abc", "x-y_z"]);
    expect(normalizeTags(Array.from({ length: 10 }, (_, i) => `t${i}`))).toHaveLength(8);
    expect(normalizeTags(["가".repeat(30)])).toEqual(["가".repeat(24)]);
    // Typed text is split on blanks and commas first.
    expect(previewTags(" #CAD, cad  CAD ## 렌더링!  ")).toEqual(["CAD", "cad", "렌더링"]);
    expect(previewTags("")).toEqual([]);
  });

  it("fills an edit from the post and sends the whole draft", () => {
    const d = draftFromPost(ownPost);
    expect(d).toMatchObject({ boardId: "rhino", tags: "CAD 렌더링", cadCategory: "rhino", shareType: "rendering_prompt" });
    // The entry the core made of the image address is made again from the field.
    expect(d.attachments).toEqual([
      { type: "file", url: "https://cdn.example.com/b.pdf", label: "설명서", mimeType: "application/pdf", sizeBytes: 2048 },
    ]);
    expect(draftArgs({ ...d, imageUrl: "", linkUrl: " " })).toEqual({
      boardId: "rhino",
      title: "렌더링 팁",
      body: "본문입니다",
      tags: ["CAD", "렌더링"],
      shareType: "rendering_prompt",
      cadCategory: "rhino",
      attachments: [
        { type: "file", url: "https://cdn.example.com/b.pdf", label: "설명서", mimeType: "application/pdf", sizeBytes: 2048 },
      ],
    });
    // Unknown values from the back end fall back to the editor's choices.
    expect(draftFromPost({ boardId: "all", shareType: "x", cadCategory: "max" })).toMatchObject({
      boardId: "free",
      shareType: "general",
      cadCategory: "",
    });
  });
});

describe("post editor", () => {
  it("is offered only to signed-in users", async () => {
    await openScreen(signedOut);
    expect(screen.queryByRole("button", { name: "글쓰기" })).toBeNull();
  });

  it("writes a post with tags, category, share type, links and attachments, then opens it", async () => {
    bridge.handlers.community_post_create = () => ({ id: "p9", title: "새 글", body: "내용", author: { id: "u1" } });
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
    const form = screen.getByRole("form", { name: "글쓰기" });
    fireEvent.change(within(form).getByRole("combobox", { name: "게시판" }), { target: { value: "revit" } });
    fireEvent.change(within(form).getByRole("combobox", { name: "CAD 분류" }), { target: { value: "revit" } });
    fireEvent.click(within(form).getByRole("button", { name: "모델링 에셋" }));
    type("제목", "새 글", form);
    type("본문", "내용", form);
    type("태그", "#BIM, 모델링 #BIM x!y", form);
    expect(within(screen.getByRole("list", { name: "보낼 태그" })).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "#BIM",
      "#모델링",
      "#xy",
    ]);
    type("이미지 주소", "https://cdn.example.com/a.png", form);
    // Two attachments added, the first taken out again.
    const add = within(form).getByRole("group", { name: "첨부 추가" });
    type("첨부 주소", "https://cdn.example.com/old.zip", add);
    fireEvent.click(within(add).getByRole("button", { name: "첨부 추가" }));
    fireEvent.change(within(add).getByRole("combobox", { name: "종류" }), { target: { value: "link" } });
    type("첨부 주소", "https://example.com/guide", add);
    type("첨부 이름", "안내", add);
    fireEvent.click(within(add).getByRole("button", { name: "첨부 추가" }));
    const list = within(form).getByRole("list", { name: "첨부 목록" });
    expect(within(list).getAllByRole("listitem")).toHaveLength(2);
    fireEvent.click(within(list).getByRole("button", { name: "첨부 1 빼기" }));
    expect(within(list).getAllByRole("listitem")).toHaveLength(1);
    expect(within(list).getByText("링크")).toBeTruthy();

    fireEvent.click(within(form).getByRole("button", { name: "등록" }));
    await screen.findByRole("article", { name: "게시글" });
    expect(bridge.callsOf("community_post_create")).toEqual([
      {
        boardId: "revit",
        title: "새 글",
        body: "내용",
        tags: ["#BIM", "모델링", "#BIM", "x!y"],
        shareType: "modeling_asset",
        cadCategory: "revit",
        imageUrl: "https://cdn.example.com/a.png",
        attachments: [{ type: "link", url: "https://example.com/guide", label: "안내" }],
      },
    ]);
    expect(screen.getByRole("heading", { name: /새 글/ })).toBeTruthy();
    expect(screen.queryByRole("form", { name: "글쓰기" })).toBeNull();
    // The feed is read again so the new post is listed.
    await waitFor(() => expect(bridge.callsOf("community_posts_list")).toHaveLength(2));
  });

  it("shows a failed check beside the form and keeps every field", async () => {
    let refuse = true;
    bridge.handlers.community_post_create = () =>
      refuse ? Promise.reject("첨부 URL의 호스트는 허용되지 않습니다") : { id: "p9", title: "제목 둘" };
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
    const form = screen.getByRole("form", { name: "글쓰기" });
    type("제목", "제목 둘", form);
    type("본문", "첫 줄\n둘째 줄", form);
    type("태그", "CAD", form);
    type("링크 주소", "https://127.0.0.1/", form);
    fireEvent.click(within(form).getByRole("button", { name: "등록" }));
    expect((await within(form).findByRole("alert")).textContent).toBe("첨부 URL의 호스트는 허용되지 않습니다");
    expect((within(form).getByLabelText("제목") as HTMLInputElement).value).toBe("제목 둘");
    expect((within(form).getByLabelText("본문") as HTMLTextAreaElement).value).toBe("첫 줄\n둘째 줄");
    expect((within(form).getByLabelText("태그") as HTMLInputElement).value).toBe("CAD");
    expect((within(form).getByLabelText("링크 주소") as HTMLInputElement).value).toBe("https://127.0.0.1/");

    refuse = false;
    type("링크 주소", "", form);
    fireEvent.click(within(form).getByRole("button", { name: "등록" }));
    await screen.findByRole("article", { name: "게시글" });
    expect(bridge.callsOf("community_post_create")[1]).not.toHaveProperty("linkUrl");
  });

  it("edits one's own post from its view, filled from the post, and reads it again after a null answer", async () => {
    bridge.handlers.community_post_update = () => null;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: /^남의 글/ }));
    await screen.findByRole("heading", { name: /남의 글/ });
    expect(screen.queryByRole("button", { name: "수정" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /^렌더링 팁/ }));
    await screen.findByRole("heading", { name: /렌더링 팁/ });
    fireEvent.click(screen.getByRole("button", { name: "수정" }));
    const form = screen.getByRole("form", { name: "게시글 수정" });
    expect((within(form).getByLabelText("제목") as HTMLInputElement).value).toBe("렌더링 팁");
    expect((within(form).getByLabelText("태그") as HTMLInputElement).value).toBe("CAD 렌더링");
    expect((within(form).getByLabelText("이미지 주소") as HTMLInputElement).value).toBe("https://cdn.example.com/a.png");
    expect((within(form).getByRole("combobox", { name: "게시판" }) as HTMLSelectElement).value).toBe("rhino");
    expect(within(form).getByRole("button", { name: "렌더링 프롬프트" }).getAttribute("aria-pressed")).toBe("true");
    expect((within(form).getByLabelText("첨부 1 이름") as HTMLInputElement).value).toBe("설명서");

    type("제목", "렌더링 팁 (고침)", form);
    const reads = bridge.callsOf("community_post_get").length;
    fireEvent.click(within(form).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("community_post_get")).toHaveLength(reads + 1));
    expect(bridge.callsOf("community_post_update")).toEqual([
      {
        postId: "p1",
        boardId: "rhino",
        title: "렌더링 팁 (고침)",
        body: "본문입니다",
        tags: ["CAD", "렌더링"],
        shareType: "rendering_prompt",
        cadCategory: "rhino",
        imageUrl: "https://cdn.example.com/a.png",
        attachments: [
          { type: "file", url: "https://cdn.example.com/b.pdf", label: "설명서", mimeType: "application/pdf", sizeBytes: 2048 },
        ],
      },
    ]);
    expect(bridge.callsOf("community_post_get")[reads]).toEqual({ postId: "p1" });
    await screen.findByRole("article", { name: "게시글" });
    expect(screen.queryByRole("form", { name: "게시글 수정" })).toBeNull();
  });

  it("says the post has a picture it cannot show and gives it back untouched when the text changes", async () => {
    // Stored pictures the page may not draw come as the core's kept references.
    const picture = `vqkeep:${"0123456789abcdef".repeat(2)}`;
    const drawing = `vqkeep:${"fedcba9876543210".repeat(2)}`;
    const manual = { type: "file", url: "https://cdn.example.com/b.pdf", label: "설명서", mimeType: "application/pdf", sizeBytes: 2048 };
    bridge.handlers.community_post_get = () => ({
      ...ownPost,
      imageUrl: picture,
      attachments: [
        { type: "image", url: picture, label: "image", mimeType: null, sizeBytes: null },
        { type: "image", url: drawing, label: "도면", mimeType: "image/png", sizeBytes: 10 },
        manual,
      ],
    });
    bridge.handlers.community_post_update = () => null;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: /^렌더링 팁/ }));
    const view = await screen.findByRole("article", { name: "게시글" });
    // The view keeps the post without the pictures, as before.
    expect(within(view).queryAllByRole("img")).toEqual([]);
    fireEvent.click(within(view).getByRole("button", { name: "수정" }));
    const form = screen.getByRole("form", { name: "게시글 수정" });
    const field = within(form).getByLabelText("이미지 주소");
    expect(document.getElementById(field.getAttribute("aria-describedby") ?? "")?.textContent).toBe(
      "이 게시글에는 표시할 수 없는 이미지가 있습니다. 주소를 고치지 않으면 그대로 둡니다.",
    );
    // The core's reference is no address to show or edit.
    expect((field as HTMLInputElement).value).toBe("");
    const items = within(within(form).getByRole("list", { name: "첨부 목록" })).getAllByRole("listitem");
    expect(items).toHaveLength(2);
    expect(within(items[0]).getByText("표시할 수 없는 이미지입니다. 빼지 않으면 그대로 둡니다.")).toBeTruthy();
    expect(within(items[0]).queryByRole("img")).toBeNull();

    type("본문", "본문입니다 (오타 고침)", form);
    fireEvent.click(within(form).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("community_post_update")).toHaveLength(1));
    expect(bridge.callsOf("community_post_update")[0]).toMatchObject({
      postId: "p1",
      body: "본문입니다 (오타 고침)",
      imageUrl: picture,
      attachments: [{ type: "image", url: drawing, label: "도면", mimeType: "image/png", sizeBytes: 10 }, manual],
    });
  });

  it("shows the returned post after an edit and leaves the post untouched on 취소", async () => {
    bridge.handlers.community_post_update = (a) => ({ ...ownPost, title: a.title });
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: /^렌더링 팁/ }));
    await screen.findByRole("heading", { name: /렌더링 팁/ });
    fireEvent.click(screen.getByRole("button", { name: "수정" }));
    type("제목", "바뀌지 않을 제목", screen.getByRole("form", { name: "게시글 수정" }));
    fireEvent.click(screen.getByRole("button", { name: "취소" }));
    expect(screen.getByRole("heading", { name: /렌더링 팁/ })).toBeTruthy();
    expect(bridge.callsOf("community_post_update")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "수정" }));
    const form = screen.getByRole("form", { name: "게시글 수정" });
    expect((within(form).getByLabelText("제목") as HTMLInputElement).value).toBe("렌더링 팁");
    type("제목", "새 제목", form);
    const reads = bridge.callsOf("community_post_get").length;
    fireEvent.click(within(form).getByRole("button", { name: "저장" }));
    await screen.findByRole("heading", { name: /새 제목/ });
    expect(bridge.callsOf("community_post_get")).toHaveLength(reads);
  });

  it("shows the post's own picture, not its reference, keeps it unless replaced, and takes it out on 이미지 빼기", async () => {
    const picture = `vqpic:${"0123456789abcdef".repeat(2)}`;
    bridge.handlers.community_post_get = () => ({ ...ownPost, imageUrl: picture, attachments: [] });
    bridge.handlers.picture_page = () => "data:image/jpeg;base64,/9j/";
    bridge.handlers.community_post_update = () => null;
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: /^렌더링 팁/ }));
    const view = await screen.findByRole("article", { name: "게시글" });
    fireEvent.click(within(view).getByRole("button", { name: "수정" }));
    const form = screen.getByRole("form", { name: "게시글 수정" });
    const field = within(form).getByLabelText("이미지 주소") as HTMLInputElement;
    expect(field.value).toBe("");
    expect(await within(form).findByRole("img", { name: "게시글 이미지" })).toBeTruthy();
    // A replacement typed and then cleared gives the stored picture back.
    type("이미지 주소", "https://cdn.example.com/new.png", form);
    type("이미지 주소", "", form);
    fireEvent.click(within(form).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("community_post_update")).toHaveLength(1));
    expect(bridge.callsOf("community_post_update")[0].imageUrl).toBe(picture);

    fireEvent.click(within(view).getByRole("button", { name: "수정" }));
    const again = screen.getByRole("form", { name: "게시글 수정" });
    fireEvent.click(within(again).getByRole("button", { name: "이미지 빼기" }));
    expect(within(again).queryByRole("img", { name: "게시글 이미지" })).toBeNull();
    fireEvent.click(within(again).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("community_post_update")).toHaveLength(2));
    expect(bridge.callsOf("community_post_update")[1].imageUrl).toBeUndefined();
  });

  it("uploads a picture and a video, attaches them with previews and sends them with the post", async () => {
    const picture = deferred<unknown>();
    bridge.handlers.community_image_upload = () => picture.promise;
    bridge.handlers.community_video_upload = () => ({
      id: "m2",
      url: "https://cdn.example.com/up/clip.mp4",
      mimeType: "video/mp4",
      sizeBytes: 9,
    });
    bridge.handlers.community_post_create = () => ({ id: "p9", title: "영상 글" });
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
    const form = screen.getByRole("form", { name: "글쓰기" });
    const [imageInput, videoInput] = Array.from(form.querySelectorAll<HTMLInputElement>("input[type=file]"));
    type("제목", "영상 글", form);

    fireEvent.change(imageInput, { target: { files: [new File(["png!"], "a.png", { type: "image/png" })] } });
    expect(await within(form).findByText("업로드 중…")).toBeTruthy();
    expect((within(form).getByRole("button", { name: "동영상 올리기" }) as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(bridge.callsOf("community_image_upload")).toHaveLength(1));
    expect(bridge.callsOf("community_image_upload")[0]).toEqual({ imageDataUrl: `data:image/png;base64,${btoa("png!")}` });
    picture.resolve({ id: "m1", url: "https://cdn.example.com/up/a.jpg", mimeType: "image/jpeg", sizeBytes: 1234 });
    const list = await within(form).findByRole("list", { name: "첨부 목록" });
    expect(within(form).queryByText("업로드 중…")).toBeNull();
    // The empty image field takes the picture.
    expect((within(form).getByLabelText("이미지 주소") as HTMLInputElement).value).toBe("https://cdn.example.com/up/a.jpg");
    expect(within(list).getByRole("img", { name: "첨부 이미지 미리보기" }).getAttribute("src")).toMatch(/^blob:/);

    fireEvent.change(videoInput, { target: { files: [new File(["mp4"], "clip.mp4", { type: "video/mp4" })] } });
    await waitFor(() => expect(within(list).getAllByRole("listitem")).toHaveLength(2));
    expect(bridge.callsOf("community_video_upload")).toEqual([{ videoDataUrl: `data:video/mp4;base64,${btoa("mp4")}` }]);
    expect(within(list).getByText("동영상")).toBeTruthy();
    expect(list.querySelector("video")?.getAttribute("src")).toMatch(/^blob:/);

    fireEvent.click(within(form).getByRole("button", { name: "등록" }));
    await screen.findByRole("article", { name: "게시글" });
    expect(bridge.callsOf("community_post_create")[0]).toMatchObject({
      imageUrl: "https://cdn.example.com/up/a.jpg",
      attachments: [
        { type: "image", url: "https://cdn.example.com/up/a.jpg", mimeType: "image/jpeg", sizeBytes: 1234 },
        { type: "file", url: "https://cdn.example.com/up/clip.mp4", mimeType: "video/mp4", sizeBytes: 9 },
      ],
    });
  });

  it("refuses a video over 50 MB unread, names an empty refusal, lists each failure and keeps a filled image field", async () => {
    let refuse = true;
    bridge.handlers.community_image_upload = () =>
      refuse ? ((refuse = false), Promise.reject("")) : { url: "https://cdn.example.com/up/b.jpg", mimeType: "image/jpeg", sizeBytes: 5 };
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
    const form = screen.getByRole("form", { name: "글쓰기" });
    const [imageInput, videoInput] = Array.from(form.querySelectorAll<HTMLInputElement>("input[type=file]"));
    expect(videoInput.accept).toBe("video/mp4,video/webm,video/quicktime,.mp4,.webm,.mov");

    const big = new File(["x"], "big.mov", { type: "video/quicktime" });
    Object.defineProperty(big, "size", { value: 52_428_801 });
    fireEvent.change(videoInput, { target: { files: [big] } });
    expect((await within(form).findByRole("alert")).textContent).toBe("동영상은 50MB 이하만 올릴 수 있습니다");
    expect(bridge.callsOf("community_video_upload")).toEqual([]);

    type("이미지 주소", "https://cdn.example.com/cover.png", form);
    const png = new File(["png"], "b.png", { type: "image/png" });
    fireEvent.change(imageInput, { target: { files: [png] } });
    // Each failure stays on its file until it is taken out.
    await waitFor(() =>
      expect(within(form).getAllByRole("alert").map((a) => a.textContent)).toEqual([
        "동영상은 50MB 이하만 올릴 수 있습니다",
        "요청이 거절되었습니다",
      ]),
    );
    expect(within(form).queryByRole("list", { name: "첨부 목록" })).toBeNull();

    fireEvent.change(imageInput, { target: { files: [png] } });
    const list = await within(form).findByRole("list", { name: "첨부 목록" });
    expect(within(list).getAllByRole("listitem")).toHaveLength(1);
    const failed = within(form).getByRole("list", { name: "올리는 파일" });
    fireEvent.click(within(failed).getByRole("button", { name: "big.mov 빼기" }));
    fireEvent.click(within(failed).getByRole("button", { name: "b.png 빼기" }));
    expect(within(form).queryByRole("alert")).toBeNull();
    expect((within(form).getByLabelText("이미지 주소") as HTMLInputElement).value).toBe("https://cdn.example.com/cover.png");
  });
});

describe("a post draft is kept until the user chooses to drop it", () => {
  const LONG = "가".repeat(20000);
  const question = () => screen.findByRole("dialog", { name: "저장하지 않은 내용" });
  const editor = () => screen.getByRole("form", { name: /^(글쓰기|게시글 수정)$/ });
  const postButton = (title: RegExp) => screen.getByRole("button", { name: title });
  const startNew = () => fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
  const startEdit = async () => {
    fireEvent.click(postButton(/^렌더링 팁/));
    await screen.findByRole("heading", { name: /렌더링 팁/ });
    fireEvent.click(screen.getByRole("button", { name: "수정" }));
  };
  const pickPicture = (form: HTMLElement) =>
    fireEvent.change(form.querySelector<HTMLInputElement>("input[type=file]")!, {
      target: { files: [new File(["png!"], "a.png", { type: "image/png" })] },
    });
  const uploaded = () => ({ url: "https://cdn.example.com/up/a.jpg", mimeType: "image/jpeg", sizeBytes: 4 });

  const leaves = {
    "clicking a post": {
      leave: () => fireEvent.click(postButton(/^남의 글/)),
      left: () => screen.findByRole("heading", { name: /남의 글/ }),
    },
    "switching to 프롬프트": {
      leave: () => fireEvent.click(screen.getByRole("button", { name: "프롬프트" })),
      left: () => screen.findByRole("list", { name: "프롬프트 목록" }),
    },
    "pressing 글쓰기": {
      leave: startNew,
      left: async () => expect((within(await screen.findByRole("form", { name: "글쓰기" })).getByLabelText("제목") as HTMLInputElement).value).toBe(""),
    },
  };
  type Work = { start: () => unknown; work: (form: HTMLElement) => void | Promise<void>; kept: (form: HTMLElement) => void | Promise<void> };
  const works: Record<string, Work> = {
    "a long body": {
      start: startNew,
      work: (form) => type("본문", LONG, form),
      kept: (form) => expect((within(form).getByLabelText("본문") as HTMLTextAreaElement).value).toBe(LONG),
    },
    "an uploaded picture and nothing typed": {
      start: startNew,
      work: async (form) => {
        bridge.handlers.community_image_upload = uploaded;
        pickPicture(form);
        await within(form).findByRole("list", { name: "첨부 목록" });
      },
      kept: (form) => expect(within(within(form).getByRole("list", { name: "첨부 목록" })).getAllByRole("listitem")).toHaveLength(1),
    },
    "a picture still uploading": {
      start: startNew,
      work: async (form) => {
        bridge.handlers.community_image_upload = () => new Promise(() => undefined);
        pickPicture(form);
        await within(form).findByText("업로드 중…");
      },
      kept: (form) => expect(within(form).getByText("업로드 중…")).toBeTruthy(),
    },
    "an address typed but not yet added": {
      start: startNew,
      work: (form) => type("첨부 주소", "https://example.com/guide", within(form).getByRole("group", { name: "첨부 추가" })),
      kept: (form) => expect((within(form).getByLabelText("첨부 주소") as HTMLInputElement).value).toBe("https://example.com/guide"),
    },
    "an edit of one's own post": {
      start: startEdit,
      work: (form) => type("제목", "렌더링 팁 (고침)", form),
      kept: (form) => expect((within(form).getByLabelText("제목") as HTMLInputElement).value).toBe("렌더링 팁 (고침)"),
    },
  };
  const cases = [
    { work: "a long body", how: "clicking a post" },
    { work: "a long body", how: "switching to 프롬프트" },
    { work: "an uploaded picture and nothing typed", how: "switching to 프롬프트" },
    { work: "a picture still uploading", how: "clicking a post" },
    { work: "an address typed but not yet added", how: "clicking a post" },
    { work: "an edit of one's own post", how: "pressing 글쓰기" },
    { work: "an edit of one's own post", how: "clicking a post" },
  ] as const;

  beforeEach(() => {
    bridge.handlers.community_prompts_list = (a) => (a.cachedOnly ? null : { items: [{ id: "q1", title: "야경", content: "night" }] });
  });

  it.each(cases)("asks before $how drops $work, and keeps it on 취소", async ({ work, how }) => {
    const w = works[work];
    const l = leaves[how];
    await openScreen();
    await w.start();
    await w.work(editor());
    l.leave();
    const asked = await question();
    await w.kept(editor());
    fireEvent.click(within(asked).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await w.kept(editor());

    l.leave();
    fireEvent.click(within(await question()).getByRole("button", { name: "버리기" }));
    await l.left();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    { what: "a new post with nothing in it", start: startNew, how: "switching to 프롬프트" },
    { what: "an edit with nothing changed", start: startEdit, how: "clicking a post" },
  ] as const)("leaves $what at once by $how", async ({ start, how }) => {
    await openScreen();
    await start();
    editor();
    leaves[how].leave();
    await leaves[how].left();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("a post with work on its way", () => {
  const submitButton = (form: HTMLElement) => within(form).getByRole("button", { name: "등록" }) as HTMLButtonElement;
  const pick = (input: HTMLInputElement, name: string, kind: string) =>
    fireEvent.change(input, { target: { files: [new File(["bytes"], name, { type: kind })] } });

  it("keeps 등록 off while a file uploads and while a failed one is listed, then sends what was uploaded", async () => {
    const picture = deferred<unknown>();
    const video = deferred<unknown>();
    bridge.handlers.community_image_upload = () => picture.promise;
    bridge.handlers.community_video_upload = () => video.promise;
    bridge.handlers.community_post_create = () => ({ id: "p9", title: "사진 글" });
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
    const form = screen.getByRole("form", { name: "글쓰기" });
    const [imageInput, videoInput] = Array.from(form.querySelectorAll<HTMLInputElement>("input[type=file]"));
    type("제목", "사진 글", form);

    pick(imageInput, "a.png", "image/png");
    await within(form).findByText("업로드 중…");
    expect(submitButton(form).disabled).toBe(true);
    expect(within(form).getByText("업로드가 끝나야 등록할 수 있습니다.")).toBeTruthy();
    // Enter in a field sends nothing either.
    fireEvent.submit(form);
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf("community_post_create")).toEqual([]);
    picture.resolve({ url: "https://cdn.example.com/up/a.jpg", mimeType: "image/jpeg", sizeBytes: 4 });
    await waitFor(() => expect(submitButton(form).disabled).toBe(false));

    pick(videoInput, "clip.mp4", "video/mp4");
    await waitFor(() => expect(bridge.callsOf("community_video_upload")).toHaveLength(1));
    video.reject("동영상 업로드 실패 (HTTP 500)");
    const pending = await within(form).findByRole("list", { name: "올리는 파일" });
    const failed = await within(pending).findByRole("listitem");
    expect(failed.textContent).toContain("clip.mp4");
    expect((await within(failed).findByRole("alert")).textContent).toBe("동영상 업로드 실패 (HTTP 500)");
    expect(submitButton(form).disabled).toBe(true);
    expect(within(form).getByText("올리지 못한 파일을 빼야 등록할 수 있습니다.")).toBeTruthy();
    fireEvent.submit(form);
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf("community_post_create")).toEqual([]);

    // Taken out by the user's hand, the post goes without it.
    fireEvent.click(within(failed).getByRole("button", { name: "clip.mp4 빼기" }));
    expect(within(form).queryByRole("list", { name: "올리는 파일" })).toBeNull();
    fireEvent.click(submitButton(form));
    await screen.findByRole("article", { name: "게시글" });
    expect(bridge.callsOf("community_post_create")).toHaveLength(1);
    expect(bridge.callsOf("community_post_create")[0]).toMatchObject({
      imageUrl: "https://cdn.example.com/up/a.jpg",
      attachments: [{ type: "image", url: "https://cdn.example.com/up/a.jpg", mimeType: "image/jpeg", sizeBytes: 4 }],
    });
  });

  const leaves = [
    {
      how: "clicking another post",
      leave: () => fireEvent.click(screen.getByRole("button", { name: /^남의 글/ })),
      left: () => screen.findByRole("heading", { name: /남의 글/ }),
    },
    {
      how: "switching to 프롬프트",
      leave: () => fireEvent.click(screen.getByRole("button", { name: "프롬프트" })),
      left: () => screen.findByRole("list", { name: "프롬프트 목록" }),
    },
  ];

  it.each(leaves)("$how does nothing while the post is on its way; its answer shows the post and lists it", async ({ leave, left }) => {
    const answer = deferred<unknown>();
    let made = false;
    bridge.handlers.community_post_create = () => answer.promise;
    bridge.handlers.community_posts_list = () => ({
      items: [...(made ? [{ id: "p9", title: "새 글" }] : []), { id: "p1", title: "렌더링 팁" }, { id: "p2", title: "남의 글" }],
    });
    bridge.handlers.community_prompts_list = (a) => (a.cachedOnly ? null : { items: [{ id: "q1", title: "야경", content: "night" }] });
    await openScreen();
    fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
    const form = screen.getByRole("form", { name: "글쓰기" });
    type("제목", "새 글", form);
    fireEvent.click(submitButton(form));
    await waitFor(() => expect(bridge.callsOf("community_post_create")).toHaveLength(1));
    // Nothing typed now could be lost with the editor, and it cannot be cancelled.
    expect(within(form).getByLabelText("본문").closest("fieldset[disabled]") !== null).toBe(true);
    expect(within(form).getByRole("button", { name: "취소" }).closest("fieldset[disabled]") !== null).toBe(true);

    leave();
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("form", { name: "글쓰기" })).toBe(form);

    made = true;
    answer.resolve({ id: "p9", title: "새 글" });
    await screen.findByRole("heading", { name: /새 글/ });
    await screen.findByRole("button", { name: /^새 글/ });
    await settled();
    leave();
    await left();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.callsOf("community_post_create")).toHaveLength(1);
  });
});

describe("a file read under one account", () => {
  it("is never uploaded once its user signed out and another signed in", async () => {
    bridge.handlers.community_image_upload = () => ({ id: "m1", url: "https://cdn.example.com/up/a.jpg" });
    // The file is still being read when the account changes.
    const reads: (() => void)[] = [];
    const read = FileReader.prototype.readAsDataURL;
    const held = vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader, blob: Blob) {
      reads.push(() => read.call(this, blob));
    });
    try {
      await openScreen();
      fireEvent.click(screen.getByRole("button", { name: "글쓰기" }));
      const form = screen.getByRole("form", { name: "글쓰기" });
      const [imageInput] = Array.from(form.querySelectorAll<HTMLInputElement>("input[type=file]"));
      fireEvent.change(imageInput, { target: { files: [new File(["png!"], "a.png", { type: "image/png" })] } });
      await waitFor(() => expect(reads).toHaveLength(1));
      act(() => void (auth.value = signedOut));
      act(() => void (auth.value = { ...signedIn, id: "u2", email: "lee@example.com", name: "이영희" }));
      reads[0]();
      await settled();
      expect(bridge.callsOf("community_image_upload")).toEqual([]);
    } finally {
      held.mockRestore();
    }
  });
});
