// What members draw on the graph canvas: annotation shapes (text, rectangle,
// arrow) and phase lanes behind the version cards. Lane changes carry the
// account the project view was opened under, so a change begun before an
// account switch is refused by the core. A shape or lane is added once however
// often its button is pressed. Changes run in the project's order with the
// graph's edits (graphdata.ts), and the shape or lane whose editor is open
// changes by the user's hand only.
import { useComputed, useSignal } from "@preact/signals";
import { useRef } from "preact/hooks";
import { Button, RefusalLine, TextField, confirm, guardUnsaved, useUnsaved, useUnsavedArea } from "../../components";
import { BoardCard } from "../../components/board";
import { useChanging, useCoreQuery, useRefusals } from "../../ipc/query";
import { auth } from "../../state/auth";
import { useSelection } from "../../state/selection";
import { SHAPE_KINDS, shapeGeometry, type Lane, type Shape, type ShapeKind } from "./annotations";
import { edited, editKey, editedItem, lanesQuery, runEdit, shapesQuery } from "./graphdata";

type Picked = { what: "shape"; id: string } | { what: "lane"; id: string } | null;
const pickedKey = (p: Picked) => (p ? `${p.what}:${p.id}` : null);

const NEW_SHAPE: Record<ShapeKind, Record<string, unknown>> = {
  text: { width: 180, height: 90, body: "메모" },
  rect: { width: 200, height: 120, color: "#f59e0b" },
  arrow: { x2: 200, y2: 40, color: "#ef4444" },
};

const NO_SHAPES: Shape[] = [];
const NO_LANES: Lane[] = [];

