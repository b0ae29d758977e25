// The post editor: "글쓰기" for a new post and "수정" for one's own, filled
// from the post. Every check runs in the core; its Korean text shows beside
// the form and the fields keep what was typed. A post goes only with every
// file picked for it: "등록" is off while one uploads, and a failed upload
// stays listed with its error until it is taken out. While the post is on its
// way the form is held, so nothing typed meanwhile is closed away. A stored
// picture the page may not draw is said so and goes back as it came unless
// the user changes or removes it.
import { useSignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Button, EMPTY_REFUSAL, ErrorLine, Image, Segmented, SelectField, StatusLine, TextField, isPictureRef, useUnsaved } from "../../components";
import { errorText } from "../../ipc";
import { notSent, runChange } from "../../ipc/query";
import {
  ATTACHMENT_TYPES,
  CAD_CATEGORIES,
  MAX_TAGS,
  POST_BOARDS,
  SHARE_TYPES,
  draftArgs,
  draftFromPost,
  emptyDraft,
  isKeptPicture,
  previewTags,
  splitTags,
  type Draft,
  type DraftAttachment,
} from "./draft";
import { postId, type Post } from "./types";
import { VIDEO_ACCEPT, uploadAttachment, type UploadKind } from "./uploads";

type Props = {
  /** The post being edited; a new post when absent. */
  post?: Post | null;
  /** The board a new post starts on (the feed's, when it is one). */
  board?: string;
  /** Whether the screen's save of this post is on its way (the screen follows up its answer). */
  sending: boolean;
  /** The save's refusal, shown beside the form. */
  failure: { isError: boolean; error: string | null };
  onSubmit: (args: Record<string, unknown>) => void;
  onCancel: () => void;
};

// A picked file until its upload ends: listed under way, or with its error.
type Upload = { key: string; kind: UploadKind; name: string; error: string | null };

function typeLabel(a: DraftAttachment): string {
  if (a.type === "file" && a.mimeType?.startsWith("video/")) return "동영상";
  return ATTACHMENT_TYPES.find((t) => t.value === a.type)?.label ?? a.type;
}

const KEPT_IMAGE_FIELD = "이 게시글에는 표시할 수 없는 이미지가 있습니다. 주소를 고치지 않으면 그대로 둡니다.";
const KEPT_IMAGE_ITEM = "표시할 수 없는 이미지입니다. 빼지 않으면 그대로 둡니다.";

function Preview({ a }: { a: DraftAttachment }) {
  if (a.type === "image" && isKeptPicture(a.url)) return null;
  if (a.type === "image")
    return <Image src={a.preview ?? a.url} alt="첨부 이미지 미리보기" class="editor-preview" fallback={null} />;
  if (a.preview && a.mimeType?.startsWith("video/"))
    return <video src={a.preview} class="editor-preview" aria-label="첨부 동영상 미리보기" controls muted preload="metadata" />;
  return null;
}

