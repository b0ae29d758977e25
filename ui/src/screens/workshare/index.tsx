// Workshare: the user's cloud projects. Create, rename, delete and leave a
// project, see a project's storage quota and empty the trash; the list is
// fetched again after every change. An open project shows its version graph
// or one of its sharing panels; the bell and the invitation token are the
// user's own, whichever project is open. The open project's panels are keyed
// by it, and what must outlive them is kept by project in the screen's store;
// what is typed there is asked about before a switch, a tab or a new or
// opened project drops it. The open project changes by the user's hand only:
// an answer refreshes the list, and opens what it made only while the user
// still looks at what was open when asking.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import {
  Button,
  ErrorLine,
  Image,
  List,
  ProgressBar,
  Segmented,
  StatusLine,
  TextField,
  UnsavedArea,
  confirm,
  guardUnsaved,
  rules,
  useForm,
  useUnsaved,
  useUnsavedArea,
  when,
} from "../../components";
import { invoke } from "../../ipc";
import { useCommand, whenIdle } from "../../ipc/command";
import { useSelection, type Shown } from "../../state/selection";
import { openOn, takeOpenRequest } from "../../state/nav";
import { GraphView } from "./GraphView";
import { InvitationAccept, MembersPanel } from "./MembersPanel";
import { NotificationBell } from "./NotificationBell";
import { ActivityPanel, DiffSummaryPanel, GuestLinksPanel, QuestionPanel } from "./SharingPanels";
import { readProject, readProjects, readQuota, type Project } from "./projects";
import { RealtimeBadge, useRealtime } from "./realtime";
import { WorkshareStoreProvider, workshareStore } from "./store";
import "./workshare.css";

const TABS = [
  ["graph", "버전 그래프"],
  ["members", "멤버"],
  ["links", "게스트 링크"],
  ["activity", "활동"],
  ["ask", "질문하기"],
  ["summary", "변경 요약"],
] as const;
type Tab = (typeof TABS)[number][0];

const NAME_RULES = [rules.required("이름을 입력해 주세요."), rules.maxLength(160, "160자 이하로 입력해 주세요.")];

