import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import type { ComponentChild } from "preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi, onTestFinished } from "vitest";
import { layOutLists } from "../../test/list-layout";
import { ConfirmHost } from "../../components";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { CommentsPanel } from "./CommentsPanel";
import WorkshareScreen from ".";
import { GraphView } from "./GraphView";
import { InvitationAccept, MembersPanel } from "./MembersPanel";
import { NotificationBell } from "./NotificationBell";
import { throttle } from "./Presence";
import { ActivityPanel, DiffSummaryPanel, GuestLinksPanel, QuestionPanel } from "./SharingPanels";
import { answerText, diffPayload, readInvitations, readMembers, readNotifications, versionChoices } from "./sharing";

const graph = {
  models: [
    {
      versions: [
        { id: "v1", title: "기본 매스", createdAt: "2026-01-01T09:00:00Z", artifacts: [{ kind: "mesh_bundle", id: "m1" }] },
        { id: "v2", title: "코어 수정", createdAt: "2026-01-02T09:00:00Z", parentVersionId: "v1", artifacts: [{ kind: "mesh_bundle", id: "m2" }] },
        { id: "v3", title: "입면 패턴", createdAt: "2026-01-03T09:00:00Z", parentVersionId: "v2" },
      ],
    },
  ],
};

let bridge: FakeBridge;
let members: unknown;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  members = {
    members: [
      { userId: "u1", name: "김철수", email: "kim@example.com", role: "owner" },
      { id: "m2", user: { id: "u2", name: "이영희", email: "lee@example.com" }, role: "editor" },
      { memberId: "m3", userId: "u3", email: "park@example.com", role: "viewer" },
    ],
    invitations: [
      { id: "i1", email: "choi@example.com", role: "viewer", status: "pending" },
      { id: "i2", email: "old@example.com", role: "viewer", status: "accepted" },
    ],
  };
  bridge.handlers.workshare_members = () => members;
  bridge.handlers.workshare_graph = () => graph;
  bridge.handlers.workshare_thumb_get = () => null;
  bridge.handlers.workshare_comments = () => [];
  bridge.handlers.workshare_shapes = () => [];
  bridge.handlers.workshare_phase_lanes = () => [];
  bridge.handlers.auth_state = () => ({ loggedIn: true, id: "u1", email: "kim@example.com" });
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  for (const k of Object.keys(bridge.handlers)) delete bridge.handlers[k];
  vi.useRealTimers();
});

function show(node: ComponentChild) {
  render(
    <>
      {node}
      <ConfirmHost />
    </>,
  );
}

async function confirmIn(dialog: string, button: string) {
  const box = await screen.findByRole("dialog", { name: dialog });
  fireEvent.click(within(box).getByRole("button", { name: button }));
}

describe("sharing answers", () => {
  it("reads members by the id their path takes, and only open invitations", () => {
    expect(readMembers(members).map((m) => [m.id, m.name || m.email, m.role, m.editable])).toEqual([
      ["u1", "김철수", "owner", false],
      ["m2", "이영희", "editor", true],
      ["m3", "park@example.com", "viewer", true],
    ]);
    expect(readMembers([{ name: "no id" }, "x", { id: " ", role: "admin" }])).toEqual([]);
    expect(readInvitations(members).map((i) => i.id)).toEqual(["i1"]);
    expect(readInvitations([{ id: "i1" }])).toEqual([]);
  });

  it.each([
    { n: { id: "a", read: true }, read: true },
    { n: { id: "a", isRead: true }, read: true },
    { n: { id: "a", readAt: "2026-01-01T00:00:00Z" }, read: true },
    { n: { id: "a", readAt: null, read: false }, read: false },
  ])("reads a notification's read mark: $n", ({ n, read }) => {
    expect(readNotifications({ notifications: [n] })[0].read).toBe(read);
  });

  it.each([
    { answer: { answer: "3개 버전이 있습니다." }, text: "3개 버전이 있습니다." },
    { answer: { data: { summary: "벽이 옮겨졌습니다." } }, text: "벽이 옮겨졌습니다." },
    { answer: "그대로", text: "그대로" },
    { answer: { score: 1 }, text: '{\n  "score": 1\n}' },
  ])("shows an answer's text: $text", ({ answer, text }) => {
    expect(answerText(answer)).toBe(text);
  });

  it("builds the summary object of two versions, newest first in the choice", () => {
    const list = versionChoices(graph);
    expect(list.map((v) => v.id)).toEqual(["v3", "v2", "v1"]);
    expect(diffPayload(list[1], list[0])).toEqual({
      from: { versionId: "v2", title: "코어 수정", createdAt: "2026-01-02T09:00:00Z", artifacts: [{ kind: "mesh_bundle", id: "m2" }] },
      to: { versionId: "v3", title: "입면 패턴", createdAt: "2026-01-03T09:00:00Z", artifacts: [] },
    });
  });
});

