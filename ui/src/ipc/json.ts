// A large JSON answer read in turns. JSON.parse of one takes the page as long
// as it runs (2.7 MB, a list of 20,000 projects: 50-75 ms in WebKit, with no
// input answered meanwhile). Here the text is cut where its arrays and
// objects separate their members: each run of members up to `batch` long is
// read by JSON.parse, a member longer than that is cut the same way, and the
// page gets a turn whenever `turnMs` has passed. The value, and what is
// refused, are JSON.parse's.

export interface Turns {
  /** The longest text one JSON.parse reads (a longer member that cannot be cut, a string, is read whole). */
  batch?: number;
  /** How long the reading goes on before the page gets a turn. */
  turnMs?: number;
  /** How the page is given a turn. */
  turn?: () => Promise<void>;
}

const BATCH = 64 * 1024;
const TURN_MS = 8;

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const COLON = 0x3a;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;

const space = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
const refuse = (why: string, at: number) => new SyntaxError(`JSON Parse error: ${why} at ${at}`);

/** The end of the string whose opening quote is at `at`: the index after its closing quote. */
function stringEnd(text: string, at: number): number {
  for (let q = text.indexOf('"', at + 1); q >= 0; q = text.indexOf('"', q + 1)) {
    let slashes = 0;
    while (text.charCodeAt(q - 1 - slashes) === BACKSLASH) slashes++;
    if (slashes % 2 === 0) return q + 1;
  }
  throw refuse("unterminated string", at);
}

/** Where the member starting at `at` ends: the comma or closing bracket after it, at its own depth. */
function memberEnd(text: string, at: number, to: number): number {
  let depth = 0;
  for (let i = at; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) i = stringEnd(text, i) - 1;
    else if (c === OPEN_ARRAY || c === OPEN_OBJECT) depth++;
    else if (c === CLOSE_ARRAY || c === CLOSE_OBJECT) {
      if (depth === 0) return i;
      depth--;
    } else if (c === COMMA && depth === 0) return i;
  }
  throw refuse("unterminated array or object", at);
}

function skipSpace(text: string, at: number, to: number): number {
  while (at < to && space(text.charCodeAt(at))) at++;
  return at;
}

// A turn for the page: a message to itself, which timers would hold back
// 4 ms each once nested.
const waiting: (() => void)[] = [];
let port: MessagePort | null = null;
function nextTurn(): Promise<void> {
  return new Promise((go) => {
    if (!port) {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => waiting.shift()?.();
      port = channel.port2;
    }
    waiting.push(go);
    port.postMessage(0);
  });
}

class Reader {
  private turnStart = performance.now();
  constructor(
    private readonly text: string,
    private readonly batch: number,
    private readonly turnMs: number,
    private readonly giveTurn: () => Promise<void>,
  ) {}

  private async turn(): Promise<void> {
    if (performance.now() - this.turnStart < this.turnMs) return;
    await this.giveTurn();
    this.turnStart = performance.now();
  }

  /** The value spelled by text[from, to), which holds no space at either end. */
  async value(from: number, to: number): Promise<unknown> {
    const c = this.text.charCodeAt(from);
    if (to - from <= this.batch || (c !== OPEN_ARRAY && c !== OPEN_OBJECT)) return JSON.parse(this.text.slice(from, to));
    return this.members(from, to, c === OPEN_OBJECT);
  }

  private async members(from: number, to: number, object: boolean): Promise<unknown> {
    const { text } = this;
    const close = object ? CLOSE_OBJECT : CLOSE_ARRAY;
    const out: Record<string, unknown> | unknown[] = object ? {} : [];
    const put = (key: string, v: unknown) => Object.defineProperty(out, key, { value: v, writable: true, enumerable: true, configurable: true });
    // A run of small members, read together by one JSON.parse.
    let runFrom = -1;
    let runTo = -1;
    const flush = async () => {
      if (runFrom < 0) return;
      const part: unknown = JSON.parse(object ? `{${text.slice(runFrom, runTo)}}` : `[${text.slice(runFrom, runTo)}]`);
      runFrom = -1;
      if (Array.isArray(part)) for (const v of part) (out as unknown[]).push(v);
      else for (const key of Object.keys(part as object)) put(key, (part as Record<string, unknown>)[key]);
      await this.turn();
    };
    for (let at = from + 1, first = true; ; first = false) {
      const end = memberEnd(text, at, to);
      const start = skipSpace(text, at, end);
      const last = text.charCodeAt(end) === close;
      if (start === end) {
        // Nothing between the separators: only an empty array or object may.
        if (!(first && last)) throw refuse("missing value", end);
      } else if (end - start > this.batch) {
        await flush();
        let stop = end;
        while (space(text.charCodeAt(stop - 1))) stop--;
        if (object) {
          if (text.charCodeAt(start) !== QUOTE) throw refuse("expected a name", start);
          const nameEnd = stringEnd(text, start);
          const colon = skipSpace(text, nameEnd, stop);
          if (text.charCodeAt(colon) !== COLON) throw refuse("expected ':'", colon);
          const name = JSON.parse(text.slice(start, nameEnd)) as string;
          put(name, await this.value(skipSpace(text, colon + 1, stop), stop));
        } else (out as unknown[]).push(await this.value(start, stop));
        await this.turn();
      } else {
        if (runFrom < 0) runFrom = at;
        runTo = end;
        if (runTo - runFrom > this.batch) await flush();
      }
      if (last) {
        await flush();
        if (end !== to - 1) throw refuse("unexpected text after the value", end + 1);
        return out;
      }
      if (text.charCodeAt(end) !== COMMA) throw refuse("mismatched bracket", end);
      at = end + 1;
    }
  }
}

/** JSON.parse of `text`, giving the page a turn while a long one is read. */
export async function parseInTurns(text: string, { batch = BATCH, turnMs = TURN_MS, turn = nextTurn }: Turns = {}): Promise<unknown> {
  if (text.length <= batch) return JSON.parse(text);
  const from = skipSpace(text, 0, text.length);
  let to = text.length;
  while (to > from && space(text.charCodeAt(to - 1))) to--;
  if (from === to) return JSON.parse(text);
  return new Reader(text, batch, turnMs, turn).value(from, to);
}
