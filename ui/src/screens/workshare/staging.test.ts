import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { toasts } from "../../components/Toast";
import { installBridge, type FakeBridge } from "../../test/fake-bridge";
import { repairSidecars, sidecarCandidates } from "./sidecars";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
afterEach(() => {
  bridge.handlers = {};
  bridge.calls.length = 0;
  toasts.value = [];
});

describe("sidecar repair when a project opens", () => {
  const doc = {
    models: [
      {
        versions: [
          { id: "v1", sourcePlatform: "autocad", metadata: { localNodeId: "n1" } },
          { id: "v2", sourcePlatform: "rhino", metadata: { localNodeId: "n2" }, artifacts: [{ kind: "native_sidecar" }] },
          { id: "v3", sourcePlatform: "rhino", metadata: {} },
          { id: "v4", metadata: { localNodeId: "n4" } },
          { id: "v5", sourcePlatform: "sketchup", metadata: { localNodeId: "n5" }, artifacts: [{ kind: "mesh_bundle" }] },
        ],
      },
    ],
  };

  it("sends versions with a local node id and no native file, and tells only a repair", async () => {
    expect(sidecarCandidates(doc)).toEqual([
      { versionId: "v1", localNodeId: "n1", platform: "autocad" },
      { versionId: "v5", localNodeId: "n5", platform: "sketchup" },
    ]);
    bridge.handlers.workshare_repair_sidecars = () => ({ repaired: ["v1", "v5"], purgedTempFiles: 0 });
    expect(await repairSidecars("p1", doc)).toBe(2);
    expect(bridge.callsOf("workshare_repair_sidecars")).toEqual([{ projectId: "p1", candidates: sidecarCandidates(doc) }]);
    expect(toasts.value.map((t) => t.text)).toEqual(["네이티브 파일 2개를 복구했습니다"]);

    toasts.value = [];
    bridge.handlers.workshare_repair_sidecars = () => ({ repaired: [], purgedTempFiles: 3 });
    expect(await repairSidecars("p1", doc)).toBe(0);
    bridge.handlers.workshare_repair_sidecars = () => {
      throw "로그인이 필요합니다";
    };
    expect(await repairSidecars("p1", doc)).toBe(0);
    expect(toasts.value).toEqual([]);

    bridge.calls.length = 0;
    expect(await repairSidecars("p1", { models: [] })).toBe(0);
    expect(bridge.calls).toEqual([]);
  });
});
