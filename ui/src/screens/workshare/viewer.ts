// The version viewer's data: the curves envelope ("VVC1") that the core
// builds from a mesh bundle, the bundle's meshes decoded in the page, and the
// drawing of both as a top view. An artifact never changes, so a reading of
// one is kept as it came.
import { reading, type Reader } from "../../ipc/query";

export interface EnvelopeCurve {
  first: number;
  count: number;
  colour: number;
  closed: boolean;
}

export interface CurveEnvelope {
  header: string;
  curves: EnvelopeCurve[];
  /** x, y, z of every vertex, curve after curve. */
  vertices: Float32Array;
}

export interface Mesh {
  /** x, y, z of every vertex. */
  vertices: number[];
  /** Three vertex indices per triangle. */
  faces: number[];
}

export interface Scene {
  envelope: CurveEnvelope | null;
  meshes: Mesh[];
}

export interface Box {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

const GZIP = [0x1f, 0x8b];

export function isGzip(bytes: Uint8Array): boolean {
  return bytes.length >= 2 && bytes[0] === GZIP[0] && bytes[1] === GZIP[1];
}

/** The bytes, inflated when they are gzip. */
export async function inflate(buffer: ArrayBuffer): Promise<Uint8Array> {
  const bytes = new Uint8Array(buffer);
  if (!isGzip(bytes)) return bytes;
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

/** The envelope's tables, or null when the bytes are no envelope. */
export function readEnvelope(bytes: Uint8Array): CurveEnvelope | null {
  if (bytes.length < 20 || String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) !== "VVC1") return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const curveCount = view.getUint32(4, true);
  const floatCount = view.getUint32(8, true);
  const jsonLength = view.getUint32(12, true);
  const table = 20 + Math.ceil(jsonLength / 4) * 4;
  const verticesAt = table + 16 * curveCount;
  if (bytes.length !== verticesAt + 4 * floatCount) return null;
  const header = new TextDecoder().decode(bytes.subarray(20, 20 + jsonLength));
  const curves: EnvelopeCurve[] = [];
  for (let i = 0; i < curveCount; i++) {
    const at = table + 16 * i;
    const first = view.getUint32(at, true);
    const count = view.getUint32(at + 4, true);
    if (3 * (first + count) > floatCount) return null;
    curves.push({ first, count, colour: view.getUint32(at + 8, true), closed: view.getUint32(at + 12, true) === 1 });
  }
  // The table is 4-byte aligned in the envelope; a view needs it aligned in the buffer too.
  const offset = bytes.byteOffset + verticesAt;
  const vertices =
    offset % 4 === 0
      ? new Float32Array(bytes.buffer, offset, floatCount)
      : new Float32Array(bytes.slice(verticesAt, verticesAt + 4 * floatCount).buffer);
  return { header, curves, vertices };
}

function numbersOf(value: unknown): number[] {
  if (!Array.isArray(value)) return [];
  const out: number[] = [];
  for (const v of value) {
    if (typeof v === "number") out.push(v);
    else if (Array.isArray(v)) out.push(...v.filter((n): n is number => typeof n === "number"));
    else if (v && typeof v === "object") {
      const p = v as Record<string, unknown>;
      out.push(Number(p.x) || 0, Number(p.y) || 0, Number(p.z) || 0);
    }
  }
  return out;
}

type Read = { bytes: ArrayBuffer; text: string };

/**
 * The one place an artifact is read from the core. The reads are large:
 * once the page no longer wants one (the viewer closed, another version
 * shown) the query's signal aborts it, and the core stops it and gives its
 * turn to the next.
 */
function readArtifact<K extends keyof Read>(core: Reader, command: string, artifactId: string, as: K, signal: AbortSignal): Promise<Read[K]> {
  const args = { artifactId };
  return (as === "bytes" ? core.invokeBytes(command, args, { signal }) : core.invoke<string>(command, args, { signal })) as Promise<Read[K]>;
}

export async function loadScene(core: Reader, artifactId: string, signal: AbortSignal): Promise<Scene> {
  const answer = await inflate(await readArtifact(core, "workshare_artifact_viewer", artifactId, "bytes", signal));
  const envelope = readEnvelope(answer);
  // Without an envelope the answer is the bundle itself.
  const bundle = envelope ? await inflate(await readArtifact(core, "workshare_artifact_bytes", artifactId, "bytes", signal)) : answer;
  return { envelope, meshes: readMeshes(new TextDecoder().decode(bundle)) };
}

export function sceneQuery(artifactId: string) {
  return {
    queryKey: ["workshare", "artifact", artifactId, "scene"] as const,
    queryFn: reading<Scene>((core, { signal }) => loadScene(core, artifactId, signal)),
    staleTime: Infinity,
  };
}

export function artifactJsonQuery(artifactId: string) {
  return {
    queryKey: ["workshare", "artifact", artifactId, "json"] as const,
    queryFn: reading<string>((core, { signal }) => readArtifact(core, "workshare_artifact_json", artifactId, "text", signal)),
    staleTime: Infinity,
  };
}

/** The top-level meshes of a bundle text; a bundle without readable meshes has none. */
export function readMeshes(text: string): Mesh[] {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return [];
  }
  const meshes = (doc as { meshes?: unknown })?.meshes;
  if (!Array.isArray(meshes)) return [];
  const out: Mesh[] = [];
  for (const m of meshes) {
    if (!m || typeof m !== "object") continue;
    const rec = m as Record<string, unknown>;
    const vertices = numbersOf(rec.vertices);
    const count = Math.floor(vertices.length / 3);
    const faces = numbersOf(rec.faces).filter((i) => Number.isInteger(i) && i >= 0 && i < count);
    if (count) out.push({ vertices, faces: faces.slice(0, faces.length - (faces.length % 3)) });
  }
  return out;
}

