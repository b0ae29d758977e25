import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { auth } from "../../state/auth";
import { settled } from "../../test/settle";
import { ConfirmHost, useUnsaved } from "../../components";
import { queryClient } from "../../ipc/query";
import AccountScreen from ".";

const signedOut = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
const signedIn = { loggedIn: true, id: "u1", email: "user@example.com", name: "사용자", role: null, avatarUrl: null };

const STILL = "data:image/jpeg;base64,/9j/";
let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.picture_page = () => STILL;
  bridge.handlers.auth_state = () => signedOut;
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  auth.value = signedOut;
});

// The screen as the signed-in user sees it, with the question host beside it.
async function showSignedIn() {
  auth.value = signedIn;
  render(
    <>
      <AccountScreen />
      <ConfirmHost />
    </>,
  );
  await screen.findByText("사용자 (user@example.com) 님으로 로그인했습니다.");
}

function loginForm() {
  return screen.getByRole("form", { name: "이메일로 로그인" });
}

describe("account screen", () => {
  it("checks the sign-in form before calling the core", async () => {
    render(<AccountScreen />);
    await screen.findByRole("form", { name: "이메일로 로그인" });
    fireEvent.submit(loginForm());
    expect(await screen.findByText("이메일을 입력해 주세요.")).toBeTruthy();
    expect(screen.getByText("비밀번호를 입력해 주세요.")).toBeTruthy();
    fireEvent.input(screen.getAllByLabelText("이메일")[0], { target: { value: "user@" } });
    await screen.findByText("이메일 주소 형식이 아닙니다.");
    expect(bridge.callsOf("auth_login")).toEqual([]);
  });

  it("signs in with what was typed and shows the core's error text as returned", async () => {
    bridge.handlers.auth_login = () => Promise.reject("로그인 실패 (HTTP 401): 비밀번호가 틀렸습니다");
    render(<AccountScreen />);
    await screen.findByRole("form", { name: "이메일로 로그인" });
    fireEvent.input(screen.getAllByLabelText("이메일")[0], { target: { value: "user@example.com" } });
    fireEvent.input(screen.getAllByLabelText("비밀번호")[0], { target: { value: "secret-1" } });
    fireEvent.click(screen.getByLabelText("로그인 상태 유지"));
    fireEvent.submit(loginForm());
    expect((await screen.findByRole("alert")).textContent).toBe("로그인 실패 (HTTP 401): 비밀번호가 틀렸습니다");
    expect(bridge.callsOf("auth_login")).toEqual([{ email: "user@example.com", password: "secret-1", remember: false }]);
  });

  it("follows the sign-in state event", async () => {
    render(<AccountScreen />);
    await screen.findByRole("form", { name: "이메일로 로그인" });
    bridge.emit("auth:state-changed", signedIn);
    expect(await screen.findByText("사용자 (user@example.com) 님으로 로그인했습니다.")).toBeTruthy();
    bridge.handlers.auth_logout = () => {
      bridge.emit("auth:state-changed", signedOut);
      return null;
    };
    fireEvent.click(screen.getByRole("button", { name: "로그아웃" }));
    await screen.findByRole("form", { name: "이메일로 로그인" });
  });

  it("asks before signing out drops work typed on another screen", async () => {
    bridge.handlers.auth_logout = () => null;
    auth.value = signedIn;
    // A draft on a screen behind the sign-in gate, which signing out closes.
    function Draft() {
      useUnsaved(true);
      return null;
    }
    render(
      <>
        <AccountScreen />
        <Draft />
        <ConfirmHost />
      </>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "로그아웃" }));
    fireEvent.click(await screen.findByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("auth_logout")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "로그아웃" }));
    fireEvent.click(await screen.findByRole("button", { name: "버리기" }));
    await waitFor(() => expect(bridge.callsOf("auth_logout")).toEqual([{}]));
  });

  it("asks for the verification code once the mail is sent", async () => {
    bridge.handlers.auth_signup_request = () => null;
    bridge.handlers.auth_signup_complete = () => null;
    render(<AccountScreen />);
    const form = await screen.findByRole("form", { name: "회원가입" });
    expect(screen.queryByLabelText("인증 코드")).toBeNull();
    const inputs = form.querySelectorAll("input");
    fireEvent.input(inputs[0], { target: { value: "홍길동" } });
    fireEvent.input(inputs[1], { target: { value: "new@example.com" } });
    fireEvent.input(inputs[2], { target: { value: "pw-12345" } });
    fireEvent.submit(form);
    fireEvent.input(await screen.findByLabelText("인증 코드"), { target: { value: "  123456 " } });
    fireEvent.submit(screen.getByRole("form", { name: "가입 완료" }));
    await waitFor(() => expect(bridge.callsOf("auth_signup_complete")).toEqual([{ verificationToken: "123456", remember: true }]));
    expect(bridge.callsOf("auth_signup_request")).toEqual([{ name: "홍길동", email: "new@example.com", password: "pw-12345" }]);
  });
});

