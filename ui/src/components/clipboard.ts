// Copying a text for the user to paste elsewhere.

/**
 * Puts `text` on the clipboard. The web view may refuse the asynchronous
 * clipboard outside a secure origin, so the older copy command is tried next.
 */
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // Fall through to the copy command.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand?.("copy") ?? false;
  } catch {
    ok = false;
  }
  area.remove();
  if (!ok) throw "클립보드에 복사하지 못했습니다.";
}
