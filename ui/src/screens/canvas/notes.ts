// Shared notes as the core returns them, the arguments of a save that names
// only what changed, the pictures the screen already holds, and the frames of
// groups around their notes.
import { onUnknownRef } from "../../components/picture";
import { accountStore, type Core } from "../../ipc/query";
import { CANVAS_COLORS } from "./groups";

export interface CanvasNote {
  id: string;
  projectId: string;
  body: string;
  posX: number;
  posY: number;
  width: number;
  height: number;
  color: string;
  imageDataUrl: string | null;
  imageArtifactId: string | null;
  imageLoadFailed: boolean;
  author: string | null;
  updatedAt: string;
}

/** What an update may name; the core refuses any other name. */
export type NoteField = "body" | "position" | "size" | "color" | "image";

export const NOTE_SIZE = { width: 208, height: 132 };
export const NOTE_LIMITS = { minWidth: 160, maxWidth: 1600, minHeight: 112, maxHeight: 1280 };
export const NOTE_COLOR = "teal";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const textOrNull = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export function readNote(v: unknown): CanvasNote | null {
  if (!isObject(v) || typeof v.id !== "string" || typeof v.projectId !== "string") return null;
  return {
    id: v.id,
    projectId: v.projectId,
    body: typeof v.body === "string" ? v.body : "",
    posX: num(v.posX, 0),
    posY: num(v.posY, 0),
    width: num(v.width, NOTE_SIZE.width),
    height: num(v.height, NOTE_SIZE.height),
    color: CANVAS_COLORS.some((c) => c.id === v.color) ? (v.color as string) : NOTE_COLOR,
    imageDataUrl: textOrNull(v.imageDataUrl),
    imageArtifactId: textOrNull(v.imageArtifactId),
    imageLoadFailed: v.imageLoadFailed === true,
    author: textOrNull(v.author),
    updatedAt: typeof v.updatedAt === "string" ? v.updatedAt : "",
  };
}

export function readNotes(answer: unknown): CanvasNote[] {
  return Array.isArray(answer) ? answer.map(readNote).filter((n): n is CanvasNote => n !== null) : [];
}

/** A size the core keeps as it is. */
export function clampNoteSize(width: number, height: number): { width: number; height: number } {
  const { minWidth, maxWidth, minHeight, maxHeight } = NOTE_LIMITS;
  return {
    width: Math.round(Math.min(maxWidth, Math.max(minWidth, width))),
    height: Math.round(Math.min(maxHeight, Math.max(minHeight, height))),
  };
}

/** The picture part of a save: a new data URL, or its removal. */
export type PictureChange = { set: string } | { clear: true } | null;

/**
 * The arguments of workshare_note_save. A new note (no id) is created whole;
 * an existing one names the changed fields, in order, once each. The core
 * needs body and position on every call; only the named fields are sent on.
 */
export function noteSaveArgs(
  projectId: string,
  note: Pick<CanvasNote, "body" | "posX" | "posY" | "width" | "height" | "color"> & { id?: string },
  changed: readonly NoteField[],
  picture: PictureChange,
  userId: string | null,
): Record<string, unknown> {
  const args: Record<string, unknown> = {
    projectId,
    body: note.body,
    x: note.posX,
    y: note.posY,
    width: note.width,
    height: note.height,
    color: note.color,
  };
  if (note.id !== undefined) {
    args.id = note.id;
    args.changedFields = changed.filter((f, i) => changed.indexOf(f) === i);
  }
  if (picture && "set" in picture) args.imageDataUrl = picture.set;
  if (picture && "clear" in picture) args.imageClear = true;
  if (userId) args.expectedAuthUserId = userId;
  return args;
}

// The form of a workshare id; the core refuses a known id of any other form.
const ARTIFACT_ID = /^[A-Za-z0-9_-]{1,64}$/;
/** The most pictures one list call may name as held; the core refuses more. */
export const KNOWN_PICTURES_MAX = 100;
/**
 * The data URL text the screen keeps for pictures, over all projects: 256 MiB,
 * room for the hundred pictures a board may name when they average 2.6 MB,
 * or 33 at the largest size the core accepts.
 */
export const PICTURE_MEMORY_BYTES = 256 * 1024 * 1024;

/**
 * Pictures already shown, by artifact id, so that a list call names them and
 * the core does not download them again; it answers such a note without its
 * picture and `fillBoard` puts the held one back. It outlives the board (a tab
 * or project switch) and is bounded by bytes: the least recently shown go
 * first, so a project's board keeps all it shows while that fits.
 */
export class PictureMemory {
  // Least recently shown first.
  private held = new Map<string, string>();
  private bytes = 0;
  // By project: the pictures its board showed at its last reading.
  private boards = new Map<string, Set<string>>();

  constructor(private readonly budget = PICTURE_MEMORY_BYTES) {}

  /** A picture now shown on the project's board (read, or just saved). */
  remember(owner: string, artifactId: string | null, dataUrl: string | null): void {
    if (!this.keep(artifactId, dataUrl)) return;
    this.boardOf(owner).add(artifactId as string);
    this.trim();
  }

  /** What the next list call of the project names: held pictures on its board, the largest first. */
  knownIds(owner: string): string[] {
    const ids = [...(this.boards.get(owner) ?? [])].filter((id) => this.held.has(id));
    ids.sort((a, b) => (this.held.get(b) as string).length - (this.held.get(a) as string).length);
    return ids.slice(0, KNOWN_PICTURES_MAX);
  }