describe("members panel", () => {
  it("lists members with a role choice, leaves the owner alone and shows open invitations", async () => {
    show(<MembersPanel projectId="p1" />);
    const list = await screen.findByRole("list", { name: "멤버 목록" });
    expect(within(list).getAllByRole("listitem")).toHaveLength(3);
    expect(within(list).queryByRole("combobox", { name: "김철수 권한" })).toBeNull();
    expect(within(list).queryByRole("button", { name: "제거: 김철수" })).toBeNull();
    expect(within(list).getByText("소유자")).toBeTruthy();
    expect((screen.getByRole("combobox", { name: "이영희 권한" }) as HTMLSelectElement).value).toBe("editor");
    const pending = screen.getByRole("list", { name: "대기 중인 초대" });
    expect(pending.textContent).toContain("choi@example.com");
    expect(pending.textContent).not.toContain("old@example.com");
  });

  it("invites with the address as typed and shows the core's refusal as it came", async () => {
    bridge.handlers.workshare_member_invite = () => Promise.reject("이메일 형식이 올바르지 않습니다");
    show(<MembersPanel projectId="p1" />);
    const form = await screen.findByRole("form", { name: "초대" });
    fireEvent.input(within(form).getByLabelText("초대할 이메일"), { target: { value: "Jung@Example" } });
    fireEvent.change(within(form).getByLabelText("권한"), { target: { value: "admin" } });
    fireEvent.click(within(form).getByRole("button", { name: "초대" }));
    expect((await screen.findByRole("alert")).textContent).toBe("이메일 형식이 올바르지 않습니다");
    expect(bridge.callsOf("workshare_member_invite")).toEqual([{ projectId: "p1", email: "Jung@Example", role: "admin" }]);
    expect(bridge.callsOf("workshare_members")).toHaveLength(1);

    bridge.handlers.workshare_member_invite = () => ({ id: "i3", token: "tok_123" });
    fireEvent.input(within(form).getByLabelText("초대할 이메일"), { target: { value: "jung@example.com" } });
    fireEvent.click(within(form).getByRole("button", { name: "초대" }));
    expect(await screen.findByText("jung@example.com님에게 초대를 보냈습니다.", { exact: false })).toBeTruthy();
    expect(screen.getByText("초대 토큰: tok_123")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    await waitFor(() => expect(bridge.callsOf("workshare_members")).toHaveLength(2));
    expect((within(form).getByLabelText("초대할 이메일") as HTMLInputElement).value).toBe("");
  });

  it("changes a role, and removes a member or cancels an invitation only once confirmed", async () => {
    bridge.handlers.workshare_member_role_update = () => ({ role: "viewer" });
    bridge.handlers.workshare_member_remove = () => null;
    bridge.handlers.workshare_invitation_cancel = () => null;
    show(<MembersPanel projectId="p1" />);
    fireEvent.change(await screen.findByRole("combobox", { name: "이영희 권한" }), { target: { value: "viewer" } });
    await waitFor(() =>
      expect(bridge.callsOf("workshare_member_role_update")).toEqual([{ projectId: "p1", memberId: "m2", role: "viewer" }]),
    );
    await waitFor(() => expect(bridge.callsOf("workshare_members")).toHaveLength(2));

    fireEvent.click(screen.getByRole("button", { name: "제거: park@example.com" }));
    await confirmIn("멤버 제거", "취소");
    expect(bridge.callsOf("workshare_member_remove")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "제거: park@example.com" }));
    await confirmIn("멤버 제거", "제거");
    await waitFor(() => expect(bridge.callsOf("workshare_member_remove")).toEqual([{ projectId: "p1", memberId: "m3" }]));
    await waitFor(() => expect(bridge.callsOf("workshare_members")).toHaveLength(3));

    fireEvent.click(screen.getByRole("button", { name: "초대 취소: choi@example.com" }));
    await confirmIn("초대 취소", "닫기");
    expect(bridge.callsOf("workshare_invitation_cancel")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "초대 취소: choi@example.com" }));
    await confirmIn("초대 취소", "초대 취소");
    await waitFor(() => expect(bridge.callsOf("workshare_invitation_cancel")).toEqual([{ projectId: "p1", invitationId: "i1" }]));
    await waitFor(() => expect(bridge.callsOf("workshare_members")).toHaveLength(4));
  });

  it("draws the members in view of 20,000, and removes one far down reached by keyboard", async () => {
    members = {
      members: Array.from({ length: 20_000 }, (_, i) => ({ id: `m${i}`, name: `멤버 ${i}`, email: `m${i}@example.com`, role: "editor" })),
      invitations: [],
    };
    bridge.handlers.workshare_member_remove = () => null;
    onTestFinished(layOutLists({ height: 440, row: 40 }));
    show(<MembersPanel projectId="p1" />);
    const list = await screen.findByRole("list", { name: "멤버 목록" });
    expect(within(list).getAllByRole("listitem").length).toBeLessThanOrEqual(20);
    // From a row's second control (its remove button) to the same control rows below; the role choice keeps its own keys.
    const remove = within(list).getByRole("button", { name: "제거: 멤버 0" });
    remove.focus();
    fireEvent.keyDown(remove, { key: "End" });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "제거: 멤버 19999" })));
    fireEvent.click(document.activeElement!);
    await confirmIn("멤버 제거", "제거");
    await waitFor(() => expect(bridge.callsOf("workshare_member_remove")).toEqual([{ projectId: "p1", memberId: "m19999" }]));
    // Once the removal is over, its row's controls take the focus again.
    const role = within(list).getByRole("combobox", { name: "멤버 19999 권한" }) as HTMLSelectElement;
    await waitFor(() => expect(role.disabled).toBe(false));
    role.focus();
    fireEvent.keyDown(role, { key: "ArrowUp" });
    expect(document.activeElement).toBe(role);
  });

  it("shows a refused role change and keeps the listed role", async () => {
    bridge.handlers.workshare_member_role_update = () => Promise.reject("멤버 권한 변경 실패 (HTTP 403)");
    show(<MembersPanel projectId="p1" />);
    const select = (await screen.findByRole("combobox", { name: "이영희 권한" })) as HTMLSelectElement;
    fireEvent.change(select, { target: { value: "admin" } });
    expect((await screen.findByRole("alert")).textContent).toBe("멤버 권한 변경 실패 (HTTP 403)");
    await waitFor(() => expect((screen.getByRole("combobox", { name: "이영희 권한" }) as HTMLSelectElement).value).toBe("editor"));
  });
});

