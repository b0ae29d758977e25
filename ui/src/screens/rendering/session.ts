// What each render session has under way, kept per session for its
// account: the picture the next render starts from, the references picked
// for it and the last result. The long or paid work (an upload, a capture, a
// render, a reading of references) is a change of its session's item, so a
// panel rebuilt whenever the user switches view or session shows its
// session's run still going, and its answer or refusal when it comes, never
// another session's.
import { signal } from "@preact/signals";
import { keys } from "../../ipc/keys";
import { accountStore, forgetChanges, queryClient, runChange, useChanging, type Core, type Shows } from "../../ipc/query";
import { perOwner } from "../../state/owners";
import { selection, type Shown } from "../../state/selection";
import { readDataUrl } from "./files";
import type { NewRenderItem, RenderNode, RenderSession } from "./types";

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

// A session's prompt, pictures and settings are its account's.
export const sessionWork = accountStore(() => perOwner(() => ({
  /** The prompt being written for the session's next render. */
  prompt: signal(""),
  source: signal<RenderSource | null>(null),
  /** The user's choices of source: each upload, capture or continue is a new one. */
  chosen: selection<true>(),
  /** The last render's result, until the user continues from it or captures anew. */
  result: signal<RenderResult | null>(null),
  attachments: signal<Attachment[]>([]),
  /** What the last attachment reading turned down, with the reason. */
  rejected: signal<string[]>([]),
  // The settings the user picked for the session's capture and render, kept
  // with its source and references: a render goes out as they were picked.
  program: signal(""),
  captureMode: signal("current"),
  language: signal("ko"),
  ratio: signal("landscape"),
  model: signal(""),
})));

export type WorkKind = "upload" | "capture" | "render" | "attachments";

/** The key of a session's work of one kind; without a kind, all of it. */
export const workKey = (sessionId: string, kind?: WorkKind) =>
  kind ? (["rendering", "work", sessionId, kind] as const) : (["rendering", "work", sessionId] as const);

/** The user chose a source for the session: a capture or upload that ends after this choice does not replace it. */
export function chooseSource(sessionId: string): Shown<true> {
  const chosen = sessionWork().of(sessionId).chosen;
  chosen.chooseAnew(true);
  return chosen.now();
}

