// The window's frame: title bar, navigation, the open screen, notices and the
// confirmation dialog. Screens load on their first visit and stay mounted, so
// work in one goes on while another is open.
import { useSignalEffect } from "@preact/signals";
import { Component, type ComponentChildren, type ComponentType } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../ipc";
import { SCREENS, isShown, type ScreenEntry } from "../screens/registry";
import { FIRST_SCREEN, currentScreen, navigate } from "../state/nav";
import { ConfirmHost } from "../components/Dialog";
import { ErrorLine } from "../components/ErrorLine";
import { Nav } from "./Nav";
import { OfflineNotice } from "./OfflineNotice";
import { SignInGate } from "./SignInGate";
import { TitleBar } from "../components/TitleBar";
import { Toasts } from "../components/Toast";

const loaded = new Map<string, ComponentType>();

function ScreenFailure({ text }: { text: string }) {
  return (
    <div class="screen-failure" data-screen-error="">
      <p>화면을 열지 못했습니다.</p>
      <ErrorLine text={text} />
    </div>
  );
}

/** Catches what a screen throws while it renders. */
class Guard extends Component<{ children: ComponentChildren }, { error: string }> {
  state = { error: "" };
  static getDerivedStateFromError(e: unknown) {
    return { error: errorText(e) };
  }
  componentDidCatch(e: unknown) {
    console.error(e);
  }
  render() {
    return this.state.error ? <ScreenFailure text={this.state.error} /> : this.props.children;
  }
}

function ScreenView({ entry }: { entry: ScreenEntry }) {
  const [View, setView] = useState<ComponentType | null>(() => loaded.get(entry.id) ?? null);
  const [error, setError] = useState("");
  useEffect(() => {
    if (View) return;
    let live = true;
    entry.load().then(
      (m) => {
        loaded.set(entry.id, m.default);
        if (live) setView(() => m.default);
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [entry]);
  if (error) return <ScreenFailure text={error} />;
  if (!View) return <p class="status-line">불러오는 중…</p>;
  const body = (
    <Guard>
      <View />
    </Guard>
  );
  return entry.signIn ? <SignInGate>{body}</SignInGate> : body;
}

export function Frame() {
  const visited = useRef<string[]>([]).current;
  const current = currentScreen.value;
  if (!visited.includes(current)) visited.push(current);
  // A screen that is no longer offered (developer mode switched off) closes.
  useSignalEffect(() => {
    const entry = SCREENS.find((s) => s.id === currentScreen.value);
    if (!entry || !isShown(entry)) navigate(FIRST_SCREEN);
  });
  return (
    <div class="app">
      <TitleBar />
      <OfflineNotice />
      <div class="app-body">
        <Nav />
        <main class="content">
          {visited.map((id) => {
            const entry = SCREENS.find((s) => s.id === id);
            if (!entry || !isShown(entry)) return null;
            return (
              <section key={id} class="screen" data-screen={id} hidden={id !== current} aria-labelledby={`screen-title-${id}`}>
                <header class="screen-header">
                  <h1 id={`screen-title-${id}`}>{entry.label}</h1>
                </header>
                <ScreenView entry={entry} />
              </section>
            );
          })}
        </main>
      </div>
      <Toasts />
      <ConfirmHost />
    </div>
  );
}