describe("signed-in account tabs", () => {
  const notices = [
    { id: "n1", title: "크레딧 지급", body: "100 크레딧을 드렸습니다", createdAt: "2025-01-02T00:00:00.000Z", read: false },
    { id: "n2", title: "이벤트", body: "봄맞이 할인", createdAt: "2025-01-01T00:00:00.000Z", readAt: "2025-01-01T01:00:00.000Z" },
  ];
  const signedInView = async () => {
    bridge.handlers.auth_state = () => signedIn;
    bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com", createdAt: "2025-01-01T00:00:00.000Z" });
    bridge.handlers.account_settings = () => ({ notificationsEnabled: true, communityEmailEnabled: false });
    bridge.handlers.account_notifications = () => ({ items: notices });
    bridge.handlers.account_usage = (a) => ({ days: a.days, totalCredits: 42 });
    auth.value = signedIn;
    render(<AccountScreen />);
    await screen.findByText("사용자 (user@example.com) 님으로 로그인했습니다.");
  };
  const openTab = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

  it("shows the profile first, then each tab's own read", async () => {
    await signedInView();
    expect(await screen.findByText("user@example.com")).toBeTruthy();
    expect(screen.getByText("가입일")).toBeTruthy();
    openTab("사용량");
    await screen.findByText("42");
    expect(bridge.callsOf("account_usage")).toEqual([{ days: 7 }]);
    openTab("30일");
    await waitFor(() => expect(bridge.callsOf("account_usage")).toEqual([{ days: 7 }, { days: 30 }]));
  });

  it("sends only the switch that changed and takes it back when the core refuses", async () => {
    await signedInView();
    openTab("알림 설정");
    const mail = (await screen.findByLabelText("커뮤니티 이메일 수신")) as HTMLInputElement;
    expect(mail.checked).toBe(false);
    expect((screen.getByLabelText("알림 받기") as HTMLInputElement).checked).toBe(true);
    bridge.handlers.account_settings_update = () => ({ notificationsEnabled: true, communityEmailEnabled: true });
    fireEvent.click(mail);
    await screen.findByText("저장했습니다.");
    expect(bridge.callsOf("account_settings_update")).toEqual([{ communityEmailEnabled: true }]);
    bridge.handlers.account_settings_update = () => Promise.reject("알림 설정 저장 실패 (HTTP 500)");
    fireEvent.click(screen.getByLabelText("알림 받기"));
    expect((await screen.findByRole("alert")).textContent).toBe("알림 설정 저장 실패 (HTTP 500)");
    expect((screen.getByLabelText("알림 받기") as HTMLInputElement).checked).toBe(true);
    expect(bridge.callsOf("account_settings_update")[1]).toEqual({ notificationsEnabled: false });
  });

  it("marks one notice and then all as read", async () => {
    await signedInView();
    openTab("혜택 알림");
    await screen.findByText("크레딧 지급");
    expect(screen.getByText("혜택 알림 (읽지 않음 1)")).toBeTruthy();
    bridge.handlers.account_notification_read = () => null;
    fireEvent.click(screen.getByRole("button", { name: "읽음" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "읽음" })).toBeNull());
    expect(bridge.callsOf("account_notification_read")).toEqual([{ id: "n1" }]);
    expect((screen.getByRole("button", { name: "모두 읽음" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("draws a long usage table 200 rows at a time", async () => {
    await signedInView();
    const daily = Array.from({ length: 500 }, (_, i) => ({ day: `d${i}`, credits: i }));
    bridge.handlers.account_usage = (a) => ({ days: a.days, daily });
    openTab("사용량");
    const table = await screen.findByRole("table");
    const rows = () => table.querySelectorAll("tbody tr").length;
    expect(rows()).toBe(200);
    expect(screen.getByText("전체 500행 중 200행만 표시했습니다. 나머지 300행")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "200행 더 보기" }));
    expect(rows()).toBe(400);
  });

  it("shows a failed read as the core's text", async () => {
    await signedInView();
    bridge.handlers.account_friends = () => Promise.reject("요청 실패 (HTTP 500)");
    openTab("친구");
    expect((await screen.findByRole("alert")).textContent).toBe("요청 실패 (HTTP 500)");
  });
});

describe("profile name and picture", () => {
  const profile = { id: "u1", name: "사용자", email: "user@example.com", avatarUrl: null as string | null };
  const open = async () => {
    bridge.handlers.auth_state = () => signedIn;
    bridge.handlers.account_profile = () => ({ ...profile });
    auth.value = signedIn;
    render(<AccountScreen />);
    await screen.findByText("사용자 (user@example.com) 님으로 로그인했습니다.");
    return (await screen.findByLabelText("이름")) as HTMLInputElement;
  };

  it("renames through the core and follows its state event; a refusal shows as the core's text", async () => {
    const field = await open();
    expect(field.value).toBe("사용자");
    const button = screen.getByRole("button", { name: "이름 변경" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true); // nothing changed yet
    bridge.handlers.account_name_update = () => Promise.reject("닉네임은 2자 이상 100자 이하로 입력해 주세요.");
    fireEvent.input(field, { target: { value: " 김 " } });
    fireEvent.click(button);
    expect((await screen.findByRole("alert")).textContent).toBe("닉네임은 2자 이상 100자 이하로 입력해 주세요.");

    bridge.handlers.account_name_update = (a) => {
      bridge.emit("auth:state-changed", { ...signedIn, name: String(a.name).trim() });
      return null; // an empty answer is success too
    };
    fireEvent.input(field, { target: { value: "  김철수  " } });
    fireEvent.click(button);
    await screen.findByText("이름을 변경했습니다.");
    expect(bridge.callsOf("account_name_update")[1]).toEqual({ name: "  김철수  " });
    expect(field.value).toBe("김철수");
    expect(screen.getByText("김철수 (user@example.com) 님으로 로그인했습니다.")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each(["\uFEFFdata:image/png;base64,iVBORw0KGgo=", "https://cdn.example.com/a.jpg", "http://cdn.example.com/a.jpg"])(
    "draws no picture the core's rule leaves out: %j",
    async (url) => {
      profile.avatarUrl = url;
      try {
        await open();
        await waitFor(() => expect(bridge.callsOf("account_profile").length).toBeGreaterThan(0));
        await settled();
        expect(screen.getByRole("img", { name: "프로필 사진" }).tagName).toBe("SPAN");
      } finally {
        profile.avatarUrl = null;
      }
    },
  );

  it("sends a picked picture as a data URL, previews the returned address and removes it", async () => {
    await open();
    expect(screen.queryByRole("img", { name: "프로필 사진" })?.tagName).toBe("SPAN");
    expect((screen.getByRole("button", { name: "사진 삭제" }) as HTMLButtonElement).disabled).toBe(true);
    bridge.handlers.account_avatar_update = (a) =>
      a.imageDataUrl ? { ...profile, avatarUrl: "vqpic:0123456789abcdef0123456789abcdef" } : { ...profile, avatarUrl: null };
    const file = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "me.png", { type: "image/png" });
    fireEvent.change(screen.getByTestId("avatar-file"), { target: { files: [file] } });
    await screen.findByText("사진을 변경했습니다.");
    expect(bridge.callsOf("account_avatar_update")).toEqual([{ imageDataUrl: "data:image/png;base64,iVBORw==" }]);
    await waitFor(() => expect((screen.getByRole("img", { name: "프로필 사진" }) as HTMLImageElement).src).toBe(STILL));

    fireEvent.click(screen.getByRole("button", { name: "사진 삭제" }));
    await screen.findByText("사진을 삭제했습니다.");
    expect(bridge.callsOf("account_avatar_update")[1]).toEqual({});
    expect(screen.getByRole("img", { name: "프로필 사진" }).tagName).toBe("SPAN");

    bridge.handlers.account_avatar_update = () => Promise.reject("이미지를 읽을 수 없습니다 — PNG/JPEG 파일을 사용해 주세요");
    fireEvent.change(screen.getByTestId("avatar-file"), { target: { files: [file] } });
    expect((await screen.findByRole("alert")).textContent).toBe("이미지를 읽을 수 없습니다 — PNG/JPEG 파일을 사용해 주세요");
  });
});

describe("what is typed in the account tabs", () => {
  const open = async () => {
    bridge.handlers.auth_state = () => signedIn;
    bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com", avatarUrl: null });
    bridge.handlers.credits_balance = () => ({ credits: 1200 });
    await showSignedIn();
    return (await screen.findByLabelText("이름")) as HTMLInputElement;
  };
  const file = () => new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "me.png", { type: "image/png" });

  it("keeps a typed name when a picture change reads the profile again, and text typed while a send is on its way", async () => {
    const field = await open();
    fireEvent.input(field, { target: { value: "김철수" } });
    // The core answers null for a reply without a body: the profile is read again.
    const picture = deferred<unknown>();
    bridge.handlers.account_avatar_update = () => picture.promise;
    bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com", avatarUrl: "vqpic:0123456789abcdef0123456789abcdef" });
    fireEvent.change(screen.getByTestId("avatar-file"), { target: { files: [file()] } });
    await waitFor(() => expect(bridge.callsOf("account_avatar_update")).toHaveLength(1));
    picture.resolve(null);
    await screen.findByText("사진을 변경했습니다.");
    await waitFor(() => expect((screen.getByRole("img", { name: "프로필 사진" }) as HTMLImageElement).src).toBe(STILL));
    expect(field.value).toBe("김철수");

    const renamed = deferred<unknown>();
    bridge.handlers.account_name_update = () => renamed.promise;
    fireEvent.click(screen.getByRole("button", { name: "이름 변경" }));
    fireEvent.input(field, { target: { value: "김철수 님" } });
    renamed.resolve({ name: "김철수" });
    await screen.findByText("이름을 변경했습니다.");
    expect(field.value).toBe("김철수 님");

    fireEvent.click(screen.getByRole("button", { name: "크레딧" }));
    fireEvent.click(await screen.findByRole("button", { name: "버리기" }));
    const code = (await screen.findByLabelText("쿠폰 코드")) as HTMLInputElement;
    const redeemed = deferred<unknown>();
    bridge.handlers.credits_redeem_coupon = () => redeemed.promise;
    fireEvent.input(code, { target: { value: "WELCOME-1" } });
    fireEvent.click(screen.getByRole("button", { name: "쿠폰 등록" }));
    fireEvent.input(code, { target: { value: "WELCOME-2" } });
    redeemed.resolve({ granted: 100 });
    await screen.findByText("쿠폰을 등록했습니다.");
    expect(code.value).toBe("WELCOME-2");
    expect(bridge.callsOf("credits_redeem_coupon")).toEqual([{ code: "WELCOME-1" }]);
  });

  it("asks before a tab switch drops a typed name or coupon code, or a picture on its way", async () => {
    const field = await open();
    const tabs = () => within(screen.getByRole("group", { name: "계정 보기" }));
    const pressed = () => tabs().getByRole("button", { pressed: true }).textContent;
    const stayOnSwitch = async () => {
      fireEvent.click(tabs().getByRole("button", { name: "크레딧" }));
      fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "취소" }));
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(pressed()).toBe("프로필");
    };
    fireEvent.input(field, { target: { value: "김철수" } });
    await stayOnSwitch();
    expect((screen.getByLabelText("이름") as HTMLInputElement).value).toBe("김철수");

    // Sent but not yet answered: still the user's work.
    fireEvent.input(field, { target: { value: "사용자" } });
    const picture = deferred<unknown>();
    bridge.handlers.account_avatar_update = () => picture.promise;
    fireEvent.change(screen.getByTestId("avatar-file"), { target: { files: [file()] } });
    await waitFor(() => expect(bridge.callsOf("account_avatar_update")).toHaveLength(1));
    await stayOnSwitch();
    picture.resolve({ avatarUrl: "vqpic:0123456789abcdef0123456789abcdef" });
    await screen.findByText("사진을 변경했습니다.");

    fireEvent.click(tabs().getByRole("button", { name: "크레딧" }));
    fireEvent.input(await screen.findByLabelText("쿠폰 코드"), { target: { value: "WELCOME-1" } });
    fireEvent.click(tabs().getByRole("button", { name: "구독" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(pressed()).toBe("구독"));
  });
});

describe("a read again answered after a change", () => {
  const profile = { id: "u1", name: "사용자", email: "user@example.com" };
  const notices = [{ id: "n1", title: "크레딧 지급", body: "100 크레딧", read: false }];
  it.each([
    {
      tab: "프로필",
      read: "account_profile",
      old: { ...profile },
      now: { ...profile, name: "김철수" },
      change: () => {
        bridge.handlers.account_name_update = () => ({ name: "김철수" });
        fireEvent.input(screen.getByLabelText("이름"), { target: { value: "김철수" } });
        fireEvent.click(screen.getByRole("button", { name: "이름 변경" }));
      },
      changed: () => (screen.getByLabelText("이름") as HTMLInputElement).value === "김철수" && !!screen.queryByText("김철수", { selector: "dd" }),
    },
    {
      tab: "알림 설정",
      read: "account_settings",
      old: { notificationsEnabled: true, communityEmailEnabled: false },
      now: { notificationsEnabled: true, communityEmailEnabled: true },
      change: () => {
        bridge.handlers.account_settings_update = () => ({ communityEmailEnabled: true });
        fireEvent.click(screen.getByLabelText("커뮤니티 이메일 수신"));
      },
      changed: () => (screen.getByLabelText("커뮤니티 이메일 수신") as HTMLInputElement).checked,
    },
    {
      tab: "혜택 알림",
      read: "account_notifications",
      old: { items: notices },
      now: { items: notices.map((n) => ({ ...n, read: true })) },
      change: () => {
        bridge.handlers.account_notification_read = () => null;
        fireEvent.click(screen.getByRole("button", { name: "읽음" }));
      },
      changed: () => !screen.queryByRole("button", { name: "읽음" }),
    },
  ])("never puts back on $tab what a change made while the read was on its way", async ({ tab, read, old, now, change, changed }) => {
    bridge.handlers.auth_state = () => signedIn;
    bridge.handlers.account_profile = () => profile;
    bridge.handlers.account_settings = () => ({ notificationsEnabled: true, communityEmailEnabled: false });
    bridge.handlers.account_notifications = () => ({ items: notices });
    auth.value = signedIn;
    render(<AccountScreen />);
    await screen.findByLabelText("이름");
    fireEvent.click(within(screen.getByRole("group", { name: "계정 보기" })).getByRole("button", { name: tab }));
    await waitFor(() => expect(bridge.callsOf(read)).toHaveLength(1));
    await screen.findByText(tab === "혜택 알림" ? "크레딧 지급" : tab === "프로필" ? "user@example.com" : "커뮤니티 이메일 수신");
    // The read asked before the change answers late, as it was; one asked after finds the change.
    const late = deferred<unknown>();
    bridge.handlers[read] = () => {
      bridge.handlers[read] = () => now;
      return late.promise;
    };
    fireEvent.click(within(screen.getByRole("region", { name: tab })).getByRole("button", { name: "새로 고침" }));
    change();
    await waitFor(() => expect(changed()).toBe(true));
    late.resolve(old);
    await settled();
    expect(changed()).toBe(true);
  });
});

describe("a refresh on its way when a change is answered", () => {
  it("is asked again after the change, not dropped", async () => {
    const unread = { id: "n1", title: "크레딧 지급", body: "100 크레딧", read: false };
    const since = { id: "n2", title: "봄맞이 할인", body: "새 소식", read: false };
    bridge.handlers.auth_state = () => signedIn;
    bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com" });
    bridge.handlers.account_notifications = () => ({ items: [unread] });
    bridge.handlers.account_notification_read = () => null;
    await showSignedIn();
    fireEvent.click(within(screen.getByRole("group", { name: "계정 보기" })).getByRole("button", { name: "혜택 알림" }));
    await screen.findByText("크레딧 지급");
    // The back end as it is once the notice is read; the refresh asked before tells it as it was.
    const before = deferred<unknown>();
    bridge.handlers.account_notifications = () => {
      bridge.handlers.account_notifications = () => ({ items: [{ ...unread, read: true }, since] });
      return before.promise;
    };
    fireEvent.click(within(screen.getByRole("region", { name: "혜택 알림" })).getByRole("button", { name: "새로 고침" }));
    fireEvent.click(screen.getByRole("button", { name: "읽음" }));
    await waitFor(() => expect(bridge.callsOf("account_notification_read")).toHaveLength(1));
    before.resolve({ items: [unread, since] });
    await settled();
    expect(screen.getByText("봄맞이 할인")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "읽음" })).toHaveLength(1);
  });
});

describe("a change answered after another account signed in", () => {
  it("never shows on the next account's profile", async () => {
    bridge.handlers.auth_state = () => signedIn;
    bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com" });
    const renamed = deferred<unknown>();
    bridge.handlers.account_name_update = () => renamed.promise;
    await showSignedIn();
    fireEvent.input(await screen.findByLabelText("이름"), { target: { value: "김철수" } });
    fireEvent.click(screen.getByRole("button", { name: "이름 변경" }));
    await waitFor(() => expect(bridge.callsOf("account_name_update")).toHaveLength(1));
    bridge.handlers.account_profile = () => ({ id: "u2", name: "이영희", email: "lee@example.com" });
    act(() => void (auth.value = signedOut));
    act(() => void (auth.value = { ...signedIn, id: "u2", name: "이영희", email: "lee@example.com" }));
    await screen.findByText("lee@example.com");
    renamed.resolve({ name: "김철수" });
    await settled();
    expect(screen.getByText("이영희", { selector: "dd" })).toBeTruthy();
    expect(screen.queryByText("김철수", { selector: "dd" })).toBeNull();
  });
});

describe("a picture read under one account", () => {
  it("is never sent once its user signed out and another signed in", async () => {
    bridge.handlers.auth_state = () => auth.value;
    bridge.handlers.account_profile = () => ({ id: auth.value?.id, name: auth.value?.name, email: auth.value?.email });
    bridge.handlers.account_avatar_update = () => ({ avatarUrl: null });
    // The file is still being read when the account changes.
    const reads: (() => void)[] = [];
    const read = FileReader.prototype.readAsDataURL;
    const held = vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader, blob: Blob) {
      reads.push(() => read.call(this, blob));
    });
    try {
      await showSignedIn();
      const file = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "me.png", { type: "image/png" });
      fireEvent.change(await screen.findByTestId("avatar-file"), { target: { files: [file] } });
      await waitFor(() => expect(reads).toHaveLength(1));
      act(() => void (auth.value = signedOut));
      act(() => void (auth.value = { ...signedIn, id: "u2", name: "이영희", email: "lee@example.com" }));
      reads[0]();
      await settled();
      expect(bridge.callsOf("account_avatar_update")).toEqual([]);
    } finally {
      held.mockRestore();
    }
  });
});

