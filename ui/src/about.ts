import { h } from "./dom";
import { errorText, invoke } from "./ipc";

interface Update {
  available: boolean;
  version: string;
  currentVersion: string;
  body: string | null;
}

// Version and updates.
export function aboutPanel(): HTMLElement {
  const version = h("p", {}, "버전 확인 중…");
  const status = h("p", { class: "status", role: "status" });
  const install = h("button", { class: "hidden" }, "다운로드 및 설치");
  invoke<string>("app_version").then((v) => (version.textContent = `VELQOR Studio ${v}`), (e) => (version.textContent = errorText(e)));
  const check = h("button", { onclick: async () => {
    status.textContent = "업데이트 확인 중…";
    try {
      const u = await invoke<Update | null>("plugin:updater|check");
      if (!u) {
        status.textContent = "최신 버전을 사용하고 있습니다.";
        install.classList.add("hidden");
      } else {
        status.textContent = `새 버전 ${u.version}이(가) 있습니다.${u.body ? ` ${u.body}` : ""}`;
        install.classList.remove("hidden");
      }
    } catch (e) {
      status.textContent = errorText(e);
    }
  } }, "업데이트 확인");
  install.addEventListener("click", async () => {
    status.textContent = "업데이트 내려받는 중…";
    try {
      await invoke("plugin:updater|download_and_install");
      await invoke("plugin:process|restart");
    } catch (e) {
      status.textContent = errorText(e);
    }
  });
  return h("section", { class: "panel" }, h("h2", {}, "정보"), version, h("div", { class: "row" }, check, install), status);
}
