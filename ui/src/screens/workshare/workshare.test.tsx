import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, onTestFinished } from "vitest";
import { layOutLists, listBox, scrollList } from "../../test/list-layout";
import { ConfirmHost, ROW_TEXT_CHARS } from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, readCommand, useCoreQuery } from "../../ipc/query";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { currentScreen, openOn, openRequest } from "../../state/nav";
import WorkshareScreen from ".";
import { readProjects, readQuota } from "./projects";

const STILL = "data:image/jpeg;base64,/9j/";
let bridge: FakeBridge;
let listed: unknown;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  listed = {
    total: 2,
    items: [
      { id: "p1", name: "1층 평면", updatedAt: "2025-01-02T00:00:00Z", thumbnailUrl: "vqpic:0123456789abcdef0123456789abcdef" },
      { id: "p2", title: "입면 스터디", thumbnail_url: "http://img.example/p2.png" },
    ],
  };
  bridge.handlers.workshare_projects = () => listed;
  bridge.handlers.picture_page = () => STILL;
  bridge.handlers.workshare_storage_quota = () => ({ usedBytes: 1048576, limitBytes: 4194304, plan: "free" });
  bridge.handlers.workshare_graph = () => ({ models: [] });
  bridge.handlers.workshare_comments = () => [];
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

function show() {
  render(
    <>
      <WorkshareScreen />
      <ConfirmHost />
    </>,
  );
}

async function openProject(name: RegExp) {
  show();
  fireEvent.click(await screen.findByRole("button", { name }));
  await screen.findByRole("button", { name: "이름 바꾸기" });
}

describe("workshare project list", () => {
  it.each([
    { what: "a bare array", answer: [{ id: " a ", name: "A" }], names: ["A"] },
    { what: "items", answer: { items: [{ id: "a", name: "A" }] }, names: ["A"] },
    { what: "projects", answer: { projects: [{ id: "a", title: "T" }] }, names: ["T"] },
    { what: "data after a non-array items", answer: { items: 5, data: [{ id: "a", name: " " }] }, names: ["a"] },
    { what: "no list", answer: { total: 0 }, names: [] },
    { what: "items without a usable id", answer: [{ name: "x" }, { id: 3 }, "p", { id: "  " }], names: [] },
  ])("reads $what", ({ answer, names }) => {
    expect(readProjects(answer).map((p) => p.name)).toEqual(names);
  });

  it.each([
    { url: "vqpic:0123456789abcdef0123456789abcdef", shown: true },
    { url: "https://img.example/a.png", shown: false },
    { url: " data:image/png;base64,AA ", shown: false },
    { url: "http://img.example/a.png", shown: false },
    { url: "javascript:alert(1)", shown: false },
    { url: "asset://localhost/a.png", shown: false },
    { url: "DATA:IMAGE/png;base64,AA", shown: false },
  ])("shows only the core's references and inline pictures: $url", ({ url, shown }) => {
    const [p] = readProjects([{ id: "a", thumbnailUrl: url }]);
    expect(p.picture !== null).toBe(shown);
  });

  it("lists names, times and pictures", async () => {
    show();
    const first = await screen.findByRole("button", { name: /1층 평면/ });
    // The card's 56 × 42 box, asked of the core in device pixels.
    await waitFor(() => expect(first.querySelector("img")?.getAttribute("src")).toBe(STILL));
    expect(bridge.callsOf("picture_page")).toEqual([{ ref: "vqpic:0123456789abcdef0123456789abcdef", width: 56, height: 42 }]);
    const second = screen.getByRole("button", { name: /입면 스터디/ });
    expect(second.querySelector("img")).toBeNull();
    expect(first.textContent).toContain(new Date("2025-01-02T00:00:00Z").toLocaleString("ko-KR"));
  });

  it("shows a back end's name of a megabyte cut in its row and its question, and whole where it is renamed", async () => {
    const long = "가".repeat(1_000_000);
    const cut = `${"가".repeat(ROW_TEXT_CHARS)}…`;
    listed = { items: [{ id: "long", name: long }, { id: "p1", name: "1층 평면" }] };
    bridge.handlers.workshare_project_delete = () => null;
    show();
    const list = await screen.findByRole("list", { name: "프로젝트" });
    await waitFor(() => expect(list.querySelectorAll(".list-title")).toHaveLength(2));
    const titles = Array.from(list.querySelectorAll(".list-title"));
    expect(titles.map((t) => t.textContent)).toEqual([cut, "1층 평면"]);
    fireEvent.click(titles[0].closest("button")!);
    const field = (await screen.findByLabelText("프로젝트 이름")) as HTMLInputElement;
    expect(field.value).toBe(long);
    const detail = screen.getByRole("button", { name: "이름 바꾸기" }).closest(".ws-detail") as HTMLElement;
    fireEvent.click(within(detail).getByRole("button", { name: "삭제" }));
    const box = await screen.findByRole("dialog", { name: "프로젝트 삭제" });
    expect(box.textContent).toContain(`"${cut}" 프로젝트를 삭제할까요?`);
    expect(box.textContent!.length).toBeLessThan(400);
  });

  it("shows a failed listing's text as the core returned it", async () => {
    bridge.handlers.workshare_projects = () => Promise.reject("프로젝트 조회 실패 (HTTP 500)");
    show();
    expect((await screen.findByRole("alert")).textContent).toBe("프로젝트 조회 실패 (HTTP 500)");
  });
});

