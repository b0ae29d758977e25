// The coupon tab: the coupon list, making a coupon, changing one (only the
// fields that changed are sent) and who redeemed it, page by page. The core
// sends every coupon at once; the table draws them a piece at a time. A
// coupon made or changed reads the list again.
import { useSignal } from "@preact/signals";
import { Button, CheckboxField, Dialog, ErrorLine, SelectField, StatusLine, TextField, JsonView, UnsavedMark, useRowPage } from "../../components";
import { forgetChanges, invalidate, readCommand, useChange, useCoreQuery } from "../../ipc/query";
import { fieldOf, numberInput, rowsOf, textOf } from "./inputs";
import { adminKeys } from "./store";

const RESOURCES = [
  { value: "render_coins", label: "렌더 코인" },
  { value: "workshare_storage_gb", label: "워크쉐어 저장공간(GB)" },
];

/** The labels the core's coupon refusals start with, by input key. */
const COUPON_FIELDS: Record<string, string> = {
  code: "쿠폰 코드",
  resourceType: "쿠폰 지급 자원",
  credits: "쿠폰 지급량",
  maxRedemptions: "최대 사용 횟수",
  validityDays: "유효일수",
  description: "쿠폰 설명",
  isActive: "쿠폰 활성 상태",
  startsAt: "startsAt",
  expiresAt: "expiresAt",
};

const REDEMPTION_PAGE = 100;

interface CouponForm {
  code: string;
  resourceType: string;
  credits: string;
  maxRedemptions: string;
  validityDays: string;
  description: string;
  isActive: boolean;
  startsAt: string;
  expiresAt: string;
}

const EMPTY: CouponForm = {
  code: "",
  resourceType: "render_coins",
  credits: "",
  maxRedemptions: "",
  validityDays: "",
  description: "",
  isActive: true,
  startsAt: "",
  expiresAt: "",
};

function formOf(c: Record<string, unknown>): CouponForm {
  const text = (v: unknown) => (v === null || v === undefined ? "" : String(v));
  return {
    code: text(c.code),
    resourceType: text(c.resourceType) || "render_coins",
    credits: text(c.credits),
    maxRedemptions: text(c.maxRedemptions),
    validityDays: text(c.validityDays),
    description: text(c.description),
    isActive: c.isActive !== false,
    startsAt: text(c.startsAt),
    expiresAt: text(c.expiresAt),
  };
}

/** The create input: every filled field. */
export function createInput(f: CouponForm): Record<string, unknown> {
  const input: Record<string, unknown> = { code: f.code, resourceType: f.resourceType };
  for (const key of ["credits", "maxRedemptions", "validityDays"] as const) {
    const n = numberInput(f[key]);
    if (n !== undefined) input[key] = n;
  }
  if (f.description.trim()) input.description = f.description;
  input.isActive = f.isActive;
  if (f.startsAt.trim()) input.startsAt = f.startsAt;
  if (f.expiresAt.trim()) input.expiresAt = f.expiresAt;
  return input;
}

/** The update input: only what differs from the coupon as it was; a cleared number or time is sent as null. */
export function updateInput(before: CouponForm, f: CouponForm): Record<string, unknown> {
  const input: Record<string, unknown> = {};
  for (const key of ["credits", "maxRedemptions", "validityDays"] as const) {
    if (f[key].trim() === before[key].trim()) continue;
    input[key] = numberInput(f[key]) ?? null;
  }
  if (f.description !== before.description) input.description = f.description;
  if (f.isActive !== before.isActive) input.isActive = f.isActive;
  for (const key of ["startsAt", "expiresAt"] as const) if (f[key].trim() !== before[key].trim()) input[key] = f[key];
  return input;
}

