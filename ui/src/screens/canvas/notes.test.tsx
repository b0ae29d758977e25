import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost, guardUnsaved } from "../../components";
import { openRequest } from "../../state/nav";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import CanvasScreen from ".";
import { KNOWN_PICTURES_MAX, PICTURE_MEMORY_BYTES, PictureMemory, frameOf, notePictures, noteSaveArgs, readNote, readNotes, type CanvasNote } from "./notes";
import { editingGroup } from "./picking";
import { ProjectNotes } from "./store";
import { queryClient } from "../../ipc/query";
import { auth } from "../../state/auth";

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const me = { loggedIn: true, id: "u1", email: "user@example.com", name: "사용자", role: null, avatarUrl: null };

let bridge: FakeBridge;
let cards: Record<string, unknown>[];
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  openRequest.value = null;
  editingGroup().value = null;
  notePictures().clear();
  cards = [
    { id: "n1", projectId: "p1", body: "코어 위치 확인", posX: 40, posY: 60, width: 240, height: 160, color: "pink", imageDataUrl: PNG, imageArtifactId: "art-1", imageLoadFailed: false, author: "김철수", updatedAt: "2026-01-05T09:00:00.000Z" },
    { id: "n2", projectId: "p1", body: "", posX: 320, posY: 60, width: 208, height: 132, color: "teal", imageDataUrl: null, imageArtifactId: "art-2", imageLoadFailed: true, author: null, updatedAt: "2026-01-04T09:00:00.000Z" },
  ];
  bridge.handlers.workshare_projects = () => ({ items: [{ id: "p1", name: "판교 오피스" }] });
  bridge.handlers.workshare_groups_list = () => [
    { id: "g1", projectId: "p1", name: "A동 코어", color: "violet", memberIds: ["n1", "n2"], comment: "", author: null, updatedAt: "" },
  ];
  bridge.handlers.workshare_group_save = (a) => ({ ...a, id: "g-new", author: null, updatedAt: "" });
  bridge.handlers.workshare_notes_list = () => cards;
  // The core stores a save and answers with the note as stored; here: the arguments applied.
  bridge.handlers.workshare_note_save = (a) => {
    const old = cards.find((c) => c.id === a.id) ?? { id: "n-new", projectId: a.projectId, author: "사용자", imageArtifactId: null, imageLoadFailed: false };
    const saved: Record<string, unknown> = { ...old, body: a.body, posX: a.x, posY: a.y, width: a.width ?? 208, height: a.height ?? 132, color: a.color ?? "teal", imageDataUrl: a.imageClear ? null : a.imageDataUrl ?? old.imageDataUrl ?? null, updatedAt: "2026-01-06T00:00:00.000Z" };
    cards = cards.some((c) => c.id === saved.id) ? cards.map((c) => (c.id === saved.id ? saved : c)) : [...cards, saved];
    return saved;
  };
  bridge.handlers.workshare_note_delete = () => null;
  bridge.handlers.auth_state = () => me;
  // The page's account, which the board is opened under.
  auth.value = me;
  bridge.handlers.workshare_realtime_start = () => null;
  bridge.handlers.workshare_realtime_stop = () => null;
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

function show() {
  render(
    <>
      <CanvasScreen />
      <ConfirmHost />
    </>,
  );
}

const card = async (id: string) => {
  await waitFor(() => expect(document.querySelector(`[data-card="${id}"]`)).not.toBeNull());
  return document.querySelector(`[data-card="${id}"]`) as HTMLElement;
};
const saves = () => bridge.callsOf("workshare_note_save");
const savedOnce = async () => {
  await waitFor(() => expect(saves()).toHaveLength(1));
  return saves()[0];
};

