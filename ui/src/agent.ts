import { clear, h } from "./dom";
import { errorText, invoke, listen, notify } from "./ipc";

interface Step {
  task: string;
  seq: number;
  stage: string;
  status: string;
  tool: string | null;
  data: Record<string, unknown> | null;
  creditsCharged: number | null;
}

interface Usage {
  modelCalls: number;
  toolCalls: number;
  iterations: number;
  creditsCharged: number;
}

interface RunResult {
  task: string;
  reply: string;
  canvasActions: unknown[];
  cancelled: boolean;
  notice: string | null;
  usage: Usage;
}

interface Connection {
  clientId: string;
  documentName?: string;
  cadVersion?: string;
}

interface PlatformStatus {
  connected: boolean;
  connections: Connection[];
}

const PLATFORMS: [string, string][] = [
  ["autocad", "AutoCAD"], ["revit", "Revit"], ["rhino", "Rhino"],
  ["sketchup", "SketchUp"], ["zwcad", "ZWCAD"], ["gstarcad", "GstarCAD"],
];

const STAGES: Record<string, string> = {
  intake: "요청 확인",
  discover: "도구 확인",
  plan: "계획",
  done: "마무리",
};

const STATUSES: Record<string, string> = { started: "시작", succeeded: "완료", failed: "실패" };

const NOTICES: Record<string, string> = {
  confirmRequired: "삭제나 대량 변경은 확인이 필요해 실행하지 않았습니다.",
  iterationCap: "계획 단계 상한에 도달해 작업을 마쳤습니다.",
  loopGuard: "같은 도구 호출이 반복되어 작업을 멈췄습니다.",
  outcomeUnknown: "CAD 작업 결과를 확인하지 못했습니다. 도면 상태를 직접 확인해 주세요.",
};

function stepText(s: Step): string {
  const stage = STAGES[s.stage] ?? s.stage;
  const status = STATUSES[s.status] ?? s.status;
  let line = `${stage} · ${status}`;
  if (s.tool) line += ` · ${s.tool}`;
  const message = s.data && typeof s.data.message === "string" ? s.data.message : "";
  if (message) line += ` — ${message}`;
  if (s.creditsCharged) line += ` (크레딧 ${s.creditsCharged})`;
  return line;
}

// One request to the CAD agent: its steps as they come, the reply, and a
// cancel while it runs.
export function agentPanel(): HTMLElement {
  const platform = h("select", {}, ...PLATFORMS.map(([v, label]) => h("option", { value: v }, label)));
  // Shown only when the chosen program has several plug-ins connected.
  const client = h("select", {});
  const clientField = h("label", { class: "field hidden" }, h("span", {}, "연결된 문서"), client);
  let cadStatus: Record<string, PlatformStatus> = {};
  const request = h("textarea", { rows: "4", placeholder: "예: 레이어 목록을 알려 줘" });
  const steps = h("ol", { class: "steps" });
  const reply = h("div", { class: "reply" });
  const status = h("p", { class: "status", role: "status" });
  const run = h("button", { type: "submit" }, "실행");
  const cancel = h("button", { type: "button", class: "secondary", disabled: true }, "취소");
  const confirm = h("button", { type: "button", class: "secondary hidden" }, "확인하고 다시 실행");
  let task: string | null = null;
  let lastText = "";

  const renderClients = () => {
    const connections = cadStatus[platform.value]?.connections ?? [];
    const kept = client.value;
    clear(client);
    for (const c of connections) {
      const label = [c.documentName, c.cadVersion].filter((v) => v).join(" · ") || c.clientId;
      client.append(h("option", { value: c.clientId }, label));
    }
    if (connections.some((c) => c.clientId === kept)) client.value = kept;
    clientField.classList.toggle("hidden", connections.length < 2);
  };
  platform.addEventListener("change", renderClients);
  const chosenClient = () => (clientField.classList.contains("hidden") ? null : client.value || null);

  // Marks connected programs and picks one when the current choice is not connected.
  const refreshPlatforms = () =>
    invoke<Record<string, PlatformStatus>>("cad_get_status").then(
      (all) => {
        for (const option of Array.from(platform.options)) {
          const label = PLATFORMS.find(([v]) => v === option.value)?.[1] ?? option.value;
          option.textContent = all[option.value]?.connected ? `${label} (연결됨)` : label;
        }
        if (!all[platform.value]?.connected) {
          const first = PLATFORMS.find(([v]) => all[v]?.connected);
          if (first) platform.value = first[0];
        }
        cadStatus = all;
        renderClients();
      },
      () => undefined,
    );
  void listen("cad:connection-changed", () => void refreshPlatforms()).catch(() => undefined);
  void refreshPlatforms();

  void listen<Step>("software-agent:step", (e) => {
    if (!task || e.payload.task !== task) return;
    const s = e.payload;
    steps.append(h("li", { class: s.status === "failed" ? "failed" : "" }, stepText(s)));
  }).catch(() => undefined);

  const setStatus = (text: string, error = false) => {
    status.textContent = text;
    status.classList.toggle("error", error);
  };

  const start = async (text: string) => {
    const id = crypto.randomUUID();
    task = id;
    lastText = text;
    clear(steps);
    reply.textContent = "";
    setStatus("작업 중…");
    confirm.classList.add("hidden");
    run.disabled = true;
    cancel.disabled = false;
    cancel.textContent = "취소";
    try {
      const result = await invoke<RunResult>("software_agent_run", {
        input: { taskId: id, text, platform: platform.value, clientId: chosenClient(), locale: "ko" },
      });
      if (result.cancelled) {
        setStatus("작업을 취소했습니다.");
      } else {
        reply.textContent = result.reply;
        const u = result.usage;
        const notice = result.notice ? NOTICES[result.notice] ?? result.notice : "";
        setStatus(`${notice ? `${notice} · ` : ""}모델 호출 ${u.modelCalls} · CAD 도구 ${u.toolCalls} · 크레딧 ${u.creditsCharged}`);
        if (result.notice === "confirmRequired") confirm.classList.remove("hidden");
      }
      if (document.hidden) void notify("VELQOR Studio", "에이전트 작업이 끝났습니다.").catch(() => undefined);
    } catch (e) {
      const message = errorText(e);
      setStatus(message.startsWith("OUTCOME_UNKNOWN:") ? `${NOTICES.outcomeUnknown}\n${message}` : message, true);
    } finally {
      if (task === id) task = null;
      run.disabled = false;
      cancel.disabled = true;
    }
  };

  cancel.addEventListener("click", () => {
    if (!task) return;
    cancel.disabled = true;
    cancel.textContent = "취소 중…";
    invoke("software_agent_cancel", { taskId: task }).catch((e) => setStatus(errorText(e), true));
  });

  // The held change runs only when the new request itself says so.
  confirm.addEventListener("click", () => {
    if (lastText) void start(`확인, ${lastText}`);
  });

  const form = h("form", { class: "form", onsubmit: (ev: Event) => {
    ev.preventDefault();
    const text = request.value.trim();
    if (!text) {
      setStatus("요청을 입력해 주세요.", true);
      return;
    }
    void start(text);
  } }, h("label", { class: "field" }, h("span", {}, "CAD 프로그램"), platform), clientField,
    h("label", { class: "field" }, h("span", {}, "요청"), request), h("div", { class: "row" }, run, cancel, confirm));
  return h("section", { class: "panel" }, h("h2", {}, "에이전트"), form, status, h("h3", {}, "진행 단계"), steps,
    h("h3", {}, "답변"), reply);
}
