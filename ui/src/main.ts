import "./style.css";
import { aboutPanel } from "./about";
import { agentPanel } from "./agent";
import { authPanel } from "./auth";
import { cadPanel } from "./cad";
import { developerConsole } from "./devconsole";
import { h } from "./dom";
import { hasBridge, listen } from "./ipc";
import { titleBar } from "./titlebar";
import { workspacesPanel } from "./workspaces";

const screens: [string, string, () => HTMLElement][] = [
  ["account", "계정", authPanel],
  ["cad", "CAD 연결", cadPanel],
  ["agent", "에이전트", agentPanel],
  ["workspaces", "로컬 작업공간", workspacesPanel],
  ["console", "개발자 콘솔", developerConsole],
  ["about", "정보", aboutPanel],
];

function start(): void {
  const app = document.getElementById("app");
  if (!app) return;
  if (!hasBridge()) {
    app.append(h("p", { class: "status error" }, "데스크톱 앱 안에서 열어 주세요."));
    return;
  }
  const content = h("main", { class: "content" });
  const built = new Map<string, HTMLElement>();
  const buttons = new Map<string, HTMLButtonElement>();
  const show = (key: string) => {
    const entry = screens.find((s) => s[0] === key);
    if (!entry) return;
    let el = built.get(key);
    if (!el) {
      el = entry[2]();
      built.set(key, el);
      content.append(el);
    }
    for (const [k, panel] of built) panel.hidden = k !== key;
    for (const [k, b] of buttons) b.classList.toggle("active", k === key);
  };
  const nav = h("nav", { class: "nav" });
  for (const [key, label] of screens) {
    const b = h("button", { onclick: () => show(key) }, label);
    buttons.set(key, b);
    nav.append(b);
  }
  const notice = h("div", { class: "notice hidden", role: "status" });
  app.append(titleBar(), h("div", { class: "body" }, nav, content), notice);
  show("account");

  // Links of the velqor and velqor-workshare schemes.
  void listen<string[]>("deep-link://new-url", (e) => {
    notice.textContent = `링크 열기: ${e.payload.join(", ")}`;
    notice.classList.remove("hidden");
    setTimeout(() => notice.classList.add("hidden"), 5000);
  }).catch(() => undefined);
}

start();
