// Workshare: the user's cloud projects. Create, rename, delete and leave a
// project, see a project's storage quota and empty the trash; the list is
// fetched again after every change. An open project shows its version graph
// or one of its sharing panels; the bell and the invitation token are the
// user's own, whichever project is open.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, Image, List, ProgressBar, Segmented, StatusLine, TextField, confirm, rules, useForm, when } from "../../components";
import { invoke } from "../../ipc";
import { useCommand, whenIdle } from "../../ipc/command";
import { openOn, takeOpenRequest } from "../../state/nav";
import { GraphView } from "./GraphView";
import { InvitationAccept, MembersPanel } from "./MembersPanel";
import { NotificationBell } from "./NotificationBell";
import { ActivityPanel, DiffSummaryPanel, GuestLinksPanel, QuestionPanel } from "./SharingPanels";
import { readProject, readProjects, readQuota, type Project } from "./projects";
import { RealtimeBadge, useRealtime } from "./realtime";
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
  const selected = useSignal<string | null>(null);
  const quota = useSignal<unknown>(undefined);
  const progress = useSignal("");
  const notice = useSignal("");
  const tab = useSignal<Tab>("graph");
  const create = useForm({ name: { rules: NAME_RULES } });
  const rename = useForm({ name: { rules: NAME_RULES } });
  // One command at a time; its error text is shown as the core returned it.
  const op = useCommand((work: () => Promise<unknown>) => work());
  const quotaOp = useCommand((projectId: string) => invoke<unknown>("workshare_storage_quota", { projectId }));
  const live = useRealtime(selected.value);

  const act = async <T,>(label: string, work: () => Promise<T>): Promise<T | undefined> => {
    if (op.running.value) return undefined;
    progress.value = label;
    notice.value = "";
    return (await op.run(work)) as T | undefined;
  };

  const choose = (p: Project) => {
    selected.value = p.id;
    rename.fields.name.value.value = p.name;
    rename.fields.name.error.value = null;
    quota.value = undefined;
    void quotaOp.run(p.id).then((q) => {
      if (q !== undefined && selected.value === p.id) quota.value = q;
    });
  };
  const load = async (select?: string | null) => {
    const answer = await act("프로젝트 목록을 읽는 중…", () => invoke<unknown>("workshare_projects"));
    if (answer === undefined) return;
    const list = readProjects(answer);
    projects.value = list;
    const want = select === undefined ? selected.value : select;
    const keep = list.find((p) => p.id === want) ?? (hidden.value?.id === want ? hidden.value : undefined);
    if (keep) choose(keep);
    else selected.value = null;
  };
  useEffect(() => void load(), []);
  // Another screen asked for one project: open it once the list has it.
  useSignalEffect(() => {
    const want = takeOpenRequest("workshare");
    if (!want) return;
    void (async () => {
      await whenIdle(op);
      await load(want.id);
      if (selected.peek() !== want.id) notice.value = `"${want.name || want.id}" 프로젝트를 목록에서 찾지 못했습니다.`;
    })();
  });

  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (!create.validate()) return;
    const made = await act("프로젝트를 만드는 중…", () =>
      invoke<{ id?: unknown } | null>("workshare_project_create", { name: create.values().name }),
    );
    if (made === undefined) return;
    create.reset();
    await load(typeof made?.id === "string" ? made.id : null);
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
    await load();
    notice.value = "휴지통을 비웠습니다.";
  };

  const onEnsure = async (command: "workshare_workspace_ensure" | "modeling_library_ensure", label: string) => {
    const record = await act(`${label} 여는 중…`, () => invoke<unknown>(command));
    if (record === undefined) return;
    const p = readProject(record);
    if (!p) {
      notice.value = `${label} 프로젝트를 찾지 못했습니다.`;
      return;
    }
    if (command === "modeling_library_ensure") hidden.value = p;
    await load(p.id);
  };

  const current =
    projects.value?.find((p) => p.id === selected.value) ?? (hidden.value?.id === selected.value ? hidden.value : null);

  const detail = (p: Project) => {
    const onRename = async (e: Event) => {
      e.preventDefault();
      if (!rename.validate()) return;
      const ok = await act("이름을 바꾸는 중…", () =>
        invoke("workshare_project_rename", { projectId: p.id, name: rename.values().name }),
      );
      if (ok !== undefined) await load(p.id);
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
      if (ok !== undefined) await load(null);
    };
    const q = quota.value === undefined ? null : readQuota(quota.value);
    return (
      <div class="ws-detail">
        <div class="toolbar">
          <form class="row grow" onSubmit={onRename} noValidate>
            <TextField label="프로젝트 이름" maxLength={160} {...rename.bind("name")} />
            <Button variant="secondary" type="submit">
              이름 바꾸기
            </Button>
          </form>
          <Button
            variant="secondary"
            onClick={() => openOn("canvas", p.id, p.name)}
          >
            공유 캔버스
          </Button>
          <Button variant="danger" onClick={() => drop("leave")}>
            나가기
          </Button>
          <Button variant="danger" onClick={() => drop("delete")}>
            삭제
          </Button>
        </div>
        <section class="card quota" aria-label="저장 용량">
          <h2>저장 용량</h2>
          {quotaOp.running.value ? <StatusLine text="저장 용량을 읽는 중…" /> : null}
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
          <Segmented class="ws-tabs" label="프로젝트 보기" options={TABS} value={tab.value} onValue={(v) => (tab.value = v)} />
          <RealtimeBadge status={live.status.value} />
        </div>
        {tab.value === "graph" ? <GraphView projectId={p.id} revision={live.revision.value} /> : null}
        {tab.value === "members" ? <MembersPanel projectId={p.id} /> : null}
        {tab.value === "links" ? <GuestLinksPanel projectId={p.id} /> : null}
        {tab.value === "activity" ? <ActivityPanel projectId={p.id} /> : null}
        {tab.value === "ask" ? <QuestionPanel key={p.id} projectId={p.id} /> : null}
        {tab.value === "summary" ? <DiffSummaryPanel projectId={p.id} /> : null}
      </div>
    );
  };

  return (
    <div class={`stack${op.running.value ? " is-busy" : ""}`}>
      <div class="toolbar">
        <form class="row grow" onSubmit={onCreate} noValidate>
          <TextField label="새 프로젝트 이름" maxLength={160} {...create.bind("name")} />
          <Button type="submit">새 프로젝트</Button>
        </form>
        <Button variant="secondary" onClick={() => onEnsure("workshare_workspace_ensure", "내 Workshare 작업")}>
          내 Workshare 작업
        </Button>
        <Button variant="secondary" onClick={() => onEnsure("modeling_library_ensure", "모델링 라이브러리")}>
          모델링 라이브러리
        </Button>
        <Button variant="secondary" onClick={() => void load()}>
          새로 고침
        </Button>
        <Button variant="secondary" onClick={onTrash}>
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
                <button type="button" class="list-button project-item" onClick={() => choose(p)}>
                  <Image src={p.picture} alt="" class="project-thumb" width={56} height={42} />
                  <span class="project-text">
                    <span class="list-title">{p.name}</span>
                    <span class="meta">{p.updatedAt ? when(p.updatedAt) : ""}</span>
                  </span>
                </button>
              )}
            />
          )}
          <InvitationAccept onAccepted={() => void load()} />
        </div>
        {current ? detail(current) : <p class="meta ws-hint">프로젝트를 고르거나 새로 만드세요.</p>}
      </div>
    </div>
  );
}
