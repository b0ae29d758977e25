// The app draws its own title bar (the native one is off): a drag area and
// the three window buttons.
import { errorText, windowControls } from "../ipc";

const report = (e: unknown) => console.error(errorText(e));

const ICONS = {
  minimize: <path d="M2 6h8" />,
  maximize: <rect x="2.5" y="2.5" width="7" height="7" />,
  close: <path d="M2.5 2.5l7 7M9.5 2.5l-7 7" />,
};

function WindowButton({ kind, label, action }: { kind: keyof typeof ICONS; label: string; action: () => Promise<unknown> }) {
  return (
    <button type="button" class={`titlebar-button titlebar-${kind}`} title={label} aria-label={label} onClick={() => action().catch(report)}>
      <svg viewBox="0 0 12 12" width="12" height="12" fill="none" stroke="currentColor" stroke-width="1.2" aria-hidden="true">
        {ICONS[kind]}
      </svg>
    </button>
  );
}

export function TitleBar() {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button === 0 && e.detail === 1) windowControls.startDragging().catch(report);
  };
  return (
    <header class="titlebar">
      <div class="titlebar-drag" onMouseDown={onMouseDown} onDblClick={() => windowControls.toggleMaximize().catch(report)}>
        <img src="/velqor-logo.svg" alt="" class="titlebar-logo" width={18} height={18} />
        <span class="titlebar-title">VELQOR Studio</span>
      </div>
      <div class="titlebar-controls">
        <WindowButton kind="minimize" label="최소화" action={windowControls.minimize} />
        <WindowButton kind="maximize" label="최대화" action={windowControls.toggleMaximize} />
        <WindowButton kind="close" label="닫기" action={windowControls.close} />
      </div>
    </header>
  );
}