function CouponFields({
  form,
  onForm,
  errorKey,
  error,
  editing,
}: {
  form: CouponForm;
  onForm: (f: CouponForm) => void;
  errorKey: string | null;
  error: string;
  editing: boolean;
}) {
  const set = (patch: Partial<CouponForm>) => onForm({ ...form, ...patch });
  const err = (key: string) => (errorKey === key ? error : null);
  return (
    <div class="admin-form-grid">
      <TextField label="쿠폰 코드" value={form.code} onValue={(v) => set({ code: v })} error={err("code")} disabled={editing} />
      <SelectField
        label="지급 자원"
        value={form.resourceType}
        onValue={(v) => set({ resourceType: v })}
        options={RESOURCES}
        error={err("resourceType")}
        disabled={editing}
      />
      <TextField label="지급량" value={form.credits} onValue={(v) => set({ credits: v })} error={err("credits")} />
      <TextField
        label="최대 사용 횟수"
        value={form.maxRedemptions}
        onValue={(v) => set({ maxRedemptions: v })}
        error={err("maxRedemptions")}
        hint="비워 두면 제한 없음"
      />
      <TextField label="유효일수" value={form.validityDays} onValue={(v) => set({ validityDays: v })} error={err("validityDays")} />
      <TextField label="설명" value={form.description} onValue={(v) => set({ description: v })} error={err("description")} />
      <TextField
        label="시작 시각"
        value={form.startsAt}
        onValue={(v) => set({ startsAt: v })}
        error={err("startsAt")}
        placeholder="2026-01-01T00:00:00+09:00"
      />
      <TextField
        label="종료 시각"
        value={form.expiresAt}
        onValue={(v) => set({ expiresAt: v })}
        error={err("expiresAt")}
        placeholder="2026-12-31T23:59:59+09:00"
      />
      <CheckboxField label="활성" checked={form.isActive} onChecked={(v) => set({ isActive: v })} />
    </div>
  );
}

const sameForm = (a: CouponForm, b: CouponForm) => (Object.keys(a) as (keyof CouponForm)[]).every((k) => a[k] === b[k]);

/**
 * Making a coupon, or changing one; a refusal keeps the form filled. What is
 * typed is asked about before Escape or a click outside drops it, and the
 * dialog stays until a save under way is answered. Closed, its refusal is
 * dismissed with it: a dialog opened again starts afresh.
 */
function CouponDialog({ coupon, onDone, onClose }: { coupon: Record<string, unknown> | null; onDone: () => void; onClose: () => void }) {
  const before = coupon ? formOf(coupon) : EMPTY;
  const form = useSignal<CouponForm>(before);
  const item = ["admin", "coupon-save", coupon ? textOf(coupon.id) : "new"] as const;
  const save = useChange({
    item,
    run: (input: Record<string, unknown>, core) =>
      coupon
        ? core.invoke<unknown>("admin_coupon_update", { couponId: textOf(coupon.id), input })
        : core.invoke<unknown>("admin_coupon_create", { input }),
    invalidates: () => [adminKeys.coupons],
  });
  const close = () => {
    forgetChanges(item);
    onClose();
  };
  const error = save.isError ? save.error || "" : "";
  const errorKey = error ? fieldOf(error, COUPON_FIELDS) : null;
  const submit = async () => {
    const input = coupon ? updateInput(before, form.value) : createInput(form.value);
    if (await save.mutateAsync(input).then(() => true, () => false)) onDone();
  };
  return (
    <Dialog
      title={coupon ? `쿠폰 수정: ${before.code}` : "쿠폰 만들기"}
      onClose={close}
      wide
      keepOpen={save.isPending}
      actions={
        <>
          <Button variant="secondary" disabled={save.isPending} onClick={close}>
            취소
          </Button>
          <Button busy={save.isPending} onClick={submit}>
            {coupon ? "변경 저장" : "만들기"}
          </Button>
        </>
      }
    >
      <UnsavedMark dirty={() => !sameForm(form.value, before)} />
      <CouponFields form={form.value} onForm={(f) => (form.value = f)} errorKey={errorKey} error={error} editing={coupon !== null} />
      {errorKey ? null : <ErrorLine failure={save} />}
    </Dialog>
  );
}

