// "멤버": the people of the open project with their roles, invitations by
// e-mail address, and the pending invitations; beside it the "초대 토큰"
// field that accepts an invitation sent to the user. The core checks the
// address, the role and the token; its refusals are shown as they came.
// Each change is its member's, invitation's or the invite form's, kept with
// the project with the last invitation's token and the address typed, so an
// answer after a project switch shows there and a refused address is still
// there to correct; a refusal stays with its own item.
import { useSignal } from "@preact/signals";
import { Button, confirm, copyText, ErrorLine, List, ListTitle, RefusalLine, rowText, SelectField, StatusLine, TextField, when } from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, readCommand, runChange, useChange, useChanging, useCoreQuery, useRefusals } from "../../ipc/query";
import { KEPT, changeKeys, projectKeys, useWorkshareStore } from "./store";
import { MEMBER_ROLES, readInvitations, readMembers, roleLabel, type Invitation, type Member } from "./sharing";

export function MembersPanel({ projectId }: { projectId: string }) {
  const store = useWorkshareStore();
  const draft = store.typed.of(projectId).invite;
  // Kept with the project: an invitation answered after a switch shows its token there.
  const kept = store.memberNotice.of(projectId);
  const load = useCoreQuery({ queryKey: projectKeys.members(projectId), queryFn: readCommand<unknown>("workshare_members", { projectId }) });
  const busy = useChanging(changeKeys.members(projectId));
  const refused = useRefusals(changeKeys.members(projectId));
  const say = (text: string, token = "") => (kept.value = { text, token });

  // A change of one member, invitation or the invite form (`what`: the item
  // within the project's members); the list is read again after it. A role
  // change goes on every press, in order.
  const act = (what: readonly string[], command: string, args: Record<string, unknown>, then?: (answer: unknown) => void) => {
    say("");
    void runChange(
      {
        item: [...changeKeys.members(projectId), ...what],
        ...(what[0] === "role" ? { everyPress: true as const } : {}),
        gcTime: KEPT,
        run: (_: void, core) => core.invoke<unknown>(command, { projectId, ...args }),
        invalidates: () => [projectKeys.members(projectId)],
      },
      undefined,
    ).then(then, () => undefined);
  };

  const invite = (e: Event) => {
    e.preventDefault();
    const { email: to, role } = draft.value;
    act(["invite"], "workshare_member_invite", { email: to, role }, (sent) => {
      const record = typeof sent === "object" && sent !== null ? (sent as Record<string, unknown>) : {};
      say(`${to.trim()}님에게 초대를 보냈습니다.`, typeof record.token === "string" ? record.token : "");
      // Only the address sent goes; the role picked stays for the next one.
      if (draft.value.email === to) draft.value = { ...draft.value, email: "" };
    });
  };
  const setRole = (m: Member, next: string) => act(["role", m.id], "workshare_member_role_update", { memberId: m.id, role: next });
  const remove = async (m: Member) => {
    const who = m.name || m.email || m.id;
    const yes = await confirm({
      title: "멤버 제거",
      message: `${rowText(who)}님을 이 프로젝트에서 제거할까요? 다시 참여하려면 새 초대가 필요합니다.`,
      confirmLabel: "제거",
      danger: true,
    });
    if (yes) act(["remove", m.id], "workshare_member_remove", { memberId: m.id });
  };
  const cancel = async (i: Invitation) => {
    const yes = await confirm({
      title: "초대 취소",
      message: `${rowText(i.email || "이")} 초대를 취소할까요? 보낸 초대 토큰은 더 이상 쓸 수 없습니다.`,
      confirmLabel: "초대 취소",
      cancelLabel: "닫기",
      danger: true,
    });
    if (yes) act(["cancel", i.id], "workshare_invitation_cancel", { invitationId: i.id });
  };
  const copyToken = () => {
    const token = kept.value.token;
    void copyText(token).then(
      () => say("초대 토큰을 복사했습니다.", token),
      (e) => say(String(e), token),
    );
  };

  const members = load.data === undefined ? null : readMembers(load.data);
  const invitations = load.data === undefined ? [] : readInvitations(load.data);
  /** Who or what a refused change was about. */
  const about = (key: readonly unknown[]) => {
    const id = key[key.length - 1];
    const m = members?.find((x) => x.id === id);
    if (m) return rowText(m.name || m.email || m.id);
    const email = invitations.find((i) => i.id === id)?.email;
    return email === undefined ? undefined : rowText(email);
  };
  return (
    <section class="card sharing-panel" aria-label="멤버">
      <div class="row panel-head">
        <h2 class="grow">멤버</h2>
        <Button small variant="ghost" onClick={() => void invalidate(projectKeys.members(projectId))}>
          새로 고침
        </Button>
      </div>
      {load.isFetching && members === null ? <StatusLine text="멤버를 읽는 중…" /> : null}
      <ErrorLine failure={load} />
      {refused.map((r) => (
        <RefusalLine key={r.id} refusal={r} item={about(r.key)} />
      ))}
      {kept.value.text ? (
        <p class="status-line row wrap" role="status">
          {kept.value.text}
          {kept.value.token ? (
            <>
              <span class="token-text">초대 토큰: {kept.value.token}</span>
              <Button small variant="secondary" onClick={copyToken}>
                토큰 복사
              </Button>
            </>
          ) : null}
        </p>
      ) : null}
      {members && !members.length ? <p class="meta">멤버가 없습니다.</p> : null}
      {members?.length ? (
        <List
          bare
          gap={0}
          class="share-list"
          label="멤버 목록"
          empty=""
          items={members}
          keyOf={(m) => String(m.id)}
          rowClass={() => "share-row"}
          render={(m) => {
            const who = m.name || m.email || m.id;
            return (
              <>
                <span class="share-text">
                  <ListTitle text={who} />
                  {m.name && m.email ? <span class="meta">{rowText(m.email)}</span> : null}
                </span>
                {m.editable ? (
                  <>
                    <select
                      aria-label={`${who} 권한`}
                      class="input role-select"
                      value={m.role}
                      disabled={busy}
                      onChange={(e) => setRole(m, (e.currentTarget as HTMLSelectElement).value)}
                    >
                      {MEMBER_ROLES.map((r) => (
                        <option key={r.value} value={r.value}>
                          {r.label}
                        </option>
                      ))}
                    </select>
                    <Button small variant="danger" disabled={busy} onClick={() => void remove(m)} aria-label={`제거: ${who}`}>
                      제거
                    </Button>
                  </>
                ) : (
                  <span class="badge">{roleLabel(m.role) || "권한 없음"}</span>
                )}
              </>
            );
          }}
        />
      ) : null}
      <form class="row wrap invite-form" onSubmit={invite} noValidate aria-label="초대">
        <TextField
          label="초대할 이메일"
          type="email"
          autoComplete="off"
          value={draft.value.email}
          onValue={(email) => (draft.value = { ...draft.value, email })}
        />
        <SelectField label="권한" value={draft.value.role} options={MEMBER_ROLES} onValue={(role) => (draft.value = { ...draft.value, role })} />
        <Button type="submit" busy={busy}>
          초대
        </Button>
      </form>
      <h3 class="section-title">대기 중인 초대</h3>
      {invitations.length ? (
        <List
          bare
          gap={0}
          class="share-list"
          label="대기 중인 초대"
          empty=""
          items={invitations}
          keyOf={(i) => String(i.id)}
          rowClass={() => "share-row"}
          render={(i) => (
            <>
              <span class="share-text">
                <ListTitle text={i.email || i.id} />
                <span class="meta">
                  {[roleLabel(i.role), i.expiresAt ? `${when(i.expiresAt)}까지` : ""].filter(Boolean).join(" · ")}
                </span>
              </span>
              <Button small variant="ghost" disabled={busy} onClick={() => void cancel(i)} aria-label={`초대 취소: ${rowText(i.email || i.id)}`}>
                초대 취소
              </Button>
            </>
          )}
        />
      ) : (
        <p class="meta">대기 중인 초대가 없습니다.</p>
      )}
    </section>
  );
}

