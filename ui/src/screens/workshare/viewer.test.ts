import { describe, expect, it } from "vitest";
import { envelopeBytes } from "../../test/envelope";
import { colourText, fitCamera, inflate, readEnvelope, readMeshes, sceneBox, zoomCamera } from "./viewer";

describe("viewer envelope", () => {
  const curves = [
    { colour: 0xff0080, closed: true, points: [[0, 0, 0], [1, 0, 0], [1, 1, 0]] },
    { colour: 0x475569, closed: false, points: [[-2, 5, 1], [3, -4, 0]] },
  ];

  it("reads the tables at any JSON length and buffer offset", () => {
    for (const header of ['{"a":1}', '{"ab":1}', '{"abc":1}', '{"abcd":"한"}']) {
      const bytes = envelopeBytes(header, curves);
      for (const shift of [0, 1, 3]) {
        const shifted = new Uint8Array(bytes.length + shift);
        shifted.set(bytes, shift);
        const e = readEnvelope(shifted.subarray(shift));
        expect(e?.header).toBe(header);
        expect(e?.curves).toEqual([
          { first: 0, count: 3, colour: 0xff0080, closed: true },
          { first: 3, count: 2, colour: 0x475569, closed: false },
        ]);
        expect(Array.from(e?.vertices ?? [])).toEqual([0, 0, 0, 1, 0, 0, 1, 1, 0, -2, 5, 1, 3, -4, 0]);
      }
    }
  });

  it("refuses what is no envelope", () => {
    const good = envelopeBytes("{}", curves);
    expect(readEnvelope(new TextEncoder().encode('{"curves":[]}'))).toBeNull();
    expect(readEnvelope(good.subarray(0, good.length - 1))).toBeNull();
    const bad = good.slice();
    new DataView(bad.buffer).setUint32(20 + 4 + 16, 7, true); // second curve starts past the table
    expect(readEnvelope(bad)).toBeNull();
  });

  it("inflates gzip answers and leaves others", async () => {
    const bytes = envelopeBytes("{}", curves);
    const gz = new Uint8Array(await new Response(new Blob([bytes]).stream().pipeThrough(new CompressionStream("gzip"))).arrayBuffer());
    expect(Array.from(await inflate(gz.buffer))).toEqual(Array.from(bytes));
    expect(Array.from(await inflate(bytes.buffer))).toEqual(Array.from(bytes));
  });

  it("decodes meshes and frames the scene", () => {
    const meshes = readMeshes(JSON.stringify({ meshes: [{ vertices: [0, 0, 0, 10, 0, 0, 0, 10, 0], faces: [0, 1, 2, 0, 1, 9] }, { vertices: [] }, 7] }));
    expect(meshes).toEqual([{ vertices: [0, 0, 0, 10, 0, 0, 0, 10, 0], faces: [0, 1, 2] }]);
    expect(readMeshes("not json")).toEqual([]);
    const e = readEnvelope(envelopeBytes("{}", curves));
    expect(sceneBox({ envelope: e, meshes })).toEqual({ minX: -2, minY: -4, maxX: 10, maxY: 10 });
    const cam = fitCamera({ minX: 0, minY: 0, maxX: 10, maxY: 10 }, 120, 120, 10);
    expect(cam).toEqual({ scale: 10, dx: 10, dy: 110 });
    const zoomed = zoomCamera(cam, 2, 60, 60);
    expect(zoomed.scale).toBe(20);
    expect(5 * zoomed.scale + zoomed.dx).toBe(60); // the point under the pointer stays
    expect(colourText(0x475569)).toBe("#475569");
  });
});
