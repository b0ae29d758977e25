// The critic chat: questions to the AI about the pinned pictures, answered
// through the back end's chat proxy. A typed question streams its answer in as
// it arrives and can be stopped; the quick review is one request answered
// whole. Each request carries the activity record of the critic. The
// requests are paid AI answers, one at a time, each a change whose end lands
// on its own message; the conversation they fill is its account's.
import { signal } from "@preact/signals";
import { Channel, EMPTY_REFUSAL, errorText } from "../../ipc";
import { keys } from "../../ipc/keys";
import { accountStore, notSent, runChange, type Core } from "../../ipc/query";

export interface CriticPicture {
  label: string;
  /** A data URL of the picture. */
  url: string;
}

export type CriticStatus = "waiting" | "streaming" | "done" | "cancelled" | "failed";

export interface CriticMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  /** Pictures sent with a question. */
  pictures: number;
  status: CriticStatus;
  /** The failure as the command returned it. */
  error: string;
}

interface ChatStreamResult {
  text: string;
  cancelled: boolean;
}

export const CRITIC_PROMPT =
  "당신은 건축 렌더링을 검토하는 비평가입니다. 사용자가 고정한 이미지들을 보고 구도, 빛, 재질, 분위기를 구체적으로 비교해 한국어로 간결하게 답하세요.";
export const QUICK_QUESTION = "고정한 이미지들을 비교해 가장 완성도가 높은 것을 하나 고르고, 그 이유와 나머지 이미지에서 고칠 점을 짧게 알려 주세요.";
/** The longest question the activity record takes. */
export const MAX_QUESTION = 4000;

const newId = () => `critic-${crypto.randomUUID()}`;

/** A refusal as the chat says it: a refusal without words gets the page's general text. */
const refusal = (e: unknown) => errorText(e) || EMPTY_REFUSAL;

/** A question or a quick review on its way (its kind is what it was pressed with): one at a time, whichever was pressed. */
export const QUESTION = ["rendering", "critic", "question"] as const;

/**
 * The chat request: earlier turns as text, the question with the pictures
 * (OpenAI-style content parts), and the activity record the core takes out.
 */
export function criticBody(history: CriticMessage[], question: string, pictures: CriticPicture[], taskId: string, stream: boolean) {
  // Earlier turns whose answer came (whole or stopped), as text.
  const earlier: { role: string; content: string }[] = [];
  for (let i = 0; i + 1 < history.length; i += 2) {
    const [q, a] = [history[i], history[i + 1]];
    if ((a.status === "done" || a.status === "cancelled") && a.text) earlier.push({ role: "user", content: q.text }, { role: "assistant", content: a.text });
  }
  const named = pictures.map((p, i) => `이미지 ${i + 1}: ${p.label}`).join("\n");
  return {
    feature: "critic",
    stream,
    systemPrompt: CRITIC_PROMPT,
    messages: [
      ...earlier,
      {
        role: "user",
        content: [
          { type: "text", text: named ? `${named}\n\n${question}` : question },
          ...pictures.map((p) => ({ type: "image_url", image_url: { url: p.url } })),
        ],
      },
    ],
    _studioActivity: { mode: "critic", query: question, taskId },
  };
}

/** The answer text of a whole chat answer: the model's parts (thoughts left out), or the message content. */
export function answerText(answer: unknown): string {
  const a = answer as {
    candidates?: { content?: { parts?: { text?: unknown; thought?: unknown }[] } }[];
    choices?: { message?: { content?: unknown } }[];
  } | null;
  const parts = a?.candidates?.[0]?.content?.parts;
  if (Array.isArray(parts)) {
    const text = parts
      .filter((p) => p && typeof p === "object" && p.thought !== true && typeof p.text === "string")
      .map((p) => p.text as string)
      .join("");
    if (text.trim()) return text;
  }
  const content = a?.choices?.[0]?.message?.content;
  return typeof content === "string" ? content : "";
}

export const NO_ANSWER = "답변에 글이 없습니다.";

export class CriticChat {
  readonly messages = signal<CriticMessage[]>([]);
  /** The stream being read, while one is: what 중지 stops. */
  readonly streaming = signal<string | null>(null);
  readonly stopError = signal("");

  private add(m: CriticMessage) {
    this.messages.value = [...this.messages.value, m];
  }

