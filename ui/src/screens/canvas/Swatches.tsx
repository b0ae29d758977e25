// The eight canvas colours as a row of swatches; one is chosen.
import { CANVAS_COLORS } from "./groups";

export function Swatches({ value, onValue, label = "색" }: { value: string; onValue: (id: string) => void; label?: string }) {
  return (
    <fieldset class="swatches">
      <legend class="field-label">{label}</legend>
      {CANVAS_COLORS.map((c) => (
        <button
          type="button"
          key={c.id}
          class={`swatch${value === c.id ? " is-on" : ""}`}
          style={{ background: c.fill }}
          aria-pressed={value === c.id}
          aria-label={c.label}
          title={c.label}
          onClick={() => onValue(c.id)}
        />
      ))}
    </fieldset>
  );
}
