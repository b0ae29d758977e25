// Recent projects: the start screen. Render sessions and workshare projects
// the user worked on, newest first; a card opens its screen on that item.
import { useSignal } from "@preact/signals";
import { keepPreviousData } from "@tanstack/preact-query";
import { useEffect, useRef } from "preact/hooks";
import { Button, EmptyState, ErrorLine, Image, StatusLine, when } from "../../components";
import { keys } from "../../ipc/keys";
import { invalidate, queryClient, readCommand, useCoreQuery } from "../../ipc/query";
import { openOn, shownScreen, useShownAgain } from "../../state/nav";
import { useSelection } from "../../state/selection";
import { cardPicture, MAX, PAGE, pictureSource, readRecent, readRecents, recentKey, type RecentProject } from "./recent";
import "./recent.css";

const BADGE = { render: "렌더", workshare: "워크쉐어" } as const;

function Card({ p, onOpen, busy }: { p: RecentProject; onOpen: () => void; busy: boolean }) {
  const ref = useRef<HTMLButtonElement>(null);
  const source = pictureSource(p);
  const asked = source === "ref" || source === "link";
  // A picture the core makes is asked once its card comes into view.
  const seen = useSignal(false);
  useEffect(() => {
    if (!asked) return;
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") {
      seen.value = true;
      return;
    }
    const watch = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        watch.disconnect();
        seen.value = true;
      }
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, [asked, p.thumbnailUrl]);
  const made = useCoreQuery({ ...cardPicture(p.thumbnailUrl ?? ""), enabled: asked && seen.value });
  const picture = source === "inline" ? p.thumbnailUrl : asked ? (made.data ?? null) : null;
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

/** One entry as the core opens it, keyed by the entry. */
const openQuery = (id: string) => ({ queryKey: ["projects", "open", id], queryFn: readCommand<unknown>("projects_open", { id }) });

export default function RecentScreen() {
  const limit = useSignal(PAGE);
  // The list grows by a page at a time; the cards shown stay while the longer one is read.
  const list = useCoreQuery({
    queryKey: [...keys.recentProjects, limit.value],
    queryFn: readCommand<unknown>("projects_list_recent", { limit: limit.value }),
    select: readRecents,
    placeholderData: keepPreviousData,
  });
  // The entry opened last, whose reading the line below the toolbar speaks of.
  const opening = useSignal("");
  const open = useCoreQuery({ ...openQuery(opening.value), enabled: false });
  // Each press an ask: of two entries opened one after the other, the later one opens.
  const asks = useSelection<string>();

  // Read again whenever the screen is shown again: other screens add to the list.
  useShownAgain("recent", () => void invalidate(keys.recentProjects));

  const more = () => {
    limit.value = Math.min(MAX, limit.value + PAGE);
  };

  const onOpen = async (p: RecentProject) => {
    const at = shownScreen.now();
    asks.chooseAnew(p.id);
    const asked = asks.now();
    opening.value = p.id;
    let answer: unknown;
    try {
      answer = await queryClient.fetchQuery({ ...openQuery(p.id), staleTime: 0 });
    } catch {
      // The refusal is shown.
      return;
    }
    const found = readRecent(answer);
    if (!found) return;
    // A screen the user went to meanwhile (even back here) stands, and so does a later ask.
    if (asks.holds(asked)) shownScreen.follow(at, () => openOn(found.mode === "render" ? "rendering" : "workshare", recentKey(found.id), found.name));
  };

  const shown = list.data ?? null;
  const canMore = shown !== null && shown.length >= limit.value && limit.value < MAX;
  return (
    <div class="recent">
      <div class="toolbar">
        <Button small variant="secondary" onClick={() => void invalidate(keys.recentProjects)} disabled={list.isFetching}>
          새로 고침
        </Button>
      </div>
      {list.isFetching && shown === null ? <StatusLine text="최근 프로젝트를 읽는 중…" /> : null}
      <ErrorLine failure={list} />
      {opening.value ? <ErrorLine failure={open} /> : null}
      {shown !== null && !shown.length ? (
        <EmptyState text="최근 작업이 없습니다. 렌더링이나 워크쉐어에서 작업을 시작해 보세요." />
      ) : null}
      {shown?.length ? (
        <ul class="recent-grid" aria-label="최근 프로젝트">
          {shown.map((p) => (
            <li key={p.id}>
              <Card p={p} busy={open.isFetching} onOpen={() => void onOpen(p)} />
            </li>
          ))}
        </ul>
      ) : null}
      {canMore ? (
        <div class="recent-more">
          <Button variant="secondary" onClick={more} disabled={list.isFetching}>
            더 보기
          </Button>
        </div>
      ) : null}
    </div>
  );
}
