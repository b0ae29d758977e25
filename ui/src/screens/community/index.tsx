// The community board: boards, the realtime and best feeds, sorting, search,
// one's own posts, and the post view with its translation, likes, reports,
// moderation and comments; the post editor; the profile and notification
// panels; and the shared-prompt gallery on its own tab. Reading works signed
// out; everything that writes needs a sign-in. The post column shows what the
// user chose: an answer refreshes the feed, and opens what it saved only
// while its editor is still shown. A post or a prompt on its way keeps its
// editor until the answer, which lands there.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import {
  Button,
  CheckboxField,
  EmptyState,
  ErrorLine,
  Segmented,
  SelectField,
  StatusLine,
  UnsavedArea,
  guardUnsaved,
  useUnsavedArea,
} from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { useSelection } from "../../state/selection";
import { auth, startAuth } from "../../state/auth";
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
  postAuthor,
  postCounts,
  postId,
  postTitle,
  readFeed,
  when,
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

function feedArgs(f: Filter, offset: number): Record<string, unknown> {
  const args: Record<string, unknown> = { boardId: f.board, feedTab: f.tab, sort: f.sort, limit: PAGE_SIZE, offset };
  if (f.search.trim()) args.search = f.search;
  if (f.mine) args.mine = true;
  return args;
}

// What the post column shows: a post, the new-post editor, or the editor of
// one's own post.
const postKey = (id: string) => `post:${id}`;
const editKey = (id: string) => `edit:${id}`;
const NEW = "new";
/** The post a key of that kind names, or null. */
const idIn = (key: string | null, kind: "post" | "edit") => (key?.startsWith(`${kind}:`) ? key.slice(kind.length + 1) : null);
const isEditor = (key: string | null) => key === NEW || idIn(key, "edit") !== null;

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
  const posts = useSignal<Post[] | null>(null);
  const more = useSignal(false);
  const fetched = useSignal(0);
  const view = useSelection<string>();
  // The post an edit editor changes, and the post shown before an editor
  // opened (취소 goes back to it).
  const editing = useSignal<Post | null>(null);
  const before = useSignal<string | null>(null);
  // The post a save answered with, shown until its new reading arrives or another post is opened.
  const saved = useSignal<Post | null>(null);
  const feed = useCommand((f: Filter, offset: number) => invoke("community_posts_list", feedArgs(f, offset)));
  const detail = useCommand((id: string) => invoke<Post>("community_post_get", { postId: id }));
  const save = useCommand(
    (id: string, args: Record<string, unknown>) =>
      id ? invoke("community_post_update", { postId: id, ...args }) : invoke("community_post_create", args),
    { exclusive: true },
  );
  const share = useCommand((args: Record<string, unknown>) => invoke("community_prompt_submit", args), { exclusive: true });
  // Whatever leaves what is shown asks about what is typed there; while a
  // post or a prompt is on its way it does nothing, as its editor stays.
  const leave = (go: () => void) => {
    if (!save.running.peek() && !share.running.peek()) void guardUnsaved(go, work);
  };

  const load = async (offset: number) => {
    const reply = await feed.run(filter.value, offset);
    if (reply === undefined) return;
    const page = readFeed(reply, offset);
    posts.value = offset === 0 ? page.items : [...(posts.value ?? []), ...page.items];
    more.value = page.more;
    fetched.value = offset + page.count;
  };
  const change = (patch: Partial<Filter>) => {
    filter.value = { ...filter.value, ...patch };
    void load(0);
  };
  useEffect(() => void load(0), []);
  // Signing out ends the own-posts view and the editor.
  useEffect(() => {
    if (!signedIn && filter.value.mine) change({ mine: false });
    if (!signedIn && isEditor(view.now().key)) view.choose(before.value);
  }, [signedIn]);

  // A saved post stays shown until its new reading arrives.
  const reload = async (id: string) => {
    if ((await detail.run(id)) !== undefined) saved.value = null;
  };
  // The post shown stays as it is (with what is typed under it) while it is read again.
  const show = (id: string) => {
    if (view.is(postKey(id))) return void reload(id);
    saved.value = null;
    view.choose(postKey(id));
    void detail.run(id);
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
      save.reset();
      view.choose(key);
    });
  };
  const submit = async (args: Record<string, unknown>) => {
    const at = view.now();
    const edited = idIn(at.key, "edit") ?? "";
    const reply = await save.run(edited, args);
    if (reply === undefined) return;
    void load(0);
    const record = asRecord(reply);
    const id = record ? postId(record) : "";
    view.follow(at, () => {
      if (record && id) {
        detail.reset();
        saved.value = record;
        view.choose(postKey(id));
      } else if (edited) {
        // The update answered without the post: read it again.
        show(edited);
      } else view.choose(before.value);
    });
  };
  // A delete may end after another post was opened: that one stays shown.
  const onDeleted = (id: string) => {
    if (view.is(postKey(id))) {
      view.choose(null);
      detail.reset();
    }
    if (before.value === postKey(id)) before.value = null;
    posts.value = (posts.value ?? []).filter((p) => postId(p) !== id);
  };

  const f = filter.value;
  const list = posts.value;
  const key = view.value.value;
  const shownId = idIn(key, "post");
  const post = saved.value && postId(saved.value) === shownId ? saved.value : detail.value.value;
  const shown = post && shownId !== null && postId(post) === shownId ? post : null;
  const editor = signedIn && isEditor(key) ? key : null;

  const areas = (
    <Segmented
      label="커뮤니티"
      class="community-area"
      options={AREAS}
      value={area.value}
      onValue={(v) => v !== area.value && leave(() => void (area.value = v))}
    />
  );
  if (area.value === "prompts")
    return (
      <div class="stack community">
        {areas}
        <UnsavedArea area={work}>
          <PromptGallery signedIn={signedIn} share={share} />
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
              <Button onClick={() => openEditor(null)}>글쓰기</Button>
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
        {feed.running.value ? <StatusLine text="게시글을 불러오는 중…" /> : null}
        <ErrorLine of={feed} />
        <div class="community-columns">
          <div class="community-feed">
            {list === null ? null : list.length === 0 ? (
              <EmptyState text={f.search.trim() ? "검색 결과가 없습니다." : "게시글이 없습니다."} />
            ) : (
              <ul class="list" aria-label="게시글 목록">
                {list.map((p) => {
                  const id = postId(p);
                  const on = key === postKey(id) || key === editKey(id);
                  return (
                    <li key={id} class={on ? "is-selected" : undefined} aria-current={on ? "true" : undefined}>
                      <button type="button" class="list-button" onClick={() => id && pick(id)}>
                        <span class="list-title">{postTitle(p)}</span>
                        <span class="meta">
                          {[boardLabel(p.boardId), postAuthor(p), when(p.createdAt), postCounts(p)].filter(Boolean).join(" · ")}
                        </span>
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
            {list && more.value ? (
              <Button variant="secondary" class="feed-more" busy={feed.running.value} onClick={() => void load(fetched.value)}>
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
                save={save}
                onSubmit={(args) => void submit(args)}
                onCancel={() => view.choose(before.value)}
              />
            ) : (
              <>
                {detail.running.value ? <StatusLine text="게시글을 여는 중…" /> : null}
                <ErrorLine of={detail} />
                {shown ? (
                  <PostView
                    key={postId(shown)}
                    post={shown}
                    viewer={viewer}
                    onReload={() => void reload(postId(shown))}
                    onDeleted={onDeleted}
                    onEdit={() => openEditor(shown)}
                  />
                ) : !detail.running.value && !detail.error.value ? (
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
