import { h } from "./dom";
import { errorText, windowControls } from "./ipc";

// The app draws its own title bar: the native one is off.
export function titleBar(): HTMLElement {
  const report = (e: unknown) => console.error(errorText(e));
  const drag = h("div", { class: "titlebar-drag" }, h("img", { src: "/velqor-logo.svg", alt: "", class: "logo" }),
    h("span", { class: "titlebar-title" }, "VELQOR Studio"));
  drag.addEventListener("mousedown", (ev) => {
    if ((ev as MouseEvent).button === 0 && (ev as MouseEvent).detail === 1) windowControls.startDragging().catch(report);
  });
  drag.addEventListener("dblclick", () => windowControls.toggleMaximize().catch(report));
  const button = (label: string, title: string, action: () => Promise<unknown>, cls = "") =>
    h("button", { class: `titlebar-button ${cls}`, title, "aria-label": title, onclick: () => action().catch(report) }, label);
  return h("header", { class: "titlebar" }, drag,
    h("div", { class: "titlebar-controls" },
      button("–", "최소화", windowControls.minimize),
      button("□", "최대화", windowControls.toggleMaximize),
      button("×", "닫기", windowControls.close, "close")));
}
