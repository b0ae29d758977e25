// Rendering: render sessions and the history of their images, as a canvas of
// thumbnails linked parent to child, or as a list newest first.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, List, Segmented, StatusLine, TextField, UnsavedArea, guardUnsaved, rules, useForm, useUnsavedArea, when } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { startCad } from "../../state/cad";
import { takeOpenRequest } from "../../state/nav";
import { CompareTray } from "./Compare";
import { CommandLines } from "./lines";
import { forgetSession, historyChanged } from "./session";
import { SessionDetail, type HistoryMode } from "./SessionDetail";
import { TemplatesPanel } from "./Templates";
import type { RenderSession } from "./types";
import "./rendering.css";

const AREAS = [
  ["sessions", "렌더 세션"],
  ["templates", "프롬프트 템플릿"],
] as const;

export default function RenderingScreen() {
  startCad();
  const sessions = useSignal<RenderSession[] | null>(null);
  const selected = useSignal<string | null>(null);
  const mode = useSignal<HistoryMode>("canvas");
  const area = useSignal<"sessions" | "templates">("sessions");
  // The templates stay once opened, so what they have under way goes on.
  const templatesOpened = useRef(false);
  if (area.value === "templates") templatesOpened.current = true;
  const notice = useSignal("");
  // The shown session's unsaved work, asked about before another is shown.
  const detailArea = useUnsavedArea();
  const create = useForm({ title: { rules: [rules.maxLength(80)] } });
  const listing = useCommand(() => invoke<RenderSession[]>("rendering_sessions"));
  const creating = useCommand(
    (title: string) => invoke<RenderSession>("rendering_session_create", title.trim() ? { title } : {}),
    { exclusive: true },
  );
  const finding = useCommand((id: string) => invoke<string | null>("rendering_session_for_item", { id }));

  const current = sessions.value?.find((s) => s.id === selected.value) ?? null;

  /** Reads the session list; `select` (else the shown one, else the newest) is shown. */
  const loadSessions = async (select?: string) => {
    const list = await listing.run();
    if (!list) return;
    sessions.value = list;
    const want = select ?? selected.value;
    selected.value = (list.find((s) => s.id === want) ?? list[0])?.id ?? null;
  };
  useEffect(() => void loadSessions(), []);

  const choose = (s: RenderSession) => {
    // The shown session picked again reads its history again.
    if (s.id === selected.value) historyChanged(s.id);
    else void guardUnsaved(() => void (selected.value = s.id), detailArea);
  };

  // Another screen asked for one image: open its session.
  useSignalEffect(() => {
    const want = takeOpenRequest("rendering");
    if (!want) return;
    void (async () => {
      notice.value = "";
      const session = await finding.run(want.id);
      if (session === undefined) return;
      if (session === null) {
        notice.value = `"${want.name}"의 세션을 찾지 못했습니다.`;
        return;
      }
      await guardUnsaved(() => loadSessions(session), detailArea);
    })();
  });

  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (creating.running.value || !create.validate()) return;
    await guardUnsaved(async () => {
      notice.value = "";
      const s = await creating.run(create.values().title);
      if (!s) return;
      create.reset();
      await loadSessions(s.id);
    }, detailArea);
  };

  const onDeleted = (id: string) => {
    forgetSession(id);
    if (selected.value === id) selected.value = null;
    void loadSessions();
  };

  const onSessions = area.value === "sessions";
  return (
    <div class="stack">
      <div class="row render-top">
        <Segmented label="렌더링 보기" options={AREAS} value={area.value} onValue={(v) => (area.value = v)} />
        {onSessions ? (
          <form class="row grow" onSubmit={onCreate} noValidate>
            <TextField label="새 세션 이름" placeholder="비우면 새 렌더 세션" maxLength={80} {...create.bind("title")} />
            <Button type="submit" busy={creating.running.value}>
              만들기
            </Button>
          </form>
        ) : null}
      </div>
      {templatesOpened.current ? <TemplatesPanel hidden={onSessions} /> : null}
      {onSessions ? (
        <CommandLines
          of={[
            [listing, "세션 목록을 읽는 중…"],
            [creating, "세션을 만드는 중…"],
            [finding, "이미지의 세션을 찾는 중…"],
          ]}
        />
      ) : null}
      {onSessions && notice.value ? <StatusLine text={notice.value} /> : null}
      <div class="ws-columns" hidden={!onSessions}>
        <div class="ws-list">
          {sessions.value === null ? (
            <p class="meta">불러오는 중…</p>
          ) : (
            <List
              items={sessions.value}
              keyOf={(s) => s.id}
              selected={selected.value}
              label="렌더 세션"
              empty="렌더 세션이 없습니다."
              render={(s) => (
                <button type="button" class="list-button" onClick={() => choose(s)}>
                  <span class="list-title">{s.title}</span>
                  <span class="meta">{when(s.updatedAt)}</span>
                </button>
              )}
            />
          )}
          <CompareTray />
        </div>
        {current ? (
          <UnsavedArea area={detailArea}>
            <SessionDetail key={current.id} session={current} mode={mode} onRenamed={() => void loadSessions()} onDeleted={() => onDeleted(current.id)} />
          </UnsavedArea>
        ) : (
          <p class="meta ws-hint">세션을 고르거나 새로 만드세요.</p>
        )}
      </div>
    </div>
  );
}
