// The post editor: "글쓰기" for a new post and "수정" for one's own, filled
// from the post. Every check runs in the core; its Korean text shows beside
// the form and the fields keep what was typed.
import { useSignal } from "@preact/signals";
import { Button, ErrorLine, Segmented, SelectField, TextField } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import {
  ATTACHMENT_TYPES,
  CAD_CATEGORIES,
  MAX_TAGS,
  POST_BOARDS,
  SHARE_TYPES,
  draftArgs,
  draftFromPost,
  emptyDraft,
  previewTags,
  splitTags,
  type Draft,
  type DraftAttachment,
} from "./draft";
import { postId, type Post } from "./types";

type Props = {
  /** The post being edited; a new post when absent. */
  post?: Post | null;
  /** The board a new post starts on (the feed's, when it is one). */
  board?: string;
  /** The command's answer: the saved post, or null when an update returned none. */
  onSaved: (reply: unknown) => void;
  onCancel: () => void;
};

function typeLabel(type: string): string {
  return ATTACHMENT_TYPES.find((t) => t.value === type)?.label ?? type;
}

export function PostEditor({ post, board, onSaved, onCancel }: Props) {
  const editing = post ? postId(post) : "";
  const draft = useSignal<Draft>(post ? draftFromPost(post) : emptyDraft(board));
  const adding = useSignal<DraftAttachment>({ type: "file", url: "", label: "" });
  const save = useCommand((args: Record<string, unknown>) =>
    editing ? invoke("community_post_update", { postId: editing, ...args }) : invoke("community_post_create", args),
  );

  const d = draft.value;
  const set = (patch: Partial<Draft>) => (draft.value = { ...draft.value, ...patch });
  const setAttachment = (i: number, patch: Partial<DraftAttachment>) =>
    set({ attachments: draft.value.attachments.map((a, k) => (k === i ? { ...a, ...patch } : a)) });
  const onAdd = () => {
    const a = adding.value;
    if (!a.url.trim()) return;
    set({ attachments: [...draft.value.attachments, { type: a.type, url: a.url.trim(), label: a.label }] });
    adding.value = { type: a.type, url: "", label: "" };
  };
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const reply = await save.run(draftArgs(draft.value));
    if (reply !== undefined) onSaved(reply);
  };

  const tags = previewTags(d.tags);
  const typed = splitTags(d.tags).length;
  const title = editing ? "게시글 수정" : "글쓰기";

  return (
    <form class="post-editor" aria-label={title} onSubmit={(e) => void onSubmit(e)}>
      <h2 class="post-title">{title}</h2>
      <div class="row wrap editor-choices">
        <SelectField label="게시판" value={d.boardId} options={POST_BOARDS} onValue={(v) => set({ boardId: v })} />
        <SelectField
          label="CAD 분류"
          value={d.cadCategory}
          options={CAD_CATEGORIES}
          onValue={(v) => set({ cadCategory: v })}
        />
        <div class="field">
          <span class="field-label">공유 유형</span>
          <Segmented label="공유 유형" options={SHARE_TYPES} value={d.shareType} onValue={(v) => set({ shareType: v })} />
        </div>
      </div>
      <TextField label="제목" value={d.title} maxLength={120} onValue={(v) => set({ title: v })} />
      <TextField label="본문" multiline rows={8} maxLength={20000} value={d.body} onValue={(v) => set({ body: v })} />
      <TextField
        label="태그"
        value={d.tags}
        placeholder="#AutoCAD #렌더링"
        hint={`띄어쓰기나 쉼표로 나눕니다. 글자, 숫자, -, _ 만 남고 최대 ${MAX_TAGS}개까지 보냅니다.`}
        onValue={(v) => set({ tags: v })}
      />
      {tags.length ? (
        <ul class="chips tag-chips" aria-label="보낼 태그">
          {tags.map((t) => (
            <li key={t} class="chip">
              #{t}
            </li>
          ))}
        </ul>
      ) : null}
      {typed > tags.length && tags.length === MAX_TAGS ? (
        <p class="meta">{`태그는 ${MAX_TAGS}개까지만 보냅니다.`}</p>
      ) : null}
      <fieldset class="editor-links">
        <legend class="section-title">첨부</legend>
        <TextField label="이미지 주소" value={d.imageUrl} placeholder="https://" onValue={(v) => set({ imageUrl: v })} />
        <TextField label="파일 주소" value={d.fileUrl} placeholder="https://" onValue={(v) => set({ fileUrl: v })} />
        <TextField label="링크 주소" value={d.linkUrl} placeholder="https://" onValue={(v) => set({ linkUrl: v })} />
        {d.attachments.length ? (
          <ul class="editor-attachments" aria-label="첨부 목록">
            {d.attachments.map((a, i) => (
              <li key={`${i}:${a.type}:${a.url}`} class="editor-attachment">
                <span class="badge">{typeLabel(a.type)}</span>
                <div class="grow editor-attachment-main">
                  <TextField
                    label={`첨부 ${i + 1} 이름`}
                    value={a.label}
                    maxLength={120}
                    onValue={(v) => setAttachment(i, { label: v })}
                  />
                  <p class="meta editor-url">{a.url}</p>
                </div>
                <Button
                  small
                  variant="ghost"
                  class="text-danger"
                  aria-label={`첨부 ${i + 1} 빼기`}
                  onClick={() => set({ attachments: draft.value.attachments.filter((_, k) => k !== i) })}
                >
                  빼기
                </Button>
              </li>
            ))}
          </ul>
        ) : null}
        <div class="row wrap editor-add" role="group" aria-label="첨부 추가">
          <SelectField
            label="종류"
            value={adding.value.type}
            options={ATTACHMENT_TYPES}
            onValue={(v) => (adding.value = { ...adding.value, type: v })}
          />
          <div class="grow">
            <TextField
              label="첨부 주소"
              value={adding.value.url}
              placeholder="https://"
              onValue={(v) => (adding.value = { ...adding.value, url: v })}
            />
          </div>
          <TextField
            label="첨부 이름"
            value={adding.value.label}
            maxLength={120}
            onValue={(v) => (adding.value = { ...adding.value, label: v })}
          />
          <Button variant="secondary" disabled={!adding.value.url.trim()} onClick={onAdd}>
            첨부 추가
          </Button>
        </div>
      </fieldset>
      <ErrorLine of={save} />
      <div class="row">
        <Button type="submit" busy={save.running.value}>
          {editing ? "저장" : "등록"}
        </Button>
        <Button variant="secondary" onClick={onCancel}>
          취소
        </Button>
      </div>
    </form>
  );
}
