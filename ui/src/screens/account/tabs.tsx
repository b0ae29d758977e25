// The signed-in account: profile, credits, notification settings, benefit
// notices, friends, usage, subscription and top-up packages, one tab each. The replies
// are read as the back end sends them; fields this screen does not know are
// shown by their own names. Each tab shows the cache's reading of what it is
// about; a change puts what its answer says into that reading, or reads it
// again. What is typed in a tab, or on its way, is asked about before a tab
// switch drops it, and an answer never overwrites what was typed since its
// question. Each change names its item (the name, the picture, a switch, a
// notice), so each refusal stays with it, also when the tab is shown again.
import { useSignal, type Signal } from "@preact/signals";
import type { QueryKey } from "@tanstack/preact-query";
import { useRef } from "preact/hooks";
import {
  Button,
  CheckboxField,
  EmptyState,
  ErrorLine,
  Image,
  RefusalLine,
  Segmented,
  StatusLine,
  TextField,
  UnsavedArea,
  confirm,
  guardUnsaved,
  pagePicture,
  readDataUrl,
  useRowPage,
  useUnsaved,
  useUnsavedArea,
  when,
} from "../../components";
import { keys } from "../../ipc/keys";
import {
  invalidate,
  reading,
  readCommand,
  runChange,
  useChange,
  useChangesOnTheirWay,
  useCoreQuery,
  useRefusals,
  type Core,
} from "../../ipc/query";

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

// Readings only this screen shows; the profile and the balance are in ipc/keys.
const accountKeys = {
  settings: ["account", "settings"] as const,
  notices: ["account", "notifications"] as const,
  friends: ["account", "friends"] as const,
  usage: (days: number) => ["account", "usage", days] as const,
  subscription: ["account", "subscription"] as const,
  topups: ["account", "topups"] as const,
};

type Reading = { isFetching: boolean; isError: boolean; error: string | null };

function Loading({ of }: { of: Reading }) {
  return (
    <>
      {of.isFetching ? <StatusLine text="불러오는 중…" /> : null}
      <ErrorLine failure={of} />
    </>
  );
}

