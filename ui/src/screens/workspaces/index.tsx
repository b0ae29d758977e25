// Local workspaces: CAD selections kept on this machine, sent back into CAD
// or copied into a cloud project. The list and each workspace's nodes are
// readings in the cache. Each change names its item (the workspace's name,
// its receive, a node's send, move or delete), so a press while that item's
// change is on its way is refused and nothing waits behind another item: a
// node moved while a receive runs is saved at once. They are this machine's
// (a sign-out leaves them going), but the upload to the cloud, which is the
// account's. A change outlives the panel that started it: its progress is
// read from the cache by the workspace's key, its result is kept with the
// workspace, shown when it is open again, and each refusal stays, with its
// node, until closed or redone.
// The open workspace changes by the user's hand only: an answer refreshes the
// list, and opens what it made only while the user still looks at what was
// open when asking.
import { signal, useSignal, type Signal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import {
  Button,
  ErrorLine,
  List,
  ListTitle,
  RefusalLine,
  StatusLine,
  TextField,
  UnsavedArea,
  confirm,
  guardUnsaved,
  rules,
  useForm,
  useUnsaved,
  useUnsavedArea,
} from "../../components";
import { Board, BoardCard, createView } from "../../components/board";
import { keys } from "../../ipc/keys";
import {
  forgetChanges,
  invalidate,
  queryClient,
  readCommand,
  runChange,
  useChange,
  useChangesOnTheirWay,
  useChanging,
  useCoreQuery,
  useRefusals,
  type Core,
  type Shows,
} from "../../ipc/query";
import { perOwner } from "../../state/owners";
import { useSelection, type Selection } from "../../state/selection";
import type { SavedFile } from "../../ipc/types";
import { PLATFORMS, platformLabel, useCadStatus } from "../../state/cad";
import { nativeFileName, when, type MigrationResult, type Workspace, type WorkspaceNode } from "./types";

const CARD_WIDTH = 300;
const NAME_RULES = [rules.required("이름을 입력해 주세요."), rules.maxLength(160)];

const nodesKey = (id: string) => [...keys.localWorkspace(id), "nodes"] as const;
const bundleKey = (id: string, nodeId: string) => [...keys.localWorkspace(id), "bundle", nodeId] as const;

/** What the screen keeps for one workspace, whichever is open; it goes with the workspace. */
interface Kept {
  /** The last change's result (a refusal stays by its key, with its node). */
  notice: Signal<{ text: string; error: boolean } | null>;
  migrationErrors: Signal<string[]>;
  /** The node whose bundle is shown. */
  bundleOf: Signal<string | null>;
}

/** One change of a workspace. */
interface Change<T> {
  /** Its item (and which node): its button is off while one runs, and a press meanwhile is refused. */
  kind: string;
  /** Shown while it runs. */
  label: string;
  fn: (core: Core) => Promise<T>;
  /** Each press goes (a move), after the item's changes before it. */
  everyPress?: true;
  /** It reaches the cloud with the account's sign-in: a sign-out forgets it. */
  account?: true;
  /** Shown at once, until the workspace is read after it. */
  shows?: Shows[];
  /** Other keys it changes (another screen's list). */
  invalidates?: readonly (readonly unknown[])[];
  /** Its answer, kept with the workspace. */
  done?: (answer: T) => void;
}

function workspaceStore(selection: Selection<string>) {
  const kept = perOwner<Kept>(() => ({ notice: signal(null), migrationErrors: signal([]), bundleOf: signal(null) }));
  // Only a workspace still there takes an answer.
  const say = (id: string, text: string, error = false) => {
    if (kept.has(id)) kept.of(id).notice.value = { text, error };
  };

  /** Runs a change of workspace `id`; undefined when it failed or was refused at the press. */
  function change<T>(id: string, c: Change<T>): Promise<T | undefined> {
    return runChange<T, void>(
      {
        item: [...keys.localWorkspace(id), c.kind],
        everyPress: c.everyPress,
        ...(c.account ? {} : { machine: true as const }),
        label: c.label,
        onMutate: () => void (kept.has(id) && (kept.of(id).notice.value = null)),
        run: (_, core) => c.fn(core),
        // A reading landing between two moves shows both over it.
        shows: () => c.shows ?? [],
        invalidates: () => (kept.has(id) ? [keys.localWorkspaces, keys.localWorkspace(id), ...(c.invalidates ?? [])] : (c.invalidates ?? [])),
        onSuccess: (answer) => {
          if (kept.has(id)) c.done?.(answer);
        },
      },
      undefined,
    ).catch(() => undefined);
  }

  /** A deleted workspace goes with everything kept for it. */
  function gone(id: string): void {
    if (selection.is(id)) selection.choose(null);
    kept.forget(id);
    queryClient.removeQueries({ queryKey: keys.localWorkspace(id) });
    // Its changes' refusals go with it.
    forgetChanges(keys.localWorkspace(id));
    void invalidate(keys.localWorkspaces);
  }

  return { kept, say, change, gone };
}
type Store = ReturnType<typeof workspaceStore>;

export default function WorkspacesScreen() {
  const selection = useSelection<string>();
  const selected = selection.value;
  const platform = useSignal("autocad");
  // The document chosen for each program: a choice made for one is not sent to another.
  const clients = useSignal<Record<string, string>>({});
  const store = useMemo(() => workspaceStore(selection), []);
  const create = useForm({ name: { rules: NAME_RULES } });
  // The open workspace's panel: what is typed there is asked about before it goes.
  const detailArea = useUnsavedArea();
  const list = useCoreQuery({ queryKey: keys.localWorkspaces, queryFn: readCommand<Workspace[]>("local_workspaces_list") });
  // One new workspace at a time: a press while one is being made is refused.
  const making = useChange({
    item: ["workspaces", "create"],
    machine: true,
    run: (name: string, core) => core.invoke<Workspace>("local_workspace_create", { name }),
    invalidates: () => [keys.localWorkspaces],
    // What was made is listed at once, so it opens also when the list then fails to load.
    onSuccess: (ws, _n, _c, core) =>
      core.put<Workspace[]>(keys.localWorkspaces, (all) => (all?.some((w) => w.id === ws.id) ? all : [...(all ?? []), ws])),
  });

  const choose = (ws: Workspace) => {
    if (ws.id !== selected.value) void guardUnsaved(() => selection.choose(ws.id), detailArea);
  };
  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (!create.validate()) return;
    // The new workspace opens in place of the one shown, unless the user has
    // opened another meanwhile; a name typed meanwhile stays.
    await guardUnsaved(async () => {
      const at = selection.now();
      const name = create.values().name;
      const ws = await making.mutateAsync(name).catch(() => undefined);
      if (!ws) return;
      if (create.fields.name.value.value === name) create.reset();
      selection.follow(at, () => selection.choose(ws.id));
    }, detailArea);
  };

  const workspaces = list.data ?? null;
  const current = workspaces?.find((w) => w.id === selected.value) ?? null;
  return (
    <div class={`stack${list.isFetching || making.isPending ? " is-busy" : ""}`}>
      <form class="row" onSubmit={onCreate} noValidate>
        <TextField label="새 작업공간 이름" maxLength={160} {...create.bind("name")} />
        <Button type="submit" busy={making.isPending}>
          만들기
        </Button>
      </form>
      {list.isFetching ? <StatusLine text="작업공간 목록을 읽는 중…" /> : null}
      {making.isPending ? <StatusLine text="만드는 중…" /> : null}
      <ErrorLine failure={list} />
      <ErrorLine failure={making} />
      <div class="ws-columns">
        <div class="ws-list">
          {workspaces === null ? (
            list.isFetching ? <p class="meta">불러오는 중…</p> : null
          ) : (
            <List
              items={workspaces}
              keyOf={(w) => w.id}
              selected={selected.value}
              label="작업공간"
              empty="작업공간이 없습니다."
              render={(w) => (
                <button type="button" class="list-button" onClick={() => choose(w)}>
                  <ListTitle text={w.name} />
                  <span class="meta">{when(w.updatedAt)}</span>
                </button>
              )}
            />
          )}
        </div>
        {current ? (
          <UnsavedArea area={detailArea}>
            <WorkspaceDetail key={current.id} ws={current} store={store} platform={platform} clients={clients} />
          </UnsavedArea>
        ) : (
          <p class="meta ws-hint">작업공간을 고르거나 새로 만드세요.</p>
        )}
      </div>
    </div>
  );
}

