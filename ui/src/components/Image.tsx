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
 * width and height, else the laid-out box) and drawn once it comes. Until
 * then, and on any failure, the fallback is shown; the item stays.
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
    const rect = box.current?.getBoundingClientRect();
    const w = width ?? (rect && rect.width > 0 ? rect.width : UNSIZED);
    const h = height ?? (rect && rect.height > 0 ? rect.height : UNSIZED);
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
