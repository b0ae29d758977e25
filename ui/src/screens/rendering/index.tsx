// Rendering: render sessions and the history of their images, as a canvas of
// thumbnails linked parent to child, or as a list newest first. The open
// session changes by the user's hand only: an answer (a session made, renamed
// or deleted, an image another screen asked for) refreshes the list, and
// opens what it names only while the user still looks at what was open when
// asking. A rename or delete is the screen's, so it lands whichever session
// is open when it ends.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, List, Segmented, StatusLine, TextField, UnsavedArea, guardUnsaved, rules, useForm, useUnsavedArea, when } from "../../components";
import { invoke } from "../../ipc";
import { useCommand, useOwnedCommand } from "../../ipc/command";
import { useSelection, type Shown } from "../../state/selection";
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
  const sessions = useSignal<RenderSession[] | null>(null);
  const selection = useSelection<string>();
  const selected = selection.value;
  // Images asked for by another screen whose session is being found.
  const asked = useRef(0);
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
  // A session's rename or delete, kept by the screen under the session.
  const renames = useOwnedCommand((id: string, title: string) => invoke("rendering_session_rename", { id, title }), { exclusive: true });
  const deletes = useOwnedCommand((id: string) => invoke("rendering_session_delete", { id }), { exclusive: true });

  const current = sessions.value?.find((s) => s.id === selected.value) ?? null;

  /** Reads the session list; what is open stays open. */
  const refresh = async (): Promise<RenderSession[] | undefined> => {
    const list = await listing.run();
    if (list) sessions.value = list;
    return list;
  };
  // With nothing open, the newest is shown.
  const showNewest = () => {
    const first = sessions.value?.[0];
    if (selection.value.peek() === null && first) selection.choose(first.id);
  };
  /** After an answer asked for while `at` was shown: the list is read again, and `id` opened if the user opened nothing else meanwhile. */
  const refreshAndOpen = async (at: Shown<string>, id?: string) => {
    const list = await refresh();
    if (!list) return;
    selection.follow(at, () => (id && list.some((s) => s.id === id) ? selection.choose(id) : showNewest()));
  };
  useEffect(() => {
    const at = selection.now();
    void refresh().then((list) => {
      // An image another screen asked for decides what opens first.
      if (list && !asked.current) selection.follow(at, showNewest);
    });
  }, []);

  const choose = (s: RenderSession) => {
    // The shown session picked again reads its history again.
    if (s.id === selected.value) historyChanged(s.id);
    else void guardUnsaved(() => selection.choose(s.id), detailArea);
  };

  // Another screen asked for one image: open its session, unless the user
  // opened another meanwhile.
  useSignalEffect(() => {
    const want = takeOpenRequest("rendering");
    if (!want) return;
    void (async () => {
      notice.value = "";
      const at = selection.now();
      asked.current++;
      try {
        const session = await finding.run(want.id);
        if (!selection.holds(at)) return;
        if (session === undefined) {
          // Not found out (the failure is shown): what would have opened anyway opens.
          if (finding.status.peek() === "failed") showNewest();
          return;
        }
        if (session === null) {
          notice.value = `"${want.name}"의 세션을 찾지 못했습니다.`;
          await refreshAndOpen(at);
          return;
        }
        await guardUnsaved(() => refreshAndOpen(at, session), detailArea);
      } finally {
        asked.current--;
      }
    })();
  });

  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (creating.running.value || !create.validate()) return;
    // The new session opens in place of the one shown, unless the user opens another meanwhile.
    await guardUnsaved(async () => {
      notice.value = "";
      const at = selection.now();
      const title = create.values().title;
      const s = await creating.run(title);
      if (!s) return;
      // Only what was sent goes: the field may hold a newer name by now.
      if (create.values().title === title) create.reset();
      await refreshAndOpen(at, s.id);
    }, detailArea);
  };

  const renameSession = async (id: string, title: string) => {
    if ((await renames.run(id, title)) === undefined) return false;
    await refresh();
    return true;
  };
  const deleteSession = async (id: string) => {
    if ((await deletes.run(id)) === undefined) return;
    forgetSession(id);
    renames.forget(id);
    deletes.forget(id);
    // Gone: closed if it is still the one open, and the newest shown then.
    if (selection.is(id)) selection.choose(null);
    await refreshAndOpen(selection.now());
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
            <SessionDetail
              key={current.id}
              session={current}
              mode={mode}
              renaming={renames.of(current.id)}
              onRename={(title) => renameSession(current.id, title)}
              deleting={deletes.of(current.id)}
              onDelete={() => deleteSession(current.id)}
            />
          </UnsavedArea>
        ) : (
          <p class="meta ws-hint">세션을 고르거나 새로 만드세요.</p>
        )}
      </div>
    </div>
  );
}
