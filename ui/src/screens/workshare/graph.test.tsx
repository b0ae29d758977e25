import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { GraphView } from "./GraphView";
import { envelopeBytes } from "../../test/envelope";
import { refreshCad } from "../../state/cad";
import { compareBytes, fnv1a32, layoutGraph, previewKey, storableKey, thumbnailVersionKey } from "./graph";

// The core's table of graph fixtures: the same files, the same keys.
// Vitest runs in ui/.
const FIXTURES = join(process.cwd(), "../tests/workshare/graph_fixtures");
const fixture = (file: string): unknown => JSON.parse(readFileSync(join(FIXTURES, file), "utf8"));
const cases = fixture("cases.json") as { file: string; what: string; key: string | null }[];

describe("thumbnail key rule", () => {
  it.each(cases)("$file: $what", ({ file, key }) => {
    expect(previewKey(fixture(file))).toBe(key);
  });

  it("hashes as FNV-1a 32 over UTF-8 bytes", () => {
    expect(fnv1a32("")).toBe(0x811c9dc5);
    expect(fnv1a32("a")).toBe(0xe40c292c);
    expect(fnv1a32("foobar")).toBe(0xbf9cf968);
    expect(thumbnailVersionKey("k".repeat(44) + "z".repeat(16), ["a"])).toBe(`${"k".repeat(44)}-rv3-e40c292c`);
  });

  it("orders texts by their UTF-8 bytes, not UTF-16 units", () => {
    expect(compareBytes("\u{1F600}", "\uFFFD")).toBeGreaterThan(0);
    expect(compareBytes("2025", "2025-01")).toBeLessThan(0);
  });

  it("survives a long chain of merges", () => {
    const versions: unknown[] = [];
    for (let i = 0; i < 100000; i++)
      versions.push({ id: `m${i}`, createdAt: i ? "1" : "2", parentVersionId: `m${i + 1}`, metadata: { nodeKind: "merge" } });
    versions.push({ id: "m100000", createdAt: "0", artifacts: [{ kind: "mesh_bundle", id: "a" }] });
    expect(previewKey({ models: [{ versions }] })).toBe("m0-rv3-e40c292c");
  });
});