  private update(id: string, f: (m: CriticMessage) => CriticMessage) {
    this.messages.value = this.messages.value.map((m) => (m.id === id ? f(m) : m));
  }

  /**
   * One request: at the press the question and its waiting answer join the
   * conversation, whose earlier turns go with it, and its end lands on that
   * answer. A conversation is its account's: the end of one whose account is
   * gone lands nowhere.
   */
  private request<T>(
    kind: "ask" | "quick",
    question: string,
    pictures: CriticPicture[],
    send: (history: CriticMessage[], id: string, core: Core) => Promise<T>,
    land: (end: { answer: T } | { refusal: string }) => (m: CriticMessage) => CriticMessage,
    asked?: () => void,
  ): Promise<unknown> {
    const id = newId();
    let history: CriticMessage[] = [];
    return runChange(
      {
        item: QUESTION,
        // The answer shows its own refusal.
        keepRefusal: false,
        onMutate: () => {
          history = this.messages.value;
          this.add({ id: `${id}-q`, role: "user", text: question, pictures: pictures.length, status: "done", error: "" });
          this.add({ id, role: "assistant", text: "", pictures: 0, status: "waiting", error: "" });
          this.stopError.value = "";
          if (kind === "ask") this.streaming.value = id;
          asked?.();
        },
        run: (_kind: "ask" | "quick", core) => send(history, id, core),
        // Paid: the balance is read again, also after a refusal.
        invalidates: () => [keys.accountCredits],
        refusalInvalidates: () => [keys.accountCredits],
      },
      kind,
    )
      .then(
        (answer) => this.update(id, land({ answer })),
        (e) => void (notSent(e) || this.update(id, land({ refusal: errorText(e) }))),
      )
      .finally(() => {
        if (this.streaming.peek() === id) this.streaming.value = null;
      });
  }

  /** Asks a question; the answer grows as its parts arrive. `asked` runs once it is taken (not for a press refused). */
  ask(question: string, pictures: CriticPicture[], asked?: () => void): Promise<unknown> {
    const q = question.trim();
    if (!q) return Promise.resolve();
    return this.request<ChatStreamResult>(
      "ask",
      q,
      pictures,
      async (history, id, core) => {
        const channel = new Channel<{ type?: string; text?: unknown }>((m) => {
          if (m.type !== "delta" || typeof m.text !== "string") return;
          const part = m.text;
          this.update(id, (x) => ({ ...x, status: "streaming", text: x.text + part }));
        });
        try {
          return await core.invoke<ChatStreamResult>("proxy_chat_stream", { streamId: id, body: criticBody(history, q, pictures, id, true), onEvent: channel });
        } finally {
          channel.close();
        }
      },
      // What arrived before a failure stays.
      (end) => (x) =>
        "answer" in end
          ? { ...x, text: end.answer.text, status: end.answer.cancelled ? "cancelled" : "done" }
          : { ...x, status: "failed", error: refusal(end.refusal) },
      asked,
    );
  }

  /** Stops the answer being read; it ends at its next part. */
  async stop(): Promise<void> {
    const id = this.streaming.value;
    if (!id) return;
    try {
      await runChange({ item: ["rendering", "critic", "stop", id], keepRefusal: false, run: (_: void, core) => core.invoke("proxy_chat_stream_cancel", { streamId: id }) }, undefined);
    } catch (e) {
      if (!notSent(e)) this.stopError.value = refusal(e);
    }
  }

  /** The quick review: one request, answered whole. */
  quick(pictures: CriticPicture[]): Promise<unknown> {
    return this.request<unknown>(
      "quick",
      QUICK_QUESTION,
      pictures,
      (history, id, core) => core.invoke<unknown>("proxy_chat", { body: criticBody(history, QUICK_QUESTION, pictures, id, false) }),
      (end) => (x) => {
        if (!("answer" in end)) return { ...x, status: "failed", error: refusal(end.refusal) };
        const text = answerText(end.answer);
        return text ? { ...x, text, status: "done" } : { ...x, status: "failed", error: NO_ANSWER };
      },
    );
  }

  clear() {
    this.messages.value = [];
  }
}

/** The signed-in account's conversation: the next account starts with none, and sends none of it. */
export const criticChat = accountStore(() => new CriticChat());
