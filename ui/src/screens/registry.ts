// Every screen of the studio, grouped by area in the navigation. A new screen
// adds one line here; its folder loads on first visit as its own chunk.
import type { ComponentType } from "preact";
import { auth } from "../state/auth";
import { devMode } from "../state/devmode";

export interface Area {
  id: string;
  label: string;
}

export interface ScreenEntry {
  id: string;
  area: string;
  label: string;
  load: () => Promise<{ default: ComponentType }>;
  /** Shown behind the sign-in gate. */
  signIn?: boolean;
  /** Whether the entry is offered; may read signals. */
  shown?: () => boolean;
}

/** Areas in navigation order. */
export const AREAS: Area[] = [
  { id: "start", label: "시작" },
  { id: "cad", label: "CAD" },
  { id: "workspaces", label: "작업공간" },
  { id: "community", label: "커뮤니티" },
  { id: "rendering", label: "렌더링" },
  { id: "account", label: "계정" },
  { id: "app", label: "앱" },
];

export const SCREENS: ScreenEntry[] = [
  { id: "recent", area: "start", label: "최근 프로젝트", load: () => import("./recent") },
  { id: "cad", area: "cad", label: "CAD 연결", load: () => import("./cad") },
  { id: "plugins", area: "cad", label: "CAD 플러그인", load: () => import("./plugins") },
  { id: "agent", area: "cad", label: "에이전트", load: () => import("./agent"), signIn: true },
  { id: "workspaces", area: "workspaces", label: "로컬 작업공간", load: () => import("./workspaces") },
  { id: "workshare", area: "workspaces", label: "워크쉐어", load: () => import("./workshare"), signIn: true },
  { id: "canvas", area: "workspaces", label: "공유 캔버스", load: () => import("./canvas"), signIn: true },
  { id: "community", area: "community", label: "커뮤니티", load: () => import("./community") },
  // Render sessions, templates and captures are each account's own.
  { id: "rendering", area: "rendering", label: "렌더링", load: () => import("./rendering"), signIn: true },
  { id: "account", area: "account", label: "계정", load: () => import("./account") },
  // Offered to administrators only; the back end still checks every request.
  {
    id: "admin",
    area: "account",
    label: "관리자",
    load: () => import("./admin"),
    signIn: true,
    shown: () => auth.value?.loggedIn === true && auth.value.role === "admin",
  },
  { id: "settings", area: "app", label: "설정", load: () => import("./settings") },
  { id: "about", area: "app", label: "정보", load: () => import("./about") },
  { id: "console", area: "app", label: "개발자 콘솔", load: () => import("./devconsole"), shown: () => devMode.value },
];

export function isShown(s: ScreenEntry): boolean {
  return s.shown ? s.shown() : true;
}
