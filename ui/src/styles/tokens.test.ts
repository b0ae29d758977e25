// Every text colour token against each background it is drawn on: WCAG AA
// asks for at least 4.5:1.
import { describe, expect, it } from "vitest";
import tokens from "./tokens.css?raw";

function colour(name: string): [number, number, number] {
  const m = new RegExp(`--${name}:\\s*#([0-9a-fA-F]{6})\\s*;`).exec(tokens);
  if (!m) throw new Error(`no hex colour token --${name}`);
  const hex = m[1];
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}

function luminance([r, g, b]: [number, number, number]): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a: string, b: string): number {
  const [x, y] = [luminance(colour(a)), luminance(colour(b))].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

const PAIRS: [string, string[]][] = [
  ["color-text", ["color-bg", "color-surface", "color-surface-sunken", "color-hover", "color-accent-soft", "color-danger-soft"]],
  ["color-text-muted", ["color-bg", "color-surface", "color-surface-sunken", "color-hover", "color-accent-soft"]],
  ["color-accent", ["color-bg", "color-surface", "color-accent-soft"]],
  ["color-accent-strong", ["color-accent-soft", "color-surface"]],
  ["color-on-accent", ["color-accent", "color-accent-strong", "color-danger", "color-success"]],
  ["color-danger", ["color-bg", "color-surface", "color-danger-soft"]],
  ["color-success", ["color-surface", "color-success-soft"]],
  ["color-on-toast", ["color-toast"]],
];

describe("text contrast", () => {
  for (const [text, backgrounds] of PAIRS)
    for (const bg of backgrounds)
      it(`${text} on ${bg}`, () => {
        expect(contrast(text, bg)).toBeGreaterThanOrEqual(4.5);
      });

  it("reads the sheet's values", () => {
    expect(contrast("color-text", "color-text")).toBeCloseTo(1);
    expect(contrast("color-on-accent", "color-text")).toBeGreaterThan(15);
  });
});