describe("credits, checkout and subscription", () => {
  const open = async () => {
    bridge.handlers.auth_state = () => signedIn;
    bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com" });
    bridge.handlers.credits_balance = () => ({
      credits: 1200,
      subscriptionCredits: 1000,
      purchasedCredits: 150,
      contributionCredits: 50,
      legacyCredits: 7,
    });
    await showSignedIn();
    fireEvent.click(screen.getByRole("button", { name: "크레딧" }));
    await screen.findByText("1,200");
  };

  it("shows the five balances and redeems a coupon; an empty refusal reads as refused", async () => {
    await open();
    for (const [label, value] of [["총", "1,200"], ["구독", "1,000"], ["구매", "150"], ["기여", "50"], ["기존 잔액", "7"]]) {
      const term = screen.getByText(label, { selector: "dt" });
      expect(term.nextElementSibling?.textContent).toBe(value);
    }
    bridge.handlers.credits_redeem_coupon = () => Promise.reject("");
    fireEvent.input(screen.getByLabelText("쿠폰 코드"), { target: { value: " WELCOME-1 " } });
    fireEvent.click(screen.getByRole("button", { name: "쿠폰 등록" }));
    expect((await screen.findByRole("alert")).textContent).toBe("요청이 거절되었습니다");
    bridge.handlers.credits_redeem_coupon = () => ({ granted: 100 });
    fireEvent.click(screen.getByRole("button", { name: "쿠폰 등록" }));
    await screen.findByText("쿠폰을 등록했습니다.");
    expect(bridge.callsOf("credits_redeem_coupon")).toEqual([{ code: " WELCOME-1 " }, { code: " WELCOME-1 " }]);
    await waitFor(() => expect(bridge.callsOf("credits_balance").length).toBe(2));
  });

  it("opens checkout pages with the page's locale and the web pages", async () => {
    await open();
    bridge.handlers.account_open_render_topup_checkout = () => ({ checkoutUrl: "https://x.lemonsqueezy.com/c" });
    bridge.handlers.account_open_subscription_checkout = () => ({ checkoutUrl: "https://x.lemonsqueezy.com/s" });
    bridge.handlers.account_open_pricing = () => null;
    bridge.handlers.account_open_legal = () => null;
    fireEvent.click(screen.getByRole("button", { name: "렌더 2,000장 충전하기" }));
    await screen.findByText("브라우저에서 결제를 마친 뒤 새로 고침을 눌러 주세요");
    fireEvent.click(screen.getByRole("button", { name: "스튜디오 구독하기" }));
    await waitFor(() => expect(bridge.callsOf("account_open_subscription_checkout")).toEqual([{ tier: "studio", locale: "ko" }]));
    expect(bridge.callsOf("account_open_render_topup_checkout")).toEqual([{ packageId: "render-credits-2000", locale: "ko" }]);
    fireEvent.click(screen.getByRole("button", { name: "요금제 보기" }));
    await waitFor(() => expect(bridge.callsOf("account_open_pricing")).toEqual([{}]));
    await waitFor(() => expect((screen.getByRole("button", { name: "이용약관" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "이용약관" }));
    await waitFor(() => expect(bridge.callsOf("account_open_legal")).toEqual([{}]));
  });

  it("cancels the subscription only after the confirmation", async () => {
    await open();
    bridge.handlers.account_subscription = () => ({ tier: "studio", status: "active" });
    bridge.handlers.account_cancel_subscription = () => ({ cancelAtPeriodEnd: true });
    fireEvent.click(screen.getByRole("button", { name: "구독" }));
    fireEvent.click(await screen.findByRole("button", { name: "구독 해지" }));
    expect(await screen.findByText("현재 결제 기간이 끝나면 해지됩니다")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "취소" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("account_cancel_subscription")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "구독 해지" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "해지" }));
    await waitFor(() => expect(bridge.callsOf("account_cancel_subscription")).toEqual([{}]));
    await waitFor(() => expect(bridge.callsOf("account_subscription").length).toBe(2));
  });
});

