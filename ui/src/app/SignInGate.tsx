import type { ComponentChildren } from "preact";
import { auth, startAuth } from "../state/auth";
import { navigate } from "../state/nav";
import { Button } from "../components/Button";

/** Shows its children only to a signed-in user. */
export function SignInGate({ children }: { children: ComponentChildren }) {
  startAuth();
  const state = auth.value;
  if (state === undefined) return <p class="status-line">로그인 상태를 확인하는 중…</p>;
  if (state.loggedIn) return <>{children}</>;
  return (
    <div class="sign-in-gate">
      <p class="sign-in-gate-title">로그인이 필요합니다</p>
      <p class="muted">이 화면은 VELQOR 계정으로 로그인한 뒤 사용할 수 있습니다.</p>
      <Button onClick={() => navigate("account")}>로그인</Button>
    </div>
  );
}
