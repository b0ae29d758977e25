// The viewer panel of one version: the curves of its mesh bundle from the
// core's envelope and its meshes decoded here, drawn as a top view with pan
// (drag) and zoom (wheel); its bundle JSON can be read and brought into a
// connected CAD program through the same transfer as "CAD로 보내기". Once
// drawn, a small picture of the view becomes the version's picture. The
// viewer is made for one version (its parent keys it), so nothing drawn for
// another version is ever stored under this one's key.
import { useSignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Button, ErrorLine, StatusLine } from "../../components";
import { followPointer } from "../../components/board";
import { invoke, invokeBytes } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { PLATFORMS, cadError, cadLoaded, cadStatus, startCad } from "../../state/cad";
import {
  canvasPicture,
  drawScene,
  fitCamera,
  inflate,
  readEnvelope,
  readMeshes,
  sceneBox,
  zoomCamera,
  type Camera,
  type Scene,
} from "./viewer";
import { useWorkshareStore } from "./store";

const HEIGHT = 300;

interface Props {
  artifactId: string;
  title: string;
  /** The version's picture key; null when it has none to store under. */
  pictureKey: string | null;
  onPicture?: (key: string, dataUrl: string) => void;
  /** Opens the transfer of this version's bundle into CAD. */
  onImport?: () => void;
}

async function loadScene(artifactId: string, signal: AbortSignal): Promise<Scene> {
  const answer = await inflate(await invokeBytes("workshare_artifact_viewer", { artifactId }, { signal }));
  const envelope = readEnvelope(answer);
  // Without an envelope the answer is the bundle itself.
  const bundle = envelope ? await inflate(await invokeBytes("workshare_artifact_bytes", { artifactId }, { signal })) : answer;
  return { envelope, meshes: readMeshes(new TextDecoder().decode(bundle)) };
}

/**
 * "CAD로 가져오기" for the bundle shown. The import is a transfer of the
 * version's bundle (`workshare_send`), so the core picks the import mode for
 * the program: one batch for SketchUp, Revit and Rhino, chunk by chunk into a
 * named document with exact clean-up for the DWG family.
 */
function CadImport({ onImport }: { onImport: () => void }) {
  startCad();
  const all = cadStatus.value;
  const connected = PLATFORMS.some(([k]) => all[k]?.connected);
  if (!cadLoaded.value) return <StatusLine text="CAD 연결 상태를 읽는 중…" />;
  if (!connected)
    return (
      <>
        <ErrorLine text={cadError.value || null} />
        <p class="meta">연결된 CAD 프로그램이 없어 CAD로 가져올 수 없습니다.</p>
      </>
    );
  return (
    <div class="row wrap cad-import">
      <Button small onClick={onImport}>
        CAD로 가져오기
      </Button>
    </div>
  );
}

export function VersionViewer({ artifactId, title, pictureKey, onPicture, onImport }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const camera = useSignal<Camera | null>(null);
  const width = useSignal(640);
  const showJson = useSignal(false);
  const stored = useRef(false);
  const load = useCommand(loadScene);
  const { thumbs } = useWorkshareStore();
  // The viewer's reads are large: when it goes (another version is shown, or
  // it is closed) the core stops them and gives their turns to the next.
  const reads = useMemo(() => new AbortController(), []);
  useEffect(() => () => reads.abort(), []);
  const json = useCommand((id: string) => invoke<string>("workshare_artifact_json", { artifactId: id }, { signal: reads.signal }));
  const scene = load.value.value;

  // Keyed by its version: the scene shown and stored is only ever this one's.
  useEffect(() => void load.run(artifactId, reads.signal), []);

  useEffect(() => {
    const measure = () => (width.value = Math.max(240, Math.floor(host.current?.clientWidth ?? 640)));
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);

  const fit = () => {
    if (scene) camera.value = fitCamera(sceneBox(scene), width.value, HEIGHT);
  };

  // Drawn whenever the scene, the size or the camera changes.
  useEffect(() => {
    const c = canvas.current;
    if (!c || !scene) return;
    if (!camera.value) {
      fit();
      return;
    }
    const ratio = window.devicePixelRatio || 1;
    c.width = Math.round(width.value * ratio);
    c.height = Math.round(HEIGHT * ratio);
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawScene(ctx, scene, camera.value, width.value, HEIGHT);
    const drewSomething = (scene.envelope?.curves.length ?? 0) > 0 || scene.meshes.length > 0;
    if (!stored.current && pictureKey && drewSomething) {
      stored.current = true;
      const url = canvasPicture(c);
      void thumbs.run(pictureKey, url).then((r) => {
        if (r !== undefined) onPicture?.(pictureKey, url);
      });
    }
  }, [scene, camera.value, width.value]);

  const onPointerDown = (e: PointerEvent) => {
    const start = camera.value;
    if (!start || e.button !== 0) return;
    followPointer(e.currentTarget as Element, e, {
      move: (dx, dy) => (camera.value = { ...start, dx: start.dx + dx, dy: start.dy + dy }),
    });
  };
  const onWheel = (e: WheelEvent) => {
    if (!camera.value) return;
    e.preventDefault();
    const r = (e.currentTarget as Element).getBoundingClientRect();
    camera.value = zoomCamera(camera.value, e.deltaY < 0 ? 1.2 : 1 / 1.2, e.clientX - r.left, e.clientY - r.top);
  };
  const toggleJson = () => {
    showJson.value = !showJson.value;
    if (showJson.value && json.status.value !== "done") void json.run(artifactId);
  };

  return (
    <section class="version-viewer stack" aria-label={`버전 뷰어: ${title}`}>
      <div class="row wrap">
        <strong class="viewer-title">{title}</strong>
        <Button small variant="ghost" onClick={fit} disabled={!scene}>
          화면 맞춤
        </Button>
        <Button small variant="ghost" onClick={toggleJson} aria-pressed={showJson.value}>
          {showJson.value ? "JSON 닫기" : "JSON 보기"}
        </Button>
      </div>
      <ErrorLine of={load} />
      {pictureKey ? <ErrorLine of={thumbs.of(pictureKey)} /> : null}
      {load.running.value ? <StatusLine text="뷰어를 불러오는 중…" /> : null}
      {scene && !scene.envelope ? <StatusLine text="곡선 미리보기를 만들 수 없습니다" /> : null}
      <div class="viewer-canvas" ref={host}>
        <canvas
          ref={canvas}
          style={{ width: `${width.value}px`, height: `${HEIGHT}px` }}
          onPointerDown={onPointerDown}
          onWheel={onWheel}
          aria-label="곡선 미리보기"
          role="img"
        />
      </div>
      {showJson.value ? (
        <>
          <ErrorLine of={json} />
          {json.running.value ? <StatusLine text="JSON을 읽는 중…" /> : null}
          {json.value.value !== undefined && json.status.value === "done" ? (
            <>
              <textarea class="json-view" readOnly value={json.value.value} aria-label="번들 JSON" rows={12} />
              {onImport ? <CadImport onImport={onImport} /> : null}
            </>
          ) : null}
        </>
      ) : null}
    </section>
  );
}
