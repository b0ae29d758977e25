// Rendering: render sessions and the history of their images, as a canvas of
// thumbnails linked parent to child, or as a list newest first. The open
// session changes by the user's hand only: an answer (a session made, renamed
// or deleted, an image another screen asked for) refreshes the list, and
// opens what it names only while the user still looks at what was open when
// asking and has asked for nothing since. A rename or delete is the
// screen's, so it lands whichever session is open when it ends.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useIsFetching } from "@tanstack/preact-query";
import { useEffect, useRef } from "preact/hooks";
import { Button, List, ListTitle, Segmented, StatusLine, TextField, UnsavedArea, guardUnsaved, rules, useForm, useUnsavedArea, when } from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, queryClient, readCommand, useChange, useCoreQuery } from "../../ipc/query";
import { useSelection, type Shown } from "../../state/selection";
import { takeOpenRequest, type OpenRequest } from "../../state/nav";
import { CompareTray } from "./Compare";
import { CommandLines, changing, reading } from "./lines";
import { deleteSession, renameSession } from "./session";
import { SessionDetail, type HistoryMode } from "./SessionDetail";
import { TemplatesPanel } from "./Templates";
import type { RenderSession } from "./types";
import "./rendering.css";

const AREAS = [
  ["sessions", "렌더 세션"],
  ["templates", "프롬프트 템플릿"],
] as const;

const sessionsQuery = { queryKey: keys.renderSessions, queryFn: readCommand<RenderSession[]>("rendering_sessions") };

/** The session of an image another screen asked for. */
const ITEM_SESSION = ["rendering", "item-session"] as const;
const itemSessionQuery = (id: string) => ({
  queryKey: [...ITEM_SESSION, id],
  queryFn: readCommand<string | null>("rendering_session_for_item", { id }),
});

