// The version graph of one project: a card per version with its title, time
// and stored picture, lines from each version to its parents, merges marked.
import { useSignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Button, ErrorLine, Image, StatusLine } from "../../components";
import { Board, BoardCard, createView } from "../../components/board";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { when } from "../workspaces/types";
import { CARD_H, CARD_W, layoutGraph, storableKey, type Placed } from "./graph";

const MAX_SIDE = 320;

/** An image file scaled to at most 320 px a side, as a JPEG data URL. */
export async function pictureDataUrl(file: Blob): Promise<string> {
  const bitmap = await createImageBitmap(file);
  const scale = Math.min(1, MAX_SIDE / Math.max(bitmap.width, bitmap.height));
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(bitmap.width * scale));
  canvas.height = Math.max(1, Math.round(bitmap.height * scale));
  const ctx = canvas.getContext("2d");
  if (!ctx) throw "이미지를 그릴 수 없습니다";
  ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  bitmap.close?.();
  return canvas.toDataURL("image/jpeg", 0.85);
}

function versionTitle(raw: Record<string, unknown>, id: string): string {
  for (const k of ["title", "name", "message"]) {
    const v = raw[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  return id;
}

export function GraphView({ projectId }: { projectId: string }) {
  const document = useSignal<unknown>(undefined);
  const pictures = useSignal<Record<string, string | null>>({});
  const view = useMemo(createView, [projectId]);
  const load = useCommand(() => invoke<unknown>("workshare_graph", { projectId }));
  const setPicture = useCommand((key: string, file: Blob) =>
    pictureDataUrl(file).then(async (url) => {
      await invoke("workshare_thumb_put", { versionId: key, dataUrl: url });
      return url;
    }),
  );
  const chooser = useRef<HTMLInputElement>(null);
  const target = useRef<string | null>(null);

  useEffect(() => {
    document.value = undefined;
    pictures.value = {};
    void load.run().then(async (doc) => {
      if (doc === undefined) return;
      document.value = doc;
      const keys = layoutGraph(doc).placed.map((p) => p.key).filter(storableKey);
      const found: Record<string, string | null> = {};
      await Promise.all(
        keys.map(async (k) => {
          found[k] = await invoke<string | null>("workshare_thumb_get", { versionId: k }).catch(() => null);
        }),
      );
      pictures.value = found;
    });
  }, [projectId]);

  const choose = (key: string) => {
    target.current = key;
    chooser.current?.click();
  };
  const onFile = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    const key = target.current;
    if (!file || !key) return;
    const url = await setPicture.run(key, file);
    if (url) pictures.value = { ...pictures.value, [key]: url };
  };

  if (load.running.value) return <StatusLine text="버전 그래프를 읽는 중…" />;
  if (load.error.value) return <ErrorLine of={load} />;
  if (document.value === undefined) return null;
  const { placed, edges } = layoutGraph(document.value);
  if (!placed.length) return <p class="meta">아직 버전이 없습니다.</p>;
  const width = Math.max(...placed.map((p) => p.x)) + CARD_W + 40;
  const height = Math.max(...placed.map((p) => p.y)) + CARD_H + 40;
  const card = (p: Placed) => {
    const title = versionTitle(p.node.raw, p.node.id);
    const picture = p.key ? pictures.value[p.key] : null;
    return (
      <BoardCard
        key={p.node.id}
        id={p.node.id}
        x={p.x}
        y={p.y}
        width={CARD_W}
        height={CARD_H}
        label={title}
        title={
          <span class="version-title">
            <strong>{title}</strong>
            {p.node.merge ? <span class="badge">병합</span> : null}
          </span>
        }
      >
        <Image src={picture} alt={`${title} 사진`} class="version-picture" width={CARD_W - 24} height={96} />
        <p class="meta">{p.node.createdAt ? when(p.node.createdAt) : ""}</p>
        {storableKey(p.key) ? (
          <Button small variant="secondary" onClick={() => choose(p.key as string)}>
            사진 지정
          </Button>
        ) : null}
      </BoardCard>
    );
  };
  return (
    <div class="stack graph-view">
      <ErrorLine of={setPicture} />
      <input ref={chooser} type="file" accept="image/*" hidden onChange={onFile} />
      <Board view={view} label="버전 그래프" height="clamp(260px, calc(100vh - 500px), 760px)">
        <svg class="graph-edges" width={width} height={height} aria-hidden="true">
          {edges.map(([from, to], i) => (
            <line
              key={i}
              x1={from.x + CARD_W}
              y1={from.y + CARD_H / 2}
              x2={to.x}
              y2={to.y + CARD_H / 2}
              class={to.node.merge ? "is-merge" : undefined}
            />
          ))}
        </svg>
        {placed.map(card)}
      </Board>
    </div>
  );
}
