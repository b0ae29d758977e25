// The signed-in user's community corner: the public nickname and the
// community notifications, each in a dialog.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, Dialog, ErrorLine, List, RefusalLine, StatusLine, TextField, UnsavedMark } from "../../components";
import { readCommand, runChange, useChange, useChanging, useCoreQuery, useRefusals } from "../../ipc/query";
import { communityKeys } from "./cache";
import { asRecord, asText, nickname, noticeRead, noticeText, readNotices, when, type Notice } from "./types";

export function ProfileDialog({ onClose }: { onClose: () => void }) {
  const read = useCoreQuery({ queryKey: communityKeys.profile, queryFn: readCommand<unknown>("community_profile_get") });
  const current = read.data === undefined ? null : nickname(read.data);
  const draft = useSignal("");
  // The name as last read or saved (null until read): a draft that differs is unsaved.
  const base = useSignal<string | null>(null);
  const saved = useSignal(false);
  const save = useChange({
    item: ["community", "profile", "nickname"],
    // The dialog shows its refusal.
    keepRefusal: false,
    run: (name: string, core) => core.invoke("community_profile_update", { publicNickname: name }),
    // An answer without the name: the name sent is the one kept.
    onSuccess: (reply, sent, _c, core) =>
      core.put<unknown>(communityKeys.profile, (p) => (nickname(reply) ? reply : { ...asRecord(p), publicNickname: sent.trim() })),
  });
  useEffect(() => {
    if (current === null || base.value !== null) return;
    // What was typed before the name arrived stays.
    if (draft.value === "") draft.value = current;
    base.value = current;
  }, [current]);
  const onSave = (e: Event) => {
    e.preventDefault();
    saved.value = false;
    const sent = draft.value;
    void save.mutateAsync(sent).then(
      () => {
        base.value = sent;
        saved.value = true;
      },
      () => undefined,
    );
  };
  return (
    <Dialog
      title="내 프로필"
      onClose={onClose}
      keepOpen={save.isPending}
      actions={
        <Button variant="secondary" disabled={save.isPending} onClick={onClose}>
          닫기
        </Button>
      }
    >
      <form class="stack" aria-label="닉네임 바꾸기" onSubmit={onSave}>
        <UnsavedMark dirty={() => draft.value !== (base.value ?? "")} />
        {read.isFetching ? <StatusLine text="프로필을 불러오는 중…" /> : null}
        <ErrorLine failure={read} />
        {current !== null ? <p class="meta">{current ? `지금 닉네임: ${current}` : "아직 닉네임이 없습니다."}</p> : null}
        <TextField
          label="공개 닉네임"
          hint="2~24자의 한글, 영문, 숫자, 밑줄(_), 하이픈(-)"
          maxLength={24}
          value={draft.value}
          onValue={(v) => {
            draft.value = v;
            saved.value = false;
          }}
        />
        <div class="row">
          <Button type="submit" busy={save.isPending} disabled={!draft.value.trim()}>
            저장
          </Button>
        </div>
        <ErrorLine failure={save} />
        {saved.value ? <StatusLine text="닉네임을 저장했습니다." /> : null}
      </form>
    </Dialog>
  );
}

const NOTICE_MARKS = ["community", "notice-read"] as const;

export function NoticesDialog({ onClose }: { onClose: () => void }) {
  const list = useCoreQuery({ queryKey: communityKeys.notices, queryFn: readCommand<unknown>("community_notifications"), select: readNotices });
  /** The text of the notice a refused mark names; none for 모두 읽음. */
  const noticeOf = (key: readonly unknown[]) => {
    const n = (list.data ?? []).find((x) => asText(x.id) === key[key.length - 1]);
    return n ? noticeText(n).slice(0, 30) : undefined;
  };
  // Each notice's mark its own, and the mark of them all; a refusal stays
  // with its notice, also when the dialog is opened again.
  const readOne = (n: Notice) =>
    void runChange(
      {
        item: [...NOTICE_MARKS, asText(n.id)],
        run: (_: void, core) => core.invoke("community_notification_read", { id: asText(n.id) }),
        invalidates: () => [communityKeys.notices],
      },
      undefined,
    ).catch(() => undefined);
  const readAll = useChange({
    item: [...NOTICE_MARKS, "*"],
    run: (_: void, core) => core.invoke("community_notifications_read_all"),
    invalidates: () => [communityKeys.notices],
  });
  const busy = useChanging(NOTICE_MARKS);
  const refused = useRefusals(NOTICE_MARKS);
  const all = list.data ?? [];
  const unread = all.filter((n) => !noticeRead(n)).length;
  return (
    <Dialog
      title="알림"
      onClose={onClose}
      actions={
        <>
          <Button variant="secondary" busy={busy} disabled={!unread} onClick={() => readAll.mutate()}>
            모두 읽음
          </Button>
          <Button variant="secondary" onClick={onClose}>
            닫기
          </Button>
        </>
      }
    >
      <div class="stack notices">
        {list.isFetching && !list.data ? <StatusLine text="알림을 불러오는 중…" /> : null}
        <ErrorLine failure={list} />
        {refused.map((r) => (
          <RefusalLine key={r.id} refusal={r} item={noticeOf(r.key)} />
        ))}
        {list.data ? (
          <List
            items={all}
            keyOf={(n) => asText(n.id) || noticeText(n)}
            label="커뮤니티 알림"
            empty="알림이 없습니다."
            render={(n) => (
              <div class={`notice${noticeRead(n) ? "" : " is-unread"}`}>
                <div class="grow">
                  <p>{noticeText(n)}</p>
                  <p class="meta">{when(n.createdAt)}</p>
                </div>
                {!noticeRead(n) && asText(n.id) ? (
                  <Button small variant="secondary" busy={busy} onClick={() => readOne(n)}>
                    읽음
                  </Button>
                ) : null}
              </div>
            )}
          />
        ) : null}
      </div>
    </Dialog>
  );
}
