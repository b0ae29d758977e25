// Recent projects: the start screen. Render sessions and workshare projects
// the user worked on, newest first; a card opens its screen on that item.
import { useSignal, useSignalEffect } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, EmptyState, ErrorLine, Image, StatusLine, when } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { currentScreen, openOn, shownScreen } from "../../state/nav";
import { MAX, PAGE, pictureSource, readRecent, readRecents, recentKey, useRemotePictures, type RecentProject } from "./recent";
import "./recent.css";

const BADGE = { render: "렌더", workshare: "워크쉐어" } as const;

function Card({ p, picture, onVisible, onOpen, busy }: {
  p: RecentProject;
  picture: string | null;
  onVisible: () => void;
  onOpen: () => void;
  busy: boolean;
}) {
  const ref = useRef<HTMLButtonElement>(null);
  const source = pictureSource(p);
  useEffect(() => {
    if (source !== "fetch") return;
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") {
      onVisible();
      return;
    }
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        seen.disconnect();
        onVisible();
      }
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [source, p.thumbnailUrl]);
  const name = p.name || "이름 없음";
  return (
    <button ref={ref} type="button" class="card recent-card" data-mode={p.mode} disabled={busy} onClick={onOpen} aria-label={`${name} 열기`}>
      <Image class="recent-thumb" src={picture} alt="" fallback={<span class="recent-thumb-mark">{BADGE[p.mode]}</span>} />
      <span class="recent-meta">
        <span class="recent-name" title={name}>{name}</span>
        <span class="recent-line">
          <span class={`badge recent-badge is-${p.mode}`}>{BADGE[p.mode]}</span>
          <span class="recent-time">{p.lastOpenedAt ? when(p.lastOpenedAt) : ""}</span>
        </span>
      </span>
    </button>
  );
}

export default function RecentScreen() {
  const entries = useSignal<RecentProject[] | null>(null);
  const limit = useSignal(PAGE);
  const { pictures, want } = useRemotePictures();
  const list = useCommand((n: number) => invoke<unknown>("projects_list_recent", { limit: n }));
  const open = useCommand((id: string) => invoke<unknown>("projects_open", { id }));

  const load = async (n: number) => {
    const answer = await list.run(n);
    if (answer !== undefined) entries.value = readRecents(answer);
  };
  // Read again whenever the screen is shown: other screens add to the list.
  useSignalEffect(() => {
    if (currentScreen.value === "recent") void load(limit.peek());
  });

  const more = () => {
    limit.value = Math.min(MAX, limit.value + PAGE);
    void load(limit.value);
  };

  const onOpen = async (p: RecentProject) => {
    const at = shownScreen.now();
    const found = readRecent(await open.run(p.id));
    if (!found) return;
    // A screen the user went to meanwhile (even back here) stands.
    shownScreen.follow(at, () => openOn(found.mode === "render" ? "rendering" : "workshare", recentKey(found.id), found.name));
  };

  const shown = entries.value;
  const canMore = shown !== null && shown.length >= limit.value && limit.value < MAX;
  return (
    <div class="recent">
      <div class="toolbar">
        <Button small variant="secondary" onClick={() => void load(limit.value)} disabled={list.running.value}>
          새로 고침
        </Button>
      </div>
      {list.running.value && shown === null ? <StatusLine text="최근 프로젝트를 읽는 중…" /> : null}
      <ErrorLine of={list} />
      <ErrorLine of={open} />
      {shown !== null && !shown.length ? (
        <EmptyState text="최근 작업이 없습니다. 렌더링이나 워크쉐어에서 작업을 시작해 보세요." />
      ) : null}
      {shown?.length ? (
        <ul class="recent-grid" aria-label="최근 프로젝트">
          {shown.map((p) => {
            const source = pictureSource(p);
            const picture = source === "inline" ? p.thumbnailUrl : source === "fetch" ? pictures.value[p.thumbnailUrl!] ?? null : null;
            return (
              <li key={p.id}>
                <Card p={p} picture={picture} busy={open.running.value} onVisible={() => want(p.thumbnailUrl!)} onOpen={() => void onOpen(p)} />
              </li>
            );
          })}
        </ul>
      ) : null}
      {canMore ? (
        <div class="recent-more">
          <Button variant="secondary" onClick={more} disabled={list.running.value}>
            더 보기
          </Button>
        </div>
      ) : null}
    </div>
  );
}
