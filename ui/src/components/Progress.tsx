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
