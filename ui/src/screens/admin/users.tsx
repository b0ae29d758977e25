// The user tab: search and paging over the users; one user's detail with
// activity, storage, coupons and direct grants; a direct grant and its
// revocation, each behind a confirmation that repeats what will be sent; and a
// notification to the user. What is typed for a user, and its sends, are kept
// with that user in the screen's store; what is read of a user is the cache's,
// and a grant or revoke reads it again.
import { useSignal } from "@preact/signals";
import { Button, ErrorLine, List, SelectField, StatusLine, TextField, confirm, JsonView } from "../../components";
import { invalidate, readCommand, useCoreQuery, useLastChange } from "../../ipc/query";
import { fieldOf, numberInput, rowsOf, textOf } from "./inputs";
import { EMPTY_GRANT, adminKeys, grantsKey, sendKeys, sending, type AdminStore, type GrantForm } from "./store";

const USER_PAGE = 40;

const GRANT_RESOURCES = [
  { value: "render_pages", label: "렌더 페이지" },
  { value: "render_coins", label: "렌더 코인" },
  { value: "workshare_storage_gb", label: "워크쉐어 저장공간(GB)" },
];

/** The labels the core's grant refusals start with, by input key. */
const GRANT_FIELDS: Record<string, string> = {
  resourceType: "지급 자원",
  amount: "지급량",
  validityDays: "유효일수",
  expiresAt: "expiresAt",
  reason: "지급 사유",
  note: "운영 메모",
};

const NOTICE_FIELDS: Record<string, string> = { title: "알림 제목", message: "알림 내용" };

/** The grant input: the filled fields, the resource and reason always. */
export function grantInput(f: GrantForm): Record<string, unknown> {
  const input: Record<string, unknown> = { resourceType: f.resourceType };
  const amount = numberInput(f.amount);
  if (amount !== undefined) input.amount = amount;
  const days = numberInput(f.validityDays);
  if (days !== undefined) input.validityDays = days;
  if (f.expiresAt.trim()) input.expiresAt = f.expiresAt;
  input.reason = f.reason;
  if (f.note.trim()) input.note = f.note;
  return input;
}

/** What a confirmation repeats: one line per field that will be sent. */
function describe(input: Record<string, unknown>, labels: Record<string, string>): string {
  return Object.entries(input)
    .map(([k, v]) => `${labels[k] ?? k}: ${textOf(v)}`)
    .join("\n");
}

function userIdOf(u: Record<string, unknown>): string {
  return textOf(u.id ?? u.userId);
}

function userLabel(u: Record<string, unknown>): string {
  const name = textOf(u.name ?? u.displayName);
  const email = textOf(u.email);
  return [name, email].filter(Boolean).join(" · ") || userIdOf(u);
}

function Section({ title, command, userId }: { title: string; command: string; userId: string }) {
  const read = useCoreQuery({ queryKey: adminKeys.userPart(userId, command), queryFn: readCommand<unknown>(command, { userId }) });
  return (
    <section class="card stack admin-card" aria-label={title}>
      <h3>{title}</h3>
      {read.isFetching ? <StatusLine text="불러오는 중…" /> : null}
      <ErrorLine failure={read} />
      {read.isError ? null : <JsonView value={read.data} label={title} />}
    </section>
  );
}

