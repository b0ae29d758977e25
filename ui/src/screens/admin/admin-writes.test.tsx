import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost, guardUnsaved } from "../../components";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { trySignOut } from "../../test/sign-out";
import AdminScreen from ".";
import { createInput, updateInput } from "./coupons";
import { grantInput } from "./users";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
const coupon = {
  id: "c1",
  code: "SPRING-26",
  resourceType: "render_coins",
  credits: 500,
  maxRedemptions: null,
  validityDays: 30,
  description: "봄 행사",
  isActive: true,
  startsAt: null,
  expiresAt: "2026-05-31T23:59:59Z",
};
beforeEach(() => {
  bridge.handlers = {
    admin_overview: () => ({}),
    admin_operations_overview: () => ({}),
    admin_billing_overview: () => ({}),
    admin_storage_overview: () => ({}),
    admin_coupons: () => ({ items: [coupon] }),
    admin_coupon_redemptions: () => [{ userId: "u7", redeemedAt: "2026-04-01" }],
    admin_users: () => ({ items: [{ id: "u7", name: "김설계", email: "kim@example.com", role: "user" }] }),
    admin_user_detail: () => ({ id: "u7", plan: "pro" }),
    admin_user_storage: () => ({ usedGb: 1.5 }),
    admin_user_coupons: () => [],
    admin_user_activity: () => [],
    admin_user_grants: () => ({ items: [{ id: "g1", resourceType: "render_pages", amount: 5 }] }),
  };
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
});

function tab(label: string) {
  fireEvent.click(within(screen.getByRole("group", { name: "관리자 보기" })).getByRole("button", { name: label }));
}

function openUsers() {
  render(
    <>
      <AdminScreen />
      <ConfirmHost />
    </>,
  );
  tab("사용자");
}

function confirmDialog() {
  return screen.findByRole("dialog");
}

describe("coupon inputs", () => {
  it("sends numbers as numbers, anything else as typed, and only changed fields on update", () => {
    const form = {
      code: " spring ",
      resourceType: "workshare_storage_gb",
      credits: "10",
      maxRedemptions: "",
      validityDays: "열흘",
      description: "",
      isActive: false,
      startsAt: "",
      expiresAt: " 2026-12-31 ",
    };
    expect(createInput(form)).toEqual({
      code: " spring ",
      resourceType: "workshare_storage_gb",
      credits: 10,
      validityDays: "열흘",
      isActive: false,
      expiresAt: " 2026-12-31 ",
    });
    const after = { ...form, credits: "20", maxRedemptions: "", validityDays: "", isActive: true };
    expect(updateInput(form, after)).toEqual({ credits: 20, validityDays: null, isActive: true });
    expect(updateInput(form, form)).toEqual({});
    expect(grantInput({ resourceType: "render_pages", amount: "5", validityDays: "", expiresAt: "", reason: "보상 지급", note: "" })).toEqual({
      resourceType: "render_pages",
      amount: 5,
      reason: "보상 지급",
    });
  });
});

