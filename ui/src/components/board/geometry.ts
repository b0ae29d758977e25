// Board arithmetic: a card lives in board units; the view maps them to the
// screen as screen = board * zoom + offset.

export interface View {
  x: number;
  y: number;
  zoom: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 2;

/** The smallest and largest zoom of a board. */
export type ZoomLimits = readonly [number, number];
export const ZOOM_LIMITS: ZoomLimits = [ZOOM_MIN, ZOOM_MAX];

export function clampZoom(z: number, [min, max]: ZoomLimits = ZOOM_LIMITS): number {
  return Math.min(max, Math.max(min, z));
}

/** Zooms by `factor` keeping the board point under the screen point (px, py) in place. */
export function zoomAt(view: View, factor: number, px: number, py: number, limits: ZoomLimits = ZOOM_LIMITS): View {
  const zoom = clampZoom(view.zoom * factor, limits);
  const bx = (px - view.x) / view.zoom;
  const by = (py - view.y) / view.zoom;
  return { zoom, x: px - bx * zoom, y: py - by * zoom };
}

/** A card moved by a screen distance; cards stay at or right/below the origin. */
export function movedBy(pos: { x: number; y: number }, dx: number, dy: number, zoom: number): { x: number; y: number } {
  return { x: Math.max(0, Math.round(pos.x + dx / zoom)), y: Math.max(0, Math.round(pos.y + dy / zoom)) };
}

/** A card resized by a screen distance, never under the minimum. */
export function resizedBy(
  size: { width: number; height: number },
  dx: number,
  dy: number,
  zoom: number,
  min: { width: number; height: number },
): { width: number; height: number } {
  return {
    width: Math.max(min.width, Math.round(size.width + dx / zoom)),
    height: Math.max(min.height, Math.round(size.height + dy / zoom)),
  };
}

export function bounds(rects: readonly Rect[]): Rect | null {
  if (!rects.length) return null;
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const r of rects) {
    left = Math.min(left, r.x);
    top = Math.min(top, r.y);
    right = Math.max(right, r.x + r.width);
    bottom = Math.max(bottom, r.y + r.height);
  }
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/** The view that shows every rect inside the viewport, never zoomed in past 1. */
export function fitView(rects: readonly Rect[], width: number, height: number, padding = 24, limits: ZoomLimits = ZOOM_LIMITS): View {
  const b = bounds(rects);
  if (!b || width <= 0 || height <= 0) return { x: 0, y: 0, zoom: 1 };
  const zoom = clampZoom(Math.min(1, (width - 2 * padding) / Math.max(1, b.width), (height - 2 * padding) / Math.max(1, b.height)), limits);
  return { zoom, x: padding - b.x * zoom, y: padding - b.y * zoom };
}