function GrantPanel({ store, userId }: { store: AdminStore; userId: string }) {
  const form = store.drafts.grants.of(userId);
  const send = useLastChange(sendKeys.grant(userId), { exact: true });
  const error = send.isError ? send.error || "" : "";
  const errorKey = error ? fieldOf(error, GRANT_FIELDS) : null;
  const set = (patch: Partial<GrantForm>) => (form.value = { ...form.value, ...patch });
  const err = (key: string) => (errorKey === key ? error : null);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (sending(sendKeys.grant(userId))) return;
    const input = grantInput(form.value);
    const labels = { ...GRANT_FIELDS, resourceType: "지급 자원", validityDays: "유효일수", expiresAt: "만료 시각" };
    const ok = await confirm({ title: "직접 지급", message: `다음 내용으로 지급할까요?\n${describe(input, labels)}`, confirmLabel: "지급" });
    if (!ok) return;
    const sent = form.value;
    if (!(await store.grant(userId, input).then(() => true, () => false))) return;
    // What was typed while it was on its way stays.
    if (form.value === sent) form.value = EMPTY_GRANT;
  };
  const f = form.value;
  return (
    <form class="card stack admin-card" onSubmit={submit} aria-label="직접 지급" noValidate>
      <h3>직접 지급</h3>
      <div class="admin-form-grid">
        <SelectField label="지급 자원" value={f.resourceType} onValue={(v) => set({ resourceType: v })} options={GRANT_RESOURCES} error={err("resourceType")} />
        <TextField label="지급량" value={f.amount} onValue={(v) => set({ amount: v })} error={err("amount")} />
        <TextField label="유효일수" value={f.validityDays} onValue={(v) => set({ validityDays: v })} error={err("validityDays")} />
        <TextField label="만료 시각" value={f.expiresAt} onValue={(v) => set({ expiresAt: v })} error={err("expiresAt")} placeholder="2026-12-31T23:59:59+09:00" />
        <TextField label="지급 사유" value={f.reason} onValue={(v) => set({ reason: v })} error={err("reason")} />
        <TextField label="운영 메모" value={f.note} onValue={(v) => set({ note: v })} error={err("note")} />
      </div>
      {errorKey ? null : <ErrorLine failure={send} />}
      {send.isSuccess ? <StatusLine text="지급했습니다." /> : null}
      <div class="row">
        <Button type="submit" busy={send.isPending}>
          지급하기
        </Button>
      </div>
    </form>
  );
}

function GrantRow({ store, userId, grant }: { store: AdminStore; userId: string; grant: Record<string, unknown> }) {
  const id = textOf(grant.id);
  const reasons = store.drafts.reasons.of(userId).byGrant;
  const revoke = useLastChange(sendKeys.revoke(userId, id), { exact: true });
  const error = revoke.isError ? revoke.error || "" : "";
  const onField = error.startsWith("회수 사유");
  const onRevoke = async () => {
    if (sending(sendKeys.revoke(userId, id))) return;
    const reason = reasons.value[id] ?? "";
    const message = `지급 ${id}을(를) 회수할까요?` + (reason.trim() ? `\n회수 사유: ${reason.trim()}` : "");
    if (!(await confirm({ title: "지급 회수", message, confirmLabel: "회수", danger: true }))) return;
    await store.revoke(userId, id, reason).catch(() => undefined);
  };
  return (
    <li class="admin-grant">
      <p class="data-json">{JSON.stringify(grant)}</p>
      <div class="row">
        <TextField
          label="회수 사유"
          value={reasons.value[id] ?? ""}
          onValue={(v) => (reasons.value = { ...reasons.value, [id]: v })}
          error={onField ? error : null}
        />
        <Button variant="danger" small busy={revoke.isPending} onClick={() => void onRevoke()}>
          회수
        </Button>
      </div>
      {onField ? null : <ErrorLine failure={revoke} />}
    </li>
  );
}

function GrantsSection({ store, userId }: { store: AdminStore; userId: string }) {
  const read = useCoreQuery({ queryKey: grantsKey(userId), queryFn: readCommand<unknown>("admin_user_grants", { userId }) });
  const grants = rowsOf(read.data);
  return (
    <section class="card stack admin-card" aria-label="직접 지급 내역">
      <h3>직접 지급 내역</h3>
      {read.isFetching ? <StatusLine text="불러오는 중…" /> : null}
      <ErrorLine failure={read} />
      {read.isSuccess && !grants.length ? <JsonView value={read.data} label="직접 지급 내역" /> : null}
      {grants.length ? (
        <ul class="admin-grants">
          {grants.map((g, i) => (
            <GrantRow key={textOf(g.id) || i} store={store} userId={userId} grant={g} />
          ))}
        </ul>
      ) : null}
    </section>
  );
}

function NoticePanel({ store, userId }: { store: AdminStore; userId: string }) {
  const { title, message } = store.drafts.notices.of(userId);
  const send = useLastChange(sendKeys.notice(userId), { exact: true });
  const error = send.isError ? send.error || "" : "";
  const errorKey = error ? fieldOf(error, NOTICE_FIELDS) : null;
  const submit = async (e: Event) => {
    e.preventDefault();
    if (sending(sendKeys.notice(userId))) return;
    const sent = [title.value, message.value];
    const input: Record<string, unknown> = { message: sent[1] };
    if (sent[0].trim()) input.title = sent[0];
    if (!(await store.sendNotice(userId, input).then(() => true, () => false))) return;
    // What was typed while it was on its way stays.
    if (title.value === sent[0] && message.value === sent[1]) {
      title.value = "";
      message.value = "";
    }
  };
  return (
    <form class="card stack admin-card" onSubmit={submit} aria-label="알림 보내기" noValidate>
      <h3>알림 보내기</h3>
      <TextField label="제목" value={title.value} onValue={(v) => (title.value = v)} error={errorKey === "title" ? error : null} />
      <TextField label="내용" multiline rows={3} value={message.value} onValue={(v) => (message.value = v)} error={errorKey === "message" ? error : null} />
      {errorKey ? null : <ErrorLine failure={send} />}
      {send.isSuccess ? <StatusLine text="알림을 보냈습니다." /> : null}
      <div class="row">
        <Button type="submit" busy={send.isPending}>
          보내기
        </Button>
      </div>
    </form>
  );
}

