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
  EmptyState,
  ErrorLine,
  Image,
  Segmented,
  SelectField,
  StatusLine,
  TextField,
  UnsavedArea,
  copyText,
  guardUnsaved,
  readDataUrl,
  useUnsaved,
  useUnsavedArea,
} from "../../components";
import { invoke } from "../../ipc";
import { ownedCommand, useCommand, type Command } from "../../ipc/command";
import { perOwner } from "../../state/owners";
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
} from "./prompt-data";
import { PromptImage } from "./prompt-image";
import { SearchBox, SignInToComment, TranslateBar, useOnAnswer } from "./shared";
import { LOCALES, asRecord, asText, commentBody, commentId, readComments, when, type Comment } from "./types";

interface Filter {
  category: string;
  sort: string;
  search: string;
}

function listArgs(f: Filter, offset: number): Record<string, unknown> {
  const args: Record<string, unknown> = { category: f.category, sort: f.sort, limit: PROMPT_PAGE, offset };
  if (f.search.trim()) args.search = f.search;
  return args;
}

type Translation = { locale: string; title: string; description: string; content: string };

// A translation belongs to its prompt: opened again, the prompt shows it still
// on its way or done, and it is never asked for twice at once.
const translation = ownedCommand(
  (id: string, locale: string) =>
    invoke("community_prompt_translate", { promptId: id, locale }).then(
      (reply): Translation => ({ locale, ...readPromptTranslation(reply) }),
    ),
  { exclusive: true },
);
const translated = perOwner<Signal<Translation | null>>(() => signal(null));
// A comment on its way belongs to its prompt: it goes on when the prompt is
// left, "댓글 작성" stays off there until its answer, and a failure shows
// there when the prompt is opened again.
const commentSends = ownedCommand(
  (id: string, content: string) => invoke("community_prompt_comment_create", { promptId: id, content }),
  { exclusive: true },
);

function PromptComments({ id, signedIn }: { id: string; signedIn: boolean }) {
  const items = useSignal<Comment[] | null>(null);
  const draft = useSignal("");
  const list = useCommand(() => invoke("community_prompt_comments_list", { promptId: id }));
  const write = commentSends.of(id);
  useUnsaved(() => draft.value.trim() !== "");
  const load = async () => {
    const reply = await list.run();
    if (reply !== undefined) items.value = readComments(reply).items;
  };
  useEffect(() => void load(), [id]);
  useOnAnswer(write, () => void load());
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const content = draft.value;
    if (!content.trim() || write.running.value) return;
    if ((await write.run(content)) === undefined) return;
    // Only what was sent goes: the field may hold newer text by now.
    if (draft.value === content) draft.value = "";
  };
  const all = items.value ?? [];
  return (
    <section class="comment-thread" aria-label="댓글">
      <h3 class="section-title">댓글</h3>
      {list.running.value && items.value === null ? <StatusLine text="댓글을 불러오는 중…" /> : null}
      <ErrorLine of={list} />
      {items.value !== null && !all.length ? <p class="meta">아직 댓글이 없습니다.</p> : null}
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
            <Button type="submit" busy={write.running.value} disabled={!draft.value.trim()}>
              댓글 작성
            </Button>
          </div>
        </form>
      ) : (
        <SignInToComment />
      )}
      <ErrorLine of={write} />
    </section>
  );
}

