// One post: its text, media and translation, the like, the report dialog,
// the moderator's pin and delete, and the comment thread.
import { signal, useSignal, type Signal } from "@preact/signals";
import { Button, Dialog, ErrorLine, Image, List, RefusalLine, SelectField, StatusLine, TextField, UnsavedMark, confirm, useUnsaved } from "../../components";
import { accountStore, reading, runChange, useChange, useCoreInfiniteQuery, useLastChange, useRefusals, type Core, type Refusal } from "../../ipc/query";
import { perOwner } from "../../state/owners";
import { changeKeys, communityKeys, dropPost } from "./cache";
import { SignInToComment, TranslationPanel } from "./shared";
import {
  REPORT_REASONS,
  authorId,
  boardLabel,
  commentBody,
  commentDeleted,
  commentId,
  commentParent,
  isPinned,
  likeCount,
  postAuthor,
  postBody,
  postCounts,
  postId,
  postMedia,
  postTitle,
  readComments,
  readTranslation,
  when,
  type Comment,
  type Post,
} from "./types";

type Translation = { locale: string; title: string; body: string };

// A translation (an AI call) and a moderator's delete belong to their post,
// not to the view: a post opened again shows its translation still on its
// way or done, and a delete that ends after another post was opened still
// takes its post off the list. The translation shown is kept per post, and
// is its account's.
const translated = accountStore(() => perOwner<Signal<Translation | null>>(() => signal(null)));

/** A like's count as the answer carries it, in the post's reading. */
const putLikes = (core: Core, id: string, n: number) => core.put<Post>(communityKeys.postRecord(id), (p) => (p ? { ...p, likeCount: n } : p));

export interface Viewer {
  signedIn: boolean;
  userId: string | null;
  admin: boolean;
}

function ReportDialog({ id, onClose }: { id: string; onClose: (sent: boolean) => void }) {
  const reason = useSignal<string>("spam");
  const note = useSignal("");
  const send = useChange({
    item: ["community", "report", id],
    // The dialog shows its refusal.
    keepRefusal: false,
    run: (v: { reason: string; note: string }, core) => core.invoke("community_post_report", { postId: id, ...v }),
  });
  const onSend = () =>
    void send.mutateAsync({ reason: reason.value, note: note.value }).then(
      () => onClose(true),
      () => undefined,
    );
  return (
    <Dialog
      title="게시글 신고"
      onClose={() => onClose(false)}
      keepOpen={send.isPending}
      actions={
        <>
          <Button variant="secondary" disabled={send.isPending} onClick={() => onClose(false)}>
            취소
          </Button>
          <Button variant="danger" busy={send.isPending} onClick={onSend}>
            신고
          </Button>
        </>
      }
    >
      <div class="stack">
        <UnsavedMark dirty={() => note.value.trim() !== ""} />
        <SelectField label="사유" value={reason.value} options={REPORT_REASONS} onValue={(v) => (reason.value = v)} />
        <TextField
          label="설명 (선택)"
          multiline
          rows={4}
          maxLength={1000}
          value={note.value}
          onValue={(v) => (note.value = v)}
        />
        <ErrorLine failure={send} />
      </div>
    </Dialog>
  );
}

type CommentProps = {
  c: Comment;
  viewer: Viewer;
  replies: Comment[];
  onReply: (c: Comment) => void;
  onDelete: (c: Comment) => void;
  /** The comment's refused deletes, shown with it until closed or redone. */
  refusalsOf: (c: Comment) => Refusal[];
};

// An answer, in its comment's list of answers.
function CommentItem(props: CommentProps) {
  return (
    <li class="comment">
      <CommentBody {...props} />
    </li>
  );
}

