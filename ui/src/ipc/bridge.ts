// The page side of the shell's IPC bridge, injected as window.__VELQOR__
// before any page script runs.

export interface InvokeOptions {
  /**
   * When it fires, the call is cancelled in the core (a read stops and gives
   * back its turn, an answer waiting for the page is let go) and the promise
   * rejects with the signal's reason.
   */
  signal?: AbortSignal;
}

export interface CallOptions extends InvokeOptions {
  /**
   * Reads a JSON answer that came through the byte channel as text, in place
   * of one JSON.parse (a long answer is read in turns).
   */
  parse?: (text: string) => Promise<unknown>;
}

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>, options?: CallOptions): Promise<unknown>;
  transformCallback(fn: (value: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  /** True when the shell was started with VELQOR_DEVTOOLS=1. */
  readonly devtools?: boolean;
}

declare global {
  interface Window {
    __VELQOR__?: Bridge;
  }
}

export function hasBridge(): boolean {
  return window.__VELQOR__ !== undefined;
}

export function bridge(): Bridge {
  const b = window.__VELQOR__;
  if (!b) throw new Error("데스크톱 앱 안에서만 사용할 수 있습니다.");
  return b;
}
