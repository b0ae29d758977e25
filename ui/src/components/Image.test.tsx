import { cleanup, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { ownCache, queryClient } from "../ipc/query";
import { installBridge, type FakeBridge } from "../test/fake-bridge";
import { Image } from "./Image";
import { UNKNOWN_REF, pagePicture } from "./picture";

const REF = "vqpic:0123456789abcdef0123456789abcdef";
const STILL = "data:image/jpeg;base64,/9j/";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  delete bridge.handlers.picture_page;
  Object.defineProperty(window, "devicePixelRatio", { value: 1, configurable: true });
});

describe("the page's picture rule", () => {
  it("takes only what the core made", () => {
    const rows: [unknown, string | null][] = [
      [REF, REF],
      [STILL, STILL],
      ["https://lh3.googleusercontent.com/a.png", null],
      ["http://api.velqor.studio/a.png", null],
      [" " + REF, null],
      ["VQPIC:abc", null],
      ["blob:x", null],
      [null, null],
      [7, null],
    ];
    for (const [value, want] of rows) expect(pagePicture(value)).toBe(want);
  });
});

describe("Image", () => {
  it("asks the core for a reference at its drawn size in device pixels, then draws the still", async () => {
    Object.defineProperty(window, "devicePixelRatio", { value: 2, configurable: true });
    bridge.handlers.picture_page = () => STILL;
    render(<Image src={REF} alt="썸네일" width={56} height={42} />);
    await waitFor(() => expect(screen.getByRole("img", { name: "썸네일" }).getAttribute("src")).toBe(STILL));
    expect(bridge.callsOf("picture_page")).toEqual([{ ref: REF, width: 112, height: 84 }]);
  });

  it("asks once for a reference drawn twice at one size", async () => {
    bridge.handlers.picture_page = () => STILL;
    render(
      <div>
        <Image src={REF} alt="a" width={40} height={40} />
        <Image src={REF} alt="b" width={40} height={40} />
      </div>,
    );
    await waitFor(() => expect(screen.getAllByRole("img").every((e) => e.getAttribute("src") === STILL)).toBe(true));
    expect(bridge.callsOf("picture_page")).toHaveLength(1);
  });

  it("gives up its picture in the core when no box draws it any more", async () => {
    bridge.handlers.picture_page = () => new Promise(() => undefined);
    const shown = render(
      <div>
        <Image src={REF} alt="a" width={40} height={40} />
        <Image src={REF} alt="b" width={40} height={40} />
      </div>,
    );
    await waitFor(() => expect(bridge.callsOf("picture_page")).toHaveLength(1));
    const [signal] = bridge.signalsOf("picture_page");
    expect(signal?.aborted).toBe(false);
    shown.unmount();
    await waitFor(() => expect(signal?.aborted).toBe(true));
  });

  it("keeps no picture of an account that has gone", async () => {
    ownCache("u1");
    bridge.handlers.picture_page = (args) => `${STILL}${String(args.width)}`;
    const gone = render(<Image src={REF} alt="지난" width={30} height={30} />);
    render(<Image src={REF} alt="보임" width={40} height={40} />);
    await waitFor(() => expect(screen.getByRole("img", { name: "보임" }).getAttribute("src")).toBe(`${STILL}40`));
    gone.unmount();
    expect(queryClient.getQueryData(["picture", REF, 30, 30])).toBe(`${STILL}30`);

    bridge.handlers.picture_page = () => new Promise(() => undefined);
    ownCache("u2");
    // Neither reading is shown or kept; the box still drawn asks again.
    expect(queryClient.getQueryData(["picture", REF, 30, 30])).toBeUndefined();
    expect(queryClient.getQueryData(["picture", REF, 40, 40])).toBeUndefined();
    await waitFor(() => expect(bridge.callsOf("picture_page")).toHaveLength(3));
    await waitFor(() => expect(screen.getByRole("img", { name: "보임" }).getAttribute("src")).toBeNull());
  });

  it("keeps its fallback when the core refuses the picture, and never draws a link", async () => {
    bridge.handlers.picture_page = () => Promise.reject("지원하지 않는 이미지 형식입니다");
    render(
      <div>
        <Image src={REF} alt="거절" width={40} height={40} fallback={<span>없음</span>} />
        <Image src={pagePicture("https://lh3.googleusercontent.com/a.png")} alt="링크" fallback={<span>링크 없음</span>} />
      </div>,
    );
    await waitFor(() => expect(bridge.callsOf("picture_page")).toHaveLength(1));
    await screen.findByText("없음");
    expect(screen.getByText("링크 없음")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
  });
});

describe("a reference the core let go", () => {
  it("reads again the readings that carry it, found by key: each answer walked once, not as it lands", async () => {
    let lists = 0;
    const owner = { queryKey: ["owner"], queryFn: () => (++lists, { items: [{ id: "a", thumbnailUrl: REF }] }) };
    await queryClient.fetchQuery(owner);
    // 2,000 other readings, each telling when a walk reads it.
    let walked = 0;
    const watched = {
      get thumbnailUrl() {
        walked++;
        return "vqpic:ffffffffffffffffffffffffffffffff";
      },
    };
    for (let i = 0; i < 2000; i++) queryClient.setQueryData(["other", i], { items: [watched] });
    // Landing walks nothing: a long answer lands in one task, which input waits for.
    expect(walked).toBe(0);
    bridge.handlers.picture_page = (args) => (args.ref === REF && lists > 1 ? STILL : Promise.reject(UNKNOWN_REF));
    render(<Image src={REF} alt="다시" width={40} height={40} />);
    await waitFor(() => expect(screen.getByRole("img", { name: "다시" }).getAttribute("src")).toBe(STILL));
    expect(lists).toBe(2);
    expect(walked).toBe(2000);
    // The next unknown reference walks none of them again.
    const other = "vqpic:00000000000000000000000000000000";
    render(<Image src={other} alt="모름" width={40} height={40} />);
    await waitFor(() => expect(bridge.callsOf("picture_page").filter((a) => a.ref === other)).toHaveLength(2));
    expect(walked).toBe(2000);
    expect(lists).toBe(2);
    // A reading that no longer carries it is not its owner any more.
    queryClient.setQueryData(["owner"], { items: [] });
    queryClient.removeQueries({ queryKey: ["picture"] });
    bridge.handlers.picture_page = () => Promise.reject(UNKNOWN_REF);
    render(<Image src={REF} alt="없음" width={41} height={41} />);
    await waitFor(() => expect(bridge.callsOf("picture_page").filter((a) => a.width === 41)).toHaveLength(2));
    expect(lists).toBe(2);
  });

  it("knows no reading of an account that has gone", async () => {
    ownCache("u1");
    let lists = 0;
    await queryClient.fetchQuery({ queryKey: ["gone"], queryFn: () => (++lists, { items: [{ id: "a", thumbnailUrl: REF }] }) });
    ownCache("u2");
    bridge.handlers.picture_page = () => Promise.reject(UNKNOWN_REF);
    render(<Image src={REF} alt="지난" width={42} height={42} />);
    await waitFor(() => expect(bridge.callsOf("picture_page").filter((a) => a.width === 42)).toHaveLength(2));
    expect(lists).toBe(1);
  });
});