describe("20,000 projects", () => {
  const ref = (i: number) => `vqpic:${i.toString(16).padStart(32, "0")}`;
  const asked = () => new Set(bridge.callsOf("picture_page").map((a) => a.ref));
  const drawn = () => within(screen.getByRole("list", { name: "프로젝트" })).getAllByRole("listitem");
  const refsOf = (rows: HTMLElement[]) => new Set(rows.map((li) => ref(Number(li.dataset.key!.slice(1)))));
  beforeEach(() => {
    listed = { items: Array.from({ length: 20_000 }, (_, i) => ({ id: `p${i}`, name: `프로젝트 ${i}`, thumbnailUrl: ref(i) })) };
    // Ten rows of 40 pixels (and gaps of 4) in view.
    onTestFinished(layOutLists({ height: 440, row: 40 }));
  });

  it("draws the rows in view and asks their pictures alone; a scroll brings the next rows and theirs", async () => {
    show();
    await waitFor(() => expect(drawn().length).toBeGreaterThan(0));
    expect(drawn().length).toBeLessThanOrEqual(20);
    await waitFor(() => expect(asked()).toEqual(refsOf(drawn())));
    await act(async () => scrollList(listBox(screen.getByRole("list", { name: "프로젝트" })), 15_000 * 44));
    // Rows not drawn yet are reckoned at a guessed height: far down, wherever exactly.
    await waitFor(() => expect(Math.min(...drawn().map((li) => Number(li.dataset.key!.slice(1))))).toBeGreaterThan(5000));
    expect(drawn().length).toBeLessThanOrEqual(20);
    await waitFor(() => expect([...refsOf(drawn())].every((r) => asked().has(r))).toBe(true));
    expect(asked().size).toBeLessThanOrEqual(40);
  });

  it("opens a project chosen by keyboard far down the list, and its actions act on it", async () => {
    bridge.handlers.workshare_project_delete = () => null;
    show();
    const first = await screen.findByRole("button", { name: /프로젝트 0$/ });
    first.focus();
    fireEvent.keyDown(first, { key: "End" });
    await waitFor(() => expect(document.activeElement?.textContent).toContain("프로젝트 19999"));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    await waitFor(() => expect(document.activeElement?.textContent).toContain("프로젝트 19998"));
    fireEvent.click(document.activeElement!);
    await waitFor(() => expect(bridge.callsOf("workshare_storage_quota")).toEqual([{ projectId: "p19998" }]));
    expect(screen.getByRole("button", { name: /프로젝트 19998/ }).closest("li")?.getAttribute("aria-current")).toBe("true");
    const detail = screen.getByRole("button", { name: "이름 바꾸기" }).closest(".ws-detail") as HTMLElement;
    fireEvent.click(within(detail).getByRole("button", { name: "삭제" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "프로젝트 삭제" })).getByRole("button", { name: "삭제" }));
    await waitFor(() => expect(bridge.callsOf("workshare_project_delete")).toEqual([{ projectId: "p19998" }]));
  });

  it("shows the project another screen opened, however far down the list", async () => {
    openOn("workshare", "p17000", "프로젝트 17000");
    show();
    await waitFor(() => expect(bridge.callsOf("workshare_storage_quota")).toEqual([{ projectId: "p17000" }]));
    const row = (await screen.findByRole("button", { name: /프로젝트 17000/ })).closest("li");
    expect(row?.getAttribute("aria-current")).toBe("true");
    expect(drawn().length).toBeLessThanOrEqual(20);
  });
});

