// The shared-prompt gallery: categories, sorting, search and paging; the
// first page of each choice comes at once from the machine's cache and then
// from the back end, and stays shown without network. A prompt opens with its
// picture, text, copy, translation and comments; signed-in users share
// prompts. A prompt being shared keeps its form until the answer, which
// lands there.
import { signal, useSignal, type Signal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import {
  Button,
  EMPTY_REFUSAL,
  EmptyState,
  ErrorLine,
  Image,
  List,
  ListTitle,
  Segmented,
  SelectField,
  StatusLine,
  TextField,
  UnsavedArea,
  copyText,
  guardUnsaved,
  readDataUrl,
  rowText,
  useUnsaved,
  useUnsavedArea,
} from "../../components";
import { errorText } from "../../ipc";
import {
  accountStore,
  forgetChanges,
  invalidate,
  isChanging,
  queryClient,
  reading,
  runChange,
  useChange,
  useCoreInfiniteQuery,
  useCoreQuery,
  useLastChange,
  type Core,
} from "../../ipc/query";
import { auth } from "../../state/auth";
import { useSelection } from "../../state/selection";
import { perOwner } from "../../state/owners";
import { changeKeys, communityKeys } from "./cache";
import {
  OFFLINE_NOTICE,
  PROMPT_CATEGORIES,
  PROMPT_PAGE,
  PROMPT_SORTS,
  SOURCE_LANGUAGES,
  categoryLabel,
  promptAuthor,
  promptCounts,
  promptId,
  promptImage,
  promptTags,
  promptText,
  promptTitle,
  readPromptPage,
  readPromptTranslation,
  splitPromptTags,
  type Prompt,
  type PromptPage,
} from "./prompt-data";
import { PromptImage } from "./prompt-image";
import { SearchBox, SignInToComment, TranslationPanel } from "./shared";
import { asRecord, asText, commentBody, commentId, eachOnce, readComments, when } from "./types";

interface Filter {
  category: string;
  sort: string;
  search: string;
}

/** What a gallery reading asks for, paging aside: also its key. */
function listQuery(f: Filter): Record<string, unknown> {
  const args: Record<string, unknown> = { category: f.category, sort: f.sort };
  if (f.search.trim()) args.search = f.search;
  return args;
}

type PageAt = PromptPage & { offset: number };

type Translation = { locale: string; title: string; description: string; content: string };

// A translation belongs to its prompt: opened again, the prompt shows it still
// on its way or done, and it is never asked for twice at once. The one shown
// is kept per prompt, and is its account's.
const translated = accountStore(() => perOwner<Signal<Translation | null>>(() => signal(null)));

function PromptComments({ id, signedIn }: { id: string; signedIn: boolean }) {
  const draft = useSignal("");
  const list = useCoreQuery({
    queryKey: communityKeys.promptComments(id),
    queryFn: reading<ReturnType<typeof readComments>["items"]>(async (core) =>
      readComments(await core.invoke("community_prompt_comments_list", { promptId: id })).items,
    ),
  });
  // A comment on its way belongs to its prompt: it goes on when the prompt is
  // left, "댓글 작성" stays off there until its answer, and a failure shows
  // there when the prompt is opened again.
  const write = useLastChange(changeKeys.promptComment(id));
  useUnsaved(() => draft.value.trim() !== "");
  // Signed out, nobody can send it: it goes, as the sign-out question said.
  useEffect(() => {
    if (!signedIn) draft.value = "";
  }, [signedIn]);
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const content = draft.value;
    if (!content.trim()) return;
    try {
      // One at a time: a press while one is on its way sends nothing.
      await runChange(
        {
          item: changeKeys.promptComment(id),
          run: (_: void, core) => core.invoke("community_prompt_comment_create", { promptId: id, content }),
          invalidates: () => [communityKeys.promptComments(id), communityKeys.prompts],
        },
        undefined,
      );
    } catch {
      return;
    }
    // Only what was sent goes: the field may hold newer text by now.
    if (draft.value === content) draft.value = "";
  };
  const all = list.data ?? [];
  return (
    <section class="comment-thread" aria-label="댓글">
      <h3 class="section-title">댓글</h3>
      {list.isFetching && !list.data ? <StatusLine text="댓글을 불러오는 중…" /> : null}
      <ErrorLine failure={list} />
      {list.data && !all.length ? <p class="meta">아직 댓글이 없습니다.</p> : null}
      {all.length ? (
        <ul class="comments">
          {all.map((c) => (
            <li class="comment" key={commentId(c) || commentBody(c)}>
              <p class="meta">{[promptAuthor(c), when(c.createdAt)].filter(Boolean).join(" · ")}</p>
              <div class="post-body">{commentBody(c)}</div>
            </li>
          ))}
        </ul>
      ) : null}
      {signedIn ? (
        <form class="stack comment-form" aria-label="댓글 쓰기" onSubmit={(e) => void onSubmit(e)}>
          <TextField label="댓글" multiline rows={3} maxLength={5000} value={draft.value} onValue={(v) => (draft.value = v)} />
          <div class="row">
            <Button type="submit" busy={write.isPending} disabled={!draft.value.trim()}>
              댓글 작성
            </Button>
          </div>
        </form>
      ) : (
        <SignInToComment />
      )}
      <ErrorLine failure={write} />
    </section>
  );
}

