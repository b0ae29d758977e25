// One node opened: its image beside its source image and, when the node
// kept the CAD view it was captured from, the way back to that view.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { AiContentReportDialog, Button, Dialog, ErrorLine, Image, StatusLine, when } from "../../components";
import { errorText, invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { PLATFORMS, connectionLabel, platformLabel, useCadStatus } from "../../state/cad";
import { pinImage, pinOf, unpin } from "./Compare";
import { originLabel, short, type RenderNode } from "./types";

interface Loaded {
  image: string | null;
  imageError: string;
  source: string | null;
  sourceError: string;
  view: unknown;
  viewError: string;
}

const settle = <T,>(p: Promise<T>): Promise<[T | null, string]> =>
  p.then(
    (v) => [v, ""] as [T, string],
    (e) => [null, errorText(e)] as [null, string],
  );

/** The platform a stored view names, when it names one. */
function viewPlatform(view: unknown): string | undefined {
  const p = view && typeof view === "object" ? (view as Record<string, unknown>).platform : undefined;
  return typeof p === "string" && PLATFORMS.some(([k]) => k === p) ? p : undefined;
}

export function Viewer({ node, onClose }: { node: RenderNode; onClose: () => void }) {
  const loaded = useSignal<Loaded | null>(null);
  const platform = useSignal("");
  const client = useSignal("");
  const done = useSignal("");
  const reporting = useSignal(false);
  const restore = useCommand((args: Record<string, unknown>) => invoke("rendering_restore_view", args));
  const pinning = useCommand((work: () => Promise<void>) => work());

  useEffect(() => {
    let live = true;
    void Promise.all([
      settle(invoke<string>("rendering_image", { id: node.id })),
      settle(invoke<string | null>("rendering_source_image", { id: node.id })),
      settle(invoke<unknown>("rendering_view_state", { id: node.id })),
    ]).then(([[image, imageError], [source, sourceError], [view, viewError]]) => {
      if (live) loaded.value = { image, imageError, source, sourceError, view, viewError };
    });
    return () => {
      live = false;
    };
  }, [node.id]);

  const cad = useCadStatus();
  const all = cad.status;
  const connected = PLATFORMS.filter(([k]) => all[k]?.connected);
  const l = loaded.value;
  const hasView = l !== null && l.view !== null && l.view !== undefined;
  // The user's choice while it stays connected, else the view's own program,
  // else the first connected one.
  const own = viewPlatform(l?.view);
  const chosen =
    platform.value && all[platform.value]?.connected
      ? platform.value
      : own && all[own]?.connected
        ? own
        : (connected[0]?.[0] ?? "");

  // With several documents open in the program, the user names one.
  const documents = (all[chosen]?.connections ?? []).filter((c) => c.clientId);
  const doc = documents.find((c) => c.clientId === client.value)?.clientId ?? documents[0]?.clientId ?? "";

  const onRestore = async () => {
    if (!l || !chosen) return;
    done.value = "";
    const args: Record<string, unknown> = { platform: chosen, viewState: l.view };
    if (documents.length > 1) args.clientId = doc;
    const r = await restore.run(args);
    if (r !== undefined) done.value = `${platformLabel(chosen)}의 뷰를 복원했습니다.`;
  };

  const pinned = pinOf(node.id);
  const onPin = async () => {
    if (!l?.image) return;
    done.value = "";
    const image = l.image;
    await pinning.run(() => (pinned ? unpin(pinned.id) : pinImage(node.id, node.prompt, image)));
    if (pinning.status.value === "done")
      done.value = pinned ? "비교 보관함에서 뺐습니다." : "비교 보관함에 고정했습니다.";
  };

  // Only what the image service made can be reported as AI content.
  if (reporting.value)
    return (
      <AiContentReportDialog
        target={{ taskId: node.id, assetId: node.id, contentText: node.prompt, mode: "render" }}
        onClose={() => (reporting.value = false)}
      />
    );
  return (
    <Dialog
      title={short(node.prompt, 80)}
      wide
      onClose={onClose}
      keepOpen={restore.running.value || pinning.running.value}
      actions={
        <>
          {l?.image ? (
            <Button variant="secondary" busy={pinning.running.value} onClick={onPin}>
              {pinned ? "비교 보관함에서 빼기" : "비교 보관함에 고정"}
            </Button>
          ) : null}
          {node.origin === "render" ? (
            <Button variant="secondary" onClick={() => (reporting.value = true)}>
              AI 콘텐츠 신고
            </Button>
          ) : null}
          <Button variant="secondary" onClick={onClose}>
            닫기
          </Button>
        </>
      }
    >
      <p class="meta">{`${originLabel(node.origin)} · ${when(node.createdAt)}`}</p>
      {l === null ? (
        <StatusLine text="이미지를 읽는 중…" />
      ) : (
        <>
          <div class="render-pair">
            <figure class="render-figure">
              <figcaption>이미지</figcaption>
              <Image src={l.image} alt={`${node.prompt} 이미지`} class="render-full" fallback={<span class="meta">이미지가 없습니다</span>} />
              <ErrorLine text={l.imageError} />
            </figure>
            <figure class="render-figure">
              <figcaption>소스 이미지</figcaption>
              <Image src={l.source} alt={`${node.prompt} 소스 이미지`} class="render-full" fallback={<span class="meta">소스 이미지가 없습니다</span>} />
              <ErrorLine text={l.sourceError} />
            </figure>
          </div>
          <ErrorLine text={l.viewError} />
          {hasView ? (
            <div class="row render-restore">
              {connected.length ? (
                <>
                  <label class="field-label" for="render-restore-platform">
                    CAD 프로그램
                  </label>
                  <select
                    id="render-restore-platform"
                    class="input"
                    value={chosen}
                    onChange={(e) => (platform.value = e.currentTarget.value)}
                  >
                    {connected.map(([k, label]) => (
                      <option key={k} value={k}>
                        {label}
                      </option>
                    ))}
                  </select>
                  {documents.length > 1 ? (
                    <select
                      class="input"
                      aria-label="연결된 문서"
                      value={doc}
                      onChange={(e) => (client.value = e.currentTarget.value)}
                    >
                      {documents.map((c) => (
                        <option key={c.clientId} value={c.clientId}>
                          {connectionLabel(c)}
                        </option>
                      ))}
                    </select>
                  ) : null}
                </>
              ) : (
                <span class="meta">연결된 CAD 프로그램이 없습니다.</span>
              )}
              <Button onClick={onRestore} busy={restore.running.value} disabled={!connected.length}>
                CAD 뷰 복원
              </Button>
            </div>
          ) : null}
          {done.value ? <StatusLine text={done.value} /> : null}
          <ErrorLine of={restore} />
          <ErrorLine of={pinning} />
        </>
      )}
    </Dialog>
  );
}
