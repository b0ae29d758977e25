import { describe, expect, it } from "vitest";
import { ROW_TEXT_CHARS, rowText } from "./format";

describe("rowText", () => {
  const emoji = "😀"; // two UTF-16 units, one character
  it.each([
    { what: "a short name", text: "1층 평면", shown: "1층 평면" },
    { what: "the empty text", text: "", shown: "" },
    { what: "a name the studio could give", text: "가".repeat(ROW_TEXT_CHARS), shown: "가".repeat(ROW_TEXT_CHARS) },
    { what: "one character more", text: "가".repeat(ROW_TEXT_CHARS + 1), shown: `${"가".repeat(ROW_TEXT_CHARS)}…` },
    { what: "a megabyte", text: "a".repeat(1_000_000), shown: `${"a".repeat(ROW_TEXT_CHARS)}…` },
    { what: "pairs counted as one, never split", text: emoji.repeat(ROW_TEXT_CHARS), shown: emoji.repeat(ROW_TEXT_CHARS) },
    { what: "pairs past the cut", text: `a${emoji.repeat(ROW_TEXT_CHARS)}`, shown: `a${emoji.repeat(ROW_TEXT_CHARS - 1)}…` },
    { what: "a lone surrogate as one", text: "\ud800".repeat(ROW_TEXT_CHARS + 1), shown: `${"\ud800".repeat(ROW_TEXT_CHARS)}…` },
  ])("shows $what", ({ text, shown }) => {
    expect(rowText(text)).toBe(shown);
  });
});
