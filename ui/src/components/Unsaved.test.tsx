import { signal } from "@preact/signals";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { ConfirmHost, Dialog } from "./Dialog";
import { UNSAVED_MESSAGE, UnsavedArea, guardUnsaved, useUnsaved, useUnsavedArea, type UnsavedScope } from "./Unsaved";

afterEach(cleanup);

const typed = { left: signal(""), right: signal(""), inner: signal("") };

function Draft({ name, text, area }: { name: string; text: typeof typed.left; area?: UnsavedScope }) {
  useUnsaved(() => text.value !== "", area);
  return <input aria-label={name} value={text.value} onInput={(e) => (text.value = e.currentTarget.value)} />;
}

/** Two side-by-side areas; the right one holds a nested area. */
const areas = {} as Record<"left" | "right" | "inner", UnsavedScope>;
function Page({ innerShown = true }: { innerShown?: boolean }) {
  const left = useUnsavedArea();
  const right = useUnsavedArea();
  Object.assign(areas, { left, right });
  return (
    <>
      <UnsavedArea area={left}>
        <Draft name="왼쪽" text={typed.left} />
      </UnsavedArea>
      <UnsavedArea area={right}>
        <Draft name="오른쪽" text={typed.right} />
        {innerShown ? <Inner /> : null}
      </UnsavedArea>
      <ConfirmHost />
    </>
  );
}
function Inner() {
  const inner = useUnsavedArea();
  areas.inner = inner;
  return (
    <UnsavedArea area={inner}>
      <Draft name="안쪽" text={typed.inner} />
    </UnsavedArea>
  );
}
function type(name: string, value: string) {
  fireEvent.input(screen.getByLabelText(name), { target: { value } });
}

describe("the unsaved-work guard", () => {
  afterEach(() => {
    for (const s of Object.values(typed)) s.value = "";
  });

  it("goes on at once when nothing is unsaved, without a question", async () => {
    render(<Page />);
    let went = 0;
    const done = guardUnsaved(() => void went++, areas.left);
    // Synchronously: a tab switch with nothing typed is immediate.
    expect(went).toBe(1);
    expect(await done).toBe(true);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    { typedIn: "왼쪽", asks: ["left", "page"] },
    { typedIn: "오른쪽", asks: ["right", "page"] },
    { typedIn: "안쪽", asks: ["inner", "right", "page"] },
  ])("text typed in $typedIn is asked about by $asks only", async ({ typedIn, asks }) => {
    render(<Page />);
    type(typedIn, "벽 두께 200");
    for (const where of ["left", "right", "inner", "page"] as const) {
      const area = where === "page" ? undefined : areas[where];
      let went = false;
      const done = guardUnsaved(() => void (went = true), area);
      if (!asks.includes(where)) {
        expect(await done).toBe(true);
        continue;
      }
      expect(went).toBe(false);
      expect((await screen.findByRole("dialog", { name: "저장하지 않은 내용" })).textContent).toContain(UNSAVED_MESSAGE);
      fireEvent.click(screen.getByRole("button", { name: "취소" }));
      expect(await done).toBe(false);
      expect(went).toBe(false);
    }
  });

  it("counts an area made inside another by one component in that other", async () => {
    const tabs = signal("");
    let outer!: UnsavedScope;
    function Screen() {
      outer = useUnsavedArea();
      const tabArea = useUnsavedArea(outer);
      return (
        <>
          <UnsavedArea area={outer}>
            <UnsavedArea area={tabArea}>
              <Draft name="탭" text={tabs} />
            </UnsavedArea>
          </UnsavedArea>
          <ConfirmHost />
        </>
      );
    }
    render(<Screen />);
    type("탭", "질문");
    const done = guardUnsaved(() => undefined, outer);
    fireEvent.click(await screen.findByRole("button", { name: "취소" }));
    expect(await done).toBe(false);
  });

  it("runs the action once the user chooses to discard", async () => {
    render(<Page />);
    type("왼쪽", "메모");
    let went = 0;
    const done = guardUnsaved(() => void went++, areas.left);
    fireEvent.click(await screen.findByRole("button", { name: "버리기" }));
    expect(await done).toBe(true);
    expect(went).toBe(1);
  });

  it("forgets the marks of what is no longer there", async () => {
    const { rerender } = render(<Page />);
    type("안쪽", "지워질 글");
    rerender(<Page innerShown={false} />);
    let went = false;
    expect(await guardUnsaved(() => void (went = true), areas.right)).toBe(true);
    expect(went).toBe(true);
  });
});

describe("a dialog with typed text", () => {
  const text = signal("");
  const open = signal(true);
  function Host({ keepOpen = false }: { keepOpen?: boolean }) {
    return (
      <>
        {open.value ? (
          <Dialog title="이름 바꾸기" onClose={() => (open.value = false)} keepOpen={keepOpen}>
            <Draft name="새 이름" text={text} />
          </Dialog>
        ) : null}
        <ConfirmHost />
      </>
    );
  }
  afterEach(() => {
    text.value = "";
    open.value = true;
  });

  const escape = () => fireEvent.keyDown(screen.getByRole("dialog", { name: "이름 바꾸기" }), { key: "Escape" });
  const outside = () => fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);

  it.each([
    { how: "Escape", close: escape },
    { how: "a click outside", close: outside },
  ])("closes at once by $how when nothing is typed, and asks first when something is", async ({ close }) => {
    render(<Host />);
    close();
    expect(open.value).toBe(false);

    open.value = true;
    await screen.findByRole("dialog", { name: "이름 바꾸기" });
    type("새 이름", "2층 평면 수정안");
    close();
    const question = await screen.findByRole("dialog", { name: "저장하지 않은 내용" });
    // Escape in the question keeps the work.
    fireEvent.keyDown(question, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull());
    expect(open.value).toBe(true);
    expect((screen.getByLabelText("새 이름") as HTMLInputElement).value).toBe("2층 평면 수정안");

    close();
    fireEvent.click(await screen.findByRole("button", { name: "버리기" }));
    await waitFor(() => expect(open.value).toBe(false));
  });

  it("stays open while its work must finish", () => {
    render(<Host keepOpen />);
    escape();
    outside();
    expect(open.value).toBe(true);
    expect(screen.queryByRole("dialog", { name: "저장하지 않은 내용" })).toBeNull();
  });
});
