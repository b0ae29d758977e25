// Canvas shapes and phase lanes as the back end lists them. Only the members
// the canvas draws are read.
import { listOf } from "./comments";

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export type ShapeKind = "text" | "rect" | "arrow";
export const SHAPE_KINDS: { kind: ShapeKind; label: string }[] = [
  { kind: "text", label: "텍스트" },
  { kind: "rect", label: "사각형" },
  { kind: "arrow", label: "화살표" },
];

export interface Shape {
  id: string;
  kind: ShapeKind;
  x: number;
  y: number;
  width: number;
  height: number;
  color: string;
  body: string;
}

export interface Lane {
  id: string;
  name: string;
  order: number;
  color: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

/** An arrow keeps its second point; its box runs from the first to the second. */
export function readShapes(answer: unknown): Shape[] {
  const out: Shape[] = [];
  for (const s of listOf(answer, "shapes", "canvasShapes")) {
    if (!isObject(s) || typeof s.id !== "string") continue;
    const kind = s.kind === "rect" || s.kind === "arrow" ? s.kind : "text";
    const x = num(s.x, 0);
    const y = num(s.y, 0);
    const width = kind === "arrow" ? Math.max(40, num(s.x2, x + 160) - x) : num(s.width, 180);
    const height = kind === "arrow" ? Math.max(40, num(s.y2, y) - y) : num(s.height, 90);
    out.push({ id: s.id, kind, x, y, width, height, color: text(s.color), body: text(s.body) });
  }
  return out;
}

/** Lanes in their order, then in list order. */
export function readLanes(answer: unknown): Lane[] {
  const out: Lane[] = [];
  for (const l of listOf(answer, "lanes", "phaseLanes")) {
    if (!isObject(l) || typeof l.id !== "string") continue;
    out.push({
      id: l.id,
      name: text(l.name),
      order: num(l.order, 0),
      color: text(l.color),
      x: num(l.x, 0),
      y: num(l.y, 0),
      width: num(l.width, 1200),
      height: num(l.height, 280),
    });
  }
  return out.map((l, i) => ({ l, i })).sort((a, b) => a.l.order - b.l.order || a.i - b.i).map((e) => e.l);
}

/** The fields a shape's move or resize sends: an arrow moves both points. */
export function shapeGeometry(s: Shape, x: number, y: number, width: number, height: number): Record<string, number> {
  return s.kind === "arrow" ? { x, y, x2: x + width, y2: y + height } : { x, y, width, height };
}
