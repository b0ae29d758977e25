// The signed-in user's community corner: the public nickname and the
// community notifications, each in a dialog.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, Dialog, ErrorLine, List, StatusLine, TextField, UnsavedMark } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { nickname, noticeRead, noticeText, readNotices, when, asText, type Notice } from "./types";

export function ProfileDialog({ onClose }: { onClose: () => void }) {
  const current = useSignal<string | null>(null);
  const draft = useSignal("");
  // The name as last read or saved: a draft that differs is unsaved.
  const base = useSignal("");
  const saved = useSignal(false);
  const read = useCommand(() => invoke("community_profile_get"));
  const save = useCommand((name: string) => invoke("community_profile_update", { publicNickname: name }));
  useEffect(() => {
    void read.run().then((p) => {
      if (p === undefined) return;
      current.value = nickname(p);
      // What was typed before the name arrived stays.
      if (draft.value === base.value) draft.value = current.value;
      base.value = current.value;
    });
  }, []);
  const onSave = async (e: Event) => {
    e.preventDefault();
    saved.value = false;
    const sent = draft.value;
    const reply = await save.run(sent);
    if (reply === undefined) return;
    base.value = sent;
    current.value = nickname(reply) || sent.trim();
    saved.value = true;
  };
  return (
    <Dialog
      title="내 프로필"
      onClose={onClose}
      keepOpen={save.running.value}
      actions={
        <Button variant="secondary" disabled={save.running.value} onClick={onClose}>
          닫기
        </Button>
      }
    >
      <form class="stack" aria-label="닉네임 바꾸기" onSubmit={(e) => void onSave(e)}>
        <UnsavedMark dirty={() => draft.value !== base.value} />
        {read.running.value ? <StatusLine text="프로필을 불러오는 중…" /> : null}
        <ErrorLine of={read} />
        {current.value !== null ? (
          <p class="meta">{current.value ? `지금 닉네임: ${current.value}` : "아직 닉네임이 없습니다."}</p>
        ) : null}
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
          <Button type="submit" busy={save.running.value} disabled={!draft.value.trim()}>
            저장
          </Button>
        </div>
        <ErrorLine of={save} />
        {saved.value ? <StatusLine text="닉네임을 저장했습니다." /> : null}
      </form>
    </Dialog>
  );
}

export function NoticesDialog({ onClose }: { onClose: () => void }) {
  const items = useSignal<Notice[] | null>(null);
  const list = useCommand(() => invoke("community_notifications"));
  const mark = useCommand((work: () => Promise<unknown>) => work());
  const load = async () => {
    const reply = await list.run();
    if (reply !== undefined) items.value = readNotices(reply);
  };
  useEffect(() => void load(), []);
  const readOne = async (n: Notice) => {
    if ((await mark.run(() => invoke("community_notification_read", { id: asText(n.id) }))) !== undefined) await load();
  };
  const readAll = async () => {
    if ((await mark.run(() => invoke("community_notifications_read_all"))) !== undefined) await load();
  };
  const all = items.value ?? [];
  const unread = all.filter((n) => !noticeRead(n)).length;
  return (
    <Dialog
      title="알림"
      onClose={onClose}
      actions={
        <>
          <Button variant="secondary" busy={mark.running.value} disabled={!unread} onClick={() => void readAll()}>
            모두 읽음
          </Button>
          <Button variant="secondary" onClick={onClose}>
            닫기
          </Button>
        </>
      }
    >
      <div class="stack notices">
        {list.running.value && items.value === null ? <StatusLine text="알림을 불러오는 중…" /> : null}
        <ErrorLine of={list} />
        <ErrorLine of={mark} />
        {items.value !== null ? (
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
                  <Button small variant="secondary" busy={mark.running.value} onClick={() => void readOne(n)}>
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
