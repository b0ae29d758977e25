// The comparison tray: images the user pins from the history viewer, kept by
// the core as critic captures under ids this page makes, in this machine's
// capture folder. The page remembers which ids are pinned; the core keeps at
// most 16 captures and removes the ones no longer pinned when asked.
import { signal, useSignal } from "@preact/signals";
import { useQueries } from "@tanstack/preact-query";
import { useEffect } from "preact/hooks";
import { Button, Dialog, ErrorLine, Image, RefusalLine } from "../../components";
import { queryClient, reading, useChange, useRefusals, variablesOnTheirWay, type Change } from "../../ipc/query";
import { CriticDialog } from "./Critic";
import { criticChat } from "./critic";
import { short } from "./types";

export const MAX_PINS = 16;
const STORAGE_KEY = "velqor.rendering.comparePins";

export interface Pin {
  /** The capture's id in the core's store. */
  id: string;
  /** The history node it was taken from. */
  nodeId: string;
  label: string;
}

function isPin(v: unknown): v is Pin {
  const p = v as Pin;
  return !!p && typeof p.id === "string" && typeof p.nodeId === "string" && typeof p.label === "string";
}

function loadPins(): Pin[] {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(STORAGE_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter(isPin).slice(0, MAX_PINS) : [];
  } catch {
    return [];
  }
}

/** Pinned captures, newest first. */
export const pins = signal<Pin[]>(loadPins());

function setPins(list: Pin[]) {
  pins.value = list;
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(list));
  } catch {
    // Without storage the pins last as long as the page.
  }
}

/** Reloads the remembered pins (another page life, or a test). */
export function reloadPins() {
  pins.value = loadPins();
}

// The writing of one image's capture, and the prunes of the folder. A prune
// keeps what is pinned and what is being written when its turn comes, so it
// never takes a capture a write on its way is making.
const WRITING = ["rendering", "captures", "write"] as const;
/** The writing of one image's capture: one at a time per image. */
export const captureWrite = (nodeId: string) => [...WRITING, nodeId] as const;
/** The prunes of the capture folder: each press goes, in order. */
export const PRUNE = ["rendering", "captures", "prune"] as const;

