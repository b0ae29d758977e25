import { AREAS, SCREENS, isShown } from "../screens/registry";
import { startAuth } from "../state/auth";
import { currentScreen, navigate } from "../state/nav";

/** The screens grouped by area; areas without a shown screen are left out. */
export function Nav() {
  // Some entries depend on the signed-in user's role.
  startAuth();
  const current = currentScreen.value;
  return (
    <nav class="nav" aria-label="화면">
      {AREAS.map((area) => {
        const entries = SCREENS.filter((s) => s.area === area.id && isShown(s));
        if (!entries.length) return null;
        return (
          <div class="nav-group" key={area.id} role="group" aria-labelledby={`nav-area-${area.id}`}>
            <p class="nav-area" id={`nav-area-${area.id}`}>
              {area.label}
            </p>
            {entries.map((s) => (
              <button
                type="button"
                key={s.id}
                class={`nav-item${s.id === current ? " is-active" : ""}`}
                aria-current={s.id === current ? "page" : undefined}
                data-screen={s.id}
                onClick={() => navigate(s.id)}
              >
                {s.label}
              </button>
            ))}
          </div>
        );
      })}
    </nav>
  );
}
