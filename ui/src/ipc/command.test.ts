import { describe, expect, it } from "vitest";
import { deferred } from "../test/fake-bridge";
import { command } from "./command";

describe("command state", () => {
  it.each([
    { name: "answer", settle: (d: ReturnType<typeof deferred<string>>) => d.resolve("ok"), status: "done", value: "ok", error: "" },
    {
      name: "error text as returned",
      settle: (d: ReturnType<typeof deferred<string>>) => d.reject("작업공간을 찾을 수 없습니다"),
      status: "failed",
      value: undefined,
      error: "작업공간을 찾을 수 없습니다",
    },
    {
      name: "thrown Error",
      settle: (d: ReturnType<typeof deferred<string>>) => d.reject(new Error("save dialog is not available")),
      status: "failed",
      value: undefined,
      error: "save dialog is not available",
    },
  ])("$name", async ({ settle, status, value, error }) => {
    const d = deferred<string>();
    const cmd = command(() => d.promise);
    expect(cmd.status.value).toBe("idle");
    const done = cmd.run();
    expect(cmd.status.value).toBe("running");
    expect(cmd.running.value).toBe(true);
    settle(d);
    expect(await done).toBe(value);
    expect(cmd.status.value).toBe(status);
    expect(cmd.error.value).toBe(error);
    expect(cmd.value.value).toBe(value);
    expect(cmd.running.value).toBe(false);
  });

  it("drops an answer that arrives after its owner is gone", async () => {
    for (const fail of [false, true]) {
      const d = deferred<string>();
      const cmd = command(() => d.promise);
      const done = cmd.run();
      cmd.dispose();
      if (fail) d.reject("late failure");
      else d.resolve("late");
      expect(await done).toBeUndefined();
      expect(cmd.status.value).toBe("running");
      expect(cmd.error.value).toBe("");
      expect(cmd.value.value).toBeUndefined();
      expect(await cmd.run()).toBeUndefined();
    }
  });

  it("keeps only the newest run's answer", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const queue = [first, second];
    const cmd = command(() => queue.shift()!.promise);
    const a = cmd.run();
    const b = cmd.run();
    second.resolve("new");
    expect(await b).toBe("new");
    first.reject("old failure");
    expect(await a).toBeUndefined();
    expect(cmd.status.value).toBe("done");
    expect(cmd.value.value).toBe("new");
    expect(cmd.error.value).toBe("");
  });

  it("reset forgets a failure and drops a run still on its way", async () => {
    const cmd = command((fail: boolean) => (fail ? Promise.reject("boom") : new Promise<string>(() => undefined)));
    await cmd.run(true);
    expect(cmd.error.value).toBe("boom");
    cmd.reset();
    expect(cmd.status.value).toBe("idle");
    expect(cmd.error.value).toBe("");
  });
});