// Keyed by the prompt id: another prompt starts with its own comments and translation.
export function PromptView({ prompt, signedIn }: { prompt: Prompt; signedIn: boolean }) {
  const id = promptId(prompt);
  const copied = useSignal("");
  const onCopy = async () => {
    try {
      await copyText(promptText(prompt));
      copied.value = "프롬프트를 복사했습니다.";
    } catch (e) {
      copied.value = String(e);
    }
  };
  const translate = (core: Core, locale: string) =>
    core.invoke("community_prompt_translate", { promptId: id, locale }).then(
      (reply): Translation => ({ locale, ...readPromptTranslation(reply) }),
    );
  const tags = promptTags(prompt);
  const description = asText(prompt.description);
  return (
    <article class="post-view prompt-view" aria-label="프롬프트">
      <h2 class="post-title">{promptTitle(prompt)}</h2>
      <p class="meta">
        {[
          promptAuthor(prompt),
          categoryLabel(prompt.category),
          asText(prompt.subcategory),
          when(prompt.createdAt),
          promptCounts(prompt),
        ]
          .filter(Boolean)
          .join(" · ")}
      </p>
      {tags.length ? (
        <ul class="chips tag-chips" aria-label="태그">
          {tags.map((tag) => (
            <li key={tag} class="chip">
              {tag}
            </li>
          ))}
        </ul>
      ) : null}
      {promptImage(prompt) ? <PromptImage url={promptImage(prompt)} alt={promptTitle(prompt)} class="prompt-image" /> : null}
      {description ? <div class="post-body">{description}</div> : null}
      <section class="prompt-text-box" aria-label="프롬프트 내용">
        <pre class="prompt-text">{promptText(prompt)}</pre>
        <div class="row wrap">
          <Button small variant="secondary" disabled={!promptText(prompt)} onClick={() => void onCopy()}>
            복사
          </Button>
          {copied.value ? <span class="meta">{copied.value}</span> : null}
        </div>
      </section>
      <TranslationPanel changeKey={changeKeys.translatePrompt(id)} shown={translated().of(id)} signedIn={signedIn} ask={translate}>
        {(t) => (
          <>
            {t.description ? <div class="post-body">{t.description}</div> : null}
            {t.content ? <pre class="prompt-text">{t.content}</pre> : null}
          </>
        )}
      </TranslationPanel>
      <PromptComments id={id} signedIn={signedIn} />
    </article>
  );
}

interface Draft {
  title: string;
  description: string;
  content: string;
  category: string;
  subcategory: string;
  tags: string;
  sourceLanguage: string;
  picture: string | null;
}

