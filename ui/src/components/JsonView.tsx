// The back end's replies shown as they come: arrays of objects as tables,
// objects as key and value rows, anything nested deeper as compact JSON text.
// Everything is rendered as text. A plug-in may answer with tens of megabytes
// (a whole drawing), so rows, members and texts are drawn in bounded pieces,
// with the count of the rest and a way to see more.
import { useSignal } from "@preact/signals";
import { Button } from "./Button";
import { EmptyState } from "./List";
import { useRowPage } from "./RowPager";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** Characters of one table cell. */
export const CELL_CHARS = 1000;
/** Characters of a reply shown as text, and added by each "더 보기". */
export const TEXT_STEP = 20000;

function isObject(v: unknown): v is Record<string, Json> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function isObjectArray(v: unknown): v is Record<string, Json>[] {
  return Array.isArray(v) && v.length > 0 && v.every(isObject);
}

const count = (n: number) => n.toLocaleString("ko-KR");

/**
 * Compact JSON of a value, written only as far as `limit` characters: a huge
 * member costs no more than what is shown of it. `cut` tells whether more
 * would have followed.
 */
export function boundedJson(v: unknown, limit: number): { text: string; cut: boolean } {
  let out = "";
  const put = (s: string): boolean => {
    if (out.length + s.length > limit) {
      out += s.slice(0, limit - out.length);
      return false;
    }
    out += s;
    return true;
  };
  const walk = (x: unknown): boolean => {
    if (x === null || x === undefined || typeof x === "number" || typeof x === "boolean") return put(String(JSON.stringify(x ?? null)));
    // A long text is cut before it is quoted, so no more than the limit is copied.
    if (typeof x === "string") return put(JSON.stringify(x.length > limit ? x.slice(0, limit) : x)) && x.length <= limit;
    if (Array.isArray(x)) {
      if (!put("[")) return false;
      for (let i = 0; i < x.length; i++) if ((i && !put(",")) || !walk(x[i])) return false;
      return put("]");
    }
    if (!put("{")) return false;
    let first = true;
    for (const k in x as Record<string, unknown>) {
      if (!Object.prototype.hasOwnProperty.call(x, k)) continue;
      if ((!first && !put(",")) || !put(`${JSON.stringify(k)}:`) || !walk((x as Record<string, unknown>)[k])) return false;
      first = false;
    }
    return put("}");
  };
  const whole = walk(v);
  return { text: out, cut: !whole };
}

/** A value in one cell: text as it is, anything else as compact JSON. */
export function cellText(v: unknown, limit = Infinity): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v.length > limit ? `${v.slice(0, limit)}…` : v;
  if (limit === Infinity) return JSON.stringify(v);
  const b = boundedJson(v, limit);
  return b.cut ? `${b.text}…` : b.text;
}

/** Column names in the order they first appear over the rows. */
export function columnsOf(rows: readonly Record<string, unknown>[]): string[] {
  const seen = new Set<string>();
  for (const r of rows) for (const k of Object.keys(r)) seen.add(k);
  return [...seen];
}

function RowsTable({ rows, label }: { rows: Record<string, Json>[]; label?: string }) {
  const { shown, pager } = useRowPage(rows);
  const cols = columnsOf(shown);
  return (
    <div class="stack">
      <div class="data-table-wrap">
        <table class="table data-table" aria-label={label}>
          <thead>
            <tr>
              {cols.map((c) => (
                <th key={c} scope="col" class={shown.every((r) => r[c] === undefined || r[c] === null || typeof r[c] === "number") ? "num" : undefined}>
                  {c}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.map((r, i) => (
              <tr key={i}>
                {cols.map((c) => (
                  <td key={c} class={typeof r[c] === "number" ? "num" : undefined}>
                    {cellText(r[c], CELL_CHARS)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {pager}
    </div>
  );
}

function PairsTable({ value, keys, label }: { value: Record<string, Json>; keys: string[]; label?: string }) {
  const { shown, pager } = useRowPage(keys, "항목");
  if (!keys.length) return <EmptyState text="항목이 없습니다." />;
  return (
    <div class="stack">
      <table class="table data-pairs" aria-label={label}>
        <tbody>
          {shown.map((k) => (
            <tr key={k}>
              <th scope="row">{k}</th>
              <td class={typeof value[k] === "number" ? "num" : undefined}>{cellText(value[k], CELL_CHARS)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {pager}
    </div>
  );
}

/** A reply that is no table: its text, a step at a time. */
function JsonText({ value }: { value: unknown }) {
  const limit = useSignal(TEXT_STEP);
  const b = typeof value === "string" ? { text: value.slice(0, limit.value), cut: value.length > limit.value } : boundedJson(value, limit.value);
  return (
    <div class="stack">
      <p class="data-json">{b.cut ? `${b.text}…` : b.text}</p>
      {b.cut ? (
        <div class="row data-more">
          <span class="meta">{`앞의 ${count(b.text.length)}자만 표시했습니다.`}</span>
          <Button small variant="secondary" onClick={() => (limit.value += TEXT_STEP)}>
            더 보기
          </Button>
        </div>
      ) : null}
    </div>
  );
}

function Nested({ parts }: { parts: [string, Json][] }) {
  const { shown, pager } = useRowPage(parts, "항목");
  return (
    <>
      {shown.map(([k, v]) => (
        <section key={k} class="data-part" aria-label={k}>
          <h3>{k}</h3>
          {Array.isArray(v) ? <RowsTable rows={v as Record<string, Json>[]} label={k} /> : <PairsTable value={v as Record<string, Json>} keys={Object.keys(v as object)} label={k} />}
        </section>
      ))}
      {pager}
    </>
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
    return <JsonText value={value} />;
  }
  if (!isObject(value)) return <JsonText value={value} />;
  const plain: string[] = [];
  const nested: [string, Json][] = [];
  for (const [k, v] of Object.entries(value)) {
    if (isObject(v) || isObjectArray(v)) nested.push([k, v]);
    else plain.push(k);
  }
  return (
    <div class="stack">
      {plain.length || !nested.length ? <PairsTable value={value} keys={plain} label={label} /> : null}
      <Nested parts={nested} />
    </div>
  );
}
