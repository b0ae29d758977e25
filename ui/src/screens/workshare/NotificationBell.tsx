// The notification bell of the workshare screen: the count of unread
// notifications, and on a press their list. A click on an unread one marks it
// as read; "모두 읽음" marks them all. The list is read when the screen opens,
// again with the bell, after every mark and after a project's server events.
// A refused mark stays with its notice until closed or redone, also when
// the bell is opened again.
import { useSignal } from "@preact/signals";
import { Button, Dialog, ErrorLine, List, RefusalLine, StatusLine, when } from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, readCommand, runChange, useCoreQuery, useLastChange, useRefusals } from "../../ipc/query";
import { readNotifications, type Notice } from "./sharing";

const NOTIFICATIONS = keys.workshareNotifications;
/** The marks: each notice's its own, and all of them ("*"). */
const MARKS = ["workshare", "notification-read"] as const;

export function NotificationBell() {
  const list = useCoreQuery({ queryKey: NOTIFICATIONS, queryFn: readCommand<unknown>("workshare_notifications"), select: readNotifications });
  const items = list.data ?? null;
  const open = useSignal(false);
  const markAll = useLastChange([...MARKS, "*"], { exact: true });
  const refused = useRefusals(MARKS);
  const mark = (n: Notice | null) =>
    void runChange(
      {
        item: [...MARKS, n ? n.id : "*"],
        run: (_: void, core) => core.invoke(n ? "workshare_notification_read" : "workshare_notifications_read_all", n ? { id: n.id } : {}),
        invalidates: () => [NOTIFICATIONS],
      },
      undefined,
    ).catch(() => undefined);

  const show = () => {
    open.value = true;
    void invalidate(NOTIFICATIONS);
  };
  const readOne = (n: Notice) => {
    if (!n.read && n.id) mark(n);
  };
  const readAll = () => mark(null);
  const about = (key: readonly unknown[]) => items?.find((n) => n.id === key[key.length - 1])?.text;

  const all = items ?? [];
  const unread = all.filter((n) => !n.read).length;
  return (
    <>
      <button
        type="button"
        class="btn btn-secondary bell"
        aria-label={unread ? `알림 (읽지 않음 ${unread}개)` : "알림"}
        aria-haspopup="dialog"
        onClick={show}
      >
        <svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true">
          <path
            d="M10 2.5a5 5 0 0 0-5 5v3.2L3.5 13.5h13L15 10.7V7.5a5 5 0 0 0-5-5zM8 15.5a2 2 0 0 0 4 0"
            fill="none"
            stroke="currentColor"
            stroke-width="1.5"
            stroke-linejoin="round"
          />
        </svg>
        알림
        {unread ? <span class="bell-count">{unread > 99 ? "99+" : unread}</span> : null}
      </button>
      {open.value ? (
        <Dialog
          title="워크쉐어 알림"
          onClose={() => (open.value = false)}
          actions={
            <>
              <Button variant="secondary" busy={markAll.isPending} disabled={!unread} onClick={readAll}>
                모두 읽음
              </Button>
              <Button variant="secondary" onClick={() => (open.value = false)}>
                닫기
              </Button>
            </>
          }
        >
          <div class="stack notices">
            {list.isFetching && items === null ? <StatusLine text="알림을 읽는 중…" /> : null}
            <ErrorLine failure={list} />
            {refused.map((r) => (
              <RefusalLine key={r.id} refusal={r} item={about(r.key)} />
            ))}
            {items !== null && !all.length ? <p class="meta">알림이 없습니다.</p> : null}
            {all.length ? (
              <List
                class="bell-list"
                label="워크쉐어 알림"
                empty=""
                items={all}
                keyOf={(n, i) => n.id || `n${i}`}
                render={(n) => (
                  <button
                      type="button"
                      class={`list-button notice${n.read ? "" : " is-unread"}`}
                      aria-label={n.read ? undefined : `읽음으로 표시: ${n.text}`}
                      onClick={() => readOne(n)}
                    >
                      <p>{n.text}</p>
                      {n.detail ? <p>{n.detail}</p> : null}
                      <p class="meta">{[n.createdAt ? when(n.createdAt) : "", n.read ? "" : "읽지 않음"].filter(Boolean).join(" · ")}</p>
                    </button>
                )}
              />
            ) : null}
          </div>
        </Dialog>
      ) : null}
    </>
  );
}