type DetailProps = {
  ws: Workspace;
  store: Store;
  platform: Signal<string>;
  clients: Signal<Record<string, string>>;
};

/** One workspace; everything it starts runs under the workspace's id. */
function WorkspaceDetail({ ws, store, platform, clients }: DetailProps) {
  const id = ws.id;
  const kept = store.kept.of(id);
  const change = <T,>(c: Change<T>) => store.change(id, c);
  const view = useMemo(createView, []);
  const rename = useForm({ name: { initial: ws.name, rules: NAME_RULES } });
  const nodeTitle = useForm({ title: { rules: [rules.maxLength(200)] } });
  useUnsaved(() => rename.fields.name.value.value !== ws.name || nodeTitle.fields.title.value.value.trim() !== "");
  const nodesRead = useCoreQuery({ queryKey: nodesKey(id), queryFn: readCommand<WorkspaceNode[]>("local_workspace_nodes", { workspaceId: id }) });
  // Every change waits for the ones before it; a button is off while its own runs.
  const busy = useChanging(keys.localWorkspace(id));
  // What the running change says; a button is off while a change of its kind waits or runs.
  const onTheirWay = useChangesOnTheirWay(keys.localWorkspace(id));
  const progress = (onTheirWay.find((c) => !c.waiting) ?? onTheirWay[0])?.label ?? "";
  const running = (kind: string) => onTheirWay.some((c) => c.key[keys.localWorkspace(id).length] === kind);
  // Each refused change, with its node, until closed or redone, whatever ran after it.
  const refused = useRefusals(keys.localWorkspace(id));

  const cad = useCadStatus();
  const all = cad.status;
  useEffect(() => {
    if (!all[platform.value]?.connected) {
      const first = PLATFORMS.find(([k]) => all[k]?.connected);
      if (first) platform.value = first[0];
    }
  }, [all]);
  const connections = (all[platform.value]?.connections ?? []).filter((c) => c.clientId);
  const client = clients.value[platform.value] ?? "";
  const target = () => {
    const args: Record<string, unknown> = { platform: platform.value };
    if (connections.length > 1 && client) args.clientId = client;
    return args;
  };

  const nodes = nodesRead.data ?? [];
  const shownBundle = nodes.find((n) => n.id === kept.bundleOf.value) ?? null;
  const bundle = useCoreQuery({
    queryKey: bundleKey(id, shownBundle?.id ?? ""),
    queryFn: readCommand<string>("local_node_bundle", { id: shownBundle?.id }),
    enabled: shownBundle !== null,
  });

  const onRename = async (e: Event) => {
    e.preventDefault();
    if (!rename.validate()) return;
    const name = rename.values().name;
    await change({ kind: "rename", label: "이름을 바꾸는 중…", fn: (core) => core.invoke("local_workspace_rename", { id, name }) });
  };
  const onDelete = async () => {
    const yes = await confirm({
      title: "작업공간 삭제",
      message: `"${ws.name}" 작업공간과 노드 ${nodes.length}개를 삭제할까요?`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    await change({ kind: "delete", label: "삭제하는 중…", fn: (core) => core.invoke("local_workspace_delete", { id }), done: () => store.gone(id) });
  };
  const onMigrate = async () => {
    const yes = await confirm({
      title: "클라우드로 올리기",
      message: `"${ws.name}"을(를) 새 클라우드 프로젝트로 올릴까요? 로컬 작업공간은 그대로 남습니다.`,
      confirmLabel: "올리기",
    });
    if (!yes) return;
    kept.migrationErrors.value = [];
    await change({
      kind: "migrate",
      label: `클라우드로 올리는 중… (노드 ${nodes.length}개)`,
      account: true,
      fn: (core) => core.invoke<MigrationResult>("local_workspace_migrate", { workspaceId: id }),
      // A new cloud project: every screen listing them reads the list again.
      invalidates: [keys.workshareProjects],
      done: (r) => {
        store.say(
          id,
          `클라우드 프로젝트 ${r.project?.name ?? ""}: ${r.migratedCount}/${r.totalCount}개 완료` + (r.failedCount ? `, ${r.failedCount}개 실패` : ""),
          r.failedCount > 0,
        );
        kept.migrationErrors.value = r.errors;
      },
    });
  };
  const onReceive = async (e: Event) => {
    e.preventDefault();
    if (!nodeTitle.validate()) return;
    const args: Record<string, unknown> = { ...target(), workspaceId: id };
    const title = nodeTitle.values().title;
    if (title.trim()) args.title = title;
    const node = await change({
      kind: "receive",
      label: `${platformLabel(platform.value)}에서 선택한 객체를 받는 중…`,
      fn: (core) => core.invoke<WorkspaceNode>("local_workspace_receive", args),
      done: (n) => store.say(id, `"${n.title}" 노드를 받았습니다.`),
    });
    // Only what was sent is cleared: the field may hold a newer name by now.
    if (node && nodeTitle.fields.title.value.value === title) nodeTitle.reset();
  };
  const send = (n: WorkspaceNode) => {
    const to = platformLabel(platform.value);
    const args = { ...target(), nodeId: n.id };
    void change({
      kind: `send:${n.id}`,
      label: `${to}(으)로 보내는 중…`,
      fn: (core) => core.invoke("local_workspace_send", args),
      done: () => store.say(id, `"${n.title}"을(를) ${to}(으)로 보냈습니다.`),
    });
  };
  const showBundle = (n: WorkspaceNode) => {
    if (kept.bundleOf.value === n.id) void invalidate(bundleKey(id, n.id));
    else kept.bundleOf.value = n.id;
  };
  const saveNative = (n: WorkspaceNode) =>
    void change({
      kind: `native:${n.id}`,
      label: "원본 파일을 저장하는 중…",
      fn: (core) => core.invoke<SavedFile | null>("local_node_sidecar_download", { id: n.id, fileName: nativeFileName(n) }),
      done: (saved) => store.say(id, saved ? `저장했습니다: ${saved.savedPath}` : "저장을 취소했습니다."),
    });
  const dropNode = async (n: WorkspaceNode) => {
    const yes = await confirm({ title: "노드 삭제", message: `"${n.title}" 노드를 삭제할까요?`, confirmLabel: "삭제", danger: true });
    if (!yes) return;
    await change({
      kind: `node-delete:${n.id}`,
      label: "노드를 삭제하는 중…",
      fn: (core) => core.invoke("local_node_delete", { id: n.id }),
      // What was shown of the node goes with it.
      done: () => {
        if (kept.bundleOf.value === n.id) kept.bundleOf.value = null;
        queryClient.removeQueries({ queryKey: bundleKey(id, n.id) });
      },
    });
  };
  // Shown where it is dropped at once; each move goes, after the node's
  // moves before it. A refusal reads the nodes again: the card goes where
  // the core holds it. False when it failed.
  const move = async (n: WorkspaceNode, x: number, y: number): Promise<boolean> => {
    let saved = false;
    await change({
      kind: `move:${n.id}`,
      label: "위치를 저장하는 중…",
      everyPress: true,
      fn: (core) => core.invoke("local_node_update_position", { id: n.id, x, y }),
      shows: [{ key: nodesKey(id), put: (list: WorkspaceNode[]) => list.map((m) => (m.id === n.id ? { ...m, posX: x, posY: y } : m)) }],
      done: () => void (saved = true),
    });
    return saved;
  };

  const notice = kept.notice.value;
  const preview =
    shownBundle && bundle.data !== undefined
      ? `${shownBundle.title} · ${new Blob([bundle.data]).size.toLocaleString("ko-KR")} 바이트\n\n${bundle.data.length > 4000 ? `${bundle.data.slice(0, 4000)}…` : bundle.data}`
      : "";
  return (
    <div class={`ws-detail${busy ? " is-busy" : ""}`}>
      <div class="toolbar">
        <form class="row grow" onSubmit={onRename} noValidate>
          <TextField label="작업공간 이름" maxLength={160} {...rename.bind("name")} />
          <Button variant="secondary" type="submit" disabled={running("rename")}>
            이름 바꾸기
          </Button>
        </form>
        <Button variant="secondary" onClick={onMigrate} disabled={running("migrate")}>
          클라우드로 올리기
        </Button>
        <Button variant="danger" onClick={onDelete} disabled={running("delete")}>
          삭제
        </Button>
      </div>
      {busy ? <StatusLine text={progress} /> : null}
      {shownBundle && bundle.isFetching ? <StatusLine text="번들을 읽는 중…" /> : null}
      {notice ? notice.error ? <ErrorLine text={notice.text} /> : <StatusLine text={notice.text} /> : null}
      {refused.map((r) => {
        // A node's change names it in its kind ("move:<node id>").
        const kind = String(r.key[keys.localWorkspace(id).length]);
        const n = nodes.find((x) => kind.endsWith(`:${x.id}`));
        return <RefusalLine key={r.id} refusal={r} item={n?.title} />;
      })}
      {shownBundle ? <ErrorLine failure={bundle} /> : null}
      {kept.migrationErrors.value.length ? (
        <ul class="error-list">
          {kept.migrationErrors.value.map((e) => (
            <li key={e}>{e}</li>
          ))}
        </ul>
      ) : null}
      <h2>연결된 CAD</h2>
      <form class="row" onSubmit={onReceive} noValidate>
        <div class="field">
          <label class="field-label" for="ws-platform">
            CAD 프로그램
          </label>
          <select id="ws-platform" class="input" value={platform.value} onChange={(e) => (platform.value = e.currentTarget.value)}>
            {PLATFORMS.map(([k, label]) => (
              <option key={k} value={k}>
                {all[k]?.connected ? `${label} · 연결됨` : label}
              </option>
            ))}
          </select>
        </div>
        {connections.length > 1 ? (
          <div class="field">
            <label class="field-label" for="ws-client">
              연결된 문서
            </label>
            <select
              id="ws-client"
              class="input"
              value={client}
              onChange={(e) => (clients.value = { ...clients.value, [platform.value]: e.currentTarget.value })}
            >
              <option value="">자동 선택</option>
              {connections.map((c) => (
                <option key={c.clientId} value={c.clientId}>
                  {c.documentName ? `${c.documentName} (${c.clientId})` : c.clientId}
                </option>
              ))}
            </select>
          </div>
        ) : null}
        <TextField label="노드 이름" placeholder="비우면 자동" maxLength={200} {...nodeTitle.bind("title")} />
        <Button type="submit" disabled={running("receive")}>
          CAD 선택 받기
        </Button>
      </form>
      <h2>노드 {nodes.length}개</h2>
      {nodesRead.isPending && nodesRead.isFetching ? <StatusLine text="노드를 읽는 중…" /> : null}
      <ErrorLine failure={nodesRead} />
      {nodes.length ? (
        <Board view={view} label="노드 보드" height="clamp(260px, calc(100vh - 470px), 720px)">
          {nodes.map((n) => (
            <BoardCard
              key={n.id}
              id={n.id}
              x={n.posX}
              y={n.posY}
              width={CARD_WIDTH}
              label={n.title}
              title={<strong>{n.title}</strong>}
              onMove={(x, y) => move(n, x, y)}
            >
              <p class="meta">
                {`${platformLabel(n.platform)} · ${when(n.createdAt)}`}
                {n.sidecarPlatform ? ` · 원본 ${platformLabel(n.sidecarPlatform)}` : ""}
              </p>
              <div class="row wrap">
                <Button small variant="secondary" disabled={running(`send:${n.id}`)} onClick={() => send(n)}>
                  CAD로 보내기
                </Button>
                <Button small variant="secondary" onClick={() => showBundle(n)}>
                  번들 보기
                </Button>
                {n.sidecarPath && n.sidecarPlatform ? (
                  <Button small variant="secondary" disabled={running(`native:${n.id}`)} onClick={() => saveNative(n)}>
                    원본 저장
                  </Button>
                ) : null}
                <Button small variant="danger" disabled={running(`node-delete:${n.id}`)} onClick={() => void dropNode(n)}>
                  삭제
                </Button>
              </div>
            </BoardCard>
          ))}
        </Board>
      ) : nodesRead.data ? (
        <p class="meta">아직 노드가 없습니다. CAD에서 객체를 선택하고 받아 오세요.</p>
      ) : null}
      {preview ? <pre class="output">{preview}</pre> : null}
    </div>
  );
}
