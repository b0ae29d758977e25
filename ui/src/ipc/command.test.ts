import { describe, expect, it } from "vitest";
import { deferred } from "../test/fake-bridge";
import { command, ownedCommand } from "../ipc/command";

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

describe("a second run while one is under way", () => {
  it.each([
    { exclusive: true, calls: 1, second: undefined },
    { exclusive: false, calls: 2, second: "2" },
  ])("exclusive $exclusive: the command runs $calls time(s)", async ({ exclusive, calls, second }) => {
    const asked: ReturnType<typeof deferred<string>>[] = [];
    const cmd = command(() => {
      const d = deferred<string>();
      asked.push(d);
      return d.promise;
    }, { exclusive });
    const a = cmd.run();
    const b = cmd.run();
    expect(asked).toHaveLength(calls);
    asked.forEach((d, i) => d.resolve(String(i + 1)));
    expect(await b).toBe(second);
    await a;
    expect(cmd.value.value).toBe(exclusive ? "1" : "2");
    // Once it ended the next press runs again.
    const c = cmd.run();
    expect(asked).toHaveLength(calls + 1);
    asked[calls].resolve("3");
    expect(await c).toBe("3");
  });
});

describe("owned command state", () => {
  it("keeps each owner's run, answer and error apart, whichever ends first", async () => {
    const pending = new Map<string, ReturnType<typeof deferred<string>>>();
    const cmd = ownedCommand((owner: string, text: string) => {
      const d = deferred<string>();
      pending.set(owner, d);
      return d.promise.then((v) => `${v}:${text}`);
    });
    const a = cmd.run("A", "a");
    const b = cmd.of("B").run("b");
    expect([cmd.of("A").running.value, cmd.of("B").running.value, cmd.of("C").running.value]).toEqual([true, true, false]);
    pending.get("B")!.reject("B 실패");
    expect(await b).toBeUndefined();
    expect(cmd.of("B").error.value).toBe("B 실패");
    expect(cmd.of("A").status.value).toBe("running");
    pending.get("A")!.resolve("ok");
    expect(await a).toBe("ok:a");
    expect([cmd.of("A").value.value, cmd.of("A").error.value]).toEqual(["ok:a", ""]);
    expect(cmd.of("B").value.value).toBeUndefined();
  });

  it("is refused per owner when exclusive, and drops a forgotten owner's answer", async () => {
    let calls = 0;
    const d = deferred<string>();
    const cmd = ownedCommand(() => (calls++, d.promise), { exclusive: true });
    const first = cmd.run("A");
    expect(await cmd.run("A")).toBeUndefined();
    void cmd.run("B");
    expect(calls).toBe(2);
    cmd.forget("A");
    d.resolve("late");
    expect(await first).toBeUndefined();
    // A fresh state for the owner: idle, nothing kept.
    expect([cmd.of("A").status.value, cmd.of("A").value.value]).toEqual(["idle", undefined]);
    expect(cmd.of("B").value.value).toBe("late");
  });
});

describe("commands kept by key", () => {
  it("a run overtakes only the runs of its own key, and nothing lands once disposed", async () => {
    const answers = new Map<string, ReturnType<typeof deferred<string>>[]>();
    const cmds = ownedCommand((key: string) => {
      const d = deferred<string>();
      answers.set(key, [...(answers.get(key) ?? []), d]);
      return d.promise;
    });
    const merge = cmds.run("merge");
    const firstMove = cmds.run("move");
    const secondMove = cmds.run("move");
    answers.get("move")![1].resolve("moved twice");
    answers.get("move")![0].resolve("moved once");
    answers.get("merge")![0].resolve("merged");
    expect(await merge).toBe("merged");
    expect(await firstMove).toBeUndefined();
    expect(await secondMove).toBe("moved twice");
    const late = cmds.run("merge");
    cmds.dispose();
    answers.get("merge")![1].resolve("late");
    expect(await late).toBeUndefined();
    expect(cmds.of("merge").value.value).toBe("merged");
  });
});
