import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { CELL_CHARS, JsonView, TEXT_STEP } from "./JsonView";
import { ROW_STEP } from "./RowPager";

afterEach(cleanup);

describe("reply view", () => {
  it("draws arrays of objects as tables, objects as rows and scalars as text", () => {
    const { container } = render(
      <JsonView value={{ total: 2, period: null, byDay: [{ d: "1일", n: 1 }, { d: "2일", extra: [1, 2] }], plan: { pro: 3 } }} />,
    );
    const headers = Array.from(container.querySelectorAll('table[aria-label="byDay"] th')).map((h) => h.textContent);
    expect(headers).toEqual(["d", "n", "extra"]);
    expect(screen.getByText("[1,2]")).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "plan" })).getByText("pro")).toBeTruthy();
    cleanup();
    render(<JsonView value={[]} />);
    expect(screen.getByText("항목이 없습니다.")).toBeTruthy();
    cleanup();
    render(<JsonView value={"문자열"} />);
    expect(screen.getByText("문자열")).toBeTruthy();
  });
});

/** About `bytes` of whole-drawing data: entities with a handle, a layer and points. */
function drawing(bytes: number) {
  const row = (i: number) => ({ handle: `H${i.toString(16)}`, layer: `A-WALL-${i % 37}`, type: "LWPOLYLINE", length: i * 0.5, points: [[i, i + 1], [i + 2, i + 3]] });
  const size = JSON.stringify(row(100000)).length + 1;
  return { platform: "autocad", scope: "all", entities: Array.from({ length: Math.ceil(bytes / size) }, (_, i) => row(i)) };
}

const bodyRows = (c: Element, label: string) => c.querySelectorAll(`table[aria-label="${label}"] tbody tr`).length;

describe("large replies", () => {
  it("draws a 50 MB whole-drawing answer a step of rows at a time, with the count of the rest", () => {
    const answer = drawing(50 * 1024 * 1024);
    const total = answer.entities.length;
    expect(JSON.stringify(answer).length).toBeGreaterThan(50 * 1024 * 1024);
    // The page it makes is as large as a small answer's: the window stays
    // usable (a speed claim belongs to a bench, not here).
    const small = render(<JsonView value={{ ...answer, entities: answer.entities.slice(0, ROW_STEP + 1) }} label="받은 데이터" />);
    const smallNodes = small.container.querySelectorAll("*").length;
    small.unmount();
    const { container } = render(<JsonView value={answer} label="받은 데이터" />);
    expect(bodyRows(container, "entities")).toBe(ROW_STEP);
    expect(container.querySelectorAll("*").length).toBe(smallNodes);
    const rest = (total - ROW_STEP).toLocaleString("ko-KR");
    expect(screen.getByText(`전체 ${total.toLocaleString("ko-KR")}행 중 ${ROW_STEP}행만 표시했습니다. 나머지 ${rest}행`)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: `${ROW_STEP}행 더 보기` }));
    expect(bodyRows(container, "entities")).toBe(2 * ROW_STEP);
  });

  it("bounds what one member, one cell or a reply of plain values can put on the page", () => {
    const huge = "가".repeat(3 * 1024 * 1024);
    const members = Object.fromEntries(Array.from({ length: ROW_STEP + 5 }, (_, i) => [`k${i}`, i]));
    const cases: { name: string; value: unknown; check: (c: HTMLElement) => void }[] = [
      {
        name: "a long text in a table cell",
        value: [{ id: 1, note: huge }, { id: 2, note: "짧음" }],
        check: (c) => {
          const cell = c.querySelector("tbody tr td:nth-child(2)")!;
          expect(cell.textContent!.length).toBe(CELL_CHARS + 1);
          expect(cell.textContent!.endsWith("…")).toBe(true);
        },
      },
      {
        name: "a nested value in a cell, written only as far as it is shown",
        value: [{ id: 1, geometry: { points: Array.from({ length: 500000 }, (_, i) => [i, i]) } }],
        check: (c) => expect(c.querySelector("tbody tr td:nth-child(2)")!.textContent!.length).toBe(CELL_CHARS + 1),
      },
      {
        name: "an object with more members than a step",
        value: members,
        check: (c) => {
          expect(c.querySelectorAll("table.data-pairs tbody tr")).toHaveLength(ROW_STEP);
          expect(within(c).getByText(`전체 ${ROW_STEP + 5}항목 중 ${ROW_STEP}항목만 표시했습니다. 나머지 5항목`)).toBeTruthy();
          fireEvent.click(within(c).getByRole("button", { name: "5항목 더 보기" }));
          expect(c.querySelectorAll("table.data-pairs tbody tr")).toHaveLength(ROW_STEP + 5);
        },
      },
      {
        name: "an array of plain values",
        value: Array.from({ length: 2000000 }, (_, i) => i),
        check: (c) => {
          const text = c.querySelector(".data-json")!.textContent!;
          expect(text.length).toBe(TEXT_STEP + 1);
          expect(text.startsWith("[0,1,2,3")).toBe(true);
          fireEvent.click(within(c).getByRole("button", { name: "더 보기" }));
          expect(c.querySelector(".data-json")!.textContent!.length).toBe(2 * TEXT_STEP + 1);
        },
      },
      {
        name: "one long text",
        value: huge,
        check: (c) => expect(c.querySelector(".data-json")!.textContent!.length).toBe(TEXT_STEP + 1),
      },
    ];
    for (const k of cases) {
      const { container } = render(<JsonView value={k.value} />);
      const c = container as HTMLElement;
      try {
        k.check(c);
      } catch (e) {
        throw new Error(`${k.name}: ${String(e)}`);
      }
      cleanup();
    }
  });
});
