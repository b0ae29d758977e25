// The community board: boards, the realtime and best feeds, sorting, search,
// one's own posts, and the post view with its translation, likes, reports,
// moderation and comments; the post editor; the profile and notification
// panels; and the shared-prompt gallery on its own tab. Reading works signed
// out; everything that writes needs a sign-in. The post column shows what the
// user chose: an answer refreshes the feed, and opens what it saved only
// while its editor is still shown. A post or a prompt on its way keeps its
// editor until the answer, which lands there.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import {
  Button,
  CheckboxField,
  EmptyState,
  ErrorLine,
  List,
  ListTitle,
  Segmented,
  SelectField,
  StatusLine,
  UnsavedArea,
  guardUnsaved,
  rowText,
  useUnsavedArea,
} from "../../components";
import { forgetChanges, invalidate, isChanging, readCommand, reading, useChange, useChanging, useCoreInfiniteQuery, useCoreQuery } from "../../ipc/query";
import { useSelection } from "../../state/selection";
import { auth, startAuth } from "../../state/auth";
import { changeKeys, communityKeys, putPost } from "./cache";
import { PostEditor } from "./editor";
import { NoticesDialog, ProfileDialog } from "./panels";
import { PostView } from "./post";
import { PromptGallery } from "./prompts";
import { SearchBox } from "./shared";
import {
  BOARDS,
  PAGE_SIZE,
  SORTS,
  TABS,
  asRecord,
  boardLabel,
  eachOnce,
  postAuthor,
  postCounts,
  postId,
  postTitle,
  readFeed,
  when,
  type FeedPage,
  type Post,
} from "./types";
import "./community.css";

interface Filter {
  board: string;
  tab: string;
  sort: string;
  search: string;
  mine: boolean;
}

/** What a feed reading asks for, paging aside: also its key. */
function feedQuery(f: Filter): Record<string, unknown> {
  const args: Record<string, unknown> = { boardId: f.board, feedTab: f.tab, sort: f.sort };
  if (f.search.trim()) args.search = f.search;
  if (f.mine) args.mine = true;
  return args;
}

type PageAt = FeedPage & { offset: number };

/** The post a save answered with, when it names one. */
function savedPost(reply: unknown): Post | null {
  const r = asRecord(reply);
  return r && postId(r) ? r : null;
}

// What the post column shows: a post, the new-post editor, or the editor of
// one's own post.
const postKey = (id: string) => `post:${id}`;
const editKey = (id: string) => `edit:${id}`;
const NEW = "new";
/** The post a key of that kind names, or null. */
const idIn = (key: string | null, kind: "post" | "edit") => (key?.startsWith(`${kind}:`) ? key.slice(kind.length + 1) : null);
const isEditor = (key: string | null) => key === NEW || idIn(key, "edit") !== null;

/** Whether a post or a shared prompt is on its way, as of now. */
const sending = () => isChanging(changeKeys.savePost) || isChanging(changeKeys.sharePrompt);

const AREAS: readonly [string, string][] = [
  ["board", "게시판"],
  ["prompts", "프롬프트"],
];

