import { clear, h } from "./dom";
import { errorText, invoke, listen } from "./ipc";

const PLATFORMS: [string, string][] = [
  ["revit", "Revit"], ["rhino", "Rhino"], ["autocad", "AutoCAD"],
  ["sketchup", "SketchUp"], ["zwcad", "ZWCAD"], ["gstarcad", "GstarCAD"],
];

type Info = Record<string, unknown>;
interface PlatformStatus {
  connected: boolean;
  listening: boolean;
  port: number;
  pipeListening: boolean;
  connection: Info | null;
  connections: Info[];
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function documentsOf(info: Info | null): string[] {
  if (!info) return [];
  const docs = Array.isArray(info.documents) ? (info.documents as Info[]) : [];
  const names = docs.map((d) => text(d.name) || text(d.documentName) || text(d.title) || text(d.path) || text(d.documentPath));
  const active = text(info.documentName);
  if (active && !names.includes(active)) names.unshift(active);
  return names.filter((n) => n !== "");
}

// The six CAD programs, their connection and open documents.
export function cadPanel(): HTMLElement {
  const list = h("div", { class: "cad-list" });
  const status = h("p", { class: "status", role: "status" });
  const root = h("section", { class: "panel" }, h("h2", {}, "CAD 연결"), list, status);
  const icons: Record<string, string> = { revit: "/icons/revit.svg", rhino: "/icons/rhino.svg", autocad: "/icons/autocad.svg", sketchup: "/icons/sketchup.svg" };

  const render = (all: Record<string, PlatformStatus>) => {
    clear(list);
    for (const [key, label] of PLATFORMS) {
      const st = all[key];
      const docs = documentsOf(st?.connection ?? null);
      list.append(h("article", { class: `cad-card ${st?.connected ? "on" : "off"}` },
        h("header", {}, icons[key] ? h("img", { src: icons[key], alt: "" }) : null, h("strong", {}, label),
          h("span", { class: "badge" }, st?.connected ? "연결됨" : "연결 안 됨")),
        h("p", { class: "meta" }, st ? `포트 ${st.port} · ${st.listening ? "대기 중" : "대기 안 함"}` : "상태 없음"),
        docs.length ? h("ul", {}, ...docs.map((d) => h("li", {}, d))) : h("p", { class: "meta" }, "열린 문서 없음")));
    }
  };

  const refresh = () =>
    invoke<Record<string, PlatformStatus>>("cad_get_status").then(
      (s) => {
        status.textContent = "";
        render(s);
      },
      (e) => {
        status.textContent = errorText(e);
        render({});
      },
    );
  void listen("cad:connection-changed", () => void refresh()).catch(() => undefined);
  void refresh();
  root.append(h("button", { class: "secondary", onclick: () => void refresh() }, "새로 고침"));
  return root;
}
