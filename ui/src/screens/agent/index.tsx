// One request to the CAD agent: its steps as they come, the reply, and a
// cancel while it runs.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, SelectField, StatusLine, TextField, rules, useForm } from "../../components";
import { errorText, invoke, notify, useEvent } from "../../ipc";
import { useCommand, type Command } from "../../ipc/command";
import { PLATFORMS, cadStatus, connectionLabel, firstConnected, startCad } from "../../state/cad";
import { NOTICES, failureText, stepText, type Step } from "./text";

interface RunResult {
  task: string;
  reply: string;
  canvasActions: unknown[];
  cancelled: boolean;
  notice: string | null;
  usage: { modelCalls: number; toolCalls: number; iterations: number; creditsCharged: number };
}

type Rate = Command<[string, string, "up" | "down"], void>;

/** A thumb drawn the same everywhere (the window may have no emoji font); down is up turned over. */
function Thumb({ down }: { down?: boolean }) {
  return (
    <svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round" aria-hidden="true" style={down ? { transform: "rotate(180deg)" } : undefined}>
      <path d="M7 10v11H3V10h4zM7 10l4-8c1.7 0 3 1.3 3 3v4h5.5a2 2 0 0 1 2 2.3l-1.4 8A2 2 0 0 1 18.1 21H7" />
    </svg>
  );
}

/** 👍/👎 under a finished answer; the sent one stays marked. */
function Rating({ answer, rated, rate }: { answer: { task: string; platform: string }; rated?: "up" | "down"; rate: Rate }) {
  const busy = rate.running.value;
  const button = (rating: "up" | "down", label: string) => (
    <Button
      small
      variant={rated === rating ? "primary" : "secondary"}
      aria-label={label}
      aria-pressed={rated === rating}
      disabled={busy || rated !== undefined}
      onClick={() => void rate.run(answer.task, answer.platform, rating)}
    >
      <Thumb down={rating === "down"} />
    </Button>
  );
  return (
    <>
      <div class="row answer-rating" role="group" aria-label="답변 평가">
        {button("up", "좋은 답변")}
        {button("down", "아쉬운 답변")}
        {rated ? <span class="meta">평가를 보냈습니다. 고맙습니다.</span> : null}
      </div>
      <ErrorLine of={rate} />
    </>
  );
}

