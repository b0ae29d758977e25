import { onlineManager } from "@tanstack/preact-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ErrorLine } from "../components";
import { deferred, installBridge, type FakeBridge } from "../test/fake-bridge";
import { settled } from "../test/settle";
import {
  NotSent,
  accountStore,
  invalidate,
  isChanging,
  notSent,
  ownCache,
  queryClient,
  readAnew,
  readCommand,
  runChange,
  useChange,
  useCoreQuery,
  useRefusals,
  type Shows,
} from "./query";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installBridge();
});
afterEach(() => {
  cleanup();
  onlineManager.setOnline(true);
});

const nameKey = (id: string) => ["test", "name", id] as const;

/** Each call of `command` waits for the test to settle its answer, in order. */
function answerByHand<T = string>(command: string) {
  const answers: ReturnType<typeof deferred<T>>[] = [];
  bridge.handlers[command] = () => {
    const d = deferred<T>();
    answers.push(d);
    return d.promise;
  };
  return answers;
}

/** A screen that shows one item's name, read by its key. */
function Name({ id }: { id: string }) {
  const q = useCoreQuery({ queryKey: nameKey(id), queryFn: readCommand<string>("name_get", { id }) });
  return (
    <div>
      <p data-testid={`name-${id}`}>{q.data ?? "…"}</p>
      <ErrorLine failure={q} />
    </div>
  );
}

function Switcher() {
  const [id, setId] = useState("a");
  return (
    <>
      <button onClick={() => setId("b")}>b</button>
      <p data-testid="shown">{id}</p>
      <Name key={id} id={id} />
    </>
  );
}

describe("a reading", () => {
  it("belongs to its key: a late answer for the item left is kept for it, never shown on the one now open", async () => {
    const asked = new Map<string, ReturnType<typeof deferred<string>>>();
    bridge.handlers.name_get = (a) => {
      const d = deferred<string>();
      asked.set(String(a.id), d);
      return d.promise;
    };
    render(<Switcher />);
    await waitFor(() => expect(asked.has("a")).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "b" }));
    await waitFor(() => expect(asked.has("b")).toBe(true));
    asked.get("b")!.resolve("B 이름");
    asked.get("a")!.resolve("A 이름");
    await settled();
    expect(screen.getByTestId("name-b").textContent).toBe("B 이름");
    expect(queryClient.getQueryData(nameKey("a"))).toBe("A 이름");
  });

  it("asked again replaces the one still on its way", async () => {
    const answers = answerByHand("name_get");
    render(<Name id="a" />);
    await waitFor(() => expect(answers).toHaveLength(1));
    void invalidate(nameKey("a"));
    await waitFor(() => expect(answers).toHaveLength(2));
    answers[1].resolve("새 이름");
    answers[0].resolve("옛 이름");
    await settled();
    expect(screen.getByTestId("name-a").textContent).toBe("새 이름");
  });

  it.each([
    { name: "with its text", refusal: "프로젝트를 찾을 수 없습니다", shown: "프로젝트를 찾을 수 없습니다" },
    { name: "without words", refusal: "", shown: "요청이 거절되었습니다" },
  ])("refused $name: shown at once and not asked again", async ({ refusal, shown }) => {
    bridge.handlers.name_get = () => Promise.reject(refusal);
    render(<Name id="a" />);
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
    await settled();
    expect(bridge.callsOf("name_get")).toHaveLength(1);
  });
});