export default function RenderingScreen() {
  const selection = useSelection<string>();
  const selected = selection.value;
  const mode = useSignal<HistoryMode>("canvas");
  const area = useSignal<"sessions" | "templates">("sessions");
  // The templates stay once opened, so what they have under way goes on.
  const templatesOpened = useRef(false);
  if (area.value === "templates") templatesOpened.current = true;
  const notice = useSignal("");
  // The shown session's unsaved work, asked about before another is shown.
  const detailArea = useUnsavedArea();
  const create = useForm({ title: { rules: [rules.maxLength(80)] } });
  const listing = useCoreQuery(sessionsQuery);
  const sessions = listing.data ?? null;
  // The image another screen asked for last: its reading shows here.
  const request = useSignal<OpenRequest | null>(null);
  const finding = useCoreQuery({ ...itemSessionQuery(request.value?.id ?? ""), enabled: false });
  // The session asked for last with 만들기, and (once answered) the one made.
  const made = useSignal<{ at: Shown<string>; id: string | null } | null>(null);
  // One new session at a time: a press while one is being made is refused.
  const creating = useChange({
    item: ["rendering", "session-create"],
    run: (title: string, core) => core.invoke<RenderSession>("rendering_session_create", title.trim() ? { title } : {}),
    // An ask, taken when it starts: the session made opens unless the user asked for another since.
    onMutate: (): Shown<string> => (made.value = { at: selection.ask(), id: null }).at,
    onSuccess: (session, _t, at) => void (made.value = { at, id: session.id }),
    invalidates: () => [keys.renderSessions, keys.recentProjects],
  });

  const current = sessions?.find((s) => s.id === selected.value) ?? null;

  // With nothing open, the newest is shown; an image another screen asked
  // for, while its session is being found, decides first.
  const findingAny = useIsFetching({ queryKey: ITEM_SESSION }, queryClient) > 0;
  useEffect(() => {
    const first = sessions?.[0];
    if (first && selection.value.peek() === null && !queryClient.isFetching({ queryKey: ITEM_SESSION })) selection.choose(first.id);
  }, [selected.value, sessions, findingAny]);

  const choose = (s: RenderSession) => {
    // The shown session picked again reads its history again.
    if (s.id === selected.value) void invalidate(keys.renderHistory(s.id));
    else void guardUnsaved(() => selection.choose(s.id), detailArea);
  };

  // Another screen asked for one image: open its session, unless the user
  // opened another meanwhile.
  useSignalEffect(() => {
    const want = takeOpenRequest("rendering");
    if (!want) return;
    void (async () => {
      notice.value = "";
      request.value = want;
      // The image asked for last is the one whose session opens.
      const at = selection.ask();
      let session: string | null;
      try {
        session = await queryClient.fetchQuery({ ...itemSessionQuery(want.id), staleTime: 0 });
      } catch {
        // Not found out: the failure is shown.
        return;
      }
      // A notice informs and opens nothing: it is said whatever the user looks at now.
      if (session === null) {
        notice.value = `"${want.name}"의 세션을 찾지 못했습니다.`;
        return;
      }
      if (!selection.holds(at)) return;
      const found = session;
      await guardUnsaved(() => void selection.follow(at, () => selection.choose(found)), detailArea);
    })();
  });

  const onCreate = async (e: Event) => {
    e.preventDefault();
    if (!create.validate()) return;
    // The new session opens in place of the one shown, unless the user opens another meanwhile.
    await guardUnsaved(async () => {
      notice.value = "";
      const title = create.values().title;
      try {
        await creating.mutateAsync(title);
      } catch {
        return;
      }
      // Only what was sent goes: the field may hold a newer name by now.
      if (create.values().title === title) create.reset();
    }, detailArea);
  };
  // The session made opens once it is listed, while the user has opened nothing since asking.
  const madeNow = made.value;
  useEffect(() => {
    const id = madeNow?.id;
    if (madeNow && id && sessions?.some((s) => s.id === id)) selection.follow(madeNow.at, () => selection.choose(id));
  }, [madeNow, sessions]);

  /** After a session's delete succeeded, whichever session is open then: closed if it is still the one open. */
  const onDeleted = (id: string) => {
    if (selection.is(id)) selection.choose(null);
  };

  const onSessions = area.value === "sessions";
  return (
    <div class="stack">
      <div class="row render-top">
        <Segmented label="렌더링 보기" options={AREAS} value={area.value} onValue={(v) => (area.value = v)} />
        {onSessions ? (
          <form class="row grow" onSubmit={onCreate} noValidate>
            <TextField label="새 세션 이름" placeholder="비우면 새 렌더 세션" maxLength={80} {...create.bind("title")} />
            <Button type="submit" busy={creating.isPending}>
              만들기
            </Button>
          </form>
        ) : null}
      </div>
      {templatesOpened.current ? <TemplatesPanel hidden={onSessions} session={selected.value} /> : null}
      {onSessions ? (
        <CommandLines
          of={[
            [reading(listing), "세션 목록을 읽는 중…"],
            [changing(creating), "세션을 만드는 중…"],
            [request.value ? reading(finding) : null, "이미지의 세션을 찾는 중…"],
          ]}
        />
      ) : null}
      {onSessions && notice.value ? <StatusLine text={notice.value} /> : null}
      <div class="ws-columns" hidden={!onSessions}>
        <div class="ws-list">
          {sessions === null ? (
            <p class="meta">불러오는 중…</p>
          ) : (
            <List
              items={sessions}
              keyOf={(s) => s.id}
              selected={selected.value}
              label="렌더 세션"
              empty="렌더 세션이 없습니다."
              render={(s) => (
                <button type="button" class="list-button" onClick={() => choose(s)}>
                  <ListTitle text={s.title} />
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
              onRename={(title) => renameSession(current.id, title)}
              onDelete={() => deleteSession(current.id).then(() => onDeleted(current.id), () => undefined)}
            />
          </UnsavedArea>
        ) : (
          <p class="meta ws-hint">세션을 고르거나 새로 만드세요.</p>
        )}
      </div>
    </div>
  );
}
