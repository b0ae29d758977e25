// Text forms shared by the screens.

/** A stored time text as the user's local date and time; unreadable texts as they are. */
export function when(t: string): string {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString("ko-KR");
}