// A comment's text, actions and answers; its list gives it its row.
function CommentBody({ c, viewer, replies, onReply, onDelete, refusalsOf }: CommentProps) {
  const own = viewer.signedIn && viewer.userId !== null && authorId(c) === viewer.userId;
  const gone = commentDeleted(c);
  return (
    <>
      <p class="meta">{[postAuthor(c), when(c.createdAt)].filter(Boolean).join(" · ")}</p>
      <div class="post-body">{gone ? "삭제된 댓글입니다." : commentBody(c)}</div>
      {!gone && viewer.signedIn ? (
        <div class="row wrap">
          {!commentParent(c) ? (
            <Button small variant="ghost" onClick={() => onReply(c)}>
              답글
            </Button>
          ) : null}
          {own ? (
            <Button small variant="ghost" class="text-danger" onClick={() => onDelete(c)}>
              삭제
            </Button>
          ) : null}
        </div>
      ) : null}
      {refusalsOf(c).map((r) => (
        <RefusalLine key={r.id} refusal={r} />
      ))}
      {replies.length ? (
        <ul class="comments replies">
          {replies.map((r) => (
            <CommentItem key={commentId(r)} c={r} viewer={viewer} replies={[]} onReply={onReply} onDelete={onDelete} refusalsOf={refusalsOf} />
          ))}
        </ul>
      ) : null}
    </>
  );
}

function Comments({ id, viewer }: { id: string; viewer: Viewer }) {
  const replyTo = useSignal<Comment | null>(null);
  const draft = useSignal("");
  const list = useCoreInfiniteQuery({
    queryKey: communityKeys.comments(id),
    queryFn: reading<ReturnType<typeof readComments>, string | null>(async (core, { pageParam }) =>
      readComments(await core.invoke("community_comments_list", pageParam ? { postId: id, cursor: pageParam } : { postId: id })),
    ),
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.cursor ?? undefined,
  });
  // A comment on its way belongs to its post, apart from deletes: it goes on
  // when the post is left, "등록" stays off there until its answer, and a
  // failure shows there when the post is opened again.
  const sending = useLastChange(changeKeys.comment(id));
  // Each comment's delete is its own: one refused stays with its comment.
  const refused = useRefusals(changeKeys.deleteComment(id));
  const refusalsOf = (c: Comment) => refused.filter((r) => r.key[r.key.length - 1] === commentId(c));
  useUnsaved(() => draft.value.trim() !== "");

  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const body = draft.value;
    if (!body.trim()) return;
    const args: Record<string, unknown> = { body };
    const parent = replyTo.value;
    if (parent) args.parentId = commentId(parent);
    try {
      // One at a time: a press while one is on its way sends nothing.
      await runChange(
        {
          item: changeKeys.comment(id),
          run: (_: void, core) => core.invoke("community_comment_create", { postId: id, ...args }),
          invalidates: () => [communityKeys.post(id), communityKeys.posts],
        },
        undefined,
      );
    } catch {
      return;
    }
    // Only what was sent goes: the field may hold newer text by now.
    if (draft.value === body) draft.value = "";
    if (replyTo.value === parent) replyTo.value = null;
  };
  const onDelete = async (c: Comment) => {
    const yes = await confirm({ title: "댓글 삭제", message: "이 댓글을 삭제할까요?", confirmLabel: "삭제", danger: true });
    if (!yes) return;
    const target = commentId(c);
    await runChange(
      {
        item: [...changeKeys.deleteComment(id), target],
        run: (_: void, core) => core.invoke("community_comment_delete", { commentId: target }),
        invalidates: () => [communityKeys.post(id), communityKeys.posts],
      },
      undefined,
    ).catch(() => undefined);
  };

  const all = list.data?.pages.flatMap((p) => p.items) ?? [];
  const ids = new Set(all.map(commentId));
  // Answers go under their comment; one whose comment is not shown stands alone.
  const top = all.filter((c) => !commentParent(c) || !ids.has(commentParent(c)));
  // Each comment's answers, gathered once (a long thread is not searched per comment).
  const answers = new Map<string, Comment[]>();
  for (const r of all) {
    const parent = commentParent(r);
    if (parent && ids.has(parent) && parent !== commentId(r)) answers.set(parent, [...(answers.get(parent) ?? []), r]);
  }
  const repliesOf = (c: Comment) => answers.get(commentId(c)) ?? [];

  return (
    <section class="comment-thread" aria-label="댓글">
      <h3 class="section-title">댓글</h3>
      {list.isFetching && !list.data ? <StatusLine text="댓글을 불러오는 중…" /> : null}
      <ErrorLine failure={list} />
      {list.data && !all.length ? <p class="meta">아직 댓글이 없습니다.</p> : null}
      {all.length ? (
        <List
          bare
          gap={8}
          class="comments"
          label="댓글 목록"
          empty=""
          items={top}
          keyOf={(c, i) => commentId(c) || String(i)}
          rowClass={() => "comment"}
          render={(c) => (
            <CommentBody
              c={c}
              viewer={viewer}
              replies={repliesOf(c)}
              onReply={(target) => (replyTo.value = target)}
              onDelete={(target) => void onDelete(target)}
              refusalsOf={refusalsOf}
            />
          )}
        />
      ) : null}
      {list.hasNextPage ? (
        <Button small variant="secondary" busy={list.isFetching} onClick={() => void list.fetchNextPage()}>
          댓글 더 보기
        </Button>
      ) : null}
      {viewer.signedIn ? (
        <form class="stack comment-form" aria-label="댓글 쓰기" onSubmit={(e) => void onSubmit(e)}>
          {replyTo.value ? (
            <p class="meta row wrap">
              <span>{`${postAuthor(replyTo.value)} 님에게 답글`}</span>
              <Button small variant="ghost" onClick={() => (replyTo.value = null)}>
                답글 취소
              </Button>
            </p>
          ) : null}
          <TextField
            label={replyTo.value ? "답글" : "댓글"}
            multiline
            rows={3}
            maxLength={5000}
            value={draft.value}
            onValue={(v) => (draft.value = v)}
          />
          <div class="row">
            <Button type="submit" busy={sending.isPending} disabled={!draft.value.trim()}>
              등록
            </Button>
          </div>
        </form>
      ) : (
        <SignInToComment />
      )}
      <ErrorLine failure={sending} />
      {/* A refused delete of a comment no longer listed still shows. */}
      {refused
        .filter((r) => !all.some((c) => commentId(c) === r.key[r.key.length - 1]))
        .map((r) => (
          <RefusalLine key={r.id} refusal={r} />
        ))}
    </section>
  );
}

