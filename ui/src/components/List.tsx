import type { ComponentChildren } from "preact";
import { rowText } from "./format";
import { useRowPage } from "./RowPager";

export function EmptyState({ text, children }: { text: string; children?: ComponentChildren }) {
  return (
    <div class="empty-state">
      <p>{text}</p>
      {children}
    </div>
  );
}

/** A row's name, cut to what a row shows: the back end's names may be any length. */
export function ListTitle({ text }: { text: string }) {
  return <span class="list-title">{rowText(text)}</span>;
}

export interface Column<T> {
  label: string;
  cell: (row: T) => ComponentChildren;
  /** Right-aligned numbers. */
  numeric?: boolean;
}

type TableProps<T> = {
  rows: readonly T[];
  columns: readonly Column<T>[];
  keyOf: (row: T) => string;
  empty: string;
  caption?: string;
};

export function Table<T>({ rows, columns, keyOf, empty, caption }: TableProps<T>) {
  const { shown, pager } = useRowPage(rows);
  if (!rows.length) return <EmptyState text={empty} />;
  const table = (
    <table class="table">
      {caption ? <caption>{caption}</caption> : null}
      <thead>
        <tr>
          {columns.map((c) => (
            <th key={c.label} scope="col" class={c.numeric ? "num" : undefined}>
              {c.label}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {shown.map((r) => (
          <tr key={keyOf(r)}>
            {columns.map((c) => (
              <td key={c.label} class={c.numeric ? "num" : undefined}>
                {c.cell(r)}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
  return pager ? (
    <div class="stack">
      {table}
      {pager}
    </div>
  ) : (
    table
  );
}
