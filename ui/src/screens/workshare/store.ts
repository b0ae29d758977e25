// What the workshare screen keeps per project while it is open, so that a
// command started in one project runs on, and shows its answer there, when the
// user opens another and comes back: AI questions and summaries, member
// changes and invitations. The panels of the open project are keyed by it;
// everything here is kept by project id. The screen makes one store and drops
// it when it closes (a sign-out), so nothing of one account is shown to the
// next.
import { signal } from "@preact/signals";
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { invoke } from "../../ipc";
import { ownedCommand } from "../../ipc/command";
import { perOwner } from "../../state/owners";
import type { WsComment } from "./comments";
import type { SendForm } from "./send";

/** The user's time zone, as the question is sent with it; undefined when the runtime names none. */
export function localTimeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
}

export function workshareStore() {
  return {
    quota: ownedCommand((projectId: string) => invoke<unknown>("workshare_storage_quota", { projectId })),
    asks: ownedCommand(
      (projectId: string, question: string) => invoke<unknown>("workshare_project_ask", { projectId, question, timezone: localTimeZone() }),
      { exclusive: true },
    ),
    asked: perOwner(() => signal<{ question: string; answer: string }[]>([])),
    summaries: ownedCommand(
      (projectId: string, payload: Record<string, unknown>) => invoke<unknown>("workshare_diff_summary", { projectId, payload }),
      { exclusive: true },
    ),
    summary: perOwner(() => signal<{ from: string; to: string; text: string } | null>(null)),
    // Member changes, one at a time per project; the last invitation's notice and token.
    memberChanges: ownedCommand((_projectId: string, job: () => Promise<unknown>) => job(), { exclusive: true }),
    memberNotice: perOwner(() => signal({ text: "", token: "" })),
    // The version card chosen in the project's graph: what a comment typed
    // there is about, kept with the text.
    chosen: perOwner(() => signal<string | null>(null)),
    // The send form of each of the project's versions, kept whole so a
    // failed send is tried again as it was.
    sendForms: perOwner(() => new Map<string, SendForm>()),
    // What is typed in a project's comment, question and invitation fields
    // stays there across switches and tabs, also while it is on its way: it
    // goes when its answer says it is saved, and a failure shows with the
    // text when the project is opened again.
    typed: perOwner(() => ({
      comment: signal(""),
      replyTo: signal<WsComment | null>(null),
      question: signal(""),
      invite: signal(""),
    })),
    commentSends: ownedCommand((projectId: string, args: Record<string, unknown>) =>
      invoke<unknown>("workshare_comment_create", { projectId, ...args }).then((made) => made ?? true),
    { exclusive: true }),
  };
}

export type WorkshareStore = ReturnType<typeof workshareStore>;

// Panels shown on their own (outside the screen) share this one.
const Store = createContext<WorkshareStore>(workshareStore());

export const WorkshareStoreProvider = Store.Provider;

export function useWorkshareStore(): WorkshareStore {
  return useContext(Store);
}
