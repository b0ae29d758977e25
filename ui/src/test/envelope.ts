// Curve envelopes for viewer tests, laid out as the core writes them.
/** An envelope as the core writes it. */
export function envelopeBytes(header: string, curves: { colour: number; closed: boolean; points: number[][] }[]): Uint8Array {
  const json = new TextEncoder().encode(header);
  const padded = Math.ceil(json.length / 4) * 4;
  const vertexCount = curves.reduce((n, c) => n + c.points.length, 0);
  const out = new Uint8Array(20 + padded + 16 * curves.length + 12 * vertexCount);
  const view = new DataView(out.buffer);
  out.set(new TextEncoder().encode("VVC1"), 0);
  view.setUint32(4, curves.length, true);
  view.setUint32(8, 3 * vertexCount, true);
  view.setUint32(12, json.length, true);
  out.set(json, 20);
  let table = 20 + padded;
  let vertex = table + 16 * curves.length;
  let first = 0;
  for (const c of curves) {
    view.setUint32(table, first, true);
    view.setUint32(table + 4, c.points.length, true);
    view.setUint32(table + 8, c.colour, true);
    view.setUint32(table + 12, c.closed ? 1 : 0, true);
    table += 16;
    for (const p of c.points) for (const v of p) (view.setFloat32(vertex, v, true), (vertex += 4));
    first += c.points.length;
  }
  return out;
}