  /** A list answer: the project's board now, with held pictures filled in and new ones kept. */
  fillBoard(owner: string, notes: readonly CanvasNote[]): CanvasNote[] {
    const board = new Set<string>();
    this.boards.set(owner, board);
    const filled = notes.map((n) => this.fill(n, board, true));
    this.trim();
    return filled;
  }

  /** A save answer of one note on the project's board; one naming an unheld picture is left as it came. */
  fillNote(owner: string, note: CanvasNote): CanvasNote {
    const filled = this.fill(note, this.boardOf(owner), false);
    this.trim();
    return filled;
  }

  /** A reference the core no longer holds: its pictures are read again with the next list. */
  letGo(ref: string): void {
    for (const [id, held] of this.held)
      if (held === ref) {
        this.held.delete(id);
        this.bytes -= held.length;
      }
  }

  clear(): void {
    this.held.clear();
    this.boards.clear();
    this.bytes = 0;
  }

  private fill(n: CanvasNote, board: Set<string>, listed: boolean): CanvasNote {
    if (!n.imageArtifactId || n.imageLoadFailed) return n;
    if (n.imageDataUrl) {
      if (this.keep(n.imageArtifactId, n.imageDataUrl)) board.add(n.imageArtifactId);
      return n;
    }
    const held = this.held.get(n.imageArtifactId);
    // A list leaves out only what it was told is held: one let go meanwhile
    // shows as failed, so the user may read it again.
    if (held === undefined) return listed ? { ...n, imageLoadFailed: true } : n;
    this.keep(n.imageArtifactId, held);
    board.add(n.imageArtifactId);
    return { ...n, imageDataUrl: held };
  }

  // Holds the picture as the most recently shown one.
  private keep(artifactId: string | null, dataUrl: string | null): boolean {
    if (!artifactId || !dataUrl || !ARTIFACT_ID.test(artifactId)) return false;
    this.bytes -= this.held.get(artifactId)?.length ?? 0;
    this.held.delete(artifactId);
    this.held.set(artifactId, dataUrl);
    this.bytes += dataUrl.length;
    return true;
  }

  private trim(): void {
    for (const [id, dataUrl] of this.held) {
      if (this.bytes <= this.budget) break;
      this.held.delete(id);
      this.bytes -= dataUrl.length;
    }
  }

  private boardOf(owner: string): Set<string> {
    let board = this.boards.get(owner);
    if (!board) this.boards.set(owner, (board = new Set()));
    return board;
  }
}

/** The pictures of every project's board of the signed-in account, kept while the screen lives. */
export const notePictures = accountStore(() => new PictureMemory());
onUnknownRef((ref) => notePictures().letGo(ref));

export const PICTURE_TYPES = ["image/png", "image/jpeg", "image/webp"];
/** The core's limit of a decoded picture. */
export const PICTURE_MAX_BYTES = 5_900_000;

/** A PNG, JPEG or WebP picture as a data URL; the core checks its content. */
export async function readPicture(file: Blob): Promise<string> {
  if (!PICTURE_TYPES.includes(file.type.toLowerCase())) throw "메모 이미지는 PNG, JPEG, WebP 형식이어야 합니다";
  if (file.size > PICTURE_MAX_BYTES) throw "메모 이미지는 6MB 이하여야 합니다";
  return new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject("사진 파일을 읽지 못했습니다.");
    reader.readAsDataURL(file);
  });
}

/** The first path of a PNG, JPEG or WebP file (by its name) among dropped paths, if any. */
export function picturePathOf(paths: readonly unknown[]): string | null {
  for (const p of paths) if (typeof p === "string" && /\.(png|jpe?g|webp)$/i.test(p)) return p;
  return null;
}

/** A picture for a note, read as part of its save: a file chosen or pasted, or a path dropped on the window. */
export type PictureSource = { file: Blob } | { path: string };

/** The picture as a data URL: a file read here, a path read by the core. */
export function readPictureFrom(core: Core, from: PictureSource): Promise<string> {
  if ("file" in from) return core.local(() => readPicture(from.file));
  return core.invoke<string>("workshare_read_image_file", { path: from.path });
}

/** The first picture among pasted or copied items, if any. */
export function pictureOf(items: readonly { type: string; getAsFile(): File | null }[]): File | null {
  for (const item of items) {
    if (!item.type.startsWith("image/")) continue;
    const file = item.getAsFile();
    if (file) return file;
  }
  return null;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The box around a group's notes, with room for its label; null when none is on the board. */
export function frameOf(memberIds: readonly string[], notes: readonly CanvasNote[]): Rect | null {
  const boxes = notes.filter((n) => memberIds.includes(n.id));
  if (!boxes.length) return null;
  const left = Math.min(...boxes.map((n) => n.posX)) - 16;
  const top = Math.min(...boxes.map((n) => n.posY)) - 34;
  const right = Math.max(...boxes.map((n) => n.posX + n.width)) + 16;
  const bottom = Math.max(...boxes.map((n) => n.posY + n.height)) + 16;
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/** A light tint of a swatch fill, for a card's background. */
export function tintOf(fill: string, amount = 0.3): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(fill);
  if (!m) return fill;
  const mix = (h: string) => Math.round(255 - (255 - parseInt(h, 16)) * amount);
  return `rgb(${mix(m[1])}, ${mix(m[2])}, ${mix(m[3])})`;
}