function UserDetail({ store, user, onBack }: { store: AdminStore; user: Record<string, unknown>; onBack: () => void }) {
  const userId = userIdOf(user);
  return (
    <div class="stack">
      <div class="row wrap">
        <Button variant="secondary" onClick={onBack}>
          목록으로
        </Button>
        <h2 class="grow admin-user-title">{userLabel(user)}</h2>
      </div>
      <div class="admin-grid">
        <Section title="사용자 정보" command="admin_user_detail" userId={userId} />
        <Section title="저장량" command="admin_user_storage" userId={userId} />
      </div>
      <div class="admin-grid">
        <GrantPanel store={store} userId={userId} />
        <NoticePanel store={store} userId={userId} />
      </div>
      <GrantsSection store={store} userId={userId} />
      <Section title="쿠폰" command="admin_user_coupons" userId={userId} />
      <Section title="활동" command="admin_user_activity" userId={userId} />
    </div>
  );
}

/** The user list's input: a page, and the search it was asked with. */
function usersInput(offset: number, search: string): Record<string, unknown> {
  return search.trim() ? { limit: USER_PAGE, offset, search } : { limit: USER_PAGE, offset };
}

export function UsersTab({ store }: { store: AdminStore }) {
  const search = useSignal("");
  // The page shown: "이전" and "다음" page the search it was asked with, not one typed since.
  const asked = useSignal<{ offset: number; search: string }>({ offset: 0, search: "" });
  const chosen = useSignal<Record<string, unknown> | null>(null);
  const input = usersInput(asked.value.offset, asked.value.search);
  const list = useCoreQuery({ queryKey: adminKeys.users(input), queryFn: readCommand<unknown>("admin_users", input) });
  const ask = (offset: number, text: string) => {
    const next = usersInput(offset, text);
    // The same question asked again is read again.
    if (JSON.stringify(next) === JSON.stringify(input)) void invalidate(adminKeys.users(input));
    else asked.value = { offset, search: text };
  };
  if (chosen.value) return <UserDetail store={store} user={chosen.value} onBack={() => (chosen.value = null)} />;
  const users = rowsOf(list.data);
  const offset = asked.value.offset;
  const onSubmit = (e: Event) => {
    e.preventDefault();
    ask(0, search.value);
  };
  return (
    <div class="stack">
      <form class="row admin-filters" onSubmit={onSubmit} aria-label="사용자 검색" noValidate>
        <TextField label="검색" type="search" value={search.value} onValue={(v) => (search.value = v)} />
        <Button type="submit" busy={list.isFetching}>
          검색
        </Button>
      </form>
      <ErrorLine failure={list} />
      {list.isSuccess && !users.length ? <JsonView value={list.data} label="사용자" /> : null}
      {users.length ? (
        <List
          items={users}
          keyOf={(u, i) => userIdOf(u) || String(i)}
          class="admin-users"
          label="사용자 목록"
          empty=""
          render={(u) => (
            <button type="button" class="list-button" onClick={() => (chosen.value = u)}>
              <strong>{userLabel(u)}</strong>
              <span class="badge">{textOf(u.role)}</span>
            </button>
          )}
        />
      ) : null}
      <div class="row wrap admin-paging">
        <Button
          small
          variant="secondary"
          disabled={offset === 0 || list.isFetching}
          onClick={() => ask(Math.max(0, offset - USER_PAGE), asked.value.search)}
        >
          이전
        </Button>
        <span class="badge">{offset + 1}번째부터</span>
        <Button
          small
          variant="secondary"
          disabled={list.isFetching || !list.isSuccess || users.length < USER_PAGE}
          onClick={() => ask(offset + USER_PAGE, asked.value.search)}
        >
          다음
        </Button>
      </div>
    </div>
  );
}