describe("coupon tab", () => {
  it("keeps the form filled and shows a refusal beside its field", async () => {
    bridge.handlers.admin_coupon_create = () => Promise.reject("쿠폰 코드는 영문/숫자/하이픈/언더스코어 3-40자만 가능합니다");
    render(<AdminScreen />);
    tab("쿠폰");
    await screen.findByText("SPRING-26");
    fireEvent.click(screen.getByRole("button", { name: "쿠폰 만들기" }));
    const dialog = await screen.findByRole("dialog", { name: "쿠폰 만들기" });
    fireEvent.input(within(dialog).getByLabelText("쿠폰 코드"), { target: { value: "봄" } });
    fireEvent.input(within(dialog).getByLabelText("지급량"), { target: { value: "500" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "만들기" }));
    const code = within(dialog).getByLabelText("쿠폰 코드") as HTMLInputElement;
    await waitFor(() => expect(code.getAttribute("aria-invalid")).toBe("true"));
    expect(code.value).toBe("봄");
    expect(bridge.callsOf("admin_coupon_create")).toEqual([
      { input: { code: "봄", resourceType: "render_coins", credits: 500, isActive: true } },
    ]);
  });

  it("changes a coupon with only the fields that changed", async () => {
    bridge.handlers.admin_coupon_update = () => null;
    render(<AdminScreen />);
    tab("쿠폰");
    fireEvent.click(await screen.findByRole("button", { name: "수정: SPRING-26" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByLabelText("활성"));
    fireEvent.input(within(dialog).getByLabelText("최대 사용 횟수"), { target: { value: "100" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "변경 저장" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("admin_coupon_update")).toEqual([{ couponId: "c1", input: { maxRedemptions: 100, isActive: false } }]);
    expect(bridge.callsOf("admin_coupons").length).toBe(2);
  });

  it("asks before Escape or a click outside drops a typed coupon, and stays open while one is being made", async () => {
    render(
      <>
        <AdminScreen />
        <ConfirmHost />
      </>,
    );
    tab("쿠폰");
    await screen.findByText("SPRING-26");
    fireEvent.click(screen.getByRole("button", { name: "쿠폰 만들기" }));
    let dialog = await screen.findByRole("dialog", { name: "쿠폰 만들기" });
    fireEvent.input(within(dialog).getByLabelText("쿠폰 코드"), { target: { value: "SUMMER-26" } });
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());
    expect((within(dialog).getByLabelText("쿠폰 코드") as HTMLInputElement).value).toBe("SUMMER-26");
    fireEvent.mouseDown(dialog.parentElement!);
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    const made = deferred<unknown>();
    bridge.handlers.admin_coupon_create = () => made.promise;
    fireEvent.click(screen.getByRole("button", { name: "쿠폰 만들기" }));
    dialog = await screen.findByRole("dialog", { name: "쿠폰 만들기" });
    fireEvent.input(within(dialog).getByLabelText("쿠폰 코드"), { target: { value: "SUMMER-26" } });
    fireEvent.input(within(dialog).getByLabelText("지급량"), { target: { value: "100" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "만들기" }));
    await waitFor(() => expect((within(dialog).getByRole("button", { name: "만들기" }) as HTMLButtonElement).disabled).toBe(true));
    fireEvent.keyDown(dialog, { key: "Escape" });
    fireEvent.mouseDown(dialog.parentElement!);
    expect(screen.getAllByRole("dialog")).toEqual([dialog]);
    expect((within(dialog).getByRole("button", { name: "취소" }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(dialog).getByRole("button", { name: "만들기" }) as HTMLButtonElement).disabled).toBe(true);
    made.resolve({ id: "c2" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("admin_coupon_create")).toHaveLength(1);
    await waitFor(() => expect(bridge.callsOf("admin_coupons")).toHaveLength(2));
  });

  it("draws a long coupon list 200 rows at a time", async () => {
    const many = Array.from({ length: 3000 }, (_, i) => ({ ...coupon, id: `c${i}`, code: `CODE-${i}` }));
    bridge.handlers.admin_coupons = () => ({ items: many });
    render(<AdminScreen />);
    tab("쿠폰");
    const table = await screen.findByRole("table", { name: "쿠폰 목록" });
    const rows = () => table.querySelectorAll("tbody tr").length;
    expect(rows()).toBe(200);
    expect(screen.getByText("전체 3,000행 중 200행만 표시했습니다. 나머지 2,800행")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "200행 더 보기" }));
    expect(rows()).toBe(400);
    expect(screen.getByRole("button", { name: "수정: CODE-399" })).toBeTruthy();
  });

  it("shows who redeemed a coupon", async () => {
    render(<AdminScreen />);
    tab("쿠폰");
    fireEvent.click(await screen.findByRole("button", { name: "사용 기록: SPRING-26" }));
    await screen.findByText("u7");
    expect(bridge.callsOf("admin_coupon_redemptions")).toEqual([{ couponId: "c1", limit: 100, offset: 0 }]);
  });
});

describe("user tab", () => {
  it("grants and revokes behind a confirmation that repeats what is sent", async () => {
    bridge.handlers.admin_user_grant_create = () => ({ id: "g2" });
    bridge.handlers.admin_entitlement_grant_revoke = () => null;
    openUsers();
    fireEvent.click(await screen.findByRole("button", { name: /김설계/ }));
    const grant = await screen.findByRole("form", { name: "직접 지급" });
    fireEvent.input(within(grant).getByLabelText("지급량"), { target: { value: "5" } });
    fireEvent.input(within(grant).getByLabelText("지급 사유"), { target: { value: "오류 보상" } });
    fireEvent.submit(grant);
    const ask = await confirmDialog();
    expect(ask.textContent).toContain("지급량: 5");
    expect(ask.textContent).toContain("지급 사유: 오류 보상");
    fireEvent.click(within(ask).getByRole("button", { name: "지급" }));
    await waitFor(() =>
      expect(bridge.callsOf("admin_user_grant_create")).toEqual([
        { userId: "u7", input: { resourceType: "render_pages", amount: 5, reason: "오류 보상" } },
      ]),
    );
    const grants = screen.getByRole("region", { name: "직접 지급 내역" });
    fireEvent.input(await within(grants).findByLabelText("회수 사유"), { target: { value: "중복 지급" } });
    fireEvent.click(within(grants).getByRole("button", { name: "회수" }));
    const ask2 = await confirmDialog();
    expect(ask2.textContent).toContain("회수 사유: 중복 지급");
    fireEvent.click(within(ask2).getByRole("button", { name: "회수" }));
    await waitFor(() =>
      expect(bridge.callsOf("admin_entitlement_grant_revoke")).toEqual([{ grantId: "g1", input: { reason: "중복 지급" } }]),
    );
  });

  it.each([
    ["a grant", "직접 지급", "지급"],
    ["a revoke", "직접 지급 내역", "회수"],
  ])("reads the user list again after %s, for the administrator's way back to it", async (_, where, press) => {
    bridge.handlers.admin_user_grant_create = () => ({ id: "g2" });
    bridge.handlers.admin_entitlement_grant_revoke = () => null;
    openUsers();
    fireEvent.click(await screen.findByRole("button", { name: /김설계/ }));
    const form = await screen.findByRole(where === "직접 지급" ? "form" : "region", { name: where });
    if (where === "직접 지급") {
      fireEvent.input(within(form).getByLabelText("지급량"), { target: { value: "5" } });
      fireEvent.input(within(form).getByLabelText("지급 사유"), { target: { value: "오류 보상" } });
      fireEvent.submit(form);
    } else {
      fireEvent.click(await within(form).findByRole("button", { name: "회수" }));
    }
    await settled();
    expect(bridge.callsOf("admin_users")).toHaveLength(1);
    fireEvent.click(within(await confirmDialog()).getByRole("button", { name: press }));
    await waitFor(() => expect(bridge.callsOf("admin_users")).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "목록으로" }));
    expect(await screen.findByRole("button", { name: /김설계/ })).toBeTruthy();
  });

  it("keeps what is typed for a user, and a send's answer, with that user while the administrator looks elsewhere", async () => {
    bridge.handlers.admin_users = () => ({
      items: [
        { id: "u7", name: "김설계", email: "kim@example.com", role: "user" },
        { id: "u8", name: "이시공", email: "lee@example.com", role: "user" },
      ],
    });
    openUsers();
    const openUser = async (name: RegExp) => {
      fireEvent.click(await screen.findByRole("button", { name }));
      return {
        notice: await screen.findByRole("form", { name: "알림 보내기" }),
        grant: screen.getByRole("form", { name: "직접 지급" }),
        grants: await screen.findByRole("region", { name: "직접 지급 내역" }),
      };
    };
    const value = (within_: HTMLElement, label: string) => (within(within_).getByLabelText(label) as HTMLInputElement).value;
    let f = await openUser(/김설계/);
    fireEvent.input(within(f.notice).getByLabelText("제목"), { target: { value: "점검 안내" } });
    fireEvent.input(within(f.notice).getByLabelText("내용"), { target: { value: "오늘 밤 점검합니다" } });
    fireEvent.input(within(f.grant).getByLabelText("지급량"), { target: { value: "5" } });
    fireEvent.input(await within(f.grants).findByLabelText("회수 사유"), { target: { value: "중복 지급" } });
    fireEvent.click(screen.getByRole("button", { name: "목록으로" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    // Another user's forms are that user's own.
    f = await openUser(/이시공/);
    expect([value(f.notice, "제목"), value(f.notice, "내용"), value(f.grant, "지급량")]).toEqual(["", "", ""]);
    fireEvent.click(screen.getByRole("button", { name: "목록으로" }));

    f = await openUser(/김설계/);
    expect([value(f.notice, "제목"), value(f.notice, "내용"), value(f.grant, "지급량")]).toEqual(["점검 안내", "오늘 밤 점검합니다", "5"]);
    expect(value(await within(f.grants).findByRole("listitem"), "회수 사유")).toBe("중복 지급");

    // Sent, then the administrator leaves: a refusal is shown with the text on return.
    const sent = deferred<unknown>();
    bridge.handlers.admin_user_notification_send = () => sent.promise;
    fireEvent.submit(f.notice);
    await waitFor(() => expect(bridge.callsOf("admin_user_notification_send")).toHaveLength(1));
    tab("쿠폰");
    sent.reject("알림 제목은 100자 이하로 입력해 주세요");
    await screen.findByRole("button", { name: "쿠폰 만들기" });
    await settled();
    tab("사용자");
    f = await openUser(/김설계/);
    expect(value(f.notice, "내용")).toBe("오늘 밤 점검합니다");
    expect(within(f.notice).getByLabelText("제목").getAttribute("aria-invalid")).toBe("true");
    expect(f.notice.textContent).toContain("알림 제목은 100자 이하로 입력해 주세요");

    // Signing out would drop it: that asks.
    let ran = false;
    void guardUnsaved(() => void (ran = true));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(ran).toBe(false);
  });

  it.each([
    { name: "revoked here", byHand: true, after: [{ id: "g1", resourceType: "render_pages", amount: 5, revokedAt: "2026-04-02" }] },
    { name: "gone from the list read again", byHand: false, after: [] },
  ])("a revoke reason of a grant $name is not asked about at sign-out", async ({ byHand, after }) => {
    bridge.handlers.admin_entitlement_grant_revoke = () => null;
    bridge.handlers.admin_user_grant_create = () => ({ id: "g2" });
    openUsers();
    fireEvent.click(await screen.findByRole("button", { name: /김설계/ }));
    const grants = await screen.findByRole("region", { name: "직접 지급 내역" });
    fireEvent.input(await within(grants).findByLabelText("회수 사유"), { target: { value: "중복 지급" } });
    bridge.handlers.admin_user_grants = () => ({ items: after });
    if (byHand) {
      fireEvent.click(within(grants).getByRole("button", { name: "회수" }));
      fireEvent.click(within(await confirmDialog()).getByRole("button", { name: "회수" }));
      await waitFor(() => expect(bridge.callsOf("admin_entitlement_grant_revoke")).toHaveLength(1));
      await within(grants).findByText(/revokedAt/);
      expect((within(grants).getByLabelText("회수 사유") as HTMLInputElement).value).toBe("");
    } else {
      // Another administrator revoked it; this one's grant reads the list again.
      const grant = screen.getByRole("form", { name: "직접 지급" });
      fireEvent.input(within(grant).getByLabelText("지급량"), { target: { value: "5" } });
      fireEvent.submit(grant);
      fireEvent.click(within(await confirmDialog()).getByRole("button", { name: "지급" }));
      await waitFor(() => expect(within(grants).queryByLabelText("회수 사유")).toBeNull());
    }
    await settled();
    const { question, signedOut } = await trySignOut(settled);
    expect(question).toBeNull();
    expect(signedOut).toBe(true);
  });

  it("shows a revoke's refusal on its own grant", async () => {
    bridge.handlers.admin_user_grants = () => ({
      items: [
        { id: "g1", resourceType: "render_pages", amount: 5 },
        { id: "g2", resourceType: "render_coins", amount: 9 },
      ],
    });
    bridge.handlers.admin_entitlement_grant_revoke = () => Promise.reject("회수 사유는 500자 이하로 입력해 주세요");
    openUsers();
    fireEvent.click(await screen.findByRole("button", { name: /김설계/ }));
    const grants = await screen.findByRole("region", { name: "직접 지급 내역" });
    await waitFor(() => expect(within(grants).getAllByRole("listitem")).toHaveLength(2));
    const [one, two] = within(grants).getAllByRole("listitem");
    fireEvent.click(within(one).getByRole("button", { name: "회수" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "회수" }));
    await waitFor(() => expect(within(one).getByLabelText("회수 사유").getAttribute("aria-invalid")).toBe("true"));
    expect(within(two).getByLabelText("회수 사유").getAttribute("aria-invalid")).not.toBe("true");
    expect(grants.textContent!.split("회수 사유는 500자 이하로 입력해 주세요")).toHaveLength(2);
  });

  it("searches, and sends a notification with the message only when the title is blank", async () => {
    bridge.handlers.admin_user_notification_send = () => null;
    render(<AdminScreen />);
    tab("사용자");
    await screen.findByRole("button", { name: /김설계/ });
    fireEvent.input(screen.getByLabelText("검색"), { target: { value: "kim" } });
    fireEvent.submit(screen.getByRole("form", { name: "사용자 검색" }));
    await waitFor(() => expect(bridge.callsOf("admin_users")[1]).toEqual({ limit: 40, offset: 0, search: "kim" }));
    fireEvent.click(await screen.findByRole("button", { name: /김설계/ }));
    const notice = await screen.findByRole("form", { name: "알림 보내기" });
    fireEvent.input(within(notice).getByLabelText("내용"), { target: { value: "점검 안내" } });
    fireEvent.submit(notice);
    await screen.findByText("알림을 보냈습니다.");
    expect(bridge.callsOf("admin_user_notification_send")).toEqual([{ userId: "u7", input: { message: "점검 안내" } }]);
  });
});