describe("note records and save arguments", () => {
  it("reads notes defensively", () => {
    expect(readNotes({ cards: [] })).toEqual([]);
    expect(readNote({ id: "n" })).toBeNull();
    expect(readNote({ id: "n", projectId: "p", color: "Teal", author: "", imageDataUrl: "" })).toEqual({
      id: "n", projectId: "p", body: "", posX: 0, posY: 0, width: 208, height: 132, color: "teal",
      imageDataUrl: null, imageArtifactId: null, imageLoadFailed: false, author: null, updatedAt: "",
    });
  });

  const note = { id: "n1", body: "글", posX: 10.5, posY: -3, width: 240, height: 160, color: "pink" };
  const cases: [string, Parameters<typeof noteSaveArgs>, Record<string, unknown>][] = [
    [
      "a create sends the whole note and no changed fields",
      ["p1", { ...note, id: undefined }, ["body"], null, "u1"],
      { projectId: "p1", body: "글", x: 10.5, y: -3, width: 240, height: 160, color: "pink", expectedAuthUserId: "u1" },
    ],
    [
      "an update names each field once, in order",
      ["p1", note, ["color", "body", "color"], null, "u1"],
      { projectId: "p1", id: "n1", body: "글", x: 10.5, y: -3, width: 240, height: 160, color: "pink", changedFields: ["color", "body"], expectedAuthUserId: "u1" },
    ],
    [
      "a new picture",
      ["p1", note, ["image"], { set: PNG }, null],
      { projectId: "p1", id: "n1", body: "글", x: 10.5, y: -3, width: 240, height: 160, color: "pink", changedFields: ["image"], imageDataUrl: PNG },
    ],
    [
      "a removed picture",
      ["p1", note, ["image"], { clear: true }, null],
      { projectId: "p1", id: "n1", body: "글", x: 10.5, y: -3, width: 240, height: 160, color: "pink", changedFields: ["image"], imageClear: true },
    ],
  ];
  it.each(cases)("%s", (_, args, want) => expect(noteSaveArgs(...args)).toEqual(want));

  it("frames a group's notes on the board and skips one without any", () => {
    const notes = readNotes(cards);
    expect(frameOf(["n1", "n2", "gone"], notes)).toEqual({ x: 24, y: 26, width: 320 + 208 + 16 - 24, height: 60 + 160 + 16 - 26 });
    expect(frameOf(["gone"], notes)).toBeNull();
  });
});

