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
