// Sign-in, sign-up with e-mail verification, Google sign-in and sign-out;
// once signed in, the account's own tabs.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, CheckboxField, ErrorLine, StatusLine, TextField, guardUnsaved, rules, useForm } from "../../components";
import { useChange } from "../../ipc/query";
import { auth, authError, startAuth } from "../../state/auth";
import { AccountTabs } from "./tabs";
import "./account.css";

export default function AccountScreen() {
  startAuth();
  const remember = useSignal(true);
  const codeSent = useSignal(false);
  const login = useForm({
    email: { rules: [rules.required("이메일을 입력해 주세요."), rules.email()] },
    password: { rules: [rules.required("비밀번호를 입력해 주세요.")] },
  });
  const signup = useForm({
    name: { rules: [rules.required("이름을 입력해 주세요.")] },
    email: { rules: [rules.required("이메일을 입력해 주세요."), rules.email()] },
    password: { rules: [rules.required("비밀번호를 입력해 주세요.")] },
  });
  const code = useForm({ token: { rules: [rules.required("인증 코드를 입력해 주세요.")] } });
  // The sign-in changes of the screen, one at a time: the newest one's state
  // goes to one status line. The account they bring is heard as
  // "auth:state-changed". Their variables hold a password: forgotten when
  // the call ends, and so is the password field.
  const op = useChange({
    item: ["account", "sign-in"],
    secret: true,
    run: ({ name, args = {} }: { name: string; args?: Record<string, unknown> }, core) => core.invoke<unknown>(name, args),
  });
  const run = (name: string, args?: Record<string, unknown>) =>
    op.mutateAsync({ name, args }).then(
      () => true,
      () => false,
    );

  const state = auth.value;
  // Another account, or none: the forms hold nothing of the one before.
  const who = state?.loggedIn ? state.id : null;
  useEffect(() => {
    login.reset();
    signup.reset();
    code.reset();
    codeSent.value = false;
  }, [who]);
  if (state === undefined) return <StatusLine text={authError.value || "로그인 상태를 확인하는 중…"} />;

  const status = (
    <>
      {op.isPending ? <StatusLine text="처리 중…" /> : null}
      <ErrorLine failure={op} />
    </>
  );

  if (state.loggedIn) {
    return (
      <div class="stack">
        <p>
          {state.name ?? ""} ({state.email ?? ""}) 님으로 로그인했습니다.
        </p>
        <div class="row">
          {/* Signing out closes the screens behind the sign-in gate, and their drafts with them. */}
          <Button busy={op.isPending} onClick={() => void guardUnsaved(() => run("auth_logout"))}>
            로그아웃
          </Button>
        </div>
        {status}
        <AccountTabs />
      </div>
    );
  }

  const onLogin = (e: Event) => {
    e.preventDefault();
    if (!login.validate()) return;
    const v = login.values();
    void run("auth_login", { email: v.email, password: v.password, remember: remember.value }).finally(
      () => (login.fields.password.value.value = ""),
    );
  };
  const onSignup = (e: Event) => {
    e.preventDefault();
    if (!signup.validate()) return;
    const v = signup.values();
    void run("auth_signup_request", { name: v.name, email: v.email, password: v.password }).then((sent) => {
      signup.fields.password.value.value = "";
      if (sent) codeSent.value = true;
    });
  };
  const onComplete = (e: Event) => {
    e.preventDefault();
    if (!code.validate()) return;
    void run("auth_signup_complete", { verificationToken: code.values().token.trim(), remember: remember.value });
  };

  return (
    <div class="stack">
      {status}
      <div class="columns">
        <form class="card form" onSubmit={onLogin} noValidate aria-labelledby="login-title">
          <h2 id="login-title">이메일로 로그인</h2>
          <TextField label="이메일" type="email" autoComplete="username" {...login.bind("email")} />
          <TextField label="비밀번호" type="password" autoComplete="current-password" {...login.bind("password")} />
          <CheckboxField label="로그인 상태 유지" checked={remember.value} onChecked={(v) => (remember.value = v)} />
          <Button type="submit" busy={op.isPending}>
            로그인
          </Button>
          <Button
            variant="secondary"
            disabled={op.isPending}
            onClick={() => void run("auth_google_login", { remember: remember.value })}
          >
            Google 계정으로 로그인
          </Button>
        </form>
        <div class="stack">
          <form class="card form" onSubmit={onSignup} noValidate aria-labelledby="signup-title">
            <h2 id="signup-title">회원가입</h2>
            <TextField label="이름" autoComplete="name" {...signup.bind("name")} />
            <TextField label="이메일" type="email" autoComplete="email" {...signup.bind("email")} />
            <TextField label="비밀번호" type="password" autoComplete="new-password" {...signup.bind("password")} />
            <Button type="submit" busy={op.isPending}>
              인증 메일 받기
            </Button>
          </form>
          {codeSent.value ? (
            <form class="card form" onSubmit={onComplete} noValidate aria-labelledby="code-title">
              <h2 id="code-title">가입 완료</h2>
              <p>이메일로 받은 인증 코드를 입력해 주세요.</p>
              <TextField label="인증 코드" {...code.bind("token")} />
              <Button type="submit" busy={op.isPending}>
                가입 완료
              </Button>
            </form>
          ) : null}
        </div>
      </div>
    </div>
  );
}
