// The signed-in account: profile, credits, notification settings, benefit
// notices, friends, usage, subscription and top-up packages, one tab each. The replies
// are read as the back end sends them; fields this screen does not know are
// shown by their own names. What is typed in a tab, or on its way, is asked
// about before a tab switch drops it, and an answer never overwrites what was
// typed since its question.
import { useSignal, type ReadonlySignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import {
  Button,
  CheckboxField,
  EmptyState,
  ErrorLine,
  Image,
  Segmented,
  StatusLine,
  TextField,
  UnsavedArea,
  confirm,
  guardUnsaved,
  pagePicture,
  readDataUrl,
  useUnsaved,
  useUnsavedArea,
  when,
} from "../../components";
import { invoke } from "../../ipc";
import { useCommand, type Command } from "../../ipc/command";

type Record_ = Record<string, unknown>;

export const ACCOUNT_TABS = [
  ["profile", "프로필"],
  ["credits", "크레딧"],
  ["settings", "알림 설정"],
  ["notices", "혜택 알림"],
  ["friends", "친구"],
  ["usage", "사용량"],
  ["subscription", "구독"],
  ["topups", "충전 패키지"],
] as const;
export type AccountTab = (typeof ACCOUNT_TABS)[number][0];

const LABELS: Record<string, string> = {
  id: "ID",
  name: "이름",
  email: "이메일",
  role: "역할",
  createdAt: "가입일",
  updatedAt: "수정일",
  plan: "요금제",
  tier: "요금제",
  status: "상태",
  billingCycle: "결제 주기",
  cycle: "결제 주기",
  currentPeriodStart: "이번 기간 시작",
  currentPeriodEnd: "이번 기간 종료",
  cancelAtPeriodEnd: "기간 종료 시 해지",
  renewsAt: "갱신일",
  endsAt: "종료일",
  days: "기간(일)",
  total: "합계",
  totalCredits: "사용 크레딧",
  creditsUsed: "사용 크레딧",
  renders: "렌더",
  requests: "요청",
  credits: "크레딧",
  price: "가격",
  currency: "통화",
  amount: "금액",
  label: "이름",
  title: "제목",
  date: "날짜",
};
const TIME_KEYS = /(At|Start|End|Date)$/;

function isRecord(v: unknown): v is Record_ {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The list in a reply: the reply itself, or its first array member among the usual names. */
export function listOf(reply: unknown, ...names: string[]): Record_[] {
  const pick = (v: unknown) => (Array.isArray(v) ? v.filter(isRecord) : null);
  const direct = pick(reply);
  if (direct) return direct;
  if (!isRecord(reply)) return [];
  for (const n of [...names, "items", "data", "results"]) {
    const found = pick(reply[n]);
    if (found) return found;
  }
  return [];
}

function shown(key: string, v: unknown): string {
  if (typeof v === "boolean") return v ? "예" : "아니요";
  if (typeof v === "number") return v.toLocaleString("ko-KR");
  if (typeof v === "string") return TIME_KEYS.test(key) ? when(v) : v;
  return JSON.stringify(v);
}

/** The plain members of a record as label and value; nested values are left out. */
function Facts({ record, skip = [] }: { record: Record_; skip?: string[] }) {
  const rows = Object.entries(record).filter(
    ([k, v]) => !skip.includes(k) && v !== null && v !== undefined && v !== "" && typeof v !== "object",
  );
  if (!rows.length) return <p class="meta">표시할 내용이 없습니다.</p>;
  return (
    <dl class="facts">
      {rows.map(([k, v]) => (
        <div key={k} class="facts-row">
          <dt>{LABELS[k] ?? k}</dt>
          <dd>{shown(k, v)}</dd>
        </div>
      ))}
    </dl>
  );
}

/**
 * One read of a tab, run when the tab opens and again on "새로 고침". A change
 * made in the tab resets it first: a read still on its way tells the state
 * from before the change and would put it back.
 */
function useRead<T = unknown>(name: string, args?: () => Record<string, unknown>): Command<[], T> {
  const cmd = useCommand(() => invoke<T>(name, args?.() ?? {}));
  useEffect(() => void cmd.run(), []);
  return cmd;
}

function Loading({ of }: { of: { running: ReadonlySignal<boolean>; error: ReadonlySignal<string> } }) {
  return (
    <>
      {of.running.value ? <StatusLine text="불러오는 중…" /> : null}
      <ErrorLine of={of} />
    </>
  );
}

function Head({ title, onReload, busy }: { title: string; onReload: () => void; busy: boolean }) {
  return (
    <div class="row panel-head">
      <h2 class="grow">{title}</h2>
      <Button small variant="secondary" busy={busy} onClick={onReload}>
        새로 고침
      </Button>
    </div>
  );
}

/** The picture's address in a reply: its `avatarUrl` (null when removed), or undefined when the reply has none. */
export function avatarOf(reply: unknown): string | null | undefined {
  if (!isRecord(reply) || !("avatarUrl" in reply)) return undefined;
  const url = reply.avatarUrl;
  return typeof url === "string" && url ? url : null;
}

const nameOf = (p: Record_ | null) => (p && typeof p.name === "string" ? p.name : "");

function ProfileTab() {
  const read = useRead<Record_>("account_profile");
  const profile = useSignal<Record_ | null>(null);
  const name = useSignal("");
  const done = useSignal("");
  const chooser = useRef<HTMLInputElement>(null);
  const rename = useCommand((n: string) => invoke<unknown>("account_name_update", { name: n }));
  const picture = useCommand(async (file: File | null) =>
    invoke<unknown>("account_avatar_update", file ? { imageDataUrl: await readDataUrl(file) } : {}),
  );
  const edited = () => profile.value !== null && name.value.trim() !== nameOf(profile.value);
  useUnsaved(() => edited() || rename.running.value || picture.running.value);
  useEffect(() => {
    const p = read.value.value;
    if (!isRecord(p)) return;
    // A read again refreshes the profile; a name the user changed stays as typed.
    const keep = edited();
    profile.value = p;
    if (!keep) name.value = nameOf(p);
  }, [read.value.value]);

  const onRename = async (e: Event) => {
    e.preventDefault();
    done.value = "";
    read.reset();
    const sent = name.value;
    const reply = await rename.run(sent);
    if (reply === undefined) return;
    // The core checked and trimmed it; the rest of the app hears "auth:state-changed".
    const saved = isRecord(reply) && typeof reply.name === "string" ? reply.name : sent.trim();
    profile.value = { ...(profile.value ?? {}), name: saved };
    // What was typed while it was on its way stays.
    if (name.value === sent) name.value = saved;
    done.value = "이름을 변경했습니다.";
  };
  const changePicture = async (file: File | null) => {
    done.value = "";
    read.reset();
    const reply = await picture.run(file);
    if (reply === undefined) return;
    const url = avatarOf(reply);
    if (url === undefined) void read.run();
    else profile.value = { ...(profile.value ?? {}), avatarUrl: url };
    done.value = file ? "사진을 변경했습니다." : "사진을 삭제했습니다.";
  };
  const onFile = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (file) void changePicture(file);
  };

  const p = profile.value;
  const avatar = pagePicture(p?.avatarUrl);
  const shownName = nameOf(p);
  const busy = rename.running.value || picture.running.value;
  return (
    <section class="card account-panel" aria-label="프로필">
      <Head title="프로필" busy={read.running.value} onReload={() => void read.run()} />
      <Loading of={read} />
      {p ? (
        <>
          <div class="row profile-picture">
            <Image
              src={avatar}
              alt="프로필 사진"
              class="avatar-large"
              width={96}
              height={96}
              fallback={<span class="avatar-initial">{[...shownName.trim()][0] ?? "?"}</span>}
            />
            <div class="stack">
              <div class="row">
                <Button small variant="secondary" busy={picture.running.value} disabled={busy} onClick={() => chooser.current?.click()}>
                  사진 변경
                </Button>
                <Button small variant="secondary" disabled={busy || !avatar} onClick={() => void changePicture(null)}>
                  사진 삭제
                </Button>
              </div>
              <p class="meta">PNG 또는 JPEG, 15MB 이하. 256px로 줄여 저장합니다.</p>
            </div>
            <input ref={chooser} type="file" accept="image/png,image/jpeg" hidden onChange={onFile} data-testid="avatar-file" />
          </div>
          <form class="row profile-name" onSubmit={onRename} noValidate aria-label="이름 변경">
            <TextField label="이름" value={name.value} onValue={(v) => (name.value = v)} maxLength={200} autoComplete="nickname" />
            <Button type="submit" busy={rename.running.value} disabled={busy || name.value.trim() === shownName}>
              이름 변경
            </Button>
          </form>
          {done.value && !busy ? <StatusLine text={done.value} /> : null}
          <ErrorLine of={rename} />
          <ErrorLine of={picture} />
          <Facts record={p} skip={["avatarUrl"]} />
        </>
      ) : null}
    </section>
  );
}

const PACKAGES: readonly (readonly [string, string])[] = [
  ["render-credits-500", "렌더 500장"],
  ["render-credits-2000", "렌더 2,000장"],
  ["render-credits-6000", "렌더 6,000장"],
];
const PLANS: readonly (readonly [string, string])[] = [
  ["starter", "스타터"],
  ["studio", "스튜디오"],
  ["pro", "프로"],
];
const BALANCES: readonly (readonly [string, string])[] = [
  ["credits", "총"],
  ["subscriptionCredits", "구독"],
  ["purchasedCredits", "구매"],
  ["contributionCredits", "기여"],
  ["legacyCredits", "기존 잔액"],
];

/** The checkout locale of the page's language: ko, zh or en. */
export function uiLocale(): string {
  const l = (document.documentElement.lang || "ko").toLowerCase();
  return l.startsWith("ko") ? "ko" : l.startsWith("zh") ? "zh" : "en";
}

function CreditsTab() {
  const read = useRead<Record<string, number>>("credits_balance");
  const code = useSignal("");
  const note = useSignal("");
  const act = useCommand((name: string, args: Record<string, unknown>) => invoke<unknown>(name, args));
  // A code stays in its field until its answer says it is redeemed.
  useUnsaved(() => code.value.trim() !== "");
  const b = read.value.value;

  const redeem = async (e: Event) => {
    e.preventDefault();
    note.value = "";
    const sent = code.value;
    if ((await act.run("credits_redeem_coupon", { code: sent })) === undefined) return;
    if (code.value === sent) code.value = "";
    note.value = "쿠폰을 등록했습니다.";
    void read.run();
  };
  const checkout = async (name: string, args: Record<string, unknown>) => {
    note.value = "";
    if ((await act.run(name, { ...args, locale: uiLocale() })) === undefined) return;
    note.value = "브라우저에서 결제를 마친 뒤 새로 고침을 눌러 주세요";
  };
  const open = async (name: string) => {
    note.value = "";
    await act.run(name, {});
  };
  return (
    <section class="card account-panel" aria-label="크레딧">
      <Head title="크레딧" busy={read.running.value} onReload={() => void read.run()} />
      <Loading of={read} />
      {isRecord(b) ? (
        <dl class="facts credit-balances">
          {BALANCES.map(([k, label]) => (
            <div key={k} class="facts-row">
              <dt>{label}</dt>
              <dd>{typeof b[k] === "number" ? b[k].toLocaleString("ko-KR") : "0"}</dd>
            </div>
          ))}
        </dl>
      ) : null}
      <form class="row profile-name" onSubmit={redeem} noValidate aria-label="쿠폰 등록">
        <TextField label="쿠폰 코드" value={code.value} onValue={(v) => (code.value = v)} maxLength={60} monospace />
        <Button type="submit" disabled={act.running.value || !code.value.trim()}>
          쿠폰 등록
        </Button>
      </form>
      <div class="stack">
        <h3>크레딧 충전</h3>
        <div class="row wrap">
          {PACKAGES.map(([id, label]) => (
            <Button key={id} variant="secondary" disabled={act.running.value} aria-label={`${label} 충전하기`}
              onClick={() => void checkout("account_open_render_topup_checkout", { packageId: id })}>
              {`${label} 충전하기`}
            </Button>
          ))}
        </div>
        <h3>구독</h3>
        <div class="row wrap">
          {PLANS.map(([tier, label]) => (
            <Button key={tier} variant="secondary" disabled={act.running.value}
              onClick={() => void checkout("account_open_subscription_checkout", { tier })}>
              {`${label} 구독하기`}
            </Button>
          ))}
        </div>
      </div>
      {note.value && !act.running.value ? <StatusLine text={note.value} /> : null}
      <ErrorLine of={act} />
      <div class="row">
        <Button small variant="ghost" disabled={act.running.value} onClick={() => void open("account_open_pricing")}>
          요금제 보기
        </Button>
        <Button small variant="ghost" disabled={act.running.value} onClick={() => void open("account_open_legal")}>
          이용약관
        </Button>
      </div>
    </section>
  );
}

function SettingsTab() {
  const read = useRead<Record_>("account_settings");
  const settings = useSignal<Record_ | null>(null);
  const saved = useSignal("");
  const save = useCommand((patch: Record<string, boolean>) => invoke<unknown>("account_settings_update", patch));
  useUnsaved(() => save.running.value);
  useEffect(() => {
    if (isRecord(read.value.value)) settings.value = read.value.value;
  }, [read.value.value]);

  // Each switch sends only its own key.
  const change = async (key: "notificationsEnabled" | "communityEmailEnabled", on: boolean) => {
    saved.value = "";
    read.reset();
    const before = settings.value;
    settings.value = { ...(before ?? {}), [key]: on };
    const reply = await save.run({ [key]: on });
    if (reply === undefined) {
      settings.value = before;
      return;
    }
    if (isRecord(reply)) settings.value = { ...settings.value, ...reply };
    saved.value = "저장했습니다.";
  };
  const s = settings.value;
  return (
    <section class="card account-panel" aria-label="알림 설정">
      <Head title="알림 설정" busy={read.running.value} onReload={() => void read.run()} />
      <Loading of={read} />
      {s ? (
        <div class="stack">
          <CheckboxField
            label="알림 받기"
            checked={s.notificationsEnabled === true}
            disabled={save.running.value}
            onChecked={(v) => void change("notificationsEnabled", v)}
          />
          <CheckboxField
            label="커뮤니티 이메일 수신"
            checked={s.communityEmailEnabled === true}
            disabled={save.running.value}
            onChecked={(v) => void change("communityEmailEnabled", v)}
          />
        </div>
      ) : null}
      {saved.value && !save.running.value ? <StatusLine text={saved.value} /> : null}
      <ErrorLine of={save} />
    </section>
  );
}

const isRead = (n: Record_) => n.read === true || n.isRead === true || (typeof n.readAt === "string" && n.readAt !== "");
const textOf = (n: Record_, ...keys: string[]) => {
  for (const k of keys) if (typeof n[k] === "string" && n[k]) return n[k] as string;
  return "";
};

function NoticesTab() {
  const read = useRead("account_notifications");
  const items = useSignal<Record_[] | null>(null);
  const mark = useCommand((name: string, args: Record<string, unknown>) => invoke(name, args));
  useEffect(() => {
    if (read.value.value !== undefined) items.value = listOf(read.value.value, "notifications");
  }, [read.value.value]);

  const markOne = async (id: string) => {
    read.reset();
    if ((await mark.run("account_notification_read", { id })) === undefined) return;
    items.value = (items.value ?? []).map((n) => (n.id === id ? { ...n, read: true } : n));
  };
  const markAll = async () => {
    read.reset();
    if ((await mark.run("account_notifications_read_all", {})) === undefined) return;
    items.value = (items.value ?? []).map((n) => ({ ...n, read: true }));
  };
  const list = items.value;
  const unread = (list ?? []).filter((n) => !isRead(n)).length;
  return (
    <section class="card account-panel" aria-label="혜택 알림">
      <div class="row panel-head">
        <h2 class="grow">혜택 알림{unread ? ` (읽지 않음 ${unread})` : ""}</h2>
        <Button small variant="secondary" disabled={!unread || mark.running.value} onClick={markAll}>
          모두 읽음
        </Button>
        <Button small variant="secondary" busy={read.running.value} onClick={() => void read.run()}>
          새로 고침
        </Button>
      </div>
      <Loading of={read} />
      <ErrorLine of={mark} />
      {list === null ? null : !list.length ? (
        <EmptyState text="혜택 알림이 없습니다." />
      ) : (
        <ul class="share-list" aria-label="혜택 알림 목록">
          {list.map((n, i) => {
            const id = typeof n.id === "string" ? n.id : "";
            const done = isRead(n);
            const created = textOf(n, "createdAt", "sentAt");
            return (
              <li key={id || i} class={`share-row${done ? " is-read" : ""}`}>
                <div class="grow account-notice">
                  <strong>{textOf(n, "title", "subject") || "알림"}</strong>
                  <span>{textOf(n, "body", "message", "content")}</span>
                  {created ? <span class="meta">{when(created)}</span> : null}
                </div>
                {done ? (
                  <span class="meta">읽음</span>
                ) : (
                  <Button small variant="secondary" disabled={!id || mark.running.value} onClick={() => void markOne(id)}>
                    읽음
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function FriendsTab() {
  const read = useRead("account_friends");
  const list = read.value.value === undefined ? null : listOf(read.value.value, "friends");
  return (
    <section class="card account-panel" aria-label="친구">
      <Head title="친구" busy={read.running.value} onReload={() => void read.run()} />
      <Loading of={read} />
      {list === null ? null : !list.length ? (
        <EmptyState text="친구가 없습니다." />
      ) : (
        <ul class="share-list" aria-label="친구 목록">
          {list.map((f, i) => (
            <li key={typeof f.id === "string" ? f.id : i} class="share-row">
              <strong class="grow">{textOf(f, "name", "nickname", "publicNickname", "email") || "이름 없음"}</strong>
              <span class="meta">{textOf(f, "email", "status")}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

const PERIODS: readonly (readonly [number, string])[] = [
  [7, "7일"],
  [30, "30일"],
  [90, "90일"],
];

function UsageTab() {
  const days = useSignal<number>(7);
  const read = useRead<Record_>("account_usage", () => ({ days: days.value }));
  const choose = (d: number) => {
    days.value = d;
    void read.run();
  };
  const u = read.value.value;
  const rows = u === undefined ? [] : listOf(u, "daily", "days", "entries", "history");
  return (
    <section class="card account-panel" aria-label="사용량">
      <div class="row panel-head">
        <h2 class="grow">사용량</h2>
        <Segmented label="기간" options={PERIODS} value={days.value} onValue={choose} />
      </div>
      <Loading of={read} />
      {isRecord(u) ? <Facts record={u} /> : null}
      {rows.length ? (
        <table class="table">
          <thead>
            <tr>
              {Object.keys(rows[0]).map((k) => (
                <th key={k} scope="col">
                  {LABELS[k] ?? k}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={i}>
                {Object.keys(rows[0]).map((k) => (
                  <td key={k}>{r[k] === undefined || r[k] === null ? "" : shown(k, r[k])}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </section>
  );
}

function SubscriptionTab() {
  const read = useRead<Record_ | null>("account_subscription");
  const cancel = useCommand(() => invoke<unknown>("account_cancel_subscription"));
  const done = useSignal("");
  const s = read.value.value;
  const inner = isRecord(s) && isRecord(s.subscription) ? s.subscription : s;
  const onCancel = async () => {
    done.value = "";
    const ok = await confirm({
      title: "구독 해지",
      message: "현재 결제 기간이 끝나면 해지됩니다",
      confirmLabel: "해지",
      danger: true,
    });
    if (!ok || (await cancel.run()) === undefined) return;
    done.value = "구독 해지를 요청했습니다.";
    void read.run();
  };
  return (
    <section class="card account-panel" aria-label="구독">
      <Head title="현재 구독" busy={read.running.value} onReload={() => void read.run()} />
      <Loading of={read} />
      {read.status.value !== "done" ? null : isRecord(inner) ? <Facts record={inner} /> : <EmptyState text="구독 중인 요금제가 없습니다." />}
      {isRecord(inner) ? (
        <div class="row">
          <Button small variant="danger" busy={cancel.running.value} onClick={() => void onCancel()}>
            구독 해지
          </Button>
        </div>
      ) : null}
      {done.value && !cancel.running.value ? <StatusLine text={done.value} /> : null}
      <ErrorLine of={cancel} />
    </section>
  );
}

function TopupsTab() {
  const read = useRead("account_topup_packages");
  const list = read.value.value === undefined ? null : listOf(read.value.value, "packages");
  return (
    <section class="card account-panel" aria-label="충전 패키지">
      <Head title="충전 패키지" busy={read.running.value} onReload={() => void read.run()} />
      <Loading of={read} />
      {list === null ? null : !list.length ? (
        <EmptyState text="충전 패키지가 없습니다." />
      ) : (
        <ul class="share-list" aria-label="충전 패키지 목록">
          {list.map((p, i) => (
            <li key={typeof p.id === "string" ? p.id : i} class="share-row">
              <strong class="grow">{textOf(p, "name", "label", "title", "id")}</strong>
              {typeof p.credits === "number" ? <span>{`${p.credits.toLocaleString("ko-KR")} 크레딧`}</span> : null}
              {typeof p.price === "number" ? (
                <span class="meta">{`${p.price.toLocaleString("ko-KR")}${typeof p.currency === "string" ? ` ${p.currency}` : ""}`}</span>
              ) : null}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function AccountTabs() {
  const tab = useSignal<AccountTab>("profile");
  const area = useUnsavedArea();
  return (
    <div class="stack">
      <Segmented
        class="account-tabs"
        label="계정 보기"
        options={ACCOUNT_TABS}
        value={tab.value}
        onValue={(v) => v !== tab.value && void guardUnsaved(() => void (tab.value = v), area)}
      />
      <UnsavedArea area={area}>
        {tab.value === "profile" ? <ProfileTab /> : null}
        {tab.value === "credits" ? <CreditsTab /> : null}
        {tab.value === "settings" ? <SettingsTab /> : null}
        {tab.value === "notices" ? <NoticesTab /> : null}
        {tab.value === "friends" ? <FriendsTab /> : null}
        {tab.value === "usage" ? <UsageTab /> : null}
        {tab.value === "subscription" ? <SubscriptionTab /> : null}
        {tab.value === "topups" ? <TopupsTab /> : null}
      </UnsavedArea>
    </div>
  );
}
