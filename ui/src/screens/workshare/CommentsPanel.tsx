// "코멘트": the project's comments in threads. A new comment may speak about
// the selected version card (anchored to its node) or answer another comment.
// What is typed, and a comment on its way, are kept with the project in the
// screen's store, so a switch drops nothing and a failed send shows its text
// and error when the project is opened again.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, StatusLine, TextField, confirm } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { when } from "../../components";
import { readComments, threads, type WsComment } from "./comments";
import { useWorkshareStore } from "./store";

type Props = {
  projectId: string;
  /** The selected version card, with its title, if any. */
  version: { id: string; title: string } | null;
};

export function CommentsPanel({ projectId, version }: Props) {
  const store = useWorkshareStore();
  const comments = useSignal<WsComment[] | null>(null);
  const { comment: draft, replyTo } = store.typed.of(projectId);
  const sending = store.commentSends.of(projectId);
  const onVersion = useSignal(true);
  const load = useCommand(() => invoke<unknown>("workshare_comments", { projectId }));
  const op = useCommand((work: () => Promise<unknown>) => work());

  const refresh = async () => {
    const answer = await load.run();
    if (answer !== undefined) comments.value = readComments(answer);
  };
  useEffect(() => {
    comments.value = null;
    void refresh();
  }, [projectId]);

  const act = async (work: () => Promise<unknown>) => {
    if (op.running.value) return;
    if ((await op.run(work)) !== undefined) await refresh();
  };
  const send = async (e: Event) => {
    e.preventDefault();
    if (sending.running.value) return;
    const body = draft.value;
    const args: Record<string, unknown> = { body };
    const to = replyTo.value;
    if (to) args.parentCommentId = to.id;
    else if (version && onVersion.value) {
      args.versionId = version.id;
      args.anchorKind = "node";
    }
    if ((await sending.run(args)) === undefined) return;
    // Only what was sent goes: the field may hold newer text by now.
    if (draft.value === body) draft.value = "";
    if (replyTo.value === to) replyTo.value = null;
    await refresh();
  };
  const resolve = (c: WsComment) =>
    act(() => invoke("workshare_comment_resolve", { projectId, commentId: c.id, resolved: !c.resolved }).then((r) => r ?? true));
  const remove = async (c: WsComment) => {
    if (!(await confirm({ title: "코멘트 삭제", message: "이 코멘트를 삭제할까요?", confirmLabel: "삭제", danger: true })))
      return;
    await act(() => invoke("workshare_comment_delete", { projectId, commentId: c.id }).then((r) => r ?? true));
  };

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
          <Button small variant="ghost" onClick={() => (replyTo.value = c)}>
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
      {load.running.value && comments.value === null ? <StatusLine text="코멘트를 읽는 중…" /> : null}
      <ErrorLine of={load} />
      <ErrorLine of={op} />
      <ErrorLine of={sending} />
      {comments.value && !comments.value.length ? <p class="meta">아직 코멘트가 없습니다.</p> : null}
      <ul class="comment-list">
        {threads(comments.value ?? []).map((t) => [item(t.comment, false), ...t.replies.map((r) => item(r, true))])}
      </ul>
      <form class="stack" onSubmit={send} noValidate>
        {replyTo.value ? (
          <p class="meta row">
            답글: {replyTo.value.body.slice(0, 30)}
            <Button small variant="ghost" onClick={() => (replyTo.value = null)}>
              취소
            </Button>
          </p>
        ) : version ? (
          <label class="check-inline">
            <input type="checkbox" checked={onVersion.value} onChange={() => (onVersion.value = !onVersion.value)} />
            선택한 버전에 남기기: {version.title}
          </label>
        ) : null}
        <TextField label="새 코멘트" multiline rows={3} maxLength={2000} value={draft.value} onValue={(v) => (draft.value = v)} />
        <Button type="submit" disabled={sending.running.value} busy={sending.running.value}>
          코멘트 남기기
        </Button>
      </form>
    </section>
  );
}
