import { signal, type Signal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import { useEvent } from "../ipc";

type Props = {
  /** 0 to 100; null while the amount is unknown. */
  percent: number | null;
  label: string;
};

export function ProgressBar({ percent, label }: Props) {
  const known = percent !== null && Number.isFinite(percent);
  const value = known ? Math.max(0, Math.min(100, percent as number)) : 0;
  return (
    <div class="progress">
      <div class="progress-label">
        <span>{label}</span>
        {known ? <span class="progress-value">{Math.round(value)}%</span> : null}
      </div>
      <div
        class={`progress-track${known ? "" : " is-unknown"}`}
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={known ? Math.round(value) : undefined}
      >
        <div class="progress-fill" style={known ? { width: `${value}%` } : undefined} />
      </div>
    </div>
  );
}

/**
 * The percent of a progress event while mounted. `pick` returns the percent
 * (or null when unknown) for a payload that belongs to this view, and
 * undefined for any other.
 */
export function useProgress<T>(event: string, pick: (payload: T) => number | null | undefined): Signal<number | null | undefined> {
  const percent = useMemo(() => signal<number | null | undefined>(undefined), []);
  useEvent<T>(event, (p) => {
    const v = pick(p);
    if (v !== undefined) percent.value = v;
  });
  return percent;
}