export default function AgentScreen() {
  startCad();
  const platform = useSignal("autocad");
  const client = useSignal("");
  const task = useSignal<string | null>(null);
  const steps = useSignal<Step[]>([]);
  const reply = useSignal("");
  const summary = useSignal("");
  const lastText = useSignal("");
  const held = useSignal(false);
  const cancelling = useSignal(false);
  const cancelError = useSignal("");
  const form = useForm({ request: { rules: [rules.required("요청을 입력해 주세요.")] } });
  // The finished answer that can be rated: its task and platform; a rating
  // once sent is kept so it is not sent twice.
  const answered = useSignal<{ task: string; platform: string } | null>(null);
  const rated = useSignal<Record<string, "up" | "down">>({});
  const rate = useCommand(async (task: string, platform: string, rating: "up" | "down") => {
    await invoke("feedback_submit", { taskId: task, rating, source: "agent", platform });
    rated.value = { ...rated.value, [task]: rating };
  });

  const all = cadStatus.value;
  // The choice follows the connections: a program that is not connected gives
  // way to the first one that is.
  useEffect(() => {
    if (!all[platform.value]?.connected) {
      const first = firstConnected(all);
      if (first) platform.value = first;
    }
  }, [all]);
  const connections = all[platform.value]?.connections ?? [];
  useEffect(() => {
    if (!connections.some((c) => c.clientId === client.value)) client.value = connections[0]?.clientId ?? "";
  }, [all, platform.value]);

  useEvent<Step>("software-agent:step", (s) => {
    if (task.value && s.task === task.value) steps.value = [...steps.value, s];
  });

  const run = useCommand(async (text: string) => {
    const id = crypto.randomUUID();
    task.value = id;
    lastText.value = text;
    steps.value = [];
    reply.value = "";
    summary.value = "";
    held.value = false;
    answered.value = null;
    rate.reset();
    cancelling.value = false;
    cancelError.value = "";
    try {
      const r = await invoke<RunResult>("software_agent_run", {
        input: {
          taskId: id,
          text,
          platform: platform.value,
          clientId: connections.length > 1 ? client.value || null : null,
          locale: "ko",
        },
      });
      if (r.cancelled) {
        summary.value = "작업을 취소했습니다.";
      } else {
        reply.value = r.reply;
        answered.value = { task: r.task || id, platform: platform.value };
        const u = r.usage;
        const notice = r.notice ? NOTICES[r.notice] ?? r.notice : "";
        summary.value = `${notice ? `${notice} · ` : ""}모델 호출 ${u.modelCalls} · CAD 도구 ${u.toolCalls} · 크레딧 ${u.creditsCharged}`;
        held.value = r.notice === "confirmRequired";
      }
      if (document.hidden) void notify("VELQOR Studio", "에이전트 작업이 끝났습니다.").catch(() => undefined);
      return r;
    } catch (e) {
      throw failureText(errorText(e));
    } finally {
      if (task.value === id) task.value = null;
    }
  });

  const cancel = async () => {
    if (!task.value) return;
    cancelling.value = true;
    cancelError.value = "";
    try {
      await invoke("software_agent_cancel", { taskId: task.value });
    } catch (e) {
      // Refused (the CAD tool already started): the run goes on, so the
      // button comes back and only the refusal is shown.
      cancelError.value = errorText(e);
      cancelling.value = false;
    }
  };

  const onSubmit = (e: Event) => {
    e.preventDefault();
    if (!form.validate()) return;
    void run.run(form.values().request.trim());
  };

  const options = PLATFORMS.map(([v, label]) => ({ value: v, label: all[v]?.connected ? `${label} (연결됨)` : label }));
  const running = run.running.value;
  return (
    <div class="stack">
      <form class="form" onSubmit={onSubmit} noValidate>
        <SelectField label="CAD 프로그램" value={platform.value} onValue={(v) => (platform.value = v)} options={options} />
        {connections.length > 1 ? (
          <SelectField
            label="연결된 문서"
            value={client.value}
            onValue={(v) => (client.value = v)}
            options={connections.map((c) => ({ value: c.clientId, label: connectionLabel(c) }))}
          />
        ) : null}
        <TextField label="요청" multiline rows={4} placeholder="예: 레이어 목록을 알려 줘" {...form.bind("request")} />
        <div class="row">
          <Button type="submit" busy={running}>
            실행
          </Button>
          <Button variant="secondary" disabled={!running || cancelling.value} onClick={cancel}>
            {cancelling.value ? "취소 중…" : "취소"}
          </Button>
          {held.value ? (
            <Button variant="secondary" onClick={() => lastText.value && void run.run(`확인, ${lastText.value}`)}>
              확인하고 다시 실행
            </Button>
          ) : null}
        </div>
      </form>
      {running ? <StatusLine text="작업 중…" /> : <StatusLine text={summary.value} />}
      <ErrorLine of={run} />
      <ErrorLine text={cancelError.value} />
      <section aria-labelledby="agent-steps">
        <h2 id="agent-steps">진행 단계</h2>
        {steps.value.length ? (
          <ol class="steps">
            {steps.value.map((s) => (
              <li key={s.seq} class={s.status === "failed" ? "is-failed" : undefined}>
                {stepText(s)}
              </li>
            ))}
          </ol>
        ) : (
          <p class="meta">아직 단계가 없습니다.</p>
        )}
      </section>
      <section aria-labelledby="agent-reply">
        <h2 id="agent-reply">답변</h2>
        <div class="reply">{reply.value}</div>
        {answered.value && !running ? <Rating answer={answered.value} rated={rated.value[answered.value.task]} rate={rate} /> : null}
      </section>
    </div>
  );
}
