// What each render session has under way, kept per session for the page's
// life: the picture the next render starts from, the references picked for
// it, the last result, and the long or paid commands (an upload, a capture, a
// render). A panel is rebuilt whenever the user switches view or session;
// what it shows is read from here, so a rebuilt panel shows its session's run
// still going, and its answer or error when it comes, never another
// session's.
import { signal } from "@preact/signals";
import { invoke } from "../../ipc";
import { ownedCommand } from "../../ipc/command";
import { perOwner } from "../../state/owners";
import { selection, type Shown } from "../../state/selection";
import { readDataUrl } from "./files";
import type { NewRenderItem } from "./types";

/** The picture the next render starts from, and the node it continues. */
export interface RenderSource {
  dataUrl: string;
  nodeId: string;
  origin: "upload" | "capture" | "render";
  viewState: unknown;
}

export interface Attachment {
  id: string;
  name: string;
  dataUrl: string;
}

export interface AttachmentResult {
  attachments: Attachment[];
  rejected: string[];
}

interface CaptureResult {
  image: string;
  platform: string;
  clientId: string | null;
  mode: string;
  viewState: unknown;
}

export interface RenderResult {
  id: string;
  sessionId: string;
  prompt: string;
  createdAt: string;
  parentId: string | null;
  origin: string | null;
  dataUrl: string;
}

export const sessionWork = perOwner(() => ({
  source: signal<RenderSource | null>(null),
  /** The user's choices of source: each upload, capture or continue is a new one. */
  chosen: selection<true>(),
  /** The last render's result, until the user continues from it or captures anew. */
  result: signal<RenderResult | null>(null),
  attachments: signal<Attachment[]>([]),
  /** What the last attachment reading turned down, with the reason. */
  rejected: signal<string[]>([]),
  /** The progress text of the attachment reading under way. */
  reading: signal(""),
  /** The name of the file being added. */
  adding: signal(""),
}));

/** The user chose a source for the session (what ends after it makes no other one the source). */
export function chooseSource(sessionId: string): Shown<true> {
  const chosen = sessionWork.of(sessionId).chosen;
  chosen.chooseAnew(true);
  return chosen.now();
}

/** Counts the times a session's history changed; its panel reads the history again on each. */
export const historyRevision = perOwner(() => signal(0));

export function historyChanged(sessionId: string): void {
  historyRevision.of(sessionId).value++;
}

/** A file name without its extension, as the title of an uploaded image. */
export function baseName(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** "이미지 추가": the file stored as an upload of the session, and made its source. */
export const uploads = ownedCommand(
  async (sessionId: string, file: File) => {
    const at = chooseSource(sessionId);
    const work = sessionWork.of(sessionId);
    work.adding.value = file.name;
    const item = await invoke<NewRenderItem>("rendering_source_create", {
      origin: "upload",
      image: await readDataUrl(file),
      sessionId,
      title: baseName(file.name),
    });
    work.chosen.follow(at, () => (work.source.value = { dataUrl: item.dataUrl, nodeId: item.id, origin: "upload", viewState: null }));
    historyChanged(sessionId);
    return item;
  },
  { exclusive: true },
);

/** "CAD 뷰 캡처": the view stored as a capture of the session, and made its source. */
export const captures = ownedCommand(
  async (sessionId: string, platform: string, clientId: string, mode: string) => {
    const at = chooseSource(sessionId);
    const shot = await invoke<CaptureResult>("rendering_capture", { platform, clientId, mode });
    const item = await invoke<NewRenderItem>("rendering_source_create", {
      origin: "capture",
      image: shot.image,
      viewState: shot.viewState,
      sessionId,
    });
    const work = sessionWork.of(sessionId);
    work.chosen.follow(at, () => {
      work.source.value = { dataUrl: shot.image, nodeId: item.id, origin: "capture", viewState: shot.viewState };
      work.result.value = null;
    });
    historyChanged(sessionId);
    return item;
  },
  { exclusive: true },
);

/** "렌더링 생성": paid, so one at a time per session. */
export const renders = ownedCommand(
  async (sessionId: string, args: Record<string, unknown>) => {
    const result = await invoke<RenderResult>("rendering_generate", { ...args, sessionId });
    sessionWork.of(sessionId).result.value = result;
    historyChanged(sessionId);
    return result;
  },
  { exclusive: true },
);

/** Reference pictures read for the session; each reading adds to what is there. */
export const readings = ownedCommand(async (sessionId: string, label: string, read: () => Promise<AttachmentResult>) => {
  const work = sessionWork.of(sessionId);
  work.reading.value = label;
  const r = await read();
  work.attachments.value = [...work.attachments.value, ...r.attachments];
  work.rejected.value = r.rejected;
  return r;
});

/** Whether an upload, capture or render of the session is under way. */
export function sessionBusy(sessionId: string): boolean {
  return [uploads, captures, renders].some((c) => c.of(sessionId).running.value);
}

/** Drops all a session had: it was deleted. */
export function forgetSession(sessionId: string): void {
  for (const c of [uploads, captures, renders, readings]) c.forget(sessionId);
  sessionWork.forget(sessionId);
  historyRevision.forget(sessionId);
}
