// The page side of the shell's IPC bridge (injected as window.__VELQOR__).

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (value: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __VELQOR__?: Bridge;
  }
}

export interface AppEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

function bridge(): Bridge {
  const b = window.__VELQOR__;
  if (!b) throw new Error("데스크톱 앱 안에서만 사용할 수 있습니다.");
  return b;
}

export function hasBridge(): boolean {
  return window.__VELQOR__ !== undefined;
}

/** A per-call channel for streamed answers (passed as e.g. `onEvent`). */
export class Channel<T = unknown> {
  readonly id: number;
  constructor(onMessage: (message: T) => void) {
    this.id = bridge().transformCallback((m) => onMessage(m as T));
  }
  close(): void {
    bridge().unregisterCallback(this.id);
  }
  toJSON(): number {
    return this.id;
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const plain = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
  return (await bridge().invoke(cmd, plain)) as T;
}

export type Unlisten = () => Promise<void>;

/** Listens to an app event; "*" hears every event. */
export async function listen<T = unknown>(event: string, fn: (e: AppEvent<T>) => void): Promise<Unlisten> {
  const b = bridge();
  const handler = b.transformCallback((e) => fn(e as AppEvent<T>));
  const eventId = await invoke<number>("plugin:event|listen", { event, handler });
  return async () => {
    b.unregisterCallback(handler);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

export const windowControls = {
  minimize: () => invoke("plugin:window|minimize"),
  toggleMaximize: () => invoke("plugin:window|toggle_maximize"),
  close: () => invoke("plugin:window|close"),
  startDragging: () => invoke("plugin:window|start_dragging"),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
};

export async function notify(title: string, body: string): Promise<void> {
  if (await invoke<boolean>("plugin:notification|is_permission_granted")) {
    await invoke("plugin:notification|notify", { options: { title, body } });
  }
}
