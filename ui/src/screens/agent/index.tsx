// Requests to the CAD agent: each run's steps as they come, its reply, and a
// cancel while it runs. The work is kept per drawing (sessions.ts): a run
// belongs to the drawing it started on, whatever the screen shows meanwhile.
import { useEffect, useMemo, useRef } from "preact/hooks";
import {
  Button,
  ConnectionSelect,
  ErrorLine,
  SelectField,
  StatusLine,
  TextField,
  UnsavedScope,
  confirm,
  guardUnsaved,
  useCadChoice,
  useUnsaved,
  when,
} from "../../components";
import { useChange } from "../../ipc/query";
import { PLATFORMS, firstConnected, useCadStatus } from "../../state/cad";
import "./agent.css";
import { CanvasPanel } from "./CanvasPanel";
import { SessionsPanel, type Connections } from "./SessionsPanel";
import type { RunRecord } from "./history";
import { AgentStore, agentStore, drawingOf, type DrawingWork } from "./sessions";
import { stepText } from "./text";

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
  // One rating of a run, marked on the run it rates whatever the screen shows
  // when it is sent; also one sent before the card was drawn again shows.
  const rate = useChange({
    item: ["agent", "rate", answer.task],
    run: (rating: "up" | "down", core) => core.invoke("feedback_submit", { taskId: answer.task, rating, source: "agent", platform: answer.platform }),
    onSuccess: (_, rating) => onRated(rating),
  });
  const busy = rate.isPending;
  const button = (rating: "up" | "down", label: string) => (
    <Button
      small
      variant={rated === rating ? "primary" : "secondary"}
      aria-label={label}
      aria-pressed={rated === rating}
      disabled={busy || rated !== undefined}
      onClick={() => rate.mutate(rating)}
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
      <ErrorLine failure={rate} />
    </>
  );
}

export default function AgentScreen() {
  return <AgentWork store={agentStore()} />;
}