// Keyed by the prompt id: another prompt starts with its own comments and translation.
export function PromptView({ prompt, signedIn }: { prompt: Prompt; signedIn: boolean }) {
  const id = promptId(prompt);
  const copied = useSignal("");
  const translate = translation.of(id);
  const shown = translated.of(id);
  const onCopy = async () => {
    try {
      await copyText(promptText(prompt));
      copied.value = "프롬프트를 복사했습니다.";
    } catch (e) {
      copied.value = String(e);
    }
  };
  const onTranslate = async (locale: string) => {
    const t = await translate.run(locale);
    if (t !== undefined) shown.value = t;
  };
  const t = shown.value;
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
      <TranslateBar
        current={t?.locale ?? null}
        signedIn={signedIn}
        busy={translate.running.value}
        onPick={(locale) => void onTranslate(locale)}
        onOriginal={() => (shown.value = null)}
      />
      {translate.running.value ? <StatusLine text="번역하는 중…" /> : null}
      <ErrorLine of={translate} />
      {t ? (
        <section class="post-translation" aria-label="번역문">
          <p class="meta">{LOCALES.find(([k]) => k === t.locale)?.[1]} 번역</p>
          {t.title ? <h3 class="post-title">{t.title}</h3> : null}
          {t.description ? <div class="post-body">{t.description}</div> : null}
          {t.content ? <pre class="prompt-text">{t.content}</pre> : null}
        </section>
      ) : null}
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

export type ShareCommand = Command<[Record<string, unknown>], unknown>;

export function ShareForm({
  category,
  share,
  onSubmit,
  onCancel,
}: {
  category: string;
  /** The screen's command, whose answer the gallery follows up. */
  share: ShareCommand;
  onSubmit: (args: Record<string, unknown>) => void;
  onCancel: () => void;
}) {
  const start = useMemo<Draft>(
    () => ({ title: "", description: "", content: "", category, subcategory: "", tags: "", sourceLanguage: "", picture: null }),
    [],
  );
  const draft = useSignal<Draft>(start);
  // The picked picture until it is read: the prompt goes only with it.
  const reading = useCommand((file: File) => readDataUrl(file));
  useUnsaved(() => reading.running.value || (Object.keys(start) as (keyof Draft)[]).some((k) => draft.value[k] !== start[k]));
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
    const picture = await reading.run(file);
    if (picture !== undefined) set({ picture });
  };
  const send = (e: Event) => {
    e.preventDefault();
    // A refused check keeps everything that was typed.
    if (!share.running.value && !reading.running.value) onSubmit(argsOf(draft.value));
  };
  const d = draft.value;
  return (
    <form class="post-editor prompt-share" aria-label="프롬프트 공유" onSubmit={send}>
      <h2 class="post-title">프롬프트 공유</h2>
      <fieldset class="editor-form" disabled={share.running.value}>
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
            <Button small variant="secondary" onClick={() => picker.current?.click()}>
              그림 고르기
            </Button>
            {d.picture ? (
              <Button small variant="secondary" onClick={() => set({ picture: null })}>
                썸네일 빼기
              </Button>
            ) : null}
          </div>
          {reading.running.value ? <StatusLine text="그림을 읽는 중…" /> : <ErrorLine of={reading} />}
        </div>
        <ErrorLine of={share} />
        <div class="row">
          <Button type="submit" busy={share.running.value} disabled={reading.running.value}>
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

export function PromptCard({ prompt, selected, onOpen }: { prompt: Prompt; selected: boolean; onOpen: () => void }) {
  return (
    <li class={`prompt-card${selected ? " is-selected" : ""}`} aria-current={selected ? "true" : undefined}>
      <button type="button" class="prompt-card-button" onClick={onOpen}>
        {promptImage(prompt) ? (
          <PromptImage url={promptImage(prompt)} alt={promptTitle(prompt)} class="prompt-thumb" />
        ) : (
          <span class="prompt-thumb image-fallback" aria-hidden="true" />
        )}
        <span class="list-title">{promptTitle(prompt)}</span>
        <span class="meta">{[promptAuthor(prompt), categoryLabel(prompt.category)].filter(Boolean).join(" · ")}</span>
        <span class="prompt-card-text">{promptText(prompt)}</span>
        {promptCounts(prompt) ? <span class="meta">{promptCounts(prompt)}</span> : null}
      </button>
    </li>
  );
}

export function PromptGallery({ signedIn, share }: { signedIn: boolean; share: ShareCommand }) {
  const filter = useSignal<Filter>({ category: "rendering", sort: "latest", search: "" });
  const searchText = useSignal("");
  const prompts = useSignal<Prompt[] | null>(null);
  const more = useSignal(false);
  const fetched = useSignal(0);
  // The first page on screen came from the cache and the fetch failed.
  const offline = useSignal(false);
  const selected = useSignal<Prompt | null>(null);
  const sharing = useSignal(false);
  const shared = useSignal("");
  const generation = useRef(0);
  // From the stored page to the fetched one.
  const loading = useSignal(false);
  const list = useCommand((f: Filter, offset: number) => invoke("community_prompts_list", listArgs(f, offset)));
  // The share form or the open prompt's comment, left by opening another.
  const work = useUnsavedArea();
  // Leaving what is shown asks about what is typed; while a prompt is being
  // shared it does nothing, as its form stays.
  const leave = (go: () => void) => {
    if (!share.running.peek()) void guardUnsaved(go, work);
  };

  const show = (reply: unknown, offset: number) => {
    const page = readPromptPage(reply, offset);
    prompts.value = offset === 0 ? page.items : [...(prompts.value ?? []), ...page.items];
    more.value = page.more;
    fetched.value = offset + page.count;
  };
  const load = async (f: Filter, offset: number) => {
    const mine = ++generation.current;
    loading.value = true;
    try {
      await loadPage(mine, f, offset);
    } finally {
      if (mine === generation.current) loading.value = false;
    }
  };
  const loadPage = async (mine: number, f: Filter, offset: number) => {
    let cached = false;
    if (offset === 0) {
      offline.value = false;
      try {
        const stored = await invoke("community_prompts_list", { ...listArgs(f, 0), cachedOnly: true });
        if (mine !== generation.current) return;
        if (stored !== null && stored !== undefined) {
          show(stored, 0);
          cached = true;
        }
      } catch {
        // No stored page to show: the fetch decides.
      }
    }
    const reply = await list.run(f, offset);
    if (mine !== generation.current) return;
    if (reply === undefined) {
      // A failed first page: the stored one stays, or nothing of another choice.
      if (cached) offline.value = true;
      else if (offset === 0) prompts.value = null;
      return;
    }
    show(reply, offset);
  };
  const change = (patch: Partial<Filter>) => {
    filter.value = { ...filter.value, ...patch };
    void load(filter.value, 0);
  };
  useEffect(() => void load(filter.value, 0), []);
  useEffect(() => {
    if (!signedIn) sharing.value = false;
  }, [signedIn]);

  const submit = async (args: Record<string, unknown>) => {
    const reply = await share.run(args);
    if (reply === undefined) return;
    void load(filter.value, 0);
    // The form it closes is still the one shown, unless a sign-out took it.
    if (!sharing.value) return;
    sharing.value = false;
    const record = asRecord(reply);
    selected.value = record && promptId(record) ? record : null;
    shared.value = "프롬프트를 공유했습니다.";
  };

  const f = filter.value;
  const items = prompts.value;
  const current = selected.value;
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
          <Button
            onClick={() => {
              if (sharing.value) return;
              leave(() => {
                share.reset();
                shared.value = "";
                sharing.value = true;
              });
            }}
          >
            프롬프트 공유
          </Button>
        ) : null}
      </div>
      {loading.value ? <StatusLine text="프롬프트를 불러오는 중…" /> : null}
      {offline.value ? <p class="notice-line">{OFFLINE_NOTICE}</p> : <ErrorLine of={list} />}
      <div class="community-columns">
        <div class="prompt-list">
          {items === null ? null : items.length === 0 ? (
            <EmptyState text={f.search.trim() ? "검색 결과가 없습니다." : "공유된 프롬프트가 없습니다."} />
          ) : (
            <ul class="prompt-grid" aria-label="프롬프트 목록">
              {items.map((p, i) => (
                <PromptCard
                  key={promptId(p) || String(i)}
                  prompt={p}
                  selected={current !== null && promptId(current) === promptId(p) && !sharing.value}
                  onOpen={() => {
                    const go = () => {
                      sharing.value = false;
                      shared.value = "";
                      selected.value = p;
                    };
                    // The prompt shown now, clicked again, keeps its view and what is typed there.
                    if (!sharing.value && current !== null && promptId(current) === promptId(p)) go();
                    else leave(go);
                  }}
                />
              ))}
            </ul>
          )}
          {items && more.value && !offline.value ? (
            <Button variant="secondary" class="feed-more" busy={loading.value} onClick={() => void load(f, fetched.value)}>
              더 보기
            </Button>
          ) : null}
        </div>
        <div class="community-post">
          <UnsavedArea area={work}>
            {signedIn && sharing.value ? (
              <ShareForm category={f.category} share={share} onSubmit={(args) => void submit(args)} onCancel={() => (sharing.value = false)} />
            ) : (
              <>
                {shared.value ? <StatusLine text={shared.value} /> : null}
                {current ? (
                  <PromptView key={promptId(current)} prompt={current} signedIn={signedIn} />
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