// A change of the account as a user lives it: pressed twice or after a
// round trip through another tab, and a sign-out with the sign-in forms.
const tab = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("an account change on its way", () => {
  beforeEach(() => {
    bridge.handlers.auth_state = () => auth.value;
    bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com" });
    bridge.handlers.credits_balance = () => ({ credits: 1200 });
    bridge.handlers.account_subscription = () => ({ tier: "studio", status: "active" });
  });

  it.each([
    {
      what: "a coupon",
      command: "credits_redeem_coupon",
      typed: true,
      tab: "크레딧",
      press: async () => {
        fireEvent.input(await screen.findByLabelText("쿠폰 코드"), { target: { value: "WELCOME-1" } });
        fireEvent.click(button("쿠폰 등록"));
        fireEvent.click(button("쿠폰 등록"));
      },
      again: () => {
        // The code is typed again: the button stays off while the first is on its way.
        fireEvent.input(screen.getByLabelText("쿠폰 코드"), { target: { value: "WELCOME-1" } });
        return button("쿠폰 등록");
      },
    },
    {
      what: "a checkout",
      command: "account_open_render_topup_checkout",
      typed: false,
      tab: "크레딧",
      press: async () => {
        const b = await screen.findByRole("button", { name: "렌더 500장 충전하기" });
        fireEvent.click(b);
        fireEvent.click(b);
      },
      again: () => button("렌더 500장 충전하기"),
    },
    {
      what: "a subscription cancel",
      command: "account_cancel_subscription",
      typed: false,
      tab: "구독",
      press: async () => {
        fireEvent.click(await screen.findByRole("button", { name: "구독 해지" }));
        fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "해지" }));
      },
      again: () => button("구독 해지"),
    },
  ])("$what is sent once, pressed twice or again after a round trip through another tab", async ({ command, tab: where, typed, press, again }) => {
    const answer = deferred<unknown>();
    bridge.handlers[command] = () => answer.promise;
    await showSignedIn();
    tab(where);
    await press();
    await waitFor(() => expect(bridge.callsOf(command)).toHaveLength(1));
    tab("프로필");
    // A code typed and not yet redeemed is asked about.
    if (typed) fireEvent.click(within(await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).getByRole("button", { name: "버리기" }));
    await screen.findByRole("form", { name: "이름 변경" });
    tab(where);
    const b = await waitFor(again);
    expect(b.disabled).toBe(true);
    fireEvent.click(b);
    answer.resolve({ granted: 100 });
    await settled();
    expect(bridge.callsOf(command)).toHaveLength(1);
  });
});

