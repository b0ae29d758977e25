// Local workspaces: CAD selections kept on this machine, sent back into CAD
// or copied into a cloud project.
import { useSignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { Button, ErrorLine, List, StatusLine, TextField, confirm, rules, useForm } from "../../components";
import { Board, BoardCard, createView } from "../../components/board";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import type { SavedFile } from "../../ipc/types";
import { PLATFORMS, cadStatus, platformLabel, startCad } from "../../state/cad";
import { nativeFileName, when, type MigrationResult, type Workspace, type WorkspaceNode } from "./types";

const CARD_WIDTH = 300;

export default function WorkspacesScreen() {
  startCad();
  const workspaces = useSignal<Workspace[] | null>(null);
  const selected = useSignal<string | null>(null);
  const nodes = useSignal<WorkspaceNode[]>([]);
  const preview = useSignal("");
  const migrationErrors = useSignal<string[]>([]);
  const progress = useSignal("");
  const notice = useSignal("");
  const noticeIsError = useSignal(false);
  const platform = useSignal("autocad");
  const client = useSignal("");
  const view = useMemo(createView, []);
  const create = useForm({ name: { rules: [rules.required("이름을 입력해 주세요."), rules.maxLength(160)] } });
  const rename = useForm({ name: { rules: [rules.required("이름을 입력해 주세요."), rules.maxLength(160)] } });
  const nodeTitle = useForm({ title: { rules: [rules.maxLength(200)] } });
  // One command at a time, with its progress and error in the status lines.
  const op = useCommand((work: () => Promise<unknown>) => work());

  const act = async <T,>(label: string, work: () => Promise<T>): Promise<T | undefined> => {
    if (op.running.value) return undefined;
    progress.value = label;
    notice.value = "";
    noticeIsError.value = false;
    return (await op.run(work)) as T | undefined;
  };
  const say = (text: string, error = false) => {
    notice.value = text;
    noticeIsError.value = error;
  };

  const all = cadStatus.value;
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

  const current = workspaces.value?.find((w) => w.id === selected.value) ?? null;

  const loadNodes = async (ws: Workspace, done?: string) => {
    const list = await act("노드를 읽는 중…", () => invoke<WorkspaceNode[]>("local_workspace_nodes", { workspaceId: ws.id }));
    if (list) {
      nodes.value = list;
      if (done) say(done);
    }
  };
  const choose = async (ws: Workspace) => {
    selected.value = ws.id;
    rename.fields.name.value.value = ws.name;
    rename.fields.name.error.value = null;
    preview.value = "";
    migrationErrors.value = [];
    view.value = { x: 0, y: 0, zoom: 1 };
    await loadNodes(ws);
  };
  const loadList = async (select?: string) => {
    const list = await act("작업공간 목록을 읽는 중…", () => invoke<Workspace[]>("local_workspaces_list"));
    if (!list) return;
    workspaces.value = list;
    const keep = list.find((w) => w.id === (select ?? selected.value));
    if (keep) await choose(keep);
    else {
      selected.value = null;
      nodes.value = [];
    }
  };
  useEffect(() => void loadList(), []);

  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (!create.validate()) return;
    const ws = await act("만드는 중…", () => invoke<Workspace>("local_workspace_create", { name: create.values().name }));
    if (ws) {
      create.reset();
      await loadList(ws.id);
    }
  };

  const detail = (ws: Workspace) => {
    const list = nodes.value;
    const onRename = async (e: Event) => {
      e.preventDefault();
      if (!rename.validate()) return;
      const ok = await act("이름을 바꾸는 중…", () => invoke("local_workspace_rename", { id: ws.id, name: rename.values().name }));
      if (ok !== undefined) await loadList(ws.id);
    };
    const onDelete = async () => {
      const yes = await confirm({
        title: "작업공간 삭제",
        message: `"${ws.name}" 작업공간과 노드 ${list.length}개를 삭제할까요?`,
        confirmLabel: "삭제",
        danger: true,
      });
      if (!yes) return;
      const ok = await act("삭제하는 중…", () => invoke("local_workspace_delete", { id: ws.id }));
      if (ok !== undefined) {
        selected.value = null;
        await loadList();
      }
    };
    const onMigrate = async () => {
      const yes = await confirm({
        title: "클라우드로 올리기",
        message: `"${ws.name}"을(를) 새 클라우드 프로젝트로 올릴까요? 로컬 작업공간은 그대로 남습니다.`,
        confirmLabel: "올리기",
      });
      if (!yes) return;
      migrationErrors.value = [];
      const r = await act(`클라우드로 올리는 중… (노드 ${list.length}개)`, () =>
        invoke<MigrationResult>("local_workspace_migrate", { workspaceId: ws.id }),
      );
      if (!r) return;
      say(
        `클라우드 프로젝트 ${r.project?.name ?? ""}: ${r.migratedCount}/${r.totalCount}개 완료` +
          (r.failedCount ? `, ${r.failedCount}개 실패` : ""),
        r.failedCount > 0,
      );
      migrationErrors.value = r.errors;
    };
    const onReceive = async (e: Event) => {
      e.preventDefault();
      if (!nodeTitle.validate()) return;
      const args: Record<string, unknown> = { ...target(), workspaceId: ws.id };
      const title = nodeTitle.values().title;
      if (title.trim()) args.title = title;
      const node = await act(`${platformLabel(platform.value)}에서 선택한 객체를 받는 중…`, () =>
        invoke<WorkspaceNode>("local_workspace_receive", args),
      );
      if (node) {
        nodeTitle.reset();
        await loadNodes(ws, `"${node.title}" 노드를 받았습니다.`);
      }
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
      preview.value = `${n.title} · ${size.toLocaleString("ko-KR")} 바이트\n\n${text.length > 4000 ? `${text.slice(0, 4000)}…` : text}`;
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
      if (ok !== undefined) await loadNodes(ws);
    };
    const move = async (n: WorkspaceNode, x: number, y: number) => {
      const ok = await act("위치를 저장하는 중…", () => invoke("local_node_update_position", { id: n.id, x, y }));
      if (ok === undefined) return false;
      n.posX = x;
      n.posY = y;
      return true;
    };

    return (
      <div class="ws-detail">
        <div class="toolbar">
          <form class="row grow" onSubmit={onRename} noValidate>
            <TextField label="작업공간 이름" maxLength={160} {...rename.bind("name")} />
            <Button variant="secondary" type="submit">
              이름 바꾸기
            </Button>
          </form>
          <Button variant="secondary" onClick={onMigrate}>
            클라우드로 올리기
          </Button>
          <Button variant="danger" onClick={onDelete}>
            삭제
          </Button>
        </div>
        {migrationErrors.value.length ? (
          <ul class="error-list">
            {migrationErrors.value.map((e) => (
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
          <Button type="submit">CAD 선택 받기</Button>
        </form>
        <h2>노드 {list.length}개</h2>
        {list.length ? (
          <Board view={view} label="노드 보드" height="clamp(260px, calc(100vh - 470px), 720px)">
            {list.map((n) => (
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
                  <Button small variant="secondary" onClick={() => send(n)}>
                    CAD로 보내기
                  </Button>
                  <Button small variant="secondary" onClick={() => showBundle(n)}>
                    번들 보기
                  </Button>
                  {n.sidecarPath && n.sidecarPlatform ? (
                    <Button small variant="secondary" onClick={() => saveNative(n)}>
                      원본 저장
                    </Button>
                  ) : null}
                  <Button small variant="danger" onClick={() => dropNode(n)}>
                    삭제
                  </Button>
                </div>
              </BoardCard>
            ))}
          </Board>
        ) : (
          <p class="meta">아직 노드가 없습니다. CAD에서 객체를 선택하고 받아 오세요.</p>
        )}
        {preview.value ? <pre class="output">{preview.value}</pre> : null}
      </div>
    );
  };

  return (
    <div class={`stack${op.running.value ? " is-busy" : ""}`}>
      <form class="row" onSubmit={onCreate} noValidate>
        <TextField label="새 작업공간 이름" maxLength={160} {...create.bind("name")} />
        <Button type="submit">만들기</Button>
      </form>
      {op.running.value ? <StatusLine text={progress.value} /> : null}
      <ErrorLine of={op} />
      {notice.value ? noticeIsError.value ? <ErrorLine text={notice.value} /> : <StatusLine text={notice.value} /> : null}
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
                <button type="button" class="list-button" onClick={() => void choose(w)}>
                  <span class="list-title">{w.name}</span>
                  <span class="meta">{when(w.updatedAt)}</span>
                </button>
              )}
            />
          )}
        </div>
        {current ? detail(current) : <p class="meta ws-hint">작업공간을 고르거나 새로 만드세요.</p>}
      </div>
    </div>
  );
}