describe("reading again", () => {
  it("is done once the newest reading is in, also when a later ask replaced its own", async () => {
    const answers = answerByHand("name_get");
    render(<Name id="a" />);
    await waitFor(() => expect(answers).toHaveLength(1));
    answers[0].resolve("처음");
    await screen.findByText("처음");
    let firstDone = false;
    const first = invalidate(nameKey("a")).then(() => (firstDone = true));
    await waitFor(() => expect(answers).toHaveLength(2));
    const second = invalidate(nameKey("a"));
    await waitFor(() => expect(answers).toHaveLength(3));
    answers[1].resolve("옛 답");
    await settled().catch(() => undefined);
    expect(firstDone).toBe(false);
    answers[2].resolve("새 답");
    await Promise.all([first, second]);
    expect(queryClient.getQueryData(nameKey("a"))).toBe("새 답");
  });

  it.each([
    { shown: "read by itself", enabled: true },
    { shown: "read only on a press", enabled: false },
  ])("for an action needing the next answer of a reading $shown, reads it now", async ({ enabled }) => {
    let name = "처음";
    bridge.handlers.name_get = () => name;
    function Shown() {
      const q = useCoreQuery({ queryKey: nameKey("p"), queryFn: readCommand<string>("name_get", { id: "p" }), enabled });
      return <p data-testid="p">{q.data ?? "…"}</p>;
    }
    render(<Shown />);
    await settled();
    const before = bridge.callsOf("name_get").length;
    name = "지금";
    const answer = readAnew<string>(nameKey("p"));
    await settled();
    expect(bridge.callsOf("name_get")).toHaveLength(before + 1);
    await expect(answer).resolves.toBe("지금");
    expect(screen.getByTestId("p").textContent).toBe("지금");
  });
});

