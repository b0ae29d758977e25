// Panels of the open project beside its version graph: "활동" (the latest
// activities), "게스트 링크", "질문하기" and "변경 요약". Each shows the core's
// refusal as it came. Each is shown for one project (the screen keys it);
// questions and summaries are kept with their project in the screen's store.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, SelectField, StatusLine, TextField, confirm, copyText, when } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { useWorkshareStore } from "./store";
import {
  answerText,
  diffPayload,
  readActivities,
  readGuestLink,
  readGuestLinks,
  versionChoices,
  type Activity,
  type GuestLink,
  type VersionChoice,
} from "./sharing";

export const ACTIVITY_LIMIT = 50;

function PanelHead({ title, onRefresh }: { title: string; onRefresh?: () => void }) {
  return (
    <div class="row panel-head">
      <h2 class="grow">{title}</h2>
      {onRefresh ? (
        <Button small variant="ghost" onClick={onRefresh}>
          새로 고침
        </Button>
      ) : null}
    </div>
  );
}

export function ActivityPanel({ projectId }: { projectId: string }) {
  const items = useSignal<Activity[] | null>(null);
  const load = useCommand(() => invoke<unknown>("workshare_activities", { projectId, limit: ACTIVITY_LIMIT }));
  const refresh = async () => {
    const got = await load.run();
    if (got !== undefined) items.value = readActivities(got);
  };
  useEffect(() => {
    items.value = null;
    void refresh();
  }, [projectId]);
  return (
    <section class="card sharing-panel" aria-label="활동">
      <PanelHead title="활동" onRefresh={() => void refresh()} />
      {load.running.value && items.value === null ? <StatusLine text="활동을 읽는 중…" /> : null}
      <ErrorLine of={load} />
      {items.value && !items.value.length ? <p class="meta">아직 활동이 없습니다.</p> : null}
      {items.value?.length ? (
        <ul class="share-list" aria-label="활동 목록">
          {items.value.map((a) => (
            <li key={a.key} class="share-row">
              <span class="share-text">
                <span>{a.text}</span>
                <span class="meta">{[a.actor, a.createdAt ? when(a.createdAt) : ""].filter(Boolean).join(" · ")}</span>
              </span>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

export function GuestLinksPanel({ projectId }: { projectId: string }) {
  const links = useSignal<GuestLink[] | null>(null);
  const notice = useSignal("");
  const load = useCommand(() => invoke<unknown>("workshare_guest_links", { projectId }));
  const op = useCommand((work: () => Promise<unknown>) => work().then((r) => r ?? true));
  const refresh = async () => {
    const got = await load.run();
    if (got !== undefined) links.value = readGuestLinks(got);
  };
  useEffect(() => {
    links.value = null;
    notice.value = "";
    void refresh();
  }, [projectId]);

  const copy = (url: string) =>
    void copyText(url).then(
      () => (notice.value = "링크를 복사했습니다."),
      (e) => (notice.value = String(e)),
    );
  const create = async () => {
    if (op.running.value) return;
    notice.value = "";
    const made = await op.run(() => invoke<unknown>("workshare_guest_link_create", { projectId }));
    if (made === undefined) return;
    const link = readGuestLink(made);
    notice.value = link?.url ? "게스트 링크를 만들었습니다. 복사해 전달하세요." : "게스트 링크를 만들었습니다.";
    await refresh();
  };
  const revoke = async (l: GuestLink) => {
    const yes = await confirm({
      title: "게스트 링크 회수",
      message: "이 게스트 링크를 회수할까요? 링크를 받은 사람은 더 이상 프로젝트를 볼 수 없습니다.",
      confirmLabel: "회수",
      danger: true,
    });
    if (!yes) return;
    notice.value = "";
    if ((await op.run(() => invoke("workshare_guest_link_revoke", { projectId, linkId: l.id }))) !== undefined) await refresh();
  };

  return (
    <section class="card sharing-panel" aria-label="게스트 링크">
      <PanelHead title="게스트 링크" onRefresh={() => void refresh()} />
      <div class="row">
        <Button busy={op.running.value} onClick={() => void create()}>
          게스트 링크 만들기
        </Button>
      </div>
      {load.running.value && links.value === null ? <StatusLine text="게스트 링크를 읽는 중…" /> : null}
      <ErrorLine of={load} />
      <ErrorLine of={op} />
      {notice.value ? <StatusLine text={notice.value} /> : null}
      {links.value && !links.value.length ? <p class="meta">게스트 링크가 없습니다.</p> : null}
      {links.value?.length ? (
        <ul class="share-list" aria-label="게스트 링크 목록">
          {links.value.map((l) => (
            <li key={l.id} class={`share-row${l.revoked ? " is-revoked" : ""}`}>
              <span class="share-text">
                <span class="link-text">{l.url || l.id}</span>
                <span class="meta">
                  {[
                    l.createdAt ? `${when(l.createdAt)} 생성` : "",
                    l.expiresAt ? `${when(l.expiresAt)} 만료` : "",
                    l.revoked ? "회수됨" : "",
                  ]
                    .filter(Boolean)
                    .join(" · ")}
                </span>
              </span>
              {l.url ? (
                <Button small variant="secondary" onClick={() => copy(l.url)} aria-label={`링크 복사: ${l.url}`}>
                  링크 복사
                </Button>
              ) : null}
              {l.revoked ? null : (
                <Button small variant="danger" disabled={op.running.value} onClick={() => void revoke(l)} aria-label={`회수: ${l.url || l.id}`}>
                  회수
                </Button>
              )}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

/**
 * A question runs on when another project is opened; its answer joins that
 * project's list, and the question typed stays with the project.
 */
export function QuestionPanel({ projectId }: { projectId: string }) {
  const store = useWorkshareStore();
  const question = store.typed.of(projectId).question;
  const ask = store.asks.of(projectId);
  const asked = store.asked.of(projectId);
  const send = async (e: Event) => {
    e.preventDefault();
    const q = question.value;
    const answer = await ask.run(q);
    if (answer === undefined) return;
    asked.value = [{ question: q.trim(), answer: answerText(answer) }, ...asked.value];
    if (question.value === q) question.value = "";
  };
  return (
    <section class="card sharing-panel" aria-label="질문하기">
      <PanelHead title="질문하기" />
      <form class="stack" onSubmit={send} noValidate>
        <TextField
          label="프로젝트에 대한 질문"
          multiline
          rows={3}
          maxLength={500}
          hint="500자까지 쓸 수 있습니다."
          value={question.value}
          onValue={(v) => (question.value = v)}
        />
        <div class="row">
          <Button type="submit" busy={ask.running.value}>
            질문하기
          </Button>
        </div>
      </form>
      {ask.running.value ? <StatusLine text="답을 기다리는 중…" /> : null}
      <ErrorLine of={ask} />
      {asked.value.length ? (
        <ul class="share-list qa-list" aria-label="질문과 답">
          {asked.value.map((qa, i) => (
            <li key={asked.value.length - i} class="qa">
              <p class="qa-question">{qa.question}</p>
              <p class="qa-answer">{qa.answer}</p>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

export function DiffSummaryPanel({ projectId }: { projectId: string }) {
  const versions = useSignal<VersionChoice[] | null>(null);
  const from = useSignal("");
  const to = useSignal("");
  const store = useWorkshareStore();
  // Kept with the project: a summary asked for runs on while another project is open.
  const summary = store.summary.of(projectId);
  const summarize = store.summaries.of(projectId);
  const load = useCommand(() => invoke<unknown>("workshare_graph", { projectId }));
  useEffect(() => {
    versions.value = null;
    void load.run().then((doc) => {
      if (doc === undefined) return;
      const list = versionChoices(doc);
      versions.value = list;
      // The newest against the one before it.
      to.value = list[0]?.id ?? "";
      from.value = list[1]?.id ?? list[0]?.id ?? "";
    });
  }, [projectId]);

  const list = versions.value ?? [];
  const a = list.find((v) => v.id === from.value);
  const b = list.find((v) => v.id === to.value);
  const same = !!a && a === b;
  const send = async (e: Event) => {
    e.preventDefault();
    if (!a || !b || same) return;
    const answer = await summarize.run(diffPayload(a, b));
    if (answer !== undefined) summary.value = { from: a.title, to: b.title, text: answerText(answer) };
  };
  const options = list.map((v) => ({ value: v.id, label: v.label }));
  return (
    <section class="card sharing-panel" aria-label="변경 요약">
      <PanelHead title="변경 요약" />
      {load.running.value && versions.value === null ? <StatusLine text="버전을 읽는 중…" /> : null}
      <ErrorLine of={load} />
      {versions.value && list.length < 2 ? <p class="meta">비교하려면 버전이 두 개 이상 있어야 합니다.</p> : null}
      {list.length >= 2 ? (
        <form class="row wrap diff-form" onSubmit={send} noValidate>
          <SelectField label="기준 버전" value={from.value} options={options} onValue={(v) => (from.value = v)} />
          <SelectField label="비교 버전" value={to.value} options={options} onValue={(v) => (to.value = v)} />
          <Button type="submit" busy={summarize.running.value} disabled={same}>
            변경 요약
          </Button>
        </form>
      ) : null}
      {same ? <p class="meta">서로 다른 두 버전을 고르세요.</p> : null}
      {summarize.running.value ? <StatusLine text="요약을 만드는 중…" /> : null}
      <ErrorLine of={summarize} />
      {summary.value ? (
        <div class="summary-box" aria-label="요약 결과" role="region">
          <p class="meta">
            {summary.value.from} → {summary.value.to}
          </p>
          <p class="summary-text">{summary.value.text}</p>
        </div>
      ) : null}
    </section>
  );
}
