// Local workspaces: CAD selections kept on this machine, sent back into CAD
// or copied into a cloud project. Each workspace's commands, progress,
// results and nodes are kept under its id by the screen, so a receive or an
// upload started in one goes on (and reports there) while another is open;
// the open one's panel is keyed by its id and acts on its own nodes only.
// The open workspace changes by the user's hand only: an answer refreshes the
// list, and opens what it made only while the user still looks at what was
// open when asking.
import { signal, useSignal, type Signal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import {
  Button,
  ErrorLine,
  List,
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
import { invoke } from "../../ipc";
import { ownedCommand, useCommand } from "../../ipc/command";
import { perOwner } from "../../state/owners";
import { useSelection } from "../../state/selection";
import type { SavedFile } from "../../ipc/types";
import { PLATFORMS, platformLabel, useCadStatus } from "../../state/cad";
import { nativeFileName, when, type MigrationResult, type Workspace, type WorkspaceNode } from "./types";

const CARD_WIDTH = 300;
const NAME_RULES = [rules.required("이름을 입력해 주세요."), rules.maxLength(160)];

/** What the screen keeps for one workspace, whichever is open. */
interface Kept {
  nodes: Signal<WorkspaceNode[] | null>;
  progress: Signal<string>;
  notice: Signal<{ text: string; error: boolean } | null>;
  migrationErrors: Signal<string[]>;
  preview: Signal<string>;
}

function workspaceStore() {
  return {
    kept: perOwner<Kept>(() => ({
      nodes: signal(null),
      progress: signal(""),
      notice: signal(null),
      migrationErrors: signal([]),
      preview: signal(""),
    })),
    // One command at a time per workspace.
    work: ownedCommand((_id: string, job: () => Promise<unknown>) => job(), { exclusive: true }),
    nodes: ownedCommand((workspaceId: string) => invoke<WorkspaceNode[]>("local_workspace_nodes", { workspaceId })),
  };
}
type Store = ReturnType<typeof workspaceStore>;

async function reloadNodes(store: Store, id: string): Promise<void> {
  const list = await store.nodes.run(id);
  if (list) store.kept.of(id).nodes.value = list;
}

export default function WorkspacesScreen() {
  const workspaces = useSignal<Workspace[] | null>(null);
  const selection = useSelection<string>();
  const selected = selection.value;
  const platform = useSignal("autocad");
  const client = useSignal("");
  const store = useMemo(workspaceStore, []);
  const create = useForm({ name: { rules: NAME_RULES } });
  // The open workspace's panel: what is typed there is asked about before it goes.
  const detailArea = useUnsavedArea();
  const list = useCommand(() => invoke<Workspace[]>("local_workspaces_list"));
  const making = useCommand((name: string) => invoke<Workspace>("local_workspace_create", { name }), { exclusive: true });

  // Reads the list again; what is open stays open.
  const loadList = async () => {
    const got = await list.run();
    if (got) workspaces.value = got;
    return got;
  };
  useEffect(() => void loadList(), []);

  const choose = (ws: Workspace) => {
    if (ws.id !== selected.value) void guardUnsaved(() => selection.choose(ws.id), detailArea);
  };
  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (making.running.value || !create.validate()) return;
    // The new workspace opens in place of the one shown, unless the user has
    // opened another meanwhile.
    await guardUnsaved(async () => {
      const at = selection.now();
      const ws = await making.run(create.values().name);
      if (!ws) return;
      create.reset();
      const got = await loadList();
      if (got?.some((w) => w.id === ws.id)) selection.follow(at, () => selection.choose(ws.id));
    }, detailArea);
  };
  const onDeleted = (id: string) => {
    if (selection.is(id)) selection.choose(null);
    store.kept.forget(id);
    store.work.forget(id);
    void loadList();
  };

  const current = workspaces.value?.find((w) => w.id === selected.value) ?? null;
  return (
    <div class={`stack${list.running.value || making.running.value ? " is-busy" : ""}`}>
      <form class="row" onSubmit={onCreate} noValidate>
        <TextField label="새 작업공간 이름" maxLength={160} {...create.bind("name")} />
        <Button type="submit" busy={making.running.value}>
          만들기
        </Button>
      </form>
      {list.running.value ? <StatusLine text="작업공간 목록을 읽는 중…" /> : null}
      {making.running.value ? <StatusLine text="만드는 중…" /> : null}
      <ErrorLine of={list} />
      <ErrorLine of={making} />
      <div class="ws-columns">
        <div class="ws-list">
          {workspaces.value === null ? (
            <p class="meta">불러오는 중…</p>
          ) : (
            <List
              items={workspaces.value}
              keyOf={(w) => w.id}
              selected={selected.value}
              label="작업공간"
              empty="작업공간이 없습니다."
              render={(w) => (
                <button type="button" class="list-button" onClick={() => choose(w)}>
                  <span class="list-title">{w.name}</span>
                  <span class="meta">{when(w.updatedAt)}</span>
                </button>
              )}
            />
          )}
        </div>
        {current ? (
          <UnsavedArea area={detailArea}>
            <WorkspaceDetail
              key={current.id}
              ws={current}
              store={store}
              platform={platform}
              client={client}
              onRenamed={() => void loadList()}
              onDeleted={onDeleted}
            />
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
  client: Signal<string>;
  onRenamed: () => void;
  onDeleted: (id: string) => void;
};

/** One workspace; everything it starts runs under the workspace's id. */
function WorkspaceDetail({ ws, store, platform, client, onRenamed, onDeleted }: DetailProps) {
  const id = ws.id;
  const kept = store.kept.of(id);
  const work = store.work.of(id);
  const loading = store.nodes.of(id);
  const view = useMemo(createView, []);
  const rename = useForm({ name: { initial: ws.name, rules: NAME_RULES } });
  const nodeTitle = useForm({ title: { rules: [rules.maxLength(200)] } });
  useUnsaved(() => rename.fields.name.value.value !== ws.name || nodeTitle.fields.title.value.value.trim() !== "");
  useEffect(() => void reloadNodes(store, id), []);

  const act = async <T,>(label: string, job: () => Promise<T>): Promise<T | undefined> => {
    if (work.running.value) return undefined;
    kept.progress.value = label;
    kept.notice.value = null;
    return (await work.run(job)) as T | undefined;
  };
  const say = (text: string, error = false) => (kept.notice.value = { text, error });

  const cad = useCadStatus();
  const all = cad.status;
  useEffect(() => {
    if (!all[platform.value]?.connected) {
      const first = PLATFORMS.find(([k]) => all[k]?.connected);
      if (first) platform.value = first[0];
    }
  }, [all]);
  const connections = (all[platform.value]?.connections ?? []).filter((c) => c.clientId);
  const target = () => {
    const args: Record<string, unknown> = { platform: platform.value };
    if (connections.length > 1 && client.value) args.clientId = client.value;
    return args;
  };

  const nodes = kept.nodes.value ?? [];
  const busy = work.running.value;
  const onRename = async (e: Event) => {
    e.preventDefault();
    if (!rename.validate()) return;
    const ok = await act("이름을 바꾸는 중…", () => invoke("local_workspace_rename", { id, name: rename.values().name }));
    if (ok !== undefined) onRenamed();
  };
  const onDelete = async () => {
    const yes = await confirm({
      title: "작업공간 삭제",
      message: `"${ws.name}" 작업공간과 노드 ${nodes.length}개를 삭제할까요?`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    const ok = await act("삭제하는 중…", () => invoke("local_workspace_delete", { id }));
    if (ok !== undefined) onDeleted(id);
  };
  const onMigrate = async () => {
    const yes = await confirm({
      title: "클라우드로 올리기",
      message: `"${ws.name}"을(를) 새 클라우드 프로젝트로 올릴까요? 로컬 작업공간은 그대로 남습니다.`,
      confirmLabel: "올리기",
    });
    if (!yes) return;
    kept.migrationErrors.value = [];
    const r = await act(`클라우드로 올리는 중… (노드 ${nodes.length}개)`, () =>
      invoke<MigrationResult>("local_workspace_migrate", { workspaceId: id }),
    );
    if (!r) return;
    say(
      `클라우드 프로젝트 ${r.project?.name ?? ""}: ${r.migratedCount}/${r.totalCount}개 완료` +
        (r.failedCount ? `, ${r.failedCount}개 실패` : ""),
      r.failedCount > 0,
    );
    kept.migrationErrors.value = r.errors;
  };
  const onReceive = async (e: Event) => {
    e.preventDefault();
    if (busy || !nodeTitle.validate()) return;
    const args: Record<string, unknown> = { ...target(), workspaceId: id };
    const title = nodeTitle.values().title;
    if (title.trim()) args.title = title;
    const node = await act(`${platformLabel(platform.value)}에서 선택한 객체를 받는 중…`, () =>
      invoke<WorkspaceNode>("local_workspace_receive", args),
    );
    if (!node) return;
    // Only what was sent is cleared: the field may hold a newer name by now.
    if (nodeTitle.fields.title.value.value === title) nodeTitle.reset();
    say(`"${node.title}" 노드를 받았습니다.`);
    await reloadNodes(store, id);
  };
  const send = async (n: WorkspaceNode) => {
    const to = platformLabel(platform.value);
    const r = await act(`${to}(으)로 보내는 중…`, () => invoke("local_workspace_send", { ...target(), nodeId: n.id }));
    if (r !== undefined) say(`"${n.title}"을(를) ${to}(으)로 보냈습니다.`);
  };
  const showBundle = async (n: WorkspaceNode) => {
    const text = await act("번들을 읽는 중…", () => invoke<string>("local_node_bundle", { id: n.id }));
    if (text === undefined) return;
    const size = new Blob([text]).size;
    kept.preview.value = `${n.title} · ${size.toLocaleString("ko-KR")} 바이트\n\n${text.length > 4000 ? `${text.slice(0, 4000)}…` : text}`;
  };
  const saveNative = async (n: WorkspaceNode) => {
    const saved = await act("원본 파일을 저장하는 중…", () =>
      invoke<SavedFile | null>("local_node_sidecar_download", { id: n.id, fileName: nativeFileName(n) }),
    );
    if (saved === undefined) return;
    say(saved ? `저장했습니다: ${saved.savedPath}` : "저장을 취소했습니다.");
  };
  const dropNode = async (n: WorkspaceNode) => {
    const yes = await confirm({ title: "노드 삭제", message: `"${n.title}" 노드를 삭제할까요?`, confirmLabel: "삭제", danger: true });
    if (!yes) return;
    const ok = await act("노드를 삭제하는 중…", () => invoke("local_node_delete", { id: n.id }));
    if (ok !== undefined) await reloadNodes(store, id);
  };
  const move = async (n: WorkspaceNode, x: number, y: number) => {
    const ok = await act("위치를 저장하는 중…", () => invoke("local_node_update_position", { id: n.id, x, y }));
    if (ok === undefined) return false;
    n.posX = x;
    n.posY = y;
    return true;
  };

  const notice = kept.notice.value;
  return (
    <div class={`ws-detail${busy ? " is-busy" : ""}`}>
      <div class="toolbar">
        <form class="row grow" onSubmit={onRename} noValidate>
          <TextField label="작업공간 이름" maxLength={160} {...rename.bind("name")} />
          <Button variant="secondary" type="submit" disabled={busy}>
            이름 바꾸기
          </Button>
        </form>
        <Button variant="secondary" onClick={onMigrate} disabled={busy}>
          클라우드로 올리기
        </Button>
        <Button variant="danger" onClick={onDelete} disabled={busy}>
          삭제
        </Button>
      </div>
      {busy ? <StatusLine text={kept.progress.value} /> : null}
      <ErrorLine of={work} />
      {notice ? notice.error ? <ErrorLine text={notice.text} /> : <StatusLine text={notice.text} /> : null}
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
            <select id="ws-client" class="input" value={client.value} onChange={(e) => (client.value = e.currentTarget.value)}>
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
        <Button type="submit" disabled={busy}>
          CAD 선택 받기
        </Button>
      </form>
      <h2>노드 {nodes.length}개</h2>
      {loading.running.value && kept.nodes.value === null ? <StatusLine text="노드를 읽는 중…" /> : null}
      <ErrorLine of={loading} />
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
                <Button small variant="secondary" disabled={busy} onClick={() => send(n)}>
                  CAD로 보내기
                </Button>
                <Button small variant="secondary" disabled={busy} onClick={() => showBundle(n)}>
                  번들 보기
                </Button>
                {n.sidecarPath && n.sidecarPlatform ? (
                  <Button small variant="secondary" disabled={busy} onClick={() => saveNative(n)}>
                    원본 저장
                  </Button>
                ) : null}
                <Button small variant="danger" disabled={busy} onClick={() => dropNode(n)}>
                  삭제
                </Button>
              </div>
            </BoardCard>
          ))}
        </Board>
      ) : kept.nodes.value ? (
        <p class="meta">아직 노드가 없습니다. CAD에서 객체를 선택하고 받아 오세요.</p>
      ) : null}
      {kept.preview.value ? <pre class="output">{kept.preview.value}</pre> : null}
    </div>
  );
}