export default function WorkshareScreen() {
  const projects = useSignal<Project[] | null>(null);
  // An opened project the list does not show (the modeling library).
  const hidden = useSignal<Project | null>(null);
  const selection = useSelection<string>();
  const selected = selection.value;
  // The open project as last seen, shown while a refreshed list lacks it.
  const opened = useSignal<Project | null>(null);
  const progress = useSignal("");
  const notice = useSignal("");
  const tab = useSignal<Tab>("graph");
  const create = useForm({ name: { rules: NAME_RULES } });
  const rename = useForm({ name: { rules: NAME_RULES } });
  // One command at a time; its error text is shown as the core returned it.
  const op = useCommand((work: () => Promise<unknown>) => work());
  const store = useMemo(workshareStore, []);
  const live = useRealtime(selected.value);
  // The open project's panels, and within them the shown tab.
  const detailArea = useUnsavedArea();
  const tabArea = useUnsavedArea(detailArea);
  useUnsaved(() => {
    const p = selected.value === null ? undefined : shownProject(selected.value);
    return !!p && rename.fields.name.value.value !== p.name;
  }, detailArea);
  // Comments, questions and invitations typed or on their way are kept per
  // project: they go only with the screen (a sign-out).
  useUnsaved(() =>
    store.typed.values().some((t) => [t.comment, t.question, t.invite].some((f) => f.value.trim() !== "")),
  );

  const act = async <T,>(label: string, work: () => Promise<T>): Promise<T | undefined> => {
    if (op.running.value) return undefined;
    progress.value = label;
    notice.value = "";
    return (await op.run(work)) as T | undefined;
  };

  const shownProject = (id: string) =>
    projects.value?.find((p) => p.id === id) ??
    (hidden.value?.id === id ? hidden.value : opened.value?.id === id ? opened.value : undefined);
  // Shows `p`: the user's choice, or the follow-up of one that still holds.
  const choose = (p: Project) => {
    if (selected.value !== p.id) {
      selection.choose(p.id);
      rename.fields.name.value.value = p.name;
      rename.fields.name.error.value = null;
    }
    opened.value = p;
    void store.quota.run(p.id);
  };
  const pick = (p: Project) => {
    if (p.id !== selected.value) void guardUnsaved(() => choose(p), detailArea);
  };
  // Reads the list again; what is open stays open.
  const refresh = async (): Promise<Project[] | undefined> => {
    const answer = await act("프로젝트 목록을 읽는 중…", () => invoke<unknown>("workshare_projects"));
    if (answer === undefined) return undefined;
    const list = readProjects(answer);
    projects.value = list;
    const open = list.find((p) => p.id === selected.value);
    if (open) opened.value = open;
    return list;
  };
  // After an answer asked for while `at` was shown: the list is read again,
  // and `id` opened only if the user has opened nothing else meanwhile.
  // False when the list lacks `id`.
  const refreshAndOpen = async (at: Shown<string>, id: string): Promise<boolean> => {
    const list = await refresh();
    if (!list) return true;
    const p = list.find((x) => x.id === id) ?? (hidden.value?.id === id ? hidden.value : undefined);
    if (p) selection.follow(at, () => choose(p));
    return !!p;
  };
  const load = () => void refresh();
  useEffect(load, []);
  // Another screen asked for one project: open it once the list has it.
  useSignalEffect(() => {
    const want = takeOpenRequest("workshare");
    if (!want) return;
    void (async () => {
      await whenIdle(op);
      if (want.id !== selected.peek() && !(await guardUnsaved(() => undefined, detailArea))) return;
      const at = selection.now();
      if (!(await refreshAndOpen(at, want.id)) && selection.holds(at))
        notice.value = `"${want.name || want.id}" 프로젝트를 목록에서 찾지 못했습니다.`;
    })();
  });

  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (op.running.value || !create.validate()) return;
    // The new project opens in place of the one shown.
    if (!(await guardUnsaved(() => undefined, detailArea))) return;
    const at = selection.now();
    const made = await act("프로젝트를 만드는 중…", () =>
      invoke<{ id?: unknown } | null>("workshare_project_create", { name: create.values().name }),
    );
    if (made === undefined) return;
    create.reset();
    const id = typeof made?.id === "string" ? made.id : null;
    if (id) await refreshAndOpen(at, id);
    else await refresh();
  };

  const onTrash = async () => {
    const yes = await confirm({
      title: "휴지통 비우기",
      message: "워크쉐어 휴지통의 항목을 모두 영구히 지울까요?",
      confirmLabel: "휴지통 비우기",
      danger: true,
    });
    if (!yes) return;
    const done = await act("휴지통을 비우는 중…", () => invoke("workshare_trash_empty"));
    if (done === undefined) return;
    await refresh();
    notice.value = "휴지통을 비웠습니다.";
  };

  const onEnsure = async (command: "workshare_workspace_ensure" | "modeling_library_ensure", label: string) => {
    if (op.running.value || !(await guardUnsaved(() => undefined, detailArea))) return;
    const at = selection.now();
    const record = await act(`${label} 여는 중…`, () => invoke<unknown>(command));
    if (record === undefined) return;
    const p = readProject(record);
    if (!p) {
      notice.value = `${label} 프로젝트를 찾지 못했습니다.`;
      return;
    }
    if (command === "modeling_library_ensure") hidden.value = p;
    await refreshAndOpen(at, p.id);
  };

  const current = selected.value === null ? null : (shownProject(selected.value) ?? null);

  const detail = (p: Project) => {
    const onRename = async (e: Event) => {
      e.preventDefault();
      if (!rename.validate()) return;
      const ok = await act("이름을 바꾸는 중…", () =>
        invoke("workshare_project_rename", { projectId: p.id, name: rename.values().name }),
      );
      if (ok !== undefined) await refresh();
    };
    const drop = async (kind: "delete" | "leave") => {
      const del = kind === "delete";
      const yes = await confirm({
        title: del ? "프로젝트 삭제" : "프로젝트 나가기",
        message: del
          ? `"${p.name}" 프로젝트를 삭제할까요? 프로젝트의 모든 버전이 삭제됩니다.`
          : `"${p.name}" 프로젝트에서 나갈까요? 다시 들어오려면 초대를 받아야 합니다.`,
        confirmLabel: del ? "삭제" : "나가기",
        danger: true,
      });
      if (!yes) return;
      const ok = await act(del ? "삭제하는 중…" : "나가는 중…", () =>
        invoke(del ? "workshare_project_delete" : "workshare_project_leave", { projectId: p.id }),
      );
      if (ok === undefined) return;
      // A project gone is closed if it is still the one open.
      if (selection.is(p.id)) selection.choose(null);
      await refresh();
    };
    const quotaOp = store.quota.of(p.id);
    const q = quotaOp.value.value === undefined ? null : readQuota(quotaOp.value.value);
    const busy = op.running.value;
    return (
      <div class="ws-detail" key={p.id}>
        <div class="toolbar">
          <form class="row grow" onSubmit={onRename} noValidate>
            <TextField label="프로젝트 이름" maxLength={160} {...rename.bind("name")} />
            <Button variant="secondary" type="submit" disabled={busy}>
              이름 바꾸기
            </Button>
          </form>
          <Button
            variant="secondary"
            onClick={() => openOn("canvas", p.id, p.name)}
          >
            공유 캔버스
          </Button>
          <Button variant="danger" disabled={busy} onClick={() => drop("leave")}>
            나가기
          </Button>
          <Button variant="danger" disabled={busy} onClick={() => drop("delete")}>
            삭제
          </Button>
        </div>
        <section class="card quota" aria-label="저장 용량">
          <h2>저장 용량</h2>
          {quotaOp.running.value && !q ? <StatusLine text="저장 용량을 읽는 중…" /> : null}
          <ErrorLine of={quotaOp} />
          {q ? (
            <>
              {q.percent !== null ? <ProgressBar percent={q.percent} label="사용량" /> : null}
              <dl class="quota-rows">
                {q.rows.map(([k, v]) => (
                  <div key={k} class="quota-row">
                    <dt>{k}</dt>
                    <dd>{v}</dd>
                  </div>
                ))}
              </dl>
            </>
          ) : null}
        </section>
        <div class="row wrap">
          <Segmented
            class="ws-tabs"
            label="프로젝트 보기"
            options={TABS}
            value={tab.value}
            onValue={(v) => v !== tab.value && void guardUnsaved(() => void (tab.value = v), tabArea)}
          />
          <RealtimeBadge status={live.status.value} />
        </div>
        <UnsavedArea area={tabArea}>
          {tab.value === "graph" ? <GraphView projectId={p.id} revision={live.revision.value} /> : null}
          {tab.value === "members" ? <MembersPanel projectId={p.id} /> : null}
          {tab.value === "links" ? <GuestLinksPanel projectId={p.id} /> : null}
          {tab.value === "activity" ? <ActivityPanel projectId={p.id} /> : null}
          {tab.value === "ask" ? <QuestionPanel projectId={p.id} /> : null}
          {tab.value === "summary" ? <DiffSummaryPanel projectId={p.id} /> : null}
        </UnsavedArea>
      </div>
    );
  };

  const busy = op.running.value;
  return (
    <WorkshareStoreProvider value={store}>
    <div class={`stack${busy ? " is-busy" : ""}`}>
      <div class="toolbar">
        <form class="row grow" onSubmit={onCreate} noValidate>
          <TextField label="새 프로젝트 이름" maxLength={160} {...create.bind("name")} />
          <Button type="submit" disabled={busy}>
            새 프로젝트
          </Button>
        </form>
        <Button variant="secondary" disabled={busy} onClick={() => onEnsure("workshare_workspace_ensure", "내 Workshare 작업")}>
          내 Workshare 작업
        </Button>
        <Button variant="secondary" disabled={busy} onClick={() => onEnsure("modeling_library_ensure", "모델링 라이브러리")}>
          모델링 라이브러리
        </Button>
        <Button variant="secondary" disabled={busy} onClick={load}>
          새로 고침
        </Button>
        <Button variant="secondary" disabled={busy} onClick={onTrash}>
          휴지통 비우기
        </Button>
        <NotificationBell />
      </div>
      {op.running.value ? <StatusLine text={progress.value} /> : null}
      <ErrorLine of={op} />
      {notice.value ? <StatusLine text={notice.value} /> : null}
      <div class="ws-columns">
        <div class="ws-list">
          {projects.value === null ? (
            <p class="meta">{op.running.value ? "불러오는 중…" : "목록을 읽지 못했습니다."}</p>
          ) : (
            <List
              items={projects.value}
              keyOf={(p) => p.id}
              selected={selected.value}
              label="프로젝트"
              empty="프로젝트가 없습니다."
              render={(p) => (
                <button type="button" class="list-button project-item" onClick={() => pick(p)}>
                  <Image src={p.picture} alt="" class="project-thumb" width={56} height={42} />
                  <span class="project-text">
                    <span class="list-title">{p.name}</span>
                    <span class="meta">{p.updatedAt ? when(p.updatedAt) : ""}</span>
                  </span>
                </button>
              )}
            />
          )}
          <InvitationAccept onAccepted={load} />
        </div>
        {current ? <UnsavedArea area={detailArea}>{detail(current)}</UnsavedArea> : <p class="meta ws-hint">프로젝트를 고르거나 새로 만드세요.</p>}
      </div>
    </div>
    </WorkshareStoreProvider>
  );
}
