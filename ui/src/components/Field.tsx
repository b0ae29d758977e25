// Labelled form controls with a validation message under each.
import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";

type Common = {
  label: string;
  error?: string | null;
  hint?: string;
};

function Frame({ id, label, error, hint, children }: Common & { id: string; children: ComponentChildren }) {
  return (
    <div class={`field${error ? " has-error" : ""}`}>
      <label class="field-label" for={id}>
        {label}
      </label>
      {children}
      {hint && !error ? (
        <p class="field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      ) : null}
      {error ? (
        <p class="field-error" id={`${id}-error`} role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

function describedBy(id: string, error?: string | null, hint?: string): string | undefined {
  if (error) return `${id}-error`;
  return hint ? `${id}-hint` : undefined;
}

type TextProps = Common & {
  value: string;
  onValue: (v: string) => void;
  type?: "text" | "email" | "password" | "search";
  multiline?: boolean;
  rows?: number;
  placeholder?: string;
  autoComplete?: string;
  maxLength?: number;
  required?: boolean;
  disabled?: boolean;
  monospace?: boolean;
  name?: string;
};

export function TextField(p: TextProps) {
  const id = useId();
  const shared = {
    id,
    name: p.name,
    value: p.value,
    placeholder: p.placeholder,
    maxLength: p.maxLength,
    required: p.required,
    disabled: p.disabled,
    spellcheck: p.monospace ? false : undefined,
    class: `input${p.monospace ? " mono" : ""}`,
    "aria-invalid": p.error ? ("true" as const) : undefined,
    "aria-describedby": describedBy(id, p.error, p.hint),
    onInput: (e: Event) => p.onValue((e.currentTarget as HTMLInputElement | HTMLTextAreaElement).value),
  };
  return (
    <Frame id={id} label={p.label} error={p.error} hint={p.hint}>
      {p.multiline ? (
        <textarea {...shared} rows={p.rows ?? 4} />
      ) : (
        <input {...shared} type={p.type ?? "text"} autoComplete={p.autoComplete} />
      )}
    </Frame>
  );
}

type SelectProps = Common & {
  value: string;
  onValue: (v: string) => void;
  options: readonly { value: string; label: string }[];
  disabled?: boolean;
};

export function SelectField(p: SelectProps) {
  const id = useId();
  return (
    <Frame id={id} label={p.label} error={p.error} hint={p.hint}>
      <select
        id={id}
        class="input"
        value={p.value}
        disabled={p.disabled}
        aria-describedby={describedBy(id, p.error, p.hint)}
        onChange={(e) => p.onValue((e.currentTarget as HTMLSelectElement).value)}
      >
        {p.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </Frame>
  );
}

type CheckProps = {
  label: string;
  checked: boolean;
  onChecked: (v: boolean) => void;
  disabled?: boolean;
  hint?: string;
};

export function CheckboxField({ label, checked, onChecked, disabled, hint }: CheckProps) {
  const id = useId();
  return (
    <div class="check">
      <input
        id={id}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onChange={(e) => onChecked((e.currentTarget as HTMLInputElement).checked)}
      />
      <label for={id}>{label}</label>
      {hint ? (
        <p class="field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      ) : null}
    </div>
  );
}
