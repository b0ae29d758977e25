import { clear, field, h } from "./dom";
import { errorText, invoke, listen } from "./ipc";

interface AuthState {
  loggedIn: boolean;
  id: string | null;
  email: string | null;
  name: string | null;
  role: string | null;
  avatarUrl: string | null;
}

// Sign-in, sign-up (with e-mail verification) and Google sign-in.
export function authPanel(): HTMLElement {
  const root = h("section", { class: "panel" }, h("h2", {}, "계정"));
  const body = h("div");
  const status = h("p", { class: "status", role: "status" });
  root.append(body, status);

  const busy = async (what: () => Promise<unknown>) => {
    status.textContent = "처리 중…";
    status.classList.remove("error");
    try {
      await what();
      status.textContent = "";
    } catch (e) {
      status.textContent = errorText(e);
      status.classList.add("error");
    }
  };

  const render = (state: AuthState | null) => {
    clear(body);
    if (state?.loggedIn) {
      body.append(
        h("p", {}, `${state.name ?? ""} (${state.email ?? ""}) 님으로 로그인했습니다.`),
        h("button", { onclick: () => busy(() => invoke("auth_logout")) }, "로그아웃"),
      );
      return;
    }
    const email = h("input", { type: "email", autocomplete: "username", required: true });
    const password = h("input", { type: "password", autocomplete: "current-password", required: true });
    const remember = h("input", { type: "checkbox", checked: true });
    const login = h("form", { class: "form", onsubmit: (ev: Event) => {
      ev.preventDefault();
      void busy(() => invoke("auth_login", { email: email.value, password: password.value, remember: remember.checked }));
    } },
      h("h3", {}, "이메일로 로그인"),
      field("이메일", email), field("비밀번호", password),
      h("label", { class: "check" }, remember, "로그인 상태 유지"),
      h("button", { type: "submit" }, "로그인"),
      h("button", { type: "button", class: "secondary", onclick: () =>
        busy(() => invoke("auth_google_login", { remember: remember.checked })) }, "Google 계정으로 로그인"));

    const name = h("input", { type: "text", autocomplete: "name", required: true });
    const newEmail = h("input", { type: "email", autocomplete: "email", required: true });
    const newPassword = h("input", { type: "password", autocomplete: "new-password", required: true });
    const token = h("input", { type: "text", required: true });
    const complete = h("form", { class: "form hidden", onsubmit: (ev: Event) => {
      ev.preventDefault();
      void busy(() => invoke("auth_signup_complete", { verificationToken: token.value.trim(), remember: remember.checked }));
    } },
      h("p", {}, "이메일로 받은 인증 코드를 입력해 주세요."),
      field("인증 코드", token),
      h("button", { type: "submit" }, "가입 완료"));
    const signup = h("form", { class: "form", onsubmit: (ev: Event) => {
      ev.preventDefault();
      void busy(async () => {
        await invoke("auth_signup_request", { name: name.value, email: newEmail.value, password: newPassword.value });
        complete.classList.remove("hidden");
      });
    } },
      h("h3", {}, "회원가입"),
      field("이름", name), field("이메일", newEmail), field("비밀번호", newPassword),
      h("button", { type: "submit" }, "인증 메일 받기"));
    body.append(h("div", { class: "columns" }, login, h("div", {}, signup, complete)));
  };

  render(null);
  void listen<AuthState>("auth:state-changed", (e) => render(e.payload)).catch(() => undefined);
  invoke<AuthState>("auth_state").then(render, (e) => {
    status.textContent = errorText(e);
    status.classList.add("error");
  });
  return root;
}