describe("signing out", () => {
  beforeEach(() => {
    bridge.handlers.auth_state = () => auth.value;
  });

  it("leaves the sign-in form empty, keeps no password in the page, and one press of 로그인 signs nobody in", async () => {
    bridge.handlers.auth_login = () => {
      bridge.emit("auth:state-changed", signedIn);
      return null;
    };
    bridge.handlers.auth_logout = () => {
      bridge.emit("auth:state-changed", signedOut);
      return null;
    };
    auth.value = signedOut;
    render(<AccountScreen />);
    const email = () => screen.getAllByLabelText("이메일")[0] as HTMLInputElement;
    const password = () => screen.getAllByLabelText("비밀번호")[0] as HTMLInputElement;
    fireEvent.input(await waitFor(email), { target: { value: "user@example.com" } });
    fireEvent.input(password(), { target: { value: "secret-1" } });
    fireEvent.submit(screen.getByRole("form", { name: "이메일로 로그인" }));
    await screen.findByText("사용자 (user@example.com) 님으로 로그인했습니다.");
    await settled();
    const kept = JSON.stringify(queryClient.getMutationCache().getAll().map((m) => m.state.variables) ?? []);
    expect(kept).not.toContain("secret-1");
    fireEvent.click(button("로그아웃"));
    await screen.findByRole("form", { name: "이메일로 로그인" });
    expect([email().value, password().value]).toEqual(["", ""]);
    fireEvent.submit(screen.getByRole("form", { name: "이메일로 로그인" }));
    await settled();
    expect(bridge.callsOf("auth_login")).toHaveLength(1);
    expect(JSON.stringify(queryClient.getMutationCache().getAll().map((m) => m.state.variables))).not.toContain("secret-1");
  });

  it("a refused sign-in keeps the address but not the password", async () => {
    bridge.handlers.auth_login = () => Promise.reject("로그인 실패 (HTTP 401): 비밀번호가 틀렸습니다");
    auth.value = signedOut;
    render(<AccountScreen />);
    const form = await screen.findByRole("form", { name: "이메일로 로그인" });
    fireEvent.input(within(form).getByLabelText("이메일"), { target: { value: "user@example.com" } });
    fireEvent.input(within(form).getByLabelText("비밀번호"), { target: { value: "secret-1" } });
    fireEvent.submit(form);
    expect((await screen.findByRole("alert")).textContent).toBe("로그인 실패 (HTTP 401): 비밀번호가 틀렸습니다");
    expect((within(form).getByLabelText("이메일") as HTMLInputElement).value).toBe("user@example.com");
    expect((within(form).getByLabelText("비밀번호") as HTMLInputElement).value).toBe("");
    expect(JSON.stringify(queryClient.getMutationCache().getAll().map((m) => m.state.variables))).not.toContain("secret-1");
  });
});

