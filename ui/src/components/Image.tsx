import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { isPictureRef, pictureFor } from "./picture";

type Props = {
  src: string | null | undefined;
  alt: string;
  class?: string;
  width?: number;
  height?: number;
  /** Shown instead when there is no source or it fails to load. */
  fallback?: ComponentChildren;
};

// A box the layout has not sized yet is asked at this many CSS pixels.
const UNSIZED = 320;

/**
 * A picture: the app's own file, an inline picture the core made, or a core
 * reference, which is asked of the core at the size this box is drawn (its
 * width and height, else the room its container gives it) and drawn once it
 * comes. Until then, and on any failure, the fallback is shown; the item
 * stays.
 */
export function Image({ src, alt, class: cls, width, height, fallback }: Props) {
  const [failed, setFailed] = useState(false);
  const [made, setMade] = useState<{ ref: string; url: string } | null>(null);
  const box = useRef<HTMLSpanElement>(null);
  const ref = src && isPictureRef(src) ? src : null;
  useEffect(() => setFailed(false), [src]);
  useLayoutEffect(() => {
    if (!ref) return;
    let live = true;
    // A box without a size of its own is drawn at the picture's size within
    // its container (and its class's largest height): ask for that much.
    const el = box.current;
    const own = el?.getBoundingClientRect();
    const room = el?.parentElement?.getBoundingClientRect();
    const across = Math.max(own?.width ?? 0, room?.width ?? 0) || UNSIZED;
    const tallest = el ? parseFloat(getComputedStyle(el).maxHeight) : NaN;
    const w = width ?? across;
    const h = height ?? (Number.isFinite(tallest) && tallest > 0 ? tallest : across);
    pictureFor(ref, w, h).then(
      (url) => live && setMade({ ref, url }),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [ref, width, height]);
  const shown = ref ? (made?.ref === ref ? made.url : null) : src;
  if (!shown || failed) {
    return (
      <span ref={box} class={`image-fallback ${cls ?? ""}`} role="img" aria-label={alt} style={{ width, height }}>
        {fallback ?? null}
      </span>
    );
  }
  return <img src={shown} alt={alt} class={cls} width={width} height={height} onError={() => setFailed(true)} />;
}