/** "초대 토큰": accepts an invitation; every screen's project list is read again after it. */
export function InvitationAccept({ onAccepted }: { onAccepted?: () => void }) {
  const token = useSignal("");
  const done = useSignal(false);
  const accept = useChange({
    item: ["workshare", "invitation", "accept"],
    // The form shows its refusal.
    keepRefusal: false,
    run: (t: string, core) => core.invoke<unknown>("workshare_invitation_accept", { token: t }),
    invalidates: () => [keys.workshareProjects],
  });
  const submit = async (e: Event) => {
    e.preventDefault();
    done.value = false;
    const sent = token.value;
    if (!(await accept.mutateAsync(sent).then(() => true, () => false))) return;
    // Only what was sent is cleared: a token typed meanwhile stays.
    if (token.value === sent) token.value = "";
    done.value = true;
    onAccepted?.();
  };
  return (
    <form class="card stack accept-form" onSubmit={submit} noValidate aria-label="초대 수락">
      <TextField label="초대 토큰" monospace autoComplete="off" value={token.value} onValue={(v) => (token.value = v)} />
      <Button type="submit" variant="secondary" busy={accept.isPending}>
        초대 수락
      </Button>
      <ErrorLine failure={accept} />
      {done.value ? <StatusLine text="초대를 수락했습니다." /> : null}
    </form>
  );
}
