import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, onTestFinished } from "vitest";
import { layOutLists, listBox, scrollList } from "../../test/list-layout";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { Watcher } from "../../test/view-watcher";
import { queryClient } from "../../ipc/query";
import { currentScreen, navigate, openRequest } from "../../state/nav";
import RecentScreen from ".";
import { pictureSource, readRecent, readRecents } from "./recent";

const PIXEL = "data:image/png;base64,iVBORw0KGgo=";
const entry = (id: string, name: string, thumbnailUrl: string | null, at = "2026-01-02T03:04:05.000Z") => ({
  id,
  name,
  mode: id.split(":")[0],
  thumbnailUrl,
  lastOpenedAt: at,
  snippet: null,
});

let bridge: FakeBridge;
let listed: unknown[];
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  listed = [];
  Watcher.install();
  bridge.handlers.projects_list_recent = (a) => listed.slice(0, Number(a.limit));
  navigate("recent");
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  openRequest.value = null;
});

describe("recent project entries", () => {
  it("reads only entries it can show and picks each picture's source", () => {
    const read = readRecents([
      entry("render:a", "거실", PIXEL),
      { id: "x:1", mode: "other", name: "?" },
      "text",
      entry("workshare:p1", "판교", "vqpic:00000000000000000000000000000001"),
      entry("workshare:p2", "입면", "https://cdn.example.com/t.png"),
      entry("render:b", "", "vqpic:00000000000000000000000000000002"),
      entry("workshare:p3", "단면", null),
    ]);
    expect(read.map((p) => [p.id, pictureSource(p)])).toEqual([
      ["render:a", "inline"],
      ["workshare:p1", "ref"],
      ["workshare:p2", "link"],
      ["render:b", "ref"],
      ["workshare:p3", "none"],
    ]);
    // A link is only ever a project's remote thumbnail, and only https.
    expect(pictureSource(readRecent(entry("render:c", "", "https://cdn.example.com/t.png"))!)).toBe("none");
    expect(pictureSource(readRecent(entry("workshare:p4", "", "http://cdn.example.com/t.png"))!)).toBe("none");
    expect(readRecents({ items: [] })).toEqual([]);
  });
});