/** The top-view extent of everything drawn; null for an empty scene. */
export function sceneBox(scene: Scene): Box | null {
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  const add = (x: number, y: number) => {
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
  };
  const v = scene.envelope?.vertices;
  if (v) for (let i = 0; i + 2 < v.length; i += 3) add(v[i], v[i + 1]);
  for (const m of scene.meshes) for (let i = 0; i + 2 < m.vertices.length; i += 3) add(m.vertices[i], m.vertices[i + 1]);
  return minX <= maxX ? { minX, minY, maxX, maxY } : null;
}

/** Drawing units to pixels: screen = (x * scale + dx, -y * scale + dy), y up. */
export interface Camera {
  scale: number;
  dx: number;
  dy: number;
}

export function fitCamera(box: Box | null, width: number, height: number, padding = 16): Camera {
  if (!box) return { scale: 1, dx: width / 2, dy: height / 2 };
  const w = Math.max(box.maxX - box.minX, 1e-9);
  const h = Math.max(box.maxY - box.minY, 1e-9);
  const scale = Math.min((width - 2 * padding) / w, (height - 2 * padding) / h);
  const cx = (box.minX + box.maxX) / 2;
  const cy = (box.minY + box.maxY) / 2;
  return { scale, dx: width / 2 - cx * scale, dy: height / 2 + cy * scale };
}

/** Zooms by `factor` keeping the drawing point under (px, py) in place. */
export function zoomCamera(c: Camera, factor: number, px: number, py: number): Camera {
  const scale = Math.min(1e12, Math.max(1e-12, c.scale * factor));
  const k = scale / c.scale;
  return { scale, dx: px - (px - c.dx) * k, dy: py - (py - c.dy) * k };
}

export function colourText(rgb: number): string {
  return `#${(rgb & 0xffffff).toString(16).padStart(6, "0")}`;
}

export function drawScene(ctx: CanvasRenderingContext2D, scene: Scene, camera: Camera, width: number, height: number): void {
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, width, height);
  const { scale, dx, dy } = camera;
  ctx.lineWidth = 1;
  ctx.strokeStyle = "#cbd5e1";
  for (const m of scene.meshes) {
    ctx.beginPath();
    const v = m.vertices;
    for (let i = 0; i + 2 < m.faces.length; i += 3) {
      const a = 3 * m.faces[i], b = 3 * m.faces[i + 1], c = 3 * m.faces[i + 2];
      ctx.moveTo(v[a] * scale + dx, -v[a + 1] * scale + dy);
      ctx.lineTo(v[b] * scale + dx, -v[b + 1] * scale + dy);
      ctx.lineTo(v[c] * scale + dx, -v[c + 1] * scale + dy);
      ctx.closePath();
    }
    ctx.stroke();
  }
  const env = scene.envelope;
  if (!env) return;
  const v = env.vertices;
  ctx.lineWidth = 1.5;
  for (const c of env.curves) {
    if (c.count < 2) continue;
    ctx.strokeStyle = colourText(c.colour);
    ctx.beginPath();
    let at = 3 * c.first;
    ctx.moveTo(v[at] * scale + dx, -v[at + 1] * scale + dy);
    for (let k = 1; k < c.count; k++) {
      at += 3;
      ctx.lineTo(v[at] * scale + dx, -v[at + 1] * scale + dy);
    }
    if (c.closed) ctx.closePath();
    ctx.stroke();
  }
}

const PICTURE_SIDE = 320;

/** The drawn view scaled to at most 320 px a side, as a JPEG data URL. */
export function canvasPicture(source: HTMLCanvasElement): string {
  const scale = Math.min(1, PICTURE_SIDE / Math.max(source.width, source.height, 1));
  const out = document.createElement("canvas");
  out.width = Math.max(1, Math.round(source.width * scale));
  out.height = Math.max(1, Math.round(source.height * scale));
  const ctx = out.getContext("2d");
  if (!ctx) throw "이미지를 그릴 수 없습니다";
  ctx.drawImage(source, 0, 0, out.width, out.height);
  return out.toDataURL("image/jpeg", 0.85);
}
