// Pictures of shared prompts. The core fetches each one (a small thumbnail,
// cached on the machine) and answers a data URL; a picture is asked for only
// once it scrolls into view, and at most four are on their way at a time.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { invoke } from "../../ipc";

export const IMAGE_FAILED = "이미지를 불러오지 못했습니다";

const MAX_LOADS = 4;
let active = 0;
const waiting: (() => void)[] = [];

/** Runs `work` once fewer than four loads are running. */
async function inTurn<T>(work: () => Promise<T>): Promise<T> {
  if (active < MAX_LOADS) active++;
  // A finishing load hands its place straight to the next in line.
  else await new Promise<void>((resolve) => waiting.push(resolve));
  try {
    return await work();
  } finally {
    const next = waiting.shift();
    if (next) next();
    else active--;
  }
}

// Answers of this session by address, so scrolling back costs no call.
const loaded = new Map<string, string>();
const MAX_KEPT = 300;

export function loadPromptImage(url: string): Promise<string> {
  const known = loaded.get(url);
  if (known) return Promise.resolve(known);
  return inTurn(() => invoke<string>("community_prompt_image", { url })).then((src) => {
    if (loaded.size >= MAX_KEPT) loaded.delete(loaded.keys().next().value as string);
    loaded.set(url, src);
    return src;
  });
}

/** Forgets the answers kept in memory (tests). */
export function forgetPromptImages(): void {
  loaded.clear();
}

type Props = { url: string; alt: string; class: string };

export function PromptImage({ url, alt, class: cls }: Props) {
  const box = useRef<HTMLSpanElement>(null);
  const state = useSignal<{ src: string | null; failed: boolean }>({ src: null, failed: false });
  useEffect(() => {
    state.value = { src: loaded.get(url) ?? null, failed: false };
    if (!url || state.value.src) return;
    let gone = false;
    const start = () =>
      loadPromptImage(url).then(
        (src) => {
          if (!gone) state.value = { src, failed: false };
        },
        () => {
          if (!gone) state.value = { src: null, failed: true };
        },
      );
    const el = box.current;
    if (typeof IntersectionObserver === "undefined" || !el) {
      void start();
      return () => void (gone = true);
    }
    const seen = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        seen.disconnect();
        void start();
      },
      { rootMargin: "200px" },
    );
    seen.observe(el);
    return () => {
      gone = true;
      seen.disconnect();
    };
  }, [url]);

  const { src, failed } = state.value;
  if (src) return <img class={cls} src={src} alt={alt} />;
  return (
    <span ref={box} class={`${cls} image-fallback${failed ? " is-failed" : ""}`} role="img" aria-label={alt}>
      {failed ? IMAGE_FAILED : null}
    </span>
  );
}
