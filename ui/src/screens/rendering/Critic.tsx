// The critic chat of the comparison tray: the pinned pictures beside a
// conversation with the AI about them. Every text, the AI's included, is
// shown as text.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, Dialog, ErrorLine, Image, TextField, UnsavedMark } from "../../components";
import { useLastChange } from "../../ipc/query";
import "./critic.css";
import { MAX_QUESTION, QUESTION, type CriticChat, type CriticMessage, type CriticPicture } from "./critic";
import { short } from "./types";

const STATUS_TEXT: Partial<Record<CriticMessage["status"], string>> = {
  waiting: "답변을 기다리는 중…",
  streaming: "답변을 받는 중…",
  cancelled: "답변을 중지했습니다.",
};

function Message({ m }: { m: CriticMessage }) {
  const mine = m.role === "user";
  return (
    <li class={`critic-message${mine ? " is-mine" : ""}`}>
      <span class="critic-who">{mine ? "나" : "AI"}</span>
      {m.text ? <p class="critic-text">{m.text}</p> : null}
      {mine && m.pictures ? <span class="meta">{`이미지 ${m.pictures}장과 함께`}</span> : null}
      {STATUS_TEXT[m.status] ? <span class="meta">{STATUS_TEXT[m.status]}</span> : null}
      <ErrorLine text={m.error} />
    </li>
  );
}

export function CriticDialog({ chat, pictures, onClose }: { chat: CriticChat; pictures: CriticPicture[]; onClose: () => void }) {
  const question = useSignal("");
  const end = useRef<HTMLLIElement>(null);
  const messages = chat.messages.value;
  const streaming = chat.streaming.value !== null;
  // A question or a quick review on its way; a press meanwhile is refused by the change itself.
  const asking = useLastChange<"ask" | "quick">(QUESTION, { exact: true });
  const busy = asking.isPending;
  const waiting = busy && asking.variables === "quick";
  // The newest part of the conversation stays in sight as the answer grows.
  const last = messages[messages.length - 1];
  useEffect(() => end.current?.scrollIntoView?.({ block: "nearest" }), [messages.length, last?.text]);

  const onAsk = (e: Event) => {
    e.preventDefault();
    const q = question.value.trim();
    if (!q) return;
    // What was typed goes once the question is taken; a press refused keeps it.
    const typed = question.value;
    void chat.ask(q, pictures, () => {
      if (question.peek() === typed) question.value = "";
    });
  };
  return (
    <Dialog
      title="AI 비평"
      wide
      onClose={onClose}
      actions={
        <>
          <Button variant="ghost" disabled={busy || !messages.length} onClick={() => chat.clear()}>
            대화 지우기
          </Button>
          <Button variant="secondary" onClick={onClose}>
            닫기
          </Button>
        </>
      }
    >
      <ul class="critic-pictures" aria-label="AI에게 보여 줄 이미지">
        {pictures.map((p) => (
          <li key={p.url}>
            <Image src={p.url} alt={p.label} class="critic-picture" />
            <span class="meta compare-label" title={p.label}>
              {short(p.label, 24)}
            </span>
          </li>
        ))}
      </ul>
      {messages.length ? (
        <ol class="critic-messages" aria-label="대화" aria-live="polite">
          {messages.map((m) => (
            <Message key={m.id} m={m} />
          ))}
          <li ref={end} class="critic-end" aria-hidden="true" />
        </ol>
      ) : (
        <p class="meta">{`고정한 이미지 ${pictures.length}장을 AI에게 보여 주고 구도, 빛, 재질을 물어볼 수 있습니다.`}</p>
      )}
      <form class="critic-form" onSubmit={onAsk} noValidate>
        <UnsavedMark dirty={() => question.value.trim() !== ""} />
        <TextField
          label="질문"
          multiline
          rows={2}
          maxLength={MAX_QUESTION}
          placeholder="예: 두 이미지 중 어느 쪽의 조명이 더 자연스러운가요?"
          value={question.value}
          onValue={(v) => (question.value = v)}
        />
        <div class="row">
          <Button type="submit" disabled={busy || !question.value.trim() || !pictures.length}>
            질문하기
          </Button>
          <Button variant="secondary" disabled={!streaming} onClick={() => void chat.stop()}>
            중지
          </Button>
          <Button variant="secondary" busy={waiting} disabled={busy || !pictures.length} onClick={() => void chat.quick(pictures)}>
            빠른 평가
          </Button>
        </div>
        <ErrorLine text={chat.stopError.value} />
      </form>
    </Dialog>
  );
}