describe("a change", () => {
  const item = (id: string) => ["test", "item", id] as const;

  /** Renames one item: each button sends its name, after the item's changes before it. */
  function Renamer({ id, names }: { id: string; names: string[] }) {
    const rename = useChange({
      item: item(id),
      everyPress: true,
      run: (name: string, core) => core.invoke("name_set", { id, name }),
      invalidates: () => [nameKey(id)],
    });
    return (
      <>
        {names.map((n) => (
          <button key={n} onClick={() => rename.mutate(n)}>
            {n}
          </button>
        ))}
        <ErrorLine failure={rename} />
      </>
    );
  }
  const Renamers = () => (
    <>
      <Renamer id="a" names={["하나", "둘"]} />
      <Renamer id="b" names={["셋"]} />
    </>
  );

  it("runs one item's changes in order, holds no other item behind them, and each answer counts", async () => {
    const stored = new Map<string, string>([
      ["a", "처음"],
      ["b", "처음"],
    ]);
    const answers = new Map<string, ReturnType<typeof deferred<null>>>();
    bridge.handlers.name_get = (a) => stored.get(String(a.id));
    bridge.handlers.name_set = (a) => {
      const d = deferred<null>();
      answers.set(String(a.name), d);
      return d.promise.then(() => (stored.set(String(a.id), String(a.name)), null));
    };
    const sent = () => bridge.callsOf("name_set").map((a) => a.name);
    render(
      <>
        <Renamers />
        <Name id="a" />
      </>,
    );
    await screen.findByText("처음");
    for (const b of ["하나", "둘", "셋"]) fireEvent.click(screen.getByRole("button", { name: b }));
    // The other item's goes at once; the item's second waits for its first, not for the other item.
    await waitFor(() => expect(sent().sort()).toEqual(["셋", "하나"]));
    answers.get("셋")!.resolve(null);
    await waitFor(() => expect(stored.get("b")).toBe("셋"));
    expect(sent()).toHaveLength(2);
    answers.get("하나")!.resolve(null);
    await waitFor(() => expect(sent()).toHaveLength(3));
    answers.get("둘")!.resolve(null);
    await settled();
    expect(bridge.callsOf("name_set").filter((a) => a.id === "a")).toEqual([
      { id: "a", name: "하나" },
      { id: "a", name: "둘" },
    ]);
    expect(screen.getByTestId("name-a").textContent).toBe("둘");
  });

  it("reads again what it changed on every screen that shows it, and later on one shown after", async () => {
    let name = "처음";
    bridge.handlers.name_get = () => name;
    bridge.handlers.name_set = (a) => void (name = String(a.name));
    render(
      <>
        <section data-testid="one">
          <Name id="a" />
        </section>
        <Renamers />
      </>,
    );
    await screen.findByText("처음");
    // Another screen, not shown now, read the other item before.
    await queryClient.fetchQuery({ queryKey: nameKey("b"), queryFn: () => "처음" });
    fireEvent.click(screen.getByRole("button", { name: "하나" }));
    await waitFor(() => expect(screen.getByTestId("name-a").textContent).toBe("하나"));
    fireEvent.click(screen.getByRole("button", { name: "셋" }));
    await settled();
    expect(queryClient.getQueryState(nameKey("b"))?.isInvalidated).toBe(true);
  });

  it("is not paused while the machine is offline, nor is a reading", async () => {
    onlineManager.setOnline(false);
    bridge.handlers.name_get = () => "오프라인에서도";
    bridge.handlers.name_set = () => null;
    render(
      <>
        <Name id="a" />
        <Renamers />
      </>,
    );
    await screen.findByText("오프라인에서도");
    fireEvent.click(screen.getByRole("button", { name: "하나" }));
    fireEvent.click(screen.getByRole("button", { name: "셋" }));
    await settled();
    expect(bridge.callsOf("name_set")).toHaveLength(2);
  });

  it.each([
    { how: "refused at the press while one of its item is on its way", everyPress: undefined, sent: [1, 3] },
    { how: "sent after the one before when it goes on every press", everyPress: true as const, sent: [1, 2, 3] },
  ])("pressed twice in one turn is $how, and goes again once the item's change ended", async ({ everyPress, sent }) => {
    const answers = answerByHand<null>("thing_set");
    const press = (n: number) =>
      runChange({ item: item("a"), everyPress, run: (v: number, core) => core.invoke("thing_set", { n: v }) }, n).then(
        () => "sent",
        (e) => (notSent(e) ? e.why : "refused"),
      );
    const outcomes = [press(1), press(2)];
    await waitFor(() => expect(answers).toHaveLength(1));
    answers[0].resolve(null);
    if (everyPress) {
      await waitFor(() => expect(answers).toHaveLength(2));
      answers[1].resolve(null);
    }
    expect(await Promise.all(outcomes)).toEqual(everyPress ? ["sent", "sent"] : ["sent", "on its way"]);
    const again = press(3);
    await waitFor(() => expect(answers).toHaveLength(sent.length));
    answers[sent.length - 1].resolve(null);
    expect(await again).toBe("sent");
    expect(bridge.callsOf("thing_set").map((a) => a.n)).toEqual(sent);
  });

  it("does its press's own work in the press's turn, and none for a press refused", () => {
    bridge.handlers.thing_set = () => new Promise(() => undefined);
    const pressed: number[] = [];
    const press = (n: number) =>
      runChange({ item: item("now"), onMutate: (v: number) => void pressed.push(v), run: (v: number, core) => core.invoke("thing_set", { v }) }, n).catch(
        () => undefined,
      );
    void press(1);
    expect(pressed).toEqual([1]);
    void press(2);
    expect(pressed).toEqual([1]);
  });

  it("refused, rejects with the core's text and lifts at once what it showed, its own only, also where nothing reads the key again", async () => {
    const listKey = ["test", "shown", "list"] as const;
    queryClient.setQueryData(listKey, ["처음"]);
    const answers = answerByHand<null>("thing_add");
    const add = (name: string) =>
      runChange(
        {
          item: item("list"),
          everyPress: true,
          run: (n: string, core) => core.invoke("thing_add", { n }),
          shows: (n) => [{ key: listKey, put: (l: string[]) => (l.includes(n) ? l : [...l, n]) }],
        },
        name,
      );
    const first = add("하나");
    const second = add("둘");
    await waitFor(() => expect(queryClient.getQueryData(listKey)).toEqual(["처음", "하나", "둘"]));
    await waitFor(() => expect(answers).toHaveLength(1));
    answers[0].reject("저장 실패");
    await expect(first).rejects.toBe("저장 실패");
    // The newer change, still on its way, keeps showing over what the core holds.
    expect(queryClient.getQueryData(listKey)).toEqual(["처음", "둘"]);
    await waitFor(() => expect(answers).toHaveLength(2));
    answers[1].resolve(null);
    await second;
    await settled();
    expect(queryClient.getQueryData(listKey)).toEqual(["처음", "둘"]);
  });

  it("keeps a refusal with its item, through a rebuilt panel, until that item's change goes through", async () => {
    let refuse = true;
    bridge.handlers.thing_set = (a) => (refuse && a.id === "a" ? Promise.reject("이름을 바꿀 수 없습니다") : null);
    function Panel({ id }: { id: string }) {
      const set = useChange({ item: item(id), run: (_: void, core) => core.invoke("thing_set", { id }) });
      return (
        <div data-testid={id}>
          <button onClick={() => set.mutate()}>{`set ${id}`}</button>
          <ErrorLine failure={set} />
        </div>
      );
    }
    const view = render(<Panel id="a" />);
    fireEvent.click(screen.getByRole("button", { name: "set a" }));
    expect((await screen.findByRole("alert")).textContent).toBe("이름을 바꿀 수 없습니다");
    // Another item goes through; the panel is taken down and put up again.
    await runChange({ item: item("b"), run: (_: void, core) => core.invoke("thing_set", { id: "b" }) }, undefined);
    view.unmount();
    render(<Panel id="a" />);
    await settled();
    expect(screen.getByRole("alert").textContent).toBe("이름을 바꿀 수 없습니다");
    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "set a" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("forgets a secret's variables once the change ended", async () => {
    bridge.handlers.sign_in = () => Promise.reject("비밀번호가 틀렸습니다");
    await runChange(
      { item: ["test", "sign-in"], secret: true, run: (v: { password: string }, core) => core.invoke("sign_in", v) },
      { password: "secret-1" },
    ).catch(() => undefined);
    const [kept] = queryClient.getMutationCache().getAll();
    expect(bridge.callsOf("sign_in")).toEqual([{ password: "secret-1" }]);
    expect(kept.state.error).toBe("비밀번호가 틀렸습니다");
    expect(kept.state.variables).toBeUndefined();
  });
});

describe("a change's life", () => {
  const listKey = ["test", "list"] as const;
  type Item = { id: string; at: number };
  /** Moves an item; what it shows is laid over the list until the list is read after it. */
  const move = (id: string, at: number, answer: () => Promise<unknown>) =>
    runChange(
      {
        item: ["test", "move", id],
        everyPress: true,
        run: answer,
        shows: (): Shows[] => [{ key: listKey, put: (list: Item[]) => list.map((i) => (i.id === id ? { ...i, at } : i)) }],
      },
      undefined,
    ).catch(() => undefined);

  function List() {
    const q = useCoreQuery({ queryKey: listKey, queryFn: readCommand<Item[]>("list_get") });
    const refused = useRefusals(["test", "move"]);
    return (
      <>
        {(q.data ?? []).map((i) => (
          <p key={i.id} data-testid={i.id}>
            {i.at}
          </p>
        ))}
        {refused.map((r) => (
          <button key={r.id} onClick={r.dismiss}>
            {r.error}
          </button>
        ))}
      </>
    );
  }

  it("is done when the core answers: the item's next goes while its reading is still on its way", async () => {
    const stored: Item[] = [{ id: "a", at: 0 }];
    const reads = answerByHand<Item[]>("list_get");
    render(<List />);
    await waitFor(() => expect(reads).toHaveLength(1));
    reads[0].resolve(JSON.parse(JSON.stringify(stored)));
    const second = deferred<null>();
    void move("a", 1, () => Promise.resolve(null));
    void move("a", 2, () => second.promise);
    // The first's reading is on its way when the second is sent, and both show.
    await waitFor(() => expect(reads).toHaveLength(2));
    expect(screen.getByTestId("a").textContent).toBe("2");
    reads[1].resolve([{ id: "a", at: 1 }]);
    await waitFor(() => expect(screen.getByTestId("a").textContent).toBe("2"));
    second.resolve(null);
    await waitFor(() => expect(reads).toHaveLength(3));
    reads[2].resolve([{ id: "a", at: 2 }]);
    await settled();
    expect(screen.getByTestId("a").textContent).toBe("2");
  });

  it("refused, puts back what the core holds with the others still over it, and stays shown until redone or dismissed", async () => {
    let stored: Item[] = [
      { id: "a", at: 0 },
      { id: "b", at: 0 },
    ];
    bridge.handlers.list_get = () => stored.map((i) => ({ ...i }));
    render(<List />);
    await screen.findByTestId("b");
    const bMove = deferred<null>();
    const refuse = () => Promise.reject("이동 실패");
    void move("a", 1, refuse);
    void move("a", 2, refuse);
    void move("b", 5, () => bMove.promise);
    await waitFor(() => expect(isChanging(["test", "move", "a"])).toBe(false));
    await waitFor(() => expect(screen.getByTestId("a").textContent).toBe("0"));
    expect(screen.getByTestId("b").textContent).toBe("5");
    // Of one item the newest refusal shows.
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["이동 실패"]);
    stored = [
      { id: "a", at: 0 },
      { id: "b", at: 5 },
    ];
    bMove.resolve(null);
    await settled();
    // Another item's success leaves it; the item's own lifts it.
    expect(screen.getAllByRole("button")).toHaveLength(1);
    void move("a", 3, () => Promise.resolve(null));
    await settled();
    expect(screen.queryByRole("button")).toBeNull();
    void move("b", 6, refuse);
    fireEvent.click(await screen.findByRole("button", { name: "이동 실패" }));
    await waitFor(() => expect(screen.queryByRole("button")).toBeNull());
  });

  it.each([
    { kept: "kept until dismissed or redone", keepRefusal: undefined, left: 1 },
    { kept: "forgotten as a success is, its own record having shown it", keepRefusal: false as const, left: 0 },
  ])("refused under its item once nothing watches it: $kept", async ({ keepRefusal, left }) => {
    // An item per attempt (a run's task id), as a change whose own record shows its end.
    const attempt = (n: number) =>
      runChange({ item: ["test", "run", n], gcTime: 0, keepRefusal, run: () => Promise.reject("실행 실패") }, undefined).catch(() => undefined);
    await attempt(1);
    await attempt(2);
    await settled();
    // Past the removal timed for an end nothing watches (gcTime 0).
    await new Promise((r) => setTimeout(r, 20));
    expect(queryClient.getMutationCache().findAll({ mutationKey: ["test", "run"] })).toHaveLength(2 * left);
  });
});

describe("a change of account", () => {
  const item = (id: string) => ["test", "item", id] as const;
  beforeEach(() => ownCache("u1"));
  afterEach(() => ownCache(null));

  it("forgets what was read and reads afresh what a mounted screen shows", async () => {
    let owner = "지난 계정";
    bridge.handlers.name_get = () => owner;
    render(<Name id="a" />);
    await screen.findByText("지난 계정");
    queryClient.setQueryData(nameKey("unmounted"), "지난 계정의 다른 것");
    owner = "다음 계정";
    ownCache("u2");
    expect(queryClient.getQueryData(nameKey("unmounted"))).toBeUndefined();
    expect(await screen.findByText("다음 계정")).toBeTruthy();
  });

  it("never calls the core for the account that is gone, nor hands on its local work", async () => {
    const picture = deferred<string>();
    const second = deferred<null>();
    bridge.handlers.first_step = () => second.promise;
    bridge.handlers.thing_save = () => null;
    const ends: unknown[] = [];
    const handed: string[] = [];
    const withLocal = runChange(
      {
        item: item("picture"),
        run: async (_: void, core) => {
          const read = await core.local(() => picture.promise);
          handed.push(read);
          return core.invoke("thing_save", { picture: read });
        },
        ended: (e) => ends.push(e),
      },
      undefined,
    );
    const twoSteps = runChange(
      {
        item: item("steps"),
        run: async (_: void, core) => {
          await core.invoke("first_step");
          return core.invoke("thing_save", { step: 2 });
        },
      },
      undefined,
    );
    await waitFor(() => expect(bridge.callsOf("first_step")).toHaveLength(1));
    ownCache("u2");
    picture.resolve("data:image/png;base64,AAAA");
    second.resolve(null);
    await expect(withLocal).rejects.toEqual(new NotSent("signed out"));
    await expect(twoSteps).rejects.toEqual(new NotSent("signed out"));
    expect(handed).toEqual([]);
    expect(bridge.callsOf("thing_save")).toEqual([]);
    expect(ends).toEqual([{ notSent: true }]);
  });

  it("forgets what is on its way and ends unsent what waits, so the next account's press goes at once; the one sent lands its end on its own record", async () => {
    const first = deferred<string>();
    bridge.handlers.thing_run = (a) => (a.by === "u1" ? first.promise : "둘째 답");
    const record: string[] = [];
    const shown: string[] = [];
    const press = (by: string) =>
      runChange(
        {
          item: item("run"),
          everyPress: true,
          run: (_: void, core) => core.invoke<string>("thing_run", { by }),
          onSuccess: (answer) => void shown.push(answer),
          onSettled: (answer) => void shown.push(`settled: ${answer}`),
          ended: (e) => record.push("answer" in e ? `${by}: ${e.answer}` : `${by}: 끝나지 않음`),
        },
        undefined,
      );
    const mine = press("u1");
    const waiting = press("u1");
    await waitFor(() => expect(bridge.callsOf("thing_run")).toHaveLength(1));
    ownCache("u2");
    expect(isChanging(item("run"))).toBe(false);
    await expect(waiting).rejects.toEqual(new NotSent("signed out"));
    // Nothing of the first account's run holds the next one's press.
    await expect(press("u2")).resolves.toBe("둘째 답");
    first.resolve("첫 답");
    // Whoever awaited it under the next account hears nothing of it; its own record hears its end.
    await expect(mine).rejects.toEqual(new NotSent("signed out"));
    expect(record).toEqual(["u1: 끝나지 않음", "u2: 둘째 답", "u1: 첫 답"]);
    expect(shown).toEqual(["둘째 답", "settled: 둘째 답"]);
    expect(bridge.callsOf("thing_run").map((a) => a.by)).toEqual(["u1", "u2"]);
    // Of the first account's changes the cache keeps nothing.
    expect(queryClient.getMutationCache().getAll().map((m) => m.state.data)).toEqual(["둘째 답"]);
  });

  it("leaves a change of the machine's on its way, refusing a second press, and tells its end", async () => {
    const answer = deferred<string>();
    bridge.handlers.cad_import = () => answer.promise;
    const press = () => runChange({ item: item("import"), machine: true, run: (_: void, core) => core.invoke<string>("cad_import") }, undefined);
    const first = press();
    ownCache(null);
    await expect(press()).rejects.toEqual(new NotSent("on its way"));
    answer.resolve("가져왔습니다");
    await expect(first).resolves.toBe("가져왔습니다");
    expect(bridge.callsOf("cad_import")).toHaveLength(1);
  });

  it("gives each account a store of its own and lets the one before go", async () => {
    const dropped: string[][] = [];
    const kept = accountStore(
      () => [] as string[],
      (s) => dropped.push(s),
    );
    function Shown() {
      return <p data-testid="kept">{kept().join(",") || "없음"}</p>;
    }
    kept().push("첫 계정의 번역");
    render(<Shown />);
    expect(screen.getByTestId("kept").textContent).toBe("첫 계정의 번역");
    act(() => ownCache("u2"));
    expect(screen.getByTestId("kept").textContent).toBe("없음");
    expect(dropped).toEqual([["첫 계정의 번역"]]);
  });
});
