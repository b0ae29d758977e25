// The only way from the page to the core: named commands and app events.
import { useEffect, useRef } from "preact/hooks";
import { bridge, type InvokeOptions } from "./bridge";
import { parseInTurns } from "./json";

export { hasBridge, type InvokeOptions } from "./bridge";

export interface AppEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

/** The page's text for a refusal that came without words. */
export const EMPTY_REFUSAL = "요청이 거절되었습니다";

/** The text of a failed command as the core returned it. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/**
 * Calls a named command; rejects with the command's own error text. With a
 * signal (e.g. a query's), the call is cancelled in the core when it fires
 * and the promise rejects with the signal's reason instead.
 */
export async function invoke<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  options: InvokeOptions = {},
): Promise<T> {
  // Signals, class instances and undefined members become plain JSON here.
  const plain = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
  try {
    return (await bridge().invoke(name, plain, options.signal ? { signal: options.signal, parse: parseInTurns } : { parse: parseInTurns })) as T;
  } catch (e) {
    if (options.signal?.aborted) throw options.signal.reason;
    throw errorText(e);
  }
}

/**
 * Calls a command that answers raw bytes: the shell hands them over as an
 * ArrayBuffer (never as JSON or Base64). Rejects with the command's error
 * text, or with the signal's reason once it fired.
 */
export async function invokeBytes(
  name: string,
  args: Record<string, unknown> = {},
  options: InvokeOptions = {},
): Promise<ArrayBuffer> {
  const answer = await invoke<unknown>(name, args, options);
  if (!(answer instanceof ArrayBuffer)) throw `${name}: 바이너리 응답이 아닙니다`;
  return answer;
}

/**
 * Listens to an app event ("*" hears every event). The returned function
 * stops listening at once, also while the registration is still on its way.
 */
export function listen<T = unknown>(event: string, fn: (payload: T, e: AppEvent<T>) => void): Unlisten {
  const b = bridge();
  let closed = false;
  const handler = b.transformCallback((raw) => {
    if (closed) return;
    const e = raw as AppEvent<T>;
    fn(e.payload, e);
  });
  const registered = b.invoke("plugin:event|listen", { event, handler }) as Promise<number>;
  registered.catch((e) => console.error(`listen ${event}: ${errorText(e)}`));
  return () => {
    if (closed) return;
    closed = true;
    b.unregisterCallback(handler);
    registered.then((eventId) => b.invoke("plugin:event|unlisten", { event, eventId })).catch(() => undefined);
  };
}

/** Listens while the component is mounted; the newest `fn` is always called. */
export function useEvent<T = unknown>(event: string, fn: (payload: T, e: AppEvent<T>) => void): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => listen<T>(event, (p, e) => latest.current(p, e)), [event]);
}

/** A per-call channel for streamed answers, passed as a command argument. */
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

export const windowControls = {
  minimize: () => invoke("plugin:window|minimize"),
  toggleMaximize: () => invoke("plugin:window|toggle_maximize"),
  close: () => invoke("plugin:window|close"),
  startDragging: () => invoke("plugin:window|start_dragging"),
};

/** A system notification; a click on it brings the window forward. */
export async function notify(title: string, body: string): Promise<void> {
  await invoke("notify_system", { title, body });
}
