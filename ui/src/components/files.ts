// Reading a file the user picked.

/** The file as a data URL ("data:<type>;base64,..."). */
export function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error?.message ?? "파일을 읽지 못했습니다");
    r.readAsDataURL(file);
  });
}

/**
 * Whether an element stands on the screen that is shown: visited screens stay
 * mounted while hidden, and files dropped on the window are for the shown one.
 */
export function onShownScreen(el: Element | null | undefined): boolean {
  return !!el && el.isConnected && !el.closest("section[hidden]");
}
