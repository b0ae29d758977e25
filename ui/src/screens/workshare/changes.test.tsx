// A change's life on the workshare screens, as a user lives it: pressed
// twice, answered while a reading is slow, refused beside other changes,
// asked for twice, and left behind at a sign-out.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { queryClient } from "../../ipc/query";
import { auth } from "../../state/auth";
import { openOn } from "../../state/nav";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { layOutAgain, spanPage } from "../../test/page-rects";
import { settled } from "../../test/settle";
import WorkshareScreen from ".";
import { CommentsPanel } from "./CommentsPanel";
import { GraphView } from "./GraphView";
import { ActivityPanel, DiffSummaryPanel, GuestLinksPanel, QuestionPanel } from "./SharingPanels";
import { MembersPanel } from "./MembersPanel";
import { NotificationBell } from "./NotificationBell";

const person = (id: string) => ({ loggedIn: true, id, email: `${id}@example.com`, name: id, role: null, avatarUrl: null });
const signedOut = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };

const graph = () => ({
  models: [
    {
      id: "m1",
      versions: [
        { id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z", position: { x: 100, y: 40 } },
        { id: "v2", title: "수정안", createdAt: "2025-01-02T00:00:00Z", position: { x: 500, y: 40 } },
      ],
    },
  ],
});

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  auth.value = person("u1");
  bridge.handlers.workshare_graph = graph;
  bridge.handlers.workshare_thumb_get = () => null;
  bridge.handlers.workshare_comments = () => [];
  bridge.handlers.workshare_shapes = () => [];
  bridge.handlers.workshare_phase_lanes = () => [];
  bridge.handlers.workshare_projects = () => [
    { id: "p1", name: "1층 평면" },
    { id: "p2", name: "입면 스터디" },
  ];
  bridge.handlers.workshare_storage_quota = () => ({ usedBytes: 1, limitBytes: 2 });
  bridge.handlers.auth_state = () => auth.value;
  spanPage();
});
afterEach(() => {
  cleanup();
  layOutAgain();
  bridge.calls.length = 0;
  for (const k of Object.keys(bridge.handlers)) delete bridge.handlers[k];
});

function show(node: preact.ComponentChild) {
  render(
    <>
      {node}
      <ConfirmHost />
    </>,
  );
}

/** Turns of the event loop: answers already given land. */
const turns = async (n: number) => {
  for (let i = 0; i < n; i++) await act(() => new Promise<void>((r) => setTimeout(r, 0)));
};

const nudge = (card: HTMLElement, key = "ArrowRight") =>
  fireEvent.keyDown(within(card).getByLabelText(`${card.getAttribute("aria-label")} 옮기기 (화살표 키)`), { key });

