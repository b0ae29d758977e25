// Panels of the open project beside its version graph: "활동" (the latest
// activities), "게스트 링크", "질문하기" and "변경 요약". Each shows the core's
// refusal as it came. Each is shown for one project (the screen keys it);
// questions and summaries run on in the cache under their project's key, and
// their answers are kept with the project in the screen's store.
import { useSignal } from "@preact/signals";
import { Button, confirm, copyText, ErrorLine, List, RefusalLine, SelectField, StatusLine, TextField, when } from "../../components";
import { invalidate, readCommand, runChange, useChange, useChangesOnTheirWay, useCoreQuery, useLastChange, useRefusals } from "../../ipc/query";
import { graphQuery } from "./graphdata";
import { KEPT, changeKeys, localTimeZone, projectKeys, useWorkshareStore } from "./store";
import {
  answerText,
  diffPayload,
  readActivities,
  readGuestLink,
  readGuestLinks,
  versionChoices,
  type GuestLink,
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
  const key = projectKeys.activities(projectId);
  const load = useCoreQuery({
    queryKey: key,
    queryFn: readCommand<unknown>("workshare_activities", { projectId, limit: ACTIVITY_LIMIT }),
    select: readActivities,
  });
  const items = load.data ?? null;
  return (
    <section class="card sharing-panel" aria-label="활동">
      <PanelHead title="활동" onRefresh={() => void invalidate(key)} />
      {load.isFetching && items === null ? <StatusLine text="활동을 읽는 중…" /> : null}
      <ErrorLine failure={load} />
      {items && !items.length ? <p class="meta">아직 활동이 없습니다.</p> : null}
      {items?.length ? (
        <List
          bare
          gap={0}
          class="share-list"
          label="활동 목록"
          empty=""
          items={items}
          keyOf={(a) => String(a.key)}
          rowClass={() => "share-row"}
          render={(a) => (
            <>
              <span class="share-text">
                <span>{a.text}</span>
                <span class="meta">{[a.actor, a.createdAt ? when(a.createdAt) : ""].filter(Boolean).join(" · ")}</span>
              </span>
            </>
          )}
        />
      ) : null}
    </section>
  );
}

