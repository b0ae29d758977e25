// The user tab: search and paging over the users; one user's detail with
// activity, storage, coupons and direct grants; a direct grant and its
// revocation, each behind a confirmation that repeats what will be sent; and a
// notification to the user. What is typed for a user, and its sends, are kept
// with that user in the screen's store.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, SelectField, StatusLine, TextField, confirm, JsonView } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { fieldOf, numberInput, rowsOf, textOf } from "./inputs";
import { EMPTY_GRANT, type AdminStore, type GrantForm } from "./store";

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

function Section({ title, command, args, version }: { title: string; command: string; args: Record<string, unknown>; version: number }) {
  const read = useCommand(() => invoke(command, args));
  useEffect(() => void read.run(), [JSON.stringify(args), version]);
  return (
    <section class="card stack admin-card" aria-label={title}>
      <h3>{title}</h3>
      {read.running.value ? <StatusLine text="불러오는 중…" /> : null}
      <ErrorLine of={read} />
      {read.status.value === "failed" ? null : <JsonView value={read.value.value} label={title} />}
    </section>
  );
}

function GrantPanel({ store, userId, onDone }: { store: AdminStore; userId: string; onDone: () => void }) {
  const form = store.drafts.grants.of(userId);
  const send = store.grants.of(userId);
  const error = send.error.value;
  const errorKey = error ? fieldOf(error, GRANT_FIELDS) : null;
  const set = (patch: Partial<GrantForm>) => (form.value = { ...form.value, ...patch });
  const err = (key: string) => (errorKey === key ? error : null);
  const submit = async (e: Event) => {
    e.preventDefault();
    const input = grantInput(form.value);
    const labels = { ...GRANT_FIELDS, resourceType: "지급 자원", validityDays: "유효일수", expiresAt: "만료 시각" };
    const ok = await confirm({ title: "직접 지급", message: `다음 내용으로 지급할까요?\n${describe(input, labels)}`, confirmLabel: "지급" });
    if (!ok) return;
    const sent = form.value;
    await send.run(input);
    if (send.status.value !== "done") return;
    // What was typed while it was on its way stays.
    if (form.value === sent) form.value = EMPTY_GRANT;
    onDone();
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
      {errorKey ? null : <ErrorLine of={send} />}
      {send.status.value === "done" ? <StatusLine text="지급했습니다." /> : null}
      <div class="row">
        <Button type="submit" busy={send.running.value}>
          지급하기
        </Button>
      </div>
    </form>
  );
}

function GrantsSection({ store, userId, version, onChanged }: { store: AdminStore; userId: string; version: number; onChanged: () => void }) {
  const read = useCommand(() => invoke("admin_user_grants", { userId }));
  const reasons = store.drafts.reasons.of(userId);
  useEffect(() => void read.run(), [userId, version]);
  const grants = rowsOf(read.value.value);
  const onRevoke = async (g: Record<string, unknown>) => {
    const id = textOf(g.id);
    const reason = reasons.value[id] ?? "";
    const message = `지급 ${id}을(를) 회수할까요?` + (reason.trim() ? `\n회수 사유: ${reason.trim()}` : "");
    if (!(await confirm({ title: "지급 회수", message, confirmLabel: "회수", danger: true }))) return;
    const revoke = store.revokes.of(id);
    await revoke.run(reason);
    if (revoke.status.value === "done") onChanged();
  };
  return (
    <section class="card stack admin-card" aria-label="직접 지급 내역">
      <h3>직접 지급 내역</h3>
      {read.running.value ? <StatusLine text="불러오는 중…" /> : null}
      <ErrorLine of={read} />
      {read.status.value === "done" && !grants.length ? <JsonView value={read.value.value} label="직접 지급 내역" /> : null}
      {grants.length ? (
        <ul class="admin-grants">
          {grants.map((g, i) => {
            const id = textOf(g.id);
            const revoke = store.revokes.of(id);
            const error = revoke.error.value;
            const onField = error.startsWith("회수 사유");
            return (
              <li key={id || i} class="admin-grant">
                <p class="data-json">{JSON.stringify(g)}</p>
                <div class="row">
                  <TextField
                    label="회수 사유"
                    value={reasons.value[id] ?? ""}
                    onValue={(v) => (reasons.value = { ...reasons.value, [id]: v })}
                    error={onField ? error : null}
                  />
                  <Button variant="danger" small busy={revoke.running.value} onClick={() => onRevoke(g)}>
                    회수
                  </Button>
                </div>
                {onField ? null : <ErrorLine of={revoke} />}
              </li>
            );
          })}
        </ul>
      ) : null}
    </section>
  );
}

