import { clear, h } from "./dom";
import { errorText, invoke, listen } from "./ipc";

interface Workspace {
  id: string;
  name: string;
  createdAt: string;
  updatedAt: string;
}

interface WorkspaceNode {
  id: string;
  workspaceId: string;
  title: string;
  platform: string | null;
  bundlePath: string;
  posX: number;
  posY: number;
  createdAt: string;
  sidecarPath: string | null;
  sidecarPlatform: string | null;
}

interface MigrationResult {
  project: { id?: string; name?: string } | null;
  migratedCount: number;
  failedCount: number;
  totalCount: number;
  errors: string[];
}

interface ClientInfo {
  clientId?: string;
  documentName?: string;
}
interface PlatformStatus {
  connected: boolean;
  connections: ClientInfo[];
}

const PLATFORMS: [string, string][] = [
  ["revit", "Revit"], ["rhino", "Rhino"], ["autocad", "AutoCAD"],
  ["sketchup", "SketchUp"], ["zwcad", "ZWCAD"], ["gstarcad", "GstarCAD"],
];

const NATIVE_EXTENSION: Record<string, string> = {
  revit: "json", autocad: "dwg", gstarcad: "dwg", zwcad: "dwg", sketchup: "skp", rhino: "3dm",
};

function platformLabel(p: string | null): string {
  return PLATFORMS.find(([k]) => k === p)?.[1] ?? (p || "알 수 없음");
}

function when(t: string): string {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString("ko-KR");
}

function place(card: HTMLElement, x: number, y: number): void {
  card.style.left = `${Math.max(0, x)}px`;
  card.style.top = `${Math.max(0, y)}px`;
}

// Moves `card` while its handle is dragged; reports the drop position.
function draggable(card: HTMLElement, handle: HTMLElement, dropped: (x: number, y: number) => void): void {
  handle.addEventListener("pointerdown", (down: PointerEvent) => {
    const startX = card.offsetLeft;
    const startY = card.offsetTop;
    handle.setPointerCapture(down.pointerId);
    const move = (ev: PointerEvent) => place(card, startX + ev.clientX - down.clientX, startY + ev.clientY - down.clientY);
    const up = (ev: PointerEvent) => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
      const x = Math.max(0, Math.round(startX + ev.clientX - down.clientX));
      const y = Math.max(0, Math.round(startY + ev.clientY - down.clientY));
      if (x !== startX || y !== startY) dropped(x, y);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
  });
}

// A platform picker that shows which programs are connected, and a client
// picker for the platform when more than one plug-in is connected.
function cadTarget(): { el: HTMLElement; platform: () => string; clientId: () => string | undefined; refresh: () => Promise<void> } {
  const platform = h("select", {}, ...PLATFORMS.map(([k, label]) => h("option", { value: k }, label)));
  const client = h("select", { hidden: true });
  let status: Record<string, PlatformStatus> = {};
  const fillClients = () => {
    const conns = status[platform.value]?.connections ?? [];
    clear(client);
    client.append(h("option", { value: "" }, "자동 선택"));
    for (const c of conns) {
      if (!c.clientId) continue;
      client.append(h("option", { value: c.clientId }, c.documentName ? `${c.documentName} (${c.clientId})` : c.clientId));
    }
    client.hidden = conns.length < 2;
  };
  const refresh = async () => {
    try {
      status = await invoke<Record<string, PlatformStatus>>("cad_get_status");
    } catch {
      status = {};
    }
    for (const opt of Array.from(platform.options)) {
      const label = platformLabel(opt.value);
      opt.textContent = status[opt.value]?.connected ? `${label} · 연결됨` : label;
    }
    const firstConnected = PLATFORMS.find(([k]) => status[k]?.connected);
    if (firstConnected && !status[platform.value]?.connected) platform.value = firstConnected[0];
    fillClients();
  };
  platform.addEventListener("change", fillClients);
  void listen("cad:connection-changed", () => void refresh()).catch(() => undefined);
  return {
    el: h("div", { class: "row" }, platform, client),
    platform: () => platform.value,
    clientId: () => (client.hidden || client.value === "" ? undefined : client.value),
    refresh,
  };
}

