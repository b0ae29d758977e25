// The drawing's sessions beside the agent's work: the draft as it is saved,
// named sessions to save, open and delete, and the recent ones of every drawing.
import { Button, confirm, EmptyState, ErrorLine, List, ListTitle, RefusalLine, rowText, StatusLine, TextField, when } from "../../components";
import { useChangesOnTheirWay, useCoreQuery, useRefusals } from "../../ipc/query";
import type { CadConnection } from "../../ipc/types";
import { platformLabel } from "../../state/cad";
import type { SoftwareSessionSummary } from "./drafts";
import { changesKey, recentQuery, touchKey, type AgentStore, type ChangeKind, type DrawingWork } from "./sessions";

export type Connections = { platform: string; connection: CadConnection }[];

const HELD_TEXT = "이 도면에 저장된 초안이 있고, 지금 화면에도 아직 저장하지 않은 내용이 있습니다. 어느 쪽으로 계속할지 골라 주세요.";
const CONFLICT_TEXT = "다른 창이나 프로그램이 이 도면의 초안을 먼저 저장해서 지금 내용을 저장하지 않았습니다.";
// Opening replaces the runs listed, and a run under way needs its own listed for its answer.
const RUN_OPEN_TEXT = "이 도면에서 실행 중인 작업이 끝나면 세션을 열 수 있습니다.";
const RUN_RELOAD_TEXT = "이 도면에서 실행 중인 작업이 끝나면 저장된 초안을 불러올 수 있습니다.";

/** The change of the drawing's sessions on its way ("" when none), from the cache, so a rebuilt panel shows it too. */
function usePendingKind(documentId: string): ChangeKind | "" {
  return (useChangesOnTheirWay(changesKey(documentId))[0]?.label ?? "") as ChangeKind | "";
}

/** The refused changes of the drawing's sessions, each until dismissed or a later one goes through. */
function Refusals({ documentId }: { documentId: string }) {
  const refused = [...useRefusals(changesKey(documentId)), ...useRefusals(touchKey(documentId))];
  return (
    <>
      {refused.map((r) => (
        <RefusalLine key={r.id} refusal={r} item={r.key[1] === "touch" ? r.label : undefined} />
      ))}
    </>
  );
}

function DraftState({ sessions, busy }: { sessions: DrawingWork; busy: ChangeKind | "" }) {
  const k = sessions.keeper;
  const status = k.status.value;
  const running = sessions.running();
  if (status === "held" || status === "conflict") {
    return (
      <div class="agent-session-choice" role="group" aria-label="초안 선택">
        <p>{status === "held" ? HELD_TEXT : CONFLICT_TEXT}</p>
        <ErrorLine text={k.error.value} />
        <p class="meta">{running ? RUN_RELOAD_TEXT : "저장된 초안을 불러오면 지금 화면의 내용은 사라집니다."}</p>
        <div class="row">
          <Button
            small
            variant="secondary"
            busy={busy === "reload"}
            disabled={(busy !== "" && busy !== "reload") || running}
            onClick={() => void sessions.reload()}
          >
            저장된 초안 불러오기
          </Button>
          <Button small busy={busy === "overwrite"} disabled={busy !== "" && busy !== "overwrite"} onClick={() => void sessions.overwrite()}>
            {status === "held" ? "지금 내용으로 계속" : "지금 내용으로 덮어쓰기"}
          </Button>
        </div>
      </div>
    );
  }
  if (status === "failed") {
    return (
      <div class="stack">
        <ErrorLine text={k.error.value} />
        <div class="row">
          <Button small variant="secondary" onClick={() => void k.retry()}>
            초안 다시 저장
          </Button>
        </div>
      </div>
    );
  }
  const line =
    status === "waiting"
      ? "초안 저장을 기다리는 중…"
      : status === "saving"
        ? "초안 저장 중…"
        : status === "saved"
          ? `초안 저장됨 · ${when(k.savedAt.value)}`
          : "작업하는 동안 초안이 자동으로 저장됩니다.";
  return <StatusLine text={line} />;
}

function SessionItem({
  s,
  current,
  detail,
  openable,
  onOpen,
  onDelete,
  busy,
}: {
  s: SoftwareSessionSummary;
  current: boolean;
  detail: string;
  openable: boolean;
  onOpen: () => void;
  onDelete?: () => void;
  busy: boolean;
}) {
  return (
    <div class="agent-session">
      <div class="agent-session-text">
        <ListTitle text={s.name} />
        <span class="meta">{detail}</span>
      </div>
      <div class="row agent-session-actions">
        {current ? <span class="badge badge-on">이어서 작업 중</span> : null}
        <Button small variant="secondary" aria-label={`${rowText(s.name)} 열기`} disabled={busy || !openable} onClick={onOpen}>
          열기
        </Button>
        {onDelete ? (
          <Button small variant="danger" aria-label={`${rowText(s.name)} 삭제`} disabled={busy} onClick={onDelete}>
            삭제
          </Button>
        ) : null}
      </div>
    </div>
  );
}