export function ShareForm({
  category,
  sending,
  failure,
  onSubmit,
  onCancel,
}: {
  category: string;
  /** Whether the gallery's share of this form is on its way (the gallery follows up its answer). */
  sending: boolean;
  /** The share's refusal, shown beside the form. */
  failure: { isError: boolean; error: string | null };
  onSubmit: (args: Record<string, unknown>) => void;
  onCancel: () => void;
}) {
  const start = useMemo<Draft>(
    () => ({ title: "", description: "", content: "", category, subcategory: "", tags: "", sourceLanguage: "", picture: null }),
    [],
  );
  const draft = useSignal<Draft>(start);
  // The picked picture until it is read (one at a time): the prompt goes only with it.
  const reading = useSignal<{ busy: boolean; error: string }>({ busy: false, error: "" });
  useUnsaved(() => reading.value.busy || (Object.keys(start) as (keyof Draft)[]).some((k) => draft.value[k] !== start[k]));
  const picker = useRef<HTMLInputElement>(null);
  const argsOf = (d: Draft) => {
    const args: Record<string, unknown> = {
      title: d.title,
      description: d.description,
      content: d.content,
      category: d.category,
    };
    if (d.sourceLanguage) args.sourceLanguage = d.sourceLanguage;
    if (d.subcategory.trim()) args.subcategory = d.subcategory;
    const tags = splitPromptTags(d.tags);
    if (tags.length) args.tags = tags;
    if (d.picture) args.imageDataUrl = d.picture;
    return args;
  };
  const set = (patch: Partial<Draft>) => (draft.value = { ...draft.value, ...patch });
  const onPick = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    reading.value = { busy: true, error: "" };
    try {
      set({ picture: await readDataUrl(file) });
      reading.value = { busy: false, error: "" };
    } catch (e) {
      reading.value = { busy: false, error: errorText(e) || EMPTY_REFUSAL };
    }
  };
  const send = (e: Event) => {
    e.preventDefault();
    // A refused check keeps everything that was typed.
    if (!sending && !reading.value.busy) onSubmit(argsOf(draft.value));
  };
  const d = draft.value;
  return (
    <form class="post-editor prompt-share" aria-label="프롬프트 공유" onSubmit={send}>
      <h2 class="post-title">프롬프트 공유</h2>
      <fieldset class="editor-form" disabled={sending}>
        <TextField label="제목" maxLength={120} value={d.title} onValue={(v) => set({ title: v })} />
        <TextField
          label="설명"
          multiline
          rows={3}
          maxLength={2000}
          value={d.description}
          onValue={(v) => set({ description: v })}
        />
        <TextField
          label="프롬프트"
          multiline
          rows={6}
          maxLength={10000}
          value={d.content}
          onValue={(v) => set({ content: v })}
        />
        <div class="row wrap editor-choices">
          <SelectField
            label="카테고리"
            value={d.category}
            options={PROMPT_CATEGORIES.map(([value, label]) => ({ value, label }))}
            onValue={(v) => set({ category: v })}
          />
          <SelectField
            label="원문 언어"
            value={d.sourceLanguage}
            options={SOURCE_LANGUAGES}
            onValue={(v) => set({ sourceLanguage: v })}
          />
        </div>
        <TextField
          label="하위 카테고리"
          hint="영문, 숫자, _, - 40자까지 (선택)"
          maxLength={40}
          value={d.subcategory}
          onValue={(v) => set({ subcategory: v })}
        />
        <TextField
          label="태그"
          hint="쉼표로 나눠 10개까지"
          placeholder="야경, 외관, 조명"
          value={d.tags}
          onValue={(v) => set({ tags: v })}
        />
        <div class="field">
          <span class="field-label">썸네일</span>
          <div class="row template-thumb-edit">
            <Image src={d.picture} alt="썸네일 미리보기" class="template-thumb is-small" fallback={<span class="meta">없음</span>} />
            <input ref={picker} type="file" accept="image/*" hidden onChange={(e) => void onPick(e)} />
            <Button small variant="secondary" disabled={reading.value.busy} onClick={() => picker.current?.click()}>
              그림 고르기
            </Button>
            {d.picture ? (
              <Button small variant="secondary" onClick={() => set({ picture: null })}>
                썸네일 빼기
              </Button>
            ) : null}
          </div>
          {reading.value.busy ? <StatusLine text="그림을 읽는 중…" /> : <ErrorLine text={reading.value.error} />}
        </div>
        <ErrorLine failure={failure} />
        <div class="row">
          <Button type="submit" busy={sending} disabled={reading.value.busy}>
            공유
          </Button>
          <Button variant="secondary" onClick={onCancel}>
            취소
          </Button>
        </div>
      </fieldset>
    </form>
  );
}