describe("version graph view", () => {
  let bridge: FakeBridge;
  beforeAll(() => {
    bridge = installBridge();
  });
  afterEach(() => {
    cleanup();
    bridge.calls.length = 0;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("lays versions out after their parents and links them", () => {
    const { placed, edges } = layoutGraph(fixture("merge.json"));
    const x = Object.fromEntries(placed.map((p) => [p.node.id, p.x]));
    expect(x.mg).toBeGreaterThan(x.ra);
    expect(x.mg).toBeGreaterThan(x.rb);
    expect(edges.map(([a, b]) => `${a.node.id}>${b.node.id}`).sort()).toEqual(["ra>mg", "rb>mg"]);
  });

  it("shows one card per version with its stored picture and marks merges", async () => {
    bridge.handlers.workshare_graph = () => fixture("merge.json");
    const stored: Record<string, string> = { "ra-rv3-9660c2a5": "data:image/png;base64,RA" };
    bridge.handlers.workshare_thumb_get = (a) => stored[String(a.versionId)] ?? null;
    render(<GraphView projectId="p1" />);
    const merge = await screen.findByRole("article", { name: "mg" });
    expect(within(merge).getByText("병합")).toBeTruthy();
    expect(screen.getAllByRole("article")).toHaveLength(3);
    const ra = screen.getByRole("article", { name: "ra" });
    await waitFor(() => expect(ra.querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,RA"));
    expect(bridge.callsOf("workshare_graph")).toEqual([{ projectId: "p1" }]);
    expect(bridge.callsOf("workshare_thumb_get").map((a) => a.versionId).sort()).toEqual(
      ["mg-rv3-9660c2a5", "ra-rv3-9660c2a5", "rb-rv3-c70bfb85"].sort(),
    );
    expect(screen.queryByRole("button", { name: "사진 지정" })).toBeNull();
  });

  it("draws the chosen version's curves and keeps a picture of the view", async () => {
    bridge.handlers.workshare_graph = () => fixture("merge.json");
    bridge.handlers.workshare_thumb_get = () => null;
    bridge.handlers.workshare_thumb_put = () => null;
    const envelope = envelopeBytes('{"curves":[]}', [{ colour: 0xff0000, closed: false, points: [[0, 0, 0], [5, 5, 0]] }]);
    bridge.handlers.workshare_artifact_viewer = () => envelope.slice().buffer;
    const bundle = JSON.stringify({ meshes: [{ vertices: [0, 0, 0, 1, 0, 0, 0, 1, 0], faces: [0, 1, 2] }] });
    bridge.handlers.workshare_artifact_bytes = () => new TextEncoder().encode(bundle).buffer;
    bridge.handlers.workshare_artifact_json = () => bundle;
    const strokes: string[] = [];
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (t, k) => (k in t ? t[k as string] : k === "stroke" ? () => strokes.push(String(t.strokeStyle)) : () => undefined),
      set: (t, k, v) => ((t[k as string] = v), true),
    });
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as never);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockImplementation(function (this: HTMLCanvasElement, type) {
      return `data:${type};base64,${this.width}x${this.height}`;
    });
    render(<GraphView projectId="p1" />);
    const rb = await screen.findByRole("article", { name: "rb" });
    fireEvent.click(within(rb).getByRole("button", { name: "버전 선택: rb" }));
    await screen.findByRole("region", { name: "버전 뷰어: rb" });
    await waitFor(() =>
      expect(bridge.callsOf("workshare_thumb_put")).toEqual([{ versionId: "rb-rv3-c70bfb85", dataUrl: "data:image/jpeg;base64,240x300" }]),
    );
    await waitFor(() => expect(rb.querySelector("img")?.getAttribute("src")).toBe("data:image/jpeg;base64,240x300"));
    expect(bridge.callsOf("workshare_artifact_viewer")).toEqual([{ artifactId: "B" }]);
    expect(bridge.callsOf("workshare_artifact_bytes")).toEqual([{ artifactId: "B" }]);
    expect(strokes).toContain("#ff0000"); // the curve in its colour
    expect(strokes).toContain("#cbd5e1"); // the mesh

    fireEvent.click(screen.getByRole("button", { name: "JSON 보기" }));
    expect(((await screen.findByRole("textbox", { name: "번들 JSON" })) as HTMLTextAreaElement).value).toBe(bundle);
    expect(bridge.callsOf("workshare_artifact_json")).toEqual([{ artifactId: "B" }]);

    // Opened again, the same view is drawn: the picture it already has is not sent again.
    fireEvent.click(screen.getByRole("button", { name: "버전 선택: ra" }));
    await screen.findByRole("region", { name: "버전 뷰어: ra" });
    fireEvent.click(within(rb).getByRole("button", { name: "버전 선택: rb" }));
    await screen.findByRole("region", { name: "버전 뷰어: rb" });
    await settled();
    expect(bridge.callsOf("workshare_thumb_put").filter((a) => a.versionId === "rb-rv3-c70bfb85")).toHaveLength(1);
  });

  it("stores a version's picture only from its own scene, never from the one shown before", async () => {
    bridge.handlers.workshare_graph = () => fixture("merge.json");
    bridge.handlers.workshare_thumb_get = () => null;
    bridge.handlers.workshare_thumb_put = () => null;
    const curve = (colour: number) => envelopeBytes('{"curves":[]}', [{ colour, closed: false, points: [[0, 0, 0], [5, 5, 0]] }]);
    // rb draws in red at once; ra's download (blue) waits.
    const aDownload = deferred<ArrayBuffer>();
    bridge.handlers.workshare_artifact_viewer = (a) => (a.artifactId === "B" ? curve(0xff0000).slice().buffer : aDownload.promise);
    bridge.handlers.workshare_artifact_bytes = () => new TextEncoder().encode('{"meshes":[]}').buffer;
    // A picture names the colour last drawn.
    let last = "";
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (t, k) => (k in t ? t[k as string] : k === "stroke" ? () => (last = String(t.strokeStyle)) : () => undefined),
      set: (t, k, v) => ((t[k as string] = v), true),
    });
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as never);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockImplementation(() => `data:image/jpeg;base64,${last}`);
    render(<GraphView projectId="p1" />);
    const rb = await screen.findByRole("article", { name: "rb" });
    fireEvent.click(within(rb).getByRole("button", { name: "버전 선택: rb" }));
    await waitFor(() =>
      expect(bridge.callsOf("workshare_thumb_put")).toEqual([{ versionId: "rb-rv3-c70bfb85", dataUrl: "data:image/jpeg;base64,#ff0000" }]),
    );
    const ra = screen.getByRole("article", { name: "ra" });
    fireEvent.click(within(ra).getByRole("button", { name: "버전 선택: ra" }));
    await screen.findByRole("region", { name: "버전 뷰어: ra" });
    expect(await screen.findByText("뷰어를 불러오는 중…")).toBeTruthy();
    await new Promise((r) => setTimeout(r, 50));
    expect(bridge.callsOf("workshare_thumb_put")).toHaveLength(1);
    expect(ra.querySelector("img")?.getAttribute("src") ?? null).toBeNull();

    aDownload.resolve(curve(0x0000ff).slice().buffer);
    await waitFor(() =>
      expect(bridge.callsOf("workshare_thumb_put")[1]).toEqual({ versionId: "ra-rv3-9660c2a5", dataUrl: "data:image/jpeg;base64,#0000ff" }),
    );
    await waitFor(() => expect(ra.querySelector("img")?.getAttribute("src")).toBe("data:image/jpeg;base64,#0000ff"));
    expect(rb.querySelector("img")?.getAttribute("src")).toBe("data:image/jpeg;base64,#ff0000");
  });

  it("stops a version's reads in the core when another version is shown or the view closes", async () => {
    bridge.handlers.workshare_graph = () => fixture("merge.json");
    bridge.handlers.workshare_thumb_get = () => null;
    // Neither read answers: each is still under way when its viewer goes.
    bridge.handlers.workshare_artifact_viewer = () => new Promise(() => undefined);
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    render(<GraphView projectId="p1" />);
    const rb = await screen.findByRole("article", { name: "rb" });
    fireEvent.click(within(rb).getByRole("button", { name: "버전 선택: rb" }));
    await waitFor(() => expect(bridge.callsOf("workshare_artifact_viewer")).toEqual([{ artifactId: "B" }]));
    const [forB] = bridge.signalsOf("workshare_artifact_viewer");
    expect(forB?.aborted).toBe(false);

    fireEvent.click(within(screen.getByRole("article", { name: "ra" })).getByRole("button", { name: "버전 선택: ra" }));
    await waitFor(() => expect(bridge.callsOf("workshare_artifact_viewer")).toHaveLength(2));
    const forA = bridge.signalsOf("workshare_artifact_viewer")[1];
    expect(forB?.aborted).toBe(true);
    expect(forA?.aborted).toBe(false);
    // The cancelled read of B shows nothing on A's viewer.
    const viewer = await screen.findByRole("region", { name: "버전 뷰어: ra" });
    expect(within(viewer).getByText("뷰어를 불러오는 중…")).toBeTruthy();
    expect(within(viewer).queryByRole("alert")).toBeNull();

    cleanup();
    expect(forA?.aborted).toBe(true);
  });

  /** Version ra's JSON view open, with the CAD status given. */
  const openJsonView = async (bundle: string, cadStatus: unknown) => {
    bridge.handlers.workshare_graph = () => fixture("merge.json");
    bridge.handlers.workshare_thumb_get = () => null;
    bridge.handlers.workshare_artifact_viewer = () => new TextEncoder().encode(bundle).buffer;
    bridge.handlers.workshare_artifact_json = () => bundle;
    bridge.handlers.cad_get_status = () => cadStatus;
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    await refreshCad();
    render(<GraphView projectId="p1" />);
    const ra = await screen.findByRole("article", { name: "ra" });
    fireEvent.click(within(ra).getByRole("button", { name: "버전 선택: ra" }));
    fireEvent.click(await screen.findByRole("button", { name: "JSON 보기" }));
  };

  it("offers no import into CAD while no program is connected", async () => {
    await openJsonView(JSON.stringify({ meshes: [] }), { rhino: { connected: false } });
    expect(await screen.findByText("연결된 CAD 프로그램이 없어 CAD로 가져올 수 없습니다.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "CAD로 가져오기" })).toBeNull();
  });

  it("says when a version's curves cannot be previewed", async () => {
    bridge.handlers.workshare_graph = () => fixture("merge.json");
    bridge.handlers.workshare_thumb_get = () => null;
    bridge.handlers.workshare_thumb_put = () => null;
    // The fallback answer: the bundle itself.
    bridge.handlers.workshare_artifact_viewer = () => new TextEncoder().encode('{"curves":null}').buffer;
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    render(<GraphView projectId="p1" />);
    const ra = await screen.findByRole("article", { name: "ra" });
    fireEvent.click(within(ra).getByRole("button", { name: "버전 선택: ra" }));
    expect(await screen.findByText("곡선 미리보기를 만들 수 없습니다")).toBeTruthy();
    expect(bridge.callsOf("workshare_artifact_bytes")).toEqual([]);
    expect(bridge.callsOf("workshare_thumb_put")).toEqual([]);
  });

  it("shows a failed fetch's text", async () => {
    bridge.handlers.workshare_graph = () => Promise.reject("그래프 조회 실패 (HTTP 404)");
    render(<GraphView projectId="p1" />);
    expect((await screen.findByRole("alert")).textContent).toBe("그래프 조회 실패 (HTTP 404)");
    expect(storableKey("LLLL한글-rv3-00000000")).toBe(false);
  });
});
