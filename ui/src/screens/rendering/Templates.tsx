// Prompt templates: prompts kept under a name with a description, tags and a
// picture, put to use in the render prompt and counted each time.
import { useSignal } from "@preact/signals";
import { useRef } from "preact/hooks";
import { Button, confirm, copyText, Dialog, ErrorLine, Image, List, RefusalLine, type Rule, StatusLine, TextField, UnsavedMark, useForm, when } from "../../components";
import { forgetChanges, readCommand, runChange, useChange, useChangesOnTheirWay, useCoreQuery, useRefusals } from "../../ipc/query";
import { useSelection } from "../../state/selection";
import { readDataUrl } from "./files";
import { CommandLines, reading } from "./lines";
import { sessionWork } from "./session";
import { short, templateTags, type PromptTemplate } from "./types";

const LIST_LIMIT = 500;
const TEMPLATES = ["rendering", "templates"] as const;
/** A template's save (a new one's is "new"), use and delete: each template its own item. */
const templateKey = (kind: "save" | "use" | "delete", id?: string) => ["rendering", "template", kind, ...(id ? [id] : [])] as const;
const MAX_TAGS = 12;

/** Length after the blanks at both ends go, as the core counts it. */
const trimmedLength = (n: number, message: string): Rule => (v) => {
  const chars = [...v.trim()].length;
  return chars >= 1 && chars <= n ? null : message;
};

/** Tags typed as one line, split at commas; blanks dropped, at most twelve. */
export function splitTags(text: string): string[] {
  return text
    .split(",")
    .map((t) => t.trim())
    .filter(Boolean)
    .slice(0, MAX_TAGS);
}

interface Editing {
  /** Absent for a new template. */
  id?: string;
  /** The picture to keep or send: the stored one, a picked one, or none. */
  thumbnail: string | null;
  /** The fields and picture as opened, to tell whether anything changed. */
  opened: string;
}

