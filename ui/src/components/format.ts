// Text forms shared by the screens.

// One formatter for every row: WebKit makes a new one, with its own ICU
// state, on each toLocaleString, which cost a long list about a millisecond a
// row on every draw and hundreds of MB left for the collector.
const DATE_TIME = new Intl.DateTimeFormat("ko-KR", {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
});

/** A moment as the user's local date and time. */
export const dateTime = (d: Date): string => DATE_TIME.format(d);

/** A stored time text as the user's local date and time; unreadable texts as they are. */
export function when(t: string): string {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : dateTime(d);
}

/**
 * The most characters a row, a choice or a question shows of a name. The
 * studio gives no name more than 160, so each of its own shows whole; a back
 * end's may be a megabyte, whose layout alone would hold the page for seconds.
 */
export const ROW_TEXT_CHARS = 160;

/** `text` cut to `max` characters (a pair of surrogates is one), "…" after a cut. */
export function rowText(text: string, max = ROW_TEXT_CHARS): string {
  if (text.length <= max) return text;
  let end = 0;
  for (let n = 0; n < max && end < text.length; n++) {
    const c = text.charCodeAt(end);
    end += c >= 0xd800 && c <= 0xdbff && end + 1 < text.length && (text.charCodeAt(end + 1) & 0xfc00) === 0xdc00 ? 2 : 1;
  }
  return end >= text.length ? text : `${text.slice(0, end)}…`;
}
