import type { ComponentChildren, JSX } from "preact";

export type ButtonVariant = "primary" | "secondary" | "danger" | "ghost";

type Props = JSX.ButtonHTMLAttributes<HTMLButtonElement> & {
  variant?: ButtonVariant;
  small?: boolean;
  /** Shows the button as working and keeps it from a second press. */
  busy?: boolean;
  children?: ComponentChildren;
};

/** A button of the studio's look; `type` defaults to "button". */
export function Button({ variant = "primary", small, busy, class: cls, className, disabled, type, children, ...rest }: Props) {
  const classes = ["btn", `btn-${variant}`, small ? "btn-sm" : "", busy ? "is-busy" : "", cls ?? "", className ?? ""];
  return (
    <button
      {...rest}
      type={type ?? "button"}
      class={classes.filter(Boolean).join(" ")}
      disabled={Boolean(disabled) || busy}
      aria-busy={busy ? "true" : undefined}
    >
      {children}
    </button>
  );
}
