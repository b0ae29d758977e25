// The back end's replies shown as they come: arrays of objects as tables,
// objects as key and value rows, anything nested deeper as compact JSON text.
// Everything is rendered as text.
import { EmptyState } from "./List";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

function isObject(v: unknown): v is Record<string, Json> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function isObjectArray(v: unknown): v is Record<string, Json>[] {
  return Array.isArray(v) && v.length > 0 && v.every(isObject);
}

/** A value in one cell: text as it is, anything else as compact JSON. */
export function cellText(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;
  return JSON.stringify(v);
}

/** Column names in the order they first appear over the rows. */
export function columnsOf(rows: Record<string, unknown>[]): string[] {
  const seen = new Set<string>();
  for (const r of rows) for (const k of Object.keys(r)) seen.add(k);
  return [...seen];
}

function RowsTable({ rows, label }: { rows: Record<string, Json>[]; label?: string }) {
  const cols = columnsOf(rows);
  return (
    <div class="data-table-wrap">
      <table class="table data-table" aria-label={label}>
        <thead>
          <tr>
            {cols.map((c) => (
              <th key={c} scope="col" class={rows.every((r) => r[c] === undefined || r[c] === null || typeof r[c] === "number") ? "num" : undefined}>
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}>
              {cols.map((c) => (
                <td key={c} class={typeof r[c] === "number" ? "num" : undefined}>
                  {cellText(r[c])}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function PairsTable({ value, label }: { value: Record<string, Json>; label?: string }) {
  const keys = Object.keys(value);
  if (!keys.length) return <EmptyState text="항목이 없습니다." />;
  return (
    <table class="table data-pairs" aria-label={label}>
      <tbody>
        {keys.map((k) => (
          <tr key={k}>
            <th scope="row">{k}</th>
            <td class={typeof value[k] === "number" ? "num" : undefined}>{cellText(value[k])}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/**
 * One reply. An object's plain members come first as key and value rows; its
 * members that hold objects or arrays of objects follow, each under its key.
 */
export function JsonView({ value, label }: { value: unknown; label?: string }) {
  if (value === undefined) return null;
  if (Array.isArray(value)) {
    if (!value.length) return <EmptyState text="항목이 없습니다." />;
    if (isObjectArray(value)) return <RowsTable rows={value} label={label} />;
    return <p class="data-json">{cellText(value)}</p>;
  }
  if (!isObject(value)) return <p class="data-json">{cellText(value)}</p>;
  const plain: Record<string, Json> = {};
  const nested: [string, Json][] = [];
  for (const [k, v] of Object.entries(value)) {
    if (isObject(v) || isObjectArray(v)) nested.push([k, v]);
    else plain[k] = v;
  }
  return (
    <div class="stack">
      {Object.keys(plain).length || !nested.length ? <PairsTable value={plain} label={label} /> : null}
      {nested.map(([k, v]) => (
        <section key={k} class="data-part" aria-label={k}>
          <h3>{k}</h3>
          {Array.isArray(v) ? <RowsTable rows={v as Record<string, Json>[]} label={k} /> : <PairsTable value={v as Record<string, Json>} label={k} />}
        </section>
      ))}
    </div>
  );
}
