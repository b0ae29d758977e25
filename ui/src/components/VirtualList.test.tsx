import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { createRef } from "preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installBridge, type FakeBridge } from "../test/fake-bridge";
import { layOutLists, listBox, scrollList } from "../test/list-layout";
import { Image } from "./Image";
import { List, type ListControl } from "./VirtualList";

type Item = { id: string; name: string; picture: string };
const many = (n: number): Item[] =>
  Array.from({ length: n }, (_, i) => ({ id: `p-${i}`, name: `프로젝트 ${i}`, picture: `vqpic:${i.toString(16).padStart(32, "0")}` }));
const ITEMS = many(20_000);
const refOf = (i: number) => ITEMS[i]!.picture;
const STILL = "data:image/png;base64,iVBORw0KGgo=";

let bridge: FakeBridge;
let undo: () => void;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  // 400 pixels of list, rows of 40 and gaps of 4: ten rows in view.
  undo = layOutLists({ height: 400, width: 800, row: 40 });
  bridge.handlers.picture_page = () => STILL;
});
afterEach(() => {
  cleanup();
  undo();
  bridge.calls.length = 0;
});

function Rows({ items = ITEMS, selected, control, onOpen }: { items?: Item[]; selected?: string | null; control?: preact.Ref<ListControl>; onOpen?: (p: Item) => void }) {
  return (
    <List
      items={items}
      keyOf={(p) => p.id}
      label="프로젝트"
      empty="프로젝트가 없습니다."
      selected={selected}
      control={control}
      rowHeight={40}
      render={(p) => (
        <div class="row">
          <button type="button" onClick={() => onOpen?.(p)}>
            <Image src={p.picture} alt="" width={56} height={42} />
            {p.name}
          </button>
          <button type="button">{`${p.name} 삭제`}</button>
        </div>
      )}
    />
  );
}

const drawnNames = () => within(screen.getByRole("list", { name: "프로젝트" })).getAllByRole("listitem").map((li) => li.dataset.key);
const asked = () => bridge.callsOf("picture_page").map((a) => a.ref);
const button = (name: string) => screen.getByRole("button", { name });

describe("a long list", () => {
  it("draws the rows in view of 20,000 and asks only their pictures; a scroll brings the next ones", async () => {
    render(<Rows />);
    await waitFor(() => expect(drawnNames()).toContain("p-9"));
    const first = drawnNames();
    // Ten in view and a few either side.
    expect(first.length).toBeGreaterThanOrEqual(10);
    expect(first.length).toBeLessThanOrEqual(20);
    expect(first[0]).toBe("p-0");
    expect(screen.getByRole("list", { name: "프로젝트" }).querySelector('[aria-posinset="1"]')?.getAttribute("aria-setsize")).toBe("20000");
    await waitFor(() => expect(asked()).toHaveLength(first.length));
    expect(new Set(asked())).toEqual(new Set(first.map((k) => refOf(Number(k!.slice(2))))));

    bridge.calls.length = 0;
    await act(async () => scrollList(listBox(screen.getByRole("list", { name: "프로젝트" })), 12_000 * 44));
    await waitFor(() => expect(drawnNames()).toContain("p-12005"));
    const next = drawnNames();
    expect(next).not.toContain("p-0");
    expect(next.length).toBeLessThanOrEqual(20);
    await waitFor(() => expect(asked()).toHaveLength(next.length));
    expect(new Set(asked())).toEqual(new Set(next.map((k) => refOf(Number(k!.slice(2))))));
    // A row is placed at its own offset among the 20,000.
    expect((screen.getByRole("list", { name: "프로젝트" }).querySelector('[data-key="p-12005"]') as HTMLElement).style.transform).toBe(
      `translateY(${12_005 * 44}px)`,
    );
  });

  it("moves the focus by keyboard to the same control of the next row, beyond the rows drawn", async () => {
    render(<Rows />);
    await waitFor(() => button("프로젝트 0 삭제"));
    button("프로젝트 0 삭제").focus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await waitFor(() => expect(document.activeElement).toBe(button("프로젝트 1 삭제")));
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe("프로젝트 19999 삭제"));
    expect(drawnNames()).not.toContain("p-0");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe("프로젝트 19998 삭제"));
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe("프로젝트 0 삭제"));
    // A key typed in a field is the field's.
    render(
      <List items={ITEMS.slice(0, 3)} keyOf={(p) => p.id} empty="" label="필드" render={(p) => <input aria-label={p.name} />} />,
    );
    const field = screen.getByRole("textbox", { name: "프로젝트 0" });
    field.focus();
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(document.activeElement).toBe(field);
  });

  it("keeps the focused row while it is scrolled out of view, and Enter still opens it", async () => {
    const opened: string[] = [];
    render(<Rows onOpen={(p) => opened.push(p.id)} />);
    await waitFor(() => button("프로젝트 2 삭제"));
    const held = screen.getByRole("button", { name: /^프로젝트 2$/ });
    held.focus();
    await act(async () => scrollList(listBox(held), 5_000 * 44));
    await waitFor(() => expect(drawnNames()).toContain("p-5003"));
    expect(drawnNames()).toContain("p-2");
    expect(document.activeElement).toBe(held);
    fireEvent.click(document.activeElement!);
    expect(opened).toEqual(["p-2"]);
    // Once the focus leaves the list, the row goes with the others.
    act(() => held.blur());
    await waitFor(() => expect(drawnNames()).not.toContain("p-2"));
  });

  it("brings the selection into view when it changes, and scrolls to an item asked for", async () => {
    const control = createRef<ListControl>();
    const shown = render(<Rows selected={null} control={control} />);
    await waitFor(() => button("프로젝트 0 삭제"));
    shown.rerender(<Rows selected="p-15000" control={control} />);
    await waitFor(() => expect(drawnNames()).toContain("p-15000"));
    const row = screen.getByRole("list", { name: "프로젝트" }).querySelector('[data-key="p-15000"]')!;
    expect(row.classList.contains("is-selected")).toBe(true);
    expect(row.getAttribute("aria-current")).toBe("true");
    // Scrolled away by the user, the same selection stays where the user left it.
    await act(async () => scrollList(listBox(row), 0));
    shown.rerender(<Rows items={[...ITEMS]} selected="p-15000" control={control} />);
    await waitFor(() => expect(drawnNames()).toContain("p-3"));
    expect(drawnNames()).not.toContain("p-15000");
    act(() => control.current!.focus("p-7777"));
    await waitFor(() => expect(document.activeElement?.textContent).toBe("프로젝트 7777"));
  });

  it("shows the empty text when there are no items", () => {
    render(<Rows items={[]} />);
    expect(screen.getByText("프로젝트가 없습니다.")).toBeTruthy();
  });
});