// A card of the gallery: the list around it marks the one open.
export function PromptCard({
  prompt,
  disabled,
  onOpen,
}: {
  prompt: Prompt;
  disabled?: boolean;
  onOpen: () => void;
}) {
  return (
      <button type="button" class="prompt-card-button" disabled={disabled} onClick={onOpen}>
        {promptImage(prompt) ? (
          <PromptImage url={promptImage(prompt)} alt={promptTitle(prompt)} class="prompt-thumb" />
        ) : (
          <span class="prompt-thumb image-fallback" aria-hidden="true" />
        )}
        <ListTitle text={promptTitle(prompt)} />
        <span class="meta">{[rowText(promptAuthor(prompt)), categoryLabel(prompt.category)].filter(Boolean).join(" · ")}</span>
        <span class="prompt-card-text">{rowText(promptText(prompt))}</span>
        {promptCounts(prompt) ? <span class="meta">{promptCounts(prompt)}</span> : null}
      </button>
  );
}

const SHARE = "share";
const promptKey = (id: string) => `prompt:${id}`;

export function PromptGallery({ signedIn }: { signedIn: boolean }) {
  const filter = useSignal<Filter>({ category: "rendering", sort: "latest", search: "" });
  const searchText = useSignal("");
  // What the right column shows: the share form or a prompt; the prompt last
  // opened, and what was shown before the form (취소 goes back to it).
  const view = useSelection<string>();
  const opened = useSignal<Prompt | null>(null);
  const before = useSignal<string | null>(null);
  const shared = useSignal("");
  const share = useChange({
    // One shared prompt on its way at a time: its form stays until it answers, and shows its refusal.
    item: changeKeys.sharePrompt,
    keepRefusal: false,
    run: (args: Record<string, unknown>, core) => core.invoke("community_prompt_submit", args),
    invalidates: () => [communityKeys.prompts],
  });
  // The share form or the open prompt's comment, left by opening another.
  const work = useUnsavedArea();
  // Leaving what is shown asks about what is typed. While a prompt is being
  // shared its form stays: what would leave it is off, and says so.
  const leave = (go: () => void) => {
    if (!isChanging(changeKeys.sharePrompt)) void guardUnsaved(go, work);
  };

  const asked = listQuery(filter.value);
  const pageKey = communityKeys.promptPage(asked);
  // The machine's stored first page shows at once, until the back end answers.
  const stored = useCoreQuery({
    queryKey: communityKeys.storedPrompts(asked),
    queryFn: reading<unknown>((core) =>
      core.invoke("community_prompts_list", { ...asked, limit: PROMPT_PAGE, offset: 0, cachedOnly: true }).then(
        (reply) => reply ?? null,
        // No stored page to show: the fetch decides.
        () => null,
      ),
    ),
    enabled: queryClient.getQueryData(pageKey) === undefined,
    staleTime: Infinity,
  });
  const fetched = useCoreInfiniteQuery({
    queryKey: pageKey,
    queryFn: reading<PageAt, number>(async (core, { pageParam }) => {
      const reply = await core.invoke("community_prompts_list", { ...asked, limit: PROMPT_PAGE, offset: pageParam });
      return { ...readPromptPage(reply, pageParam), offset: pageParam };
    }),
    initialPageParam: 0,
    getNextPageParam: (last) => (last.more ? last.offset + last.count : undefined),
  });
  const storedPage = fetched.data || stored.data == null ? null : readPromptPage(stored.data, 0);
  // The list failed to be read with a page read before, or stored, on screen.
  const offline = fetched.isError && (fetched.data !== undefined || storedPage !== null);

  const change = (patch: Partial<Filter>) => {
    const next = { ...filter.value, ...patch };
    if (JSON.stringify(listQuery(next)) === JSON.stringify(asked)) void invalidate(pageKey);
    filter.value = next;
  };
  // Signing out, or another account signing in, closes the share form with what was typed there.
  const who = signedIn ? (auth.value?.id ?? "") : null;
  const whoBefore = useRef(who);
  useEffect(() => {
    if (whoBefore.current === who) return;
    whoBefore.current = who;
    if (view.is(SHARE)) view.choose(before.value);
  }, [who]);

  const openShare = () => {
    if (view.is(SHARE)) return;
    leave(() => {
      // A new form starts without the refusal of one left before.
      forgetChanges(changeKeys.sharePrompt);
      shared.value = "";
      before.value = view.now().key;
      view.choose(SHARE);
    });
  };
  const open = (p: Prompt) => {
    const go = () => {
      shared.value = "";
      opened.value = p;
      view.choose(promptKey(promptId(p)));
    };
    // The prompt shown now, clicked again, keeps its view and what is typed there.
    if (view.is(promptKey(promptId(p)))) go();
    else leave(go);
  };
  const submit = async (args: Record<string, unknown>) => {
    // The form it closes is still the one shown, unless a sign-out took it.
    const at = view.now();
    let reply: unknown;
    try {
      reply = await share.mutateAsync(args);
    } catch {
      return;
    }
    const record = asRecord(reply);
    view.follow(at, () => {
      const id = record ? promptId(record) : "";
      opened.value = id ? record : null;
      view.choose(id ? promptKey(id) : null);
      shared.value = "프롬프트를 공유했습니다.";
    });
  };

  const f = filter.value;
  const items = fetched.data ? eachOnce(fetched.data.pages, promptId) : storedPage ? storedPage.items : null;
  const key = view.value.value;
  // The open prompt as the gallery last read it.
  const picked = opened.value && key === promptKey(promptId(opened.value)) ? opened.value : null;
  const current = picked ? (items?.find((p) => promptId(p) === promptId(picked)) ?? picked) : null;
  return (
    <div class="stack prompt-gallery">
      <div class="toolbar">
        <Segmented label="카테고리" options={PROMPT_CATEGORIES} value={f.category} onValue={(v) => change({ category: v })} />
        <SelectField label="정렬" value={f.sort} options={PROMPT_SORTS} onValue={(v) => change({ sort: v })} />
        <SearchBox
          id="prompt-search"
          label="프롬프트 검색"
          placeholder="제목이나 프롬프트"
          maxLength={200}
          value={searchText.value}
          onValue={(v) => (searchText.value = v)}
          onSubmit={() => change({ search: searchText.value })}
        />
        {signedIn ? (
          <Button disabled={share.isPending} onClick={openShare}>
            프롬프트 공유
          </Button>
        ) : null}
      </div>
      {share.isPending ? <StatusLine text="프롬프트 공유가 끝나야 다른 프롬프트를 열 수 있습니다." /> : null}
      {fetched.isFetching ? <StatusLine text="프롬프트를 불러오는 중…" /> : null}
      {offline ? <p class="notice-line">{OFFLINE_NOTICE}</p> : <ErrorLine failure={fetched} />}
      <div class="community-columns">
        <div class="prompt-list">
          {items === null ? null : items.length === 0 ? (
            <EmptyState text={f.search.trim() ? "검색 결과가 없습니다." : "공유된 프롬프트가 없습니다."} />
          ) : (
            <List
              items={items}
              keyOf={(p) => promptId(p) || promptTitle(p)}
              label="프롬프트 목록"
              empty=""
              class="prompt-grid"
              card={240}
              gap={8}
              rowClass={() => "prompt-card"}
              selected={items.map(promptId).find((id) => key === promptKey(id)) ?? null}
              render={(p) => <PromptCard prompt={p} disabled={share.isPending} onOpen={() => open(p)} />}
            />
          )}
          {fetched.data && fetched.hasNextPage ? (
            <Button variant="secondary" class="feed-more" busy={fetched.isFetching} onClick={() => void fetched.fetchNextPage()}>
              더 보기
            </Button>
          ) : null}
        </div>
        <div class="community-post">
          <UnsavedArea area={work}>
            {signedIn && key === SHARE ? (
              <ShareForm
                category={f.category}
                sending={share.isPending}
                failure={share}
                onSubmit={(args) => void submit(args)}
                onCancel={() => view.choose(before.value)}
              />
            ) : (
              <>
                {shared.value ? <StatusLine text={shared.value} /> : null}
                {current ? (
                  // Built anew for another account: nothing typed under it by the last one stays.
                  <PromptView key={`${who}:${promptId(current)}`} prompt={current} signedIn={signedIn} />
                ) : (
                  <p class="meta">프롬프트를 고르면 여기에서 볼 수 있습니다.</p>
                )}
              </>
            )}
          </UnsavedArea>
        </div>
      </div>
    </div>
  );
}