function Head({ title, of, reading }: { title: string; of: QueryKey; reading: Reading }) {
  return (
    <div class="row panel-head">
      <h2 class="grow">{title}</h2>
      <Button small variant="secondary" busy={reading.isFetching} onClick={() => void invalidate(of)}>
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

/** The profile with `patch` from a change's answer; read again when the answer tells nothing of it. */
async function profileAnswered(core: Core, patch: Record_ | null) {
  if (patch) await core.put<unknown>(keys.accountProfile, (old) => ({ ...(isRecord(old) ? old : {}), ...patch }));
  else void invalidate(keys.accountProfile);
}

/** The account's own changes, by item: the name, the picture, each switch, each notice. */
const changeKeys = {
  name: ["account", "profile", "name"] as const,
  avatar: ["account", "profile", "avatar"] as const,
  setting: (key: string) => ["account", "settings", key] as const,
  notices: ["account", "notices"] as const,
  notice: (id: string | null) => ["account", "notices", id ?? "all"] as const,
};

function ProfileTab() {
  const read = useCoreQuery({ queryKey: keys.accountProfile, queryFn: readCommand<unknown>("account_profile") });
  const p = isRecord(read.data) ? read.data : null;
  const shownName = nameOf(p);
  // What the user typed in the name field; null while the field shows the profile's name.
  const typed = useSignal<string | null>(null);
  const done = useSignal("");
  const chooser = useRef<HTMLInputElement>(null);
  // The name and the picture are items of their own: neither waits for the other.
  const rename = useChange({
    item: changeKeys.name,
    run: (n: string, core) => core.invoke<unknown>("account_name_update", { name: n }),
    // The core checked and trimmed it; the rest of the app hears "auth:state-changed".
    onSuccess: (reply, _n, _c, core) => profileAnswered(core, isRecord(reply) && typeof reply.name === "string" ? { name: reply.name } : null),
  });
  const picture = useChange({
    item: changeKeys.avatar,
    // Read under one account, sent under none other.
    run: async (file: File | null, core) =>
      core.invoke<unknown>("account_avatar_update", file ? { imageDataUrl: await core.local(() => readDataUrl(file)) } : {}),
    onSuccess: (reply, _f, _c, core) => {
      const url = avatarOf(reply);
      return profileAnswered(core, url === undefined ? null : { avatarUrl: url });
    },
  });
  const name = typed.value ?? shownName;
  const edited = () => p !== null && typed.value !== null && typed.value.trim() !== shownName;
  useUnsaved(() => edited() || rename.isPending || picture.isPending);

  const onRename = async (e: Event) => {
    e.preventDefault();
    done.value = "";
    const sent = name;
    const reply = await rename.mutateAsync(sent).then(
      (r) => ({ r }),
      () => null,
    );
    if (!reply) return;
    const saved = isRecord(reply.r) && typeof reply.r.name === "string" ? reply.r.name : sent.trim();
    // What was typed while it was on its way stays.
    if (typed.value === sent) typed.value = saved;
    done.value = "이름을 변경했습니다.";
  };
  const changePicture = async (file: File | null) => {
    done.value = "";
    if (!(await picture.mutateAsync(file).then(() => true, () => false))) return;
    done.value = file ? "사진을 변경했습니다." : "사진을 삭제했습니다.";
  };
  const onFile = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (file) void changePicture(file);
  };

  const avatar = pagePicture(p?.avatarUrl);
  const busy = rename.isPending || picture.isPending;
  return (
    <section class="card account-panel" aria-label="프로필">
      <Head title="프로필" of={keys.accountProfile} reading={read} />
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
                <Button small variant="secondary" busy={picture.isPending} disabled={busy} onClick={() => chooser.current?.click()}>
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
            <TextField label="이름" value={name} onValue={(v) => (typed.value = v)} maxLength={200} autoComplete="nickname" />
            <Button type="submit" busy={rename.isPending} disabled={busy || name.trim() === shownName}>
              이름 변경
            </Button>
          </form>
          {done.value && !busy ? <StatusLine text={done.value} /> : null}
          <ErrorLine failure={rename} />
          <ErrorLine failure={picture} />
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

const REDEEM = "credits_redeem_coupon";

function CreditsTab() {
  const read = useCoreQuery({ queryKey: keys.accountCredits, queryFn: readCommand<unknown>("credits_balance") });
  const code = useSignal("");
  const note = useSignal("");
  // A coupon, a checkout or a web page: one at a time, the newest one's
  // refusal on one line; found by its key when the tab is shown again.
  const act = useChange({
    item: ["account", "credits-action"],
    run: ({ name, args }: { name: string; args: Record<string, unknown> }, core) => core.invoke<unknown>(name, args),
    // A redeemed coupon changes the balance, wherever it is shown.
    invalidates: (_, { name }) => (name === REDEEM ? [keys.accountCredits] : []),
  });
  const run = (name: string, args: Record<string, unknown>) => act.mutateAsync({ name, args }).then(() => true, () => false);
  // A code stays in its field until its answer says it is redeemed.
  useUnsaved(() => code.value.trim() !== "");
  const b = read.data;

  const redeem = async (e: Event) => {
    e.preventDefault();
    note.value = "";
    const sent = code.value;
    if (!(await run(REDEEM, { code: sent }))) return;
    if (code.value === sent) code.value = "";
    note.value = "쿠폰을 등록했습니다.";
  };
  const checkout = async (name: string, args: Record<string, unknown>) => {
    note.value = "";
    if (!(await run(name, { ...args, locale: uiLocale() }))) return;
    note.value = "브라우저에서 결제를 마친 뒤 새로 고침을 눌러 주세요";
  };
  const open = async (name: string) => {
    note.value = "";
    await run(name, {});
  };
  const busy = act.isPending;
  return (
    <section class="card account-panel" aria-label="크레딧">
      <Head title="크레딧" of={keys.accountCredits} reading={read} />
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
        <Button type="submit" disabled={busy || !code.value.trim()}>
          쿠폰 등록
        </Button>
      </form>
      <div class="stack">
        <h3>크레딧 충전</h3>
        <div class="row wrap">
          {PACKAGES.map(([id, label]) => (
            <Button key={id} variant="secondary" disabled={busy} aria-label={`${label} 충전하기`}
              onClick={() => void checkout("account_open_render_topup_checkout", { packageId: id })}>
              {`${label} 충전하기`}
            </Button>
          ))}
        </div>
        <h3>구독</h3>
        <div class="row wrap">
          {PLANS.map(([tier, label]) => (
            <Button key={tier} variant="secondary" disabled={busy}
              onClick={() => void checkout("account_open_subscription_checkout", { tier })}>
              {`${label} 구독하기`}
            </Button>
          ))}
        </div>
      </div>
      {note.value && !busy ? <StatusLine text={note.value} /> : null}
      <ErrorLine failure={act} />
      <div class="row">
        <Button small variant="ghost" disabled={busy} onClick={() => void open("account_open_pricing")}>
          요금제 보기
        </Button>
        <Button small variant="ghost" disabled={busy} onClick={() => void open("account_open_legal")}>
          이용약관
        </Button>
      </div>
    </section>
  );
}

type Switch = "notificationsEnabled" | "communityEmailEnabled";

/** One switch of the settings: an item of its own, shown at once; a refusal reads again what the core holds. */
function SettingSwitch({ name, label, settings, saved }: { name: Switch; label: string; settings: Record_; saved: Signal<string> }) {
  const save = useChange({
    item: changeKeys.setting(name),
    // Each press goes, sending only its own key.
    everyPress: true,
    run: (on: boolean, core) => core.invoke<unknown>("account_settings_update", { [name]: on }),
    shows: (on) => [{ key: accountKeys.settings, put: (now: unknown) => ({ ...(isRecord(now) ? now : {}), [name]: on }) }],
    // The settings are read again after it; an answer that has its switch shows it at once.
    onSuccess: (reply, _on, _c, core) =>
      isRecord(reply) && name in reply ? core.put<unknown>(accountKeys.settings, (now) => ({ ...(isRecord(now) ? now : {}), [name]: reply[name] })) : undefined,
  });
  useUnsaved(() => save.isPending);
  return (
    <>
      <CheckboxField
        label={label}
        checked={settings[name] === true}
        disabled={save.isPending}
        onChecked={(v) => {
          saved.value = "";
          void save.mutateAsync(v).then(
            () => void (saved.value = "저장했습니다."),
            () => undefined,
          );
        }}
      />
      <ErrorLine failure={save} />
    </>
  );
}

function SettingsTab() {
  const read = useCoreQuery({ queryKey: accountKeys.settings, queryFn: readCommand<unknown>("account_settings") });
  const saved = useSignal("");
  const saving = useChangesOnTheirWay(["account", "settings"]).length > 0;
  const s = isRecord(read.data) ? read.data : null;
  return (
    <section class="card account-panel" aria-label="알림 설정">
      <Head title="알림 설정" of={accountKeys.settings} reading={read} />
      <Loading of={read} />
      {s ? (
        <div class="stack">
          <SettingSwitch name="notificationsEnabled" label="알림 받기" settings={s} saved={saved} />
          <SettingSwitch name="communityEmailEnabled" label="커뮤니티 이메일 수신" settings={s} saved={saved} />
        </div>
      ) : null}
      {saved.value && !saving ? <StatusLine text={saved.value} /> : null}
    </section>
  );
}

const isRead = (n: Record_) => n.read === true || n.isRead === true || (typeof n.readAt === "string" && n.readAt !== "");
const textOf = (n: Record_, ...keys: string[]) => {
  for (const k of keys) if (typeof n[k] === "string" && n[k]) return n[k] as string;
  return "";
};

function NoticesTab() {
  const read = useCoreQuery({
    queryKey: accountKeys.notices,
    queryFn: reading(async (core) => listOf(await core.invoke<unknown>("account_notifications"), "notifications")),
  });
  // One notice by its id, or all of them (null): each its own item, its refusal with it.
  const mark = (id: string | null) =>
    void runChange(
      {
        item: changeKeys.notice(id),
        run: (_: void, core) => (id === null ? core.invoke("account_notifications_read_all") : core.invoke("account_notification_read", { id })),
        onSuccess: (_r, _v, _c, core) =>
          core.put<Record_[]>(accountKeys.notices, (list) => list?.map((n) => (id === null || n.id === id ? { ...n, read: true } : n))),
      },
      undefined,
    ).catch(() => undefined);
  const marking = useChangesOnTheirWay(changeKeys.notices);
  const markingAll = marking.some((c) => c.key[2] === "all");
  const markingOne = (id: string) => markingAll || marking.some((c) => c.key[2] === id);
  const refused = useRefusals(changeKeys.notices);
  const list = read.data ?? null;
  const unread = (list ?? []).filter((n) => !isRead(n)).length;
  return (
    <section class="card account-panel" aria-label="혜택 알림">
      <div class="row panel-head">
        <h2 class="grow">혜택 알림{unread ? ` (읽지 않음 ${unread})` : ""}</h2>
        <Button small variant="secondary" disabled={!unread || marking.length > 0} onClick={() => mark(null)}>
          모두 읽음
        </Button>
        <Button small variant="secondary" busy={read.isFetching} onClick={() => void invalidate(accountKeys.notices)}>
          새로 고침
        </Button>
      </div>
      <Loading of={read} />
      {refused.map((r) => {
        const n = r.key[2] === "all" ? null : list?.find((x) => x.id === r.key[2]);
        return <RefusalLine key={r.id} refusal={r} item={n ? textOf(n, "title", "subject") || "알림" : undefined} />;
      })}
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
                  <Button small variant="secondary" disabled={!id || markingOne(id)} onClick={() => mark(id)}>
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
  const read = useCoreQuery({ queryKey: accountKeys.friends, queryFn: readCommand<unknown>("account_friends") });
  const list = read.data === undefined ? null : listOf(read.data, "friends");
  return (
    <section class="card account-panel" aria-label="친구">
      <Head title="친구" of={accountKeys.friends} reading={read} />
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

/** The daily rows of a usage reply: the back end decides how many, so they are drawn a piece at a time. */
function UsageTable({ rows }: { rows: Record_[] }) {
  const { shown: page, pager } = useRowPage(rows);
  const columns = Object.keys(rows[0]);
  return (
    <>
      <table class="table">
        <thead>
          <tr>
            {columns.map((k) => (
              <th key={k} scope="col">
                {LABELS[k] ?? k}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {page.map((r, i) => (
            <tr key={i}>
              {columns.map((k) => (
                <td key={k}>{r[k] === undefined || r[k] === null ? "" : shown(k, r[k])}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      {pager}
    </>
  );
}

function UsageTab() {
  const days = useSignal<number>(7);
  const read = useCoreQuery({
    queryKey: accountKeys.usage(days.value),
    queryFn: readCommand<unknown>("account_usage", { days: days.value }),
  });
  const u = read.data;
  const rows = u === undefined ? [] : listOf(u, "daily", "days", "entries", "history");
  return (
    <section class="card account-panel" aria-label="사용량">
      <div class="row panel-head">
        <h2 class="grow">사용량</h2>
        <Segmented label="기간" options={PERIODS} value={days.value} onValue={(d) => (days.value = d)} />
      </div>
      <Loading of={read} />
      {isRecord(u) ? <Facts record={u} /> : null}
      {/* Each period's table starts from its first rows. */}
      {rows.length ? <UsageTable key={days.value} rows={rows} /> : null}
    </section>
  );
}

function SubscriptionTab() {
  const read = useCoreQuery({ queryKey: accountKeys.subscription, queryFn: readCommand<unknown>("account_subscription") });
  // Found by its key when the tab is shown again; one at a time.
  const cancel = useChange({
    item: ["account", "subscription-cancel"],
    run: (_: void, core) => core.invoke<unknown>("account_cancel_subscription"),
    invalidates: () => [accountKeys.subscription],
  });
  const done = useSignal("");
  const s = read.data;
  const inner = isRecord(s) && isRecord(s.subscription) ? s.subscription : s;
  const onCancel = async () => {
    done.value = "";
    const ok = await confirm({
      title: "구독 해지",
      message: "현재 결제 기간이 끝나면 해지됩니다",
      confirmLabel: "해지",
      danger: true,
    });
    if (!ok || !(await cancel.mutateAsync().then(() => true, () => false))) return;
    done.value = "구독 해지를 요청했습니다.";
  };
  return (
    <section class="card account-panel" aria-label="구독">
      <Head title="현재 구독" of={accountKeys.subscription} reading={read} />
      <Loading of={read} />
      {!read.isSuccess ? null : isRecord(inner) ? <Facts record={inner} /> : <EmptyState text="구독 중인 요금제가 없습니다." />}
      {isRecord(inner) ? (
        <div class="row">
          <Button small variant="danger" busy={cancel.isPending} onClick={() => void onCancel()}>
            구독 해지
          </Button>
        </div>
      ) : null}
      {done.value && !cancel.isPending ? <StatusLine text={done.value} /> : null}
      <ErrorLine failure={cancel} />
    </section>
  );
}

function TopupsTab() {
  const read = useCoreQuery({ queryKey: accountKeys.topups, queryFn: readCommand<unknown>("account_topup_packages") });
  const list = read.data === undefined ? null : listOf(read.data, "packages");
  return (
    <section class="card account-panel" aria-label="충전 패키지">
      <Head title="충전 패키지" of={accountKeys.topups} reading={read} />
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