describe("shared notes on the canvas", () => {
  it("shows each note in its colour, place and size with text, picture, author and time", async () => {
    show();
    const first = await card("n1");
    expect(first.style.left).toBe("40px");
    expect(first.style.width).toBe("240px");
    expect(first.style.height).toBe("160px");
    expect(first.textContent).toContain("김철수");
    expect(first.textContent).toContain(new Date("2026-01-05T09:00:00.000Z").toLocaleString("ko-KR"));
    expect((within(first).getByLabelText("메모 내용") as HTMLTextAreaElement).value).toBe("코어 위치 확인");
    expect(within(first).getByAltText("메모 사진").getAttribute("src")).toBe(PNG);
    expect((first.querySelector(".note-pick") as HTMLElement).style.background).toBe("#e85d9a");
    expect(bridge.callsOf("workshare_notes_list")[0]).toEqual({ projectId: "p1", knownImageArtifactIds: [] });
    // The group is drawn around its notes.
    expect(screen.getByRole("button", { name: "A동 코어 그룹 편집" })).toBeTruthy();
  });

  it("offers to load a failed picture again, naming the pictures it holds", async () => {
    show();
    const second = await card("n2");
    expect(second.textContent).toContain("사진을 불러오지 못했습니다");
    cards[1] = { ...cards[1], imageDataUrl: PNG, imageLoadFailed: false };
    cards[0] = { ...cards[0], imageDataUrl: null };
    fireEvent.click(within(second).getByRole("button", { name: "다시 시도" }));
    await waitFor(() => expect(bridge.callsOf("workshare_notes_list")).toHaveLength(2));
    expect(bridge.callsOf("workshare_notes_list")[1]).toEqual({ projectId: "p1", knownImageArtifactIds: ["art-1"] });
    await waitFor(() => expect(within(second).queryByText("사진을 불러오지 못했습니다")).toBeNull());
    // The held picture of n1 is shown though the answer left it out.
    expect(within(await card("n1")).getByAltText("메모 사진").getAttribute("src")).toBe(PNG);
  });

  it("reads a picture the core let go of again with its list, and says so on the note when it cannot be shown", async () => {
    const REF = "vqpic:0123456789abcdef0123456789abcdef";
    const STILL = "data:image/jpeg;base64,/9j/";
    cards[0] = { ...cards[0], imageDataUrl: REF };
    let lists = 0;
    // The core forgot the reference; the next list gives it again.
    bridge.handlers.workshare_notes_list = () => {
      lists += 1;
      return cards;
    };
    bridge.handlers.picture_page = () => (lists > 1 ? STILL : Promise.reject("이미지를 찾을 수 없습니다"));
    show();
    const first = await card("n1");
    await waitFor(() => expect(within(first).getByAltText("메모 사진").getAttribute("src")).toBe(STILL));
    // Asked again without the picture named as held, so the core fetches it.
    expect(bridge.callsOf("workshare_notes_list")[1]).toEqual({ projectId: "p1", knownImageArtifactIds: [] });
    cleanup();
    queryClient.clear();

    bridge.handlers.picture_page = () => Promise.reject("지원하지 않는 이미지 형식입니다");
    show();
    const again = await card("n1");
    await waitFor(() => expect(again.textContent).toContain("사진을 불러오지 못했습니다"));
    expect(within(again).getByRole("button", { name: "다시 시도" })).toBeTruthy();
    delete bridge.handlers.picture_page;
  });

  it("saves typed text on leaving the field, naming only the body, and not when unchanged", async () => {
    show();
    const text = within(await card("n1")).getByLabelText("메모 내용");
    fireEvent.focus(text);
    fireEvent.blur(text);
    fireEvent.input(text, { target: { value: "코어 위치 확정\n2차" } });
    expect(saves()).toEqual([]);
    fireEvent.blur(text);
    expect(await savedOnce()).toEqual({
      projectId: "p1", id: "n1", body: "코어 위치 확정\n2차", x: 40, y: 60, width: 240, height: 160, color: "pink",
      changedFields: ["body"], expectedAuthUserId: "u1",
    });
    fireEvent.blur(text);
    await new Promise((r) => setTimeout(r, 20));
    expect(saves()).toHaveLength(1);
  });

  it("moves and resizes with the keys, naming position or size alone", async () => {
    show();
    const first = await card("n1");
    fireEvent.keyDown(first.querySelector(".board-card-handle") as HTMLElement, { key: "ArrowRight" });
    expect(await savedOnce()).toMatchObject({ x: 50, y: 60, changedFields: ["position"] });
    fireEvent.keyDown(within(first).getByRole("button", { name: /크기 바꾸기/ }), { key: "ArrowDown", shiftKey: true });
    await waitFor(() => expect(saves()).toHaveLength(2));
    expect(saves()[1]).toMatchObject({ x: 50, width: 240, height: 210, changedFields: ["size"] });
  });

  it("keeps a note nudged three times where it was put while its saves are on their way, and saves each place in turn", async () => {
    const answers: ReturnType<typeof deferred<void>>[] = [];
    const store = bridge.handlers.workshare_note_save;
    bridge.handlers.workshare_note_save = (a) => {
      const d = deferred<void>();
      answers.push(d);
      return d.promise.then(() => store(a));
    };
    show();
    const first = await card("n1");
    const handle = first.querySelector(".board-card-handle") as HTMLElement;
    for (const to of ["50px", "60px", "70px"]) {
      fireEvent.keyDown(handle, { key: "ArrowRight" });
      await waitFor(() => expect(first.style.left).toBe(to));
    }
    for (let i = 0; i < 3; i++) {
      await waitFor(() => expect(answers).toHaveLength(i + 1));
      answers[i].resolve();
      await new Promise((r) => setTimeout(r, 0));
      expect(first.style.left).toBe("70px");
    }
    await settled();
    expect(saves().map((s) => s.x)).toEqual([50, 60, 70]);
    expect(first.style.left).toBe("70px");
  });

  it("adds a note under the user the canvas was opened with, even after the account changed", async () => {
    show();
    await card("n1");
    auth.value = { ...me, id: "u2" };
    fireEvent.click(screen.getByRole("button", { name: "메모 추가" }));
    const made = await savedOnce();
    expect(made).not.toHaveProperty("changedFields");
    expect(made).toMatchObject({ projectId: "p1", body: "", width: 208, height: 132, expectedAuthUserId: "u1" });
    await card("n-new");
  });

  it("recolours, and puts the colour back with the core's text when the save is refused", async () => {
    show();
    const first = await card("n1");
    fireEvent.click(within(first).getByRole("button", { name: /고르기/ }));
    const tools = screen.getByLabelText("메모 편집");
    fireEvent.click(within(tools).getByRole("button", { name: "파랑" }));
    expect(await savedOnce()).toMatchObject({ color: "blue", changedFields: ["color"] });
    await waitFor(() => expect(within(tools).getByRole("button", { name: "파랑" }).getAttribute("aria-pressed")).toBe("true"));

    bridge.handlers.workshare_note_save = () => Promise.reject("인증 계정이 변경되어 이전 작업을 취소했습니다.");
    fireEvent.click(within(tools).getByRole("button", { name: "초록" }));
    expect((await screen.findByRole("alert")).textContent).toBe("인증 계정이 변경되어 이전 작업을 취소했습니다.");
    expect(within(tools).getByRole("button", { name: "파랑" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("keeps a note's refused recolour shown, with its note, while another note is changed, until it is closed", async () => {
    show();
    const first = await card("n1");
    const second = await card("n2");
    const recolour = async (note: HTMLElement, colour: string) => {
      fireEvent.click(within(note).getByRole("button", { name: /고르기/ }));
      fireEvent.click(within(screen.getByLabelText("메모 편집")).getByRole("button", { name: colour }));
    };
    bridge.handlers.workshare_note_save = (a) => (a.id === "n1" ? Promise.reject("메모를 저장할 권한이 없습니다") : { ...cards[1], color: a.color });
    await recolour(first, "파랑");
    expect((await screen.findByRole("alert")).textContent).toBe("메모를 저장할 권한이 없습니다");
    await recolour(second, "초록");
    await waitFor(() => expect(saves()).toHaveLength(2));
    await settled();
    const line = screen.getByRole("alert").parentElement!;
    expect(line.textContent).toContain("코어 위치 확인");
    expect(line.textContent).toContain("메모를 저장할 권한이 없습니다");
    fireEvent.click(within(line).getByRole("button", { name: "오류 닫기" }));
    await waitFor(() => expect(screen.queryByText("메모를 저장할 권한이 없습니다")).toBeNull());
  });

  it("takes a picture from a file or a paste, refuses other formats, and removes it", async () => {
    show();
    const second = await card("n2");
    fireEvent.click(within(second).getByRole("button", { name: /고르기/ }));
    const input = document.querySelector('.canvas-side input[type="file"]') as HTMLInputElement;
    const bytes = Uint8Array.from(atob(PNG.split(",")[1]), (c) => c.charCodeAt(0));
    fireEvent.change(input, { target: { files: [new File(["GIF89a"], "a.gif", { type: "image/gif" })] } });
    expect((await screen.findByRole("alert")).textContent).toBe("메모 이미지는 PNG, JPEG, WebP 형식이어야 합니다");
    expect(saves()).toEqual([]);

    fireEvent.change(input, { target: { files: [new File([bytes], "a.png", { type: "image/png" })] } });
    expect(await savedOnce()).toMatchObject({ id: "n2", changedFields: ["image"], imageDataUrl: PNG });
    await waitFor(() => expect(within(second).getByAltText("메모 사진").getAttribute("src")).toBe(PNG));

    const paste = new Event("paste", { bubbles: true, cancelable: true });
    const file = new File([bytes], "clip.png", { type: "image/png" });
    Object.defineProperty(paste, "clipboardData", { value: { items: [{ type: "image/png", getAsFile: () => file }] } });
    within(await card("n1")).getByLabelText("메모 내용").dispatchEvent(paste);
    await waitFor(() => expect(saves()).toHaveLength(2));
    expect(saves()[1]).toMatchObject({ id: "n1", changedFields: ["image"], imageDataUrl: PNG });
    expect(paste.defaultPrevented).toBe(true);

    fireEvent.click(within(screen.getByLabelText("메모 편집")).getByRole("button", { name: "사진 빼기" }));
    await waitFor(() => expect(saves()).toHaveLength(3));
    expect(saves()[2]).toMatchObject({ changedFields: ["image"], imageClear: true });
    expect(saves()[2]).not.toHaveProperty("imageDataUrl");
  });

  it("takes a picture file dropped on the window for the one chosen note, read by the core", async () => {
    bridge.handlers.workshare_read_image_file = (a) => {
      if (String(a.path).endsWith("big.png")) throw "image too large";
      return PNG;
    };
    show();
    const second = await card("n2");
    // Nothing chosen: a hint, nothing read.
    bridge.emit("window:file-drop", { paths: ["/home/kim/plan.dwg", "/home/kim/사진.PNG"], x: 10, y: 10 });
    expect((await screen.findByRole("alert")).textContent).toBe("사진을 넣을 메모를 하나 고른 뒤 사진 파일을 놓으세요.");
    expect(bridge.callsOf("workshare_read_image_file")).toEqual([]);

    fireEvent.click(within(second).getByRole("button", { name: /고르기/ }));
    bridge.emit("window:file-drop", { paths: ["/home/kim/plan.dwg"], x: 10, y: 10 });
    bridge.emit("window:file-drop", { paths: ["/home/kim/plan.dwg", "/home/kim/사진.PNG"], x: 10, y: 10 });
    expect(await savedOnce()).toMatchObject({ id: "n2", changedFields: ["image"], imageDataUrl: PNG });
    expect(bridge.callsOf("workshare_read_image_file")).toEqual([{ path: "/home/kim/사진.PNG" }]);

    bridge.emit("window:file-drop", { paths: ["/home/kim/big.png"], x: 0, y: 0 });
    expect((await screen.findByRole("alert")).textContent).toBe("image too large");
    expect(saves()).toHaveLength(1);
  });

  it("leaves a drop on the window alone while its screen is hidden", async () => {
    bridge.handlers.workshare_read_image_file = () => PNG;
    render(
      <section hidden>
        <CanvasScreen />
      </section>,
    );
    fireEvent.click(within(await card("n2")).getByRole("button", { name: /고르기/, hidden: true }));
    bridge.emit("window:file-drop", { paths: ["/home/kim/사진.png"], x: 10, y: 10 });
    await new Promise((r) => setTimeout(r, 30));
    expect(bridge.callsOf("workshare_read_image_file")).toEqual([]);
    expect(saves()).toHaveLength(0);
  });

  it("asks before deleting and deletes under the opening user", async () => {
    show();
    fireEvent.click(within(await card("n1")).getByRole("button", { name: /고르기/ }));
    fireEvent.click(screen.getByRole("button", { name: "메모 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("workshare_note_delete")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "메모 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(document.querySelector('[data-card="n1"]')).toBeNull());
    expect(bridge.callsOf("workshare_note_delete")).toEqual([{ id: "n1", projectId: "p1", expectedAuthUserId: "u1" }]);
  });

  it("deletes a note once when its delete is confirmed again while the first is on its way, and again after a refusal", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_note_delete = () => answer.promise;
    show();
    const confirmDelete = async (id: string, pick = true) => {
      if (pick) fireEvent.click(within(await card(id)).getByRole("button", { name: /고르기/ }));
      fireEvent.click(screen.getByRole("button", { name: "메모 삭제" }));
      fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "삭제" }));
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    };
    await confirmDelete("n1");
    await waitFor(() => expect(bridge.callsOf("workshare_note_delete")).toHaveLength(1));
    await confirmDelete("n1", false);
    answer.resolve(null);
    await waitFor(() => expect(document.querySelector('[data-card="n1"]')).toBeNull());
    await settled();
    expect(bridge.callsOf("workshare_note_delete")).toHaveLength(1);

    // Refused: the note stays, and the next confirmed press goes.
    bridge.handlers.workshare_note_delete = () => Promise.reject("메모를 지울 권한이 없습니다.");
    await confirmDelete("n2");
    await screen.findByText("메모를 지울 권한이 없습니다.");
    bridge.handlers.workshare_note_delete = () => null;
    await confirmDelete("n2", false);
    await waitFor(() => expect(document.querySelector('[data-card="n2"]')).toBeNull());
    expect(bridge.callsOf("workshare_note_delete").map((a) => a.id)).toEqual(["n1", "n2", "n2"]);
  });

  it("keeps a deleted note off the board when a reading started before the delete lands after it", async () => {
    show();
    await card("n1");
    // Another member's change: the board reads its notes again, slowly, as they were before the delete.
    const before = deferred<unknown>();
    bridge.handlers.workshare_notes_list = () => before.promise;
    bridge.emit("workshare:event", { projectId: "p1", event: { type: "note" } });
    await waitFor(() => expect(bridge.callsOf("workshare_notes_list")).toHaveLength(2));
    // What the core holds once the delete is in.
    bridge.handlers.workshare_notes_list = () => cards.filter((c) => c.id !== "n1");
    fireEvent.click(within(await card("n1")).getByRole("button", { name: /고르기/ }));
    fireEvent.click(screen.getByRole("button", { name: "메모 삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("workshare_note_delete")).toHaveLength(1));
    before.resolve([...cards]);
    await settled();
    await waitFor(() => expect(document.querySelector('[data-card="n1"]')).toBeNull());
    await settled();
    expect(document.querySelector('[data-card="n1"]')).toBeNull();
  });

  it("makes a group of the selected notes through the group panel", async () => {
    show();
    fireEvent.click(within(await card("n1")).getByRole("button", { name: /고르기/ }));
    fireEvent.click(within(await card("n2")).getByRole("button", { name: /고르기/ }), { shiftKey: true });
    fireEvent.click(screen.getByRole("button", { name: "고른 메모 2개로 그룹" }));
    const form = await screen.findByRole("form", { name: "새 그룹" });
    expect(within(form).getByText("멤버 2개")).toBeTruthy();
    // While the group is edited a press takes a note out again.
    fireEvent.click(within(await card("n2")).getByRole("button", { name: /그룹 멤버로/ }));
    await within(form).findByText("멤버 1개");
    fireEvent.input(within(form).getByLabelText("이름"), { target: { value: "코어" } });
    fireEvent.click(within(form).getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_group_save")).toHaveLength(1));
    expect(bridge.callsOf("workshare_group_save")[0]).toMatchObject({ name: "코어", memberIds: ["n1"] });
  });

  it("reads notes and groups again after a burst of server events of the project", async () => {
    show();
    await card("n1");
    expect(bridge.callsOf("workshare_realtime_start")).toEqual([{ projectId: "p1" }]);
    bridge.emit("workshare:event", { projectId: "other", event: {} });
    bridge.emit("workshare:event", { projectId: "p1", event: { type: "note" } });
    bridge.emit("workshare:event", { projectId: "p1", event: { type: "note" } });
    await waitFor(() => expect(bridge.callsOf("workshare_notes_list")).toHaveLength(2));
    await waitFor(() => expect(bridge.callsOf("workshare_groups_list")).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 500));
    expect(bridge.callsOf("workshare_notes_list")).toHaveLength(2);
  });
});

describe("creating notes", () => {
  it("makes one note for a double click on 메모 추가 and lets the next press make another", async () => {
    const made = deferred<unknown>();
    bridge.handlers.workshare_note_save = () => made.promise;
    show();
    await card("n1");
    const button = screen.getByRole("button", { name: "메모 추가" });
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(saves()).toHaveLength(1));
    made.resolve({ id: "n-new", projectId: "p1", body: "", posX: 0, posY: 0 });
    await card("n-new");
    await new Promise((r) => setTimeout(r, 20));
    expect(saves()).toHaveLength(1);
    bridge.handlers.workshare_note_save = () => ({ id: "n-next", projectId: "p1", body: "", posX: 0, posY: 0 });
    await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false));
    fireEvent.click(button);
    await card("n-next");
  });
});

describe("note work that outlives the board", () => {
  beforeEach(() => {
    bridge.handlers.cad_get_status = () => ({});
    bridge.handlers.workshare_layer_sessions_list = () => [];
  });
  const away = async () => {
    fireEvent.click(screen.getByRole("button", { name: "레이어 세션" }));
    await screen.findByText("저장된 세션이 없습니다.");
  };
  const back = () => fireEvent.click(screen.getByRole("button", { name: "보드와 그룹" }));

  it("makes one note for 메모 추가 pressed before a look at the layer sessions, and shows it when made", async () => {
    const made = deferred<unknown>();
    bridge.handlers.workshare_note_save = () => made.promise;
    show();
    await card("n1");
    fireEvent.click(screen.getByRole("button", { name: "메모 추가" }));
    await savedOnce();
    await away();
    back();
    await card("n1");
    const button = screen.getByRole("button", { name: "메모 추가" });
    expect(button.hasAttribute("disabled")).toBe(true);
    fireEvent.click(button);
    made.resolve({ id: "n-new", projectId: "p1", body: "", posX: 0, posY: 0 });
    await card("n-new");
    await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false));
    expect(saves()).toHaveLength(1);
  });

  it("leaves the note the user picked while a new one was made picked", async () => {
    const made = deferred<unknown>();
    bridge.handlers.workshare_note_save = () => made.promise;
    show();
    const second = await card("n2");
    fireEvent.click(screen.getByRole("button", { name: "메모 추가" }));
    await savedOnce();
    const pickButton = within(second).getByRole("button", { name: /고르기/ });
    fireEvent.click(pickButton);
    made.resolve({ id: "n-new", projectId: "p1", body: "", posX: 0, posY: 0 });
    const fresh = await card("n-new");
    await new Promise((r) => setTimeout(r, 20));
    expect(pickButton.getAttribute("aria-pressed")).toBe("true");
    expect(fresh.querySelector(".note-pick")?.getAttribute("aria-pressed")).toBe("false");
  });

  it("keeps a note's text sent as the board was left, and shows its refusal there", async () => {
    const sent = deferred<unknown>();
    bridge.handlers.workshare_note_save = () => sent.promise;
    show();
    const text = within(await card("n1")).getByLabelText("메모 내용");
    fireEvent.input(text, { target: { value: "코어 벽 두께 확인" } });
    fireEvent.blur(text);
    await savedOnce();
    await away();
    sent.reject("인증 계정이 변경되어 이전 작업을 취소했습니다.");
    await new Promise((r) => setTimeout(r, 20));
    // Signing out now would drop it: that asks.
    let signedOut = false;
    void guardUnsaved(() => void (signedOut = true));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(signedOut).toBe(false);
    back();
    await waitFor(() => expect((within(document.querySelector('[data-card="n1"]') as HTMLElement).getByLabelText("메모 내용") as HTMLTextAreaElement).value).toBe("코어 벽 두께 확인"));
    expect((await screen.findByRole("alert")).textContent).toBe("인증 계정이 변경되어 이전 작업을 취소했습니다.");
  });
});

describe("pictures the board holds", () => {
  const base = readNote({ id: "n", projectId: "p" }) as CanvasNote;
  /** A note showing picture `id` whose data URL is `size` bytes long. */
  const shown = (id: string, size: number): CanvasNote => ({ ...base, id: `n-${id}`, imageArtifactId: id, imageDataUrl: "d".repeat(size) });
  const named = (id: string): CanvasNote => ({ ...base, id: `n-${id}`, imageArtifactId: id });

  it.each([
    {
      rule: "a board that fits stays whole; the least recently shown board gives way first",
      boards: [
        ["p1", [shown("a", 40), shown("b", 40)]],
        ["p2", [shown("c", 30)]],
        ["p1", [named("b"), shown("a", 40)]],
      ] as [string, CanvasNote[]][],
      known: { p1: ["a", "b"], p2: [] },
    },
    {
      rule: "a board larger than the budget keeps what was shown last",
      boards: [["p1", [shown("a", 60), shown("b", 60)]]] as [string, CanvasNote[]][],
      known: { p1: ["b"] },
    },
    {
      rule: "only what the project's board shows now is named",
      boards: [
        ["p1", [shown("a", 10), shown("b", 10)]],
        ["p1", [named("b")]],
      ] as [string, CanvasNote[]][],
      known: { p1: ["b"] },
    },
  ])("$rule", ({ boards, known }) => {
    const memory = new PictureMemory(100);
    for (const [owner, notes] of boards) memory.fillBoard(owner, notes);
    for (const [owner, ids] of Object.entries(known)) expect(memory.knownIds(owner).sort()).toEqual(ids);
  });

  it("names at most 100 well-formed pictures, the largest first, and fills held ones back in", () => {
    expect(PICTURE_MEMORY_BYTES).toBe(256 * 1024 * 1024);
    const memory = new PictureMemory();
    const board = [shown("bad id", 5000), ...Array.from({ length: KNOWN_PICTURES_MAX + 1 }, (_, i) => shown(`a-${i}`, 1000 + i))];
    memory.fillBoard("p1", board);
    const ids = memory.knownIds("p1");
    expect(ids).toHaveLength(KNOWN_PICTURES_MAX);
    expect(ids[0]).toBe(`a-${KNOWN_PICTURES_MAX}`);
    expect(ids).not.toContain("a-0");
    expect(ids).not.toContain("bad id");
    const [held, failed, lost] = memory.fillBoard("p1", [named("a-5"), { ...named("a-6"), imageLoadFailed: true }, named("never-held")]);
    expect(held.imageDataUrl).toBe("d".repeat(1005));
    expect(failed.imageDataUrl).toBeNull();
    // Named without its picture yet not held: offered again.
    expect([lost.imageDataUrl, lost.imageLoadFailed]).toEqual([null, true]);
  });

  // The core answers as it does: a named picture comes without its data URL.
  const pictured = (n: number, size: (i: number) => number) =>
    Array.from({ length: n }, (_, i) => ({
      id: `n${i}`, projectId: "p1", body: "", posX: 40 * i, posY: 0, width: 208, height: 132, color: "teal",
      imageArtifactId: `art-${i}`, data: `${PNG}#${"x".repeat(size(i))}`,
    }));
  const listLikeTheCore = (all: Record<string, ReturnType<typeof pictured>>) => (a: Record<string, unknown>) => {
    const known = new Set(a.knownImageArtifactIds as string[]);
    return (all[a.projectId as string] ?? []).map(({ data, ...n }) => ({ ...n, imageDataUrl: known.has(n.imageArtifactId) ? null : data }));
  };
  const pictures = () => Array.from(document.querySelectorAll<HTMLImageElement>(".note-card img")).map((i) => i.getAttribute("src"));

  it("keeps the board's pictures when the user leaves the board and comes back", async () => {
    const boards = { p1: pictured(3, () => 10), p2: pictured(1, () => 20) };
    bridge.handlers.workshare_projects = () => ({ items: [{ id: "p1", name: "판교 오피스" }, { id: "p2", name: "입면 B안" }] });
    bridge.handlers.workshare_notes_list = listLikeTheCore(boards);
    bridge.handlers.cad_get_status = () => ({});
    bridge.handlers.workshare_layer_sessions_list = () => [];
    show();
    await waitFor(() => expect(pictures()).toHaveLength(3));
    fireEvent.click(screen.getByRole("button", { name: "레이어 세션" }));
    await screen.findByText("저장된 세션이 없습니다.");
    fireEvent.click(screen.getByRole("button", { name: "보드와 그룹" }));
    await waitFor(() => expect(bridge.callsOf("workshare_notes_list")).toHaveLength(2));
    expect((bridge.callsOf("workshare_notes_list")[1].knownImageArtifactIds as string[]).sort()).toEqual(["art-0", "art-1", "art-2"]);
    await waitFor(() => expect(pictures()).toEqual(boards.p1.map((n) => n.data)));

    // To another project whose list is slow, and back before it answers.
    const late = deferred<unknown>();
    bridge.handlers.workshare_notes_list = (a) => (a.projectId === "p2" ? late.promise : listLikeTheCore(boards)(a));
    fireEvent.change(screen.getByLabelText("프로젝트"), { target: { value: "p2" } });
    await waitFor(() => expect(bridge.callsOf("workshare_notes_list")).toHaveLength(3));
    fireEvent.change(screen.getByLabelText("프로젝트"), { target: { value: "p1" } });
    await waitFor(() => expect(bridge.callsOf("workshare_notes_list")).toHaveLength(4));
    expect((bridge.callsOf("workshare_notes_list")[3].knownImageArtifactIds as string[]).sort()).toEqual(["art-0", "art-1", "art-2"]);
    late.resolve(listLikeTheCore(boards)({ projectId: "p2", knownImageArtifactIds: [] }));
    await waitFor(() => expect(pictures()).toEqual(boards.p1.map((n) => n.data)));
    await new Promise((r) => setTimeout(r, 20));
    expect(pictures()).toEqual(boards.p1.map((n) => n.data));
  });

  it("names the largest pictures when the board shows more than the core may be told of", async () => {
    // The first 20 pictures are the large ones.
    const board = pictured(KNOWN_PICTURES_MAX + 20, (i) => (i < 20 ? 4000 : 10));
    bridge.handlers.workshare_notes_list = listLikeTheCore({ p1: board });
    show();
    await waitFor(() => expect(pictures()).toHaveLength(board.length));
    bridge.emit("workshare:event", { projectId: "p1", event: { type: "note" } });
    await waitFor(() => expect(bridge.callsOf("workshare_notes_list")).toHaveLength(2));
    const known = bridge.callsOf("workshare_notes_list")[1].knownImageArtifactIds as string[];
    expect(known).toHaveLength(KNOWN_PICTURES_MAX);
    expect(known).toEqual(expect.arrayContaining(board.slice(0, 20).map((n) => n.imageArtifactId)));
    await waitFor(() => expect(pictures()).toEqual(board.map((n) => n.data)));
  });
});

describe("text typed into a note", () => {
  it("goes with its note, deleted here or gone from a reading", async () => {
    const work = new ProjectNotes("p1");
    await queryClient.fetchQuery(work.query);
    work.type("n1", "지울 메모의 글");
    work.type("n2", "다른 사람이 지운 메모의 글");
    expect(work.unsaved(false)).toBe(true);
    expect(await work.remove("n1", Promise.resolve("u1"))).toBe(true);
    expect(Object.keys(work.drafts.value)).toEqual(["n2"]);
    cards = cards.filter((c) => c.id !== "n2");
    await queryClient.fetchQuery(work.query);
    expect(work.drafts.value).toEqual({});
    expect(work.unsaved(true)).toBe(false);
  });
});

describe("a picture dropped on a note at a change of account", () => {
  afterEach(() => {
    auth.value = me;
  });

  it("is never saved under the next account", async () => {
    const read = deferred<string>();
    bridge.handlers.workshare_read_image_file = () => read.promise;
    show();
    fireEvent.click(within(await card("n2")).getByRole("button", { name: /고르기/ }));
    bridge.emit("window:file-drop", { paths: ["/home/kim/사진.png"], x: 10, y: 10 });
    await waitFor(() => expect(bridge.callsOf("workshare_read_image_file")).toHaveLength(1));
    act(() => void (auth.value = { ...me, loggedIn: false, id: null }));
    act(() => void (auth.value = { ...me, id: "u2", name: "다음 사용자" }));
    // The next account's board is read before the picture is.
    await settled();
    await card("n2");
    read.resolve(PNG);
    await settled();
    expect(saves()).toEqual([]);
  });
});

describe("one note's changes", () => {
  it("hold back neither a new note nor another note's move while a large picture is saved", async () => {
    const picture = deferred<unknown>();
    const store = bridge.handlers.workshare_note_save;
    bridge.handlers.workshare_note_save = (a) => ((a.changedFields as string[] | undefined)?.includes("image") ? picture.promise.then(() => store(a)) : store(a));
    bridge.handlers.workshare_read_image_file = () => PNG;
    show();
    fireEvent.click(within(await card("n2")).getByRole("button", { name: /고르기/ }));
    bridge.emit("window:file-drop", { paths: ["/home/kim/큰사진.png"], x: 10, y: 10 });
    await savedOnce();
    fireEvent.click(screen.getByRole("button", { name: "메모 추가" }));
    await waitFor(() => expect(saves()).toHaveLength(2));
    expect(saves()[1]).not.toHaveProperty("changedFields");
    fireEvent.keyDown((await card("n1")).querySelector(".board-card-handle") as HTMLElement, { key: "ArrowRight" });
    await waitFor(() => expect(saves()).toHaveLength(3));
    expect(saves()[2]).toMatchObject({ id: "n1", changedFields: ["position"] });
    picture.resolve(null);
    await settled();
    expect(within(await card("n2")).getByAltText("메모 사진").getAttribute("src")).toBe(PNG);
  });
});
