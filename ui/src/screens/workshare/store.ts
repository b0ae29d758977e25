// What the workshare screen keeps per project beside the cache, so that work
// started in one project shows there when the user opens another and comes
// back: what is typed in the project's fields, the version card chosen, the
// send forms, the answers of AI questions and summaries, the last
// invitation's notice. Changes that must
// outlive their panel run in the cache under a key naming their project
// (the keys below), and a rebuilt panel reads their state by it. The screen
// makes one store and drops it when it closes (a sign-out), so nothing of one
// account is shown to the next.
import { signal } from "@preact/signals";
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { keys } from "../../ipc/keys";
import { forgetChanges } from "../../ipc/query";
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

// Readings of one project that only this screen shows; under the project's
// key, so a server event of the project reads them again.
export const projectKeys = {
  quota: (projectId: string) => [...keys.workshareProject(projectId), "quota"] as const,
  members: (projectId: string) => [...keys.workshareProject(projectId), "members"] as const,
  comments: (projectId: string) => [...keys.workshareProject(projectId), "comments"] as const,
  activities: (projectId: string) => [...keys.workshareProject(projectId), "activities"] as const,
  guestLinks: (projectId: string) => [...keys.workshareProject(projectId), "guestLinks"] as const,
};

// Changes kept by the project they were made for: their state (running,
// refused) is read by these keys wherever the project is shown again.
export const changeKeys = {
  /** Rename, delete and leave. */
  project: (projectId: string) => ["workshare", "project", projectId, "change"] as const,
  members: (projectId: string) => ["workshare", "project", projectId, "members"] as const,
  commentSend: (projectId: string) => ["workshare", "project", projectId, "comment-send"] as const,
  /** Ticks and deletes of the project's comments. */
  comments: (projectId: string) => ["workshare", "project", projectId, "comments"] as const,
  ask: (projectId: string) => ["workshare", "project", projectId, "ask"] as const,
  /** A guest link being made, and revoked. */
  guestLink: (projectId: string, kind: "create" | "revoke") => ["workshare", "project", projectId, `guest-link-${kind}`] as const,
  summary: (projectId: string) => ["workshare", "project", projectId, "summary"] as const,
};

/** A change's outcome is shown when its project is opened again, however much later. */
export const KEPT = Infinity;

export interface CommentDraft {
  body: string;
  /** The comment answered, if any. */
  replyTo: WsComment | null;
  /** Whether a new comment speaks about the selected version card. */
  onVersion: boolean;
}

export interface InviteDraft {
  email: string;
  role: string;
}

/** Whether anything was typed in a project's forms. */
export function typedIn(t: ReturnType<WorkshareStore["typed"]["of"]>): boolean {
  return [t.comment.value.body, t.question.value, t.invite.value.email].some((f) => f.trim() !== "");
}

export function workshareStore() {
  const store = {
    asked: perOwner(() => signal<{ question: string; answer: string }[]>([])),
    summary: perOwner(() => signal<{ from: string; to: string; text: string } | null>(null)),
    // The last invitation's notice and token.
    memberNotice: perOwner(() => signal({ text: "", token: "" })),
    // The version card chosen in the project's graph: what a comment typed
    // there is about, kept with the text.
    chosen: perOwner(() => signal<string | null>(null)),
    // The send form of each of the project's versions, kept whole so a
    // failed send is tried again as it was.
    sendForms: perOwner(() => new Map<string, SendForm>()),
    // What is set in a project's comment, question and invitation forms
    // stays there across switches and tabs, also while it is on its way, each
    // form whole (its choices with its text): what was sent goes when its
    // answer says it is saved, and a failure shows with the draft when the
    // project is opened again.
    typed: perOwner(() => ({
      comment: signal<CommentDraft>({ body: "", replyTo: null, onVersion: true }),
      question: signal(""),
      invite: signal<InviteDraft>({ email: "", role: "editor" }),
    })),
    /** A project gone (deleted, or left): what was kept for it goes with it. */
    forget(projectId: string) {
      for (const kept of [store.asked, store.summary, store.memberNotice, store.chosen, store.sendForms, store.typed]) kept.forget(projectId);
      forgetChanges(["workshare", "project", projectId]);
    },
  };
  return store;
}

export type WorkshareStore = ReturnType<typeof workshareStore>;

// Panels shown on their own (outside the screen) share this one.
const Store = createContext<WorkshareStore>(workshareStore());

export const WorkshareStoreProvider = Store.Provider;

export function useWorkshareStore(): WorkshareStore {
  return useContext(Store);
}