/** The screen over a store of drawings' work (the page's one, or a test's own). */
export function AgentWork({ store }: { store: AgentStore }) {
  store.start();
  // The drawing shown stays chosen while its plug-in is away, until the user moves on.
  const choice = useCadChoice("autocad", (p, c) => {
    const d = store.current.peek().drawing;
    return d !== null && d.platform === p && d.clientId === c;
  });
  const { platform, client, connections } = choice;
  const cad = useCadStatus();
  const all = cad.status;
  const shown = store.current.value.drawing;
  const own = connections.find((c) => c.clientId === client.value);
  // The shown drawing's plug-in went away: the screen stays on it and says so.
  const away = !own && shown !== null && shown.platform === platform.value && shown.clientId === client.value;
  const connection = own ?? (away ? null : (connections[0] ?? null));
  const drawing = drawingOf(platform.value, connection);
  useEffect(() => {
    if (!away) void store.show(drawing, connection);
  }, [drawing?.documentId, drawing?.clientId, away]);
  // Connected again: the same drawing, through a new connection of its program.
  useEffect(() => {
    const back = away && shown ? connections.find((c) => drawingOf(platform.value, c)?.documentId === shown.documentId) : undefined;
    if (back) client.value = back.clientId;
  }, [all, away]);
  // What the user can move on to from a dropped drawing: the program's other plug-in, or another program's.
  const next = connections.length ? platform.value : firstConnected(all);
  const moveOn =
    away && next
      ? () => {
          platform.value = next;
          client.value = all[next]?.connections[0]?.clientId ?? "";
        }
      : undefined;
  // What waits is saved when the screen goes, rather than after the delay.
  useEffect(() => () => void store.flushAll(), [store]);
  // Opening a named session over work no named session holds goes through the
  // one guard; its own area, since a draft keeps the work across screens and sign-outs.
  const area = useMemo(() => new UnsavedScope(), []);
  const asking = useRef<DrawingWork | null>(null);
  useUnsaved(() => (asking.current ?? store.current.value).holdsUnnamedWork(), area);
  store.guard = async (w, go) => {
    asking.current = w;
    try {
      return await guardUnsaved(go, area);
    } finally {
      asking.current = null;
    }
  };

  const work = store.current.value;
  const form = work.form;

  const onSubmit = (e: Event) => {
    e.preventDefault();
    // The drawing away, a run would go to whatever the program has open now.
    if (away || work.running() || !form.validate()) return;
    void work.start(form.values().request.trim(), target());
  };
  // A drawing's own connection; one alone needs no id.
  const target = () => ({ platform: platform.value, clientId: connections.length > 1 ? client.value || null : null });

  const clearRuns = async () => {
    const ok = await confirm({
      title: "실행 기록 지우기",
      message: "이 도면의 실행 기록을 모두 지울까요? 이름을 붙여 저장한 세션에는 남아 있습니다.",
      confirmLabel: "지우기",
      danger: true,
    });
    if (ok) work.clearRuns();
  };

  const options = PLATFORMS.map(([v, label]) => ({ value: v, label: all[v]?.connected ? `${label} (연결됨)` : label }));
  // The work's runs under way, its own and any it took over with the work typed before the drawing was known.
  const tasks = work.tasks();
  const running = tasks.length > 0;
  const cancelling = running && tasks.every((t) => store.cancelling.value.has(t));
  const list = work.runs.value;
  const last = list[list.length - 1];
  const summed = list.filter((r) => r.summarised).length;
  const dropped = work.dropped.value;
  // Runs of drawings not shown go on; their answers stay theirs.
  const elsewhere = [...new Set(store.underway.value.filter((w) => w !== work).map((w) => w.drawing?.name ?? "이름 없는 도면"))];
  // What the next run carries of the drawing's canvas, said before it is sent.
  const plan = work.drawing ? work.canvas.plan() : null;
  // A program that groups by category sends the buckets picked, no layers.
  const buckets = work.canvas.rows.value?.kind === "buckets";
  const everyConnection: Connections = PLATFORMS.flatMap(([p]) => (all[p]?.connections ?? []).map((c) => ({ platform: p, connection: c })));
  return (
    <div class="agent-columns">
      <div class="stack">
        <form class="form" onSubmit={onSubmit} noValidate>
          <SelectField label="CAD 프로그램" value={platform.value} onValue={(v) => (platform.value = v)} options={options} />
          <ConnectionSelect choice={choice} />
          <TextField label="요청" multiline rows={4} placeholder={buckets ? "예: 문만 보여 줘" : "예: 레이어 목록을 알려 줘"} {...form.bind("request")} />
          <div class="row">
            <Button type="submit" busy={running} disabled={away} title={away ? "도면의 연결이 끊겨 실행할 수 없습니다" : undefined}>
              실행
            </Button>
            <Button variant="secondary" disabled={!running || cancelling} onClick={() => void work.cancel()}>
              {cancelling ? "취소 중…" : "취소"}
            </Button>
            {!running && last?.notice === "confirmRequired" ? (
              <Button variant="secondary" onClick={() => void work.start(`확인, ${last.text}`, target())}>
                확인하고 다시 실행
              </Button>
            ) : null}
          </div>
        </form>
        {plan ? (
          <p class="meta agent-canvas-sent">
            {`실행할 때 함께 보내는 캔버스: ${buckets ? "" : `레이어 ${plan.context.layers.length.toLocaleString("ko-KR")}개 · `}카드 ${plan.context.components.length.toLocaleString("ko-KR")}개 · ${buckets ? "선택한 버킷" : "선택"} ${(plan.context.selectedLayerNames.length + plan.context.selectedBucketTargets.length).toLocaleString("ko-KR")}개${plan.notes.length ? ` (${plan.notes.length}가지 제한은 캔버스 패널에 적혀 있습니다)` : ""}`}
          </p>
        ) : null}
        {running ? <StatusLine text="작업 중…" /> : null}
        {elsewhere.length ? (
          <StatusLine text={`${elsewhere.join(", ")}에서 실행 중인 작업이 있습니다. 답은 그 도면의 실행 기록에 남습니다.`} />
        ) : null}
        {work.cancelNote.value ? <StatusLine text={work.cancelNote.value} /> : null}
        <ErrorLine text={work.cancelError.value} />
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
          {dropped ? <p class="meta">{`가장 오래된 실행 ${dropped}개는 초안 크기 제한(4 MiB) 때문에 기록에서 지웠습니다.`}</p> : null}
          {list.length ? (
            <ol class="agent-runs">
              {[...list].reverse().map((r) => (
                <RunView key={r.task} r={r} work={work} onRated={(v) => work.update(r.task, (x) => ({ ...x, rated: v }))} />
              ))}
            </ol>
          ) : (
            <p class="meta">아직 실행한 요청이 없습니다.</p>
          )}
        </section>
      </div>
      <div class="stack agent-side">
        <CanvasPanel work={work} connected={connection !== null} dropped={away} moveOn={moveOn} />
        <SessionsPanel
          store={store}
          work={work}
          connections={everyConnection}
          select={(p, c) => {
            platform.value = p;
            client.value = c;
          }}
        />
      </div>
    </div>
  );
}

/** One run: the request, its steps, and the reply or what went wrong. */
function RunView({ r, work, onRated }: { r: RunRecord; work: DrawingWork; onRated: (v: "up" | "down") => void }) {
  // Its canvas action can be put back while it is the cards' newest change.
  const last = work.canvas.lastStep();
  const undoable = r.canvas && last?.task === r.task;
  return (
    <li class={`card stack agent-run${r.status === "failed" ? " is-failed" : r.status === "unknown" ? " is-unknown" : ""}`}>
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
              <li key={s.seq} class={s.status === "failed" ? "is-failed" : undefined} title={s.tool ?? undefined}>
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
      {r.canvas ? (
        <div class="row agent-run-canvas">
          <span class="badge">{r.canvasUndone ? `${r.canvas} · 되돌림` : r.canvas}</span>
          {undoable ? (
            <Button small variant="ghost" onClick={() => work.undoCanvas()}>
              되돌리기
            </Button>
          ) : null}
        </div>
      ) : null}
      <ErrorLine text={r.canvasError} />
      {r.summary ? <p class="meta">{r.summary}</p> : null}
      <ErrorLine text={r.error} />
      {r.status === "done" && r.reply ? <Rating answer={{ task: r.task, platform: r.platform }} rated={r.rated ?? undefined} onRated={onRated} /> : null}
    </li>
  );
}
