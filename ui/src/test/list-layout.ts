// happy-dom lays nothing out: a long list's box (components/VirtualList.tsx)
// is given a size here, its rows a height, and a scroll moves the box as a
// browser would.
type Size = { height?: number; width?: number; row?: number };

const props = ["clientHeight", "clientWidth", "scrollHeight", "offsetHeight"] as const;

/** Lays out every list box at `height` × `width` and every row at `row` pixels; answers the undo. */
export function layOutLists({ height = 400, width = 800, row = 40 }: Size = {}): () => void {
  const proto = HTMLElement.prototype;
  const before = props.map((p) => [p, Object.getOwnPropertyDescriptor(proto, p) ?? Object.getOwnPropertyDescriptor(Element.prototype, p)] as const);
  const own = (el: HTMLElement, p: (typeof props)[number]) => {
    const d = before.find(([q]) => q === p)?.[1];
    return (d?.get?.call(el) as number | undefined) ?? 0;
  };
  const sizes: Record<(typeof props)[number], (el: HTMLElement) => number> = {
    clientHeight: (el) => (el.classList.contains("vlist") ? Math.min(height, total(el)) : own(el, "clientHeight")),
    clientWidth: (el) => (el.classList.contains("vlist") ? width : own(el, "clientWidth")),
    scrollHeight: (el) => (el.classList.contains("vlist") ? total(el) : own(el, "scrollHeight")),
    offsetHeight: (el) => (el.classList.contains("vlist-row") ? row : own(el, "offsetHeight")),
  };
  for (const p of props) Object.defineProperty(proto, p, { configurable: true, get: function (this: HTMLElement) { return sizes[p](this); } });
  // A list box's scroll is kept within its rows and told by a "scroll" event, as a browser does.
  const top = Object.getOwnPropertyDescriptor(Element.prototype, "scrollTop")!;
  Object.defineProperty(proto, "scrollTop", {
    configurable: true,
    get: function (this: HTMLElement) {
      return top.get!.call(this) as number;
    },
    set: function (this: HTMLElement, value: number) {
      if (!this.classList.contains("vlist")) return top.set!.call(this, value);
      const to = Math.max(0, Math.min(value, total(this) - Math.min(height, total(this))));
      if (to === top.get!.call(this)) return;
      top.set!.call(this, to);
      queueMicrotask(() => this.dispatchEvent(new Event("scroll")));
    },
  });
  return () => {
    delete (proto as unknown as Record<string, unknown>).scrollTop;
    for (const [p, d] of before) {
      if (d && Object.prototype.hasOwnProperty.call(proto, p)) Object.defineProperty(proto, p, d);
      else delete (proto as unknown as Record<string, unknown>)[p];
    }
  };
}

// The rows' full height, as the list sets it on its body.
const total = (box: HTMLElement) => parseFloat((box.firstElementChild as HTMLElement | null)?.style.height ?? "") || 0;

/** Scrolls a list's box to `top` pixels, as the user's wheel would. */
export function scrollList(box: Element, top: number): void {
  (box as HTMLElement).scrollTop = top;
}

/** The list box around the list named `label`. */
export function listBox(list: Element): HTMLElement {
  const box = list.closest<HTMLElement>(".vlist");
  if (!box) throw new Error("not a long list");
  return box;
}