export function useAnnotations(projectId: string) {
  const shapes = useCoreQuery(shapesQuery(projectId)).data ?? NO_SHAPES;
  const lanes = useCoreQuery(lanesQuery(projectId)).data ?? NO_LANES;
  // The shape or lane whose editor is open, as "shape:<id>" or "lane:<id>".
  const opened = useSelection<string>();
  const picked = useComputed<Picked>(() => {
    const key = opened.value.value;
    if (!key) return null;
    const at = key.indexOf(":");
    return { what: key.slice(0, at) as "shape" | "lane", id: key.slice(at + 1) };
  });
  const editorArea = useUnsavedArea();
  const draft = useSignal<{ name: string; order: string; color: string; body: string }>({ name: "", order: "", color: "", body: "" });
  // The account the view was opened under, taken when it opens (a later
  // account must not pass for it).
  const openedAs = useRef<Promise<{ expectedAuthUserId?: string; expectedAuthEmail?: string }> | null>(null);
  if (!openedAs.current) {
    const a = auth.peek();
    openedAs.current = Promise.resolve(a?.loggedIn ? { expectedAuthUserId: a.id ?? undefined, expectedAuthEmail: a.email ?? undefined } : {});
  }
  const refused = useRefusals(editKey(projectId, "notes"));
  // Additions, one at a time.
  const adding = useChanging(editKey(projectId, "notes", "add"));

  const run = (command: string, args: Record<string, unknown>, sort?: string) =>
    edited(runEdit(projectId, "notes", { command, args }, sort));
  const laneRun = (command: string, args: Record<string, unknown>, sort?: string) =>
    edited(runEdit(projectId, "notes", { command, args, later: openedAs.current ?? undefined }, sort));

  const pick = (p: Picked) => {
    if (opened.is(pickedKey(p))) return;
    void guardUnsaved(() => {
      opened.choose(pickedKey(p));
      const s = p?.what === "shape" ? shapes.find((x) => x.id === p.id) : undefined;
      const l = p?.what === "lane" ? lanes.find((x) => x.id === p.id) : undefined;
      draft.value = { name: l?.name ?? "", order: l ? String(l.order) : "", color: s?.color ?? l?.color ?? "", body: s?.body ?? "" };
    }, editorArea);
  };
  const set = (k: keyof typeof draft.value, v: string) => (draft.value = { ...draft.value, [k]: v });

  // One addition at a time: a press while one is on its way is refused.
  const addShape = (kind: ShapeKind) => void run("workshare_shape_create", { kind, x: 40, y: 40, ...NEW_SHAPE[kind] }, "add");
  const addLane = () => {
    const n = lanes.length;
    const bottom = Math.max(0, ...lanes.map((l) => l.y + l.height));
    void laneRun(
      "workshare_phase_lane_create",
      { name: `단계 ${n + 1}`, order: n, color: "#e0f2fe", x: 0, y: n ? bottom : 0, width: 1200, height: 300 },
      "add",
    );
  };

  const toolbar = (
    <div class="row wrap annotation-tools" role="toolbar" aria-label="표기">
      {SHAPE_KINDS.map(({ kind, label }) => (
        <Button key={kind} small variant="secondary" disabled={adding} onClick={() => addShape(kind)}>
          {label} 추가
        </Button>
      ))}
      <Button small variant="secondary" disabled={adding} onClick={addLane}>
        레인 추가
      </Button>
    </div>
  );

  const laneCards = lanes.map((l) => (
    <BoardCard
      key={`lane-${l.id}`}
      id={`lane-${l.id}`}
      class={`phase-lane${picked.value?.id === l.id ? " is-picked" : ""}`}
      x={l.x}
      y={l.y}
      width={l.width}
      height={l.height}
      minWidth={120}
      minHeight={60}
      label={`레인 ${l.name}`}
      title={<strong>{l.name}</strong>}
      onMove={(x, y) => laneRun("workshare_phase_lane_update", { laneId: l.id, x, y })}
      onResize={(width, height) => laneRun("workshare_phase_lane_update", { laneId: l.id, width, height })}
    >
      <div class="lane-fill" style={{ background: l.color || undefined }} onClick={() => pick({ what: "lane", id: l.id })} />
    </BoardCard>
  ));

  const shapeCards = shapes.map((s) => {
    const label = SHAPE_KINDS.find((k) => k.kind === s.kind)?.label ?? s.kind;
    return (
      <BoardCard
        key={`shape-${s.id}`}
        id={`shape-${s.id}`}
        class={`canvas-shape is-${s.kind}${picked.value?.id === s.id ? " is-picked" : ""}`}
        x={s.x}
        y={s.y}
        width={s.width}
        height={s.height}
        minWidth={40}
        minHeight={40}
        label={`${label} 도형${s.body ? `: ${s.body.slice(0, 20)}` : ""}`}
        title={<span class="meta">{label}</span>}
        onMove={(x, y) => run("workshare_shape_update", { shapeId: s.id, ...shapeGeometry(s, x, y, s.width, s.height) })}
        onResize={(w, h) => run("workshare_shape_update", { shapeId: s.id, ...shapeGeometry(s, s.x, s.y, w, h) })}
      >
        <div class="shape-fill" onClick={() => pick({ what: "shape", id: s.id })}>
          {s.kind === "arrow" ? (
            <svg class="shape-arrow" viewBox="0 0 100 100" preserveAspectRatio="none" aria-hidden="true">
              <line x1="0" y1="0" x2="96" y2="96" stroke={s.color || "currentColor"} stroke-width="3" vector-effect="non-scaling-stroke" />
              <polygon points="100,100 84,96 96,84" fill={s.color || "currentColor"} />
            </svg>
          ) : s.kind === "rect" ? (
            <div class="shape-rect" style={{ borderColor: s.color || undefined }}>
              {s.body}
            </div>
          ) : (
            <p class="shape-text" style={{ color: s.color || undefined }}>
              {s.body}
            </p>
          )}
        </div>
      </BoardCard>
    );
  });

  const p = picked.value;
  const shape = p?.what === "shape" ? shapes.find((x) => x.id === p.id) : undefined;
  const lane = p?.what === "lane" ? lanes.find((x) => x.id === p.id) : undefined;
  // The editor's fields differ from what the picked shape or lane has; asked
  // about on its own when another pick would replace them, and with the rest
  // of the project's work otherwise.
  useUnsaved(() => {
    const d = draft.value;
    if (shape) return d.body !== shape.body || d.color !== shape.color;
    if (lane) return d.name !== lane.name || d.order !== String(lane.order) || d.color !== lane.color;
    return false;
  }, editorArea);
  const saveShape = (e: Event) => {
    e.preventDefault();
    if (shape) void run("workshare_shape_update", { shapeId: shape.id, color: draft.value.color, body: draft.value.body });
  };
  const saveLane = (e: Event) => {
    e.preventDefault();
    if (!lane) return;
    const order = Number(draft.value.order);
    const args: Record<string, unknown> = { laneId: lane.id, name: draft.value.name, color: draft.value.color };
    if (draft.value.order.trim() && Number.isInteger(order)) args.order = order;
    void laneRun("workshare_phase_lane_update", args);
  };
  const remove = async () => {
    const what = shape ? "도형" : "레인";
    if (!(await confirm({ title: `${what} 삭제`, message: `이 ${what}을 삭제할까요?`, confirmLabel: "삭제", danger: true }))) return;
    const at = opened.now();
    const ok = shape
      ? await run("workshare_shape_delete", { shapeId: shape.id })
      : lane
        ? await laneRun("workshare_phase_lane_delete", { laneId: lane.id })
        : false;
    if (ok) opened.follow(at, () => opened.choose(null));
  };

  const editor =
    shape || lane ? (
      <form class="row wrap annotation-editor" onSubmit={shape ? saveShape : saveLane} noValidate aria-label={shape ? "도형 편집" : "레인 편집"}>
        {lane ? (
          <>
            <TextField label="단계 이름" maxLength={80} value={draft.value.name} onValue={(v) => set("name", v)} />
            <TextField label="순서" value={draft.value.order} onValue={(v) => set("order", v)} />
          </>
        ) : (
          <TextField label="도형 텍스트" maxLength={500} value={draft.value.body} onValue={(v) => set("body", v)} />
        )}
        <TextField label="색" value={draft.value.color} onValue={(v) => set("color", v)} />
        <Button small type="submit">
          {shape ? "도형 저장" : "레인 저장"}
        </Button>
        <Button small variant="danger" onClick={() => void remove()}>
          삭제
        </Button>
        <Button small variant="ghost" onClick={() => opened.choose(null)}>
          닫기
        </Button>
      </form>
    ) : null;

  // Each refusal with the shape or lane it was about, while that is on the board.
  const nameOf = (id: string) => {
    const s = shapes.find((x) => x.id === id);
    if (s) return `${SHAPE_KINDS.find((k) => k.kind === s.kind)?.label ?? s.kind} 도형${s.body ? `: ${s.body.slice(0, 20)}` : ""}`;
    const l = lanes.find((x) => x.id === id);
    return l ? `레인 ${l.name}` : undefined;
  };
  const error = refused.map((r) => <RefusalLine key={r.id} refusal={r} item={nameOf(editedItem(r.key))} />);
  return { toolbar, laneCards, shapeCards, editor, error };
}
