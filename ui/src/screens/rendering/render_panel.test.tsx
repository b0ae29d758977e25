import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { keys } from "../../ipc/keys";
import { queryClient } from "../../ipc/query";
import { deferred, installBridge, type FakeBridge } from "../../test/fake-bridge";
import { settled } from "../../test/settle";
import { hasPaintedPixel, renderErrorText, RenderPanel } from "./RenderPanel";
import { forgetSession, sessionWork } from "./session";

/** The prompt being written for the session the test shows. */
const renderPrompt = () => sessionWork().of("s1").prompt;

const SOURCE = "data:image/png;base64,iVBORw0KGgo=";
let bridge: FakeBridge;

beforeAll(() => {
  bridge = installBridge();
  bridge.handlers.cad_get_status = () => ({ rhino: { connected: true, connections: [{ clientId: "r1", documentName: "집.3dm" }] } });
});
const source = () => sessionWork().of("s1").source;
// The session's history as a panel read it; a change stored in it marks it to be read again.
const history = keys.renderHistory("s1");
const historyRead = () => queryClient.setQueryData(history, []);
const historyStale = () => queryClient.getQueryState(history)?.isInvalidated;
beforeEach(() => {
  source().value = { dataUrl: SOURCE, nodeId: "src-1", origin: "upload", viewState: null };
  renderPrompt().value = "";
});
afterEach(() => {
  cleanup();
  bridge.calls.length = 0;
  forgetSession("s1");
});

const result = (id: string, prompt: string) => ({
  id,
  sessionId: "s1",
  prompt,
  style: null,
  createdAt: "2025-01-01T00:00:00.000Z",
  parentId: "src-1",
  origin: "upload",
  dataUrl: "data:image/png;base64,AAAA",
});

