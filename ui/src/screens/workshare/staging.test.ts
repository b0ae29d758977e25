import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { toasts } from "../../components/Toast";
import { installBridge, type FakeBridge } from "../../test/fake-bridge";
import { repairSidecars, sidecarCandidates } from "./sidecars";
import { importBundleTextIntoCad } from "./stageToCad";

let bridge: FakeBridge;
beforeAll(() => {
  bridge = installBridge();
});
afterEach(() => {
  bridge.handlers = {};
  bridge.calls.length = 0;
  toasts.value = [];
});

const RAW = "/s/software-xfer-1.json";

function staging(files: string[], importAnswer: () => unknown = () => ({ success: true })) {
  bridge.handlers.cad_stage_bundle_path = () => RAW;
  bridge.handlers.cad_write_bundle_file = () => null;
  bridge.handlers.cad_compress_bundle_file = () => files;
  bridge.handlers.cad_execute_tool = importAnswer;
  bridge.handlers.cad_cleanup_bundle_path = (a) => {
    if (a.path === RAW) throw "bundle file is unavailable: No such file or directory";
    return null;
  };
}

describe("bundle text into CAD", () => {
  it("imports one file by bundleFilePath and several by bundleFilePaths, cleaning every path", async () => {
    staging(["/s/a.json.gz"]);
    await expect(importBundleTextIntoCad("{}", { platform: "rhino", targetLayer: "  L1 " })).resolves.toEqual({
      success: true,
    });
    expect(bridge.callsOf("cad_write_bundle_file")).toEqual([{ path: RAW, contents: "{}" }]);
    expect(bridge.callsOf("cad_execute_tool")).toEqual([
      {
        platform: "rhino",
        toolName: "import-mesh-bundle",
        parameters: { bundleFilePath: "/s/a.json.gz", targetLayer: "L1" },
        timeoutSeconds: 300,
      },
    ]);
    expect(bridge.callsOf("cad_cleanup_bundle_path").map((a) => a.path)).toEqual([RAW, "/s/a.json.gz"]);

    bridge.calls.length = 0;
    staging(["/s/a.json.gz", "/s/b.json.gz"]);
    await importBundleTextIntoCad("{}", { platform: "autocad", clientId: "c1" });
    expect(bridge.callsOf("cad_execute_tool")[0]).toMatchObject({
      clientId: "c1",
      parameters: { bundleFilePaths: ["/s/a.json.gz", "/s/b.json.gz"] },
    });
  });

  it("cleans up after a failed import or a failed compression and rejects with the core's text", async () => {
    staging(["/s/a.json.gz", "/s/b.json.gz"], () => {
      throw "CAD 플러그인이 연결되어 있지 않습니다";
    });
    await expect(importBundleTextIntoCad("{}", { platform: "rhino" })).rejects.toBe("CAD 플러그인이 연결되어 있지 않습니다");
    expect(bridge.callsOf("cad_cleanup_bundle_path").map((a) => a.path)).toEqual([RAW, "/s/a.json.gz", "/s/b.json.gz"]);

    bridge.calls.length = 0;
    staging([]);
    bridge.handlers.cad_compress_bundle_file = () => {
      throw "번들이 너무 큽니다 (256MB 초과)";
    };
    await expect(importBundleTextIntoCad("{}", { platform: "rhino" })).rejects.toBe("번들이 너무 큽니다 (256MB 초과)");
    expect(bridge.callsOf("cad_execute_tool")).toEqual([]);
    expect(bridge.callsOf("cad_cleanup_bundle_path").map((a) => a.path)).toEqual([RAW]);
  });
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
