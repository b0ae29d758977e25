import { h } from "./dom";
import { errorText, invoke, listen, notify } from "./ipc";

interface Step {
  task: string;
  seq: number;
  stage: string;
  status: string;
  tool: string | null;
}

// One request to the CAD agent: its steps as they come and the reply.
export function agentPanel(): HTMLElement {
  const platform = h("select", {}, ...["autocad", "revit", "rhino", "sketchup", "zwcad", "gstarcad"].map((p) => h("option", { value: p }, p)));
  const request = h("textarea", { rows: "4", placeholder: "예: 선택한 벽의 높이를 3000으로 바꿔 줘" });
  const steps = h("ol", { class: "steps" });
  const reply = h("div", { class: "reply" });
  const run = h("button", { type: "submit" }, "실행");
  const cancel = h("button", { type: "button", class: "secondary", disabled: true }, "취소");
  let task: string | null = null;

  void listen<Step>("software-agent:step", (e) => {
    if (e.payload.task !== task) return;
    const s = e.payload;
    steps.append(h("li", {}, `${s.stage} · ${s.status}${s.tool ? ` · ${s.tool}` : ""}`));
  }).catch(() => undefined);

  cancel.addEventListener("click", () => {
    if (task) invoke("software_agent_cancel", { taskId: task }).catch((e) => (reply.textContent = errorText(e)));
  });

  const form = h("form", { class: "form", onsubmit: async (ev: Event) => {
    ev.preventDefault();
    task = crypto.randomUUID();
    steps.replaceChildren();
    reply.textContent = "작업 중…";
    run.disabled = true;
    cancel.disabled = false;
    try {
      const result = await invoke<{ reply?: string; cancelled?: boolean }>("software_agent_run", {
        input: { taskId: task, text: request.value, platform: platform.value, locale: "ko" },
      });
      reply.textContent = result.cancelled ? "작업을 취소했습니다." : result.reply ?? "";
      if (document.hidden) void notify("VELQOR Studio", "에이전트 작업이 끝났습니다.").catch(() => undefined);
    } catch (e) {
      reply.textContent = errorText(e);
    } finally {
      run.disabled = false;
      cancel.disabled = true;
    }
  } }, h("label", { class: "field" }, h("span", {}, "CAD 프로그램"), platform),
    h("label", { class: "field" }, h("span", {}, "요청"), request), h("div", { class: "row" }, run, cancel));
  return h("section", { class: "panel" }, h("h2", {}, "에이전트"), form, h("h3", {}, "진행 단계"), steps, h("h3", {}, "답변"), reply);
}
