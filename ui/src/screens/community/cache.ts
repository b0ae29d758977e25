// What the community screens read, keyed by what it is about, and how a
// change's answer lands in the cache. Only these screens show community data,
// so the keys live here.
import { invalidate, queryClient, type Core } from "../../ipc/query";
import { postId, type Post } from "./types";

export const communityKeys = {
  /** Every feed page read, of every board, tab, sort and search. */
  posts: ["community", "posts"] as const,
  feed: (filter: Record<string, unknown>) => ["community", "posts", filter] as const,
  /** Everything read of one post: the post and its comments. */
  post: (id: string) => ["community", "post", id] as const,
  postRecord: (id: string) => ["community", "post", id, "record"] as const,
  comments: (id: string) => ["community", "post", id, "comments"] as const,
  /** Every gallery page read from the back end. */
  prompts: ["community", "prompts"] as const,
  promptPage: (filter: Record<string, unknown>) => ["community", "prompts", filter] as const,
  /** The machine's stored first page of a gallery choice. */
  storedPrompts: (filter: Record<string, unknown>) => ["community", "stored-prompts", filter] as const,
  promptComments: (id: string) => ["community", "prompt", id, "comments"] as const,
  promptImage: (url: string) => ["community", "prompt-image", url] as const,
  profile: ["community", "profile"] as const,
  notices: ["community", "notifications"] as const,
};

// Changes whose answer outlives the panel that asked, shown by these keys
// wherever their owner is shown again.
export const changeKeys = {
  translatePost: (id: string) => ["community", "translate-post", id] as const,
  translatePrompt: (id: string) => ["community", "translate-prompt", id] as const,
  deletePost: (id: string) => ["community", "delete-post", id] as const,
  comment: (id: string) => ["community", "comment", id] as const,
  deleteComment: (id: string) => ["community", "delete-comment", id] as const,
  promptComment: (id: string) => ["community", "prompt-comment", id] as const,
  sharePrompt: ["community", "share-prompt"] as const,
  savePost: ["community", "save-post"] as const,
};

/** A post as a change answered it: it becomes the post's reading. */
export function putPost(core: Core, record: Post): Promise<void> {
  return core.put<Post>(communityKeys.postRecord(postId(record)), () => record);
}

type Feed = { pages: { items: Post[] }[]; pageParams: unknown[] };

/**
 * A deleted post leaves every feed: each is read again, and the post is
 * taken out of whatever the readings bring that predates the delete.
 */
export async function dropPost(core: Core, id: string): Promise<void> {
  await invalidate(communityKeys.posts);
  const feeds = queryClient.getQueryCache().findAll({ queryKey: communityKeys.posts });
  await Promise.all(
    feeds.map((q) =>
      core.put<Feed>(
        q.queryKey,
        (data) => (data ? { ...data, pages: data.pages.map((p) => ({ ...p, items: p.items.filter((x) => postId(x) !== id) })) } : data),
        { whole: true },
      ),
    ),
  );
}
