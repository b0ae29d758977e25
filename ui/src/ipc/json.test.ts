import { describe, expect, it } from "vitest";
import { parseInTurns } from "./json";

// Small batches, so short texts are cut as a long answer is.
const cut = { batch: 8, turnMs: 0 };

describe("a JSON answer read in turns", () => {
  it("reads what JSON.parse reads, however the text is cut", async () => {
    const texts = [
      '{"items":[{"id":"p1","name":"프로젝트 1"},{"id":"p2","name":"둘"}],"total":2}',
      ' [ 1 , 2.5e3 , -0 , true , false , null , "x" , [ ] , { } ] ',
      '[[1,[2,[3,[4,[5,[6,[7]]]]]]],{"a":{"b":{"c":{"d":[1,2,3,4,5,6,7,8,9]}}}}]',
      // Brackets, commas, colons and quotes inside strings; escaped backslashes before a quote.
      '["a,b]c}d", "{\\"k\\": [1,2]}", "\\\\", "x\\\\\\"y", "\\u005d\\u002c", ":,:", "끝"]',
      // Duplicate names keep the first place and the last value; __proto__ is a name like another.
      '{"b":1,"a":[1,2,3,4,5,6,7,8,9,10],"b":{"again":[1,2,3,4,5,6,7,8]},"__proto__":{"polluted":true},"2":"two","1":"one"}',
      '"a string longer than one batch"',
      '[]',
      '{}',
      '1234567890123',
    ];
    for (const text of texts) {
      const got = await parseInTurns(text, cut);
      expect(got, text).toEqual(JSON.parse(text));
      expect(JSON.stringify(got), text).toBe(JSON.stringify(JSON.parse(text)));
    }
    const proto = (await parseInTurns(texts[4]!, cut)) as Record<string, unknown>;
    expect(Object.getPrototypeOf(proto)).toBe(Object.prototype);
    expect(Object.keys(proto)).toEqual(Object.keys(JSON.parse(texts[4]!) as object));
  });

  it("refuses what JSON.parse refuses", async () => {
    const texts = [
      "[1,2,3,4,5,6,7,8,]",
      "[,1,2,3,4,5,6,7,8]",
      "[1,2,3,4,,5,6,7,8]",
      "[1 2 3 4 5 6 7 8 9]",
      "[1,2,3,4,5,6,7,8,9}",
      '{"a":1,"b":2,"c":3,}',
      '{"a" 1,"b":2,"c":[1,2,3,4,5,6,7,8]}',
      '{"a":[1,2,3,4,5,6,7,8],"b"}',
      '{a:[1,2,3,4,5,6,7,8]}',
      "[1,2,3,4,5,6,7,8] x",
      "[1,2,3,4,5,6,7,8",
      '["never closed, 1, 2, 3]',
      "   ",
    ];
    for (const text of texts) {
      expect(() => JSON.parse(text), text).toThrow(SyntaxError);
      await expect(parseInTurns(text, cut), text).rejects.toThrow(SyntaxError);
    }
  });

  it("gives the page turns while a long text is read", async () => {
    const text = JSON.stringify({ items: Array.from({ length: 2000 }, (_, i) => ({ id: `p${i}`, name: `프로젝트 ${i}` })) });
    const order: string[] = [];
    setTimeout(() => order.push("a task queued before"), 0);
    // Each turn a task of its own: what was queued before runs before the reading ends.
    const turn = () => new Promise<void>((go) => setTimeout(go, 0));
    const read = parseInTurns(text, { batch: 1024, turnMs: 0, turn }).then((v) => (order.push("read"), v));
    await expect(read).resolves.toEqual(JSON.parse(text));
    expect(order).toEqual(["a task queued before", "read"]);
  });
});
