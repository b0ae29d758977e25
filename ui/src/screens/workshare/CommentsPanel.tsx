// "코멘트": the project's comments in threads. A new comment may speak about
// the selected version card (anchored to its node) or answer another comment.
// What is typed is kept with the project in the screen's store, and a comment
// on its way runs on in the cache under the project's key, so a switch drops
// nothing and a failed send shows its text and error when the project is
// opened again; a second press while it is on its way sends nothing. Every
// "해결됨" tick is sent, in order per comment, and shows at once; a refused
// one reads again what the core holds, and its refusal stays with its
// comment until closed or redone.
import { Button, confirm, ErrorLine, List, RefusalLine, StatusLine, TextField } from "../../components";
import { reading, runChange, useCoreQuery, useLastChange, useRefusals } from "../../ipc/query";
import { when } from "../../components";
import { readComments, threads, type WsComment } from "./comments";
import { KEPT, changeKeys, projectKeys, useWorkshareStore } from "./store";

type Props = {
  projectId: string;
  /** The selected version card, with its title, if any. */
  version: { id: string; title: string } | null;
};

export function CommentsPanel({ projectId, version }: Props) {
  const store = useWorkshareStore();
  const key = projectKeys.comments(projectId);
  const load = useCoreQuery({
    queryKey: key,
    queryFn: reading<WsComment[]>(async (core) => readComments(await core.invoke<unknown>("workshare_comments", { projectId }))),
  });
  const comments = load.data ?? null;
  const draft = store.typed.of(projectId).comment;
  const sending = useLastChange(changeKeys.commentSend(projectId));
  // Each comment's refused ticks and deletes, shown in its row.
  const refused = useRefusals(changeKeys.comments(projectId));
  const refusalsOf = (id: string) => refused.filter((r) => r.key[changeKeys.comments(projectId).length] === id);
  // Refusals of comments no longer listed still show, above the list.
  const listed = new Set((comments ?? []).map((c) => c.id));
  const unlisted = comments ? refused.filter((r) => !listed.has(String(r.key[changeKeys.comments(projectId).length]))) : [];

  const send = (e: Event) => {
    e.preventDefault();
    const { body, replyTo: to, onVersion } = draft.value;
    const args: Record<string, unknown> = { body };
    if (to) args.parentCommentId = to.id;
    else if (version && onVersion) {
      args.versionId = version.id;
      args.anchorKind = "node";
    }
    void runChange(
      {
        item: changeKeys.commentSend(projectId),
        gcTime: KEPT,
        run: (_: void, core) => core.invoke<unknown>("workshare_comment_create", { projectId, ...args }),
        // Saved once the core answered; the list follows.
        invalidates: () => [key],
      },
      undefined,
    ).then(
      () => {
        // Only what was sent goes: the field may hold newer text by now,
        // and the version choice stays for the next comment.
        const now = draft.value;
        draft.value = { ...now, body: now.body === body ? "" : now.body, replyTo: now.replyTo === to ? null : now.replyTo };
      },
      () => undefined,
    );
  };

  // A tick or a delete of one comment, each its own item: every tick goes,
  // in order; a delete pressed while one is on its way is refused. A tick
  // shows at once, over any reading that lands while it counts.
  const change = (c: WsComment, kind: "resolve" | "delete", command: string, args: Record<string, unknown>, shown?: (x: WsComment) => WsComment) =>
    void runChange(
      {
        item: [...changeKeys.comments(projectId), c.id, kind],
        ...(kind === "resolve" ? { everyPress: true as const } : {}),
        gcTime: KEPT,
        run: (_: void, core) => core.invoke<unknown>(command, { projectId, commentId: c.id, ...args }),
        shows: () => (shown ? [{ key, put: (list: WsComment[]) => list.map((x) => (x.id === c.id ? shown(x) : x)) }] : []),
        invalidates: () => [key],
      },
      undefined,
    ).catch(() => undefined);
  // The box's own state: a second press before the page redraws unticks
  // what the first ticked (the comment drawn may not show the first yet).
  const resolve = (c: WsComment, resolved: boolean) =>
    change(c, "resolve", "workshare_comment_resolve", { resolved }, (x) => ({ ...x, resolved }));
  const remove = async (c: WsComment) => {
    if (!(await confirm({ title: "코멘트 삭제", message: "이 코멘트를 삭제할까요?", confirmLabel: "삭제", danger: true })))
      return;
    change(c, "delete", "workshare_comment_delete", {});
  };

  const { body, replyTo, onVersion } = draft.value;
  const item = (c: WsComment, reply: boolean) => (
    <>
      <p class="comment-body">{c.body}</p>
      <p class="meta">
        {[c.author, c.createdAt ? when(c.createdAt) : "", c.versionId && !reply ? "버전 코멘트" : ""]
          .filter(Boolean)
          .join(" · ")}
      </p>
      <div class="row">
        <label class="check-inline">
          <input type="checkbox" checked={c.resolved} onChange={(e) => resolve(c, e.currentTarget.checked)} />
          해결됨
        </label>
        {reply ? null : (
          <Button small variant="ghost" onClick={() => (draft.value = { ...draft.value, replyTo: c })}>
            답글
          </Button>
        )}
        <Button small variant="ghost" onClick={() => void remove(c)} aria-label={`코멘트 삭제: ${c.body.slice(0, 20)}`}>
          삭제
        </Button>
      </div>
      {refusalsOf(c.id).map((r) => (
        <RefusalLine key={r.id} refusal={r} />
      ))}
    </>
  );
  // Threads in order, each comment followed by its answers.
  const rows = threads(comments ?? []).flatMap((t) => [{ c: t.comment, reply: false }, ...t.replies.map((c) => ({ c, reply: true }))]);

  return (
    <section class="card comments-panel" aria-label="코멘트">
      <h2>코멘트</h2>
      {load.isFetching && comments === null ? <StatusLine text="코멘트를 읽는 중…" /> : null}
      <ErrorLine failure={load} />
      {unlisted.map((r) => (
        <RefusalLine key={r.id} refusal={r} />
      ))}
      <ErrorLine failure={sending} />
      {comments && !comments.length ? <p class="meta">아직 코멘트가 없습니다.</p> : null}
      {rows.length ? (
        <List
          bare
          gap={8}
          class="comment-list"
          label="코멘트 목록"
          empty=""
          items={rows}
          keyOf={(r) => r.c.id}
          rowClass={({ c, reply }) => `comment${reply ? " is-reply" : ""}${c.resolved ? " is-resolved" : ""}`}
          render={(r) => item(r.c, r.reply)}
        />
      ) : null}
      <form class="stack" onSubmit={send} noValidate>
        {replyTo ? (
          <p class="meta row">
            답글: {replyTo.body.slice(0, 30)}
            <Button small variant="ghost" onClick={() => (draft.value = { ...draft.value, replyTo: null })}>
              취소
            </Button>
          </p>
        ) : version ? (
          <label class="check-inline">
            <input type="checkbox" checked={onVersion} onChange={() => (draft.value = { ...draft.value, onVersion: !onVersion })} />
            선택한 버전에 남기기: {version.title}
          </label>
        ) : null}
        <TextField label="새 코멘트" multiline rows={3} maxLength={2000} value={body} onValue={(v) => (draft.value = { ...draft.value, body: v })} />
        <Button type="submit" busy={sending.isPending}>
          코멘트 남기기
        </Button>
      </form>
    </section>
  );
}
