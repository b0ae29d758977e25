import { describe, expect, it } from "vitest";
import { pagePicture } from "../../components/picture";
import { readProject } from "./projects";

// The page reads a picture by the core's rule: exactly as it came, the core's
// reference or an inline picture the core made. A link is never drawn.
describe("a project's picture", () => {
  const inline = "data:image/png;base64,iVBORw0KGgo=";
  it.each([
    { what: "a core reference", url: "vqpic:0123456789abcdef0123456789abcdef", shown: true },
    { what: "an https link", url: "https://img.example/a.png", shown: false },
    { what: "an inline picture", url: inline, shown: true },
    { what: "an inline picture behind U+FEFF", url: `\uFEFF${inline}`, shown: false },
    { what: "an https link behind U+FEFF", url: "\uFEFFhttps://img.example/a.png", shown: false },
    { what: "an inline picture behind a blank", url: ` ${inline}`, shown: false },
    { what: "an inline picture before a line end", url: `${inline}\n`, shown: true },
    { what: "an https link behind a no-break space", url: "\u00A0https://img.example/a.png", shown: false },
    { what: "upper-case https", url: "HTTPS://img.example/a.png", shown: false },
    { what: "a number", url: 7, shown: false },
  ])("$what", ({ url, shown }) => {
    expect(pagePicture(url)).toBe(shown ? url : null);
    expect(readProject({ id: "a", thumbnailUrl: url })?.picture).toBe(shown ? url : null);
  });

  it("is the first text of its two names, as the core reads it", () => {
    expect(readProject({ id: "a", thumbnailUrl: null, thumbnail_url: inline })?.picture).toBe(inline);
    expect(readProject({ id: "a", thumbnailUrl: " https://x", thumbnail_url: inline })?.picture).toBeNull();
  });
});
