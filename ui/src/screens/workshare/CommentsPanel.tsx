// "코멘트": the project's comments in threads. A new comment may speak about
// the selected version card (anchored to its node) or answer another comment.
// What is typed is kept with the project in the screen's store, and a comment
// on its way runs on in the cache under the project's key, so a switch drops
// nothing and a failed send shows its text and error when the project is
// opened again. Every "해결됨" tick is sent, in order per comment, and shows at
// once; a refused one alone is put back.
import { useMutationState, type Mutation } from "@tanstack/preact-query";
import { Button, EMPTY_REFUSAL, ErrorLine, StatusLine, TextField, confirm } from "../../components";
import { invoke } from "../../ipc";
import { invalidate, queryClient, runMutation, useCoreQuery, useLastChange } from "../../ipc/query";
import { when } from "../../components";
import { readComments, threads, type WsComment } from "./comments";
import { KEPT, changeKeys, projectKeys, useWorkshareStore } from "./store";

type CommentChange = { commentId: string };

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
    queryFn: async () => readComments(await invoke<unknown>("workshare_comments", { projectId })),
  });
  const comments = load.data ?? null;
  const draft = store.typed.of(projectId).comment;
  const sending = useLastChange(changeKeys.commentSend(projectId));
  // Of each comment's ticks and deletes the newest: a refusal shows until that comment's next change.
  const refusals = useMutationState(
    {
      filters: { mutationKey: changeKeys.comments(projectId) },
      select: (m: Mutation<unknown, string, CommentChange>) => ({ id: m.state.variables?.commentId, error: m.state.status === "error" ? m.state.error : null }),
    },
    queryClient,
  );
  const newest = new Map(refusals.map((r) => [r.id, r.error]));
  const refused = [...newest.values()].filter((e): e is string => e !== null);

  const send = (e: Event) => {
    e.preventDefault();
    if (sending.isPending) return;
    const { body, replyTo: to, onVersion } = draft.value;
    const args: Record<string, unknown> = { body };
    if (to) args.parentCommentId = to.id;
    else if (version && onVersion) {
      args.versionId = version.id;
      args.anchorKind = "node";
    }
    void runMutation(
      {
        mutationKey: changeKeys.commentSend(projectId),
        scope: { id: `workshare-comments:${projectId}` },
        gcTime: KEPT,
        mutationFn: () => invoke<unknown>("workshare_comment_create", { projectId, ...args }),
      },
      undefined,
    ).then(
      () => {
        // Only what was sent goes: the field may hold newer text by now,
        // and the version choice stays for the next comment.
        const now = draft.value;
        draft.value = { ...now, body: now.body === body ? "" : now.body, replyTo: now.replyTo === to ? null : now.replyTo };
        // Saved once the core answered; the list follows.
        void invalidate(key);
      },
      () => undefined,
    );
  };

  // A tick or a delete of one comment, in order with that comment's others.
  // The list is read again once the last of them has ended, so a reading
  // between two never shows a tick on its way as undone.
  const change = (c: WsComment, command: string, args: Record<string, unknown>, shown?: (list: WsComment[]) => WsComment[]) =>
    void runMutation<unknown, CommentChange, { list: WsComment[] | undefined; shown: WsComment[] } | undefined>(
      {
        mutationKey: changeKeys.comments(projectId),
        scope: { id: `workshare-comment:${projectId}:${c.id}` },
        gcTime: KEPT,
        mutationFn: () => invoke<unknown>(command, { projectId, commentId: c.id, ...args }),
        onMutate: async () => {
          if (!shown) return undefined;
          await queryClient.cancelQueries({ queryKey: key });
          const list = queryClient.getQueryData<WsComment[]>(key);
          const next = shown(list ?? []);
          queryClient.setQueryData(key, next);
          return { list, shown: next };
        },
        // Undone only while nothing newer has been put in its place.
        onError: (_e, _v, before) => {
          if (before && queryClient.getQueryData(key) === before.shown) queryClient.setQueryData(key, before.list);
        },
        onSettled: async () => {
          if (queryClient.isMutating({ mutationKey: changeKeys.comments(projectId) }) <= 1) await invalidate(key);
        },
      },
      { commentId: c.id },
    ).catch(() => undefined);
  const resolve = (c: WsComment) => {
    const resolved = !c.resolved;
    change(c, "workshare_comment_resolve", { resolved }, (list) => list.map((x) => (x.id === c.id ? { ...x, resolved } : x)));
  };
  const remove = async (c: WsComment) => {
    if (!(await confirm({ title: "코멘트 삭제", message: "이 코멘트를 삭제할까요?", confirmLabel: "삭제", danger: true })))
      return;
    change(c, "workshare_comment_delete", {});
  };

  const { body, replyTo, onVersion } = draft.value;
  const item = (c: WsComment, reply: boolean) => (
    <li key={c.id} class={`comment${reply ? " is-reply" : ""}${c.resolved ? " is-resolved" : ""}`}>
      <p class="comment-body">{c.body}</p>
      <p class="meta">
        {[c.author, c.createdAt ? when(c.createdAt) : "", c.versionId && !reply ? "버전 코멘트" : ""]
          .filter(Boolean)
          .join(" · ")}
      </p>
      <div class="row">
        <label class="check-inline">
          <input type="checkbox" checked={c.resolved} onChange={() => void resolve(c)} />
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
    </li>
  );

  return (
    <section class="card comments-panel" aria-label="코멘트">
      <h2>코멘트</h2>
      {load.isFetching && comments === null ? <StatusLine text="코멘트를 읽는 중…" /> : null}
      <ErrorLine failure={load} />
      {refused.map((text, i) => (
        <ErrorLine key={i} text={text || EMPTY_REFUSAL} />
      ))}
      <ErrorLine failure={sending} />
      {comments && !comments.length ? <p class="meta">아직 코멘트가 없습니다.</p> : null}
      <ul class="comment-list">
        {threads(comments ?? []).map((t) => [item(t.comment, false), ...t.replies.map((r) => item(r, true))])}
      </ul>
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