describe("a long grid of cards", () => {
  it("lays out as many cards to a row as fit, draws the rows in view and moves by row and by card", async () => {
    render(
      <List
        items={ITEMS}
        keyOf={(p) => p.id}
        label="카드"
        empty=""
        card={220}
        rowHeight={40}
        render={(p) => (
          <button type="button">
            <Image src={p.picture} alt="" width={200} height={30} />
            {p.name}
          </button>
        )}
      />,
    );
    const cards = () => within(screen.getByRole("list", { name: "카드" })).getAllByRole("listitem").map((c) => c.dataset.key);
    // 800 pixels across: three cards of at least 220 with gaps of 12.
    await waitFor(() => expect(cards()).toContain("p-29"));
    expect(cards().length % 3).toBe(0);
    expect(cards().length).toBeLessThanOrEqual(60);
    await waitFor(() => expect(asked()).toHaveLength(cards().length));
    button("프로젝트 4").focus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await waitFor(() => expect(document.activeElement).toBe(button("프로젝트 7")));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    await waitFor(() => expect(document.activeElement).toBe(button("프로젝트 8")));
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe("프로젝트 19999"));
    expect(cards()).not.toContain("p-4");
  });

  it.each([
    { change: "a new first item", items: (all: Item[]) => [{ id: "new", name: "새 프로젝트", picture: STILL }, ...all] },
    { change: "the first item gone", items: (all: Item[]) => all.slice(1) },
  ])("keeps the focus on its card when the list is read again with $change", async ({ items }) => {
    const all = ITEMS.slice(0, 40);
    const grid = (list: Item[]) => (
      <List
        items={list}
        keyOf={(p) => p.id}
        label="카드"
        empty=""
        card={220}
        rowHeight={40}
        render={(p) => (
          <>
            <button type="button">{p.name}</button>
            <button type="button">{`${p.name} 삭제`}</button>
          </>
        )}
      />
    );
    const shown = render(grid(all));
    await waitFor(() => button("프로젝트 4 삭제"));
    button("프로젝트 4 삭제").focus();
    shown.rerender(grid(items(all)));
    await waitFor(() => expect(document.activeElement).toBe(button("프로젝트 4 삭제")));
    // Moving on from there still goes by the card it is on.
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    const after = items(all);
    const next = after[after.findIndex((p) => p.id === "p-4") + 1]!;
    await waitFor(() => expect(document.activeElement).toBe(button(`${next.name} 삭제`)));
  });
});
