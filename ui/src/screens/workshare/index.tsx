// Workshare: the user's cloud projects. Create, rename, delete and leave a
// project, see a project's storage quota and empty the trash. The list is the
// cache's reading of the project list, which every change that makes or
// removes a project reads again, on whichever screen it was made. An open
// project shows its version graph or one of its sharing panels; the bell and
// the invitation token are the user's own, whichever project is open. The
// open project's panels are keyed by it, and what must outlive them is kept by
// project in the cache and the screen's store; what is typed there is asked
// about before a switch, a tab or a new or opened project drops it. The open
// project changes by the user's hand only: an answer refreshes the list, and
// opens what it made only while the user has asked for nothing since: what
// was asked last is what opens.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useMemo } from "preact/hooks";
import {
  Button,
  ErrorLine,
  Image,
  List,
  ListTitle,
  ProgressBar,
  Segmented,
  StatusLine,
  TextField,
  UnsavedArea,
  confirm,
  guardUnsaved,
  rowText,
  rules,
  useFollowingField,
  useForm,
  useUnsaved,
  useUnsavedArea,
  when,
} from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, queryClient, readAnew, readCommand, runChange, useChange, useCoreQuery, useLastChange, type Change } from "../../ipc/query";
import { useSelection, type Shown } from "../../state/selection";
import { openOn, takeOpenRequest } from "../../state/nav";
import { GraphView } from "./GraphView";
import { InvitationAccept, MembersPanel } from "./MembersPanel";
import { NotificationBell } from "./NotificationBell";
import { ActivityPanel, DiffSummaryPanel, GuestLinksPanel, QuestionPanel } from "./SharingPanels";
import { forgetSeen, projectsQuery, readProject, readProjects, readQuota, libraryId, seeLibrary, seeProject, seenProject, useSeenProject, type Project } from "./projects";
import { RealtimeBadge, useRealtime } from "./realtime";
import { KEPT, WorkshareStoreProvider, changeKeys, projectKeys, typedIn, workshareStore } from "./store";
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

/** Reads the list again, in place of a reading on its way: the newest reading's projects, or null when it failed. */
const readListAnew = (): Promise<Project[] | null> => readAnew<unknown>(keys.workshareProjects).then(readProjects, () => null);

/** The list as last read, for an action taken now (not for drawing). */
function listedNow(): Project[] {
  const data = queryClient.getQueryData<unknown>(keys.workshareProjects);
  return data === undefined ? [] : readProjects(data);
}