export function PostEditor({ post, board, sending, failure, onSubmit, onCancel }: Props) {
  const editing = post ? postId(post) : "";
  const start = useMemo(() => (post ? draftFromPost(post) : emptyDraft(board)), []);
  const draft = useSignal<Draft>(start);
  const adding = useSignal<DraftAttachment>({ type: "file", url: "", label: "" });
  const uploads = useSignal<Upload[]>([]);
  const picked = useRef(0);
  // Anything typed or attached since the editor opened, or a picked file not attached.
  useUnsaved(
    () =>
      uploads.value.length > 0 ||
      JSON.stringify(draft.value) !== JSON.stringify(start) ||
      adding.value.url.trim() !== "" ||
      adding.value.label.trim() !== "",
  );
  const imagePicker = useRef<HTMLInputElement>(null);
  const videoPicker = useRef<HTMLInputElement>(null);
  // The local addresses of picked files, given back when the editor closes.
  const previews = useRef<string[]>([]);
  useEffect(() => () => previews.current.forEach((u) => URL.revokeObjectURL(u)), []);

  const d = draft.value;
  const set = (patch: Partial<Draft>) => (draft.value = { ...draft.value, ...patch });
  // The post's own picture, as the core refers to it: kept unless the user
  // types another address (clearing it brings this one back) or takes it out.
  const storedImage = useSignal(isPictureRef(start.imageUrl) || isKeptPicture(start.imageUrl) ? start.imageUrl : "");
  const dropStoredImage = () => {
    if (draft.value.imageUrl === storedImage.value) set({ imageUrl: "" });
    storedImage.value = "";
  };
  const setAttachment = (i: number, patch: Partial<DraftAttachment>) =>
    set({ attachments: draft.value.attachments.map((a, k) => (k === i ? { ...a, ...patch } : a)) });
  const onAdd = () => {
    const a = adding.value;
    if (!a.url.trim()) return;
    set({ attachments: [...draft.value.attachments, { type: a.type, url: a.url.trim(), label: a.label }] });
    adding.value = { type: a.type, url: "", label: "" };
  };
  const onPick = async (kind: UploadKind, e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    const u: Upload = { key: String(++picked.current), kind, name: file.name, error: null };
    uploads.value = [...uploads.value, u];
    const preview = URL.createObjectURL(file);
    previews.current.push(preview);
    // A failure stays listed; an answer after the editor closed lands in a draft no longer shown.
    let item: DraftAttachment;
    try {
      // Each picked file its own upload; its row shows how it ended.
      item = await runChange(
        { item: ["community", "attachment", crypto.randomUUID()], keepRefusal: false, run: (_: void, core) => uploadAttachment(core, kind, file) },
        undefined,
      );
    } catch (e) {
      // Its account is gone: nothing was sent, and nothing is said.
      if (notSent(e)) return unlist(u);
      const error = errorText(e) || EMPTY_REFUSAL;
      uploads.value = uploads.value.map((x) => (x.key === u.key ? { ...x, error } : x));
      return;
    }
    unlist(u);
    const patch: Partial<Draft> = { attachments: [...draft.value.attachments, { ...item, preview }] };
    if (kind === "image" && !draft.value.imageUrl.trim()) patch.imageUrl = item.url;
    set(patch);
  };
  const unlist = (u: Upload) => void (uploads.value = uploads.value.filter((x) => x.key !== u.key));
  const uploading = uploads.value.some((u) => u.error === null);
  const held = uploads.value.length > 0;
  const send = (e: Event) => {
    e.preventDefault();
    if (held || sending) return;
    onSubmit(draftArgs(draft.value));
  };

  const tags = previewTags(d.tags);
  const typed = splitTags(d.tags).length;
  const title = editing ? "게시글 수정" : "글쓰기";
  const verb = editing ? "저장" : "등록";

  return (
    <form class="post-editor" aria-label={title} onSubmit={send}>
      <h2 class="post-title">{title}</h2>
      <fieldset class="editor-form" disabled={sending}>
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
          {storedImage.value ? (
            <div class="row editor-stored-image">
              {isKeptPicture(storedImage.value) ? null : (
                <Image src={storedImage.value} alt="게시글 이미지" class="editor-preview" fallback={null} />
              )}
              <Button small variant="secondary" onClick={dropStoredImage}>
                이미지 빼기
              </Button>
            </div>
          ) : null}
          <TextField
            label="이미지 주소"
            value={d.imageUrl === storedImage.value ? "" : d.imageUrl}
            placeholder="https://"
            hint={isKeptPicture(storedImage.value) ? KEPT_IMAGE_FIELD : undefined}
            onValue={(v) => set({ imageUrl: v.trim() || !storedImage.value ? v : storedImage.value })}
          />
          <TextField label="파일 주소" value={d.fileUrl} placeholder="https://" onValue={(v) => set({ fileUrl: v })} />
          <TextField label="링크 주소" value={d.linkUrl} placeholder="https://" onValue={(v) => set({ linkUrl: v })} />
          {d.attachments.length ? (
            <ul class="editor-attachments" aria-label="첨부 목록">
              {d.attachments.map((a, i) => (
                <li key={`${i}:${a.type}:${a.url}`} class="editor-attachment">
                  <span class="badge">{typeLabel(a)}</span>
                  <Preview a={a} />
                  <div class="grow editor-attachment-main">
                    <TextField
                      label={`첨부 ${i + 1} 이름`}
                      value={a.label}
                      maxLength={120}
                      onValue={(v) => setAttachment(i, { label: v })}
                    />
                    {a.type === "image" && isKeptPicture(a.url) ? (
                      <p class="meta">{KEPT_IMAGE_ITEM}</p>
                    ) : isPictureRef(a.url) ? null : (
                      <p class="meta editor-url">{a.url}</p>
                    )}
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
          <div class="row wrap editor-uploads" role="group" aria-label="파일 올리기">
            <input ref={imagePicker} type="file" accept="image/*" hidden onChange={(e) => void onPick("image", e)} />
            <input ref={videoPicker} type="file" accept={VIDEO_ACCEPT} hidden onChange={(e) => void onPick("video", e)} />
            <Button variant="secondary" disabled={uploading} onClick={() => imagePicker.current?.click()}>
              이미지 올리기
            </Button>
            <Button variant="secondary" disabled={uploading} onClick={() => videoPicker.current?.click()}>
              동영상 올리기
            </Button>
          </div>
          {uploads.value.length ? (
            <ul class="editor-attachments" aria-label="올리는 파일">
              {uploads.value.map((u) => {
                const running = u.error === null;
                return (
                  <li key={u.key} class="editor-attachment">
                    <span class="badge">{u.kind === "image" ? "이미지" : "동영상"}</span>
                    <div class="grow editor-attachment-main">
                      <p class="editor-url">{u.name}</p>
                      {running ? <StatusLine text="업로드 중…" /> : <ErrorLine text={u.error} />}
                    </div>
                    {running ? null : (
                      <Button small variant="ghost" class="text-danger" aria-label={`${u.name} 빼기`} onClick={() => unlist(u)}>
                        빼기
                      </Button>
                    )}
                  </li>
                );
              })}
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
        <ErrorLine failure={failure} />
        {held ? (
          <p class="meta">
            {uploading ? `업로드가 끝나야 ${verb}할 수 있습니다.` : `올리지 못한 파일을 빼야 ${verb}할 수 있습니다.`}
          </p>
        ) : null}
        <div class="row">
          <Button type="submit" busy={sending} disabled={held}>
            {verb}
          </Button>
          <Button variant="secondary" onClick={onCancel}>
            취소
          </Button>
        </div>
      </fieldset>
    </form>
  );
}
