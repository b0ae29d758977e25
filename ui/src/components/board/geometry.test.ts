import { describe, expect, it } from "vitest";
import { fitView, movedBy, resizedBy, zoomAt, ZOOM_MAX, ZOOM_MIN } from "./geometry";

describe("board geometry", () => {
  it("zooming keeps the board point under the pointer in place", () => {
    const view = { x: 30, y: -20, zoom: 1 };
    const after = zoomAt(view, 1.5, 200, 100);
    const before = { x: (200 - view.x) / view.zoom, y: (100 - view.y) / view.zoom };
    expect(before.x * after.zoom + after.x).toBeCloseTo(200);
    expect(before.y * after.zoom + after.y).toBeCloseTo(100);
  });

  it.each([
    { factor: 100, zoom: ZOOM_MAX },
    { factor: 0.001, zoom: ZOOM_MIN },
    { factor: 100, zoom: 1.8, limits: [0.25, 1.8] as const },
    { factor: 0.001, zoom: 0.25, limits: [0.25, 1.8] as const },
  ])("zoom stays within bounds ($factor, $limits)", ({ factor, zoom, limits }) => {
    expect(zoomAt({ x: 0, y: 0, zoom: 1 }, factor, 0, 0, limits).zoom).toBe(zoom);
  });

  it.each([
    { pos: { x: 40, y: 40 }, d: [20, -10], zoom: 1, to: { x: 60, y: 30 } },
    { pos: { x: 40, y: 40 }, d: [20, -10], zoom: 2, to: { x: 50, y: 35 } },
    { pos: { x: 10, y: 10 }, d: [-50, -50], zoom: 1, to: { x: 0, y: 0 } },
  ])("a drag of $d at zoom $zoom", ({ pos, d, zoom, to }) => {
    expect(movedBy(pos, d[0], d[1], zoom)).toEqual(to);
  });

  it("a resize never goes under the minimum", () => {
    const min = { width: 160, height: 80 };
    expect(resizedBy({ width: 300, height: 200 }, 40, 20, 2, min)).toEqual({ width: 320, height: 210 });
    expect(resizedBy({ width: 300, height: 200 }, -500, -500, 1, min)).toEqual(min);
  });

  it("fitting shows every card without zooming in past 1", () => {
    const rects = [
      { x: 0, y: 0, width: 300, height: 100 },
      { x: 1700, y: 900, width: 300, height: 100 },
    ];
    const v = fitView(rects, 1000, 500, 20);
    for (const r of rects) {
      expect(r.x * v.zoom + v.x).toBeGreaterThanOrEqual(19.9);
      expect((r.x + r.width) * v.zoom + v.x).toBeLessThanOrEqual(1000.1);
      expect((r.y + r.height) * v.zoom + v.y).toBeLessThanOrEqual(500.1);
    }
    expect(fitView([{ x: 50, y: 50, width: 10, height: 10 }], 1000, 500).zoom).toBe(1);
    expect(fitView([], 1000, 500)).toEqual({ x: 0, y: 0, zoom: 1 });
  });
});