export default function WorkshareScreen() {
  const list = useCoreQuery({ ...projectsQuery, select: readProjects });
  const projects = list.data ?? null;
  const selection = useSelection<string>();
  const selected = selection.value;
  // The open project as last seen, shown while the list lacks it.
  const seen = useSeenProject(selected.value);
  const notice = useSignal("");
  const tab = useSignal<Tab>("graph");
  const create = useForm({ name: { rules: NAME_RULES } });
  const store = useMemo(workshareStore, []);
  const live = useRealtime(selected.value);
  // Changes that make or open a project: each reads the list again, here and
  // on every other screen that shows it. One of each at a time (the making
  // is the item); each is an ask, taken when it starts, and what was asked
  // last opens.
  const making = {
    invalidates: () => [keys.workshareProjects],
    onMutate: () => selection.ask(),
  };
  const creating = useChange({
    ...making,
    item: ["workshare", "make", "project"],
    run: (name: string, core) => core.invoke<unknown>("workshare_project_create", { name }),
    onSuccess: (made, name, at) => {
      // Only what was sent is cleared: a name typed meanwhile stays.
      if (create.fields.name.value.peek() === name) create.reset();
      const p = readProject(made);
      if (p) openMade(at, p);
    },
  });
  const ensuring = (what: "workspace" | "library", command: string, label: string) =>
    ({
      ...making,
      run: (_: void, core) => core.invoke<unknown>(command),
      onSuccess: (record: unknown, _v: void, at: Shown<string>) => {
        const p = readProject(record);
        if (!p) {
          notice.value = `${label} 프로젝트를 찾지 못했습니다.`;
          return;
        }
        // The library is not listed: what was seen of it stands in.
        if (what === "library") seeLibrary(p);
        openMade(at, p);
      },
    }) satisfies Omit<Change<unknown, void, Shown<string>>, "item">;
  const workspace = useChange({ ...ensuring("workspace", "workshare_workspace_ensure", "내 Workshare 작업"), item: ["workshare", "make", "workspace"] });
  const library = useChange({ ...ensuring("library", "modeling_library_ensure", "모델링 라이브러리"), item: ["workshare", "make", "library"] });
  // Emptying the trash changes the list and every project's quota.
  const emptying = useChange({
    item: ["workshare", "trash", "empty"],
    run: (_: void, core) => core.invoke("workshare_trash_empty"),
    invalidates: () => [keys.workshareProjects, ["workshare", "project"]],
  });
  // The open project's own changes (rename, delete, leave), kept with it.
  const projectChange = useLastChange(changeKeys.project(selected.value ?? ""));
  const quota = useCoreQuery({
    queryKey: projectKeys.quota(selected.value ?? ""),
    queryFn: readCommand<unknown>("workshare_storage_quota", { projectId: selected.value }),
    enabled: selected.value !== null,
  });
  // The open project's panels, and within them the shown tab.
  const detailArea = useUnsavedArea();
  const tabArea = useUnsavedArea(detailArea);
  const shownProject = (id: string) => projects?.find((p) => p.id === id) ?? (id === selected.value ? seen : seenProject(id));
  const current = selected.value === null ? null : (shownProject(selected.value) ?? null);
  // The rename field follows the project's name as read until the user types in it.
  const rename = useFollowingField(current?.name ?? "", NAME_RULES);
  useUnsaved(() => rename.edited(), detailArea);
  // Comments, questions and invitations typed or on their way are kept per
  // project: they go with the screen (a sign-out) or with their project.
  // Asked about only where the user can go back to them: a project listed,
  // the library opened, or the one open.
  useUnsaved(() => {
    const listed = queryClient.getQueryData<unknown>(keys.workshareProjects);
    if (listed === undefined) return store.typed.values().some(typedIn);
    const ids = new Set(readProjects(listed).map((p) => p.id));
    for (const id of [libraryId(), selected.peek()]) if (id) ids.add(id);
    return [...ids].some((id) => store.typed.has(id) && typedIn(store.typed.of(id)));
  });

  // Shows `p`: the user's choice, or the follow-up of one that still holds.
  const choose = (p: Project) => {
    seeProject(p);
    if (selected.value !== p.id) {
      selection.choose(p.id);
      rename.follow();
    }
  };
  const pick = (p: Project) => {
    if (p.id !== selected.value) void guardUnsaved(() => choose(p), detailArea);
  };
  // After a change that made `made`, asked for at `at`: it opens, as the
  // list has it when the list does, only if the user has opened or asked for
  // nothing else meanwhile.
  const openMade = (at: Shown<string>, made: Project) => {
    const p = listedNow().find((x) => x.id === made.id) ?? made;
    selection.follow(at, () => choose(p));
  };
  const refresh = () => {
    notice.value = "";
    void invalidate(keys.workshareProjects);
  };
  // Another screen asked for one project: open it once the list has it.
  useSignalEffect(() => {
    const want = takeOpenRequest("workshare");
    if (!want) return;
    void (async () => {
      if (want.id !== selected.peek() && !(await guardUnsaved(() => undefined, detailArea))) return;
      const at = selection.ask();
      notice.value = "";
      const listed = await readListAnew();
      // A failed reading shows where the list is; it says nothing of the project.
      if (listed === null) return;
      const p = listed.find((x) => x.id === want.id) ?? (want.id === libraryId() ? seenProject(want.id) : undefined);
      // Opened only while the user has opened nothing else; the notice
      // informs and moves nothing, so it shows whatever is open now.
      if (p) selection.follow(at, () => choose(p));
      else notice.value = `"${rowText(want.name || want.id)}" 프로젝트를 목록에서 찾지 못했습니다.`;
    })();
  });

  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (!create.validate()) return;
    // The new project opens in place of the one shown.
    if (!(await guardUnsaved(() => undefined, detailArea))) return;
    notice.value = "";
    creating.mutate(create.values().name);
  };

  const onTrash = async () => {
    const yes = await confirm({
      title: "휴지통 비우기",
      message: "워크쉐어 휴지통의 항목을 모두 영구히 지울까요?",
      confirmLabel: "휴지통 비우기",
      danger: true,
    });
    if (!yes) return;
    notice.value = "";
    if ((await emptying.mutateAsync().then(() => true, () => false))) notice.value = "휴지통을 비웠습니다.";
  };

  const onEnsure = async (ensure: typeof workspace) => {
    if (!(await guardUnsaved(() => undefined, detailArea))) return;
    notice.value = "";
    ensure.mutate();
  };

  // A change of one project (its rename, its delete or leave), its state
  // kept with the project; a press while the same is on its way is refused.
  const changeProject = (p: Project, label: string, command: string, args: Record<string, unknown> = {}) =>
    runChange(
      {
        item: [...changeKeys.project(p.id), command],
        label,
        gcTime: KEPT,
        run: (_: void, core) => core.invoke(command, { projectId: p.id, ...args }),
        invalidates: () => (command === "workshare_project_rename" ? [keys.workshareProjects, keys.workshareProject(p.id)] : [keys.workshareProjects]),
      },
      undefined,
    ).then(
      () => true,
      () => false,
    );

  const detail = (p: Project) => {
    const onRename = async (e: Event) => {
      e.preventDefault();
      if (!rename.validate()) return;
      const sent = rename.value();
      if (await changeProject(p, "이름을 바꾸는 중…", "workshare_project_rename", { name: sent })) rename.saved(sent);
    };
    const drop = async (kind: "delete" | "leave") => {
      const del = kind === "delete";
      const yes = await confirm({
        title: del ? "프로젝트 삭제" : "프로젝트 나가기",
        message: del
          ? `"${rowText(p.name)}" 프로젝트를 삭제할까요? 프로젝트의 모든 버전이 삭제됩니다.`
          : `"${rowText(p.name)}" 프로젝트에서 나갈까요? 다시 들어오려면 초대를 받아야 합니다.`,
        confirmLabel: del ? "삭제" : "나가기",
        danger: true,
      });
      if (!yes) return;
      const ok = await changeProject(p, del ? "삭제하는 중…" : "나가는 중…", del ? "workshare_project_delete" : "workshare_project_leave");
      if (!ok) return;
      // A project gone is closed if it is still the one open, and what was
      // kept for it goes.
      if (selection.is(p.id)) selection.choose(null);
      store.forget(p.id);
      forgetSeen(p.id);
    };
    const q = quota.data === undefined ? null : readQuota(quota.data);
    const busy = projectChange.isPending;
    return (
      <div class="ws-detail" key={p.id}>
        <div class="toolbar">
          <form class="row grow" onSubmit={onRename} noValidate>
            <TextField label="프로젝트 이름" maxLength={160} {...rename.bind()} />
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
        {busy ? <StatusLine text={projectChange.label} /> : null}
        <ErrorLine failure={projectChange} />
        <section class="card quota" aria-label="저장 용량">
          <h2>저장 용량</h2>
          {quota.isFetching && !q ? <StatusLine text="저장 용량을 읽는 중…" /> : null}
          <ErrorLine failure={quota} />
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
          {tab.value === "graph" ? <GraphView projectId={p.id} /> : null}
          {tab.value === "members" ? <MembersPanel projectId={p.id} /> : null}
          {tab.value === "links" ? <GuestLinksPanel projectId={p.id} /> : null}
          {tab.value === "activity" ? <ActivityPanel projectId={p.id} /> : null}
          {tab.value === "ask" ? <QuestionPanel projectId={p.id} /> : null}
          {tab.value === "summary" ? <DiffSummaryPanel projectId={p.id} /> : null}
        </UnsavedArea>
      </div>
    );
  };

  // What the user's presses run, each with its own text. A reading of the
  // list shows on 새로 고침 (and in the list until it has one): other screens
  // and server events mark the list stale at any time, and a line above
  // would move the open project under a press or a file drop aimed at it.
  const running = [
    [creating.isPending, "프로젝트를 만드는 중…"],
    [workspace.isPending, "내 Workshare 작업 여는 중…"],
    [library.isPending, "모델링 라이브러리 여는 중…"],
    [emptying.isPending, "휴지통을 비우는 중…"],
  ] as const;
  const busy = list.isFetching || running.some(([on]) => on);
  return (
    <WorkshareStoreProvider value={store}>
    <div class={`stack${busy ? " is-busy" : ""}`}>
      <div class="toolbar">
        <form class="row grow" onSubmit={onCreate} noValidate>
          <TextField label="새 프로젝트 이름" maxLength={160} {...create.bind("name")} />
          <Button type="submit" disabled={creating.isPending}>
            새 프로젝트
          </Button>
        </form>
        <Button variant="secondary" disabled={workspace.isPending} onClick={() => onEnsure(workspace)}>
          내 Workshare 작업
        </Button>
        <Button variant="secondary" disabled={library.isPending} onClick={() => onEnsure(library)}>
          모델링 라이브러리
        </Button>
        <Button variant="secondary" busy={list.isFetching} onClick={refresh}>
          새로 고침
        </Button>
        <Button variant="secondary" disabled={emptying.isPending} onClick={onTrash}>
          휴지통 비우기
        </Button>
        <NotificationBell />
      </div>
      {running.map(([on, text]) => (on ? <StatusLine key={text} text={text} /> : null))}
      <ErrorLine failure={list} />
      <ErrorLine failure={creating} />
      <ErrorLine failure={workspace} />
      <ErrorLine failure={library} />
      <ErrorLine failure={emptying} />
      {notice.value ? <StatusLine text={notice.value} /> : null}
      <div class="ws-columns">
        <div class="ws-list">
          {projects === null ? (
            <p class="meta">{list.isFetching ? "불러오는 중…" : "목록을 읽지 못했습니다."}</p>
          ) : (
            <List
              items={projects}
              keyOf={(p) => p.id}
              selected={selected.value}
              label="프로젝트"
              empty="프로젝트가 없습니다."
              render={(p) => (
                <button type="button" class="list-button project-item" onClick={() => pick(p)}>
                  <Image src={p.picture} alt="" class="project-thumb" width={56} height={42} />
                  <span class="project-text">
                    <ListTitle text={p.name} />
                    <span class="meta">{p.updatedAt ? when(p.updatedAt) : ""}</span>
                  </span>
                </button>
              )}
            />
          )}
          <InvitationAccept />
        </div>
        {current ? <UnsavedArea area={detailArea}>{detail(current)}</UnsavedArea> : <p class="meta ws-hint">프로젝트를 고르거나 새로 만드세요.</p>}
      </div>
    </div>
    </WorkshareStoreProvider>
  );
}
