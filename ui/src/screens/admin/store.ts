// What an administrator types for one user, and the sends of it, kept per
// user by the admin screen: going back to the list, opening another user or
// another tab drops nothing, and a send's answer (or refusal, with the text
// still there) shows when that user is opened again.
import { signal } from "@preact/signals";
import { invoke } from "../../ipc";
import { command } from "../../ipc/command";
import { perOwner } from "../../state/owners";

export interface GrantForm {
  resourceType: string;
  amount: string;
  validityDays: string;
  expiresAt: string;
  reason: string;
  note: string;
}

export const EMPTY_GRANT: GrantForm = { resourceType: "render_pages", amount: "", validityDays: "", expiresAt: "", reason: "", note: "" };

type Input = Record<string, unknown>;

export function adminStore() {
  const sends = {
    // A send is a create: its button stays off until its answer, which is never dropped.
    notices: perOwner((userId) => command((input: Input) => invoke("admin_user_notification_send", { userId, input }), { exclusive: true })),
    grants: perOwner((userId) => command((input: Input) => invoke("admin_user_grant_create", { userId, input }), { exclusive: true })),
    // Per grant, so a refusal shows on the grant it was about.
    revokes: perOwner((grantId) =>
      command((reason: string) => invoke("admin_entitlement_grant_revoke", { grantId, input: reason.trim() ? { reason } : {} }), {
        exclusive: true,
      }),
    ),
  };
  const drafts = {
    notices: perOwner(() => ({ title: signal(""), message: signal("") })),
    grants: perOwner(() => signal<GrantForm>(EMPTY_GRANT)),
    /** Per user: grant id -> the revoke reason typed. */
    reasons: perOwner(() => signal<Record<string, string>>({})),
  };
  return {
    ...sends,
    drafts,
    /** Whether anything typed for a user, or on its way, would be lost with the screen. */
    unsaved(): boolean {
      const typed =
        drafts.notices.values().some((n) => n.title.value.trim() !== "" || n.message.value.trim() !== "") ||
        drafts.grants.values().some((g) => (Object.keys(g.value) as (keyof GrantForm)[]).some((k) => g.value[k] !== EMPTY_GRANT[k])) ||
        drafts.reasons.values().some((r) => Object.values(r.value).some((v) => v.trim() !== ""));
      return typed || Object.values(sends).some((s) => s.values().some((c) => c.running.value));
    },
    dispose(): void {
      for (const s of Object.values(sends)) for (const c of s.values()) c.dispose();
    },
  };
}

export type AdminStore = ReturnType<typeof adminStore>;
