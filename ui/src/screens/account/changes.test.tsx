// The account's changes as a user lives them: a press twice or after a
// round trip through another tab, and a sign-out with the sign-in forms
// and their password.
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ConfirmHost } from "../../components";
import { queryClient } from "../../ipc/query";
import { auth } from "../../state/auth";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import AccountScreen from ".";

const signedOut = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
const signedIn = { loggedIn: true, id: "u1", email: "user@example.com", name: "사용자", role: null, avatarUrl: null };

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.auth_state = () => auth.value;
  bridge.handlers.account_profile = () => ({ id: "u1", name: "사용자", email: "user@example.com" });
  bridge.handlers.credits_balance = () => ({ credits: 1200 });
  bridge.handlers.account_subscription = () => ({ tier: "studio", status: "active" });
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  auth.value = signedOut;
});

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
const tab = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("an account change on its way", () => {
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
