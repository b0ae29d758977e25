// The one rule by which the page reads a picture value, the core's own: the
// value exactly as it came (nothing trimmed), an https: link or an inline
// picture (data:image/…), whose size the core checked before handing it on.
// Anything else is not drawn.
export function pagePicture(url: unknown): string | null {
  if (typeof url !== "string") return null;
  return url.startsWith("https://") || url.startsWith("data:image/") ? url : null;
}