describe("a press of a change already on its way", () => {
  it.each([
    {
      what: "a new project",
      command: "workshare_project_create",
      press: async () => {
        show(<WorkshareScreen />);
        await screen.findByRole("button", { name: /1층 평면/ });
        fireEvent.input(screen.getByLabelText("새 프로젝트 이름"), { target: { value: "단면 검토" } });
        const b = screen.getByRole("button", { name: "새 프로젝트" });
        fireEvent.click(b);
        fireEvent.click(b);
      },
    },
    {
      what: "a comment",
      command: "workshare_comment_create",
      press: async () => {
        show(<CommentsPanel projectId="p1" version={null} />);
        await screen.findByText("아직 코멘트가 없습니다.");
        fireEvent.input(screen.getByLabelText("새 코멘트"), { target: { value: "벽 두께 확인" } });
        const b = screen.getByRole("button", { name: "코멘트 남기기" });
        fireEvent.click(b);
        fireEvent.click(b);
      },
    },
    {
      what: "a question",
      command: "workshare_project_ask",
      press: async () => {
        show(<QuestionPanel projectId="p1" />);
        fireEvent.input(screen.getByLabelText("프로젝트에 대한 질문"), { target: { value: "마감은 언제인가요?" } });
        const b = screen.getByRole("button", { name: "질문하기" });
        fireEvent.click(b);
        fireEvent.click(b);
      },
    },
    {
      what: "a summary of two versions",
      command: "workshare_diff_summary",
      press: async () => {
        show(<DiffSummaryPanel projectId="p1" />);
        const b = await screen.findByRole("button", { name: "변경 요약" });
        fireEvent.click(b);
        fireEvent.click(b);
      },
    },
    {
      what: "a project's new name",
      command: "workshare_project_rename",
      press: async () => {
        show(<WorkshareScreen />);
        fireEvent.click(await screen.findByRole("button", { name: /1층 평면/ }));
        fireEvent.input(await screen.findByLabelText("프로젝트 이름"), { target: { value: "1층 평면 v2" } });
        const b = screen.getByRole("button", { name: "이름 바꾸기" });
        fireEvent.click(b);
        fireEvent.click(b);
      },
    },
    {
      what: "a version's new name",
      command: "workshare_update_version",
      press: async () => {
        show(<GraphView projectId="p1" />);
        fireEvent.click(await screen.findByRole("button", { name: "버전 이름 바꾸기: 초안" }));
        fireEvent.input(screen.getByLabelText("버전 이름"), { target: { value: "초안 2" } });
        const b = screen.getByRole("button", { name: "저장" });
        fireEvent.click(b);
        fireEvent.click(b);
      },
    },
  ])("is refused at the press: $what is sent once", async ({ command, press }) => {
    const answer = deferred<unknown>();
    bridge.handlers[command] = () => answer.promise;
    await press();
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    answer.resolve({ id: "made", name: "단면 검토" });
    await settled();
    expect(bridge.callsOf(command)).toHaveLength(1);
    // The press that was refused takes nothing from the one that went: what it made opens.
    if (command === "workshare_project_create") expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("단면 검토");
  });

  it("a 해결됨 box pressed twice before the page redraws ticks and then unticks, each sent once", async () => {
    let resolved = false;
    bridge.handlers.workshare_comments = () => [{ id: "c1", body: "벽 두께 확인", resolved }];
    bridge.handlers.workshare_comment_resolve = (a) => {
      resolved = a.resolved === true;
      return null;
    };
    show(<CommentsPanel projectId="p1" version={null} />);
    const box = (await screen.findByRole("checkbox", { name: "해결됨" })) as HTMLInputElement;
    fireEvent.click(box);
    fireEvent.click(box);
    await settled();
    expect(bridge.callsOf("workshare_comment_resolve").map((a) => a.resolved)).toEqual([true, false]);
    expect((screen.getByRole("checkbox", { name: "해결됨" }) as HTMLInputElement).checked).toBe(false);
  });

  it("a guest link being made is found again after a round trip through another tab, and made once", async () => {
    const made = deferred<unknown>();
    bridge.handlers.workshare_guest_links = () => [];
    bridge.handlers.workshare_activities = () => [];
    bridge.handlers.workshare_guest_link_create = () => made.promise;
    show(<GuestLinksPanel projectId="p1" />);
    fireEvent.click(await screen.findByRole("button", { name: "게스트 링크 만들기" }));
    await waitFor(() => expect(bridge.callsOf("workshare_guest_link_create")).toHaveLength(1));
    cleanup();
    show(<ActivityPanel projectId="p1" />);
    cleanup();
    show(<GuestLinksPanel projectId="p1" />);
    const again = await screen.findByRole("button", { name: "게스트 링크 만들기" });
    expect((again as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(again);
    made.resolve({ id: "g1", url: "https://velqor.example/g/new" });
    await settled();
    expect(bridge.callsOf("workshare_guest_link_create")).toHaveLength(1);
    expect((screen.getByRole("button", { name: "게스트 링크 만들기" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("a change is done when the core answers", () => {
  it("a rename after a card move is sent while the move's graph reading is still on its way, and shows at once", async () => {
    show(<GraphView projectId="p1" />);
    const card = await screen.findByRole("article", { name: "초안" });
    // The graph is slow from now on.
    const slow = deferred<unknown>();
    bridge.handlers.workshare_graph = () => slow.promise;
    bridge.handlers.workshare_update_layout = () => null;
    bridge.handlers.workshare_update_version = () => ({ id: "v2" });
    nudge(card);
    await waitFor(() => expect(bridge.callsOf("workshare_update_layout")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "버전 이름 바꾸기: 수정안" }));
    fireEvent.input(screen.getByLabelText("버전 이름"), { target: { value: "최종안" } });
    fireEvent.click(screen.getByRole("button", { name: "저장" }));
    await waitFor(() => expect(bridge.callsOf("workshare_update_version")).toEqual([{ projectId: "p1", versionId: "v2", title: "최종안" }]));
    // The editor closes on the answer; the card says what the user asked for until the graph is read.
    await waitFor(() => expect(screen.queryByLabelText("버전 이름")).toBeNull());
    expect(screen.getByRole("article", { name: "최종안" })).toBeTruthy();
    expect(card.style.left).toBe("110px");
    slow.resolve({
      models: [
        {
          id: "m1",
          versions: [
            { id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z", position: { x: 110, y: 40 } },
            { id: "v2", title: "최종안", createdAt: "2025-01-02T00:00:00Z", position: { x: 500, y: 40 } },
          ],
        },
      ],
    });
    await settled();
    expect(screen.getByRole("article", { name: "최종안" })).toBeTruthy();
    expect(card.style.left).toBe("110px");
  });
});

describe("a refused change", () => {
  it("two refused nudges of one version card leave it where the core holds it", async () => {
    bridge.handlers.workshare_update_layout = () => Promise.reject("배치 저장 실패 (HTTP 409)");
    show(<GraphView projectId="p1" />);
    const card = await screen.findByRole("article", { name: "초안" });
    nudge(card);
    nudge(card);
    await settled();
    expect(bridge.callsOf("workshare_update_layout").map((a) => a.x)).toEqual([110, 120]);
    expect(card.style.left).toBe("100px");
  });
});

describe("what the user asked last", () => {
  it("opens the modeling library pressed after 내 Workshare 작업, both answered in the order asked", async () => {
    const mine = deferred<unknown>();
    const library = deferred<unknown>();
    bridge.handlers.workshare_workspace_ensure = () => mine.promise;
    bridge.handlers.modeling_library_ensure = () => library.promise;
    show(<WorkshareScreen />);
    await screen.findByRole("button", { name: /1층 평면/ });
    fireEvent.click(screen.getByRole("button", { name: "내 Workshare 작업" }));
    fireEvent.click(screen.getByRole("button", { name: "모델링 라이브러리" }));
    await waitFor(() => expect(bridge.callsOf("modeling_library_ensure")).toHaveLength(1));
    mine.resolve({ id: "p1", name: "1층 평면" });
    // The first answer and the list it reads again land; the second is still on its way.
    await waitFor(() => expect(bridge.callsOf("workshare_projects").length).toBeGreaterThan(1));
    await turns(3);
    library.resolve({ id: "lib", name: "모델링 라이브러리" });
    await settled();
    expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("모델링 라이브러리");
  });
});

/** What the cache's own clean-up does, some minutes on, to the readings nobody shows. */
const minutesLater = () =>
  act(() => {
    const cache = queryClient.getQueryCache();
    for (const q of cache.getAll()) if (q.getObserversCount() === 0 && q.gcTime !== Infinity) cache.remove(q);
  });

describe("the modeling library, which the list never shows", () => {
  it("opened once, is opened again when another screen asks for it minutes after it was left", async () => {
    bridge.handlers.modeling_library_ensure = () => ({ id: "lib", name: "모델링 라이브러리" });
    show(<WorkshareScreen />);
    fireEvent.click(await screen.findByRole("button", { name: "모델링 라이브러리" }));
    await waitFor(() => expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("모델링 라이브러리"));
    fireEvent.click(screen.getByRole("button", { name: /1층 평면/ }));
    await waitFor(() => expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("1층 평면"));
    await settled();
    minutesLater();
    act(() => openOn("workshare", "lib", "모델링 라이브러리"));
    await waitFor(() => expect((screen.getByLabelText("프로젝트 이름") as HTMLInputElement).value).toBe("모델링 라이브러리"));
    expect(screen.queryByText(/목록에서 찾지 못했습니다/)).toBeNull();
  });
});

describe("a change and its account", () => {
  it("a nudge queued behind a slow one is never sent once its user signed out and another signed in", async () => {
    const first = deferred<null>();
    bridge.handlers.workshare_update_layout = () => first.promise;
    show(<GraphView projectId="p1" />);
    const card = await screen.findByRole("article", { name: "초안" });
    nudge(card);
    nudge(card);
    await waitFor(() => expect(bridge.callsOf("workshare_update_layout")).toHaveLength(1));
    act(() => void (auth.value = signedOut));
    cleanup();
    act(() => void (auth.value = person("u2")));
    first.resolve(null);
    await settled();
    expect(bridge.callsOf("workshare_update_layout")).toHaveLength(1);
  });

  it("a file dropped by one user is not on the next user's board, with its name or its refusal", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_file_drop = () => answer.promise;
    show(<GraphView projectId="p1" />);
    await screen.findByRole("article", { name: "초안" });
    bridge.emit("window:file-drop", { paths: ["/home/kim/평면도.dwg"], x: 30, y: 700 });
    expect(await screen.findByRole("article", { name: "드롭한 파일: 평면도.dwg" })).toBeTruthy();
    act(() => void (auth.value = signedOut));
    cleanup();
    answer.reject("업로드 실패 (HTTP 401)");
    act(() => void (auth.value = person("u2")));
    await settled();
    show(<GraphView projectId="p1" />);
    await screen.findByRole("article", { name: "초안" });
    expect(screen.queryByRole("article", { name: "드롭한 파일: 평면도.dwg" })).toBeNull();
    expect(screen.queryByText("업로드 실패 (HTTP 401)")).toBeNull();
    expect(queryClient.getMutationCache().getAll()).toEqual([]);
  });
});

describe("the next account's screens", () => {
  it("show no upload of the account before, while it is on its way or once it ended", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_file_drop = () => answer.promise;
    show(<GraphView projectId="p1" />);
    await screen.findByRole("article", { name: "초안" });
    bridge.emit("window:file-drop", { paths: ["/home/kim/급여 명세.dwg"], x: 30, y: 700 });
    expect(await screen.findByRole("article", { name: "드롭한 파일: 급여 명세.dwg" })).toBeTruthy();
    act(() => void (auth.value = signedOut));
    cleanup();
    act(() => void (auth.value = person("u2")));
    show(<GraphView projectId="p1" />);
    await screen.findByRole("article", { name: "초안" });
    expect(screen.queryByText(/급여 명세/)).toBeNull();
    answer.resolve({ id: "v9", title: "급여 명세" });
    await settled();
    expect(screen.queryByText(/급여 명세/)).toBeNull();
  });

  it.each([
    {
      what: "a comment",
      command: "workshare_comment_create",
      panel: () => <CommentsPanel projectId="p1" version={null} />,
      press: async (text: string) => {
        fireEvent.input(await screen.findByLabelText("새 코멘트"), { target: { value: text } });
        fireEvent.click(screen.getByRole("button", { name: "코멘트 남기기" }));
      },
    },
    {
      what: "a question",
      command: "workshare_project_ask",
      panel: () => <QuestionPanel projectId="p1" />,
      press: async (text: string) => {
        fireEvent.input(await screen.findByLabelText("프로젝트에 대한 질문"), { target: { value: text } });
        fireEvent.click(screen.getByRole("button", { name: "질문하기" }));
      },
    },
  ])("send $what at once though the account before still has one on its way, and show nothing of that one", async ({ command, panel, press }) => {
    const first = deferred<unknown>();
    bridge.handlers[command] = (a) => (a.body === "김의 글" || a.question === "김의 글" ? first.promise : { id: "c2", answer: "네" });
    show(panel());
    await press("김의 글");
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    act(() => void (auth.value = signedOut));
    cleanup();
    act(() => void (auth.value = person("u2")));
    show(panel());
    await press("이의 글");
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(2));
    first.reject("세션이 만료되었습니다 (HTTP 401)");
    await settled();
    expect(screen.queryByText("세션이 만료되었습니다 (HTTP 401)")).toBeNull();
  });
});

describe("a refusal stays with its item", () => {
  it.each([
    {
      what: "a member's role change, when another member's goes through",
      show: () => show(<MembersPanel projectId="p1" />),
      setUp: () => {
        bridge.handlers.workshare_members = () => ({
          members: [
            { id: "m2", name: "이영희", role: "editor" },
            { id: "m3", name: "박민수", role: "viewer" },
          ],
        });
        bridge.handlers.workshare_member_role_update = (a) => (a.memberId === "m2" ? Promise.reject("권한 변경 실패 (HTTP 403)") : null);
      },
      act: async () => {
        fireEvent.change(await screen.findByRole("combobox", { name: "이영희 권한" }), { target: { value: "admin" } });
        await settled();
        fireEvent.change(screen.getByRole("combobox", { name: "박민수 권한" }), { target: { value: "editor" } });
        await settled();
      },
      refusal: "권한 변경 실패 (HTTP 403)",
    },
    {
      what: "a guest link's revoke, when another link's goes through",
      show: () => show(<GuestLinksPanel projectId="p1" />),
      setUp: () => {
        bridge.handlers.workshare_guest_links = () => [
          { id: "g1", url: "https://velqor.example/g/1" },
          { id: "g2", url: "https://velqor.example/g/2" },
        ];
        bridge.handlers.workshare_guest_link_revoke = (a) => (a.linkId === "g1" ? Promise.reject("링크 회수 실패 (HTTP 403)") : null);
      },
      act: async () => {
        for (const url of ["https://velqor.example/g/1", "https://velqor.example/g/2"]) {
          fireEvent.click(await screen.findByRole("button", { name: `회수: ${url}` }));
          fireEvent.click(within(await screen.findByRole("dialog", { name: "게스트 링크 회수" })).getByRole("button", { name: "회수" }));
          await settled();
        }
      },
      refusal: "링크 회수 실패 (HTTP 403)",
    },
    {
      what: "a notification's mark, when the bell is closed and opened again",
      show: () => show(<NotificationBell />),
      setUp: () => {
        bridge.handlers.workshare_notifications = () => [{ id: "n1", message: "코멘트가 달렸습니다." }];
        bridge.handlers.workshare_notification_read = () => Promise.reject("알림 처리 실패 (HTTP 500)");
      },
      act: async () => {
        fireEvent.click(await screen.findByRole("button", { name: "알림 (읽지 않음 1개)" }));
        fireEvent.click(await screen.findByRole("button", { name: "읽음으로 표시: 코멘트가 달렸습니다." }));
        await settled();
        fireEvent.click(screen.getByRole("button", { name: "닫기" }));
        fireEvent.click(screen.getByRole("button", { name: "알림 (읽지 않음 1개)" }));
        await settled();
      },
      refusal: "알림 처리 실패 (HTTP 500)",
    },
  ])("$what", async ({ show: open, setUp, act: steps, refusal }) => {
    setUp();
    open();
    await steps();
    expect(screen.getByRole("alert").textContent).toBe(refusal);
    fireEvent.click(screen.getByRole("button", { name: "오류 닫기" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});

describe("each item its own line", () => {
  it("a card's move on its way holds neither another card's move nor a shape's", async () => {
    const slow = deferred<null>();
    bridge.handlers.workshare_update_layout = (a) => (a.versionId === "v1" ? slow.promise : null);
    bridge.handlers.workshare_shapes = () => [{ id: "s1", kind: "rect", x: 0, y: 300, width: 200, height: 120 }];
    bridge.handlers.workshare_shape_update = () => null;
    show(<GraphView projectId="p1" />);
    nudge(await screen.findByRole("article", { name: "초안" }));
    await waitFor(() => expect(bridge.callsOf("workshare_update_layout")).toHaveLength(1));
    nudge(screen.getByRole("article", { name: "수정안" }));
    await waitFor(() => expect(bridge.callsOf("workshare_update_layout")).toHaveLength(2));
    nudge(await screen.findByRole("article", { name: /도형/ }));
    await waitFor(() => expect(bridge.callsOf("workshare_shape_update")).toHaveLength(1));
    slow.resolve(null);
    await settled();
  });
});
