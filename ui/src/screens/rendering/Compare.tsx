// The comparison tray: images the user pins from the history viewer, kept by
// the core as critic captures under ids this page makes. The page remembers
// which ids are pinned; the core keeps at most 16 captures and removes the
// ones no longer pinned when asked.
import { signal, useSignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { Button, Dialog, ErrorLine, Image } from "../../components";
import { errorText, invoke } from "../../ipc";
import { CriticDialog } from "./Critic";
import { CriticChat } from "./critic";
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
/** Capture id -> data URL as read back, or null when it could not be read. */
const pictures = signal<Record<string, string | null>>({});
const asked = new Set<string>();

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
  pictures.value = {};
  asked.clear();
}

// Writes and prunes one at a time, so a prune never runs with a keep list
// older than a write it overtakes.
let queue: Promise<unknown> = Promise.resolve();
function serial<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.then(work, work);
  queue = run.catch(() => undefined);
  return run;
}

function newCaptureId(): string {
  return `cmp-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

/** Stores a copy of the image and pins it; the oldest pin goes beyond 16, as in the store. */
export function pinImage(nodeId: string, label: string, image: string): Promise<void> {
  return serial(async () => {
    const id = newCaptureId();
    await invoke("critic_capture_write", { id, image });
    setPins([{ id, nodeId, label }, ...pins.value.filter((p) => p.nodeId !== nodeId)].slice(0, MAX_PINS));
  });
}

/** Unpins and has the store drop every capture that is no longer pinned. */
export function unpin(id: string): Promise<void> {
  setPins(pins.value.filter((p) => p.id !== id));
  return serial(async () => {
    await invoke("critic_capture_prune", { keep: pins.value.map((p) => p.id) });
  });
}

export function pinOf(nodeId: string): Pin | undefined {
  return pins.value.find((p) => p.nodeId === nodeId);
}

const loadingText = (p: Pin) => (pictures.value[p.id] === null ? "읽지 못했습니다" : "불러오는 중…");

export function CompareTray() {
  const error = useSignal("");
  const comparing = useSignal(false);
  const asking = useSignal(false);
  // The conversation lasts while the screen is open, also with its dialog closed.
  const chat = useMemo(() => new CriticChat(), []);

  // Captures left from pins dropped while the prune could not run.
  useEffect(() => {
    void serial(() => invoke("critic_capture_prune", { keep: pins.value.map((p) => p.id) })).catch((e) => {
      error.value = errorText(e);
    });
  }, []);

  // Every pinned capture is read once; one the store no longer has is unpinned.
  const list = pins.value;
  useEffect(() => {
    for (const p of list) {
      if (asked.has(p.id)) continue;
      asked.add(p.id);
      void serial(() => invoke<string | null>("critic_capture_read", { id: p.id })).then(
        (url) => {
          if (url === null) setPins(pins.value.filter((q) => q.id !== p.id));
          else pictures.value = { ...pictures.value, [p.id]: url };
        },
        (e) => {
          pictures.value = { ...pictures.value, [p.id]: null };
          error.value = errorText(e);
        },
      );
    }
  }, [list.map((p) => p.id).join(" ")]);

  const drop = async (p: Pin) => {
    error.value = "";
    try {
      await unpin(p.id);
    } catch (e) {
      error.value = errorText(e);
    }
  };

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
                  <Image src={pictures.value[p.id]} alt="" class="compare-image" fallback={<span class="meta">{loadingText(p)}</span>} />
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
      <ErrorLine text={error.value} />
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
                <Image src={pictures.value[p.id]} alt={p.label} class="compare-full" fallback={<span class="meta">{loadingText(p)}</span>} />
                <Button small variant="secondary" onClick={() => void drop(p)}>
                  고정 해제
                </Button>
              </figure>
            ))}
          </div>
          <ErrorLine text={error.value} />
        </Dialog>
      ) : null}
      {asking.value && list.length ? (
        <CriticDialog
          chat={chat}
          pictures={list.flatMap((p) => {
            const url = pictures.value[p.id];
            return url ? [{ label: p.label, url }] : [];
          })}
          onClose={() => (asking.value = false)}
        />
      ) : null}
    </section>
  );
}
