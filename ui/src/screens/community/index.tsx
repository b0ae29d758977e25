// The community board: boards, the realtime and best feeds, sorting, search,
// one's own posts, and the post view with its translation, likes, reports,
// moderation and comments; the post editor; the profile and notification
// panels; and the shared-prompt gallery on its own tab. Reading works signed
// out; everything that writes needs a sign-in.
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
  const selected = useSignal<string | null>(null);
  // The editor: a new post (post null) or one's own post being changed.
  const editing = useSignal<{ post: Post | null } | null>(null);
  // The post a save answered with, shown until another post is opened.
  const saved = useSignal<Post | null>(null);
  const feed = useCommand((f: Filter, offset: number) => invoke("community_posts_list", feedArgs(f, offset)));
  const detail = useCommand((id: string) => invoke<Post>("community_post_get", { postId: id }));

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
  // Signing out ends the own-posts view.
  useEffect(() => {
    if (!signedIn && filter.value.mine) change({ mine: false });
  }, [signedIn]);

  const open = (id: string) => {
    editing.value = null;
    saved.value = null;
    selected.value = id;
    void detail.run(id);
  };
  // A click on a post: the post shown now stays as it is when it is clicked
  // again; anything else leaves the editor or the post (and what is typed there).
  const pick = (id: string) => {
    if (id === selected.value && !editing.value) open(id);
    else void guardUnsaved(() => open(id), work);
  };
  const write = () => {
    if (editing.value && !editing.value.post) return;
    void guardUnsaved(() => void (editing.value = { post: null }), work);
  };
  // A saved post stays shown until its new reading arrives.
  const reload = async (id: string) => {
    if ((await detail.run(id)) !== undefined) saved.value = null;
  };
  const onSaved = (reply: unknown) => {
    const edited = editing.value?.post ? postId(editing.value.post) : "";
    editing.value = null;
    const record = asRecord(reply);
    const id = record ? postId(record) : "";
    if (record && id) {
      detail.reset();
      saved.value = record;
      selected.value = id;
    } else if (edited) {
      // The update answered without the post: read it again.
      open(edited);
    }
    void load(0);
  };
  // A delete may end after another post was opened: that one stays shown.
  const onDeleted = (id: string) => {
    if (selected.value === id) {
      selected.value = null;
      detail.reset();
    }
    posts.value = (posts.value ?? []).filter((p) => postId(p) !== id);
  };

  const f = filter.value;
  const list = posts.value;
  const post = saved.value ?? detail.value.value;
  const shown = post && postId(post) === selected.value ? post : null;
  const editor = signedIn ? editing.value : null;

  const areas = (
    <Segmented
      label="커뮤니티"
      class="community-area"
      options={AREAS}
      value={area.value}
      onValue={(v) => v !== area.value && void guardUnsaved(() => void (area.value = v), work)}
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
              <Button onClick={write}>글쓰기</Button>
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
                  const on = id === selected.value;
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
                key={editor.post ? postId(editor.post) : "new"}
                post={editor.post}
                board={f.board}
                onSaved={onSaved}
                onCancel={() => (editing.value = null)}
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
                    onEdit={() => void guardUnsaved(() => void (editing.value = { post: shown }), work)}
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
