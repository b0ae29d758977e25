import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { installBridge, type FakeBridge } from "../../test/fake-bridge";
import { auth } from "../../state/auth";
import AccountScreen from ".";

const signedOut = { loggedIn: false, id: null, email: null, name: null, role: null, avatarUrl: null };
const signedIn = { loggedIn: true, id: "u1", email: "user@example.com", name: "사용자", role: null, avatarUrl: null };

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.auth_state = () => signedOut;
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  auth.value = signedOut;
});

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
