// A short introduction shown before the CAD programs are connected.
import { render } from "preact";
import "./styles/index.css";
import "./try-live.css";
import { TitleBar } from "./components/TitleBar";
import { hasBridge } from "./ipc";

function TryLive() {
  return (
    <div class="app">
      {hasBridge() ? <TitleBar /> : null}
      <main class="content intro">
        <img src="/velqor-logo.svg" alt="VELQOR" class="hero" width={96} height={96} />
        <h1>VELQOR Studio 미리 보기</h1>
        <p>CAD 프로그램에 플러그인을 연결하면 도면을 에이전트와 함께 편집할 수 있습니다.</p>
        <a href="/">스튜디오로 돌아가기</a>
      </main>
    </div>
  );
}

const root = document.getElementById("app");
if (root) render(<TryLive />, root);
