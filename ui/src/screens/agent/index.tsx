// Requests to the CAD agent: each run's steps as they come, its reply, and a
// cancel while it runs; the work is kept per drawing beside it.
import { useSignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { Button, ConnectionSelect, ErrorLine, SelectField, StatusLine, TextField, confirm, rules, useCadChoice, useForm, when } from "../../components";
import { errorText, invoke, notify, useEvent } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { PLATFORMS, cadStatus, startCad } from "../../state/cad";
import "./agent.css";
import { SessionsPanel, type Connections } from "./SessionsPanel";
import { fitHistory } from "./history";
import { DrawingSessions, drawingOf, type RunRecord, type Work, type WorkPayload } from "./sessions";
import { NOTICES, failureText, stepText, type Step } from "./text";

interface RunResult {
  task: string;
  reply: string;
  canvasActions: unknown[];
  cancelled: boolean;
  notice: string | null;
  usage: { modelCalls: number; toolCalls: number; iterations: number; creditsCharged: number };
}

/** A thumb drawn the same everywhere (the window may have no emoji font); down is up turned over. */
function Thumb({ down }: { down?: boolean }) {
  return (
    <svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linejoin="round" aria-hidden="true" style={down ? { transform: "rotate(180deg)" } : undefined}>
      <path d="M7 10v11H3V10h4zM7 10l4-8c1.7 0 3 1.3 3 3v4h5.5a2 2 0 0 1 2 2.3l-1.4 8A2 2 0 0 1 18.1 21H7" />
    </svg>
  );
}

/** 👍/👎 under a finished answer; the sent one stays marked. */
function Rating({ answer, rated, onRated }: { answer: { task: string; platform: string }; rated?: "up" | "down"; onRated: (r: "up" | "down") => void }) {
  const rate = useCommand(async (task: string, platform: string, rating: "up" | "down") => {
    await invoke("feedback_submit", { taskId: task, rating, source: "agent", platform });
    onRated(rating);
  });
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
  const choice = useCadChoice();
  const { platform, client, connections } = choice;
  const task = useSignal<string | null>(null);
  /** Every run of this work, oldest first. */
  const runs = useSignal<RunRecord[]>([]);
  /** The oldest runs left out of the history for the draft's size. */
  const dropped = useSignal(0);
  const cancelling = useSignal(false);
  const cancelError = useSignal("");
  const form = useForm({ request: { rules: [rules.required("요청을 입력해 주세요.")] } });

  const all = cadStatus.value;
  const connection = connections.find((c) => c.clientId === client.value) ?? connections[0];
  const drawing = drawingOf(platform.value, connection);

  const sessions = useMemo(
    () =>
      new DrawingSessions({
        snapshot: (): WorkPayload => {
          const c = cadStatus.value[platform.value]?.connections?.find((x) => x.clientId === client.value);
          const d = drawingOf(platform.value, c);
          const kept = fitHistory(runs.value);
          return {
            schemaVersion: 1,
            request: form.fields.request.value.value,
            runs: kept.runs,
            droppedRuns: dropped.value + kept.dropped,
            namedSessionId: sessions.named.value?.id ?? null,
            platform: platform.value,
            clientId: c?.clientId ?? null,
            drawingContext: { documentName: d?.name ?? null, documentPath: d?.path ?? null },
          };
        },
        restore: (w: Work | null) => {
          form.reset();
          form.fields.request.value.value = w?.request ?? "";
          runs.value = w?.runs ?? [];
          dropped.value = w?.droppedRuns ?? 0;
        },
        select: (p, c) => {
          platform.value = p;
          client.value = c;
        },
      }),
    [],
  );
  useEffect(() => {
    void sessions.loadRecent();
    // A change still waiting is saved when the screen goes (signing out closes it).
    return () => void sessions.keeper.flush();
  }, []);
  useEffect(() => void sessions.open(drawing), [drawing?.documentId]);
  // The history shown is the one the draft keeps.
  useEffect(() => {
    const kept = fitHistory(runs.value);
    if (kept.runs === runs.value) return;
    runs.value = kept.runs;
    dropped.value += kept.dropped;
  }, [runs.value]);
  // The draft follows the request text, the runs and the chosen program.
  const request = form.fields.request.value.value;
  useEffect(() => sessions.changed(), [request, runs.value, dropped.value, platform.value, client.value]);

  const update = (id: string, f: (r: RunRecord) => RunRecord) => {
    runs.value = runs.value.map((r) => (r.task === id ? f(r) : r));
  };
  // A step can reach the page after its run's answer (they come on separate
  // paths), so it goes to its run whether or not that run is still going.
  useEvent<Step>("software-agent:step", (s) => update(s.task, (r) => (r.summarised ? r : { ...r, steps: [...r.steps, s] })));

  const run = useCommand(async (text: string) => {
    const id = crypto.randomUUID();
    const p = platform.value;
    task.value = id;
    runs.value = [
      ...runs.value,
      { task: id, text, platform: p, at: new Date().toISOString(), status: "running", steps: [], reply: "", summary: "", error: "", notice: null, rated: null },
    ];
    cancelling.value = false;
    cancelError.value = "";
    try {
      const r = await invoke<RunResult>("software_agent_run", {
        input: {
          taskId: id,
          text,
          platform: p,
          clientId: connections.length > 1 ? client.value || null : null,
          locale: "ko",
        },
      });
      if (r.cancelled) {
        update(id, (x) => ({ ...x, status: "cancelled", summary: "작업을 취소했습니다." }));
      } else {
        const u = r.usage;
        const notice = r.notice ? NOTICES[r.notice] ?? r.notice : "";
        const summary = `${notice ? `${notice} · ` : ""}모델 호출 ${u.modelCalls} · CAD 도구 ${u.toolCalls} · 크레딧 ${u.creditsCharged}`;
        update(id, (x) => ({ ...x, task: r.task || id, status: "done", reply: r.reply, summary, notice: r.notice }));
      }
      if (document.hidden) void notify("VELQOR Studio", "에이전트 작업이 끝났습니다.").catch(() => undefined);
      return r;
    } catch (e) {
      const message = failureText(errorText(e));
      update(id, (x) => ({ ...x, status: "failed", error: message }));
      throw message;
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

  const clearRuns = async () => {
    const ok = await confirm({
      title: "실행 기록 지우기",
      message: "이 도면의 실행 기록을 모두 지울까요? 이름을 붙여 저장한 세션에는 남아 있습니다.",
      confirmLabel: "지우기",
      danger: true,
    });
    if (ok) {
      runs.value = [];
      dropped.value = 0;
    }
  };

  const options = PLATFORMS.map(([v, label]) => ({ value: v, label: all[v]?.connected ? `${label} (연결됨)` : label }));
  const running = run.running.value;
  const list = runs.value;
  const last = list[list.length - 1];
  const summed = list.filter((r) => r.summarised).length;
  const everyConnection: Connections = PLATFORMS.flatMap(([p]) => (all[p]?.connections ?? []).map((c) => ({ platform: p, connection: c })));
  return (
    <div class="agent-columns">
      <div class="stack">
        <form class="form" onSubmit={onSubmit} noValidate>
          <SelectField label="CAD 프로그램" value={platform.value} onValue={(v) => (platform.value = v)} options={options} />
          <ConnectionSelect choice={choice} />
          <TextField label="요청" multiline rows={4} placeholder="예: 레이어 목록을 알려 줘" {...form.bind("request")} />
          <div class="row">
            <Button type="submit" busy={running}>
              실행
            </Button>
            <Button variant="secondary" disabled={!running || cancelling.value} onClick={cancel}>
              {cancelling.value ? "취소 중…" : "취소"}
            </Button>
            {!running && last?.notice === "confirmRequired" ? (
              <Button variant="secondary" onClick={() => void run.run(`확인, ${last.text}`)}>
                확인하고 다시 실행
              </Button>
            ) : null}
          </div>
        </form>
        {running ? <StatusLine text="작업 중…" /> : null}
        <ErrorLine text={cancelError.value} />
        <section class="stack" aria-labelledby="agent-runs">
          <div class="toolbar">
            <h2 id="agent-runs" class="grow">
              실행 기록
            </h2>
            {list.length && !running ? (
              <Button small variant="ghost" onClick={() => void clearRuns()}>
                기록 지우기
              </Button>
            ) : null}
          </div>
          {summed ? <p class="meta">{`오래된 실행 ${summed}개는 초안 크기 제한(4 MiB) 때문에 단계를 빼고 답변 앞부분만 남겼습니다.`}</p> : null}
          {dropped.value ? <p class="meta">{`가장 오래된 실행 ${dropped.value}개는 초안 크기 제한(4 MiB) 때문에 기록에서 지웠습니다.`}</p> : null}
          {list.length ? (
            <ol class="agent-runs">
              {[...list].reverse().map((r) => (
                <RunView key={r.task} r={r} onRated={(v) => update(r.task, (x) => ({ ...x, rated: v }))} />
              ))}
            </ol>
          ) : (
            <p class="meta">아직 실행한 요청이 없습니다.</p>
          )}
        </section>
      </div>
      <SessionsPanel sessions={sessions} connections={everyConnection} />
    </div>
  );
}

/** One run: the request, its steps, and the reply or what went wrong. */
function RunView({ r, onRated }: { r: RunRecord; onRated: (v: "up" | "down") => void }) {
  return (
    <li class={`card stack agent-run${r.status === "failed" ? " is-failed" : ""}`}>
      <div class="agent-run-head">
        <p class="agent-run-request">{r.text}</p>
        <span class="meta">{when(r.at)}</span>
      </div>
      <section aria-label="진행 단계">
        {r.summarised ? (
          <p class="meta">초안 크기 때문에 단계는 남기지 않았습니다.</p>
        ) : r.steps.length ? (
          <ol class="steps">
            {r.steps.map((s) => (
              <li key={s.seq} class={s.status === "failed" ? "is-failed" : undefined}>
                {stepText(s)}
              </li>
            ))}
          </ol>
        ) : (
          <p class="meta">{r.status === "running" ? "단계를 기다리는 중…" : "단계가 없습니다."}</p>
        )}
      </section>
      {r.reply ? (
        <section aria-label="답변">
          <div class="reply">{r.reply}</div>
        </section>
      ) : null}
      {r.summary ? <p class="meta">{r.summary}</p> : null}
      <ErrorLine text={r.error} />
      {r.status === "done" && r.reply ? <Rating answer={{ task: r.task, platform: r.platform }} rated={r.rated ?? undefined} onRated={onRated} /> : null}
    </li>
  );
}