type PostProps = {
  post: Post;
  viewer: Viewer;
  onDeleted: (id: string) => void;
  /** Opens the editor; offered to the post's author. */
  onEdit?: () => void;
};

// Keyed by the post id: another post starts with its own likes, comments and translation.
export function PostView({ post, viewer, onDeleted, onEdit }: PostProps) {
  const id = postId(post);
  const own = viewer.signedIn && viewer.userId !== null && authorId(post) === viewer.userId;
  const reporting = useSignal(false);
  const notice = useSignal("");
  const removing = useLastChange(changeKeys.deletePost(id));
  const like = useChange({
    item: ["community", "like", id],
    run: (_: void, core) => core.invoke("community_post_react", { postId: id }),
    // An answer without a count: the post itself carries the new one.
    invalidates: (reply) => (likeCount(reply) === null ? [communityKeys.posts, communityKeys.postRecord(id)] : [communityKeys.posts]),
    onSuccess: async (reply, _v, _c, core) => {
      const n = likeCount(reply);
      if (n !== null) await putLikes(core, id, n);
    },
  });
  const pin = useChange({
    item: ["community", "pin", id],
    run: (pinned: boolean, core) => core.invoke("community_admin_pin_post", { postId: id, pinned }),
    invalidates: () => [communityKeys.posts, communityKeys.postRecord(id)],
  });
  // Its changes run one at a time; 수정 waits too, as a draft begun during a delete would outlive its post.
  const busy = like.isPending || pin.isPending || removing.isPending;

  const translate = (core: Core, locale: string) =>
    core.invoke("community_post_translate", { postId: id, locale }).then((reply): Translation => ({ locale, ...readTranslation(reply) }));
  const onLike = () => {
    notice.value = "";
    like.mutate();
  };
  const onPin = () => {
    notice.value = "";
    pin.mutate(!isPinned(post));
  };
  const onDelete = async () => {
    const yes = await confirm({
      title: "게시글 삭제",
      message: `"${postTitle(post)}" 게시글을 삭제할까요? 되돌릴 수 없습니다.`,
      confirmLabel: "삭제",
      danger: true,
    });
    if (!yes) return;
    notice.value = "";
    await runChange(
      {
        item: changeKeys.deletePost(id),
        run: (_: void, core) => core.invoke("community_admin_delete_post", { postId: id }),
        onSuccess: (_a, _v, _c, core) => dropPost(core, id),
      },
      undefined,
    ).then(
      () => onDeleted(id),
      () => undefined,
    );
  };

  const { images, files } = postMedia(post);
  const shownLikes = likeCount(post);
  const counts = postCounts(post);
  const board = boardLabel(post.boardId);

  return (
    <article class="post-view" aria-label="게시글">
      <h2 class="post-title">
        {isPinned(post) ? <span class="badge">고정</span> : null} {postTitle(post)}
      </h2>
      <p class="meta">{[board, postAuthor(post), when(post.createdAt), counts].filter(Boolean).join(" · ")}</p>
      <div class="post-body">{postBody(post)}</div>
      {images.length ? (
        <div class="post-images">
          {images.map((m) => (
            <Image key={m.url} src={m.url} alt={m.label} class="post-image" />
          ))}
        </div>
      ) : null}
      {files.length ? (
        <ul class="post-files" aria-label="첨부">
          {files.map((m) => (
            <li key={m.url}>
              <a href={m.url} target="_blank" rel="noopener noreferrer">
                {m.label}
              </a>
            </li>
          ))}
        </ul>
      ) : null}
      <div class="row wrap post-actions">
        {viewer.signedIn ? (
          <>
            <Button small variant="secondary" busy={busy} onClick={onLike}>
              {shownLikes === null ? "좋아요" : `좋아요 ${shownLikes}`}
            </Button>
            {own && onEdit ? (
              <Button small variant="secondary" busy={busy} onClick={onEdit}>
                수정
              </Button>
            ) : null}
            <Button small variant="secondary" onClick={() => (reporting.value = true)}>
              신고
            </Button>
            {viewer.admin ? (
              <>
                <Button small variant="secondary" busy={busy} onClick={onPin}>
                  {isPinned(post) ? "고정 해제" : "고정"}
                </Button>
                <Button small variant="danger" busy={busy} onClick={() => void onDelete()}>
                  삭제
                </Button>
              </>
            ) : null}
          </>
        ) : (
          <span class="meta">좋아요와 신고는 로그인한 뒤 할 수 있습니다.</span>
        )}
      </div>
      <ErrorLine failure={like} />
      <ErrorLine failure={pin} />
      <ErrorLine failure={removing} />
      {notice.value ? <StatusLine text={notice.value} /> : null}
      <TranslationPanel changeKey={changeKeys.translatePost(id)} shown={translated().of(id)} signedIn={viewer.signedIn} ask={translate}>
        {(t) => <div class="post-body">{t.body}</div>}
      </TranslationPanel>
      <Comments id={id} viewer={viewer} />
      {reporting.value ? (
        <ReportDialog
          id={id}
          onClose={(sent) => {
            reporting.value = false;
            if (sent) notice.value = "신고했습니다. 검토 후 처리됩니다.";
          }}
        />
      ) : null}
    </article>
  );
}
