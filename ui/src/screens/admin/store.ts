// What an administrator types for one user, and the sends of it, kept per
// user: going back to the list, opening another user or another tab drops
// nothing, and a send's answer (or refusal, with the text still there) shows
// when that user is opened again. The drafts are the screen's store, made
// with the screen; each send is a change whose item names its user and what
// it is (a notice, a grant, a revoke of one grant), and a rebuilt panel reads
// its state by it.
import { signal } from "@preact/signals";
import type { MutationKey, QueryKey } from "@tanstack/preact-query";
import { keys } from "../../ipc/keys";
import { isChanging, queryClient, runChange } from "../../ipc/query";
import { perOwner } from "../../state/owners";
import { rowsOf, textOf } from "./inputs";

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

// The readings of the console; only this screen shows them.
export const adminKeys = {
  /** An overview or monitor, by its command and what was asked. */
  read: (command: string, args: Input) => ["admin", "read", command, args] as const,
  /** Every page and search of the user list. */
  allUsers: ["admin", "users"] as const,
  users: (asked: Input) => ["admin", "users", asked] as const,
  /** Everything read of one user: a grant or a revoke reads it all again. */
  user: (userId: string) => ["admin", "user", userId] as const,
  userPart: (userId: string, part: string) => ["admin", "user", userId, part] as const,
  coupons: ["admin", "coupons"] as const,
  redemptions: (couponId: string, offset: number) => ["admin", "coupon", couponId, "redemptions", offset] as const,
};

export const grantsKey = (userId: string) => adminKeys.userPart(userId, "admin_user_grants");

// The sends for one user, by what they are.
export const sendKeys = {
  all: ["admin", "send"] as const,
  notice: (userId: string) => ["admin", "send", userId, "notice"] as const,
  grant: (userId: string) => ["admin", "send", userId, "grant"] as const,
  /** Per grant, so a refusal shows on the grant it was about. */
  revoke: (userId: string, grantId: string) => ["admin", "send", userId, "revoke", grantId] as const,
};

/** Whether a send under `key` is on its way, for a press made now. */
export function sending(key: MutationKey): boolean {
  return isChanging(key, { exact: true });
}

/**
 * One send for a user, kept until the account changes; `changes` are the
 * readings it makes stale. A press while the same send is on its way sends
 * nothing (the screen asks nothing then either: sending).
 */
function send(key: MutationKey, command: string, args: Input, changes: readonly QueryKey[] = []): Promise<unknown> {
  return runChange(
    {
      item: key,
      gcTime: Infinity,
      run: (_: void, core) => core.invoke<unknown>(command, args),
      invalidates: () => changes,
    },
    undefined,
  );
}

/**
 * What a grant or a revoke for a user makes stale: all that is read of the
 * user, the user list, and the signed-in account's own balance, which is the
 * user's when administrators grant to themselves (one small reading, and
 * only where a screen shows it).
 */
const entitled = (userId: string): readonly QueryKey[] => [adminKeys.user(userId), adminKeys.allUsers, keys.accountCredits];

export function adminStore() {
  const drafts = {
    notices: perOwner(() => ({ title: signal(""), message: signal("") })),
    grants: perOwner(() => signal<GrantForm>(EMPTY_GRANT)),
    /** Per user: grant id -> the revoke reason typed. */
    reasons: perOwner((userId) => ({ userId, byGrant: signal<Record<string, string>>({}) })),
  };
  /** Whether a reason typed for one of the user's grants is still there to go back to. */
  const reasonTyped = ({ userId, byGrant }: ReturnType<typeof drafts.reasons.of>) => {
    // A grant the user's last reading no longer lists (revoked elsewhere) has no field to go back to.
    const listed = queryClient.getQueryData<unknown>(grantsKey(userId));
    const ids = listed === undefined ? null : new Set(rowsOf(listed).map((g) => textOf(g.id)));
    return Object.entries(byGrant.value).some(([id, v]) => v.trim() !== "" && (ids === null || ids.has(id)));
  };
  return {
    drafts,
    sendNotice: (userId: string, input: Input) => send(sendKeys.notice(userId), "admin_user_notification_send", { userId, input }),
    // A grant or a revoke changes what is read of the user.
    grant: (userId: string, input: Input) => send(sendKeys.grant(userId), "admin_user_grant_create", { userId, input }, entitled(userId)),
    async revoke(userId: string, grantId: string, reason: string): Promise<void> {
      await send(
        sendKeys.revoke(userId, grantId),
        "admin_entitlement_grant_revoke",
        { grantId, input: reason.trim() ? { reason } : {} },
        entitled(userId),
      );
      // The reason sent goes with its grant, wherever the administrator is now; one typed since stays.
      const { byGrant } = drafts.reasons.of(userId);
      if (byGrant.value[grantId] !== reason) return;
      const rest = { ...byGrant.value };
      delete rest[grantId];
      byGrant.value = rest;
    },
    /** Whether anything typed for a user, or on its way, would be lost with the screen. */
    unsaved(): boolean {
      const typed =
        drafts.notices.values().some((n) => n.title.value.trim() !== "" || n.message.value.trim() !== "") ||
        drafts.grants.values().some((g) => (Object.keys(g.value) as (keyof GrantForm)[]).some((k) => g.value[k] !== EMPTY_GRANT[k])) ||
        drafts.reasons.values().some(reasonTyped);
      return typed || isChanging(sendKeys.all);
    },
  };
}

export type AdminStore = ReturnType<typeof adminStore>;