describe("AI rendering panel", () => {
  it("sends the prompt box's text with the source node, then continues from the result", async () => {
    bridge.handlers.rendering_generate = (a) => result(a.origin === "render" ? "r2" : "r1", `planned ${a.prompt}`);
    historyRead();
    render(<RenderPanel sessionId="s1" />);
    fireEvent.input(screen.getByLabelText("프롬프트"), { target: { value: "바닥을 원목으로" } });
    expect(renderPrompt().value).toBe("바닥을 원목으로");
    expect(screen.getByText("8 / 4000자")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("화면비"), { target: { value: "square" } });
    fireEvent.change(screen.getByLabelText("모델"), { target: { value: "gpt-image-2" } });
    fireEvent.click(screen.getByRole("button", { name: "렌더링 생성" }));
    expect(await screen.findByText("planned 바닥을 원목으로")).toBeTruthy();
    await settled();
    expect(bridge.callsOf("rendering_generate")[0]).toEqual({
      prompt: "바닥을 원목으로",
      image: SOURCE,
      language: "ko",
      aspectRatio: "square",
      sessionId: "s1",
      parentId: "src-1",
      origin: "upload",
      model: "gpt-image-2",
    });
    // Stored in the session's history, which its panel reads again.
    expect(historyStale()).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "이 결과에서 계속" }));
    fireEvent.click(screen.getByRole("button", { name: "렌더링 생성" }));
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(2));
    expect(bridge.callsOf("rendering_generate")[1]).toMatchObject({
      image: "data:image/png;base64,AAAA",
      parentId: "r1",
      origin: "render",
    });
  });

  it("shows an exhausted balance in words and other errors as given", async () => {
    expect(renderErrorText("CREDIT_INSUFFICIENT:5")).toBe("크레딧이 부족합니다 (남은 크레딧: 5)");
    expect(renderErrorText("렌더링 실패 (HTTP 500)")).toBe("렌더링 실패 (HTTP 500)");
    bridge.handlers.rendering_generate = () => {
      throw "CREDIT_INSUFFICIENT:-1";
    };
    renderPrompt().value = "조명";
    render(<RenderPanel sessionId="s1" />);
    fireEvent.click(screen.getByRole("button", { name: "렌더링 생성" }));
    expect(await screen.findByText("크레딧이 부족합니다 (남은 크레딧: -1)")).toBeTruthy();
  });

  it("reads dropped files as attachments and sends at most four as references", async () => {
    const att = (n: number) => ({ id: `att-${n}`, name: `ref${n}.png`, mimeType: "image/png", size: 1, kind: "image", dataUrl: `data:image/jpeg;base64,${n}` });
    bridge.handlers.rendering_prompt_attachments_from_paths = () => ({
      attachments: [1, 2, 3, 4, 5].map(att),
      rejected: ["notes.txt: 지원하지 않는 파일 형식입니다"],
    });
    bridge.handlers.rendering_generate = () => result("r1", "p");
    renderPrompt().value = "참고처럼";
    render(<RenderPanel sessionId="s1" />);
    bridge.emit("window:file-drop", { paths: ["/tmp/a.png", "/tmp/notes.txt"] });
    expect(await screen.findByText("notes.txt: 지원하지 않는 파일 형식입니다")).toBeTruthy();
    expect(bridge.callsOf("rendering_prompt_attachments_from_paths")).toEqual([{ filePaths: ["/tmp/a.png", "/tmp/notes.txt"] }]);
    expect(screen.getByText("ref5.png")).toBeTruthy();
    await settled();
    fireEvent.click(screen.getByRole("button", { name: "렌더링 생성" }));
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));
    expect(bridge.callsOf("rendering_generate")[0]).toMatchObject({
      analysisImages: [1, 2, 3, 4].map((n) => `data:image/jpeg;base64,${n}`),
      referenceImageCount: 4,
    });
  });


  it("takes no dropped files while its screen is hidden", async () => {
    render(
      <section hidden>
        <RenderPanel sessionId="s1" />
      </section>,
    );
    bridge.emit("window:file-drop", { paths: ["/tmp/a.png"] });
    await new Promise((r) => setTimeout(r, 30));
    expect(bridge.callsOf("rendering_prompt_attachments_from_paths")).toEqual([]);
  });
  it("captures the chosen program's view and stores it as the next source", async () => {
    bridge.handlers.rendering_capture = () => ({ image: SOURCE, platform: "rhino", clientId: "r1", mode: "whole", viewState: { camera: 1 } });
    bridge.handlers.rendering_source_create = () => ({ id: "cap-1", dataUrl: SOURCE });
    bridge.handlers.rendering_generate = () => result("r1", "p");
    renderPrompt().value = "밤 장면";
    render(<RenderPanel sessionId="s1" />);
    await screen.findByRole("option", { name: "Rhino · 집.3dm" });
    fireEvent.change(screen.getByLabelText("캡처 범위"), { target: { value: "whole" } });
    fireEvent.click(screen.getByRole("button", { name: "CAD 뷰 캡처" }));
    await waitFor(() => expect(source().value?.nodeId).toBe("cap-1"));
    await settled();
    expect(bridge.callsOf("rendering_capture")).toEqual([{ platform: "rhino", clientId: "r1", mode: "whole" }]);
    expect(bridge.callsOf("rendering_source_create")).toEqual([{ origin: "capture", image: SOURCE, viewState: { camera: 1 }, sessionId: "s1" }]);
    fireEvent.click(screen.getByRole("button", { name: "렌더링 생성" }));
    await waitFor(() => expect(bridge.callsOf("rendering_generate")).toHaveLength(1));
    expect(bridge.callsOf("rendering_generate")[0]).toMatchObject({ origin: "capture", parentId: "cap-1", viewState: { camera: 1 } });
  });

  it("keeps the source the user chose while a capture was under way", async () => {
    const shot = deferred<unknown>();
    bridge.handlers.rendering_capture = () => shot.promise;
    bridge.handlers.rendering_source_create = () => ({ id: "cap-1", dataUrl: SOURCE });
    bridge.handlers.rendering_generate = () => result("r1", "밤 장면");
    renderPrompt().value = "밤 장면";
    render(<RenderPanel sessionId="s1" />);
    await screen.findByRole("option", { name: "Rhino · 집.3dm" });
    fireEvent.click(screen.getByRole("button", { name: "렌더링 생성" }));
    await screen.findByRole("img", { name: "렌더링 결과" });
    fireEvent.click(screen.getByRole("button", { name: "CAD 뷰 캡처" }));
    await waitFor(() => expect(bridge.callsOf("rendering_capture")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "이 결과에서 계속" }));
    historyRead();
    shot.resolve({ image: SOURCE, platform: "rhino", clientId: "r1", mode: "current", viewState: null });
    // Stored in the history all the same.
    await waitFor(() => expect(bridge.callsOf("rendering_source_create")).toHaveLength(1));
    await waitFor(() => expect(historyStale()).toBe(true));
    expect(source().value).toMatchObject({ nodeId: "r1", origin: "render" });
  });

  it("counts a mask as painted only by the core's selection test", () => {
    expect(hasPaintedPixel(new Uint8ClampedArray([255, 0, 0, 16, 17, 17, 16, 255]))).toBe(false);
    expect(hasPaintedPixel(new Uint8ClampedArray([0, 0, 0, 0, 17, 17, 17, 255]))).toBe(true);
  });
});
