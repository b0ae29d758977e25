// The version graph of one project: a card per version with its title, time
// and stored picture, lines from each version to its parents, merges marked.
// Cards are moved (the position is saved on release), renamed and linked to
// or cut from their parents; the chosen card is what a new comment is about,
// and its mesh bundle is drawn in the viewer below the graph (whose picture
// becomes the version's picture). The graph and the pictures are readings
// of the cache and the edits run in the project's order (graphdata.ts), so
// whatever lands shows under the project it is about.
import { useSignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import { Button, ErrorLine, Image, RefusalLine, StatusLine, TextField, guardUnsaved, useUnsaved, useUnsavedArea, when } from "../../components";
import { Board, BoardCard, createView } from "../../components/board";
import { useCoreQuery, useRefusals } from "../../ipc/query";
import { useSelection } from "../../state/selection";
import { useAnnotations } from "./Annotations";
import { useFileDrop } from "./FileDrop";
import { CommentsPanel } from "./CommentsPanel";
import { usePresence } from "./Presence";
import { CARD_H, CARD_W, layoutGraph, listedParents, storableKey, type Placed } from "./graph";
import { edited, editKey, editedItem, graphQuery, runEdit, thumbQuery, type Edit } from "./graphdata";
import { sendSource } from "./send";
import { SendBadge, SendDialog } from "./SendDialog";
import { useWorkshareStore } from "./store";
import { repairSidecars } from "./sidecars";
import { useVersionActions, type VersionContext } from "./VersionActions";
import { VersionViewer } from "./VersionViewer";

function versionTitle(raw: Record<string, unknown>, id: string): string {
  for (const k of ["title", "name", "message"]) {
    const v = raw[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  return id;
}

/** A version's stored picture, read by its key. */
function VersionPicture({ pictureKey, alt }: { pictureKey: string | null; alt: string }) {
  const stored = useCoreQuery({ ...thumbQuery(pictureKey ?? ""), enabled: storableKey(pictureKey) });
  const src = storableKey(pictureKey) ? (stored.data ?? null) : null;
  return <Image src={src} alt={alt} class="version-picture" width={CARD_W - 24} height={96} />;
}

export function GraphView({ projectId }: { projectId: string }) {
  const graph = useCoreQuery(graphQuery(projectId));
  const document = graph.data;
  const view = useMemo(createView, [projectId]);
  const notes = useAnnotations(projectId);
  const presence = usePresence(projectId, view);
  const versions = useVersionActions(projectId);
  const drops = useFileDrop({
    projectId,
    view,
    document: () => document,
    placed: () => (document === undefined ? [] : layoutGraph(document).placed),
  });
  // The chosen card goes with the project, as the comment typed for it does.
  const selected = useWorkshareStore().chosen.of(projectId);
  // The card whose rename is open, and the title typed there. A title on its
  // way still counts as unsaved; its answer closes its own editor only.
  const renaming = useSelection<string>();
  const typed = useSignal({ title: "", was: "" });
  // A title being typed is asked about on its own when another card's rename
  // would replace it, and with the rest of the project's work otherwise.
  const renameArea = useUnsavedArea();
  useUnsaved(() => renaming.value.value !== null && typed.value.title !== typed.value.was, renameArea);
  const startRename = (id: string, title: string) => {
    if (!renaming.is(id))
      void guardUnsaved(() => {
        renaming.choose(id);
        typed.value = { title, was: title };
      }, renameArea);
  };
  const linkFrom = useSignal<string | null>(null);
  const sendFor = useSignal<string | null>(null);
  // The viewer's "CAD로 가져오기": the version whose shown bundle goes to CAD.
  const importFor = useSignal<string | null>(null);
  const refused = useRefusals(editKey(projectId, "versions"));
  // A graph edit, after the project's edits made before it; false when it failed.
  const change = (command: string, args: Record<string, unknown>, sort?: string) =>
    edited(runEdit(projectId, "versions", { command, args } satisfies Edit, sort));

  // Native files this machine still keeps for the project's versions go up
  // once the view has read the graph (a repair on its way refuses another).
  const read = graph.isFetchedAfterMount && document !== undefined;
  useEffect(() => {
    if (read) void repairSidecars(projectId, document);
  }, [read]);

  const rename = (e: Event) => {
    e.preventDefault();
    const id = renaming.value.peek();
    if (id === null) return;
    const at = renaming.now();
    void change("workshare_update_version", { versionId: id, title: typed.peek().title }).then((ok) => {
      if (ok) renaming.follow(at, () => renaming.choose(null));
    });
  };

  // Once shown, the board stays through a reading that fails.
  if (document === undefined)
    return graph.isError ? <ErrorLine failure={graph} /> : graph.isFetching ? <StatusLine text="버전 그래프를 읽는 중…" /> : null;
  const { placed, edges } = layoutGraph(document);
  const dropZone = `file-drop-zone${drops.hovering ? " is-hovering" : ""}`;
  if (!placed.length)
    return (
      <div class="ws-graph-columns">
        <div ref={drops.zone} class={`${dropZone} graph-view stack`} {...drops.zoneProps}>
          <p class="meta">아직 버전이 없습니다.</p>
          <p class="meta">CAD 파일(3dm, skp, dwg, dxf, rvt)을 여기에 끌어다 놓으면 새 버전이 됩니다.</p>
          {drops.list}
        </div>
        <CommentsPanel projectId={projectId} version={null} />
      </div>
    );
  const width = Math.max(...placed.map((p) => p.x)) + CARD_W + 40;
  const height = Math.max(...placed.map((p) => p.y)) + CARD_H + 40;
  const linking = linkFrom.value ? placed.find((p) => p.node.id === linkFrom.value) : undefined;
  const chosen = placed.find((p) => p.node.id === selected.value);
  const chosenSource = chosen ? sendSource(chosen.node.raw) : null;
  const sending = placed.find((p) => p.node.id === sendFor.value);
  const sendingSource = sending ? sendSource(sending.node.raw) : null;
  const titleOf = (p: Placed) => versionTitle(p.node.raw, p.node.id);
  const context: VersionContext = { document, placed, edges, chosen, titleOf, change };
  const link = (child: Placed, parent: Placed) => {
    linkFrom.value = null;
    void change("workshare_update_parents", {
      versionId: child.node.id,
      parentNodeIds: [...listedParents(child.node.raw), parent.node.id],
    });
  };
  const card = (p: Placed) => {
    const id = p.node.id;
    const title = versionTitle(p.node.raw, id);
    const editing = renaming.value.value === id ? typed.value : null;
    return (
      <BoardCard
        key={id}
        id={id}
        x={p.x}
        y={p.y}
        width={CARD_W}
        height={CARD_H}
        label={title}
        onMove={(x, y) => change("workshare_update_layout", { versionId: id, x, y })}
        title={
          <span class="version-title">
            <strong>{title}</strong>
            {p.node.merge ? <span class="badge">병합</span> : null}
          </span>
        }
      >
        <div
          class={`version-body${selected.value === id ? " is-selected" : ""}`}
          onClick={(e) => {
            if (e.target === e.currentTarget || (e.target as Element).tagName === "IMG") selected.value = id;
          }}
        >
          {editing ? (
            <form class="stack" onSubmit={rename} noValidate>
              <TextField
                label="버전 이름"
                maxLength={180}
                value={editing.title}
                onValue={(v) => (typed.value = { ...editing, title: v })}
              />
              <div class="row">
                <Button small type="submit">
                  저장
                </Button>
                <Button small variant="ghost" onClick={() => renaming.choose(null)}>
                  취소
                </Button>
              </div>
            </form>
          ) : (
            <>
              <VersionPicture pictureKey={p.key} alt={`${title} 사진`} />
              <p class="meta">
                {p.node.createdAt ? when(p.node.createdAt) : ""} <SendBadge projectId={projectId} versionId={id} />
              </p>
              <div class="row wrap version-actions">
                {linking && linking !== p ? (
                  <Button small onClick={() => link(linking, p)}>
                    여기에 연결
                  </Button>
                ) : null}
                <Button small variant="ghost" onClick={() => (selected.value = id)} aria-label={`버전 선택: ${title}`}>
                  선택
                </Button>
                <Button small variant="ghost" onClick={() => startRename(id, title)} aria-label={`버전 이름 바꾸기: ${title}`}>
                  이름 바꾸기
                </Button>
                <Button small variant="ghost" onClick={() => (linkFrom.value = linkFrom.value === id ? null : id)} aria-label={`부모 연결: ${title}`}>
                  {linkFrom.value === id ? "연결 취소" : "부모 연결"}
                </Button>
                {p.node.parents.length ? (
                  <Button
                    small
                    variant="ghost"
                    aria-label={`부모 연결 해제: ${title}`}
                    onClick={() => void change("workshare_update_parents", { versionId: id, clearParentVersionId: true, parentNodeIds: [] })}
                  >
                    부모 연결 해제
                  </Button>
                ) : null}
                {sendSource(p.node.raw) ? (
                  <Button small variant="secondary" onClick={() => (sendFor.value = id)} aria-label={`CAD로 보내기: ${title}`}>
                    CAD로 보내기
                  </Button>
                ) : null}
              </div>
            </>
          )}
        </div>
      </BoardCard>
    );
  };
  return (
    <div class="ws-graph-columns">
    <div class="stack graph-view">
      {refused.map((r) => {
        const item = placed.find((p) => p.node.id === editedItem(r.key));
        return <RefusalLine key={r.id} refusal={r} item={item ? titleOf(item) : undefined} />;
      })}
      {notes.error}
      {notes.toolbar}
      {presence.bar}
      {versions.bar(context)}
      {notes.editor}
      {linking ? <StatusLine text={`"${versionTitle(linking.node.raw, linking.node.id)}"의 부모로 연결할 버전에서 "여기에 연결"을 누르세요.`} /> : null}
      <div ref={presence.host} onPointerMove={presence.onPointerMove}>
      <div ref={drops.zone} class={dropZone} {...drops.zoneProps}>
      <Board view={view} label="버전 그래프" height="clamp(260px, calc(100vh - 500px), 760px)">
        {notes.laneCards}
        <svg class="graph-edges" width={width} height={height} aria-hidden="true">
          {edges.map(([from, to], i) => (
            <line
              key={i}
              x1={from.x + CARD_W}
              y1={from.y + CARD_H / 2}
              x2={to.x}
              y2={to.y + CARD_H / 2}
              class={to.node.merge ? "is-merge" : undefined}
            />
          ))}
        </svg>
        {placed.map(card)}
        {notes.shapeCards}
        {versions.draftCard(context)}
        {drops.boardCards}
      </Board>
      </div>
      </div>
      {chosenSource ? (
        <VersionViewer
          // One viewer per version and bundle: a scene never outlives the version it was drawn for.
          key={`${(chosen as Placed).node.id}\n${chosenSource.artifactId}`}
          artifactId={chosenSource.artifactId}
          title={titleOf(chosen as Placed)}
          pictureKey={chosen && storableKey(chosen.key) ? (chosen.key as string) : null}
          onImport={() => (importFor.value = (chosen as Placed).node.id)}
        />
      ) : null}
    </div>
    {sending && sendingSource ? (
      <SendDialog
        projectId={projectId}
        versionId={sending.node.id}
        title={versionTitle(sending.node.raw, sending.node.id)}
        source={sendingSource}
        onClose={() => (sendFor.value = null)}
      />
    ) : null}
    {chosen && chosenSource && importFor.value === chosen.node.id ? (
      <SendDialog
        heading="CAD로 가져오기"
        projectId={projectId}
        versionId={chosen.node.id}
        title={titleOf(chosen)}
        source={{ artifactId: chosenSource.artifactId }}
        onClose={() => (importFor.value = null)}
      />
    ) : null}
    <CommentsPanel
      projectId={projectId}
      version={chosen ? { id: chosen.node.id, title: versionTitle(chosen.node.raw, chosen.node.id) } : null}
    />
    </div>
  );
}
