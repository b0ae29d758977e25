// The "레이어 세션" tab: the project's layer sessions and a board on which one
// is laid out. Layer cards name CAD layers (typed, pasted or read from the
// connected program), merges join cards, frames gather cards and sticky
// notes hold remarks. Saving sends the arrangement; the core checks it and
// answers the server's record or the rule that failed. A board that differs
// from the session last opened or saved is unsaved work: "새 세션", opening a
// session and leaving the tab ask first.
import { useSignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import {
  Button,
  CheckboxField,
  Dialog,
  ErrorLine,
  RefusalLine,
  List,
  ListTitle,
  SelectField,
  StatusLine,
  TextField,
  UnsavedMark,
  confirm,
  guardUnsaved,
  rowText,
  useUnsaved,
  useUnsavedArea,
  when,
} from "../../components";
import { Board, BoardCard, createView } from "../../components/board";
import { invalidate, queryClient, readAnew, reading, runChange, useChange, useChangesOnTheirWay, useCoreQuery, useRefusals } from "../../ipc/query";
import { useSelection } from "../../state/selection";
import { PLATFORMS, cadStatusNow, firstConnected, platformLabel, useCadStatus } from "../../state/cad";
import { colorOf } from "./groups";
import {
  CARD_WIDTH,
  LAYER_ZOOM_MAX,
  LAYER_ZOOM_MIN,
  emptyArrangement,
  freshId,
  layersOfReply,
  mergeOf,
  parseLayerNames,
  payloadOf,
  readArrangement,
  readSavedSession,
  takenIds,
  type Arrangement,
  type LayerCard,
  type LayerSession,
} from "./layers";
import { layerSessionsKey, layerSessionsQuery } from "./store";
import { Swatches } from "./Swatches";

const CARD_HEIGHT = 168;

/** What a save names: an opened session is saved over unless saved as new. */
interface Target {
  id: string | null;
  name: string;
  platform: string;
  documentName: string;
}

type Selected = { kind: "layer-group" | "merge" | "frame" | "note"; id: string };

const keyOf = (s: Selected) => `${s.kind}:${s.id}`;

/** The changes of a project's layer sessions, by session ("new" for one saved as new). */
const sessionChangesKey = (projectId: string) => ["canvas", "layer-sessions", projectId] as const;
const sessionKey = (projectId: string, id: string | null) => [...sessionChangesKey(projectId), id ?? "new"] as const;

// What a save would store, the view aside: moving the view is not arranging.
const contentOf = (a: Arrangement) => JSON.stringify(payloadOf({ ...a, view: emptyArrangement().view }));

export function LayerSessionsTab({ projectId }: { projectId: string }) {
  useCadStatus();
  const sessionsRead = useCoreQuery(layerSessionsQuery(projectId));
  const sessions = sessionsRead.data;
  const board = useSignal<Arrangement>(emptyArrangement());
  const view = useMemo(createView, []);
  const opened = useSignal<Target | null>(null);
  const selected = useSignal<Selected[]>([]);
  const saving = useSignal<Target | null>(null);
  // The save dialog's fields as it opened; typed changes are unsaved work.
  const savingFrom = useSignal<Target | null>(null);
  // The program's layers for the card that asked for them.
  const picking = useSignal<{ card: Selected; names: string[]; chosen: string[] } | null>(null);
  // The board the user opened (a session or a new one): a new showing each
  // time, so an answer for a board left behind goes nowhere.
  const boardShown = useSelection<true>(true);
  const layerText = useSignal("");
  const notice = useSignal("");
  // The board as last opened or saved.
  const clean = useSignal<Arrangement>(emptyArrangement());
  const area = useUnsavedArea();
  useUnsaved(() => contentOf(board.value) !== contentOf(clean.value), area);
  // Each session's saves and delete run one after another, and each reads
  // the list again. Error texts are shown as the core returned them, with
  // their session, until closed or redone.
  const listKey = layerSessionsKey(projectId);
  const storing = useChange({
    item: sessionKey(projectId, saving.value?.id ?? null),
    label: "save",
    run: (args: Record<string, unknown>, core) => core.invoke<unknown>("workshare_layer_session_save", args),
    invalidates: () => [listKey],
  });
  const onTheirWay = useChangesOnTheirWay(sessionChangesKey(projectId));
  const refused = useRefusals(sessionChangesKey(projectId));
  const writing = onTheirWay.length > 0;
  // The program's layers, read on a press for the card that asked.
  const platformNow = () => opened.value?.platform || firstConnected(cadStatusNow()) || "autocad";
  const layersKey = ["canvas", "cad-layers", platformNow()] as const;
  const layersRead = useCoreQuery({
    queryKey: layersKey,
    // Read by the core as every layer listing is (the agent's canvas and its checks alike).
    queryFn: reading((core) => core.invoke<unknown>("agent_canvas_read", { platform: layersKey[2] })),
    enabled: false,
  });
  const show = (a: Arrangement, target: Target | null) => {
    board.value = a;
    clean.value = a;
    view.value = a.view;
    opened.value = target;
    selected.value = [];
  };
  // Another board, by the user's hand.
  const showAnother = (a: Arrangement, target: Target | null) => {
    boardShown.chooseAnew(true);
    show(a, target);
  };
  useEffect(() => showAnother(emptyArrangement(), null), [projectId]);

  const a = board.value;
  const change = (next: Partial<Arrangement>) => {
    board.value = { ...board.value, ...next };
  };
  const isSelected = (s: Selected) => selected.value.some((x) => keyOf(x) === keyOf(s));
  // A plain press picks one item (or lets it go); with Shift or Ctrl it joins the others.
  const toggle = (s: Selected, together = false) => {
    const on = isSelected(s);
    if (together) selected.value = on ? selected.value.filter((x) => keyOf(x) !== keyOf(s)) : [...selected.value, s];
    else selected.value = on && selected.value.length === 1 ? [] : [s];
    const only = selected.value.length === 1 ? selected.value[0] : null;
    const now = board.value;
    const card = only && (only.kind === "layer-group" ? now.groups : only.kind === "merge" ? now.merges : []).find((c) => c.id === only.id);
    layerText.value = card ? card.layerNames.join("\n") : "";
  };
  const cards = selected.value.filter((s) => s.kind === "layer-group" || s.kind === "merge");

  // Changes read the newest arrangement: two edits may come before a render.
  const addCard = () => {
    const a = board.value;
    const id = freshId("layer", takenIds(a));
    const i = a.groups.length;
    const card: LayerCard = {
      id,
      name: `레이어 카드 ${i + 1}`,
      color: "blue",
      posX: 24 + 260 * (i % 3) - view.value.x / view.value.zoom,
      posY: 24 + 200 * Math.floor(i / 3) - view.value.y / view.value.zoom,
      layerNames: [],
      kept: {},
    };
    card.posX = Math.max(0, Math.round(card.posX));
    card.posY = Math.max(0, Math.round(card.posY));
    change({ groups: [...a.groups, card] });
    toggle({ kind: "layer-group", id });
  };
  const addNote = () => {
    const a = board.value;
    const id = freshId("note", takenIds(a));
    change({ notes: [...a.notes, { id, body: "", posX: 80, posY: 80, width: 208, height: 132, color: "yellow" }] });
  };
  const merge = () => {
    const a = board.value;
    const m = mergeOf(a, cards.map(keyOf), freshId("merge", takenIds(a)));
    if (!m) return;
    change({ merges: [...a.merges, m] });
    selected.value = [{ kind: "merge", id: m.id }];
    layerText.value = m.layerNames.join("\n");
  };
  const frame = () => {
    const a = board.value;
    if (cards.length < 2) return;
    const id = freshId("frame", takenIds(a));
    change({ canvasGroups: [...a.canvasGroups, { id, name: `묶음 ${a.canvasGroups.length + 1}`, color: "gray", memberIds: cards.map(keyOf) }] });
    selected.value = [{ kind: "frame", id }];
  };
  const remove = (s: Selected) => {
    const a = board.value;
    const key = keyOf(s);
    // References to a removed card go with it; a frame left with fewer than two cards goes too.
    const merges = a.merges
      .filter((m) => !(s.kind === "merge" && m.id === s.id))
      .map((m) => ({ ...m, sourceItemIds: m.sourceItemIds.filter((x) => x !== key) }));
    const canvasGroups = a.canvasGroups
      .filter((f) => !(s.kind === "frame" && f.id === s.id))
      .map((f) => ({ ...f, memberIds: f.memberIds.filter((x) => x !== key) }))
      .filter((f) => f.memberIds.length >= 2);
    change({
      groups: s.kind === "layer-group" ? a.groups.filter((g) => g.id !== s.id) : a.groups,
      merges,
      canvasGroups,
      notes: s.kind === "note" ? a.notes.filter((n) => n.id !== s.id) : a.notes,
    });
    selected.value = selected.value.filter((x) => keyOf(x) !== key);
  };
  const patchCard = (s: Selected, patch: Partial<LayerCard>) => {
    const a = board.value;
    if (s.kind === "layer-group") change({ groups: a.groups.map((g) => (g.id === s.id ? { ...g, ...patch } : g)) });
    if (s.kind === "merge") change({ merges: a.merges.map((m) => (m.id === s.id ? { ...m, ...patch } : m)) });
  };

  const cardIn = (a: Arrangement, s: Selected) =>
    s.kind === "layer-group" ? a.groups.find((c) => c.id === s.id) : s.kind === "merge" ? a.merges.find((c) => c.id === s.id) : undefined;
  // The answer is for the card that asked, on the board it was asked on,
  // whichever card is picked when it comes.
  const queryLayers = async (card: Selected) => {
    notice.value = "";
    const at = boardShown.now();
    // One reading at a time, as the cache has it (a render's copy may be old).
    if (queryClient.isFetching({ queryKey: layersKey })) return;
    let reply: unknown;
    try {
      reply = await readAnew<unknown>(layersKey);
    } catch {
      // Refused: shown where the reading shows.
      return;
    }
    boardShown.follow(at, () => {
      if (!cardIn(board.value, card)) return;
      const names = layersOfReply(reply);
      if (!names.length) notice.value = "프로그램이 레이어를 알려 주지 않았습니다.";
      else picking.value = { card, names, chosen: [] };
    });
  };
  const addPicked = () => {
    const p = picking.value;
    picking.value = null;
    const c = p && cardIn(board.value, p.card);
    if (!p || !c) return;
    const names = parseLayerNames([...c.layerNames, ...p.chosen].join("\n"));
    patchCard(p.card, { layerNames: names });
    // The editor's text is the picked card's; it changes only when that is the card.
    const only = selected.value.length === 1 ? selected.value[0] : null;
    if (only && keyOf(only) === keyOf(p.card)) layerText.value = names.join("\n");
  };

  // Reads the newest draft: two fields may change before a render.
  const patchSaving = (patch: Partial<Target>) => {
    if (saving.value) saving.value = { ...saving.value, ...patch };
  };
  const openSaveDialog = (asNew: boolean) => {
    const s = cadStatusNow();
    const platform = opened.value?.platform || firstConnected(s) || "autocad";
    const doc = opened.value?.documentName || s[platform]?.connection?.documentName || "";
    saving.value = { id: asNew ? null : opened.value?.id ?? null, name: asNew ? "" : opened.value?.name ?? "", platform, documentName: doc };
    savingFrom.value = saving.value;
  };
  const save = async (e: Event) => {
    e.preventDefault();
    const t = saving.value;
    if (!t) return;
    const arrangement = { ...board.value, view: view.value };
    const args: Record<string, unknown> = {
      projectId,
      platform: t.platform,
      name: t.name,
      payload: payloadOf(arrangement),
      documentName: t.documentName,
    };
    if (t.id) args.id = t.id;
    notice.value = "";
    const answer = await storing.mutateAsync(args).catch(() => undefined);
    if (answer === undefined) return;
    saving.value = null;
    clean.value = arrangement;
    const s = readSavedSession(answer);
    opened.value = { id: s?.id ?? t.id, name: s?.name || t.name, platform: s?.platform || t.platform, documentName: s?.documentName ?? t.documentName };
    // A board changed while it saved (layers added from the program) stays, unsaved.
    if (s && s.payload && contentOf(board.value) === contentOf(arrangement)) show(readArrangement(s.payload), opened.value);
    const savedName = opened.value.name;
    notice.value = `"${savedName}" 세션을 저장했습니다.`;
  };
  const openSession = (s: LayerSession) =>
    void guardUnsaved(() => {
      showAnother(readArrangement(s.payload), { id: s.id, name: s.name, platform: s.platform, documentName: s.documentName });
      notice.value = "";
    }, area);
  const drop = async (s: LayerSession) => {
    const yes = await confirm({ title: "레이어 세션 삭제", message: `"${rowText(s.name)}" 세션을 삭제할까요?`, confirmLabel: "삭제", danger: true });
    if (!yes) return;
    notice.value = "";
    const at = boardShown.now();
    const deleted = await runChange(
      {
        item: sessionKey(projectId, s.id),
        label: "delete",
        run: (_: void, core) => core.invoke("workshare_layer_session_delete", { id: s.id, projectId }),
        invalidates: () => [listKey],
      },
      undefined,
    ).then(
      () => true,
      () => false,
    );
    if (!deleted) return;
    // The board of the session deleted goes with it, unless another was opened meanwhile.
    boardShown.follow(at, () => {
      if (opened.value?.id === s.id) showAnother(emptyArrangement(), null);
    });
  };

  // Frames are drawn around their cards' boxes.
  const boxOf = (key: string) => {
    const colon = key.indexOf(":");
    const kind = key.slice(0, colon);
    const id = key.slice(colon + 1);
    const c = (kind === "merge" ? a.merges : a.groups).find((x) => x.id === id);
    return c ? { x: c.posX, y: c.posY, w: CARD_WIDTH, h: CARD_HEIGHT } : null;
  };
  const frames = a.canvasGroups.map((f) => {
    const boxes = f.memberIds.map(boxOf).filter((b): b is NonNullable<typeof b> => b !== null);
    if (!boxes.length) return null;
    const left = Math.min(...boxes.map((b) => b.x)) - 16;
    const top = Math.min(...boxes.map((b) => b.y)) - 34;
    const right = Math.max(...boxes.map((b) => b.x + b.w)) + 16;
    const bottom = Math.max(...boxes.map((b) => b.y + b.h)) + 16;
    const on = isSelected({ kind: "frame", id: f.id });
    return (
      <div
        key={f.id}
        class={`layer-frame${on ? " is-picked" : ""}`}
        style={{ left: `${left}px`, top: `${top}px`, width: `${right - left}px`, height: `${bottom - top}px`, borderColor: colorOf(f.color).fill }}
      >
        <button type="button" class="layer-frame-label" style={{ background: colorOf(f.color).fill }} aria-pressed={on} onClick={(e) => toggle({ kind: "frame", id: f.id }, e.shiftKey || e.ctrlKey || e.metaKey)}>
          {f.name || "묶음"}
        </button>
      </div>
    );
  });

  const cardOf = (c: LayerCard, kind: "layer-group" | "merge") => {
    const s: Selected = { kind, id: c.id };
    const on = isSelected(s);
    return (
      <BoardCard
        key={keyOf(s)}
        id={keyOf(s)}
        x={c.posX}
        y={c.posY}
        width={CARD_WIDTH}
        height={CARD_HEIGHT}
        label={c.name || "레이어 카드"}
        class={`layer-card${on ? " is-picked" : ""}`}
        title={
          <span class="layer-card-title">
            <span class="group-chip" style={{ background: colorOf(c.color).fill }} aria-hidden="true" />
            <strong>{c.name || "이름 없음"}</strong>
            {kind === "merge" ? <span class="badge">병합</span> : null}
          </span>
        }
        onMove={(x, y) => patchCard(s, { posX: x, posY: y })}
      >
        <button type="button" class="layer-card-pick" aria-pressed={on} aria-label={`${c.name || "레이어 카드"} 고르기`} onClick={(e) => toggle(s, e.shiftKey || e.ctrlKey || e.metaKey)}>
          {c.layerNames.length ? (
            <ul class="layer-names">
              {c.layerNames.map((n) => (
                <li key={n}>{n}</li>
              ))}
            </ul>
          ) : (
            <span class="meta">레이어 없음</span>
          )}
        </button>
      </BoardCard>
    );
  };

  const only = selected.value.length === 1 ? selected.value[0] : null;
  const editor = (() => {
    if (!only)
      return (
        <p class="meta">
          {selected.value.length
            ? `${selected.value.length}개를 골랐습니다. 병합하거나 묶을 수 있습니다.`
            : "카드를 누르면 여기서 고칩니다. Shift를 누른 채 누르면 여럿을 고릅니다."}
        </p>
      );
    if (only.kind === "layer-group" || only.kind === "merge") {
      const c = (only.kind === "merge" ? a.merges : a.groups).find((x) => x.id === only.id);
      if (!c) return null;
      return (
        <>
          <TextField label="카드 이름" maxLength={80} value={c.name} onValue={(name) => patchCard(only, { name })} />
          <Swatches value={c.color} onValue={(color) => patchCard(only, { color })} />
          <TextField
            label="레이어 이름 (한 줄에 하나)"
            multiline
            rows={6}
            monospace
            value={layerText.value}
            onValue={(v) => {
              layerText.value = v;
              patchCard(only, { layerNames: parseLayerNames(v) });
            }}
          />
          <Button variant="secondary" small busy={layersRead.isFetching} onClick={() => void queryLayers(only)}>
            {`${platformLabel(platformNow())}에서 레이어 고르기`}
          </Button>
          <Button variant="danger" small onClick={() => remove(only)}>
            보드에서 빼기
          </Button>
        </>
      );
    }
    if (only.kind === "frame") {
      const f = a.canvasGroups.find((x) => x.id === only.id);
      if (!f) return null;
      const set = (patch: Partial<typeof f>) => change({ canvasGroups: board.value.canvasGroups.map((x) => (x.id === f.id ? { ...x, ...patch } : x)) });
      return (
        <>
          <TextField label="묶음 이름" maxLength={80} value={f.name} onValue={(name) => set({ name })} />
          <Swatches value={f.color} onValue={(color) => set({ color })} />
          <Button variant="danger" small onClick={() => remove(only)}>
            묶음 풀기
          </Button>
        </>
      );
    }
    const n = a.notes.find((x) => x.id === only.id);
    if (!n) return null;
    const set = (patch: Partial<typeof n>) => change({ notes: board.value.notes.map((x) => (x.id === n.id ? { ...x, ...patch } : x)) });
    return (
      <>
        <Swatches value={n.color} onValue={(color) => set({ color })} />
        <Button variant="danger" small onClick={() => remove(only)}>
          메모 빼기
        </Button>
      </>
    );
  })();

  const t = saving.value;
  const busy = writing || layersRead.isFetching || sessionsRead.isFetching;
  const status = onTheirWay.some((c) => c.label === "save")
    ? "레이어 세션을 저장하는 중…"
    : onTheirWay.some((c) => c.label === "delete")
      ? "레이어 세션을 삭제하는 중…"
      : layersRead.isFetching
        ? `${platformLabel(platformNow())}에서 레이어를 읽는 중…`
        : sessionsRead.isFetching
          ? "레이어 세션을 읽는 중…"
          : "";
  return (
    <div class={`layer-tab${busy ? " is-busy" : ""}`}>
      <section class="layer-list" aria-label="레이어 세션 목록">
        <div class="row group-panel-head">
          <h2>레이어 세션</h2>
          <Button small variant="secondary" onClick={() => void invalidate(listKey)}>
            새로 고침
          </Button>
        </div>
        <Button small variant="secondary" onClick={() => void guardUnsaved(() => showAnother(emptyArrangement(), null), area)}>
          새 세션
        </Button>
        {sessions === undefined ? (
          <p class="meta">{sessionsRead.isFetching ? "불러오는 중…" : "목록을 읽지 못했습니다."}</p>
        ) : sessions.length === 0 ? (
          <p class="meta">저장된 세션이 없습니다.</p>
        ) : (
          <List
            bare
            gap={8}
            class="group-list"
            label="세션 목록"
            empty=""
            items={sessions}
            keyOf={(s) => s.id}
            selected={opened.value?.id ?? null}
            rowClass={() => "group-row"}
            render={(s) => (
              <>
                <div class="group-text">
                  <ListTitle text={s.name} />
                  <span class="meta">{[platformLabel(s.platform), rowText(s.documentName)].filter(Boolean).join(" · ")}</span>
                  {s.updatedAt ? <span class="meta">{when(s.updatedAt)}</span> : null}
                </div>
                <div class="group-actions">
                  <Button small variant="secondary" aria-label={`${rowText(s.name)} 열기`} onClick={() => openSession(s)}>
                    열기
                  </Button>
                  <Button small variant="danger" aria-label={`${rowText(s.name)} 삭제`} disabled={writing} onClick={() => void drop(s)}>
                    삭제
                  </Button>
                </div>
              </>
            )}
          />
        )}
      </section>
      <section class="layer-main" aria-label="레이어 보드">
        <div class="toolbar">
          <Button small onClick={addCard}>
            레이어 카드
          </Button>
          <Button small variant="secondary" onClick={addNote}>
            메모
          </Button>
          <Button small variant="secondary" disabled={cards.length < 2} onClick={merge}>
            병합
          </Button>
          <Button small variant="secondary" disabled={cards.length < 2} onClick={frame}>
            묶기
          </Button>
          <span class="grow" />
          <Button small disabled={!opened.value?.id} onClick={() => openSaveDialog(false)}>
            저장
          </Button>
          <Button small variant="secondary" onClick={() => openSaveDialog(true)}>
            새로 저장
          </Button>
        </div>
        <p class="meta">
          {opened.value
            ? `${opened.value.name} · ${platformLabel(opened.value.platform)}${opened.value.documentName ? ` · ${opened.value.documentName}` : ""}`
            : "저장하지 않은 새 세션"}
        </p>
        {status ? <StatusLine text={status} /> : null}
        <ErrorLine failure={sessionsRead} />
        <ErrorLine failure={layersRead} />
        {refused.map((r) => {
          const id = r.key[r.key.length - 1];
          return <RefusalLine key={r.id} refusal={r} item={sessions?.find((x) => x.id === id)?.name} />;
        })}
        {notice.value ? <StatusLine text={notice.value} /> : null}
        <div class="layer-work">
          <Board view={view} label="레이어 보드" height="clamp(300px, calc(100vh - 330px), 720px)" zoomLimits={[LAYER_ZOOM_MIN, LAYER_ZOOM_MAX]}>
            {frames}
            {a.groups.map((g) => cardOf(g, "layer-group"))}
            {a.merges.map((m) => cardOf(m, "merge"))}
            {a.notes.map((n) => {
              const s: Selected = { kind: "note", id: n.id };
              const on = isSelected(s);
              const set = (patch: Partial<typeof n>) => change({ notes: board.value.notes.map((x) => (x.id === n.id ? { ...x, ...patch } : x)) });
              return (
                <BoardCard
                  key={keyOf(s)}
                  id={keyOf(s)}
                  x={n.posX}
                  y={n.posY}
                  width={n.width}
                  height={n.height}
                  minWidth={160}
                  minHeight={96}
                  label="메모"
                  class={`layer-note${on ? " is-picked" : ""}`}
                  title={<span class="meta">메모</span>}
                  onMove={(x, y) => set({ posX: x, posY: y })}
                  onResize={(w, h) => set({ width: Math.min(520, w), height: Math.min(420, h) })}
                >
                  <textarea
                    class="layer-note-body"
                    style={{ background: colorOf(n.color).fill }}
                    aria-label="메모 내용"
                    value={n.body}
                    onFocus={() => {
                      if (!on) selected.value = [s];
                    }}
                    onInput={(e) => set({ body: (e.currentTarget as HTMLTextAreaElement).value })}
                  />
                </BoardCard>
              );
            })}
          </Board>
          <aside class="layer-editor card" aria-label="카드 편집">
            {editor}
          </aside>
        </div>
      </section>
      {t ? (
        <Dialog
          title={t.id ? "레이어 세션 저장" : "새 레이어 세션으로 저장"}
          onClose={() => (saving.value = null)}
          // The save's end is shown here: it succeeded and closes, or its refusal stays beside the fields.
          keepOpen={storing.isPending}
          actions={
            <>
              <Button variant="secondary" disabled={storing.isPending} onClick={() => (saving.value = null)}>
                취소
              </Button>
              <Button type="submit" form="layer-save" busy={storing.isPending}>
                저장
              </Button>
            </>
          }
        >
          <UnsavedMark dirty={() => savingFrom.value !== null && saving.value !== null && JSON.stringify(saving.value) !== JSON.stringify(savingFrom.value)} />
          <form id="layer-save" class="stack" onSubmit={save} noValidate>
            <TextField label="세션 이름" maxLength={80} value={t.name} onValue={(name) => patchSaving({ name })} />
            <SelectField
              label="플랫폼"
              value={t.platform}
              options={PLATFORMS.map(([value, label]) => ({ value, label }))}
              onValue={(platform) => patchSaving({ platform })}
            />
            <TextField label="문서 이름" maxLength={260} value={t.documentName} onValue={(documentName) => patchSaving({ documentName })} />
            <ErrorLine failure={storing} />
          </form>
        </Dialog>
      ) : null}
      {picking.value ? (
        <Dialog
          title="레이어 고르기"
          onClose={() => (picking.value = null)}
          actions={
            <>
              <Button variant="secondary" onClick={() => (picking.value = null)}>
                취소
              </Button>
              <Button onClick={addPicked}>추가</Button>
            </>
          }
        >
          <p class="meta">{`"${cardIn(a, picking.value.card)?.name || "레이어 카드"}" 카드에 넣을 레이어를 고르세요.`}</p>
          <div class="layer-pick-list">
            {picking.value.names.map((n) => (
              <CheckboxField
                key={n}
                label={n}
                checked={picking.value?.chosen.includes(n) ?? false}
                onChecked={(v) => {
                  const p = picking.value;
                  if (p) picking.value = { ...p, chosen: v ? [...p.chosen, n] : p.chosen.filter((x) => x !== n) };
                }}
              />
            ))}
          </div>
        </Dialog>
      ) : null}
    </div>
  );
}
