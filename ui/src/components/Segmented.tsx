// A row of toggle buttons of which exactly one is on: tabs and small choices.

type Props<T extends string | number> = {
  /** Names the group for assistive technology. */
  label: string;
  options: readonly (readonly [T, string])[];
  value: T;
  onValue: (v: T) => void;
  class?: string;
  /** Every choice off (say why beside it). */
  disabled?: boolean;
};

export function Segmented<T extends string | number>({ label, options, value, onValue, class: cls, disabled }: Props<T>) {
  return (
    <div class={`segmented${cls ? ` ${cls}` : ""}`} role="group" aria-label={label}>
      {options.map(([id, text]) => (
        <button
          type="button"
          key={id}
          class={`segment${value === id ? " is-on" : ""}`}
          aria-pressed={value === id}
          disabled={disabled}
          onClick={() => onValue(id)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}