function NoticePanel({ store, userId }: { store: AdminStore; userId: string }) {
  const { title, message } = store.drafts.notices.of(userId);
  const send = store.notices.of(userId);
  const error = send.error.value;
  const errorKey = error ? fieldOf(error, NOTICE_FIELDS) : null;
  const submit = async (e: Event) => {
    e.preventDefault();
    const sent = [title.value, message.value];
    const input: Record<string, unknown> = { message: sent[1] };
    if (sent[0].trim()) input.title = sent[0];
    await send.run(input);
    // What was typed while it was on its way stays.
    if (send.status.value === "done" && title.value === sent[0] && message.value === sent[1]) {
      title.value = "";
      message.value = "";
    }
  };
  return (
    <form class="card stack admin-card" onSubmit={submit} aria-label="알림 보내기" noValidate>
      <h3>알림 보내기</h3>
      <TextField label="제목" value={title.value} onValue={(v) => (title.value = v)} error={errorKey === "title" ? error : null} />
      <TextField label="내용" multiline rows={3} value={message.value} onValue={(v) => (message.value = v)} error={errorKey === "message" ? error : null} />
      {errorKey ? null : <ErrorLine of={send} />}
      {send.status.value === "done" ? <StatusLine text="알림을 보냈습니다." /> : null}
      <div class="row">
        <Button type="submit" busy={send.running.value}>
          보내기
        </Button>
      </div>
    </form>
  );
}

function UserDetail({ store, user, onBack }: { store: AdminStore; user: Record<string, unknown>; onBack: () => void }) {
  const userId = userIdOf(user);
  const version = useSignal(0);
  const changed = () => (version.value += 1);
  return (
    <div class="stack">
      <div class="row wrap">
        <Button variant="secondary" onClick={onBack}>
          목록으로
        </Button>
        <h2 class="grow admin-user-title">{userLabel(user)}</h2>
      </div>
      <div class="admin-grid">
        <Section title="사용자 정보" command="admin_user_detail" args={{ userId }} version={version.value} />
        <Section title="저장량" command="admin_user_storage" args={{ userId }} version={version.value} />
      </div>
      <div class="admin-grid">
        <GrantPanel store={store} userId={userId} onDone={changed} />
        <NoticePanel store={store} userId={userId} />
      </div>
      <GrantsSection store={store} userId={userId} version={version.value} onChanged={changed} />
      <Section title="쿠폰" command="admin_user_coupons" args={{ userId }} version={version.value} />
      <Section title="활동" command="admin_user_activity" args={{ userId }} version={version.value} />
    </div>
  );
}

export function UsersTab({ store }: { store: AdminStore }) {
  const search = useSignal("");
  const offset = useSignal(0);
  const chosen = useSignal<Record<string, unknown> | null>(null);
  const list = useCommand((at: number, text: string) =>
    invoke("admin_users", text.trim() ? { limit: USER_PAGE, offset: at, search: text } : { limit: USER_PAGE, offset: at }),
  );
  const load = (at: number) => {
    offset.value = at;
    void list.run(at, search.value);
  };
  useEffect(() => load(0), []);
  if (chosen.value) return <UserDetail store={store} user={chosen.value} onBack={() => (chosen.value = null)} />;
  const users = rowsOf(list.value.value);
  const onSubmit = (e: Event) => {
    e.preventDefault();
    load(0);
  };
  return (
    <div class="stack">
      <form class="row admin-filters" onSubmit={onSubmit} aria-label="사용자 검색" noValidate>
        <TextField label="검색" type="search" value={search.value} onValue={(v) => (search.value = v)} />
        <Button type="submit" busy={list.running.value}>
          검색
        </Button>
      </form>
      <ErrorLine of={list} />
      {list.status.value === "done" && !users.length ? <JsonView value={list.value.value} label="사용자" /> : null}
      {users.length ? (
        <ul class="list admin-users" aria-label="사용자 목록">
          {users.map((u, i) => (
            <li key={userIdOf(u) || i}>
              <button type="button" class="list-button" onClick={() => (chosen.value = u)}>
                <strong>{userLabel(u)}</strong>
                <span class="badge">{textOf(u.role)}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <div class="row wrap admin-paging">
        <Button small variant="secondary" disabled={offset.value === 0 || list.running.value} onClick={() => load(Math.max(0, offset.value - USER_PAGE))}>
          이전
        </Button>
        <span class="badge">{offset.value + 1}번째부터</span>
        <Button
          small
          variant="secondary"
          disabled={list.running.value || list.status.value !== "done" || users.length < USER_PAGE}
          onClick={() => load(offset.value + USER_PAGE)}
        >
          다음
        </Button>
      </div>
    </div>
  );
}