// Local workspaces: CAD selections kept on this machine, sent back into CAD
// or copied into a cloud project.
export function workspacesPanel(): HTMLElement {
  const status = h("p", { class: "status", role: "status" });
  const list = h("ul", { class: "ws-list" });
  const detail = h("div", { class: "ws-detail" });
  let selected: Workspace | null = null;
  let busy = false;

  const say = (text: string, error = false) => {
    status.textContent = text;
    status.classList.toggle("error", error);
  };
  // Runs one command at a time with its progress and error in the status line.
  const run = async <T>(progress: string, work: () => Promise<T>): Promise<T | undefined> => {
    if (busy) return undefined;
    busy = true;
    say(progress);
    root.classList.add("busy");
    try {
      const r = await work();
      say("");
      return r;
    } catch (e) {
      say(errorText(e), true);
      return undefined;
    } finally {
      busy = false;
      root.classList.remove("busy");
    }
  };

  const target = cadTarget();

  const renderNodes = (ws: Workspace, nodes: WorkspaceNode[]) => {
    clear(detail);
    const name = h("input", { value: ws.name, maxlength: "160" });
    const rename = h("button", { class: "secondary", onclick: async () => {
      const ok = await run("이름을 바꾸는 중…", () => invoke("local_workspace_rename", { id: ws.id, name: name.value }));
      if (ok !== undefined) await loadList(ws.id);
    } }, "이름 바꾸기");
    const remove = h("button", { class: "danger", onclick: async () => {
      if (!confirm(`"${ws.name}" 작업공간과 노드 ${nodes.length}개를 삭제할까요?`)) return;
      const ok = await run("삭제하는 중…", () => invoke("local_workspace_delete", { id: ws.id }));
      if (ok !== undefined) {
        selected = null;
        await loadList();
      }
    } }, "삭제");
    const migrate = h("button", { class: "secondary", onclick: async () => {
      if (!confirm(`"${ws.name}"을(를) 새 클라우드 프로젝트로 올릴까요? 로컬 작업공간은 그대로 남습니다.`)) return;
      const r = await run(`클라우드로 올리는 중… (노드 ${nodes.length}개)`, () =>
        invoke<MigrationResult>("local_workspace_migrate", { workspaceId: ws.id }));
      if (!r) return;
      const summary = `클라우드 프로젝트 ${r.project?.name ?? ""}: ${r.migratedCount}/${r.totalCount}개 완료` +
        (r.failedCount ? `, ${r.failedCount}개 실패` : "");
      say(summary, r.failedCount > 0);
      if (r.errors.length) detail.append(h("ul", { class: "ws-errors" }, ...r.errors.map((e) => h("li", {}, e))));
    } }, "클라우드로 올리기");

    const title = h("input", { placeholder: "노드 이름 (비우면 자동)", maxlength: "200" });
    const receive = h("button", { onclick: async () => {
      const args: Record<string, unknown> = { platform: target.platform(), workspaceId: ws.id };
      if (title.value.trim()) args.title = title.value;
      const client = target.clientId();
      if (client) args.clientId = client;
      const node = await run(`${platformLabel(target.platform())}에서 선택한 객체를 받는 중…`, () =>
        invoke<WorkspaceNode>("local_workspace_receive", args));
      if (node) {
        title.value = "";
        await loadNodes(ws, `"${node.title}" 노드를 받았습니다.`);
      }
    } }, "CAD 선택 받기");

    const preview = h("pre", { class: "output hidden" });
    const board = h("div", { class: "ws-board" });
    let bottom = 0;
    for (const n of nodes) {
      const send = h("button", { class: "secondary", onclick: async () => {
        const args: Record<string, unknown> = { platform: target.platform(), nodeId: n.id };
        const client = target.clientId();
        if (client) args.clientId = client;
        const r = await run(`${platformLabel(target.platform())}(으)로 보내는 중…`, () => invoke("local_workspace_send", args));
        if (r !== undefined) say(`"${n.title}"을(를) ${platformLabel(target.platform())}(으)로 보냈습니다.`);
      } }, "CAD로 보내기");
      const show = h("button", { class: "secondary", onclick: async () => {
        const text = await run("번들을 읽는 중…", () => invoke<string>("local_node_bundle", { id: n.id }));
        if (text === undefined) return;
        const size = new Blob([text]).size;
        preview.textContent = `${n.title} · ${size.toLocaleString("ko-KR")} 바이트\n\n` +
          (text.length > 4000 ? `${text.slice(0, 4000)}…` : text);
        preview.classList.remove("hidden");
      } }, "번들 보기");
      const drop = h("button", { class: "danger", onclick: async () => {
        if (!confirm(`"${n.title}" 노드를 삭제할까요?`)) return;
        const ok = await run("노드를 삭제하는 중…", () => invoke("local_node_delete", { id: n.id }));
        if (ok !== undefined) await loadNodes(ws);
      } }, "삭제");
      const native = n.sidecarPath && n.sidecarPlatform
        ? h("button", { class: "secondary", onclick: async () => {
          const fileName = `${n.title}.${NATIVE_EXTENSION[n.sidecarPlatform ?? ""] ?? "bin"}`;
          const saved = await run("원본 파일을 저장하는 중…", () =>
            invoke<{ path?: string } | null>("local_node_sidecar_download", { id: n.id, fileName }));
          if (saved) say(`저장했습니다: ${saved.path ?? ""}`);
        } }, "원본 저장")
        : null;
      const handle = h("header", { class: "ws-handle", title: "끌어서 옮기기" }, h("strong", {}, n.title));
      const card = h("article", { class: "ws-node" }, handle,
        h("p", { class: "meta" }, `${platformLabel(n.platform)} · ${when(n.createdAt)}` +
          (n.sidecarPlatform ? ` · 원본 ${platformLabel(n.sidecarPlatform)}` : "")),
        h("div", { class: "row" }, send, show, native, drop));
      place(card, n.posX, n.posY);
      draggable(card, handle, async (x, y) => {
        const ok = await run("위치를 저장하는 중…", () => invoke("local_node_update_position", { id: n.id, x, y }));
        if (ok === undefined) place(card, n.posX, n.posY);
        else {
          n.posX = x;
          n.posY = y;
        }
      });
      board.append(card);
      bottom = Math.max(bottom, n.posY);
    }
    board.style.height = `${Math.max(240, bottom + 160)}px`;

    detail.append(
      h("div", { class: "row" }, name, rename, migrate, remove),
      h("h3", {}, "연결된 CAD"),
      target.el,
      h("div", { class: "row" }, title, receive),
      h("h3", {}, `노드 ${nodes.length}개`),
      nodes.length ? board : h("p", { class: "meta" }, "아직 노드가 없습니다. CAD에서 객체를 선택하고 받아 오세요."),
      preview,
    );
  };

  const loadNodes = async (ws: Workspace, done?: string) => {
    const nodes = await run("노드를 읽는 중…", () => invoke<WorkspaceNode[]>("local_workspace_nodes", { workspaceId: ws.id }));
    if (nodes) {
      renderNodes(ws, nodes);
      if (done) say(done);
    }
  };

  const renderList = (all: Workspace[]) => {
    clear(list);
    for (const ws of all) {
      const item = h("li", { class: selected?.id === ws.id ? "active" : "" },
        h("button", { class: "link", onclick: () => {
          selected = ws;
          renderList(all);
          void loadNodes(ws);
        } }, ws.name),
        h("span", { class: "meta" }, when(ws.updatedAt)));
      list.append(item);
    }
    if (!all.length) list.append(h("li", { class: "meta" }, "작업공간이 없습니다."));
  };

  const loadList = async (select?: string) => {
    const all = await run("작업공간 목록을 읽는 중…", () => invoke<Workspace[]>("local_workspaces_list"));
    if (!all) return;
    const keep = select ?? selected?.id;
    selected = all.find((w) => w.id === keep) ?? null;
    renderList(all);
    if (selected) await loadNodes(selected);
    else clear(detail);
  };

  const newName = h("input", { placeholder: "새 작업공간 이름", maxlength: "160" });
  const create = h("form", { class: "row", onsubmit: async (ev: Event) => {
    ev.preventDefault();
    const ws = await run("만드는 중…", () => invoke<Workspace>("local_workspace_create", { name: newName.value }));
    if (ws) {
      newName.value = "";
      await loadList(ws.id);
    }
  } }, newName, h("button", { type: "submit" }, "만들기"));

  const root = h("section", { class: "panel" }, h("h2", {}, "로컬 작업공간"),
    create, status,
    h("div", { class: "ws-columns" }, list, detail));
  void target.refresh();
  void loadList();
  return root;
}

