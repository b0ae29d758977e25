import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deferred, installBridge, type FakeBridge, setCadStatus } from "../../test/fake-bridge";
import { DataRequestPanel } from "./DataRequest";

let bridge: FakeBridge;
const status = (autocadClients: string[]) =>
  ({
    autocad: {
      connected: autocadClients.length > 0,
      listening: true,
      port: 38290,
      connection: null,
      connections: autocadClients.map((clientId, i) => ({ clientId, documentName: `도면${i + 1}.dwg` })),
    },
    rhino: { connected: true, listening: true, port: 38300, connection: null, connections: [{ clientId: "r1" }] },
  }) as never;

beforeEach(async () => {
  bridge = installBridge();
  await setCadStatus(bridge, status(["a1"]));
});
afterEach(cleanup);

const ask = () => fireEvent.click(screen.getByRole("button", { name: "데이터 요청" }));

describe("CAD data on request", () => {
  it("asks the chosen program for the chosen data and shows the answer as a table", async () => {
    const answer = deferred<unknown>();
    bridge.handlers.cad_request_data = () => answer.promise;
    render(<DataRequestPanel />);
    fireEvent.click(screen.getByRole("button", { name: "선택한 객체" }));
    ask();
    expect(await screen.findByText("AutoCAD에 선택한 객체 데이터를 요청하는 중… 30초 안에 답이 없으면 요청이 끝납니다.")).toBeTruthy();
    expect(bridge.callsOf("cad_request_data")).toEqual([{ platform: "autocad", scope: "selection" }]);
    answer.resolve({ count: 2, objects: [{ handle: "2F0", layer: "A-WALL" }, { handle: "31A", layer: "A-DOOR" }] });
    const table = await screen.findByRole("table", { name: "objects" });
    expect(within(table).getAllByRole("row").map((r) => r.textContent)).toEqual(["handlelayer", "2F0A-WALL", "31AA-DOOR"]);
  });

  it("names the plug-in only when the program has several, and says when nothing came", async () => {
    await setCadStatus(bridge, status(["a1", "a2"]));
    bridge.handlers.cad_request_data = () => null;
    render(<DataRequestPanel />);
    fireEvent.change(screen.getByLabelText("연결된 문서"), { target: { value: "a2" } });
    ask();
    expect(await screen.findByText("플러그인이 보낸 데이터가 없습니다.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("CAD 프로그램"), { target: { value: "rhino" } });
    fireEvent.click(screen.getByRole("button", { name: "도면 전체" }));
    ask();
    await waitFor(() =>
      expect(bridge.callsOf("cad_request_data")).toEqual([
        { platform: "autocad", scope: "currentView", clientId: "a2" },
        { platform: "rhino", scope: "all" },
      ]),
    );
  });

  it("shows a time-out or the plug-in's refusal as returned", async () => {
    bridge.handlers.cad_request_data = () => Promise.reject("autocad data request timed out");
    render(<DataRequestPanel />);
    ask();
    expect((await screen.findByRole("alert")).textContent).toBe("autocad data request timed out");
    bridge.handlers.cad_request_data = () => Promise.reject("selection is empty");
    ask();
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("selection is empty"));
  });

  it("offers nothing to ask while no program is connected", async () => {
    await setCadStatus(bridge, {});
    render(<DataRequestPanel />);
    expect(screen.queryByRole("button", { name: "데이터 요청" })).toBeNull();
  });
});
