// The shared canvas of one workshare project: a project chooser, the board
// with the project's shared notes and groups, and its layer sessions. The
// chooser shows the cloud project list the workshare screen shows too (one
// reading in the cache), so a project made anywhere is offered here. Server
// events of the open project read its notes and groups again. The open tab's
// panels are keyed by the project, so what they asked for one project never
// lands under another; leaving them (another tab or project) asks first when
// they hold unsaved work.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Button, ErrorLine, Segmented, SelectField, StatusLine, UnsavedArea, guardUnsaved, rowText, useUnsaved, useUnsavedArea } from "../../components";
import { startCacheEvents } from "../../ipc/events";
import { keys } from "../../ipc/keys";
import { invalidate, useCoreQuery } from "../../ipc/query";
import { takeOpenRequest } from "../../state/nav";
import { useSelection } from "../../state/selection";
import { projectsQuery, readProjects } from "../workshare/projects";
import { useRealtime, type RealtimeStatus } from "../workshare/realtime";
import { GroupPanel } from "./GroupPanel";
import { LayerSessionsTab } from "./LayerSessions";
import { NoteBoard } from "./NoteBoard";
import { canvasStore, type ProjectNotes } from "./store";
import "./canvas.css";

/** The notes with the group panel beside them; a group being edited is unsaved work of its own area. */
function BoardTab({ projectId, notes, realtime }: { projectId: string; notes: ProjectNotes; realtime: RealtimeStatus | null }) {
  const groupArea = useUnsavedArea();
  return <NoteBoard work={notes} realtime={realtime} groupArea={groupArea} aside={<GroupPanel projectId={projectId} area={groupArea} />} />;
}

export default function CanvasScreen() {
  // The project's server events read its canvas again.
  startCacheEvents();
  const tab = useSignal<"board" | "layers">("board");
  // The open project, by the user's hand; another screen may ask for one
  // (the workshare screen). Its name as last known, for one the list lacks.
  const chosen = useSelection<string>();
  const chosenName = useSignal("");
  // A project picked in the chooser while the user is asked about unsaved work.
  const asking = useSignal<string | null>(null);
  // Made once, so it goes with the screen at a sign-out.
  const store = useMemo(canvasStore, []);
  // Note text not saved in any project, also text on its way.
  useUnsaved(() => store.notes.values().some((n) => n.unsaved(true)));
  // Read as the core answers it, so the workshare screen reads the same thing under the key.
  const projects = useCoreQuery({ ...projectsQuery, select: readProjects });
  // The open tab's panels: what a switch of tab or project drops.
  const panels = useUnsavedArea();
  const show = (next: { id: string; name: string } | null) => {
    chosen.choose(next?.id ?? null);
    chosenName.value = next?.name ?? "";
  };
  const open = (next: { id: string; name: string } | null) => {
    if (chosen.is(next?.id ?? null)) return;
    asking.value = next?.id ?? "";
    void guardUnsaved(() => show(next), panels).finally(() => (asking.value = null));
  };

  // A project the list showed and shows no more was deleted or left (on the
  // workshare screen, or by its owner): it closes, and what the canvas kept
  // of it goes. The first project opens while none is; a project opened from
  // elsewhere that the list never showed (the modeling library) stays open.
  const listedBefore = useRef<ReadonlySet<string> | null>(null);
  useEffect(() => {
    const list = projects.data;
    if (!list) return;
    const listed = new Set(list.map((p) => p.id));
    const gone = [...(listedBefore.current ?? [])].filter((id) => !listed.has(id));
    listedBefore.current = listed;
    if (gone.some((id) => chosen.is(id))) show(null);
    for (const id of gone) store.forget(id);
    const first = list[0];
    if (first && chosen.is(null)) show(first);
  }, [projects.data]);
  useSignalEffect(() => {
    const want = takeOpenRequest("canvas");
    if (want) open({ id: want.id, name: want.name });
  });

  const id = chosen.value.value;
  const realtime = useRealtime(id);
  const list = projects.data ?? [];
  const options = list.map((p) => ({ value: p.id, label: rowText(p.name) }));
  if (id && !list.some((p) => p.id === id)) options.unshift({ value: id, label: rowText(chosenName.value || id) });

  return (
    <div class={`stack${projects.isFetching ? " is-busy" : ""}`}>
      <div class="toolbar canvas-toolbar">
        <SelectField
          label="프로젝트"
          value={asking.value ?? id ?? ""}
          options={id ? options : [{ value: "", label: "프로젝트를 고르세요" }, ...options]}
          disabled={!options.length}
          onValue={(v) => open(v ? { id: v, name: list.find((p) => p.id === v)?.name ?? "" } : null)}
        />
        <Button variant="secondary" onClick={() => void invalidate(keys.workshareProjects)}>
          목록 새로 고침
        </Button>
      </div>
      {projects.isFetching ? <StatusLine text="프로젝트 목록을 읽는 중…" /> : null}
      <ErrorLine failure={projects} />
      {projects.data && !list.length && !id ? <p class="meta">워크쉐어 프로젝트가 없습니다. 워크쉐어 화면에서 만드세요.</p> : null}
      {id ? (
        <div class="row wrap">
          <Segmented
            class="canvas-tabs"
            label="캔버스 보기"
            options={[
              ["board", "보드와 그룹"],
              ["layers", "레이어 세션"],
            ]}
            value={tab.value}
            onValue={(v) => v !== tab.value && void guardUnsaved(() => void (tab.value = v), panels)}
          />
        </div>
      ) : null}
      <UnsavedArea area={panels}>
        {id && tab.value === "layers" ? <LayerSessionsTab key={id} projectId={id} /> : null}
        {id && tab.value === "board" ? (
          <BoardTab key={id} projectId={id} notes={store.notes.of(id)} realtime={realtime.status.value} />
        ) : null}
      </UnsavedArea>
    </div>
  );
}
