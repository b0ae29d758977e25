// One node opened: its image beside its source image and, when the node
// kept the CAD view it was captured from, the way back to that view.
import { useSignal } from "@preact/signals";
import { AiContentReportDialog, Button, Dialog, ErrorLine, Image, StatusLine, when } from "../../components";
import { reading, useChange, useCoreQuery } from "../../ipc/query";
import { PLATFORMS, connectionLabel, platformLabel, useCadStatus } from "../../state/cad";
import { PRUNE, captureWrite, newCaptureId, pinning, pinOf, unpinning } from "./Compare";
import { originLabel, short, type RenderNode } from "./types";

/** One reading of an image's: its picture, its source's picture or its stored view. */
function useImageReading<T>(id: string, what: string, command: string) {
  return useCoreQuery({
    queryKey: ["rendering", "image", id, what],
    // A stored view may be absent: null, never nothing.
    queryFn: reading<T | null>(async (core) => (await core.invoke<T | null>(command, { id })) ?? null),
  });
}

/** The platform a stored view names, when it names one. */
function viewPlatform(view: unknown): string | undefined {
  const p = view && typeof view === "object" ? (view as Record<string, unknown>).platform : undefined;
  return typeof p === "string" && PLATFORMS.some(([k]) => k === p) ? p : undefined;
}

export function Viewer({ node, onClose }: { node: RenderNode; onClose: () => void }) {
  const platform = useSignal("");
  const client = useSignal("");
  const done = useSignal("");
  const reporting = useSignal(false);
  // A view put back into the CAD program: the machine's, shown (and refused) in this dialog.
  const restore = useChange({
    item: ["rendering", "restore-view", node.id],
    machine: true,
    keepRefusal: false,
    run: (args: Record<string, unknown>, core) => core.invoke("rendering_restore_view", args),
  });
  const pin = useChange({ item: captureWrite(node.id), ...pinning() });
  const drop = useChange({ item: PRUNE, ...unpinning() });
  const pinBusy = pin.isPending || drop.isPending;

  const image = useImageReading<string>(node.id, "picture", "rendering_image");
  const source = useImageReading<string>(node.id, "source", "rendering_source_image");
  const stored = useImageReading<unknown>(node.id, "view", "rendering_view_state");
  // Shown once all three have answered or failed.
  const l = [image, source, stored].some((q) => q.isPending)
    ? null
    : { image: image.data ?? null, source: source.data ?? null, view: stored.data ?? null };

  const cad = useCadStatus();
  const all = cad.status;
  const connected = PLATFORMS.filter(([k]) => all[k]?.connected);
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
    const label = platformLabel(chosen);
    // Said once the restore has ended, so the dialog may close with it.
    if (await restore.mutateAsync(args).then(() => true, () => false)) done.value = `${label}의 뷰를 복원했습니다.`;
  };

  const pinned = pinOf(node.id);
  const onPin = async () => {
    if (!l?.image) return;
    done.value = "";
    try {
      if (pinned) await drop.mutateAsync(pinned.id);
      else await pin.mutateAsync({ id: newCaptureId(), nodeId: node.id, label: node.prompt, image: l.image });
    } catch {
      return;
    }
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
      keepOpen={restore.isPending || pinBusy}
      actions={
        <>
          {l?.image ? (
            <Button variant="secondary" busy={pinBusy} onClick={onPin}>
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
              <ErrorLine failure={image} />
            </figure>
            <figure class="render-figure">
              <figcaption>소스 이미지</figcaption>
              <Image src={l.source} alt={`${node.prompt} 소스 이미지`} class="render-full" fallback={<span class="meta">소스 이미지가 없습니다</span>} />
              <ErrorLine failure={source} />
            </figure>
          </div>
          <ErrorLine failure={stored} />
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
              <Button onClick={onRestore} busy={restore.isPending} disabled={!connected.length}>
                CAD 뷰 복원
              </Button>
            </div>
          ) : null}
          {done.value ? <StatusLine text={done.value} /> : null}
          <ErrorLine failure={restore} />
          <ErrorLine failure={pin} />
          <ErrorLine failure={drop} />
        </>
      )}
    </Dialog>
  );
}
