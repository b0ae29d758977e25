import { afterEach, describe, expect, it } from "vitest";
import { deferred, installBridge, type FakeBridge } from "../test/fake-bridge";
import { invoke, invokeBytes } from "./index";

describe("a call the page can cancel", () => {
  let bridge: FakeBridge;
  afterEach(() => {
    bridge.calls.length = 0;
  });

  it("hands its signal to the bridge and rejects with the signal's reason once it fires", async () => {
    bridge = installBridge();
    const answer = deferred<ArrayBuffer>();
    bridge.handlers.workshare_artifact_bytes = () => answer.promise;
    const reads = new AbortController();
    const read = invokeBytes("workshare_artifact_bytes", { artifactId: "a" }, { signal: reads.signal });
    expect(bridge.signalsOf("workshare_artifact_bytes")).toEqual([reads.signal]);
    reads.abort();
    await expect(read).rejects.toBe(reads.signal.reason);
    // A signal that fired before the call: no call at all.
    await expect(invoke("workshare_artifact_json", { artifactId: "a" }, { signal: reads.signal })).rejects.toBe(
      reads.signal.reason,
    );
    expect(bridge.callsOf("workshare_artifact_json")).toEqual([]);
  });

  it.each([
    { what: "an answer", settle: (d: ReturnType<typeof deferred<ArrayBuffer>>) => d.resolve(new ArrayBuffer(3)), want: 3 },
    { what: "the command's own error text", settle: (d: ReturnType<typeof deferred<ArrayBuffer>>) => d.reject("아티팩트 다운로드 실패 (HTTP 404)"), want: "아티팩트 다운로드 실패 (HTTP 404)" },
  ])("with a signal that never fires, $what arrives as without one", async ({ settle, want }) => {
    bridge = installBridge();
    const answer = deferred<ArrayBuffer>();
    bridge.handlers.workshare_artifact_bytes = () => answer.promise;
    const read = invokeBytes("workshare_artifact_bytes", { artifactId: "a" }, { signal: new AbortController().signal })
      .then((b) => b.byteLength, (e) => e);
    settle(answer);
    expect(await read).toBe(want);
    // Without a signal the bridge is asked with none.
    bridge.handlers.ping = () => "pong";
    expect(await invoke("ping")).toBe("pong");
    expect(bridge.signalsOf("ping")).toEqual([undefined]);
  });
});
