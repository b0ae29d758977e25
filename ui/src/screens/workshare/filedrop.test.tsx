import { useSignal } from "@preact/signals";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { render as renderBare } from "preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { ConfirmHost } from "../../components";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { layOutAgain, spanPage } from "../../test/page-rects";
import { GraphView } from "./GraphView";
import { layoutGraph } from "./graph";
import {
  baseName,
  dropArgs,
  modelOfVersion,
  previewStatusOf,
  previewText,
  readShellDrop,
  versionTitleOf,
} from "./filedrop";

const graph = {
  models: [
    { id: "m1", versions: [{ id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z" }] },
    { id: "m2", versions: [{ id: "v2", title: "입면", createdAt: "2025-01-02T00:00:00Z", position: { x: 600, y: 40 } }] },
  ],
};

describe("file drop rules", () => {
  it("reads the shell's event and names", () => {
    expect(readShellDrop({ paths: ["/a/plan.dwg", "", 3], x: 10, y: "20" })).toEqual({ paths: ["/a/plan.dwg"], x: 10, y: 20 });
    expect(readShellDrop({ paths: [], x: 1, y: 1 })).toBeNull();
    expect(readShellDrop({ paths: ["/a"], x: "left", y: 1 })).toBeNull();
    expect(readShellDrop(null)).toBeNull();
    expect(baseName("/home/kim/평면도 2층.dwg")).toBe("평면도 2층.dwg");
    expect(baseName("C:\\work\\a.rvt")).toBe("a.rvt");
  });

  it("finds the model, the preview and the title", () => {
    expect(modelOfVersion(graph, "v2")).toBe("m2");
    expect(modelOfVersion(graph, "v9")).toBeNull();
    expect(previewStatusOf(null, { id: "v3", metadata: { previewStatus: "ready" } }, "d")).toBe("ready");
    const after = { models: [{ id: "m1", versions: [{ id: "v3", metadata: { clientDropId: "d1", previewStatus: "conversion_failed" } }] }] };
    expect(previewStatusOf(after, { status: "committed" }, "d1")).toBe("conversion_failed");
    expect(previewStatusOf(after, { id: "v3" }, "other")).toBe("conversion_failed");
    expect(previewStatusOf(after, {}, "other")).toBeNull();
    expect(previewText("cad_not_connected")).toBe("미리보기 없음 — 연결된 CAD 없음");
    expect(previewText("unsupported_format")).toBe("미리보기를 지원하지 않는 형식");
    expect(previewText("conversion_failed")).toBe("미리보기 변환 실패");
    expect(previewText(null)).toBe("");
    expect(versionTitleOf({ title: " 도면 " }, "x.dwg")).toBe("도면");
    expect(versionTitleOf({}, "site plan.old.dwg")).toBe("site plan.old");
    expect(versionTitleOf({}, " .dwg")).toBe("CAD 파일");
    expect(dropArgs("p1", null, "a.dwg", { filePath: "/a.dwg" }, "d1", { x: 1.5, y: 2 })).toEqual({
      projectId: "p1",
      fileName: "a.dwg",
      clientDropId: "d1",
      x: 1.5,
      y: 2,
      filePath: "/a.dwg",
    });
    expect(dropArgs("p1", "m1", "a.dwg", { dataBase64: "data:;base64,QQ==" }, "d1", { x: 0, y: 0 }).modelId).toBe("m1");
  });
});

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
beforeEach(() => {
  bridge.handlers.workshare_graph = () => graph;
  bridge.handlers.workshare_thumb_get = () => null;
  bridge.handlers.workshare_comments = () => [];
  bridge.handlers.workshare_shapes = () => [];
  bridge.handlers.workshare_phase_lanes = () => ({ items: [] });
  bridge.handlers.auth_state = () => ({ loggedIn: true, id: "u1", email: "kim@example.com" });
  spanPage();
});
afterEach(() => {
  cleanup();
  layOutAgain();
  bridge.calls.length = 0;
  vi.useRealTimers();
});

function show() {
  render(
    <>
      <GraphView projectId="p1" />
      <ConfirmHost />
    </>,
  );
}

describe("dropping CAD files on the version graph", () => {
  it("publishes a file from the file manager by its path and shows the new version", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.workshare_file_drop = () => answer.promise;
    show();
    await screen.findByRole("article", { name: "초안" });
    bridge.emit("window:file-drop", { paths: ["/home/kim/평면도.dwg"], x: 30, y: 700 });
    const card = await screen.findByRole("article", { name: "드롭한 파일: 평면도.dwg" });
    expect(within(card).getByText("업로드 중…")).toBeTruthy();
    const [args] = bridge.callsOf("workshare_file_drop");
    expect(args).toMatchObject({ projectId: "p1", fileName: "평면도.dwg", filePath: "/home/kim/평면도.dwg", x: 30, y: 700 });
    expect(args.modelId).toBeUndefined();
    expect(String(args.clientDropId)).toMatch(/^[A-Za-z0-9_-]{1,128}$/);
    answer.resolve({ id: "v3", title: "평면도", metadata: { previewStatus: "cad_not_connected" } });
    expect(await within(card).findByText("평면도")).toBeTruthy();
    expect(within(card).getByText("미리보기 없음 — 연결된 CAD 없음")).toBeTruthy();
    expect(bridge.callsOf("workshare_graph").length).toBeGreaterThanOrEqual(2);
    fireEvent.click(within(card).getByRole("button", { name: "닫기" }));
    await waitFor(() => expect(screen.queryByRole("article", { name: "드롭한 파일: 평면도.dwg" })).toBeNull());
  });

  it("adds to the model of the version it was dropped onto, and shows an error unchanged", async () => {
    bridge.handlers.workshare_file_drop = () => Promise.reject("CAD 파일 업로드 실패: 아티팩트 업로드 실패 (HTTP 413) - too big");
    show();
    await screen.findByRole("article", { name: "입면" });
    const v2 = layoutGraph(graph).placed.find((p) => p.node.id === "v2")!;
    bridge.emit("window:file-drop", { paths: ["/a/one.dxf", "/a/two.rvt"], x: v2.x + 20, y: v2.y + 20 });
    await waitFor(() => expect(bridge.callsOf("workshare_file_drop")).toHaveLength(2));
    const [first, second] = bridge.callsOf("workshare_file_drop");
    expect(first).toMatchObject({ modelId: "m2", fileName: "one.dxf" });
    expect(second).toMatchObject({ fileName: "two.rvt", x: v2.x + 44, y: v2.y + 44 });
    const card = await screen.findByRole("article", { name: "드롭한 파일: one.dxf" });
    expect(await within(card).findByText("CAD 파일 업로드 실패: 아티팩트 업로드 실패 (HTTP 413) - too big")).toBeTruthy();
    expect(within(card).getByText("업로드 실패")).toBeTruthy();
  });

  it("says an upload refused without words", async () => {
    bridge.handlers.workshare_file_drop = () => Promise.reject("");
    show();
    await screen.findByRole("article", { name: "초안" });
    bridge.emit("window:file-drop", { paths: ["/a/plan.dwg"], x: 30, y: 700 });
    const card = await screen.findByRole("article", { name: "드롭한 파일: plan.dwg" });
    expect(await within(card).findByText("업로드 실패")).toBeTruthy();
    expect(within(card).getByRole("alert").textContent).toBe("요청이 거절되었습니다");
  });

  it("sends a file the page holds as Base64 when the shell brought no path", async () => {
    bridge.handlers.workshare_file_drop = () => ({ id: "v4", metadata: { previewStatus: "unsupported_format" } });
    show();
    await screen.findByRole("article", { name: "초안" });
    const file = new File(["RVT"], "tower.rvt");
    const zone = document.querySelector(".file-drop-zone")!;
    fireEvent.dragOver(zone, { dataTransfer: { types: ["Files"], files: [file], dropEffect: "none" } });
    expect(zone.classList.contains("is-hovering")).toBe(true);
    fireEvent.drop(zone, { dataTransfer: { types: ["Files"], files: [file] }, clientX: 5, clientY: 6 });
    expect(zone.classList.contains("is-hovering")).toBe(false);
    await waitFor(() => expect(bridge.callsOf("workshare_file_drop")).toHaveLength(1));
    const [args] = bridge.callsOf("workshare_file_drop");
    expect(args).toMatchObject({ fileName: "tower.rvt" });
    expect([typeof args.x, typeof args.y]).toEqual(["number", "number"]);
    expect(String(args.dataBase64)).toMatch(/^data:.*;base64,UlZU$/);
    expect(args.filePath).toBeUndefined();
    expect(await screen.findByText("미리보기를 지원하지 않는 형식")).toBeTruthy();
  });

  it("does not send a drop twice when the shell already sent its paths", async () => {
    bridge.handlers.workshare_file_drop = () => ({ id: "v5" });
    show();
    await screen.findByRole("article", { name: "초안" });
    const zone = document.querySelector(".file-drop-zone")!;
    fireEvent.drop(zone, { dataTransfer: { types: ["Files"], files: [new File(["x"], "a.dwg")] }, clientX: 5, clientY: 6 });
    bridge.emit("window:file-drop", { paths: ["/a/a.dwg"], x: 5, y: 6 });
    await new Promise((r) => setTimeout(r, 400));
    expect(bridge.callsOf("workshare_file_drop").map((a) => a.filePath)).toEqual(["/a/a.dwg"]);
  });

  // The shell sends a drop once, to the listeners it has then: a graph
  // shown from the cache takes a drop aimed at it from its first frame on.
  it("takes a drop that comes as the graph shows", async () => {
    bridge.handlers.workshare_file_drop = () => ({ id: "v6" });
    show();
    await screen.findByRole("article", { name: "초안" });
    cleanup();
    const host = document.body.appendChild(document.createElement("div"));
    onTestFinished(() => void (renderBare(null, host), host.remove()));
    // Drawn as it is on the page, before anything that runs after a paint.
    renderBare(<GraphView projectId="p1" />, host);
    expect(host.querySelector(".file-drop-zone")).toBeTruthy();
    bridge.emit("window:file-drop", { paths: ["/a/early.dwg"], x: 30, y: 700 });
    await waitFor(() => expect(bridge.callsOf("workshare_file_drop").map((a) => a.fileName)).toEqual(["early.dwg"]));
  });

  // The shell reports a drop where the pointer was when the user let go; a
  // line shown above the graph by then has moved it down the page. Where the
  // drag was last seen decides, not where the graph has gone since.
  it.each([
    { what: "a drop over the graph as the user saw it lands at that point", left: false, sent: ["moved.dwg", "next.dwg"] },
    { what: "a drop after the drag left the graph is not for it", left: true, sent: ["next.dwg"] },
  ])("$what", async ({ left, sent }) => {
    bridge.handlers.workshare_file_drop = () => ({ id: "v7" });
    show();
    await screen.findByRole("article", { name: "초안" });
    const zone = document.querySelector(".file-drop-zone")!;
    fireEvent.dragOver(zone, { dataTransfer: { types: ["Files"], files: [] }, clientX: 30, clientY: 40 });
    if (left) fireEvent.dragLeave(zone, { relatedTarget: document.body });
    spanPage(100);
    bridge.emit("window:file-drop", { paths: ["/a/moved.dwg"], x: 30, y: 40 });
    // A drop on the graph where it is now, after the one above.
    bridge.emit("window:file-drop", { paths: ["/a/next.dwg"], x: 30, y: 700 });
    await waitFor(() => expect(bridge.callsOf("workshare_file_drop").map((a) => a.fileName)).toContain("next.dwg"));
    expect(bridge.callsOf("workshare_file_drop").map((a) => a.fileName)).toEqual(sent);
    if (!left) expect(bridge.callsOf("workshare_file_drop")[0]).toMatchObject({ x: 30, y: 40 });
  });

  it("takes drops on a project without versions", async () => {
    bridge.handlers.workshare_graph = () => ({ models: [] });
    bridge.handlers.workshare_file_drop = () => ({ id: "v1", title: "첫 도면", metadata: { previewStatus: "ready" } });
    show();
    expect(await screen.findByText(/아직 버전이 없습니다/)).toBeTruthy();
    bridge.emit("window:file-drop", { paths: ["/a/첫 도면.3dm"], x: 10, y: 10 });
    expect(await screen.findByText("3D 미리보기 있음")).toBeTruthy();
  });

  it("a version dropped while another tab was looked at is on the graph shown when the user comes back", async () => {
    const versions = [{ id: "v1", title: "초안", createdAt: "2025-01-01T00:00:00Z" }];
    bridge.handlers.workshare_graph = () => ({ models: [{ id: "m1", versions: [...versions] }] });
    const answer = deferred<unknown>();
    bridge.handlers.workshare_file_drop = () => answer.promise;
    function Tabs() {
      const graph = useSignal(true);
      return (
        <>
          <button onClick={() => (graph.value = !graph.value)}>{graph.value ? "활동" : "버전 그래프"}</button>
          {graph.value ? <GraphView projectId="p1" /> : <p>활동 목록</p>}
        </>
      );
    }
    render(<Tabs />);
    await screen.findByRole("article", { name: "초안" });
    bridge.emit("window:file-drop", { paths: ["/home/kim/평면도.dwg"], x: 30, y: 700 });
    await screen.findByRole("article", { name: "드롭한 파일: 평면도.dwg" });
    fireEvent.click(screen.getByRole("button", { name: "활동" }));
    await screen.findByText("활동 목록");
    fireEvent.click(screen.getByRole("button", { name: "버전 그래프" }));
    await screen.findByRole("article", { name: "초안" });
    versions.push({ id: "v3", title: "평면도", createdAt: "2025-01-03T00:00:00Z" });
    answer.resolve({ id: "v3", title: "평면도" });
    expect(await screen.findByRole("article", { name: "평면도" })).toBeTruthy();
  });
});
