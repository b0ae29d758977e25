import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";

type Props = {
  src: string | null | undefined;
  alt: string;
  class?: string;
  width?: number;
  height?: number;
  /** Shown instead when there is no source or it fails to load. */
  fallback?: ComponentChildren;
};

export function Image({ src, alt, class: cls, width, height, fallback }: Props) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  if (!src || failed) {
    return (
      <span class={`image-fallback ${cls ?? ""}`} role="img" aria-label={alt} style={{ width, height }}>
        {fallback ?? null}
      </span>
    );
  }
  return <img src={src} alt={alt} class={cls} width={width} height={height} onError={() => setFailed(true)} />;
}
