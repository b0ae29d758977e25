// The critic chat: questions to the AI about the pinned pictures, answered
// through the back end's chat proxy. A typed question streams its answer in as
// it arrives and can be stopped; the quick review is one request answered
// whole. Each request carries the activity record of the critic. The
// requests are paid AI answers, run in the query cache as changes; the
// conversation they fill is the chat's own.
import { signal } from "@preact/signals";
import { Channel, EMPTY_REFUSAL, errorText, invoke } from "../../ipc";
import { runMutation } from "../../ipc/query";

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

/** A request of the chat, run as a change under the critic's key. */
const request = <T>(kind: string, name: string, args: Record<string, unknown>) =>
  runMutation({ mutationKey: ["rendering", "critic", kind], mutationFn: (a: Record<string, unknown>) => invoke<T>(name, a) }, args);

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
  /** The stream being read, while one is. */
  readonly streaming = signal<string | null>(null);
  readonly waiting = signal(false);
  readonly stopError = signal("");

  get busy(): boolean {
    return this.streaming.value !== null || this.waiting.value;
  }

  private add(m: CriticMessage) {
    this.messages.value = [...this.messages.value, m];
  }

  private update(id: string, f: (m: CriticMessage) => CriticMessage) {
    this.messages.value = this.messages.value.map((m) => (m.id === id ? f(m) : m));
  }

  private start(question: string, pictures: CriticPicture[], answerId: string) {
    const history = this.messages.value;
    this.add({ id: `${answerId}-q`, role: "user", text: question, pictures: pictures.length, status: "done", error: "" });
    this.add({ id: answerId, role: "assistant", text: "", pictures: 0, status: "waiting", error: "" });
    this.stopError.value = "";
    return history;
  }

  /** Asks a question; the answer grows as its parts arrive. */
  async ask(question: string, pictures: CriticPicture[]): Promise<void> {
    const q = question.trim();
    if (!q || this.busy) return;
    const id = newId();
    const history = this.start(q, pictures, id);
    this.streaming.value = id;
    const channel = new Channel<{ type?: string; text?: unknown }>((m) => {
      if (m.type !== "delta" || typeof m.text !== "string") return;
      const part = m.text;
      this.update(id, (x) => ({ ...x, status: "streaming", text: x.text + part }));
    });
    try {
      const r = await request<ChatStreamResult>("ask", "proxy_chat_stream", {
        streamId: id,
        body: criticBody(history, q, pictures, id, true),
        onEvent: channel,
      });
      this.update(id, (x) => ({ ...x, text: r.text, status: r.cancelled ? "cancelled" : "done" }));
    } catch (e) {
      // What arrived before the failure stays.
      this.update(id, (x) => ({ ...x, status: "failed", error: refusal(e) }));
    } finally {
      channel.close();
      if (this.streaming.value === id) this.streaming.value = null;
    }
  }

  /** Stops the answer being read; it ends at its next part. */
  async stop(): Promise<void> {
    const id = this.streaming.value;
    if (!id) return;
    try {
      await request("stop", "proxy_chat_stream_cancel", { streamId: id });
    } catch (e) {
      this.stopError.value = refusal(e);
    }
  }

  /** The quick review: one request, answered whole. */
  async quick(pictures: CriticPicture[]): Promise<void> {
    if (this.busy) return;
    const id = newId();
    const history = this.start(QUICK_QUESTION, pictures, id);
    this.waiting.value = true;
    try {
      const answer = await request<unknown>("quick", "proxy_chat", { body: criticBody(history, QUICK_QUESTION, pictures, id, false) });
      const text = answerText(answer);
      this.update(id, (x) => (text ? { ...x, text, status: "done" } : { ...x, status: "failed", error: NO_ANSWER }));
    } catch (e) {
      this.update(id, (x) => ({ ...x, status: "failed", error: refusal(e) }));
    } finally {
      this.waiting.value = false;
    }
  }

  clear() {
    if (!this.busy) this.messages.value = [];
  }
}
