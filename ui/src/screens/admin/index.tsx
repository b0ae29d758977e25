// The administrator console: overviews, Studio activity, the activity log,
// the question monitor, the render prompt log, coupons and users. Offered
// only to a signed-in "admin"; the back end still decides, and its refusal
// shows as the command's failure text. Every part shows the cache's reading
// of what it asked for.
import { useSignal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import { Button, ErrorLine, SelectField, StatusLine, TextField, JsonView, useUnsaved } from "../../components";
import { invalidate, readCommand, useCoreQuery } from "../../ipc/query";
import { CouponsTab } from "./coupons";
import { adminKeys, adminStore } from "./store";
import { UsersTab } from "./users";
import "./admin.css";

type Tab = "overview" | "studio" | "activity" | "questions" | "prompts" | "coupons" | "users";

const TABS: [Tab, string][] = [
  ["overview", "개요"],
  ["studio", "Studio 활동"],
  ["activity", "활동 로그"],
  ["questions", "질문 모니터"],
  ["prompts", "렌더 프롬프트"],
  ["coupons", "쿠폰"],
  ["users", "사용자"],
];

const PERIODS = [7, 30, 90, 365].map((d) => ({ value: String(d), label: `${d}일` }));
const PAGE = 60;

/** The core's refusal of one filter, shown beside that field. */
export function refusalOf(error: string, label: string): string | null {
  return error === `${label} 형식이 올바르지 않습니다` ? error : null;
}

function Busy({ running }: { running: boolean }) {
  return running ? <StatusLine text="불러오는 중…" /> : null;
}

function PeriodField({ value, onValue }: { value: string; onValue: (v: string) => void }) {
  return <SelectField label="기간" value={value} onValue={onValue} options={PERIODS} />;
}

/** One overview with its own failure text. */
function OverviewPart({ title, command, args }: { title: string; command: string; args: Record<string, unknown> }) {
  const key = adminKeys.read(command, args);
  const read = useCoreQuery({ queryKey: key, queryFn: readCommand<unknown>(command, args) });
  return (
    <section class="card stack admin-card" aria-label={title}>
      <div class="row wrap panel-head">
        <h2 class="grow">{title}</h2>
        <Button small variant="secondary" busy={read.isFetching} onClick={() => void invalidate(key)}>
          새로 고침
        </Button>
      </div>
      <ErrorLine failure={read} />
      {read.isError ? null : <JsonView value={read.data} label={title} />}
    </section>
  );
}

function OverviewTab() {
  const days = useSignal("30");
  return (
    <div class="stack">
      <div class="row">
        <PeriodField value={days.value} onValue={(v) => (days.value = v)} />
      </div>
      <OverviewPart title="전체 개요" command="admin_overview" args={{ days: Number(days.value) }} />
      <div class="admin-grid">
        <OverviewPart title="운영" command="admin_operations_overview" args={{}} />
        <OverviewPart title="결제" command="admin_billing_overview" args={{}} />
        <OverviewPart title="저장량" command="admin_storage_overview" args={{}} />
      </div>
    </div>
  );
}

function StudioTab() {
  const days = useSignal("30");
  const args = { days: Number(days.value) };
  const key = adminKeys.read("admin_studio_activity", args);
  const read = useCoreQuery({ queryKey: key, queryFn: readCommand<unknown>("admin_studio_activity", args) });
  return (
    <div class="stack">
      <div class="row">
        <PeriodField value={days.value} onValue={(v) => (days.value = v)} />
        <Button variant="secondary" busy={read.isFetching} onClick={() => void invalidate(key)}>
          새로 고침
        </Button>
      </div>
      <Busy running={read.isFetching} />
      <ErrorLine failure={read} />
      {read.isError ? null : <JsonView value={read.data} label="Studio 활동" />}
    </div>
  );
}

interface FieldSpec {
  key: string;
  label: string;
  /** A word-like filter the core may refuse; otherwise free text. */
  filter?: boolean;
}

interface MonitorSpec {
  command: string;
  title: string;
  fields: FieldSpec[];
  /** Choices of the row count, or paging by offset. */
  counts?: number[];
  paged?: boolean;
}

const MONITORS: Record<"activity" | "questions" | "prompts", MonitorSpec> = {
  activity: {
    command: "admin_activity",
    title: "활동 로그",
    fields: [
      { key: "eventType", label: "이벤트 타입", filter: true },
      { key: "action", label: "액션", filter: true },
      { key: "search", label: "검색" },
    ],
    counts: [50, 120, 300],
  },
  questions: {
    command: "admin_monitor_questions",
    title: "질문 모니터",
    fields: [
      { key: "status", label: "상태", filter: true },
      { key: "mode", label: "모드", filter: true },
      { key: "platform", label: "플랫폼", filter: true },
      { key: "search", label: "검색" },
    ],
    paged: true,
  },
  prompts: {
    command: "admin_prompt_enhancements",
    title: "렌더 프롬프트",
    fields: [
      { key: "model", label: "모델" },
      { key: "search", label: "검색" },
    ],
    paged: true,
  },
};

/** How many rows a reply holds, when it says so plainly. */
function rowCount(reply: unknown): number | null {
  if (Array.isArray(reply)) return reply.length;
  if (reply && typeof reply === "object") {
    for (const v of Object.values(reply)) if (Array.isArray(v)) return v.length;
  }
  return null;
}

function MonitorTab({ spec }: { spec: MonitorSpec }) {
  const values = useSignal<Record<string, string>>({});
  const days = useSignal("30");
  const count = useSignal(String(spec.counts?.[1] ?? PAGE));
  // The conditions typed, as asked for: paging goes on with what was asked, not with what is typed since.
  const typed = (): Record<string, unknown> => {
    const args: Record<string, unknown> = { days: Number(days.value), limit: Number(count.value) };
    if (spec.paged) args.offset = 0;
    for (const f of spec.fields) {
      const v = values.value[f.key] ?? "";
      if (v.trim()) args[f.key] = v;
    }
    return args;
  };
  const asked = useSignal<Record<string, unknown>>(typed());
  const key = adminKeys.read(spec.command, asked.value);
  const read = useCoreQuery({ queryKey: key, queryFn: readCommand<unknown>(spec.command, asked.value) });
  const offset = spec.paged ? Number(asked.value.offset) : 0;
  const ask = (args: Record<string, unknown>) => {
    // The same question asked again is read again.
    if (JSON.stringify(args) === JSON.stringify(asked.value)) void invalidate(key);
    else asked.value = args;
  };
  const page = (at: number) => ask({ ...asked.value, offset: at });

  const error = read.isError ? read.error || "" : "";
  const fieldError = (f: FieldSpec) => (f.filter ? refusalOf(error, f.label) : null);
  const shownByField = spec.fields.some((f) => fieldError(f));
  const rows = rowCount(read.data);
  const onSubmit = (e: Event) => {
    e.preventDefault();
    ask(typed());
  };

  return (
    <div class="stack">
      <form class="row admin-filters" onSubmit={onSubmit} aria-label={`${spec.title} 조건`} noValidate>
        {spec.fields.map((f) => (
          <TextField
            key={f.key}
            label={f.label}
            value={values.value[f.key] ?? ""}
            onValue={(v) => (values.value = { ...values.value, [f.key]: v })}
            error={fieldError(f)}
          />
        ))}
        <PeriodField value={days.value} onValue={(v) => (days.value = v)} />
        {spec.counts ? (
          <SelectField
            label="개수"
            value={count.value}
            onValue={(v) => (count.value = v)}
            options={spec.counts.map((n) => ({ value: String(n), label: `${n}건` }))}
          />
        ) : null}
        <div class="field admin-submit">
          <span class="field-label" aria-hidden="true">
            {"\u00a0"}
          </span>
          <Button type="submit" busy={read.isFetching}>
            조회
          </Button>
        </div>
      </form>
      <Busy running={read.isFetching} />
      {shownByField ? null : <ErrorLine failure={read} />}
      {read.isError ? null : <JsonView value={read.data} label={spec.title} />}
      {spec.paged ? (
        <div class="row wrap admin-paging">
          <Button
            small
            variant="secondary"
            disabled={offset === 0 || read.isFetching}
            onClick={() => page(Math.max(0, offset - PAGE))}
          >
            이전
          </Button>
          <span class="badge">{offset + 1}번째부터</span>
          <Button
            small
            variant="secondary"
            disabled={read.isFetching || !read.isSuccess || (rows !== null && rows < PAGE)}
            onClick={() => page(offset + PAGE)}
          >
            다음
          </Button>
        </div>
      ) : null}
    </div>
  );
}

export default function AdminScreen() {
  const tab = useSignal<Tab>("overview");
  // Made with the screen, so it goes with it at a sign-out, which asks first.
  const store = useMemo(adminStore, []);
  useUnsaved(() => store.unsaved());
  return (
    <div class="stack admin">
      <div class="segmented admin-tabs" role="group" aria-label="관리자 보기">
        {TABS.map(([id, label]) => (
          <button
            type="button"
            key={id}
            class={`segment${tab.value === id ? " is-on" : ""}`}
            aria-pressed={tab.value === id}
            onClick={() => (tab.value = id)}
          >
            {label}
          </button>
        ))}
      </div>
      {tab.value === "overview" ? <OverviewTab /> : null}
      {tab.value === "studio" ? <StudioTab /> : null}
      {tab.value === "activity" ? <MonitorTab key="activity" spec={MONITORS.activity} /> : null}
      {tab.value === "questions" ? <MonitorTab key="questions" spec={MONITORS.questions} /> : null}
      {tab.value === "prompts" ? <MonitorTab key="prompts" spec={MONITORS.prompts} /> : null}
      {tab.value === "coupons" ? <CouponsTab /> : null}
      {tab.value === "users" ? <UsersTab store={store} /> : null}
    </div>
  );
}
