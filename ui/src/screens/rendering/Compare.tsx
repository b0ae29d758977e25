// The comparison tray: images the user pins from the history viewer, kept by
// the core as critic captures of the account signed in, under ids this page
// makes. The page remembers which ids each account pinned; the core keeps at
// most 16 captures an account and removes the ones no longer pinned when asked.
import { signal, useSignal, type Signal } from "@preact/signals";
import { useQueries } from "@tanstack/preact-query";
import { useEffect } from "preact/hooks";
import { Button, Dialog, ErrorLine, Image, RefusalLine } from "../../components";
import { accountStore, queryClient, reading, useChange, useRefusals, variablesOnTheirWay, type Change } from "../../ipc/query";
import { auth } from "../../state/auth";
import { CriticDialog } from "./Critic";
import { criticChat } from "./critic";
import { short } from "./types";

export const MAX_PINS = 16;
const STORAGE_KEY = "velqor.rendering.comparePins";

/** Where the pins of one user are remembered: each account its own. */
export const pinsStorageKey = (user: string) => `${STORAGE_KEY}.${user}`;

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

function loadPins(key: string | null): Pin[] {
  if (!key) return [];
  try {
    const v: unknown = JSON.parse(localStorage.getItem(key) ?? "[]");
    return Array.isArray(v) ? v.filter(isPin).slice(0, MAX_PINS) : [];
  } catch {
    return [];
  }
}

/** The pins of one account and where they are remembered (nowhere with nobody signed in). */
interface Pinned {
  key: string | null;
  list: Signal<Pin[]>;
}

// Read by the storage key of whoever is signed in when asked, so a reading
// made before the first sign-in is known never stands for an account.
const pinnedByKey = accountStore(() => new Map<string | null, Pinned>());

function pinned(): Pinned {
  const a = auth.value;
  const key = a?.loggedIn && a.id ? pinsStorageKey(a.id) : null;
  const kept = pinnedByKey();
  let p = kept.get(key);
  if (!p) kept.set(key, (p = { key, list: signal(loadPins(key)) }));
  return p;
}

/** Pinned captures of the account signed in, newest first. */
export const pins = (): Pin[] => pinned().list.value;

function setPins(of: Pinned, list: Pin[]) {
  of.list.value = list;
  if (!of.key) return;
  try {
    localStorage.setItem(of.key, JSON.stringify(list));
  } catch {
    // Without storage the pins last as long as the page.
  }
}

/** Reloads the remembered pins of the account signed in (another page life, or a test). */
export function reloadPins() {
  const p = pinned();
  p.list.value = loadPins(p.key);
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

/** Stores a copy of the image and pins it for the account that pressed (item: captureWrite); the oldest pin goes beyond 16, as in the store. */
export function pinning(): Omit<Change<void, PinRequest>, "item"> {
  return {
    // The viewer shows its refusal.
    keepRefusal: false,
    run: async ({ id, nodeId, label, image }, core) => {
      const mine = pinned();
      await core.invoke("critic_capture_write", { id, image });
      setPins(mine, [{ id, nodeId, label }, ...mine.list.value.filter((p) => p.nodeId !== nodeId)].slice(0, MAX_PINS));
    },
  };
}

/** Unpins `id` (if given) and has the store drop every capture of the account no longer pinned (item: PRUNE). */
export function unpinning(): Omit<Change<unknown, string | undefined>, "item"> {
  return {
    everyPress: true,
    onMutate: (id) => {
      const mine = pinned();
      if (id) setPins(mine, mine.list.value.filter((p) => p.id !== id));
    },
    // The keep list as it stands when the prune's turn comes, with the captures being written.
    run: (_id, core) =>
      core.invoke("critic_capture_prune", {
        keep: [...pins().map((p) => p.id), ...variablesOnTheirWay<PinRequest>(WRITING).map((w) => w.id)],
      }),
  };
}

export function pinOf(nodeId: string): Pin | undefined {
  return pins().find((p) => p.nodeId === nodeId);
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
  const list = pins();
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
    const mine = pinned();
    if (lost.length) setPins(mine, mine.list.value.filter((p) => !lost.includes(p.id)));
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
