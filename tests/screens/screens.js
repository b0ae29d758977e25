// Page side of the screenshot run: walks through every screen, one step per
// F8 from the host, and reports each step once it is drawn. A report carries
// what went wrong: errors thrown, a screen that failed to load, Korean text
// not in the embedded font, navigation or window buttons without contrast,
// content wider than the window. Each step's frame carries a marker pixel of
// the step's own colour in its top-left corner: the host takes the
// screenshot once the window shows it. A change of the window's size is
// reported too, so the host starts the next step once the page has it.
(async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:report", payload: r });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const errors = [];
  window.addEventListener("error", (e) => errors.push(String(e.message || e.error)));
  window.addEventListener("unhandledrejection", (e) => errors.push("unhandled: " + String(e.reason)));

  // Waits for what `pick` finds; the deadline only ends a hang (what is
  // waited for here takes a few seconds at most alone).
  const until = async (what, pick, ms = 60000) => {
    for (const end = performance.now() + ms; performance.now() < end; ) {
      const found = await pick();
      if (found) return found;
      await sleep(10);
    }
    // The page's own error lines usually say why.
    const errors = Array.from(document.querySelectorAll(".error-line"), (e) => e.textContent.trim()).filter(Boolean);
    throw new Error("not shown: " + what + (errors.length ? " (page says: " + errors.join(" | ") + ")" : ""));
  };
  const open = async (id) => {
    const button = await until("nav entry " + id, () => document.querySelector(`nav button[data-screen="${id}"]`));
    button.click();
    return until("screen " + id, () => {
      const s = document.querySelector(`main.content > section[data-screen="${id}"]:not([hidden])`);
      return s && !s.querySelector(":scope > p.status-line") ? s : null;
    });
  };
  const type = (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const press = (root, label) =>
    Array.from(root.querySelectorAll("button")).find((b) => b.textContent.trim() === label).click();
  const signedIn = async () => (await v.invoke("auth_state", {})).loggedIn;

  // Contrast of an element's text against the first opaque background behind it.
  const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
  const lum = ([r, g, b]) => {
    const f = (x) => ((x /= 255) <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const contrastOf = (el) => {
    const fg = rgb(getComputedStyle(el).color);
    let bg = [255, 255, 255];
    for (let e = el; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c.length >= 3 && (c.length < 4 || c[3] > 0.5)) {
        bg = c;
        break;
      }
    }
    const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  };
  const drawn = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

  // Render sessions with three linked images, made once through the commands.
  const picture = (hue, label) => {
    const c = document.createElement("canvas");
    c.width = 960;
    c.height = 600;
    const g = c.getContext("2d");
    const sky = g.createLinearGradient(0, 0, 0, 600);
    sky.addColorStop(0, `hsl(${hue} 45% 82%)`);
    sky.addColorStop(1, `hsl(${hue} 30% 52%)`);
    g.fillStyle = sky;
    g.fillRect(0, 0, 960, 600);
    g.fillStyle = `hsl(${hue} 20% 28%)`;
    g.fillRect(120, 260, 720, 300);
    g.fillStyle = "hsl(45 70% 78%)";
    for (let i = 0; i < 4; i++) g.fillRect(170 + i * 170, 320, 110, 150);
    g.fillStyle = "#fff";
    g.font = '600 48px "Pretendard Variable", sans-serif';
    g.fillText(label, 60, 110);
    return c.toDataURL("image/png");
  };
  const seedRendering = async () => {
    const sessions = await v.invoke("rendering_sessions", {});
    if (sessions.some((x) => x.title === "거실 투시도")) return;
    await v.invoke("rendering_session_create", { title: "외관 스터디" });
    const s = await v.invoke("rendering_session_create", { title: "거실 투시도" });
    const add = (origin, title, label, hue, viewState) =>
      v.invoke("rendering_source_create", { origin, title, image: picture(hue, label), sessionId: s.id, viewState });
    const cap = await add("capture", "거실 남측 CAD 캡처", "CAD 캡처", 210, {
      platform: "autocad",
      viewName: "거실 남측",
      camera: { position: [12000, -8000, 1600], target: [4000, 2500, 1200], lens: 35 },
    });
    const sketch = await add("upload", "거실 스케치 — 따뜻한 오후 햇살", "스케치", 30);
    const detail = await add("upload", "창문 디테일", "창문", 140);
    await v.invoke("rendering_update_parent", { id: sketch.id, parentId: cap.id });
    await v.invoke("rendering_update_parent", { id: detail.id, parentId: sketch.id });
    await v.invoke("rendering_update_position", { id: cap.id, x: 40, y: 40 });
    await v.invoke("rendering_update_position", { id: sketch.id, x: 338, y: 40 });
    await v.invoke("rendering_update_position", { id: detail.id, x: 636, y: 40 });
  };
  const seedTemplates = async () => {
    const list = await v.invoke("prompt_templates_list", {});
    if (list.some((t) => t.name === "야경 투시도")) return;
    await v.invoke("prompt_template_save", {
      name: "평면 스케치 채색",
      prompt: "손으로 그린 평면 스케치를 수채화 느낌으로 채색, 가구 배치는 그대로",
      tags: ["평면", "수채화"],
    });
    await v.invoke("prompt_template_save", {
      name: "주간 외관 — 흐린 날",
      prompt: "흐린 날의 부드러운 확산광, 유리 반사는 약하게, 주변 수목은 겨울",
      description: "외관 검토용 기본값",
      tags: ["외관", "주간"],
      thumbnailDataUrl: picture(200, "주간"),
    });
    await v.invoke("prompt_template_save", {
      name: "야경 투시도",
      prompt: "해가 진 직후의 푸른 하늘, 실내 조명은 따뜻한 3000K, 창마다 불빛이 보이게",
      description: "저녁 조명이 켜진 외관 투시도. 하늘은 푸르게, 실내는 따뜻하게 표현합니다.",
      tags: ["야경", "외관", "조명", "투시도"],
      thumbnailDataUrl: picture(230, "야경"),
    });
  };
  // The unsaved-work question over the page, when one is open.
  const unsavedQuestion = () => Array.from(document.querySelectorAll(".dialog")).find(
    (d) => d.querySelector(".dialog-title")?.textContent === "저장하지 않은 내용");
  // The unsaved-work question, if one is open, answered with `label`.
  const answerUnsaved = async (label) => {
    await drawn();
    const q = unsavedQuestion();
    if (!q) return;
    press(q, label);
    await until("question answered", () => !q.isConnected);
  };
  // The rendering screen on its sessions with no dialog left open by an
  // earlier step; a question about unsaved work left open keeps the work.
  const openRendering = async () => {
    await answerUnsaved("취소");
    const s = await open("rendering");
    const dialog = s.querySelector(".dialog");
    if (dialog) Array.from(dialog.querySelectorAll("button")).find((b) => ["닫기", "취소"].includes(b.textContent.trim())).click();
    await until("dialog closed", () => !s.querySelector(".dialog"));
    const area = Array.from(s.querySelectorAll(".render-top .segment")).find((b) => b.textContent.trim() === "렌더 세션");
    if (area && area.getAttribute("aria-pressed") !== "true") area.click();
    await until("session chosen", () => s.querySelector(".ws-detail"));
    return s;
  };
  const pinFromViewer = async (s, title) => {
    press(s, "캔버스");
    const card = await until(title + " card", () =>
      Array.from(s.querySelectorAll(".board-card")).find((c) => c.textContent.includes(title)));
    press(card, "열기");
    const dialog = await until("viewer", () => s.querySelector(".dialog.is-wide"));
    const pin = await until("pin button", () =>
      Array.from(dialog.querySelectorAll("button")).find((b) => b.textContent.trim().startsWith("비교 보관함")));
    if (pin.textContent.trim() === "비교 보관함에 고정") {
      pin.click();
      await until("pinned", () => dialog.textContent.includes("비교 보관함에 고정했습니다."));
    }
    return dialog;
  };

  // The canvas board with no group editor left open by an earlier step.
  const openCanvasBoard = async () => {
    const s = await open("canvas");
    press(await until("canvas tabs", () => s.querySelector(".canvas-tabs")), "보드와 그룹");
    const panel = await until("group panel", () => s.querySelector('section[aria-label="공유 그룹"]'));
    const left = panel.querySelector("form");
    if (left) press(left, "취소");
    await until("editor closed", () => !panel.querySelector("form"));
    return { s, panel };
  };


  // The workshare screen with the site project open on the named tab, and no
  // dialog left open by an earlier step. Work left unsaved by an earlier step
  // is kept, and dropped when the tab changes.
  const openWorkshare = async (tab) => {
    await answerUnsaved("취소");
    const s = await open("workshare");
    const left = s.querySelector(".dialog");
    if (left) press(left, "닫기");
    await until("dialog closed", () => !s.querySelector(".dialog"));
    const item = await until("project list", () =>
      Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("판교 오피스 신축")));
    if (!s.querySelector(".ws-detail")) item.click();
    const tabs = await until("project tabs", () => s.querySelector(".ws-tabs"));
    press(tabs, tab);
    await answerUnsaved("버리기");
    document.querySelector("main.content").scrollTop = 0;
    return s;
  };

  // Files dropped from the file manager onto the site project's version
  // graph, as the shell reports them: the board at 100 % (the view starts
  // over when another project was open), panned past the graph to empty
  // canvas, the cards of an earlier drop closed. Each file is dropped once
  // the card before it has settled, beside it when the board is wide enough,
  // else below it; with `narrowZoom` the board is zoomed out one step first
  // when two cards do not fit beside each other.
  const dropFiles = async (names, settled, narrowZoom = false) => {
    let s = await openWorkshare("버전 그래프");
    await until("earlier uploads ended", () => !s.querySelector(".file-drop-card.is-uploading"));
    for (const card of Array.from(s.querySelectorAll(".file-drop-card"))) press(card, "닫기");
    await until("earlier cards closed", () => !s.querySelector(".file-drop-card"));
    const other = await until("other project", () =>
      Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("입면 스터디 B안")));
    other.click();
    await answerUnsaved("버리기");
    await until("other project open", () => !s.querySelector('.board-card[aria-label="통합"]'));
    Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("판교 오피스 신축")).click();
    s = await openWorkshare("버전 그래프");
    await until("version graph", () => s.querySelector('.board-card[aria-label="통합"]'));
    const viewport = s.querySelector(".file-drop-zone .board-viewport");
    await until("board at 100 %", () => s.querySelector(".board-zoom").textContent.trim() === "100%");
    if (narrowZoom && viewport.getBoundingClientRect().width < 2 * 220 + 36) {
      s.querySelector('.board-toolbar button[aria-label="축소"]').click();
      await until("board at 80 %", () => s.querySelector(".board-zoom").textContent.trim() === "80%");
    }
    viewport.dispatchEvent(new WheelEvent("wheel", { deltaX: 1300, deltaY: 0, bubbles: true, cancelable: true }));
    viewport.scrollIntoView({ block: "center" });
    await drawn();
    const box = viewport.getBoundingClientRect();
    let at = { x: box.left + 12, y: box.top + 12 };
    for (const [i, name] of names.entries()) {
      await v.invoke("plugin:event|emit", {
        event: "window:file-drop",
        payload: { paths: [window.__SCREENS_DROP_DIR__ + "/" + name], x: at.x, y: at.y },
      });
      const card = await until("card of " + name, () => s.querySelector(`.file-drop-card[aria-label="드롭한 파일: ${name}"]`));
      await until(name + " settled", () => settled[i](card));
      await drawn();
      const r = card.getBoundingClientRect();
      at = r.right + 12 + r.width <= box.right ? { x: r.right + 12, y: r.top } : { x: box.left + 12, y: r.bottom + 12 };
    }
    return s;
  };
  const done = (text) => (card) => card.classList.contains("is-done") && card.textContent.includes(text);

  // The administrator screen on the named tab.
  const openAdmin = async (tab) => {
    const s = await open("admin");
    press(await until("admin tabs", () => s.querySelector(".admin-tabs")), tab);
    document.querySelector("main.content").scrollTop = 0;
    return s;
  };

  const unsavedText = "저장하지 않은 내용이 있습니다. 버리고 계속할까요?";

  // The community screen on its board or its prompt gallery.
  const openCommunity = async (area) => {
    const s = await open("community");
    const tabs = await until("community areas", () => s.querySelector(".community-area"));
    press(tabs, area);
    return s;
  };

  // The drawing's draft has what the screen shows: just saved, or nothing changed since it was read.
  const draftKept = (panel) =>
    !panel.querySelector('[aria-label="초안 선택"]') &&
    (panel.textContent.includes("초안 저장됨") || panel.textContent.includes("작업하는 동안 초안이 자동으로 저장됩니다."));
  // The drawing's draft holds a history just past what a draft keeps whole
  // (each run's tool data is large): the agent step's run sums up the oldest.
  // Seeded before signing in, so the screen reads it when it first opens the drawing.
  const seedAgentHistory = async () => {
    const c = await until("the drawing's identity", async () => {
      const x = (await v.invoke("cad_get_status", {})).autocad?.connections?.[0];
      return x && x.documentIdentityKind === "path" ? x : null;
    });
    const documentId = `autocad-${c.documentIdentityKind}-${c.documentKey}`;
    const scope = await v.invoke("software_sessions_open_scope", { documentId, platform: "autocad" });
    if (scope.draft) return;
    // Between what a draft keeps whole (4 MiB less 64 KiB) and what it may hold (4 MiB).
    const bytes = (x) => new TextEncoder().encode(JSON.stringify(x)).length;
    const runs = [];
    for (let i = 0, size = 2; size < 4150000; i++) {
      const task = `seed-${i}`;
      const r = {
        task, text: `${i + 1}번째 레이어 점검`, platform: "autocad", at: new Date(Date.UTC(2026, 0, 5, 9, i)).toISOString(),
        status: "done",
        steps: [{ task, seq: 1, stage: "execute", status: "succeeded", tool: "query-layers", data: { rows: "A-WALL;".repeat(4000) }, creditsCharged: null }],
        reply: "A-WALL, A-DOOR, S-GRID 레이어가 있습니다.", summary: "모델 호출 2 · CAD 도구 1 · 크레딧 5", error: "", notice: null, rated: null,
      };
      runs.push(r);
      size += bytes(r) + 1;
    }
    await v.invoke("software_sessions_save_draft", {
      input: { documentId, sessionId: null, name: "작업 초안", expectedRevision: 0,
        payload: { schemaVersion: 1, request: "", runs, droppedRuns: 0, namedSessionId: null, platform: "autocad", clientId: c.clientId, drawingContext: { documentName: c.documentName ?? null, documentPath: c.documentPath ?? null } } },
    });
  };

  // Starts an agent run once none is under way; the new run's entry.
  // The agent screen on the AutoCAD drawing: a step before may have left it
  // on another program's drawing, which stays shown until the user moves on.
  const openAgent = async () => {
    const s = await open("agent");
    const select = await until("program choice", () => s.querySelector("select"));
    if (select.value !== "autocad") {
      select.value = "autocad";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    }
    // The screen takes the drawing's work a frame after the choice: what is typed goes there after.
    await until("the AutoCAD drawing", () =>
      select.value === "autocad" && !s.querySelector(".canvas-dropped") && s.querySelector(".canvas-drawing-name")?.textContent.startsWith("AutoCAD ·"));
    return s;
  };
  const startRun = async (s, text) => {
    await until("no run under way", () => !s.textContent.includes("작업 중…"));
    const before = s.querySelector(".agent-run");
    type(s.querySelector("textarea"), text);
    await drawn();
    press(s, "실행");
    return until("the run started", () => {
      const run = s.querySelector(".agent-run");
      return run && run !== before && run.querySelector(".agent-run-request")?.textContent === text ? run : null;
    });
  };

  // The rendering screen on 거실 투시도's board, all three cards drawn. Behind
  // the sign-in the screen opens afresh each round, on the session changed last.
  const livingRoomBoard = async () => {
    await seedRendering();
    const s = await openRendering();
    const living = await until("거실 투시도 session", () =>
      Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("거실 투시도")));
    living.click();
    await until("거실 투시도 chosen", () => s.querySelector(".ws-detail input")?.value === "거실 투시도");
    press(s, "캔버스");
    await until("three cards with thumbnails", () =>
      s.querySelectorAll(".board-card").length === 3 && s.querySelectorAll(".render-thumb img").length === 3);
    return s;
  };

  // The studio started as the last account of this machine while the back
  // end cannot be reached (F9 from the host, at each size, before the rest):
  // its own work is there, behind no sign-in, under the offline notice.
  const prelude = ["offline-start", async () => {
    const notice = await until("offline notice", () => document.querySelector(".offline-notice"));
    if (!(await v.invoke("auth_state", {})).offline) throw new Error("the studio is not offline");
    // The agent's sessions are the account's: its draft is kept while the
    // studio is that account, before the sign-out and sign-in of the walk.
    await seedAgentHistory();
    const s = await livingRoomBoard();
    press(s, "전체 보기");
    return notice;
  }];

  const steps = [
    ["account-signed-out", async () => {
      if (await signedIn()) await v.invoke("auth_logout", {});
      await open("account");
      await until("sign-in form", () => document.querySelector('section[data-screen="account"] form'));
    }],
    ["agent-signed-out", async () => {
      const s = await open("agent");
      await until("sign-in gate", () => s.querySelector(".sign-in-gate"));
    }],
    ["community-signed-out", async () => {
      const s = await openCommunity("게시판");
      const item = await until("post list", () => s.querySelector(".community-feed .list-button"));
      item.click();
      await until("post view", () => s.querySelector(".post-view .post-body"));
    }],
    ["account", async () => {
      await v.invoke("auth_login", { email: "user@example.com", password: "secret-1", remember: false });
      const s = await open("account");
      await until("signed-in view", () => s.textContent.includes("님으로 로그인했습니다"));
      await until("profile", () => s.querySelector(".facts"));
    }],
    // A name typed on the profile tab: a tab switch asks first.
    ["account-unsaved", async () => {
      const s = await open("account");
      const name = await until("name field", () =>
        Array.from(s.querySelectorAll(".account-panel .field"))
          .find((f) => f.querySelector(".field-label")?.textContent === "이름")
          ?.querySelector("input"));
      type(name, "김설계 팀장");
      await drawn();
      press(s.querySelector(".account-tabs"), "크레딧");
      await until("question", () => Array.from(document.querySelectorAll(".dialog")).find((d) => d.textContent.includes(unsavedText)));
    }],
    ...[
      ["account-credits", "크레딧", (s) => s.querySelector(".account-panel .credit-balances")],
      ["account-settings", "알림 설정", (s) => s.querySelector('.account-panel input[type="checkbox"]')],
      ["account-notices", "혜택 알림", (s) => s.querySelector('.account-panel li')],
      ["account-friends", "친구", (s) => s.querySelector('.account-panel li')],
      ["account-usage", "사용량", (s) => s.querySelector(".account-panel table")],
      ["account-subscription", "구독", (s) => s.querySelector(".account-panel .facts")],
      ["account-topups", "충전 패키지", (s) => s.querySelector('.account-panel li')],
    ].map(([name, tab, shown]) => [name, async () => {
      const s = await open("account");
      // The name typed in the step before is let go, and its tab switch done.
      const question = () => Array.from(document.querySelectorAll(".dialog")).find((d) => d.textContent.includes(unsavedText));
      if (question()) {
        press(question(), "버리기");
        await until("question gone", () => !question());
        await drawn();
      }
      press(s.querySelector(".account-tabs"), tab);
      await until(tab, () => shown(s));
    }]),
    ["cad", async () => {
      const s = await open("cad");
      // The previous size ends with the published send dialog still open.
      const left = s.querySelector(".dialog");
      if (left && left.textContent.includes("게시했습니다")) {
        press(left, "닫기");
        await until("dialog closed", () => !s.querySelector(".dialog"));
      }
      await until("connected AutoCAD", () => s.querySelector('[data-platform="autocad"].is-on'));
    }],
    ["cad-receive", async () => {
      const s = await open("cad");
      await until("connected AutoCAD", () => s.querySelector('[data-platform="autocad"].is-on'));
      const dialog = async () => {
        const d = s.querySelector(".dialog");
        if (d) return d;
        press(s, "워크쉐어로 보내기");
        return until("receive dialog", () => s.querySelector(".dialog"));
      };
      let d = await dialog();
      // The previous size published its preparation: start a new one.
      if (d.textContent.includes("게시했습니다")) {
        press(d, "닫기");
        await until("dialog closed", () => !s.querySelector(".dialog"));
        d = await dialog();
      }
      if (!d.querySelector(".receive-review")) {
        press(d, "선택 내보내기");
        await until("evidence", () => d.querySelector(".receive-review"));
      }
      const concept = await until("concept", () =>
        Array.from(d.querySelectorAll(".receive-concepts input")).find((i) => i.labels[0]?.textContent === "외벽"));
      if (!concept.checked) concept.click();
      await until("project", () => Array.from(d.querySelectorAll("option")).some((o) => o.textContent === "판교 오피스 신축"));
      await until("models", () => Array.from(d.querySelectorAll("option")).some((o) => o.textContent === "새 모델"));
    }],
    ["cad-receive-published", async () => {
      const s = await open("cad");
      const d = await until("receive dialog", () => s.querySelector(".dialog"));
      if (!d.textContent.includes("게시했습니다")) {
        type(Array.from(d.querySelectorAll("input")).find((i) => i.labels[0]?.textContent === "제목"), "외벽 검토안");
        press(d, "게시");
        await until("published", () => d.textContent.includes("워크쉐어에 새 버전으로 게시했습니다."));
      }
    }],
    ["cad-data", async () => {
      const s = await open("cad");
      const left = s.querySelector(".dialog");
      if (left) {
        press(left, "닫기");
        await until("dialog closed", () => !s.querySelector(".dialog"));
      }
      const part = await until("data request", () => s.querySelector('[aria-labelledby="cad-data-title"]'));
      press(await until("scope choice", () => part.querySelector(".segmented")), "선택한 객체");
      press(part, "데이터 요청");
      await until("selection table", () => part.querySelectorAll('table[aria-label="objects"] tbody tr').length === 3);
      part.scrollIntoView({ block: "center" });
    }],
    // The whole drawing: a bounded number of rows, the count of the rest and a way to see more.
    ["cad-data-all", async () => {
      const s = await open("cad");
      const part = await until("data request", () => s.querySelector('[aria-labelledby="cad-data-title"]'));
      press(await until("scope choice", () => part.querySelector(".segmented")), "도면 전체");
      press(part, "데이터 요청");
      const more = await until("bounded entity table", () =>
        part.querySelectorAll('table[aria-label="entities"] tbody tr').length === 200 &&
        Array.from(part.querySelectorAll(".data-more")).find((m) => m.textContent.includes("전체 20,000행 중 200행")));
      more.scrollIntoView({ block: "end" });
    }],
    ["plugins", async () => {
      const s = await open("plugins");
      const scanned = () => !s.textContent.includes("검사하는 중") && !s.querySelector('[aria-busy="true"]');
      await until("scan report", () =>
        scanned() && Array.from(s.querySelectorAll("tr")).some((r) => r.textContent.includes("업데이트 필요")));
      const start = await until("AutoCAD 2025 launch button", () => s.querySelector('button[aria-label="AutoCAD 2025 실행"]'));
      start.click();
      await until("launch requested", () => scanned() && s.textContent.includes("AutoCAD 2025 실행을 요청했습니다"));
    }],
    ["plugins-install", async () => {
      const s = await open("plugins");
      const scanned = () => !s.textContent.includes("검사하는 중") && !s.querySelector('[aria-busy="true"]');
      const install = await until("Revit install button", () =>
        scanned() && s.querySelector('button[aria-label="Revit 플러그인 설치"], button[aria-label="Revit 플러그인 업데이트"]'));
      install.click();
      await until("install result", () => {
        const row = Array.from(s.querySelectorAll("tr")).find((r) => r.textContent.includes("Revit"));
        return scanned() && row && row.textContent.includes("설치됨: Revit 2025") && row.querySelector(".error-line");
      });
    }],
    ["plugins-skills", async () => {
      const s = await open("plugins");
      const part = await until("skills part", () => s.querySelector('[aria-labelledby="skills-title"]'));
      await until("skills on offer", () => part.querySelector('ul[aria-label="배포 중인 스킬"]'));
      const install = await until("Codex install button", () => part.querySelector('button[aria-label="velqor-render Codex 설치"]'));
      // A build without a usable signing key says so and offers no install.
      const keyState = await v.invoke("skills_signing_key_status", {});
      if (keyState.usable) {
        install.click();
        await until("install answer", () => !part.querySelector('[aria-busy="true"]') && part.querySelector(".error-line"));
      } else {
        await until("signing key notice", () => part.querySelector(".skills-blocked .error-line") && install.disabled);
      }
      part.scrollIntoView();
    }],
    ["agent", async () => {
      const c = (await v.invoke("cad_get_status", {})).autocad.connections[0];
      const documentId = `autocad-${c.documentIdentityKind}-${c.documentKey}`;
      const scope = await v.invoke("software_sessions_open_scope", { documentId, platform: "autocad" });
      const seeded = scope.draft?.payload?.runs?.length ?? 0;
      const s = await openAgent();
      // Runs restored from the drawing's draft stay below the new one.
      await until("draft restored", () => s.querySelectorAll(".agent-run").length >= seeded);
      const newest = await startRun(s, "레이어 목록을 알려 줘");
      await until("reply", () => newest.querySelector(".reply")?.textContent);
      const up = await until("rating", () => newest.querySelector('button[aria-label="좋은 답변"]'));
      up.click();
      await until("rating sent", () => newest.textContent.includes("평가를 보냈습니다"));
    }],
    ["agent-history", async () => {
      const s = await openAgent();
      const notice = await until("history notice", () =>
        Array.from(s.querySelectorAll("p.meta")).find((p) => p.textContent.includes("초안 크기 제한(4 MiB)")));
      notice.scrollIntoView({ block: "start" });
      document.querySelector("main.content").scrollTop -= 60;
    }],
    // The host holds the plug-in's answer to this step's tool call until the
    // screenshot is taken: the tool has started and a cancel is refused.
    ["agent-cancel-refused", async () => {
      const s = await openAgent();
      const cancelButton = () => Array.from(s.querySelectorAll("button")).find((x) => x.textContent.trim() === "취소");
      const viewName = async () => (await v.invoke("cad_get_status", {})).autocad?.connections?.[0]?.viewName ?? "";
      const earlierCall = await viewName();
      const run = await startRun(s, "레이어 목록을 다시 알려 줘");
      await until("tool step", () => Array.from(run.querySelectorAll(".steps li")).some((li) => li.title === "query-layers"));
      // The plug-in follows its start report with a status naming the call:
      // once the core has that, it has the start too.
      await until("the tool's start reported", async () => {
        const name = await viewName();
        return name !== earlierCall && name.startsWith("tool started: ");
      });
      (await until("cancel enabled", () => {
        const b = cancelButton();
        return b && !b.disabled ? b : null;
      })).click();
      await until("refusal", () => s.textContent.includes("TOOL_ALREADY_RUNNING"));
    }],
    // The drawing's canvas: its layers with visibility and counts, two of
    // them picked, and the three cards a run's classification made.
    ["agent-canvas", async () => {
      const s = await openAgent();
      // Every layer, whatever a step before typed into the name filter.
      const filter = await until("the name filter", () => s.querySelector('input[type="search"]'));
      if (filter.value) type(filter, "");
      const list = await until("the drawing's layers", () => {
        const l = s.querySelector('[role="listbox"][aria-label="도면의 레이어"]');
        return l && l.querySelectorAll('[role="option"]').length > 8 ? l : null;
      });
      await startRun(s, "도면 전체를 자동 분류해줘");
      await until("the classified drawing", () => {
        const cards = s.querySelector('[role="listbox"][aria-label="컴포넌트 카드"]');
        return cards && cards.querySelectorAll('[role="option"]').length === 3 && s.querySelector(".agent-run-canvas .badge");
      });
      const row = (name) => Array.from(list.querySelectorAll('[role="option"]')).find((o) => o.getAttribute("aria-label").startsWith(name + " "));
      row("A-WALL").dispatchEvent(new MouseEvent("click", { bubbles: true }));
      await drawn();
      row("A-WALL-EXT").dispatchEvent(new MouseEvent("click", { bubbles: true, ctrlKey: true }));
      await until("two layers picked", () => list.querySelectorAll('[aria-selected="true"]').length === 2);
      document.querySelector("main.content").scrollTop = 0;
    }],
    // The layers narrowed by name, and the largest card opened to show every member.
    ["agent-canvas-filter", async () => {
      const s = await openAgent();
      type(await until("the name filter", () => s.querySelector('input[type="search"]')), "A-WALL");
      await until("the layers named A-WALL", () => {
        const rows = Array.from(s.querySelectorAll('[role="listbox"][aria-label="도면의 레이어"] [role="option"]'));
        return rows.length > 0 && rows.every((o) => o.getAttribute("aria-label").includes("A-WALL"));
      });
      const cards = await until("the cards", () => s.querySelector('[role="listbox"][aria-label="컴포넌트 카드"]'));
      const size = (o) => Number((o.getAttribute("aria-label").match(/외 (\d+)개$/) || [0, 0])[1]);
      const largest = Array.from(cards.querySelectorAll('[role="option"]')).sort((a, b) => size(b) - size(a))[0];
      largest.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      const show = await until("the members button", () =>
        Array.from(s.querySelectorAll("button")).find((b) => /^멤버 [\d,]+개 보기$/.test(b.textContent.trim())));
      show.click();
      const members = await until("the card's members", () => s.querySelector(".canvas-members li") && s.querySelector(".canvas-members"));
      members.scrollIntoView({ block: "end" });
    }],
    // The drawing's plug-in is gone (the host closed it for this step and
    // connects it again after): the panel stays on the drawing and says so.
    ["agent-canvas-dropped", async () => {
      const s = await open("agent");
      await until("the dropped plug-in said", () => s.querySelector(".canvas-dropped"));
      // Every layer as last read, whatever the step before typed into the name filter.
      const filter = s.querySelector('input[type="search"]');
      if (filter?.value) type(filter, "");
      document.querySelector("main.content").scrollTop = 0;
    }],
    // Revit, connected by the host for this step: its model's buckets.
    ["agent-canvas-revit", async () => {
      const s = await open("agent");
      const select = await until("Revit connected", () => {
        const x = s.querySelector("select");
        return x && Array.from(x.options).some((o) => o.value === "revit" && o.textContent.includes("연결됨")) ? x : null;
      });
      select.value = "revit";
      select.dispatchEvent(new Event("change", { bubbles: true }));
      await until("the model's buckets", () => s.querySelectorAll('[role="listbox"][aria-label="도면의 버킷"] [role="option"]').length > 5);
      document.querySelector("main.content").scrollTop = 0;
    }],
    // The drawing's sessions beside the run: the draft saved, a named session
    // saved and listed, and the recent sessions.
    ["agent-sessions", async () => {
      const s = await openAgent();
      const panel = await until("sessions panel", () => s.querySelector(".agent-sessions"));
      // A choice the last pass left open (the drawing's work outlives the screen): the stored draft is
      // taken, once the run the step before left under way has ended (until then it cannot be).
      const left = panel.querySelector('[aria-label="초안 선택"]');
      if (left) {
        const take = await until("stored draft can be taken", () =>
          Array.from(left.querySelectorAll("button")).find((b) => b.textContent.trim() === "저장된 초안 불러오기" && !b.disabled));
        take.click();
      }
      await until("draft saved", () => draftKept(panel));
      const list = () => panel.querySelector('ul[aria-label="이 도면의 세션"]');
      if (!list() || !list().textContent.includes("레이어 점검")) {
        type(Array.from(panel.querySelectorAll("input")).find((i) => i.labels[0]?.textContent === "세션 이름"), "레이어 점검");
        await drawn();
        press(panel, "이름 붙여 저장");
      }
      await until("named session listed", () => list() && list().textContent.includes("레이어 점검"));
      await until("recent sessions", () => panel.querySelector('ul[aria-label="최근 세션"]'));
      // Below the drawing's canvas.
      panel.scrollIntoView({ block: "start" });
    }],
    // Another window saves the drawing's draft first: the next save is
    // refused and the screen offers the stored draft or its own work.
    ["agent-draft-conflict", async () => {
      const s = await openAgent();
      await until("draft saved", () => draftKept(s.querySelector(".agent-sessions")));
      const c = (await v.invoke("cad_get_status", {})).autocad.connections[0];
      const documentId = `autocad-${c.documentIdentityKind}-${c.documentKey}`;
      const scope = await v.invoke("software_sessions_open_scope", { documentId, platform: "autocad" });
      const draft = scope.draft;
      await v.invoke("software_sessions_save_draft", {
        input: { documentId, sessionId: draft.id, name: draft.name, payload: { ...draft.payload, request: "다른 창에서 고친 요청" }, expectedRevision: draft.revision },
      });
      type(s.querySelector("textarea"), "레이어 목록을 알려 줘. 잠긴 레이어도 함께");
      const choice = await until("conflict", () => s.querySelector('[aria-label="초안 선택"]'));
      choice.scrollIntoView({ block: "center" });
    }],
    ["workspaces", async () => {
      let list = await v.invoke("local_workspaces_list", {});
      if (!list.length) {
        const ws = await v.invoke("local_workspace_create", { name: "1층 평면 검토" });
        const a = await v.invoke("local_workspace_receive", { platform: "autocad", workspaceId: ws.id, title: "코어 벽체" });
        const b = await v.invoke("local_workspace_receive", { platform: "autocad", workspaceId: ws.id, title: "계단실 A" });
        await v.invoke("local_node_update_position", { id: a.id, x: 40, y: 40 });
        await v.invoke("local_node_update_position", { id: b.id, x: 380, y: 120 });
        await v.invoke("local_workspace_create", { name: "입면 스터디" });
        list = await v.invoke("local_workspaces_list", {});
      }
      const s = await open("workspaces");
      const item = await until("workspace list", () =>
        Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("1층 평면 검토")));
      item.click();
      await until("node board", () => s.querySelectorAll(".board-card").length === 2);
    }],
    ["workshare", async () => {
      const s = await openWorkshare("버전 그래프");
      const item = await until("project list", () =>
        Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("판교 오피스 신축")));
      if (s.querySelector(".ws-list").textContent.includes("모델링 라이브러리")) throw new Error("the modeling library is listed");
      item.click();
      await until("storage quota", () => s.querySelector(".quota .progress"));
      await until("picture", () => { const img = item.querySelector("img"); return img && img.complete && img.naturalWidth > 0; });
      await until("version graph", () => s.querySelectorAll(".board-card:not(.phase-lane):not(.canvas-shape):not(.file-drop-card)").length === 4);
      await until("stored version picture", () => {
        const img = s.querySelector('.board-card[aria-label="코어 수정"] img');
        return img && img.complete && img.naturalWidth > 0;
      });
      await until("comments", () => s.querySelectorAll(".comment").length === 2);
      await until("shapes and lanes", () => s.querySelectorAll(".canvas-shape").length === 2 && s.querySelector(".phase-lane"));
    }],
    // A refused title stays with its version, named, until closed.
    ["workshare-edit-refused", async () => {
      const s = await openWorkshare("버전 그래프");
      const rename = await until("rename button", () => s.querySelector('button[aria-label="버전 이름 바꾸기: 코어 수정"]'));
      rename.click();
      const field = await until("title field", () => Array.from(s.querySelectorAll("input")).find((i) => i.labels[0]?.textContent === "버전 이름"));
      type(field, "  ");
      press(field.closest("form"), "저장");
      await until("refusal with its version", () => {
        const row = s.querySelector(".graph-view .error-row");
        return row && row.textContent.includes("코어 수정") && row.textContent.includes("노드 이름을 입력하세요") ? row : null;
      });
    }],
    ["workshare-send", async () => {
      const s = await open("workshare");
      // The refusal of the scene before is closed, and the rename it left open.
      for (const b of s.querySelectorAll(".graph-view .error-dismiss")) b.click();
      const cancelRename = Array.from(s.querySelectorAll(".graph-view form button")).find((b) => b.textContent.trim() === "취소");
      if (cancelRename) cancelRename.click();
      const item = await until("project list", () =>
        Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("판교 오피스 신축")));
      item.click();
      const send = await until("send button", () => s.querySelector('button[aria-label="CAD로 보내기: 코어 수정"]'));
      send.click();
      const dialog = await until("send dialog", () => s.querySelector(".dialog"));
      await until("open drawing", () => dialog.textContent.includes("판교 오피스_평면.dwg"));
      // Sent once; the dialog keeps showing that transfer at the next size.
      if (!dialog.textContent.includes("CAD로 보냈습니다")) {
        type(Array.from(dialog.querySelectorAll("input")).find((i) => i.labels[0]?.textContent === "레이어"), "A-MASS-검토");
        press(dialog, "보내기");
        await until("sent", () => dialog.textContent.includes("객체 12개를 가져왔습니다"));
      }
    }],
    ["workshare-versions", async () => {
      const s = await openWorkshare("버전 그래프");
      const bar = await until("version actions", () => s.querySelector('[aria-label="버전 작업"]'));
      const pick = async (title) => {
        (await until("select " + title, () => s.querySelector(`button[aria-label="버전 선택: ${title}"]`))).click();
        await until("chosen " + title, () => bar.textContent.includes("선택한 버전: " + title));
        const add = Array.from(bar.querySelectorAll("button")).find((b) => b.textContent.trim() === "병합에 추가");
        if (add) add.click();
      };
      if (!s.querySelector(".merge-draft")) {
        await pick("코어 수정");
        await pick("입면 패턴");
        press(bar, "병합 노드 만들기");
      }
      const draft = await until("merge draft", () => s.querySelector(".merge-draft"));
      type(await until("merge title", () => draft.querySelector("input")), "코어·입면 통합");
      await drawn();
      press(s.querySelector(".board-toolbar"), "전체 보기");
      await until("native download", () => Array.from(bar.querySelectorAll("button")).some((b) => b.textContent.includes("네이티브 파일 내려받기")));
      bar.scrollIntoView({ block: "start" });
    }],
    // The merge node placed above is unsaved work: opening another project
    // asks first.
    ["workshare-unsaved", async () => {
      const s = await openWorkshare("버전 그래프");
      await until("merge draft", () => s.querySelector(".merge-draft"));
      const other = await until("other project", () =>
        Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("입면 스터디 B안")));
      other.click();
      await until("unsaved-work question", () => Array.from(document.querySelectorAll(".dialog")).some(
        (d) => d.textContent.includes("저장하지 않은 내용이 있습니다. 버리고 계속할까요?")));
    }],
    ["workshare-viewer", async () => {
      const s = await openWorkshare("버전 그래프");
      (await until("select 입면 패턴", () => s.querySelector('button[aria-label="버전 선택: 입면 패턴"]'))).click();
      const viewer = await until("version viewer", () => s.querySelector('section[aria-label="버전 뷰어: 입면 패턴"]'));
      await until("curves drawn", () => !viewer.textContent.includes("뷰어를 불러오는 중") && viewer.querySelector("canvas").width > 0);
      await until("picture kept", () => {
        const img = s.querySelector('.board-card[aria-label="입면 패턴"] img');
        return img && img.complete && img.naturalWidth > 0;
      });
      if (!viewer.querySelector(".json-view")) press(viewer, "JSON 보기");
      await until("bundle JSON", () => viewer.querySelector(".json-view"));
      await until("import into CAD", () => Array.from(viewer.querySelectorAll("button")).some((b) => b.textContent.includes("CAD로 가져오기")));
      viewer.scrollIntoView({ block: "start" });
    }],
    // The viewer's "CAD로 가져오기": the version's transfer, into a document
    // of the connected AutoCAD.
    ["workshare-viewer-import", async () => {
      const s = await openWorkshare("버전 그래프");
      (await until("select 입면 패턴", () => s.querySelector('button[aria-label="버전 선택: 입면 패턴"]'))).click();
      const viewer = await until("version viewer", () => s.querySelector('section[aria-label="버전 뷰어: 입면 패턴"]'));
      if (!viewer.querySelector(".json-view")) press(viewer, "JSON 보기");
      await until("bundle JSON", () => viewer.querySelector(".json-view"));
      press(await until("import button", () => viewer.querySelector(".cad-import")), "CAD로 가져오기");
      const dialog = await until("import dialog", () => s.querySelector(".dialog"));
      await until("open drawing", () => dialog.textContent.includes("CAD로 가져오기") && dialog.textContent.includes("판교 오피스_평면.dwg"));
    }],
    // A drawing with its 3D preview made in the connected AutoCAD, and a
    // SketchUp model still uploading.
    ["workshare-file-drop", async () => {
      await dropFiles(["1층 평면도.dwg", "외관 매스.skp"], [
        done("3D 미리보기 있음"),
        (card) => card.classList.contains("is-uploading") && card.textContent.includes("업로드 중…"),
      ]);
    }],
    // No CAD program for the Rhino file, no preview at all for Revit.
    ["workshare-file-drop-previews", async () => {
      await dropFiles(["배치도.3dm", "구조 모델.rvt"], [
        done("미리보기 없음 — 연결된 CAD 없음"),
        done("미리보기를 지원하지 않는 형식"),
      ], true);
    }],
    // An empty file is refused with the command's own text.
    ["workshare-file-drop-error", async () => {
      await dropFiles(["빈 도면.dwg"], [
        (card) => card.classList.contains("is-error") && card.textContent.includes("드롭 파일은 1바이트 이상 1GB 이하여야 합니다"),
      ]);
    }],
    ["workshare-members", async () => {
      const s = await openWorkshare("멤버");
      const panel = await until("members panel", () => s.querySelector('section[aria-label="멤버"]'));
      await until("members", () => panel.querySelectorAll('ul[aria-label="멤버 목록"] > li').length === 3);
      await until("pending invitation", () => panel.querySelector('ul[aria-label="대기 중인 초대"] > li'));
      panel.scrollIntoView({ block: "end" });
    }],
    ["workshare-links", async () => {
      const s = await openWorkshare("게스트 링크");
      const panel = await until("guest links panel", () => s.querySelector('section[aria-label="게스트 링크"]'));
      await until("guest links", () => panel.querySelectorAll("li.share-row").length === 2);
    }],
    ["workshare-activity", async () => {
      const s = await openWorkshare("활동");
      const panel = await until("activity panel", () => s.querySelector('section[aria-label="활동"]'));
      await until("activities", () => panel.querySelectorAll("li.share-row").length === 4);
    }],
    ["workshare-ask", async () => {
      const s = await openWorkshare("질문하기");
      const panel = await until("question panel", () => s.querySelector('section[aria-label="질문하기"]'));
      if (!panel.querySelector(".qa")) {
        type(panel.querySelector("textarea"), "코어 위치는 언제, 누가 바꿨나요?");
        press(panel, "질문하기");
      }
      await until("answer", () => panel.querySelector(".qa-answer"));
    }],
    ["workshare-summary", async () => {
      const s = await openWorkshare("변경 요약");
      const panel = await until("summary panel", () => s.querySelector('section[aria-label="변경 요약"]'));
      const button = await until("versions to compare", () =>
        Array.from(panel.querySelectorAll("button")).find((b) => b.textContent.trim() === "변경 요약" && !b.disabled));
      if (!panel.querySelector(".summary-box")) button.click();
      await until("summary", () => panel.querySelector(".summary-box"));
    }],
    ["workshare-notifications", async () => {
      const s = await openWorkshare("버전 그래프");
      await until("unread count", () => s.querySelector(".bell .bell-count"));
      s.querySelector(".bell").click();
      const dialog = await until("notification list", () => s.querySelector(".dialog"));
      await until("notifications", () => dialog.querySelectorAll(".notice").length === 3);
    }],
    ["canvas", async () => {
      const s = await open("canvas");
      const tabs = await until("canvas tabs", () => s.querySelector(".canvas-tabs"));
      press(tabs, "보드와 그룹");
      const select = await until("project chooser", () => s.querySelector(".canvas-toolbar select"));
      await until("projects listed", () => select.options.length > 1);
      if (select.value !== "proj-site") {
        select.value = "proj-site";
        select.dispatchEvent(new Event("change", { bubbles: true }));
      }
      const panel = await until("group panel", () => s.querySelector('section[aria-label="공유 그룹"]'));
      const left = panel.querySelector("form");
      if (left) press(left, "취소");
      await until("groups", () => panel.querySelectorAll(".group-row").length === 2);
      await until("notes and frame", () => s.querySelectorAll(".note-card img").length === 1 && s.querySelector(".note-frame"));
    }],
    ["canvas-group-editor", async () => {
      const s = await open("canvas");
      press(await until("canvas tabs", () => s.querySelector(".canvas-tabs")), "보드와 그룹");
      const panel = await until("group panel", () => s.querySelector('section[aria-label="공유 그룹"]'));
      await until("groups", () => panel.querySelectorAll(".group-row").length === 2);
      if (!panel.querySelector("form")) press(panel, "새 그룹");
      const form = await until("editor", () => panel.querySelector("form"));
      type(form.querySelector("input"), "남측 발코니");
      form.querySelector('button[aria-label="보라"]').click();
      type(form.querySelector("textarea"), "난간 높이 1.2 m 확인");
      await until("colour chosen", () => form.querySelector('button[aria-label="보라"][aria-pressed="true"]'));
    }],
    ["canvas-note-tools", async () => {
      const { s } = await openCanvasBoard();
      const note = await until("notes", () => s.querySelector('[data-card="note-2"]'));
      if (note.querySelector(".note-pick").getAttribute("aria-pressed") !== "true") note.querySelector(".note-pick").click();
      await until("note tools", () => s.querySelector(".note-tools"));
    }],
    ["canvas-note-group", async () => {
      const { s, panel } = await openCanvasBoard();
      const pick = (id, together) =>
        s.querySelector(`[data-card="${id}"] .note-pick`).dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: together }));
      const pressed = (id) => s.querySelector(`[data-card="${id}"] .note-pick`).getAttribute("aria-pressed") === "true";
      await until("notes", () => s.querySelector('[data-card="note-4"]'));
      if (!pressed("note-4")) {
        pick("note-4", false);
        await until("one note picked", () => pressed("note-4"));
      }
      if (!pressed("note-2")) pick("note-2", true);
      const group = await until("group button", () =>
        Array.from(s.querySelectorAll("button")).find((b) => b.textContent.trim() === "고른 메모 2개로 그룹"));
      group.click();
      const form = await until("editor", () => panel.querySelector("form"));
      type(form.querySelector("input"), "입면 검토 메모");
      await until("members", () => form.textContent.includes("멤버 2개"));
    }],
    // The group named in the last step is not saved: leaving the board asks first.
    ["canvas-unsaved", async () => {
      const s = await open("canvas");
      await until("group editor", () => s.querySelector('section[aria-label="공유 그룹"] form'));
      press(await until("canvas tabs", () => s.querySelector(".canvas-tabs")), "레이어 세션");
      await until("unsaved-work question", () =>
        Array.from(document.querySelectorAll(".dialog")).find((d) => d.textContent.includes("저장하지 않은 내용이 있습니다")));
    }],
    ["canvas-layers", async () => {
      const s = await open("canvas");
      const tabs = await until("canvas tabs", () => s.querySelector(".canvas-tabs"));
      press(tabs, "레이어 세션");
      await drawn();
      // The group left unsaved by the earlier steps is let go.
      const asked = await until("layer tab or question", () =>
        s.querySelector(".layer-tab") ||
        Array.from(document.querySelectorAll(".dialog")).find((d) => d.textContent.includes("저장하지 않은 내용이 있습니다")));
      if (asked.classList.contains("dialog")) press(asked, "버리기");
      const tab = await until("layer tab", () => s.querySelector(".layer-tab"));
      const row = await until("sessions", () =>
        Array.from(tab.querySelectorAll(".layer-list li")).find((li) => li.textContent.includes("1층 평면 레이어")));
      press(row, "열기");
      await until("cards", () => tab.querySelectorAll(".layer-card").length === 4 && tab.querySelector(".layer-frame"));
      const card = Array.from(tab.querySelectorAll(".layer-card")).find((c) => c.textContent.includes("벽체"));
      if (!card.classList.contains("is-picked")) card.querySelector(".layer-card-pick").click();
      await until("card editor", () => tab.querySelector(".layer-editor input"));
    }],
    ["community", async () => {
      const s = await openCommunity("게시판");
      const item = await until("post list", () => s.querySelector(".community-feed .list-button"));
      item.click();
      const view = await until("post view", () => s.querySelector(".post-view"));
      await until("translation offered", () => !view.querySelector(".post-translate button").disabled);
      press(view, "English");
      await until("translation", () => view.querySelector(".post-translation"));
    }],
    ["community-editor", async () => {
      const s = await openCommunity("게시판");
      press(s, "글쓰기");
      const form = await until("post editor", () => s.querySelector(".post-editor"));
      const field = (label) =>
        Array.from(form.querySelectorAll(".field"))
          .find((f) => f.querySelector(".field-label")?.textContent === label)
          .querySelector("input, textarea, select");
      const choose = (label, value) => {
        const select = field(label);
        select.value = value;
        select.dispatchEvent(new Event("change", { bubbles: true }));
      };
      choose("게시판", "autocad");
      choose("CAD 분류", "autocad");
      press(form, "렌더링 프롬프트");
      type(field("제목"), "야간 투시도 렌더링 프롬프트 모음");
      type(field("본문"), "외벽 재질과 조명 위주로 정리했습니다.\n아래 첨부의 프롬프트를 그대로 붙여 넣어 보세요.");
      type(field("태그"), "#렌더링 #야간 조명, V-Ray #렌더링");
      type(field("이미지 주소"), "https://cdn.example.com/night-view.png");
      type(field("첨부 주소"), "https://cdn.example.com/prompts/night-lighting.txt");
      type(field("첨부 이름"), "야간 조명 프롬프트.txt");
      await drawn();
      press(form, "첨부 추가");
      await until("attachment row", () => form.querySelector(".editor-attachment"));
      // A link to this machine: the core refuses it and the text shows by the buttons.
      type(field("링크 주소"), "https://127.0.0.1/preview");
      await drawn();
      press(form, "등록");
      await until("refusal", () => form.querySelector(".error-line"));
      form.scrollIntoView({ block: "end" });
    }],
    ["community-upload", async () => {
      const s = await openCommunity("게시판");
      // The last step's editor closed first, so a fresh one opens.
      if (s.querySelector(".post-editor")) press(s, "취소");
      await until("editor closed", () => !s.querySelector(".post-editor"));
      press(s, "글쓰기");
      const form = await until("post editor", () => s.querySelector(".post-editor"));
      const title = Array.from(form.querySelectorAll(".field"))
        .find((f) => f.querySelector(".field-label")?.textContent === "제목")
        .querySelector("input");
      type(title, "야간 투시도와 워크스루 영상");
      const pick = (input, file) => {
        const dt = new DataTransfer();
        dt.items.add(file);
        input.files = dt.files;
        input.dispatchEvent(new Event("change", { bubbles: true }));
      };
      const [imageInput, videoInput] = form.querySelectorAll("input[type=file]");
      // A drawn picture goes through the core's re-encoding to the fake back end.
      const canvas = document.createElement("canvas");
      canvas.width = 1200;
      canvas.height = 800;
      const g = canvas.getContext("2d");
      const sky = g.createLinearGradient(0, 0, 0, 800);
      sky.addColorStop(0, "#1d2a4a");
      sky.addColorStop(1, "#c9785a");
      g.fillStyle = sky;
      g.fillRect(0, 0, 1200, 800);
      g.fillStyle = "#2b2f3a";
      g.fillRect(200, 300, 800, 500);
      g.fillStyle = "#f6d58e";
      for (let x = 260; x < 960; x += 140) for (let y = 360; y < 720; y += 120) g.fillRect(x, y, 80, 70);
      const png = await new Promise((r) => canvas.toBlob(r, "image/png"));
      pick(imageInput, new File([png], "night-view.png", { type: "image/png" }));
      await until("picture attached", () => form.querySelector(".editor-attachment img.editor-preview"));
      // The video's answer comes late: the editor shows it on its way.
      pick(videoInput, new File([new Uint8Array(4096)], "walkthrough.mp4", { type: "video/mp4" }));
      const uploads = await until("upload status", () =>
        Array.from(form.querySelectorAll(".status-line")).some((p) => p.textContent === "업로드 중…") &&
        form.querySelector(".editor-uploads"));
      uploads.scrollIntoView({ block: "center" });
    }],
    // A post clicked while the editor holds a title and uploads: asked first.
    ["community-unsaved", async () => {
      const s = await openCommunity("게시판");
      await until("editor with work", () => s.querySelector(".post-editor .editor-attachment"));
      s.querySelector(".community-feed .list-button").click();
      await until("question", () => Array.from(document.querySelectorAll(".dialog")).find((d) => d.textContent.includes(unsavedText)));
    }],
    ["community-edit", async () => {
      const s = await openCommunity("게시판");
      const asked = Array.from(document.querySelectorAll(".dialog")).find((d) => d.textContent.includes(unsavedText));
      if (asked) {
        press(asked, "취소");
        await until("question closed", () => !asked.isConnected);
      }
      if (s.querySelector(".post-editor")) press(s, "취소");
      const item = await until("post list", () => s.querySelector(".community-feed .list-button"));
      item.click();
      const view = await until("own post", () => {
        const v = s.querySelector(".post-view");
        return v && Array.from(v.querySelectorAll("button")).some((b) => b.textContent.trim() === "수정") ? v : null;
      });
      press(view, "수정");
      const form = await until("filled editor", () => {
        const f = s.querySelector(".post-editor");
        return f && f.querySelector("input").value ? f : null;
      });
      form.scrollIntoView({ block: "start" });
    }],
    ["community-prompts", async () => {
      const s = await openCommunity("프롬프트");
      const card = await until("prompt cards", () => s.querySelector(".prompt-grid .prompt-card-button"));
      // Five pictures arrive; the sixth has none on the web app and says so.
      await until("card pictures", () =>
        s.querySelectorAll(".prompt-grid img.prompt-thumb").length === 5 && s.querySelector(".prompt-grid .prompt-thumb.is-failed"));
      card.click();
      const view = await until("prompt view", () => s.querySelector(".prompt-view"));
      await until("prompt picture", () => view.querySelector("img.prompt-image"));
      await until("comments", () => view.querySelectorAll(".comment").length === 2);
      await until("translation offered", () => !view.querySelector(".post-translate button").disabled);
      press(view, "English");
      await until("translation", () => view.querySelector(".post-translation"));
    }],
    ["community-prompt-share", async () => {
      const s = await openCommunity("프롬프트");
      await until("share button", () =>
        Array.from(s.querySelectorAll("button")).some((b) => b.textContent.trim() === "프롬프트 공유"));
      press(s, "프롬프트 공유");
      const form = await until("share form", () => s.querySelector(".prompt-share"));
      const field = (label) =>
        Array.from(form.querySelectorAll(".field"))
          .find((f) => f.querySelector(".field-label")?.textContent === label)
          .querySelector("input, textarea, select");
      type(field("제목"), "야간 외관 — 젖은 노면 반사");
      type(field("설명"), "비 온 뒤 저녁 외관 렌더링에 씁니다.");
      type(field("프롬프트"), "after rain, dusk, wet asphalt reflections, warm windows, cool sky");
      type(field("태그"), "야경, 외관, 반사");
      // A subcategory with a space: the core refuses it and the text shows by the buttons.
      type(field("하위 카테고리"), "exterior night");
      await drawn();
      press(form, "공유");
      await until("refusal", () => form.querySelector(".error-line"));
      form.scrollIntoView({ block: "end" });
    }],
    ["community-prompts-offline", async () => {
      const s = await openCommunity("프롬프트");
      const left = s.querySelector(".prompt-share");
      if (left) press(left, "취소");
      const sort = await until("sort", () => s.querySelector(".prompt-gallery select"));
      const settled = () => s.querySelector(".prompt-grid") && !s.querySelector(".prompt-gallery .status-line");
      const choose = (value) => {
        sort.value = value;
        sort.dispatchEvent(new Event("change", { bubbles: true }));
      };
      // A frame after each choice, so the load has begun before it is awaited.
      choose("most-saved");
      await drawn();
      await until("most-saved page", settled);
      choose("latest");
      await drawn();
      await until("latest page", () => settled() && !s.querySelector(".prompt-gallery .notice-line"));
      choose("most-saved");
      await until("offline notice", () => s.querySelector(".prompt-gallery .notice-line"));
      await until("stored page", () => s.querySelector(".prompt-grid .prompt-card-button"));
      document.querySelector("main.content").scrollTop = 0;
    }],
    ["rendering", async () => {
      const s = await livingRoomBoard();
      await until("two edges", () => s.querySelectorAll(".render-edges line[data-edge]").length === 2);
      press(s, "전체 보기");
    }],
    ["rendering-list", async () => {
      const s = await openRendering();
      press(s, "목록");
      await until("node list", () => s.querySelectorAll(".render-row").length === 3);
    }],
    ["rendering-viewer", async () => {
      const s = await openRendering();
      press(s, "캔버스");
      const card = await until("capture card", () =>
        Array.from(s.querySelectorAll(".board-card")).find((c) => c.textContent.includes("거실 남측 CAD 캡처")));
      press(card, "열기");
      const dialog = await until("viewer", () => s.querySelector(".dialog.is-wide"));
      await until("image", () => dialog.querySelector(".render-figure img"));
      const restore = await until("restore button", () =>
        Array.from(dialog.querySelectorAll("button")).find((b) => b.textContent.trim() === "CAD 뷰 복원"));
      restore.click();
      await until("restored", () => dialog.textContent.includes("AutoCAD의 뷰를 복원했습니다."));
    }],
    ["rendering-compare", async () => {
      const s = await openRendering();
      press(await pinFromViewer(s, "창문 디테일"), "닫기");
      press(await pinFromViewer(s, "거실 남측 CAD 캡처"), "닫기");
      await until("viewer closed", () => !s.querySelector(".dialog"));
      await until("two pictures in the tray", () =>
        Array.from(s.querySelectorAll(".compare-thumb img")).filter((i) => i.complete && i.naturalWidth > 0).length === 2);
    }],
    ["rendering-compare-side", async () => {
      const s = await openRendering();
      await until("tray", () => s.querySelectorAll(".compare-thumb img").length === 2);
      press(s.querySelector(".compare-tray"), "나란히 비교");
      const dialog = await until("comparison", () => s.querySelector(".dialog.is-wide"));
      await until("pictures side by side", () =>
        Array.from(dialog.querySelectorAll("img.compare-full")).filter((i) => i.complete && i.naturalWidth > 0).length === 2);
    }],
    // The critic chat about the two pinned pictures, its answer streamed in.
    ["rendering-critic", async () => {
      const s = await openRendering();
      const tray = await until("tray", () => s.querySelectorAll(".compare-thumb img").length === 2 && s.querySelector(".compare-tray"));
      press(tray, "AI에게 묻기");
      const dialog = await until("critic chat", () => s.querySelector('.dialog[aria-labelledby] .critic-form')?.closest(".dialog"));
      if (dialog.querySelector(".critic-messages")) press(dialog, "대화 지우기");
      await until("empty chat", () => !dialog.querySelector(".critic-messages"));
      type(dialog.querySelector("textarea"), "두 이미지 중 어느 쪽의 빛이 더 자연스러운가요?");
      await drawn();
      press(dialog, "질문하기");
      await until("streamed answer", () => {
        const answers = dialog.querySelectorAll(".critic-message:not(.is-mine) .critic-text");
        return answers.length === 1 && answers[0].textContent.includes("노출을 한 단계") && !dialog.textContent.includes("답변을 받는 중");
      });
    }],
    ["rendering-templates", async () => {
      await seedTemplates();
      const s = await openRendering();
      press(s.querySelector(".render-top"), "프롬프트 템플릿");
      await until("three templates with two pictures", () =>
        s.querySelectorAll(".template-card").length === 3 &&
        Array.from(s.querySelectorAll(".template-card img")).filter((i) => i.complete && i.naturalWidth > 0).length === 2);
      const night = Array.from(s.querySelectorAll(".template-card")).find((c) => c.textContent.includes("야경 투시도"));
      press(night, "사용");
      await until("used", () => s.textContent.includes("템플릿을 사용합니다"));
    }],
    ["rendering-template-edit", async () => {
      const s = await open("rendering");
      const night = await until("template card", () =>
        Array.from(s.querySelectorAll(".template-card")).find((c) => c.textContent.includes("야경 투시도")));
      press(night, "편집");
      const dialog = await until("editor", () => s.querySelector(".dialog"));
      await until("picture", () => {
        const img = dialog.querySelector("img.template-thumb");
        return img && img.complete && img.naturalWidth > 0;
      });
    }],
    // The AI rendering panel of another session, with an uploaded source,
    // a painted stroke and a prompt.
    ["rendering-ai", async () => {
      const s = await openRendering();
      const other = await until("외관 스터디 session", () =>
        Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("외관 스터디")));
      other.click();
      await until("other session chosen", () => s.querySelector(".ws-detail input")?.value === "외관 스터디");
      const input = await until("upload input", () => s.querySelector('.render-bar input[type="file"]'));
      const bin = atob(picture(260, "외관").split(",")[1]);
      const blob = new Blob([Uint8Array.from(bin, (ch) => ch.charCodeAt(0))], { type: "image/png" });
      const dt = new DataTransfer();
      dt.items.add(new File([blob], "외관 정면.png", { type: "image/png" }));
      input.files = dt.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
      await until("uploaded", () => s.textContent.includes("이미지를 추가했습니다"));
      press(s.querySelector(".render-bar"), "AI 렌더링");
      const panel = await until("panel", () => s.querySelector(".render-panel"));
      await until("source shown", () => {
        const img = panel.querySelector(".render-source-image");
        return img && img.complete && img.naturalWidth > 0;
      });
      // A canvas starts 300 pixels wide: the mask is ready once it has the
      // source's size (sizing it clears it).
      const canvas = panel.querySelector("canvas.render-mask");
      const shown = panel.querySelector(".render-source-image");
      await until("mask sized", () => canvas.width === shown.naturalWidth && canvas.height === shown.naturalHeight);
      const box = canvas.getBoundingClientRect();
      const at = (fx, fy) => ({ clientX: box.left + box.width * fx, clientY: box.top + box.height * fy, pointerId: 1, bubbles: true });
      canvas.dispatchEvent(new PointerEvent("pointerdown", at(0.3, 0.6)));
      for (let i = 1; i <= 10; i++) canvas.dispatchEvent(new PointerEvent("pointermove", at(0.3 + i * 0.03, 0.6)));
      canvas.dispatchEvent(new PointerEvent("pointerup", at(0.6, 0.6)));
      const prompt = panel.querySelector("textarea");
      prompt.value = "창문 아래에 화분 두 개를 추가해줘";
      prompt.dispatchEvent(new Event("input", { bubbles: true }));
      await until("counter", () => panel.textContent.includes("19 / 4000자"));
    }],
    ["recent", async () => {
      const s = await open("recent");
      const grid = await until("recent cards", () => s.querySelector(".recent-grid"));
      await until("render and workshare entries", () =>
        grid.querySelector('.recent-card[data-mode="render"]') && grid.querySelector('.recent-card[data-mode="workshare"]'));
      // The cards' pictures come one at a time, in the order they came into view.
      await until("render and workshare thumbnails", () =>
        ["render", "workshare"].every((mode) => {
          const img = grid.querySelector(`.recent-card[data-mode="${mode}"] img`);
          return img && img.complete && img.naturalWidth > 0;
        }));
    }],
    // The mask painted above is unsaved work: picking another session asks first.
    ["rendering-unsaved", async () => {
      const s = await openRendering();
      const other = await until("거실 투시도 session", () =>
        Array.from(s.querySelectorAll(".list-button")).find((b) => b.textContent.includes("거실 투시도")));
      other.click();
      await until("unsaved-work question", () => unsavedQuestion());
    }],
    ["recent-open", async () => {
      // Another session chosen first, so the card has to switch it.
      const r = await openRendering();
      const other = await until("외관 스터디 session", () =>
        Array.from(r.querySelectorAll(".list-button")).find((b) => b.textContent.includes("외관 스터디")));
      other.click();
      await until("other session chosen", () => r.querySelector(".ws-detail input")?.value === "외관 스터디");
      const s = await open("recent");
      const card = await until("거실 투시도 card", () =>
        Array.from(s.querySelectorAll(".recent-card")).find((c) => c.textContent.includes("거실 투시도")));
      card.click();
      await until("rendering screen", () => !r.hidden);
      // The painted mask of the session shown goes with it.
      const question = await until("unsaved-work question", () => unsavedQuestion());
      press(question, "버리기");
      await until("session of the entry", () => r.querySelector(".ws-detail input")?.value === "거실 투시도");
    }],
    ["console", async () => {
      const s = await open("console");
      press(s, "호출");
      await until("ping answer", () => s.querySelector(".output").textContent.includes("ping"));
    }],
    ["about", async () => {
      const s = await open("about");
      await until("version", () => s.textContent.includes("VELQOR Studio 0"));
    }],
    ["settings", async () => {
      const s = await open("settings");
      const table = await until("registration", () => s.querySelector("table"));
      // Codex registered once (its configuration in the run's own home folder).
      const codex = Array.from(table.querySelectorAll("tr")).find((r) => r.textContent.includes("Codex"));
      if (!codex.textContent.includes("등록됨")) {
        press(codex, "등록");
        await until("Codex registered", () => Array.from(table.querySelectorAll("tr")).find((r) => r.textContent.includes("Codex")).textContent.includes("등록됨"));
      }
      await until("script permission", () => s.querySelectorAll('[aria-label="스크립트 실행 허용"] input:not([disabled])').length === 6);
      await until("start at login", () => !Array.from(s.querySelectorAll("input")).find((i) => i.labels[0]?.textContent === "로그인하면 VELQOR Studio 시작").disabled);
    }],
    // The administrator console, signed in with the administrator role (the
    // next round starts signed out again).
    ["admin-overview", async () => {
      if ((await v.invoke("auth_state", {})).role !== "admin")
        await v.invoke("auth_login", { email: "admin@example.com", password: "secret-1", remember: false });
      const s = await openAdmin("개요");
      await until("four overviews", () => s.querySelectorAll(".admin-card table").length >= 5);
    }],
    ["admin-studio", async () => {
      const s = await openAdmin("Studio 활동");
      await until("activity by day", () => s.querySelectorAll(".data-table tbody tr").length === 6);
    }],
    ["admin-activity", async () => {
      const s = await openAdmin("활동 로그");
      await until("activity log", () => s.querySelectorAll(".data-table tbody tr").length === 5);
    }],
    ["admin-questions-refused", async () => {
      const s = await openAdmin("질문 모니터");
      await until("questions", () => s.querySelectorAll(".data-table tbody tr").length === 4);
      const status = Array.from(s.querySelectorAll("input")).find((i) => i.labels[0]?.textContent === "상태");
      type(status, "in progress");
      press(s, "조회");
      await until("refusal beside the field", () => s.querySelector(".field.has-error .field-error"));
    }],
    ["admin-prompts", async () => {
      const s = await openAdmin("렌더 프롬프트");
      await until("prompt log", () => s.querySelectorAll(".data-table tbody tr").length === 3);
    }],
    ["admin-coupons", async () => {
      const s = await openAdmin("쿠폰");
      await until("coupon list", () => s.querySelectorAll('table[aria-label="쿠폰 목록"] tbody tr').length === 3);
    }],
    ["admin-coupon-create", async () => {
      const s = await openAdmin("쿠폰");
      await until("coupon list", () => s.querySelectorAll('table[aria-label="쿠폰 목록"] tbody tr').length === 3);
      press(s, "쿠폰 만들기");
      await until("coupon form", () => s.querySelector(".dialog .admin-form-grid"));
    }],
    // A coupon typed in the dialog: Escape asks before it goes.
    ["admin-coupon-unsaved", async () => {
      const s = await openAdmin("쿠폰");
      const dialog = await until("coupon form", () => s.querySelector(".dialog .admin-form-grid")?.closest(".dialog"));
      const code = Array.from(dialog.querySelectorAll(".field"))
        .find((f) => f.querySelector(".field-label")?.textContent === "쿠폰 코드")
        .querySelector("input");
      type(code, "WINTER-2026");
      await drawn();
      code.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await until("question", () => Array.from(document.querySelectorAll(".dialog")).find((d) => d.textContent.includes(unsavedText)));
    }],
    ["admin-users", async () => {
      // The coupon typed in the step before is let go with its dialog.
      const question = () => Array.from(document.querySelectorAll(".dialog")).find((d) => d.textContent.includes(unsavedText));
      if (question()) {
        press(question(), "버리기");
        await until("coupon dialog closed", () => !question() && !document.querySelector(".dialog .admin-form-grid"));
      }
      const s = await openAdmin("사용자");
      await until("user list", () => s.querySelectorAll(".admin-users .list-button").length === 3);
    }],
    ["admin-user", async () => {
      const s = await openAdmin("사용자");
      const item = await until("user list", () => s.querySelector(".admin-users .list-button"));
      item.click();
      await until("user detail", () => s.querySelectorAll(".admin-card table").length >= 2 && s.querySelector(".admin-grant"));
    }],
  ];

  // Each step starts on F8 from the host (the offline start's on F9), once
  // the page has the window's size.
  let next = null;
  document.addEventListener("keydown", (e) => {
    if ((e.key === "F8" || e.key === "F9") && next) {
      e.preventDefault();
      const go = next;
      next = null;
      go(e.key);
    }
  }, true);
  const key = () => new Promise((r) => (next = r));
  addEventListener("resize", () => report({ seq: -2, name: "size", width: innerWidth, height: innerHeight, problems: [] }));
  // The marker: one pixel in the top-left corner above everything, its colour
  // new at every step.
  const marker = document.createElement("div");
  marker.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;z-index:2147483647;pointer-events:none";
  document.documentElement.append(marker);
  const markerColour = (seq) => [seq & 255, 255 - ((seq >> 8) & 255), 1];

  let waiting = key();
  await report({ seq: -1, name: "ready", total: steps.length, names: steps.map(([name]) => name), prelude: prelude[0],
                 problems: [], width: innerWidth, height: innerHeight });
  for (let seq = 0, taken = 0; ; seq++) {
    const pressed = await waiting;
    const [name, run] = pressed === "F9" ? prelude : steps[taken++ % steps.length];
    const problems = [];
    try {
      await run();
      await document.fonts.ready;
      await drawn();
    } catch (e) {
      // WebKit's stack leaves out the message, which names the step that did not appear.
      problems.push(e instanceof Error ? `${e.message} ${e.stack ?? ""}` : String(e));
    }
    for (const f of document.querySelectorAll("[data-screen-error]")) problems.push("screen failed: " + f.textContent);
    problems.push(...errors.splice(0));
    if (!document.fonts.check('16px "Pretendard Variable"', "가")) problems.push("the Korean font is not loaded");
    const buttons = Array.from(document.querySelectorAll("nav button, .titlebar-button"));
    for (const b of buttons) {
      const c = contrastOf(b);
      if (c < 4.5) problems.push(`low contrast ${c.toFixed(2)}: ${b.getAttribute("aria-label") || b.textContent}`);
    }
    const main = document.querySelector("main.content");
    if (main && main.scrollWidth > main.clientWidth + 1)
      problems.push(`content wider than the window: ${main.scrollWidth} > ${main.clientWidth}`);
    const colour = markerColour(seq);
    marker.style.background = `rgb(${colour.join(",")})`;
    await drawn();
    waiting = key();
    await report({ seq, name, total: steps.length, problems, width: innerWidth, height: innerHeight, marker: colour });
  }
})();
