// Pieces the board and the prompt gallery share: the search box, the
// translation of a post or prompt and the sign-in line under a comment thread.
import type { Signal } from "@preact/signals";
import type { MutationKey } from "@tanstack/preact-query";
import type { ComponentChildren } from "preact";
import { Button, ErrorLine, StatusLine } from "../../components";
import { keys } from "../../ipc/keys";
import { runChange, useLastChange, type Core } from "../../ipc/query";
import { navigate } from "../../state/nav";
import { LOCALES } from "./types";

export function SearchBox(p: {
  id: string;
  label: string;
  placeholder: string;
  maxLength: number;
  value: string;
  onValue: (v: string) => void;
  onSubmit: () => void;
}) {
  return (
    <form
      class="row grow"
      role="search"
      aria-label={p.label}
      onSubmit={(e) => {
        e.preventDefault();
        p.onSubmit();
      }}
    >
      <div class="field grow">
        <label class="field-label" for={p.id}>
          검색
        </label>
        <input
          id={p.id}
          class="input"
          type="search"
          maxLength={p.maxLength}
          placeholder={p.placeholder}
          value={p.value}
          onInput={(e) => p.onValue(e.currentTarget.value)}
        />
      </div>
      <Button variant="secondary" type="submit">
        검색
      </Button>
    </form>
  );
}

/** The 번역 row: one button per locale, and 원문 보기 while a translation shows. */
function TranslateBar(p: {
  current: string | null;
  signedIn: boolean;
  busy: boolean;
  onPick: (locale: string) => void;
  onOriginal: () => void;
}) {
  return (
    <>
      <div class="row wrap post-translate" role="group" aria-label="번역">
        <span class="meta">번역</span>
        {LOCALES.map(([locale, label]) => (
          <Button
            key={locale}
            small
            variant={p.current === locale ? "primary" : "secondary"}
            disabled={!p.signedIn}
            busy={p.busy}
            onClick={() => p.onPick(locale)}
          >
            {label}
          </Button>
        ))}
        {p.current ? (
          <Button small variant="ghost" onClick={p.onOriginal}>
            원문 보기
          </Button>
        ) : null}
      </div>
      {!p.signedIn ? <p class="meta">번역은 로그인한 뒤 사용할 수 있습니다.</p> : null}
    </>
  );
}

/**
 * The 번역 row of a post or prompt and, under it, the translation shown: its
 * locale, its title and what `children` draws of the rest. `shown` belongs to
 * the owner and its account, so a translation on its way lands there
 * whatever view is open, and never under the next account.
 */
export function TranslationPanel<T extends { locale: string; title: string }>(p: {
  changeKey: MutationKey;
  shown: Signal<T | null>;
  signedIn: boolean;
  ask: (core: Core, locale: string) => Promise<T>;
  children: (t: T) => ComponentChildren;
}) {
  const translate = useLastChange(p.changeKey);
  const onPick = (locale: string) => {
    // Paid: never asked for twice at once, also by a second click before the
    // buttons turn off; the balance is read again, answered or refused.
    const shown = p.shown;
    void runChange(
      {
        item: p.changeKey,
        run: (l: string, core) => p.ask(core, l),
        invalidates: () => [keys.accountCredits],
        refusalInvalidates: () => [keys.accountCredits],
      },
      locale,
    ).then(
      // Shown once its run has ended, so the buttons are free again.
      (t) => void (shown.value = t),
      () => undefined,
    );
  };
  const t = p.shown.value;
  return (
    <>
      <TranslateBar
        current={t?.locale ?? null}
        signedIn={p.signedIn}
        busy={translate.isPending}
        onPick={onPick}
        onOriginal={() => (p.shown.value = null)}
      />
      {translate.isPending ? <StatusLine text="번역하는 중…" /> : null}
      <ErrorLine failure={translate} />
      {t ? (
        <section class="post-translation" aria-label="번역문">
          <p class="meta">{LOCALES.find(([k]) => k === t.locale)?.[1]} 번역</p>
          {t.title ? <h3 class="post-title">{t.title}</h3> : null}
          {p.children(t)}
        </section>
      ) : null}
    </>
  );
}

export function SignInToComment() {
  return (
    <p class="meta row wrap">
      <span>댓글을 쓰려면 로그인해 주세요.</span>
      <Button small variant="secondary" onClick={() => navigate("account")}>
        로그인
      </Button>
    </p>
  );
}
