// "AI 콘텐츠 신고": reports an AI-generated result of the rendering screen as
// inappropriate, with a category, what kind of content it is and a comment.
import { useSignal } from "@preact/signals";
import { useChange } from "../ipc/query";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { ErrorLine, StatusLine } from "./ErrorLine";
import { SelectField, TextField } from "./Field";
import { UnsavedMark } from "./Unsaved";

export const REPORT_CATEGORIES = [
  { value: "hate", label: "혐오 표현" },
  { value: "harassment", label: "괴롭힘" },
  { value: "misinformation", label: "허위 정보" },
  { value: "illegal_activity", label: "불법 행위" },
  { value: "privacy", label: "개인정보 침해" },
  { value: "violence", label: "폭력" },
  { value: "sexual_content", label: "성적인 콘텐츠" },
  { value: "self_harm", label: "자해" },
  { value: "other", label: "기타" },
];

export const REPORT_CONTENT_TYPES = [
  { value: "image", label: "이미지" },
  { value: "text", label: "텍스트" },
  { value: "mixed", label: "이미지와 텍스트" },
];

const MAX_COMMENT = 1000;

export interface ReportTarget {
  /** The run or item the content came from. */
  taskId: string;
  /** The stored result, when there is one. */
  assetId?: string;
  /** The generated text shown with it (a planned prompt), when there is one. */
  contentText?: string;
  mode?: string;
  platform?: string;
}

export function AiContentReportDialog({ target, onClose }: { target: ReportTarget; onClose: () => void }) {
  const category = useSignal("");
  const contentType = useSignal(target.assetId ? "image" : "text");
  const comment = useSignal("");
  // A report of what it is about; sent, or refused, it shows again when the dialog is opened again.
  const send = useChange({
    item: ["ai-content-report", target.taskId, target.assetId ?? ""],
    run: (args: Record<string, unknown>, core) => core.invoke("ai_content_report_submit", args),
  });
  const sent = send.isSuccess;
  // What is sent is taken when pressed.
  const report = () => {
    const args: Record<string, unknown> = {
      taskId: target.taskId,
      surface: "render",
      category: category.value,
      contentType: contentType.value,
    };
    if (comment.value.trim()) args.comment = comment.value;
    // The text goes along where the report is about text.
    if (target.contentText && contentType.value !== "image") args.contentText = target.contentText;
    if (target.assetId) args.assetId = target.assetId;
    if (target.mode) args.mode = target.mode;
    if (target.platform) args.platform = target.platform;
    return args;
  };
  const needsText = contentType.value === "text" && !target.contentText;
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    if (!category.value || needsText) return;
    await send.mutateAsync(report()).catch(() => undefined);
  };

  return (
    <Dialog
      title="AI 콘텐츠 신고"
      onClose={onClose}
      keepOpen={send.isPending}
      actions={
        sent ? (
          <Button onClick={onClose}>닫기</Button>
        ) : (
          <>
            <Button variant="secondary" onClick={onClose} disabled={send.isPending}>
              취소
            </Button>
            <Button type="submit" form="ai-content-report" variant="danger" busy={send.isPending} disabled={!category.value || needsText}>
              신고하기
            </Button>
          </>
        )
      }
    >
      {sent ? (
        <StatusLine text="신고를 접수했습니다. 검토 후 조치하겠습니다." />
      ) : (
        <form id="ai-content-report" class="form" onSubmit={onSubmit} noValidate>
          <UnsavedMark dirty={() => category.value !== "" || comment.value.trim() !== ""} />
          <p class="dialog-message">이 결과가 부적절하다면 알려 주세요.</p>
          <SelectField
            label="신고 분류"
            value={category.value}
            onValue={(v) => (category.value = v)}
            options={[{ value: "", label: "분류를 고르세요" }, ...REPORT_CATEGORIES]}
          />
          <SelectField
            label="콘텐츠 종류"
            value={contentType.value}
            onValue={(v) => (contentType.value = v)}
            options={REPORT_CONTENT_TYPES}
            error={needsText ? "이 결과에는 신고할 텍스트가 없습니다. 이미지로 신고해 주세요." : null}
          />
          <TextField
            label="설명 (선택)"
            multiline
            rows={4}
            maxLength={MAX_COMMENT}
            value={comment.value}
            onValue={(v) => (comment.value = v)}
          />
          <ErrorLine failure={send} />
        </form>
      )}
    </Dialog>
  );
}