describe("recent projects screen", () => {
  it("shows 24 at a time with 더 보기 up to 100", async () => {
    // A box tall enough for every row: this is about what is listed, not what is drawn.
    onTestFinished(layOutLists({ height: 10_000 }));
    listed = Array.from({ length: 130 }, (_, i) => entry(`render:r${i}`, `세션 ${i}`, null));
    render(<RecentScreen />);
    const grid = await screen.findByRole("list", { name: "최근 프로젝트" });
    expect(within(grid).getAllByRole("button")).toHaveLength(24);
    for (const n of [48, 72, 96, 100]) {
      fireEvent.click(screen.getByRole("button", { name: "더 보기" }));
      await waitFor(() => expect(within(grid).getAllByRole("button")).toHaveLength(n));
    }
    expect(bridge.callsOf("projects_list_recent").map((a) => a.limit)).toEqual([24, 48, 72, 96, 100]);
    expect(screen.queryByRole("button", { name: "더 보기" })).toBeNull();
  });

  it("offers no 더 보기 when everything fits, and says when there is nothing", async () => {
    render(<RecentScreen />);
    expect(await screen.findByText(/최근 작업이 없습니다/)).toBeTruthy();
    cleanup();
    listed = [entry("render:a", "거실", PIXEL), entry("workshare:p1", "판교 오피스", null)];
    render(<RecentScreen />);
    const cards = within(await screen.findByRole("list", { name: "최근 프로젝트" })).getAllByRole("button");
    expect(cards.map((c) => c.querySelector(".recent-badge")!.textContent)).toEqual(["렌더", "워크쉐어"]);
    expect(cards[0].querySelector("img")!.getAttribute("src")).toBe(PIXEL);
    expect(screen.queryByRole("button", { name: "더 보기" })).toBeNull();
  });

  it("fetches remote pictures one at a time as cards come into view, and keeps the placeholder on failure", async () => {
    const ref = (i: number) => `vqpic:${String(i).padStart(32, "0")}`;
    listed = [1, 2, 3].map((i) => entry(`workshare:p${i}`, `프로젝트 ${i}`, ref(i)));
    const pending: { url: string; settle: (ok: boolean) => void }[] = [];
    bridge.handlers.picture_page = (a) =>
      new Promise((resolve, reject) => pending.push({ url: String(a.ref), settle: (ok) => (ok ? resolve(PIXEL) : reject("이미지 다운로드 실패 (HTTP 404)")) }));
    render(<RecentScreen />);
    await screen.findByRole("list", { name: "최근 프로젝트" });
    expect(bridge.callsOf("picture_page")).toHaveLength(0);

    await waitFor(() => expect(Watcher.all.flatMap((w) => w.targets)).toHaveLength(3));
    Watcher.show((el) => !el.textContent!.includes("프로젝트 3"));
    await waitFor(() => expect(pending).toHaveLength(1));
    expect(pending[0].url).toBe(ref(1));
    expect(bridge.callsOf("picture_page")[0]).toEqual({ ref: ref(1), width: 320, height: 200 });
    pending[0].settle(false);
    await waitFor(() => expect(pending).toHaveLength(2));
    pending[1].settle(true);
    const card = (n: number) => screen.getByRole("button", { name: `프로젝트 ${n} 열기` });
    await waitFor(() => expect(card(2).querySelector("img")?.getAttribute("src")).toBe(PIXEL));
    expect(card(1).querySelector("img")).toBeNull();
    expect(card(3).querySelector("img")).toBeNull();

    // Shown again: the failed one is not asked a second time.
    fireEvent.click(screen.getByRole("button", { name: "새로 고침" }));
    Watcher.show(() => true);
    await waitFor(() => expect(pending).toHaveLength(3));
    pending[2].settle(true);
    await waitFor(() => expect(card(3).querySelector("img")?.getAttribute("src")).toBe(PIXEL));
    expect(pending.map((p) => p.url)).toEqual([1, 2, 3].map(ref));
  });

  it("asks the core for a project's remote thumbnail by its address, draws only the core's picture, and stops when the screen goes", async () => {
    const link = (i: number) => `https://storage.example.com/p${i}.png`;
    const preview = `vqpic:${"7".padStart(32, "0")}`;
    listed = [
      entry("workshare:p1", "원격 1", link(1)),
      entry("workshare:p2", "원격 2", link(2)),
      entry("workshare:p3", "미리보기", preview),
    ];
    const asked: { url: string; answer: ReturnType<typeof deferred<unknown>> }[] = [];
    bridge.handlers.projects_thumbnail = (a) => {
      asked.push({ url: String(a.url), answer: deferred<unknown>() });
      return asked[asked.length - 1].answer.promise;
    };
    bridge.handlers.picture_page = () => PIXEL;
    render(<RecentScreen />);
    await screen.findByRole("list", { name: "최근 프로젝트" });
    await waitFor(() => expect(Watcher.all.flatMap((w) => w.targets)).toHaveLength(3));
    expect(bridge.callsOf("projects_thumbnail")).toHaveLength(0);
    const card = (name: string) => screen.getByRole("button", { name: `${name} 열기` });

    Watcher.show(() => true);
    await waitFor(() => expect(asked).toHaveLength(1));
    expect(bridge.callsOf("projects_thumbnail")[0]).toEqual({ url: link(1) });
    expect(bridge.signalsOf("projects_thumbnail")[0]).toBeInstanceOf(AbortSignal);
    // The address is never drawn: the card waits for the core's picture.
    expect(card("원격 1").querySelector("img")).toBeNull();
    asked[0].answer.resolve(PIXEL);
    await waitFor(() => expect(card("원격 1").querySelector("img")?.getAttribute("src")).toBe(PIXEL));
    // Refused, or something that is no picture of the core's: the placeholder stays.
    await waitFor(() => expect(asked).toHaveLength(2));
    asked[1].answer.resolve("https://storage.example.com/p2.png");
    // The stored preview goes its one way, by its reference.
    await waitFor(() => expect(card("미리보기").querySelector("img")?.getAttribute("src")).toBe(PIXEL));
    expect(bridge.callsOf("picture_page").map((a) => a.ref)).toEqual([preview]);
    expect(card("원격 2").querySelector("img")).toBeNull();

    // Read again: nothing is asked a second time, and no link goes to picture_page.
    fireEvent.click(screen.getByRole("button", { name: "새로 고침" }));
    await waitFor(() => expect(bridge.callsOf("projects_list_recent")).toHaveLength(2));
    await waitFor(() => expect((screen.getByRole("button", { name: "새로 고침" }) as HTMLButtonElement).disabled).toBe(false));
    expect(asked.map((a) => a.url)).toEqual([link(1), link(2)]);
    expect(bridge.callsOf("picture_page")).toHaveLength(1);

    // A picture still on its way when the screen goes is stopped in the core.
    cleanup();
    listed = [entry("workshare:p9", "떠남", link(9))];
    queryClient.clear();
    render(<RecentScreen />);
    await waitFor(() => expect(Watcher.all.flatMap((w) => w.targets)).toHaveLength(1));
    Watcher.show(() => true);
    await waitFor(() => expect(asked).toHaveLength(3));
    const signal = bridge.signalsOf("projects_thumbnail")[2]!;
    expect(signal.aborted).toBe(false);
    cleanup();
    await waitFor(() => expect(signal.aborted).toBe(true));
  });

  it("opens a render entry on the rendering screen and a project on the workshare screen", async () => {
    listed = [entry("render:item-7", "거실 투시도", PIXEL), entry("workshare:proj-site", "판교 오피스", null)];
    bridge.handlers.projects_open = (a) => listed.find((e) => (e as { id: string }).id === a.id);
    render(<RecentScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "거실 투시도 열기" }));
    await waitFor(() => expect(currentScreen.value).toBe("rendering"));
    expect(openRequest.value).toEqual({ screen: "rendering", id: "item-7", name: "거실 투시도" });

    navigate("recent");
    fireEvent.click(await screen.findByRole("button", { name: "판교 오피스 열기" }));
    await waitFor(() => expect(currentScreen.value).toBe("workshare"));
    expect(openRequest.value).toEqual({ screen: "workshare", id: "proj-site", name: "판교 오피스" });
    expect(bridge.callsOf("projects_open").map((a) => a.id)).toEqual(["render:item-7", "workshare:proj-site"]);
  });

  it("leaves the user where they went while the entry was being opened", async () => {
    listed = [entry("render:item-7", "거실 투시도", PIXEL)];
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    bridge.handlers.projects_open = () => {
      answers.push(deferred<unknown>());
      return answers[answers.length - 1].promise;
    };
    render(<RecentScreen />);
    const card = await screen.findByRole("button", { name: "거실 투시도 열기" });
    // Away to settings, and away and back: either way the user's last choice stands.
    for (const leave of [["settings"], ["settings", "recent"]]) {
      fireEvent.click(card);
      await waitFor(() => expect(answers).toHaveLength(bridge.callsOf("projects_open").length));
      for (const id of leave) navigate(id);
      answers[answers.length - 1].resolve(listed[0]);
      await waitFor(() => expect((card as HTMLButtonElement).disabled).toBe(false));
      expect(currentScreen.value).toBe(leave[leave.length - 1]);
      expect(openRequest.value).toBeNull();
    }
  });

  it("of two entries opened one after the other, the later one opens though the first answers first", async () => {
    listed = [entry("render:item-1", "거실 투시도", null), entry("render:item-2", "외관 스터디", null)];
    const answers = new Map<string, ReturnType<typeof deferred<unknown>>>();
    bridge.handlers.projects_open = (a) => {
      answers.set(String(a.id), deferred<unknown>());
      return answers.get(String(a.id))!.promise;
    };
    render(<RecentScreen />);
    const [first, second] = [await screen.findByRole("button", { name: "거실 투시도 열기" }), screen.getByRole("button", { name: "외관 스터디 열기" })];
    // Both pressed before the page redraws.
    act(() => {
      fireEvent.click(first);
      fireEvent.click(second);
    });
    await waitFor(() => expect(answers.size).toBe(2));
    answers.get("render:item-1")!.resolve(listed[0]);
    await new Promise((r) => setTimeout(r, 0));
    answers.get("render:item-2")!.resolve(listed[1]);
    await waitFor(() => expect(openRequest.value).toEqual({ screen: "rendering", id: "item-2", name: "외관 스터디" }));
    expect(currentScreen.value).toBe("rendering");
  });

  it.each([
    { refusal: "최근 파일을 찾을 수 없습니다", shown: "최근 파일을 찾을 수 없습니다", how: "the core's text when the entry is gone" },
    { refusal: "", shown: "요청이 거절되었습니다", how: "the page's general text for a refusal without words" },
  ])("stays put and shows $how", async ({ refusal, shown }) => {
    listed = [entry("workshare:gone", "지운 프로젝트", null)];
    bridge.handlers.projects_open = () => {
      throw refusal;
    };
    render(<RecentScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "지운 프로젝트 열기" }));
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
    expect(currentScreen.value).toBe("recent");
    expect(openRequest.value).toBeNull();
  });

  it("draws the cards in view of 20,000 the core gave, asks only their pictures, and opens one by keyboard", async () => {
    const ref = (i: number) => `vqpic:${i.toString(16).padStart(32, "0")}`;
    const all = Array.from({ length: 20_000 }, (_, i) => entry(`workshare:p${i}`, `프로젝트 ${i}`, ref(i)));
    bridge.handlers.projects_list_recent = () => all;
    bridge.handlers.picture_page = () => PIXEL;
    bridge.handlers.projects_open = (a) => all.find((e) => e.id === a.id);
    // 800 pixels across (three cards of at least 220) and 440 down.
    onTestFinished(layOutLists({ height: 440, width: 800, row: 100 }));
    render(<RecentScreen />);
    const grid = await screen.findByRole("list", { name: "최근 프로젝트" });
    const cards = () => within(grid).getAllByRole("button");
    await waitFor(() => expect(cards().length).toBeGreaterThan(0));
    expect(cards().length).toBeLessThanOrEqual(30);
    // Each card watches for its view once drawn (an effect: after the paint).
    await waitFor(() => expect(Watcher.all.flatMap((w) => w.targets)).toHaveLength(cards().length));
    act(() => Watcher.show(() => true));
    const asked = () => new Set(bridge.callsOf("picture_page").map((a) => a.ref));
    await waitFor(() => expect(asked().size).toBe(cards().length));
    await act(async () => scrollList(listBox(grid), 3_000 * 112));
    await waitFor(() => expect(cards().some((c) => /프로젝트 (\d{4,})/.test(c.textContent ?? ""))).toBe(true));
    expect(cards().length).toBeLessThanOrEqual(30);
    cards()[0]!.focus();
    fireEvent.keyDown(cards()[0]!, { key: "End" });
    await waitFor(() => expect(document.activeElement?.textContent).toContain("프로젝트 19999"));
    fireEvent.click(document.activeElement!);
    await waitFor(() => expect(bridge.callsOf("projects_open")).toEqual([{ id: "workshare:p19999" }]));
  });
});
