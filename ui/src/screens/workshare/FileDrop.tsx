// CAD files dropped on the version graph become new versions: a card at the
// drop point says "업로드 중…" until `workshare_file_drop` answers, then shows
// the new version and its preview, or the error text unchanged. Files from the
// file manager come with their paths in the shell's event; a file the page
// only has as a File is sent as Base64. The cards are kept with the project,
// so an upload that ends while another project is open shows when it is back.
import { useSignal, type Signal } from "@preact/signals";
import type { JSX } from "preact";
import { useRef } from "preact/hooks";
import { Button, ErrorLine, onShownScreen, readDataUrl } from "../../components";
import { BoardCard, type View } from "../../components/board";
import { useFileDrops } from "../../ipc/drops";
import { CARD_H, CARD_W, type Placed } from "./graph";
import {
  BROWSER_DROP_READ_LIMIT,
  baseName,
  dismissDrop,
  modelOfVersion,
  previewStatusOf,
  previewText,
  readShellDrop,
  uploadDrop,
  useDropCards,
  versionTitleOf,
  type DropCard,
  type DropSource,
} from "./filedrop";

type Point = { x: number; y: number };

const STAGGER = 24;
// A page drop waits this long for the shell's event of the same drop.
const SHELL_GRACE_MS = 250;

function newDropId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `drop-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");

export function useFileDrop(opts: {
  projectId: string;
  view: Signal<View>;
  document: () => unknown;
  placed: () => Placed[];
}) {
  const zone = useRef<HTMLDivElement>(null);
  const cards = useDropCards(opts.projectId);
  const hover = useSignal(false);
  const lastShellDrop = useRef(-Infinity);
  // The board as it was when a drag was last over it: the shell reports a
  // drop after the fact, and a line shown above meanwhile has moved the
  // board from under the point the user let go at.
  const aimed = useRef<DOMRect | null>(null);

  const boardBox = (): DOMRect | null => (zone.current?.querySelector(".board-viewport") ?? zone.current)?.getBoundingClientRect() ?? null;
  const canvasPoint = (box: DOMRect | null, clientX: number, clientY: number, i: number): Point => {
    const v = opts.view.value;
    return {
      x: Math.max(0, (clientX - (box?.left ?? 0) - v.x) / v.zoom + i * STAGGER),
      y: Math.max(0, (clientY - (box?.top ?? 0) - v.y) / v.zoom + i * STAGGER),
    };
  };
  const modelAt = (p: Point): string | null => {
    const hit = opts.placed().find((q) => p.x >= q.x && p.x <= q.x + CARD_W && p.y >= q.y && p.y <= q.y + CARD_H);
    return hit ? modelOfVersion(opts.document(), hit.node.id) : null;
  };
  const start = (fileName: string, point: Point, source: () => Promise<DropSource>) => {
    const drop = { id: newDropId(), x: Math.round(point.x), y: Math.round(point.y), fileName, modelId: modelAt(point), point, source };
    // The card shows the outcome.
    void uploadDrop(opts.projectId, drop).catch(() => undefined);
  };

  useFileDrops((payload) => {
    const drop = readShellDrop(payload);
    const z = zone.current?.getBoundingClientRect();
    if (!drop || !z || !onShownScreen(zone.current)) return;
    const over = drop.x >= z.left && drop.x <= z.right && drop.y >= z.top && drop.y <= z.bottom;
    const box = aimed.current ?? (over ? boardBox() : null);
    aimed.current = null;
    if (!box) return;
    lastShellDrop.current = performance.now();
    hover.value = false;
    drop.paths.forEach((path, i) =>
      void start(baseName(path), canvasPoint(box, drop.x, drop.y, i), async () => ({ filePath: path })),
    );
  });

  const zoneProps: JSX.HTMLAttributes<HTMLDivElement> = {
    onDragOver: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
      hover.value = true;
      aimed.current = boardBox();
    },
    onDragLeave: (e: DragEvent) => {
      const next = e.relatedTarget as Node | null;
      if (next && zone.current?.contains(next)) return;
      hover.value = false;
      aimed.current = null;
    },
    onDrop: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      hover.value = false;
      const files = Array.from(e.dataTransfer?.files ?? []);
      const x = Number.isFinite(e.clientX) ? e.clientX : 0;
      const y = Number.isFinite(e.clientY) ? e.clientY : 0;
      // Where it was let go, before anything moves the board.
      const box = boardBox();
      aimed.current = box;
      const dropped = performance.now();
      window.setTimeout(() => {
        if (aimed.current === box) aimed.current = null;
        // The shell already sent this drop with its paths.
        if (lastShellDrop.current >= dropped - SHELL_GRACE_MS) return;
        files.forEach((file, i) =>
          void start(file.name, canvasPoint(box, x, y, i), async () => ({
            dataBase64: await readDataUrl(file.slice(0, BROWSER_DROP_READ_LIMIT)),
          })),
        );
      }, SHELL_GRACE_MS);
    },
  };

  const dismiss = (id: string) => dismissDrop(opts.projectId, id);
  // The new version's preview as the answer or the graph shown tells it.
  const preview = (c: DropCard) => previewText(previewStatusOf(opts.document(), c.answer, c.id));
  const body = (c: DropCard) =>
    c.state === "uploading" ? (
      <p class="meta file-drop-status" role="status">
        <span class="spinner" aria-hidden="true" /> {c.fileName}
      </p>
    ) : (
      <div class="stack">
        {c.state === "done" ? (
          <>
            <p class="meta">{c.fileName}</p>
            {preview(c) ? <p class="file-drop-preview">{preview(c)}</p> : null}
          </>
        ) : (
          <>
            <p class="meta">{c.fileName}</p>
            <ErrorLine failure={{ isError: true, error: c.error }} />
          </>
        )}
        <div class="row">
          <Button small variant="ghost" onClick={() => dismiss(c.id)}>
            닫기
          </Button>
        </div>
      </div>
    );
  const heading = (c: DropCard) =>
    c.state === "uploading" ? "업로드 중…" : c.state === "done" ? versionTitleOf(c.answer, c.fileName) : "업로드 실패";

  /** The cards on the board. */
  const boardCards = cards.map((c) => (
    <BoardCard
      key={c.id}
      id={`drop-${c.id}`}
      x={c.x}
      y={c.y}
      width={CARD_W}
      label={`드롭한 파일: ${c.fileName}`}
      class={`file-drop-card is-${c.state}`}
      title={<strong>{heading(c)}</strong>}
    >
      {body(c)}
    </BoardCard>
  ));
  /** The same cards as a list, where no board is shown. */
  const list = cards.length ? (
    <div class="stack file-drop-list">
      {cards.map((c) => (
        <div key={c.id} class={`card file-drop-card is-${c.state}`}>
          <strong>{heading(c)}</strong>
          {body(c)}
        </div>
      ))}
    </div>
  ) : null;

  return { zone, zoneProps, hovering: hover.value, boardCards, list };
}
