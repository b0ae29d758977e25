import { render } from "preact";
import "./styles/index.css";
import { Frame } from "./app/Frame";
import { toast } from "./components";
import { hasBridge, listen } from "./ipc";
import { startFileDrops } from "./ipc/drops";
import { startCacheEvents } from "./ipc/events";

function start(): void {
  const root = document.getElementById("app");
  if (!root) return;
  if (!hasBridge()) {
    render(<p class="error-line standalone">데스크톱 앱 안에서 열어 주세요.</p>, root);
    return;
  }
  startCacheEvents();
  startFileDrops();
  render(<Frame />, root);
  // Links of the velqor and velqor-workshare schemes.
  listen<string[]>("deep-link://new-url", (links) => toast(`링크 열기: ${links.join(", ")}`));
}

start();
