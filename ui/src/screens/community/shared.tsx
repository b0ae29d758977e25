// Pieces the board and the prompt gallery share: the search box, the
// translation buttons and the sign-in line under a comment thread.
import { Button } from "../../components";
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
export function TranslateBar(p: {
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
