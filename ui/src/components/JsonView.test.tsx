import { cleanup, render, screen, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { JsonView } from "./JsonView";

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