function Redemptions({ coupon, onClose }: { coupon: Record<string, unknown>; onClose: () => void }) {
  const couponId = textOf(coupon.id);
  const offset = useSignal(0);
  const at = offset.value;
  const read = useCoreQuery({
    queryKey: adminKeys.redemptions(couponId, at),
    queryFn: readCommand<unknown>("admin_coupon_redemptions", { couponId, limit: REDEMPTION_PAGE, offset: at }),
  });
  const rows = read.data === undefined ? null : rowsOf(read.data).length;
  return (
    <Dialog title={`사용 기록: ${textOf(coupon.code)}`} onClose={onClose} wide>
      {read.isFetching ? <StatusLine text="불러오는 중…" /> : null}
      <ErrorLine failure={read} />
      {read.isError ? null : <JsonView value={read.data} label="사용 기록" />}
      <div class="row wrap admin-paging">
        <Button small variant="secondary" disabled={at === 0 || read.isFetching} onClick={() => (offset.value = Math.max(0, at - REDEMPTION_PAGE))}>
          이전
        </Button>
        <span class="badge">{at + 1}번째부터</span>
        <Button
          small
          variant="secondary"
          disabled={read.isFetching || !read.isSuccess || (rows !== null && rows < REDEMPTION_PAGE)}
          onClick={() => (offset.value = at + REDEMPTION_PAGE)}
        >
          다음
        </Button>
      </div>
    </Dialog>
  );
}

const COLUMNS: [string, string][] = [
  ["code", "코드"],
  ["resourceType", "지급 자원"],
  ["credits", "지급량"],
  ["maxRedemptions", "최대 사용"],
  ["validityDays", "유효일수"],
  ["isActive", "활성"],
  ["expiresAt", "종료"],
  ["description", "설명"],
];

export function CouponsTab() {
  const list = useCoreQuery({ queryKey: adminKeys.coupons, queryFn: readCommand<unknown>("admin_coupons") });
  const editing = useSignal<Record<string, unknown> | null | "new">(null);
  const viewing = useSignal<Record<string, unknown> | null>(null);
  const all = rowsOf(list.data);
  const { shown: coupons, pager } = useRowPage(all);
  const edit = editing.value;
  return (
    <div class="stack">
      <div class="row wrap">
        <Button onClick={() => (editing.value = "new")}>쿠폰 만들기</Button>
        <Button variant="secondary" busy={list.isFetching} onClick={() => void invalidate(adminKeys.coupons)}>
          새로 고침
        </Button>
      </div>
      <ErrorLine failure={list} />
      {list.isSuccess && !coupons.length ? <JsonView value={list.data} label="쿠폰" /> : null}
      {coupons.length ? (
        <div class="data-table-wrap">
          <table class="table data-table" aria-label="쿠폰 목록">
            <thead>
              <tr>
                {COLUMNS.map(([, label]) => (
                  <th key={label} scope="col">
                    {label}
                  </th>
                ))}
                <th scope="col" aria-label="동작" />
              </tr>
            </thead>
            <tbody>
              {coupons.map((c, i) => (
                <tr key={textOf(c.id) || i}>
                  {COLUMNS.map(([key]) => (
                    <td key={key}>{textOf(c[key])}</td>
                  ))}
                  <td class="admin-actions">
                    <Button small variant="secondary" aria-label={`수정: ${textOf(c.code)}`} onClick={() => (editing.value = c)}>
                      수정
                    </Button>
                    <Button small variant="ghost" aria-label={`사용 기록: ${textOf(c.code)}`} onClick={() => (viewing.value = c)}>
                      사용 기록
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
      {pager}
      {edit ? (
        <CouponDialog
          coupon={edit === "new" ? null : edit}
          onClose={() => (editing.value = null)}
          onDone={() => (editing.value = null)}
        />
      ) : null}
      {viewing.value ? <Redemptions coupon={viewing.value} onClose={() => (viewing.value = null)} /> : null}
    </div>
  );
}