export function SessionsPanel({
  store,
  work: sessions,
  connections,
  select,
}: {
  store: AgentStore;
  work: DrawingWork;
  connections: Connections;
  select: (platform: string, clientId: string) => void;
}) {
  const d = sessions.drawing;
  const read = useCoreQuery(sessions.scopeQuery());
  const recentRead = useCoreQuery(recentQuery);
  const scope = read.data ?? null;
  const named = sessions.named.value;
  const change = usePendingKind(sessions.key);
  const busy = change !== "";
  const running = sessions.running();
  const name = sessions.sessionName;

  const onSave = (e: Event) => {
    e.preventDefault();
    if (name.value.trim()) void sessions.saveNamed(name.value);
  };
  const onDelete = (s: SoftwareSessionSummary) =>
    void sessions.deleteNamed(s, () =>
      confirm({
        title: "세션 삭제",
        message: `"${rowText(s.name)}" 세션을 삭제할까요? 삭제한 세션은 되돌릴 수 없습니다.`,
        confirmLabel: "삭제",
        danger: true,
      }),
    );
  const same = !!named && named.documentId === d?.documentId && named.name === name.value.trim();
  const recent = recentRead.data ?? [];

  return (
    <aside class="card stack agent-sessions" aria-labelledby="agent-sessions-title">
      <h2 id="agent-sessions-title">도면 세션</h2>
      {!d ? (
        <p class="meta">
          연결된 CAD 프로그램이 열린 도면을 알려 주면, 그 도면에서 한 작업이 초안으로 저장되고 다음에 도면을 열 때 이어서 할 수
          있습니다.
        </p>
      ) : (
        <>
          <div class="agent-drawing">
            <strong>{d.name ?? "이름 없는 도면"}</strong>
            {d.path ? <span class="meta">{d.path}</span> : null}
          </div>
          {read.isFetching && !busy ? <StatusLine text="도면의 세션을 여는 중…" /> : null}
          {scope ? <DraftState sessions={sessions} busy={change} /> : null}
          {scope && !scope.restorable ? (
            <p class="meta">이 도면은 파일 경로나 고유 번호를 알 수 없어, 다시 열 때 초안을 복원하지 않습니다.</p>
          ) : null}
        </>
      )}
      {d ? <ErrorLine failure={read} /> : null}
      {scope ? (
        <section class="stack" aria-labelledby="agent-named-title">
          <h3 id="agent-named-title">이 도면의 세션</h3>
          <form class="row agent-session-save" onSubmit={onSave} noValidate>
            <TextField label="세션 이름" maxLength={120} value={name.value} onValue={(v) => (name.value = v)} placeholder="예: 1층 벽체 정리" />
            <Button type="submit" small busy={change === "save"} disabled={!name.value.trim() || (busy && change !== "save")}>
              {same ? "세션에 저장" : "이름 붙여 저장"}
            </Button>
          </form>
          {sessions.namedConflict.value && named ? (
            <div class="agent-session-choice" role="group" aria-label="세션 선택">
              <p>다른 창이나 프로그램이 "{named.name}" 세션을 먼저 저장했습니다.</p>
              <div class="row">
                <Button
                  small
                  variant="secondary"
                  disabled={busy || running}
                  onClick={() => {
                    const s = scope.sessions.find((x) => x.id === named.id);
                    if (s) void sessions.openNamed(s, store.guard);
                  }}
                >
                  저장된 세션 열기
                </Button>
                <Button small disabled={busy} onClick={() => void sessions.saveNamed(name.value, true)}>
                  새 세션으로 저장
                </Button>
              </div>
            </div>
          ) : null}
          <Refusals documentId={sessions.key} />
          {running && (scope.sessions.length || sessions.namedConflict.value) ? <p class="meta">{RUN_OPEN_TEXT}</p> : null}
          {scope.sessions.length ? (
            <List
              items={scope.sessions}
              keyOf={(s) => s.id}
              label="이 도면의 세션"
              empty=""
              selected={named?.id ?? null}
              render={(s) => (
                <SessionItem
                  s={s}
                  current={named?.id === s.id}
                  detail={`${when(s.updatedAt)} 저장 · 수정 ${s.revision}회`}
                  openable={!running}
                  busy={busy}
                  onOpen={() => void sessions.openNamed(s, store.guard)}
                  onDelete={() => onDelete(s)}
                />
              )}
            />
          ) : (
            <p class="meta">아직 이름을 붙여 저장한 세션이 없습니다.</p>
          )}
        </section>
      ) : null}
      <section class="stack" aria-labelledby="agent-recent-title">
        <h3 id="agent-recent-title">최근 세션</h3>
        {recent.length ? (
          <List
            items={recent}
            keyOf={(s) => s.id}
            label="최근 세션"
            empty=""
            render={(s) => {
              const openable = store.openable(s, connections);
              const waits = openable && store.runningOn(s.projectId);
              const why = !openable ? " · 도면이 열려 있지 않음" : waits ? " · 실행 중인 작업이 끝나면 열 수 있음" : "";
              return (
                <SessionItem
                  s={s}
                  current={named?.id === s.id}
                  detail={`${rowText(s.documentName)} · ${platformLabel(s.platform)} · ${when(s.lastOpenedAt)}${why}`}
                  openable={openable && !waits}
                  busy={busy}
                  onOpen={() => void store.openNamed(s, connections, select)}
                />
              );
            }}
          />
        ) : (
          <EmptyState text="최근에 연 세션이 없습니다." />
        )}
        <ErrorLine failure={recentRead} />
      </section>
    </aside>
  );
}