export function GuestLinksPanel({ projectId }: { projectId: string }) {
  const key = projectKeys.guestLinks(projectId);
  const load = useCoreQuery({ queryKey: key, queryFn: readCommand<unknown>("workshare_guest_links", { projectId }), select: readGuestLinks });
  const links = load.data ?? null;
  const notice = useSignal("");
  // A link being made is found by its key when the panel is shown again: one at a time.
  const making = useChange({
    item: changeKeys.guestLink(projectId, "create"),
    run: (_: void, core) => core.invoke<unknown>("workshare_guest_link_create", { projectId }),
    invalidates: () => [key],
  });
  // Each link's revoke its own: a refused one stays with its link.
  const revoking = useChangesOnTheirWay(changeKeys.guestLink(projectId, "revoke"));
  const refused = useRefusals(changeKeys.guestLink(projectId, "revoke"));

  const copy = (url: string) =>
    void copyText(url).then(
      () => (notice.value = "링크를 복사했습니다."),
      (e) => (notice.value = String(e)),
    );
  const create = async () => {
    notice.value = "";
    const made = await making.mutateAsync().catch(() => undefined);
    if (made === undefined) return;
    const link = readGuestLink(made);
    notice.value = link?.url ? "게스트 링크를 만들었습니다. 복사해 전달하세요." : "게스트 링크를 만들었습니다.";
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
    void runChange(
      {
        item: [...changeKeys.guestLink(projectId, "revoke"), l.id],
        run: (_: void, core) => core.invoke<unknown>("workshare_guest_link_revoke", { projectId, linkId: l.id }),
        invalidates: () => [key],
      },
      undefined,
    ).catch(() => undefined);
  };
  const linkOf = (k: readonly unknown[]) => {
    const l = links?.find((x) => x.id === k[k.length - 1]);
    return l ? l.url || l.id : undefined;
  };

  return (
    <section class="card sharing-panel" aria-label="게스트 링크">
      <PanelHead title="게스트 링크" onRefresh={() => void invalidate(key)} />
      <div class="row">
        <Button busy={making.isPending} onClick={() => void create()}>
          게스트 링크 만들기
        </Button>
      </div>
      {load.isFetching && links === null ? <StatusLine text="게스트 링크를 읽는 중…" /> : null}
      <ErrorLine failure={load} />
      <ErrorLine failure={making} />
      {refused.map((r) => (
        <RefusalLine key={r.id} refusal={r} item={linkOf(r.key)} />
      ))}
      {notice.value ? <StatusLine text={notice.value} /> : null}
      {links && !links.length ? <p class="meta">게스트 링크가 없습니다.</p> : null}
      {links?.length ? (
        <List
          bare
          gap={0}
          class="share-list"
          label="게스트 링크 목록"
          empty=""
          items={links}
          keyOf={(l) => String(l.id)}
          rowClass={(l) => `share-row${l.revoked ? " is-revoked" : ""}`}
          render={(l) => (
            <>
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
                <Button
                  small
                  variant="danger"
                  busy={revoking.some((r) => r.key[r.key.length - 1] === l.id)}
                  onClick={() => void revoke(l)}
                  aria-label={`회수: ${l.url || l.id}`}
                >
                  회수
                </Button>
              )}
            </>
          )}
        />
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
  const asked = store.asked.of(projectId);
  const ask = useLastChange(changeKeys.ask(projectId));
  const send = (e: Event) => {
    e.preventDefault();
    const q = question.value;
    // One question at a time: a press while one is on its way asks nothing.
    void runChange(
      {
        item: changeKeys.ask(projectId),
        gcTime: KEPT,
        run: (_: void, core) => core.invoke<unknown>("workshare_project_ask", { projectId, question: q, timezone: localTimeZone() }),
      },
      undefined,
    ).then(
      (answer) => {
        asked.value = [{ question: q.trim(), answer: answerText(answer) }, ...asked.value];
        // Only what was sent is cleared: the field may hold newer text by now.
        if (question.value === q) question.value = "";
      },
      () => undefined,
    );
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
          <Button type="submit" busy={ask.isPending}>
            질문하기
          </Button>
        </div>
      </form>
      {ask.isPending ? <StatusLine text="답을 기다리는 중…" /> : null}
      <ErrorLine failure={ask} />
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
  // The graph's own reading: one definition under its key, moves on their way included.
  const load = useCoreQuery({ ...graphQuery(projectId), select: versionChoices });
  const versions = load.data ?? null;
  // The user's choices; until then (or once a chosen version is gone) the
  // newest against the one before it.
  const from = useSignal("");
  const to = useSignal("");
  const store = useWorkshareStore();
  // Kept with the project: a summary asked for runs on while another project is open.
  const summary = store.summary.of(projectId);
  const summarize = useLastChange(changeKeys.summary(projectId));

  const list = versions ?? [];
  const b = list.find((v) => v.id === to.value) ?? list[0];
  const a = list.find((v) => v.id === from.value) ?? list[1] ?? list[0];
  const same = !!a && a === b;
  const send = (e: Event) => {
    e.preventDefault();
    if (!a || !b || same) return;
    const [older, newer] = [a, b];
    // One summary at a time: a press while one is on its way asks nothing.
    void runChange(
      {
        item: changeKeys.summary(projectId),
        gcTime: KEPT,
        run: (_: void, core) => core.invoke<unknown>("workshare_diff_summary", { projectId, payload: diffPayload(older, newer) }),
      },
      undefined,
    ).then(
      (answer) => void (summary.value = { from: older.title, to: newer.title, text: answerText(answer) }),
      () => undefined,
    );
  };
  const options = list.map((v) => ({ value: v.id, label: v.label }));
  return (
    <section class="card sharing-panel" aria-label="변경 요약">
      <PanelHead title="변경 요약" />
      {load.isFetching && versions === null ? <StatusLine text="버전을 읽는 중…" /> : null}
      <ErrorLine failure={load} />
      {versions && list.length < 2 ? <p class="meta">비교하려면 버전이 두 개 이상 있어야 합니다.</p> : null}
      {list.length >= 2 ? (
        <form class="row wrap diff-form" onSubmit={send} noValidate>
          <SelectField label="기준 버전" value={a?.id ?? ""} options={options} onValue={(v) => (from.value = v)} />
          <SelectField label="비교 버전" value={b?.id ?? ""} options={options} onValue={(v) => (to.value = v)} />
          <Button type="submit" busy={summarize.isPending} disabled={same}>
            변경 요약
          </Button>
        </form>
      ) : null}
      {same ? <p class="meta">서로 다른 두 버전을 고르세요.</p> : null}
      {summarize.isPending ? <StatusLine text="요약을 만드는 중…" /> : null}
      <ErrorLine failure={summarize} />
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
