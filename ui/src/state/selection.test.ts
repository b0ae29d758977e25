import { describe, expect, it } from "vitest";
import { selection } from "./selection";

describe("what the user looks at", () => {
  it("an answer's follow-up runs only while nothing else was chosen since it was asked", () => {
    const sel = selection<string>("a");
    const askedOnA = sel.now();
    // Choosing what is shown changes nothing.
    sel.choose("a");
    expect(sel.holds(askedOnA)).toBe(true);
    sel.choose("b");
    const ran: string[] = [];
    expect(sel.follow(askedOnA, () => ran.push("a's follow-up"))).toBe(false);
    // Back on a, by the user's hand: still a new showing, the old follow-up stays out.
    sel.choose("a");
    expect(sel.is("a")).toBe(true);
    expect(sel.follow(askedOnA, () => ran.push("a's follow-up"))).toBe(false);
    const askedNow = sel.now();
    expect(sel.follow(askedNow, () => sel.choose(null))).toBe(true);
    expect(sel.value.value).toBeNull();
    expect(ran).toEqual([]);
  });

  it("of two asks, only the later one's answer follows; what is shown stays until then", () => {
    const sel = selection<string>("a");
    const first = sel.ask();
    const second = sel.ask();
    expect(sel.is("a")).toBe(true);
    expect(sel.follow(first, () => sel.choose("b"))).toBe(false);
    expect(sel.follow(second, () => sel.choose("c"))).toBe(true);
    expect(sel.value.value).toBe("c");
  });

  it("an editor opened afresh on the same key is a new showing", () => {
    const sel = selection<true>();
    sel.chooseAnew(true);
    const savedFromFirst = sel.now();
    sel.chooseAnew(true);
    expect(sel.is(true)).toBe(true);
    expect(sel.follow(savedFromFirst, () => sel.choose(null))).toBe(false);
    expect(sel.value.value).toBe(true);
  });
});
