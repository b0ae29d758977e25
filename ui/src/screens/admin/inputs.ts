// Turning what an administrator typed into the inputs the core checks. Numbers
// that are plain digits go as numbers; anything else goes as typed, so the
// core's own refusal names the field.

/** A number field: absent when blank, a number for plain digits, else the text. */
export function numberInput(text: string): number | string | undefined {
  const t = text.trim();
  if (!t) return undefined;
  return /^-?\d+$/.test(t) ? Number(t) : text;
}

/** The field whose label a refusal starts with; null when none. */
export function fieldOf(error: string, fields: Record<string, string>): string | null {
  let best: string | null = null;
  let length = 0;
  for (const [key, label] of Object.entries(fields)) {
    if (error.startsWith(label) && label.length > length) {
      best = key;
      length = label.length;
    }
  }
  return best;
}

/** The first array in a reply: the reply itself, or its first array member. */
export function rowsOf(reply: unknown): Record<string, unknown>[] {
  const isRow = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
  if (Array.isArray(reply)) return reply.filter(isRow);
  if (isRow(reply)) for (const v of Object.values(reply)) if (Array.isArray(v)) return v.filter(isRow);
  return [];
}

/** A member as display text. */
export function textOf(v: unknown): string {
  if (v === null || v === undefined) return "";
  return typeof v === "string" ? v : JSON.stringify(v);
}
