import { beforeAll, describe, expect, it } from "vitest";
import { toasts } from "../components/Toast";
import { installBridge, type FakeBridge } from "../test/fake-bridge";
import { settled } from "../test/settle";
import { auth, startAuth } from "./auth";

const notice = "이전 버전의 작업 7개를 이 계정으로 옮겼습니다.";
const signedIn = (id: string, extra: Record<string, unknown> = {}) => ({
  loggedIn: true,
  id,
  email: `${id}@example.com`,
  name: "김",
  role: "user",
  avatarUrl: null,
  ...extra,
});

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.auth_state = () => signedIn("u1", { notice });
});

describe("the sign-in state's notice", () => {
  it("is shown once, whether the answer or the event brings it", async () => {
    startAuth();
    await settled();
    expect(auth.value?.id).toBe("u1");
    const shown = () => toasts.value.filter((t) => t.text === notice);
    expect(shown()).toHaveLength(1);
    // The event after the adoption carries it again: not shown twice.
    bridge.emit("auth:state-changed", signedIn("u1", { notice }));
    expect(shown()).toHaveLength(1);
    // Another account's state without one shows nothing; a signed-out state never does.
    bridge.emit("auth:state-changed", signedIn("u2"));
    bridge.emit("auth:state-changed", { loggedIn: false, id: null, notice });
    expect(toasts.value.filter((t) => t.text === notice)).toHaveLength(1);
  });
});