export default function CommunityScreen() {
  startAuth();
  const area = useSignal("board");
  // What is typed on this screen: a post draft, a comment, a shared prompt.
  const work = useUnsavedArea();
  const signedIn = auth.value?.loggedIn === true;
  const viewer = { signedIn, userId: auth.value?.id ?? null, admin: signedIn && auth.value?.role === "admin" };
  const panel = useSignal<"profile" | "notices" | null>(null);
  const filter = useSignal<Filter>({ board: "all", tab: "realtime", sort: "latest", search: "", mine: false });
  const searchText = useSignal("");
  const view = useSelection<string>();
  // The post an edit editor changes, and the post shown before an editor
  // opened (취소 goes back to it).
  const editing = useSignal<Post | null>(null);
  const before = useSignal<string | null>(null);

  const asked = feedQuery(filter.value);
  const feed = useCoreInfiniteQuery({
    queryKey: communityKeys.feed(asked),
    queryFn: reading<PageAt, number>(async (core, { pageParam }) => {
      const reply = await core.invoke("community_posts_list", { ...asked, limit: PAGE_SIZE, offset: pageParam });
      return { ...readFeed(reply, pageParam), offset: pageParam };
    }),
    initialPageParam: 0,
    getNextPageParam: (last) => (last.more ? last.offset + last.count : undefined),
  });
  const key = view.value.value;
  const shownId = idIn(key, "post");
  // A post is read when it is opened or clicked again, and after a change
  // that did not answer with it; a change that did shows that answer.
  const detail = useCoreQuery({
    queryKey: communityKeys.postRecord(shownId ?? ""),
    queryFn: readCommand<Post>("community_post_get", { postId: shownId }),
    enabled: shownId !== null,
    staleTime: Infinity,
  });
  const edited = idIn(key, "edit");
  const save = useChange({
    // One post on its way at a time: its editor stays until it answers, and shows its refusal.
    item: changeKeys.savePost,
    keepRefusal: false,
    run: ({ id, args }: { id: string; args: Record<string, unknown> }, core) =>
      id ? core.invoke("community_post_update", { postId: id, ...args }) : core.invoke("community_post_create", args),
    invalidates: (reply, { id }) =>
      savedPost(reply) || !id ? [communityKeys.posts] : [communityKeys.posts, communityKeys.postRecord(id)],
    onSuccess: async (reply, _v, _c, core) => {
      const record = savedPost(reply);
      if (record) await putPost(core, record);
    },
  });
  // Whatever leaves what is shown asks about what is typed there. While a
  // post or a prompt is on its way its editor stays: what would leave it is
  // off, and says so.
  const sharing = useChanging(changeKeys.sharePrompt);
  const held = save.isPending || sharing;
  const leave = (go: () => void) => {
    if (!sending()) void guardUnsaved(go, work);
  };

  // A choice already shown is read again; another is read when shown.
  const change = (patch: Partial<Filter>) => {
    const next = { ...filter.value, ...patch };
    if (JSON.stringify(feedQuery(next)) === JSON.stringify(asked)) void invalidate(communityKeys.feed(asked));
    filter.value = next;
  };
  // Signing out, or another account signing in, ends the editor and the
  // panels (with what was typed there); signing out ends the own-posts view.
  const who = signedIn ? (auth.value?.id ?? "") : null;
  const whoBefore = useRef(who);
  useEffect(() => {
    if (whoBefore.current === who) return;
    whoBefore.current = who;
    if (!signedIn && filter.value.mine) change({ mine: false });
    if (isEditor(view.now().key)) view.choose(before.value);
    panel.value = null;
  }, [who]);

  // The post shown stays as it is (with what is typed under it) while it is read again.
  const show = (id: string) => {
    view.choose(postKey(id));
    void invalidate(communityKeys.postRecord(id));
  };
  const pick = (id: string) => {
    if (view.is(postKey(id))) show(id);
    else leave(() => show(id));
  };
  const openEditor = (post: Post | null) => {
    const key = post ? editKey(postId(post)) : NEW;
    if (view.is(key)) return;
    leave(() => {
      const now = view.now().key;
      if (!isEditor(now)) before.value = now;
      editing.value = post;
      // A new editor starts without the refusal of one left before.
      forgetChanges(changeKeys.savePost);
      view.choose(key);
    });
  };
  const submit = async (args: Record<string, unknown>) => {
    const at = view.now();
    const id = idIn(at.key, "edit") ?? "";
    let reply: unknown;
    try {
      reply = await save.mutateAsync({ id, args });
    } catch {
      return;
    }
    const record = savedPost(reply);
    view.follow(at, () => {
      if (record) view.choose(postKey(postId(record)));
      // An update that answered without the post: it is read again.
      else if (id) view.choose(postKey(id));
      else view.choose(before.value);
    });
  };
  // A delete may end after another post was opened: that one stays shown.
  const onDeleted = (id: string) => {
    if (view.is(postKey(id))) view.choose(null);
    if (before.value === postKey(id)) before.value = null;
  };

  const f = filter.value;
  const list = feed.data ? eachOnce(feed.data.pages, postId) : null;
  const shown = detail.data && shownId !== null && postId(detail.data) === shownId ? detail.data : null;
  const editor = signedIn && isEditor(key) ? key : null;

  const areas = (
    <Segmented
      label="커뮤니티"
      class="community-area"
      options={AREAS}
      value={area.value}
      disabled={held}
      onValue={(v) => v !== area.value && leave(() => void (area.value = v))}
    />
  );
  if (area.value === "prompts")
    return (
      <div class="stack community">
        {areas}
        <UnsavedArea area={work}>
          <PromptGallery signedIn={signedIn} />
        </UnsavedArea>
      </div>
    );

  return (
    <UnsavedArea area={work}>
      <div class="stack community">
        {areas}
        <div class="chips" role="group" aria-label="게시판">
          {BOARDS.map(([id, label]) => (
            <button
              type="button"
              key={id}
              class={`chip${f.board === id ? " is-on" : ""}`}
              aria-pressed={f.board === id}
              onClick={() => change({ board: id })}
            >
              {label}
            </button>
          ))}
        </div>
        <div class="toolbar">
          <Segmented label="피드" options={TABS} value={f.tab} onValue={(v) => change({ tab: v })} />
          <SelectField label="정렬" value={f.sort} options={SORTS} onValue={(v) => change({ sort: v })} />
          <SearchBox
            id="community-search"
            label="게시글 검색"
            placeholder="제목이나 내용"
            maxLength={80}
            value={searchText.value}
            onValue={(v) => (searchText.value = v)}
            onSubmit={() => change({ search: searchText.value })}
          />
          {signedIn ? (
            <>
              <Button disabled={held} onClick={() => openEditor(null)}>
                글쓰기
              </Button>
              <CheckboxField label="내 글만" checked={f.mine} onChecked={(v) => change({ mine: v })} />
              <Button variant="secondary" onClick={() => (panel.value = "profile")}>
                내 프로필
              </Button>
              <Button variant="secondary" onClick={() => (panel.value = "notices")}>
                알림
              </Button>
            </>
          ) : null}
        </div>
        {save.isPending ? <StatusLine text={`게시글 ${edited ? "저장" : "등록"}이 끝나야 다른 글을 열 수 있습니다.`} /> : null}
        {feed.isFetching ? <StatusLine text="게시글을 불러오는 중…" /> : null}
        <ErrorLine failure={feed} />
        <div class="community-columns">
          <div class="community-feed">
            {list === null ? null : list.length === 0 ? (
              <EmptyState text={f.search.trim() ? "검색 결과가 없습니다." : "게시글이 없습니다."} />
            ) : (
              <List
                items={list}
                keyOf={postId}
                label="게시글 목록"
                empty=""
                selected={list.map(postId).find((id) => key === postKey(id) || key === editKey(id)) ?? null}
                render={(p) => {
                  const id = postId(p);
                  return (
                    <button type="button" class="list-button" disabled={held} onClick={() => id && pick(id)}>
                      <ListTitle text={postTitle(p)} />
                      <span class="meta">
                        {[boardLabel(p.boardId), rowText(postAuthor(p)), when(p.createdAt), postCounts(p)].filter(Boolean).join(" · ")}
                      </span>
                    </button>
                  );
                }}
              />
            )}
            {list && feed.hasNextPage ? (
              <Button variant="secondary" class="feed-more" busy={feed.isFetching} onClick={() => void feed.fetchNextPage()}>
                더 보기
              </Button>
            ) : null}
          </div>
          <div class="community-post">
            {editor ? (
              <PostEditor
                key={editor}
                post={editor === NEW ? null : editing.value}
                board={f.board}
                sending={save.isPending}
                failure={save}
                onSubmit={(args) => void submit(args)}
                onCancel={() => view.choose(before.value)}
              />
            ) : (
              <>
                {detail.isFetching && !shown ? <StatusLine text="게시글을 여는 중…" /> : null}
                <ErrorLine failure={detail} />
                {shown ? (
                  <PostView key={postId(shown)} post={shown} viewer={viewer} onDeleted={onDeleted} onEdit={() => openEditor(shown)} />
                ) : !detail.isFetching && !detail.isError ? (
                  <p class="meta">게시글을 고르면 여기에서 읽을 수 있습니다.</p>
                ) : null}
              </>
            )}
          </div>
        </div>
        {panel.value === "profile" ? <ProfileDialog onClose={() => (panel.value = null)} /> : null}
        {panel.value === "notices" ? <NoticesDialog onClose={() => (panel.value = null)} /> : null}
      </div>
    </UnsavedArea>
  );
}