/** A file name without its extension, as the title of an uploaded image. */
export function baseName(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/**
 * What a stored picture changes: the session's history, the session list
 * (the core moves the session to its top, with the time), and the recent
 * list's newest image.
 */
const stored = (sessionId: string) => () => [keys.renderHistory(sessionId), keys.renderSessions, keys.recentProjects];

/** "이미지 추가": the file stored as an upload of the session, and made its source. Each file picked goes. */
export function upload(sessionId: string, file: File): Promise<NewRenderItem> {
  const work = sessionWork().of(sessionId);
  return runChange(
    {
      item: workKey(sessionId, "upload"),
      everyPress: true,
      onMutate: () => chooseSource(sessionId),
      run: async (f: File, core) => {
        const image = await core.local(() => readDataUrl(f));
        return core.invoke<NewRenderItem>("rendering_source_create", { origin: "upload", image, sessionId, title: baseName(f.name) });
      },
      invalidates: stored(sessionId),
      onSuccess: (item, _f, at) =>
        void work.chosen.follow(at, () => (work.source.value = { dataUrl: item.dataUrl, nodeId: item.id, origin: "upload", viewState: null })),
    },
    file,
  );
}

export interface CaptureArgs {
  platform: string;
  clientId: string;
  mode: string;
}

/** "CAD 뷰 캡처": the view stored as a capture of the session, and made its source. */
export function capture(sessionId: string, args: CaptureArgs): Promise<NewRenderItem> {
  const work = sessionWork().of(sessionId);
  return runChange(
    {
      item: workKey(sessionId, "capture"),
      onMutate: () => chooseSource(sessionId),
      run: async (a: CaptureArgs, core) => {
        const shot = await core.invoke<CaptureResult>("rendering_capture", { ...a });
        const item = await core.invoke<NewRenderItem>("rendering_source_create", {
          origin: "capture",
          image: shot.image,
          viewState: shot.viewState,
          sessionId,
        });
        return { shot, item };
      },
      invalidates: stored(sessionId),
      onSuccess: ({ shot, item }, _a, at) =>
        void work.chosen.follow(at, () => {
          work.source.value = { dataUrl: shot.image, nodeId: item.id, origin: "capture", viewState: shot.viewState };
          work.result.value = null;
        }),
    },
    args,
  ).then((r) => r.item);
}

/** "렌더링 생성": paid; a press while the session's render is on its way is refused. */
export function render(sessionId: string, args: Record<string, unknown>): Promise<RenderResult> {
  const work = sessionWork().of(sessionId);
  return runChange(
    {
      item: workKey(sessionId, "render"),
      run: (a: Record<string, unknown>, core) => core.invoke<RenderResult>("rendering_generate", { ...a, sessionId }),
      // It is paid: the balance too, also when refused (a refusal for lack of credits tells the balance moved).
      invalidates: () => [...stored(sessionId)(), keys.accountCredits],
      refusalInvalidates: () => [keys.accountCredits],
      onSuccess: (result) => void (work.result.value = result),
    },
    args,
  );
}

export interface AttachmentReading {
  /** The progress text while it runs. */
  label: string;
  read: (core: Core) => Promise<AttachmentResult>;
}

/** Reference pictures read for the session; each reading adds to what is there, in the order asked. */
export function readAttachments(sessionId: string, reading: AttachmentReading): Promise<AttachmentResult> {
  const work = sessionWork().of(sessionId);
  return runChange(
    {
      item: workKey(sessionId, "attachments"),
      everyPress: true,
      label: reading.label,
      run: (r: AttachmentReading, core) => r.read(core),
      onSuccess: (r) => {
        work.attachments.value = [...work.attachments.value, ...r.attachments];
        work.rejected.value = r.rejected;
      },
    },
    reading,
  );
}

/** Whether an upload, capture or render of the session is under way. */
export function useSessionBusy(sessionId: string): boolean {
  const uploading = useChanging(workKey(sessionId, "upload"));
  const capturing = useChanging(workKey(sessionId, "capture"));
  const rendering = useChanging(workKey(sessionId, "render"));
  return uploading || capturing || rendering;
}

// ---- edits of single images ---------------------------------------------------

/** The key of the edits of a session's images; each edit's key ends with its kind and image. */
export const editKey = (sessionId: string) => ["rendering", "edit", sessionId] as const;

/** What an edit of one image shows at once in the session's history, until the history is read after it. */
export const showsNode = (sessionId: string, nodeId: string, patch: Partial<RenderNode>): Shows[] => [
  { key: keys.renderHistory(sessionId), put: (list: RenderNode[]) => list.map((n) => (n.id === nodeId ? { ...n, ...patch } : n)) },
];

// ---- a session's own changes ------------------------------------------------------

/** The key of a session's rename or delete, shown by whichever panel shows the session. */
export const sessionChangeKey = (sessionId: string, kind: "rename" | "delete") => ["rendering", "session-change", sessionId, kind] as const;

/** What a session's name or existence changes: its list, and the recent list. */
const listed = () => [keys.renderSessions, keys.recentProjects];

export function renameSession(sessionId: string, title: string): Promise<unknown> {
  return runChange(
    {
      item: sessionChangeKey(sessionId, "rename"),
      run: (t: string, core) => core.invoke("rendering_session_rename", { id: sessionId, title: t }),
      shows: (t) => [
        { key: keys.renderSessions, put: (list: RenderSession[]) => list.map((s) => (s.id === sessionId ? { ...s, title: t } : s)) },
      ],
      invalidates: listed,
    },
    title,
  );
}

/** Deletes a session; once gone, all it had goes with it. */
export function deleteSession(sessionId: string): Promise<unknown> {
  return runChange(
    {
      item: sessionChangeKey(sessionId, "delete"),
      run: (_: void, core) => core.invoke("rendering_session_delete", { id: sessionId }),
      invalidates: listed,
      onSuccess: () => forgetSession(sessionId),
    },
    undefined,
  );
}

/** Drops all a session had: it was deleted. */
export function forgetSession(sessionId: string): void {
  sessionWork().forget(sessionId);
  queryClient.removeQueries({ queryKey: keys.renderSession(sessionId) });
  for (const key of [workKey(sessionId), editKey(sessionId), ["rendering", "session-change", sessionId]]) forgetChanges(key);
}