export function newCaptureId(): string {
  return `cmp-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

export interface PinRequest {
  /** The capture's id, made at the press. */
  id: string;
  nodeId: string;
  label: string;
  image: string;
}

/** Stores a copy of the image and pins it (item: captureWrite); the oldest pin goes beyond 16, as in the store. */
export function pinning(): Omit<Change<void, PinRequest>, "item"> {
  return {
    machine: true,
    // The viewer shows its refusal.
    keepRefusal: false,
    run: async ({ id, nodeId, label, image }, core) => {
      await core.invoke("critic_capture_write", { id, image });
      setPins([{ id, nodeId, label }, ...pins.value.filter((p) => p.nodeId !== nodeId)].slice(0, MAX_PINS));
    },
  };
}

/** Unpins `id` (if given) and has the store drop every capture no longer pinned (item: PRUNE). */
export function unpinning(): Omit<Change<unknown, string | undefined>, "item"> {
  return {
    machine: true,
    everyPress: true,
    onMutate: (id) => void (id && setPins(pins.value.filter((p) => p.id !== id))),
    // The keep list as it stands when the prune's turn comes, with the captures being written.
    run: (_id, core) =>
      core.invoke("critic_capture_prune", {
        keep: [...pins.value.map((p) => p.id), ...variablesOnTheirWay<PinRequest>(WRITING).map((w) => w.id)],
      }),
  };
}

export function pinOf(nodeId: string): Pin | undefined {
  return pins.value.find((p) => p.nodeId === nodeId);
}

export function CompareTray() {
  const comparing = useSignal(false);
  const asking = useSignal(false);
  // The account's conversation lasts while it is signed in, also with the dialog closed.
  const chat = criticChat();
  const prune = useChange({ item: PRUNE, ...unpinning() });
  const refused = useRefusals(PRUNE);

  // Captures left from pins dropped while the prune could not run; every
  // pinned capture is read once, after that prune.
  const pruned = useSignal(false);
  useEffect(() => void prune.mutateAsync(undefined).finally(() => (pruned.value = true)).catch(() => undefined), []);
  const list = pins.value;
  const reads = useQueries(
    {
      queries: list.map((p) => ({
        queryKey: ["rendering", "capture", p.id],
        queryFn: reading(async (core) => (await core.invoke<string | null>("critic_capture_read", { id: p.id })) ?? null),
        staleTime: Infinity,
        enabled: pruned.value,
      })),
    },
    queryClient,
  );
  const pictures: Record<string, string | null | undefined> = {};
  list.forEach((p, i) => (pictures[p.id] = reads[i]?.isError ? null : reads[i]?.data));
  const loadingText = (p: Pin) => (pictures[p.id] === null ? "읽지 못했습니다" : "불러오는 중…");
  const readFailure = reads.find((r) => r.isError);

  // One the store no longer has is unpinned.
  const lost = list.filter((_, i) => reads[i]?.isSuccess && reads[i].data === null).map((p) => p.id);
  useEffect(() => {
    if (lost.length) setPins(pins.value.filter((p) => !lost.includes(p.id)));
  }, [lost.join(" ")]);

  const errors = (
    <>
      {refused.map((r) => (
        <RefusalLine key={r.id} refusal={r} />
      ))}
      {readFailure ? <ErrorLine failure={readFailure} /> : null}
    </>
  );

  return (
    <section class="compare-tray" aria-label="비교 보관함">
      <div class="row compare-head">
        <h2 class="grow">비교 보관함</h2>
        <span class="meta">{`${list.length}/${MAX_PINS}`}</span>
      </div>
      {!list.length ? (
        <p class="meta">이미지를 열고 "비교 보관함에 고정"을 누르면 여기에 모입니다.</p>
      ) : (
        <>
          <ul class="compare-grid">
            {list.map((p) => (
              <li key={p.id} class="compare-item">
                <button type="button" class="compare-thumb" aria-label={`${short(p.label)} 비교`} onClick={() => (comparing.value = true)}>
                  <Image src={pictures[p.id]} alt="" class="compare-image" fallback={<span class="meta">{loadingText(p)}</span>} />
                </button>
                <span class="meta compare-label" title={p.label}>
                  {p.label}
                </span>
              </li>
            ))}
          </ul>
          <div class="row">
            <Button small variant="secondary" onClick={() => (comparing.value = true)}>
              나란히 비교
            </Button>
            <Button small variant="secondary" onClick={() => (asking.value = true)}>
              AI에게 묻기
            </Button>
          </div>
        </>
      )}
      {errors}
      {comparing.value && list.length ? (
        <Dialog
          title="비교 보관함"
          wide
          onClose={() => (comparing.value = false)}
          actions={
            <Button variant="secondary" onClick={() => (comparing.value = false)}>
              닫기
            </Button>
          }
        >
          <div class="compare-side">
            {list.map((p) => (
              <figure key={p.id} class="render-figure">
                <figcaption>{short(p.label, 40)}</figcaption>
                <Image src={pictures[p.id]} alt={p.label} class="compare-full" fallback={<span class="meta">{loadingText(p)}</span>} />
                <Button small variant="secondary" onClick={() => prune.mutate(p.id)}>
                  고정 해제
                </Button>
              </figure>
            ))}
          </div>
          {errors}
        </Dialog>
      ) : null}
      {asking.value && list.length ? (
        <CriticDialog
          chat={chat}
          pictures={list.flatMap((p) => {
            const url = pictures[p.id];
            return url ? [{ label: p.label, url }] : [];
          })}
          onClose={() => (asking.value = false)}
        />
      ) : null}
    </section>
  );
}