describe("project tabs", () => {
  it("shows one panel of the open project at a time, the graph first", async () => {
    bridge.handlers.workshare_projects = () => [{ id: "p1", name: "판교 오피스" }];
    bridge.handlers.workshare_storage_quota = () => ({});
    bridge.handlers.workshare_notifications = () => [];
    bridge.handlers.workshare_activities = () => [];
    show(<WorkshareScreen />);
    fireEvent.click(await screen.findByRole("button", { name: /판교 오피스/ }));
    const tabs = await screen.findByRole("group", { name: "프로젝트 보기" });
    expect(await screen.findByRole("region", { name: "버전 그래프" })).toBeTruthy();
    fireEvent.click(within(tabs).getByRole("button", { name: "멤버" }));
    expect(await screen.findByRole("list", { name: "멤버 목록" })).toBeTruthy();
    expect(screen.queryByRole("region", { name: "버전 그래프" })).toBeNull();
    expect(within(tabs).getByRole("button", { name: "멤버" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(within(tabs).getByRole("button", { name: "활동" }));
    expect(await screen.findByText("아직 활동이 없습니다.")).toBeTruthy();
    expect(bridge.callsOf("workshare_members")).toEqual([{ projectId: "p1" }]);
    expect(bridge.callsOf("workshare_activities")).toEqual([{ projectId: "p1", limit: 50 }]);
  });
});

describe("invitation token", () => {
  it("accepts a token once for a double press, shows a refusal as it came, and lists the projects again once accepted", async () => {
    let listed: unknown[] = [];
    bridge.handlers.workshare_projects = () => listed;
    bridge.handlers.workshare_notifications = () => [];
    bridge.handlers.workshare_invitation_accept = () => Promise.reject("초대 토큰 형식이 올바르지 않습니다");
    show(<WorkshareScreen />);
    const form = await screen.findByRole("form", { name: "초대 수락" });
    fireEvent.input(within(form).getByLabelText("초대 토큰"), { target: { value: "a/b" } });
    fireEvent.click(within(form).getByRole("button", { name: "초대 수락" }));
    expect((await within(form).findByRole("alert")).textContent).toBe("초대 토큰 형식이 올바르지 않습니다");

    bridge.handlers.workshare_invitation_accept = () => {
      listed = [{ id: "p9", name: "공유받은 프로젝트" }];
      return null;
    };
    fireEvent.input(within(form).getByLabelText("초대 토큰"), { target: { value: " tok-1 " } });
    fireEvent.click(within(form).getByRole("button", { name: "초대 수락" }));
    fireEvent.click(within(form).getByRole("button", { name: "초대 수락" }));
    expect(await screen.findByRole("button", { name: /공유받은 프로젝트/ })).toBeTruthy();
    expect(within(form).getByText("초대를 수락했습니다.")).toBeTruthy();
    expect(bridge.callsOf("workshare_invitation_accept")).toEqual([{ token: "a/b" }, { token: " tok-1 " }]);
  });

  it("reports acceptance to its owner only when the core took it", async () => {
    const accepted = vi.fn();
    bridge.handlers.workshare_invitation_accept = () => Promise.reject("초대 수락 실패 (HTTP 404)");
    show(<InvitationAccept onAccepted={accepted} />);
    fireEvent.click(screen.getByRole("button", { name: "초대 수락" }));
    expect((await screen.findByRole("alert")).textContent).toBe("초대 수락 실패 (HTTP 404)");
    expect(accepted).not.toHaveBeenCalled();
  });
});

describe("notification bell", () => {
  let notices: unknown[];
  beforeEach(() => {
    notices = [
      { id: "n1", title: "새 버전", message: "코어 수정이 올라왔습니다.", createdAt: "2026-01-02T09:00:00Z", read: false },
      { id: "n2", message: "초대를 수락했습니다.", read: true },
    ];
    bridge.handlers.workshare_notifications = () => ({ items: notices });
  });

  it("counts the unread, marks one by a click and all by 모두 읽음", async () => {
    bridge.handlers.workshare_notification_read = (args) => {
      notices = notices.map((n) => ((n as { id: string }).id === args.id ? { ...(n as object), read: true } : n));
      return {};
    };
    bridge.handlers.workshare_notifications_read_all = () => ({ updated: 0 });
    show(<NotificationBell />);
    fireEvent.click(await screen.findByRole("button", { name: "알림 (읽지 않음 1개)" }));
    const box = await screen.findByRole("dialog", { name: "워크쉐어 알림" });
    fireEvent.click(within(box).getByText("초대를 수락했습니다."));
    fireEvent.click(await within(box).findByRole("button", { name: "읽음으로 표시: 새 버전" }));
    await waitFor(() => expect(bridge.callsOf("workshare_notification_read")).toEqual([{ id: "n1" }]));
    expect(await screen.findByRole("button", { name: "알림" })).toBeTruthy();
    expect((within(box).getByRole("button", { name: "모두 읽음" }) as HTMLButtonElement).disabled).toBe(true);

    notices = [...notices, { id: "n3", message: "코멘트가 달렸습니다." }];
    fireEvent.click(within(box).getByRole("button", { name: "닫기" }));
    fireEvent.click(screen.getByRole("button", { name: "알림" }));
    const again = await screen.findByRole("dialog", { name: "워크쉐어 알림" });
    const all = within(again).getByRole("button", { name: "모두 읽음" }) as HTMLButtonElement;
    await waitFor(() => expect(all.disabled).toBe(false));
    fireEvent.click(all);
    await waitFor(() => expect(bridge.callsOf("workshare_notifications_read_all")).toEqual([{}]));
  });

  it("shows a failed mark as the core returned it", async () => {
    bridge.handlers.workshare_notifications_read_all = () => Promise.reject("응답 파싱 실패: EOF");
    show(<NotificationBell />);
    fireEvent.click(await screen.findByRole("button", { name: "알림 (읽지 않음 1개)" }));
    const box = await screen.findByRole("dialog", { name: "워크쉐어 알림" });
    fireEvent.click(within(box).getByRole("button", { name: "모두 읽음" }));
    expect((await within(box).findByRole("alert")).textContent).toBe("응답 파싱 실패: EOF");
  });
});

describe("activity and guest links", () => {
  it("lists the latest 50 activities, or the refusal", async () => {
    bridge.handlers.workshare_activities = () => ({
      activities: [{ id: "a1", type: "version.created", message: "코어 수정 버전을 올렸습니다.", actor: { name: "김철수" } }],
    });
    show(<ActivityPanel projectId="p1" />);
    expect(await screen.findByText("코어 수정 버전을 올렸습니다.")).toBeTruthy();
    expect(screen.getByText("김철수")).toBeTruthy();
    expect(bridge.callsOf("workshare_activities")).toEqual([{ projectId: "p1", limit: 50 }]);
    cleanup();
    bridge.handlers.workshare_activities = () => Promise.reject("활동 이력 조회 실패 (HTTP 403)");
    show(<ActivityPanel projectId="p1" />);
    expect((await screen.findByRole("alert")).textContent).toBe("활동 이력 조회 실패 (HTTP 403)");
  });

  it("creates, copies and revokes (once confirmed) guest links", async () => {
    let links: Record<string, unknown>[] = [{ id: "g1", url: "https://velqor.example/g/abc", createdAt: "2026-01-02T09:00:00Z" }, { id: "g2" }];
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    bridge.handlers.workshare_guest_links = () => links;
    bridge.handlers.workshare_guest_link_create = () => {
      links = [...links, { id: "g3", url: "https://velqor.example/g/new" }];
      return links[2];
    };
    bridge.handlers.workshare_guest_link_revoke = () => ({ revoked: true });
    show(<GuestLinksPanel projectId="p1" />);
    const list = await screen.findByRole("list", { name: "게스트 링크 목록" });
    expect(within(list).getAllByRole("button", { name: /^링크 복사/ })).toHaveLength(1);
    fireEvent.click(within(list).getByRole("button", { name: "링크 복사: https://velqor.example/g/abc" }));
    expect(await screen.findByText("링크를 복사했습니다.")).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith("https://velqor.example/g/abc");

    fireEvent.click(screen.getByRole("button", { name: "게스트 링크 만들기" }));
    expect(await screen.findByText("https://velqor.example/g/new")).toBeTruthy();
    expect(bridge.callsOf("workshare_guest_link_create")).toEqual([{ projectId: "p1" }]);

    fireEvent.click(screen.getByRole("button", { name: "회수: g2" }));
    await confirmIn("게스트 링크 회수", "취소");
    expect(bridge.callsOf("workshare_guest_link_revoke")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "회수: g2" }));
    await confirmIn("게스트 링크 회수", "회수");
    await waitFor(() => expect(bridge.callsOf("workshare_guest_link_revoke")).toEqual([{ projectId: "p1", linkId: "g2" }]));
  });

  it("shows a refused creation as it came", async () => {
    bridge.handlers.workshare_guest_links = () => [];
    bridge.handlers.workshare_guest_link_create = () => Promise.reject("게스트 링크 생성 실패 (HTTP 403)");
    show(<GuestLinksPanel projectId="p1" />);
    expect(await screen.findByText("게스트 링크가 없습니다.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "게스트 링크 만들기" }));
    expect((await screen.findByRole("alert")).textContent).toBe("게스트 링크 생성 실패 (HTTP 403)");
  });
});

describe("questions and difference summaries", () => {
  it("asks with the user's time zone and shows the answer; a refusal as it came", async () => {
    bridge.handlers.workshare_project_ask = () => Promise.reject("질문은 1~500자여야 합니다");
    show(<QuestionPanel projectId="p1" />);
    fireEvent.input(screen.getByLabelText("프로젝트에 대한 질문"), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "질문하기" }));
    expect((await screen.findByRole("alert")).textContent).toBe("질문은 1~500자여야 합니다");

    bridge.handlers.workshare_project_ask = () => ({ answer: "지난주에 코어가 두 번 바뀌었습니다." });
    fireEvent.input(screen.getByLabelText("프로젝트에 대한 질문"), { target: { value: " 코어는 언제 바뀌었나요? " } });
    fireEvent.click(screen.getByRole("button", { name: "질문하기" }));
    expect(await screen.findByText("지난주에 코어가 두 번 바뀌었습니다.")).toBeTruthy();
    expect(screen.getByText("코어는 언제 바뀌었나요?")).toBeTruthy();
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    expect(bridge.callsOf("workshare_project_ask")[1]).toEqual({ projectId: "p1", question: " 코어는 언제 바뀌었나요? ", timezone: zone });
  });

  it("compares the newest version with the one before it, or two chosen ones", async () => {
    bridge.handlers.workshare_diff_summary = () => ({ summary: "입면 패턴이 더해졌습니다." });
    show(<DiffSummaryPanel projectId="p1" />);
    const from = (await screen.findByLabelText("기준 버전")) as HTMLSelectElement;
    const to = screen.getByLabelText("비교 버전") as HTMLSelectElement;
    expect([from.value, to.value]).toEqual(["v2", "v3"]);
    fireEvent.click(screen.getByRole("button", { name: "변경 요약" }));
    const result = await screen.findByRole("region", { name: "요약 결과" });
    expect(result.textContent).toContain("입면 패턴이 더해졌습니다.");
    expect(result.textContent).toContain("코어 수정 → 입면 패턴");
    const [first] = bridge.callsOf("workshare_diff_summary");
    expect(first).toEqual({ projectId: "p1", payload: diffPayload(versionChoices(graph)[1], versionChoices(graph)[0]) });

    fireEvent.change(from, { target: { value: "v3" } });
    expect((screen.getByRole("button", { name: "변경 요약" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("서로 다른 두 버전을 고르세요.")).toBeTruthy();
    fireEvent.change(to, { target: { value: "v1" } });
    bridge.handlers.workshare_diff_summary = () => Promise.reject("AI 요약 실패 (HTTP 429)");
    fireEvent.click(screen.getByRole("button", { name: "변경 요약" }));
    expect((await screen.findByRole("alert")).textContent).toBe("AI 요약 실패 (HTTP 429)");
    expect((bridge.callsOf("workshare_diff_summary")[1].payload as { from: { versionId: string } }).from.versionId).toBe("v3");
  });

  it("says when there is nothing to compare", async () => {
    bridge.handlers.workshare_graph = () => ({ models: [{ versions: [{ id: "v1" }] }] });
    show(<DiffSummaryPanel projectId="p1" />);
    expect(await screen.findByText("비교하려면 버전이 두 개 이상 있어야 합니다.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "변경 요약" })).toBeNull();
  });
});

describe("comments", () => {
  // Two open comments as the back end stores them.
  let stored: { id: string; body: string; resolved: boolean }[];
  beforeEach(() => {
    stored = [
      { id: "c1", body: "창호 확인", resolved: false },
      { id: "c2", body: "코어 위치", resolved: false },
    ];
    bridge.handlers.workshare_comments = () => stored.map((c) => ({ ...c }));
  });
  const box = (body: string) => within(screen.getByText(body).closest("li") as HTMLElement).getByRole("checkbox") as HTMLInputElement;

  it("sends every 해결됨 tick, each shown ticked while on its way, and lists again after them", async () => {
    const first = deferred<unknown>();
    bridge.handlers.workshare_comment_resolve = (a) => {
      const done = () => void (stored.find((c) => c.id === a.commentId)!.resolved = a.resolved === true);
      return a.commentId === "c1" ? first.promise.then(done) : done();
    };
    show(<CommentsPanel projectId="p1" version={null} />);
    await screen.findByText("창호 확인");
    fireEvent.click(box("창호 확인"));
    fireEvent.click(box("코어 위치"));
    await waitFor(() => expect(bridge.callsOf("workshare_comment_resolve")).toHaveLength(2));
    expect(box("창호 확인").checked).toBe(true);
    first.resolve(null);
    await waitFor(() => expect(bridge.callsOf("workshare_comments").length).toBeGreaterThan(1));
    expect(bridge.callsOf("workshare_comment_resolve")).toEqual([
      { projectId: "p1", commentId: "c1", resolved: true },
      { projectId: "p1", commentId: "c2", resolved: true },
    ]);
    await waitFor(() => expect([box("창호 확인").checked, box("코어 위치").checked]).toEqual([true, true]));
    expect(screen.queryByRole("alert")).toBeNull();
  });
  it("a refused delete stays shown with its comment when another comment's delete goes through after it", async () => {
    bridge.handlers.workshare_comment_delete = (a) => {
      if (a.commentId === "c1") return Promise.reject("코멘트 삭제 실패 (HTTP 403)");
      stored = stored.filter((c) => c.id !== a.commentId);
      return null;
    };
    show(<CommentsPanel projectId="p1" version={null} />);
    await screen.findByText("창호 확인");
    for (const body of ["창호 확인", "코어 위치"]) {
      fireEvent.click(screen.getByRole("button", { name: `코멘트 삭제: ${body}` }));
      fireEvent.click(within(await screen.findByRole("dialog", { name: "코멘트 삭제" })).getByRole("button", { name: "삭제" }));
      await settled();
    }
    await waitFor(() => expect(screen.queryByText("코어 위치")).toBeNull());
    const row = screen.getByText("창호 확인").closest("li") as HTMLElement;
    expect(within(row).getByRole("alert").textContent).toBe("코멘트 삭제 실패 (HTTP 403)");
    fireEvent.click(within(row).getByRole("button", { name: "오류 닫기" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("a refused 해결됨 tick is put back as the core holds it, though another comment was ticked after it", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    bridge.handlers.workshare_comment_resolve = (a) => {
      if (a.commentId === "c1") return first.promise;
      return second.promise.then(() => void (stored[1].resolved = true));
    };
    show(<CommentsPanel projectId="p1" version={null} />);
    await screen.findByText("창호 확인");
    fireEvent.click(box("창호 확인"));
    fireEvent.click(box("코어 위치"));
    await waitFor(() => expect(bridge.callsOf("workshare_comment_resolve")).toHaveLength(2));
    first.reject("코멘트 수정 실패 (HTTP 403)");
    // Put back while the other tick is still on its way, and that one stays shown.
    await waitFor(() => expect(box("창호 확인").checked).toBe(false));
    expect(box("코어 위치").checked).toBe(true);
    second.resolve(null);
    await settled();
    expect([box("창호 확인").checked, box("코어 위치").checked]).toEqual([false, true]);
  });

});

describe("presence cursor", () => {
  it("sends at most once per wait, and the newest held position when it ends", () => {
    vi.useFakeTimers();
    const sent: number[] = [];
    const send = throttle((x: number) => sent.push(x), 200);
    send(1);
    send(2);
    send(3);
    expect(sent).toEqual([1]);
    vi.advanceTimersByTime(199);
    expect(sent).toEqual([1]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([1, 3]);
    send(4);
    expect(sent).toEqual([1, 3]);
    vi.advanceTimersByTime(200);
    expect(sent).toEqual([1, 3, 4]);
    vi.advanceTimersByTime(1000);
    send(5);
    expect(sent).toEqual([1, 3, 4, 5]);
    send(6);
    send.cancel();
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual([1, 3, 4, 5]);
  });

  it("sends pointer moves over the graph with the view, and 여기로 부르기 with summon", async () => {
    // A cursor answered 204 reaches the page as null: delivered.
    bridge.handlers.workshare_cursor_update = () => null;
    show(<GraphView projectId="p1" />);
    const board = await screen.findByRole("region", { name: "버전 그래프" });
    fireEvent.click(screen.getByRole("button", { name: "확대" }));
    fireEvent.pointerMove(board, { clientX: 125, clientY: 50 });
    fireEvent.pointerMove(board, { clientX: 250, clientY: 100 });
    await waitFor(() => expect(bridge.callsOf("workshare_cursor_update")).toHaveLength(2));
    const [first, last] = bridge.callsOf("workshare_cursor_update");
    expect(first).toEqual({ projectId: "p1", x: 100, y: 40, viewX: 0, viewY: 0, viewZoom: 1.25 });
    expect(last).toEqual({ projectId: "p1", x: 200, y: 80, viewX: 0, viewY: 0, viewZoom: 1.25 });

    fireEvent.click(screen.getByRole("button", { name: "여기로 부르기" }));
    await waitFor(() => expect(bridge.callsOf("workshare_cursor_update")).toHaveLength(3));
    expect(bridge.callsOf("workshare_cursor_update")[2]).toMatchObject({ projectId: "p1", summon: true, viewZoom: 1.25 });
    expect(await screen.findByText("멤버들을 지금 보고 있는 곳으로 불렀습니다.")).toBeTruthy();
  });

  it("shows a refused cursor as it came until a later one goes through", async () => {
    bridge.handlers.workshare_cursor_update = () => Promise.reject("커서 전송 실패 (HTTP 404)");
    show(<GraphView projectId="p1" />);
    const board = await screen.findByRole("region", { name: "버전 그래프" });
    fireEvent.pointerMove(board, { clientX: 10, clientY: 10 });
    expect((await screen.findByRole("alert")).textContent).toBe("커서 전송 실패 (HTTP 404)");
    bridge.handlers.workshare_cursor_update = () => null;
    await new Promise((r) => setTimeout(r, 220));
    fireEvent.pointerMove(board, { clientX: 20, clientY: 10 });
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});