describe("the profile's changes", () => {
  const open = async () => {
    bridge.handlers.auth_state = () => signedIn;
    bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com", avatarUrl: null });
    bridge.handlers.credits_balance = () => ({ credits: 1200 });
    await showSignedIn();
    return (await screen.findByLabelText("이름")) as HTMLInputElement;
  };
  const tab = (name: string) => fireEvent.click(within(screen.getByRole("group", { name: "계정 보기" })).getByRole("button", { name }));

  it("send a new name while a picture is still on its way", async () => {
    const field = await open();
    const picture = deferred<unknown>();
    bridge.handlers.account_avatar_update = () => picture.promise;
    bridge.handlers.account_name_update = () => ({ name: "김철수" });
    const file = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "me.png", { type: "image/png" });
    fireEvent.change(screen.getByTestId("avatar-file"), { target: { files: [file] } });
    await waitFor(() => expect(bridge.callsOf("account_avatar_update")).toHaveLength(1));
    fireEvent.input(field, { target: { value: "김철수" } });
    fireEvent.submit(screen.getByRole("form", { name: "이름 변경" }));
    await waitFor(() => expect(bridge.callsOf("account_name_update")).toEqual([{ name: "김철수" }]));
    picture.resolve({ avatarUrl: null });
    await settled();
  });

  it.each([
    {
      what: "a refused name",
      refuse: () => {
        bridge.handlers.account_name_update = () => Promise.reject("이름을 바꿀 수 없습니다");
        fireEvent.input(screen.getByLabelText("이름"), { target: { value: "김" } });
        fireEvent.submit(screen.getByRole("form", { name: "이름 변경" }));
      },
      text: "이름을 바꿀 수 없습니다",
      back: "프로필",
      typed: true,
    },
    {
      what: "a refused switch",
      refuse: async () => {
        bridge.handlers.account_settings = () => ({ notificationsEnabled: true });
        bridge.handlers.account_settings_update = () => Promise.reject("알림 설정 저장 실패 (HTTP 500)");
        tab("알림 설정");
        fireEvent.click(await screen.findByLabelText("알림 받기"));
      },
      text: "알림 설정 저장 실패 (HTTP 500)",
      back: "알림 설정",
    },
    {
      what: "a refused notice mark",
      refuse: async () => {
        bridge.handlers.account_notifications = () => ({ items: [{ id: "n1", title: "크레딧 지급", read: false }] });
        bridge.handlers.account_notification_read = () => Promise.reject("알림을 찾을 수 없습니다");
        tab("혜택 알림");
        fireEvent.click(await screen.findByRole("button", { name: "읽음" }));
      },
      text: "알림을 찾을 수 없습니다",
      back: "혜택 알림",
    },
  ])("keep $what shown when the tab is shown again", async ({ refuse, text, back, typed }) => {
    await open();
    await refuse();
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    bridge.handlers.account_friends = () => [];
    tab("친구");
    // What was typed is asked about first.
    if (typed) fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "버리기" }));
    await waitFor(() => expect(screen.queryByText(text)).toBeNull());
    tab(back);
    expect((await screen.findByText(text)).getAttribute("role")).toBe("alert");
  });
});
