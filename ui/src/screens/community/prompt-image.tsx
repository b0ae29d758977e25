// Pictures of shared prompts. The core fetches each one (a small thumbnail,
// cached on the machine) and answers a data URL; a picture is asked for only
// once it scrolls into view, and at most four are on their way at a time.
import { useEffect, useRef, useState } from "preact/hooks";
import { inTurn, queryClient, reading, useCoreQuery, type Lane } from "../../ipc/query";
import { communityKeys } from "./cache";

export const IMAGE_FAILED = "이미지를 불러오지 못했습니다";

/** At most four pictures on their way at a time. */
const PICTURES: Lane = { atOnce: 4 };

type Props = { url: string; alt: string; class: string };

export function PromptImage({ url, alt, class: cls }: Props) {
  const box = useRef<HTMLSpanElement>(null);
  // The address whose picture has come into view: asked for from then on.
  const [seen, setSeen] = useState<string | null>(null);
  const key = communityKeys.promptImage(url);
  // Each address is asked for once: a picture read stays with its address.
  const picture = useCoreQuery({
    queryKey: key,
    queryFn: reading<string>((core) => inTurn(PICTURES, () => core.invoke<string>("community_prompt_image", { url }))),
    enabled: url !== "" && seen === url,
    staleTime: Infinity,
  });
  useEffect(() => {
    if (!url || queryClient.getQueryData(key) !== undefined) return;
    const el = box.current;
    if (typeof IntersectionObserver === "undefined" || !el) {
      setSeen(url);
      return;
    }
    const watch = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        watch.disconnect();
        setSeen(url);
      },
      { rootMargin: "200px" },
    );
    watch.observe(el);
    return () => watch.disconnect();
  }, [url]);

  const src = picture.data;
  if (src) return <img class={cls} src={src} alt={alt} />;
  return (
    <span ref={box} class={`${cls} image-fallback${picture.isError ? " is-failed" : ""}`} role="img" aria-label={alt}>
      {picture.isError ? IMAGE_FAILED : null}
    </span>
  );
}
