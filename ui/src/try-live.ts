import "./style.css";
import { h } from "./dom";
import { titleBar } from "./titlebar";
import { hasBridge } from "./ipc";

// A short introduction shown before the CAD programs are connected.
const app = document.getElementById("app");
if (app) {
  app.append(
    hasBridge() ? titleBar() : h("div"),
    h("main", { class: "content intro" },
      h("img", { src: "/velqor-logo.svg", alt: "VELQOR", class: "hero" }),
      h("h1", {}, "VELQOR Studio 미리 보기"),
      h("p", {}, "CAD 프로그램에 플러그인을 연결하면 도면을 에이전트와 함께 편집할 수 있습니다."),
      h("a", { href: "/" }, "스튜디오로 돌아가기")),
  );
}