describe("workshare project changes", () => {
  it("creates a project, then lists again with it chosen", async () => {
    bridge.handlers.workshare_project_create = (args) => {
      listed = [{ id: "p3", name: String(args.name) }];
      return { id: "p3", name: args.name };
    };
    show();
    await screen.findByRole("button", { name: /1층 평면/ });
    fireEvent.click(screen.getByRole("button", { name: "새 프로젝트" }));
    expect(await screen.findByText("이름을 입력해 주세요.")).toBeTruthy();
    expect(bridge.callsOf("workshare_project_create")).toEqual([]);
    fireEvent.input(screen.getByLabelText("새 프로젝트 이름"), { target: { value: "단면 검토" } });
    fireEvent.click(screen.getByRole("button", { name: "새 프로젝트" }));
    await waitFor(() => expect(bridge.callsOf("workshare_projects")).toHaveLength(2));
    expect(bridge.callsOf("workshare_project_create")).toEqual([{ name: "단면 검토" }]);
    expect(((await screen.findByLabelText("프로젝트 이름")) as HTMLInputElement).value).toBe("단면 검토");
    await waitFor(() => expect(bridge.callsOf("workshare_storage_quota")).toEqual([{ projectId: "p3" }]));
  });

  it("opens the chosen project's shared canvas", async () => {
    await openProject(/입면 스터디/);
    fireEvent.click(screen.getByRole("button", { name: "공유 캔버스" }));
    expect(openRequest.value).toEqual({ screen: "canvas", id: "p2", name: "입면 스터디" });
    expect(currentScreen.value).toBe("canvas");
  });

  it("renames and shows the back end's refusal unchanged", async () => {
    bridge.handlers.workshare_project_rename = () => Promise.reject("프로젝트 수정 실패 (HTTP 403)");
    await openProject(/1층 평면/);
    fireEvent.input(screen.getByLabelText("프로젝트 이름"), { target: { value: "1층 평면 v2" } });
    fireEvent.click(screen.getByRole("button", { name: "이름 바꾸기" }));
    expect((await screen.findByRole("alert")).textContent).toBe("프로젝트 수정 실패 (HTTP 403)");
    expect(bridge.callsOf("workshare_project_rename")).toEqual([{ projectId: "p1", name: "1층 평면 v2" }]);
    expect(bridge.callsOf("workshare_projects")).toHaveLength(1);
  });

  it.each([
    { button: "삭제", dialog: "프로젝트 삭제", command: "workshare_project_delete" },
    { button: "나가기", dialog: "프로젝트 나가기", command: "workshare_project_leave" },
  ])("$button runs only once confirmed, then lists again", async ({ button, dialog, command }) => {
    bridge.handlers[command] = () => {
      listed = [{ id: "p2", name: "입면 스터디" }];
      return null;
    };
    await openProject(/1층 평면/);
    const detail = screen.getByRole("button", { name: "이름 바꾸기" }).closest(".ws-detail") as HTMLElement;
    fireEvent.click(within(detail).getByRole("button", { name: button }));
    fireEvent.click(await screen.findByRole("button", { name: "취소" }));
    expect(bridge.callsOf(command)).toEqual([]);
    fireEvent.click(within(detail).getByRole("button", { name: button }));
    const box = await screen.findByRole("dialog", { name: dialog });
    fireEvent.click(within(box).getByRole("button", { name: button }));
    await waitFor(() => expect(bridge.callsOf(command)).toEqual([{ projectId: "p1" }]));
    await waitFor(() => expect(screen.queryByRole("button", { name: /1층 평면/ })).toBeNull());
    expect(screen.getByText("프로젝트를 고르거나 새로 만드세요.")).toBeTruthy();
  });

  it("shows the chosen project's storage quota, or its failure text", async () => {
    await openProject(/1층 평면/);
    const quota = screen.getByRole("region", { name: "저장 용량" });
    await waitFor(() => expect(quota.textContent).toContain("1.0 MB"));
    expect(quota.textContent).toContain("4.0 MB");
    expect(within(quota).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");
    bridge.handlers.workshare_storage_quota = () => Promise.reject("용량 조회 실패 (HTTP 404)");
    fireEvent.click(screen.getByRole("button", { name: /입면 스터디/ }));
    // The other project's panels are built anew.
    await waitFor(() => expect(quota.isConnected).toBe(false));
    const other = screen.getByRole("region", { name: "저장 용량" });
    expect((await within(other).findByRole("alert")).textContent).toBe("용량 조회 실패 (HTTP 404)");
  });

  it("empties the trash once confirmed and says so", async () => {
    bridge.handlers.workshare_trash_empty = () => null;
    show();
    await screen.findByRole("button", { name: /1층 평면/ });
    fireEvent.click(screen.getByRole("button", { name: "휴지통 비우기" }));
    const box = await screen.findByRole("dialog", { name: "휴지통 비우기" });
    fireEvent.click(within(box).getByRole("button", { name: "휴지통 비우기" }));
    expect(await screen.findByText("휴지통을 비웠습니다.")).toBeTruthy();
    expect(bridge.callsOf("workshare_trash_empty")).toEqual([{}]);
  });

  it.each([
    { button: "내 Workshare 작업", command: "workshare_workspace_ensure", id: "ws", listed: true },
    { button: "모델링 라이브러리", command: "modeling_library_ensure", id: "lib", listed: false },
  ])("$button opens the ensured project", async ({ button, command, id, listed: inList }) => {
    bridge.handlers[command] = () => {
      const record = { id, name: button };
      if (inList) listed = [record];
      return record;
    };
    show();
    await screen.findByRole("button", { name: /1층 평면/ });
    fireEvent.click(screen.getByRole("button", { name: button }));
    await waitFor(() => expect(((screen.queryByLabelText("프로젝트 이름") as HTMLInputElement | null)?.value)).toBe(button));
    expect(bridge.callsOf(command)).toEqual([{}]);
    await waitFor(() => expect(bridge.callsOf("workshare_graph")).toEqual([{ projectId: id }]));
    expect(screen.queryAllByRole("button", { name: new RegExp(button) })).toHaveLength(inList ? 2 : 1);
  });

  it("reads a quota answer of any shape", () => {
    expect(readQuota({ usedBytes: 512, limitBytes: 0, files: 3 })).toEqual({
      rows: [["사용 중", "512 B"], ["한도", "0 B"], ["files", "3"]],
      percent: null,
    });
    expect(readQuota(null).rows).toEqual([["", "정보 없음"]]);
  });

  it("opens the project another screen asked for, or says the list lacks it", async () => {
    openOn("workshare", "p2", "입면 스터디");
    show();
    await waitFor(() => expect(bridge.callsOf("workshare_storage_quota")).toEqual([{ projectId: "p2" }]));
    expect(screen.getByRole("button", { name: /입면 스터디/ }).closest("li")?.getAttribute("aria-current")).toBe("true");
    openOn("workshare", "p9", "지운 프로젝트");
    expect(await screen.findByText('"지운 프로젝트" 프로젝트를 목록에서 찾지 못했습니다.')).toBeTruthy();
  });
});

describe("the project list shared with other screens", () => {
  /** Another screen's project chooser, reading the same list. */
  function Chooser() {
    const q = useCoreQuery({ queryKey: keys.workshareProjects, queryFn: readCommand<unknown>("workshare_projects"), select: readProjects });
    return <p data-testid="chooser">{(q.data ?? []).map((p) => p.name).join(",")}</p>;
  }

  it("shows a project made on another screen, and one made here shows there, without 새로 고침", async () => {
    bridge.handlers.workshare_project_create = (a) => {
      listed = [...(listed as { items: unknown[] }).items, { id: "p4", name: String(a.name) }];
      return { id: "p4", name: a.name };
    };
    render(
      <>
        <WorkshareScreen />
        <Chooser />
      </>,
    );
    await screen.findByRole("button", { name: /1층 평면/ });
    // A local workspace uploaded to the cloud elsewhere: that change marks the list stale.
    listed = { items: [...(listed as { items: unknown[] }).items, { id: "p3", name: "클라우드 작업" }] };
    await act(() => invalidate(keys.workshareProjects));
    expect(await screen.findByRole("button", { name: /클라우드 작업/ })).toBeTruthy();

    fireEvent.input(screen.getByLabelText("새 프로젝트 이름"), { target: { value: "단면 검토" } });
    fireEvent.click(screen.getByRole("button", { name: "새 프로젝트" }));
    await waitFor(() => expect(screen.getByTestId("chooser").textContent).toBe("1층 평면,입면 스터디,클라우드 작업,단면 검토"));
  });

  // Marked stale by another screen or a server event at any time, the list
  // is read again beside the open project: a line put above it would move
  // it under a press or a file drop aimed at it.
  it("reads the list again without moving the open project", async () => {
    await openProject(/1층 평면/);
    const detail = document.querySelector(".ws-detail")!;
    const above = () =>
      Array.from(document.body.querySelectorAll("*")).filter(
        (e) => !e.contains(detail) && !e.closest(".ws-list") && e.compareDocumentPosition(detail) & Node.DOCUMENT_POSITION_FOLLOWING,
      );
    const shown = above();
    const answer = deferred<unknown>();
    bridge.handlers.workshare_projects = () => answer.promise;
    act(() => void invalidate(keys.workshareProjects));
    const refresh = screen.getByRole("button", { name: "새로 고침" }) as HTMLButtonElement;
    await waitFor(() => expect(refresh.disabled).toBe(true));
    expect(above()).toEqual(shown);
    expect(refresh.getAttribute("aria-busy")).toBe("true");
    answer.resolve(listed);
    await waitFor(() => expect(refresh.getAttribute("aria-busy")).toBeNull());
  });

  it("opens a project made while its list fails to load, says so, and keeps a name typed meanwhile", async () => {
    const made = deferred<unknown>();
    bridge.handlers.workshare_project_create = () => made.promise;
    show();
    await screen.findByRole("button", { name: /1층 평면/ });
    const field = screen.getByLabelText("새 프로젝트 이름") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "단면 검토" } });
    fireEvent.click(screen.getByRole("button", { name: "새 프로젝트" }));
    await waitFor(() => expect(bridge.callsOf("workshare_project_create")).toEqual([{ name: "단면 검토" }]));
    fireEvent.input(field, { target: { value: "입면 검토" } });
    bridge.handlers.workshare_projects = () => Promise.reject("프로젝트 조회 실패 (HTTP 500)");
    made.resolve({ id: "p3", name: "단면 검토" });
    expect(((await screen.findByLabelText("프로젝트 이름")) as HTMLInputElement).value).toBe("단면 검토");
    expect((await screen.findByRole("alert")).textContent).toBe("프로젝트 조회 실패 (HTTP 500)");
    expect(field.value).toBe("입면 검토");
  });

  it("follows a rename made elsewhere in the name field the user has not touched, and asks nothing on a switch", async () => {
    await openProject(/1층 평면/);
    listed = [
      { id: "p1", name: "1층 평면 (수정)" },
      { id: "p2", name: "입면 스터디" },
    ];
    await act(() => invalidate(keys.workshareProjects));
    await waitFor(() => expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("1층 평면 (수정)"));
    fireEvent.click(screen.getByRole("button", { name: /입면 스터디/ }));
    await waitFor(() => expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("입면 스터디"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("says another screen's project is not listed though the user opened another meanwhile, which stays open", async () => {
    show();
    await screen.findByRole("button", { name: /1층 평면/ });
    const late = deferred<unknown>();
    bridge.handlers.workshare_projects = () => late.promise;
    openOn("workshare", "p9", "지운 프로젝트");
    await waitFor(() => expect(bridge.callsOf("workshare_projects")).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: /입면 스터디/ }));
    late.resolve(listed);
    expect(await screen.findByText('"지운 프로젝트" 프로젝트를 목록에서 찾지 못했습니다.')).toBeTruthy();
    expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("입면 스터디");
  });

});