/** `session`: the session shown, whose prompt a template put to use fills. */
export function TemplatesPanel({ hidden, session }: { hidden?: boolean; session: string | null }) {
  const editing = useSignal<Editing | null>(null);
  // The editor the user opened: a new showing each time, so what was begun in
  // one (a picture being read, a save) ends there or nowhere.
  const editor = useSelection<true>();
  const notice = useSignal("");
  const pickError = useSignal("");
  const picker = useRef<HTMLInputElement>(null);
  const form = useForm({
    name: { rules: [trimmedLength(120, "템플릿 이름은 1~120자여야 합니다")] },
    prompt: { rules: [trimmedLength(4000, "프롬프트가 비었거나 너무 깁니다 (4000자 제한)")] },
    description: {},
    tags: {},
  });
  // Each action its own change: one running never turns another away.
  const listing = useCoreQuery({ queryKey: TEMPLATES, queryFn: readCommand<PromptTemplate[]>("prompt_templates_list", { limit: LIST_LIMIT }) });
  const saving = useChange({
    item: templateKey("save", editing.value?.id ?? "new"),
    // The editor shows its refusal.
    keepRefusal: false,
    run: (args: Record<string, unknown>, core) => core.invoke<PromptTemplate>("prompt_template_save", args),
    invalidates: () => [TEMPLATES],
  });
  // The count of uses is read again after, without holding up the prompt.
  const useTemplate = (t: PromptTemplate) =>
    runChange(
      { item: templateKey("use", t.id), run: (_: void, core) => core.invoke("prompt_template_use", { id: t.id }), invalidates: () => [TEMPLATES] },
      undefined,
    );
  const deleteTemplate = (t: PromptTemplate) =>
    runChange(
      { item: templateKey("delete", t.id), run: (_: void, core) => core.invoke("prompt_template_delete", { id: t.id }), invalidates: () => [TEMPLATES] },
      undefined,
    );
  const using = useChangesOnTheirWay(templateKey("use"));
  const deleting = useChangesOnTheirWay(templateKey("delete"));
  const refused = [...useRefusals(templateKey("use")), ...useRefusals(templateKey("delete"))];

  const snapshot = (thumbnail: string | null) => JSON.stringify([form.values(), thumbnail]);
  const open = (t?: PromptTemplate) => {
    form.reset();
    if (t) {
      form.fields.name.value.value = t.name;
      form.fields.prompt.value.value = t.prompt;
      form.fields.description.value.value = t.description;
      form.fields.tags.value.value = templateTags(t).join(", ");
    }
    pickError.value = "";
    // A new editor starts without the refusal of one closed before.
    forgetChanges(templateKey("save", t?.id ?? "new"));
    const thumbnail = t?.thumbnailUrl ?? null;
    editing.value = { id: t?.id, thumbnail, opened: snapshot(thumbnail) };
    editor.chooseAnew(true);
  };
  const close = () => {
    editing.value = null;
    editor.choose(null);
  };

  const onPick = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file || !editing.value) return;
    const at = editor.now();
    let url: string;
    try {
      url = await readDataUrl(file);
    } catch (err) {
      editor.follow(at, () => (pickError.value = String(err)));
      return;
    }
    editor.follow(at, () => {
      if (editing.value) editing.value = { ...editing.value, thumbnail: url };
      pickError.value = "";
    });
  };

  const onSave = async (e: Event) => {
    e.preventDefault();
    const target = editing.value;
    if (!target || !form.validate()) return;
    const v = form.values();
    const args: Record<string, unknown> = { name: v.name, prompt: v.prompt, description: v.description, tags: splitTags(v.tags) };
    if (target.id) args.id = target.id;
    if (target.thumbnail) args.thumbnailDataUrl = target.thumbnail;
    notice.value = "";
    const at = editor.now();
    let saved: PromptTemplate;
    try {
      saved = await saving.mutateAsync(args);
    } catch {
      return;
    }
    editor.follow(at, close);
    notice.value = `"${short(saved.name)}" 템플릿을 저장했습니다.`;
  };

  const onUse = async (t: PromptTemplate) => {
    notice.value = "";
    // The prompt of the session shown at the press, whichever is shown when it is answered.
    const prompt = session === null ? null : sessionWork().of(session).prompt;
    const before = prompt?.value;
    try {
      await useTemplate(t);
    } catch {
      return;
    }
    // A prompt typed meanwhile stays; the template's is on the clipboard.
    if (prompt && prompt.value === before) prompt.value = t.prompt;
    let copied = true;
    try {
      await copyText(t.prompt);
    } catch {
      copied = false;
    }
    notice.value = copied
      ? `"${short(t.name)}" 템플릿을 사용합니다. 프롬프트를 클립보드에 복사했습니다.`
      : `"${short(t.name)}" 템플릿을 사용합니다.`;
  };

  const onDelete = async (t: PromptTemplate) => {
    const yes = await confirm({ title: "템플릿 삭제", message: `"${short(t.name)}" 템플릿을 삭제할까요?`, confirmLabel: "삭제", danger: true });
    if (!yes) return;
    notice.value = "";
    try {
      await deleteTemplate(t);
    } catch {
      return;
    }
    notice.value = `"${short(t.name)}" 템플릿을 삭제했습니다.`;
  };

  const items = listing.data ?? null;
  const target = editing.value;
  return (
    <section class="stack template-panel" aria-label="프롬프트 템플릿" hidden={hidden}>
      <div class="row panel-head">
        <h2 class="grow">프롬프트 템플릿{items ? ` ${items.length}개` : ""}</h2>
        <Button onClick={() => open()}>새 템플릿</Button>
      </div>
      <CommandLines of={[[reading(listing), "템플릿 목록을 읽는 중…"]]} />
      {using.length ? <StatusLine text="템플릿을 적용하는 중…" /> : null}
      {deleting.length ? <StatusLine text="템플릿을 삭제하는 중…" /> : null}
      {refused.map((r) => (
        <RefusalLine key={r.id} refusal={r} item={items?.find((t) => t.id === r.key[r.key.length - 1])?.name} />
      ))}
      {notice.value ? <StatusLine text={notice.value} /> : null}
      {items === null ? null : !items.length ? (
        <p class="meta">저장한 템플릿이 없습니다. "새 템플릿"으로 자주 쓰는 프롬프트를 저장해 두세요.</p>
      ) : (
        <List
          items={items}
          keyOf={(t) => t.id}
          label="템플릿 목록"
          empty=""
          card={260}
          rowClass={() => "template-card"}
          rowLabel={(t) => t.name}
          render={(t) => (
            <>
              <Image src={t.thumbnailUrl} alt={`${t.name} 썸네일`} class="template-thumb" fallback={<span class="meta">썸네일 없음</span>} />
              <div class="template-text">
                <strong class="template-name">{t.name}</strong>
                {t.description ? <p class="meta template-description">{t.description}</p> : null}
                <p class="template-prompt">{t.prompt}</p>
                {templateTags(t).length ? (
                  <ul class="template-tags" aria-label="태그">
                    {templateTags(t).map((tag, i) => (
                      <li key={i} class="template-tag">
                        {tag}
                      </li>
                    ))}
                  </ul>
                ) : null}
                <p class="meta">{`${t.usageCount}회 사용 · ${when(t.updatedAt)}`}</p>
              </div>
              <div class="row render-actions">
                <Button small onClick={() => onUse(t)} busy={using.some((u) => u.key.includes(t.id))}>
                  사용
                </Button>
                <Button small variant="secondary" onClick={() => open(t)}>
                  편집
                </Button>
                <Button small variant="danger" onClick={() => onDelete(t)} busy={deleting.some((d) => d.key.includes(t.id))}>
                  삭제
                </Button>
              </div>
            </>
          )}
        />
      )}
      {target ? (
        <Dialog
          title={target.id ? "템플릿 편집" : "새 템플릿"}
          onClose={close}
          keepOpen={saving.isPending}
          actions={
            <>
              <Button variant="secondary" onClick={close} disabled={saving.isPending}>
                취소
              </Button>
              <Button type="submit" form="template-save" busy={saving.isPending}>
                저장
              </Button>
            </>
          }
        >
          <form id="template-save" class="stack" onSubmit={onSave} noValidate>
            <UnsavedMark dirty={() => !!editing.value && snapshot(editing.value.thumbnail) !== editing.value.opened} />
            <TextField label="이름" maxLength={160} {...form.bind("name")} />
            <TextField label="프롬프트" multiline rows={4} {...form.bind("prompt")} />
            <TextField label="설명" multiline rows={2} hint="2000자까지 저장됩니다" {...form.bind("description")} />
            <TextField label="태그" placeholder="예: 외관, 야경" hint="쉼표로 나눕니다 (최대 12개, 각 40자)" {...form.bind("tags")} />
            <div class="field">
              <span class="field-label">썸네일</span>
              <div class="row template-thumb-edit">
                <Image src={target.thumbnail} alt="썸네일 미리보기" class="template-thumb is-small" fallback={<span class="meta">없음</span>} />
                <input ref={picker} type="file" accept="image/*" hidden onChange={onPick} />
                <Button small variant="secondary" onClick={() => picker.current?.click()}>
                  그림 고르기
                </Button>
                {target.thumbnail ? (
                  <Button small variant="secondary" onClick={() => (editing.value = { ...target, thumbnail: null })}>
                    썸네일 빼기
                  </Button>
                ) : null}
              </div>
              <ErrorLine text={pickError.value} />
            </div>
            <ErrorLine failure={saving} />
          </form>
        </Dialog>
      ) : null}
    </section>
  );
}
