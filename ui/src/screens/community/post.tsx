// One post: its text, media and translation, the like, the report dialog,
// the moderator's pin and delete, and the comment thread.
import { signal, useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, Dialog, ErrorLine, Image, SelectField, StatusLine, TextField, UnsavedMark, confirm, useUnsaved } from "../../components";
import { invoke } from "../../ipc";
import { ownedCommand, useCommand } from "../../ipc/command";
import { perOwner } from "../../state/owners";
import { SignInToComment, TranslateBar, useOnAnswer } from "./shared";
import {
  LOCALES,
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
// takes its post off the list.
const translation = ownedCommand(
  (id: string, locale: string) =>
    invoke("community_post_translate", { postId: id, locale }).then((reply): Translation => ({ locale, ...readTranslation(reply) })),
  { exclusive: true },
);
const translated = perOwner<Signal<Translation | null>>(() => signal(null));
const removal = ownedCommand((id: string) => invoke("community_admin_delete_post", { postId: id }), { exclusive: true });
// A comment on its way belongs to its post, apart from deletes: it goes on
// when the post is left, "등록" stays off there until its answer, and a
// failure shows there when the post is opened again.
const commentSends = ownedCommand(
  (id: string, args: Record<string, unknown>) => invoke("community_comment_create", { postId: id, ...args }),
  { exclusive: true },
);

export interface Viewer {
  signedIn: boolean;
  userId: string | null;
  admin: boolean;
}

function ReportDialog({ id, onClose }: { id: string; onClose: (sent: boolean) => void }) {
  const reason = useSignal<string>("spam");
  const note = useSignal("");
  const send = useCommand(() => invoke("community_post_report", { postId: id, reason: reason.value, note: note.value }));
  const onSend = async () => {
    if ((await send.run()) !== undefined) onClose(true);
  };
  return (
    <Dialog
      title="게시글 신고"
      onClose={() => onClose(false)}
      keepOpen={send.running.value}
      actions={
        <>
          <Button variant="secondary" disabled={send.running.value} onClick={() => onClose(false)}>
            취소
          </Button>
          <Button variant="danger" busy={send.running.value} onClick={() => void onSend()}>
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
        <ErrorLine of={send} />
      </div>
    </Dialog>
  );
}

function CommentItem({
  c,
  viewer,
  replies,
  onReply,
  onDelete,
}: {
  c: Comment;
  viewer: Viewer;
  replies: Comment[];
  onReply: (c: Comment) => void;
  onDelete: (c: Comment) => void;
}) {
  const own = viewer.signedIn && viewer.userId !== null && authorId(c) === viewer.userId;
  const gone = commentDeleted(c);
  return (
    <li class="comment">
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
      {replies.length ? (
        <ul class="comments replies">
          {replies.map((r) => (
            <CommentItem key={commentId(r)} c={r} viewer={viewer} replies={[]} onReply={onReply} onDelete={onDelete} />
          ))}
        </ul>
      ) : null}
    </li>
  );
}

function Comments({ id, viewer }: { id: string; viewer: Viewer }) {
  const items = useSignal<Comment[] | null>(null);
  const cursor = useSignal<string | null>(null);
  const replyTo = useSignal<Comment | null>(null);
  const draft = useSignal("");
  const list = useCommand((after: string | null) =>
    invoke("community_comments_list", after ? { postId: id, cursor: after } : { postId: id }),
  );
  const sending = commentSends.of(id);
  const write = useCommand((work: () => Promise<unknown>) => work());
  useUnsaved(() => draft.value.trim() !== "");

  const load = async (after: string | null) => {
    const reply = await list.run(after);
    if (reply === undefined) return;
    const page = readComments(reply);
    items.value = after ? [...(items.value ?? []), ...page.items] : page.items;
    cursor.value = page.cursor;
  };
  useEffect(() => void load(null), [id]);
  useOnAnswer(sending, () => void load(null));

  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const body = draft.value;
    if (!body.trim() || sending.running.value) return;
    const args: Record<string, unknown> = { body };
    const parent = replyTo.value;
    if (parent) args.parentId = commentId(parent);
    if ((await sending.run(args)) === undefined) return;
    // Only what was sent goes: the field may hold newer text by now.
    if (draft.value === body) draft.value = "";
    if (replyTo.value === parent) replyTo.value = null;
  };
  const onDelete = async (c: Comment) => {
    const yes = await confirm({ title: "댓글 삭제", message: "이 댓글을 삭제할까요?", confirmLabel: "삭제", danger: true });
    if (!yes) return;
    const done = await write.run(() => invoke("community_comment_delete", { commentId: commentId(c) }));
    if (done !== undefined) await load(null);
  };

  const all = items.value ?? [];
  const ids = new Set(all.map(commentId));
  // Answers go under their comment; one whose comment is not shown stands alone.
  const top = all.filter((c) => !commentParent(c) || !ids.has(commentParent(c)));
  const repliesOf = (c: Comment) =>
    top.includes(c) ? all.filter((r) => commentParent(r) === commentId(c) && r !== c) : [];

  return (
    <section class="comment-thread" aria-label="댓글">
      <h3 class="section-title">댓글</h3>
      {list.running.value && items.value === null ? <StatusLine text="댓글을 불러오는 중…" /> : null}
      <ErrorLine of={list} />
      {items.value !== null && !all.length ? <p class="meta">아직 댓글이 없습니다.</p> : null}
      {all.length ? (
        <ul class="comments">
          {top.map((c) => (
            <CommentItem
              key={commentId(c)}
              c={c}
              viewer={viewer}
              replies={repliesOf(c)}
              onReply={(target) => (replyTo.value = target)}
              onDelete={(target) => void onDelete(target)}
            />
          ))}
        </ul>
      ) : null}
      {cursor.value ? (
        <Button small variant="secondary" busy={list.running.value} onClick={() => void load(cursor.value)}>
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
            <Button type="submit" busy={sending.running.value} disabled={!draft.value.trim()}>
              등록
            </Button>
          </div>
        </form>
      ) : (
        <SignInToComment />
      )}
      <ErrorLine of={sending} />
      <ErrorLine of={write} />
    </section>
  );
}

type PostProps = {
  post: Post;
  viewer: Viewer;
  /** Reads the post again (its counts and pin). */
  onReload: () => void;
  onDeleted: (id: string) => void;
  /** Opens the editor; offered to the post's author. */
  onEdit?: () => void;
};

// Keyed by the post id: another post starts with its own likes, comments and translation.
export function PostView({ post, viewer, onReload, onDeleted, onEdit }: PostProps) {
  const id = postId(post);
  const own = viewer.signedIn && viewer.userId !== null && authorId(post) === viewer.userId;
  const likes = useSignal<number | null>(null);
  const reporting = useSignal(false);
  const notice = useSignal("");
  const translate = translation.of(id);
  const shownTranslation = translated.of(id);
  const removing = removal.of(id);
  const act = useCommand((work: () => Promise<unknown>) => work());
  const busy = act.running.value || removing.running.value;

  const onTranslate = async (locale: string) => {
    const t = await translate.run(locale);
    if (t !== undefined) shownTranslation.value = t;
  };
  const onLike = async () => {
    notice.value = "";
    const reply = await act.run(() => invoke("community_post_react", { postId: id }));
    if (reply === undefined) return;
    const n = likeCount(reply);
    // An answer without a count: the post itself carries the new one.
    if (n === null) onReload();
    else likes.value = n;
  };
  const onPin = async () => {
    notice.value = "";
    const done = await act.run(() => invoke("community_admin_pin_post", { postId: id, pinned: !isPinned(post) }));
    if (done !== undefined) onReload();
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
    if ((await removing.run()) !== undefined) onDeleted(id);
  };

  const { images, files } = postMedia(post);
  const shownLikes = likes.value ?? likeCount(post);
  const counts = postCounts(likes.value === null ? post : { ...post, likeCount: likes.value });
  const t = shownTranslation.value;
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
            <Button small variant="secondary" busy={busy} onClick={() => void onLike()}>
              {shownLikes === null ? "좋아요" : `좋아요 ${shownLikes}`}
            </Button>
            {own && onEdit ? (
              <Button small variant="secondary" onClick={onEdit}>
                수정
              </Button>
            ) : null}
            <Button small variant="secondary" onClick={() => (reporting.value = true)}>
              신고
            </Button>
            {viewer.admin ? (
              <>
                <Button small variant="secondary" busy={busy} onClick={() => void onPin()}>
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
      <ErrorLine of={act} />
      <ErrorLine of={removing} />
      {notice.value ? <StatusLine text={notice.value} /> : null}
      <TranslateBar
        current={t?.locale ?? null}
        signedIn={viewer.signedIn}
        busy={translate.running.value}
        onPick={(locale) => void onTranslate(locale)}
        onOriginal={() => (shownTranslation.value = null)}
      />
      {translate.running.value ? <StatusLine text="번역하는 중…" /> : null}
      <ErrorLine of={translate} />
      {t ? (
        <section class="post-translation" aria-label="번역문">
          <p class="meta">{LOCALES.find(([k]) => k === t.locale)?.[1]} 번역</p>
          {t.title ? <h3 class="post-title">{t.title}</h3> : null}
          <div class="post-body">{t.body}</div>
        </section>
      ) : null}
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
