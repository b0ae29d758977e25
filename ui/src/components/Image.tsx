import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useCoreQuery } from "../ipc/query";
import { isPictureRef, pictureQuery } from "./picture";

type Props = {
  src: string | null | undefined;
  alt: string;
  class?: string;
  width?: number;
  height?: number;
  /** Shown instead when there is no source or it fails to load. */
  fallback?: ComponentChildren;
  /** Shown in the picture's place, without its box, when the picture cannot be shown. */
  failure?: ComponentChildren;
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
export function Image({ src, alt, class: cls, width, height, fallback, failure }: Props) {
  const [failed, setFailed] = useState(false);
  // The size asked for, in CSS pixels: the box's own when it is given (asked
  // at once, with no layout read: a long list mounts rows on every key),
  // else once the box is laid out.
  const [laidOut, setSize] = useState<{ w: number; h: number } | null>(null);
  const given = width !== undefined && height !== undefined;
  const size = given ? { w: width, h: height } : laidOut;
  const box = useRef<HTMLSpanElement>(null);
  const ref = src && isPictureRef(src) ? src : null;
  useEffect(() => setFailed(false), [src]);
  useLayoutEffect(() => {
    if (!ref || given) return;
    // A box without a size of its own is drawn at the picture's size within
    // its container (and its class's largest height): ask for that much.
    const el = box.current;
    const own = el?.getBoundingClientRect();
    const room = el?.parentElement?.getBoundingClientRect();
    const across = Math.max(own?.width ?? 0, room?.width ?? 0) || UNSIZED;
    const tallest = el ? parseFloat(getComputedStyle(el).maxHeight) : NaN;
    setSize({ w: width ?? across, h: height ?? (Number.isFinite(tallest) && tallest > 0 ? tallest : across) });
  }, [ref, width, height]);
  const still = useCoreQuery({ ...pictureQuery(ref ?? "", size?.w ?? 1, size?.h ?? 1), enabled: ref !== null && size !== null });
  const shown = ref ? (still.data ?? null) : src;
  const cannot = failed || (ref !== null && still.isError);
  // What says the picture cannot be shown stands in its place on its own.
  if (cannot && failure !== undefined) return <>{failure}</>;
  if (!shown || cannot) {
    return (
      <span ref={box} class={`image-fallback ${cls ?? ""}`} role="img" aria-label={alt} style={{ width, height }}>
        {fallback ?? null}
      </span>
    );
  }
  return <img src={shown} alt={alt} class={cls} width={width} height={height} onError={() => setFailed(true)} />;
}
