// The viewer panel of one version: the curves of its mesh bundle from the
// core's envelope and its meshes decoded here, drawn as a top view with pan
// (drag) and zoom (wheel); its bundle JSON can be read and brought into a
// connected CAD program through the same transfer as "CAD로 보내기". Once
// drawn, a small picture of the view becomes the version's picture. The
// viewer is made for one version (its parent keys it), so nothing drawn for
// another version is ever stored under this one's key. The artifact readings
// are queries keyed by the artifact: a reading the page no longer wants is
// given up with the query's signal.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, ErrorLine, StatusLine } from "../../components";
import { followPointer } from "../../components/board";
import { useCoreQuery, useLastChange } from "../../ipc/query";
import { PLATFORMS, useCadStatus } from "../../state/cad";
import { pictureKey as storingKey, storePicture } from "./graphdata";
import {
  artifactJsonQuery,
  canvasPicture,
  drawScene,
  fitCamera,
  sceneBox,
  sceneQuery,
  zoomCamera,
  type Camera,
} from "./viewer";

const HEIGHT = 300;

interface Props {
  artifactId: string;
  title: string;
  /** The version's picture key; null when it has none to store under. */
  pictureKey: string | null;
  /** Opens the transfer of this version's bundle into CAD. */
  onImport?: () => void;
}

/**
 * "CAD로 가져오기" for the bundle shown. The import is a transfer of the
 * version's bundle (`workshare_send`), so the core picks the import mode for
 * the program: one batch for SketchUp, Revit and Rhino, chunk by chunk into a
 * named document with exact clean-up for the DWG family.
 */
function CadImport({ onImport }: { onImport: () => void }) {
  const cad = useCadStatus();
  const all = cad.status;
  const connected = PLATFORMS.some(([k]) => all[k]?.connected);
  if (!cad.loaded) return <StatusLine text="CAD 연결 상태를 읽는 중…" />;
  if (!connected)
    return (
      <>
        <ErrorLine text={cad.error || null} />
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

export function VersionViewer({ artifactId, title, pictureKey, onImport }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const camera = useSignal<Camera | null>(null);
  const width = useSignal(640);
  const showJson = useSignal(false);
  const load = useCoreQuery(sceneQuery(artifactId));
  const json = useCoreQuery({ ...artifactJsonQuery(artifactId), enabled: showJson.value });
  // The newest storing of this version's picture, for its refusal.
  const picture = useLastChange(storingKey(pictureKey ?? ""), { exact: true });
  const scene = load.data;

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
  }, [scene, camera.value, width.value]);

  // Its first drawing becomes the version's picture: stored once, when the
  // view is first drawn (after the drawing above, in the same turn).
  const drawn = scene !== undefined && camera.value !== null;
  useEffect(() => {
    const c = canvas.current;
    if (!drawn || !c || !scene || !pictureKey) return;
    if ((scene.envelope?.curves.length ?? 0) > 0 || scene.meshes.length > 0) void storePicture(pictureKey, canvasPicture(c)).catch(() => undefined);
  }, [drawn]);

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
  const toggleJson = () => (showJson.value = !showJson.value);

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
      <ErrorLine failure={load} />
      <ErrorLine failure={picture} />
      {load.isFetching ? <StatusLine text="뷰어를 불러오는 중…" /> : null}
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
          <ErrorLine failure={json} />
          {json.isFetching ? <StatusLine text="JSON을 읽는 중…" /> : null}
          {json.data !== undefined && json.isSuccess ? (
            <>
              <textarea class="json-view" readOnly value={json.data} aria-label="번들 JSON" rows={12} />
              {onImport ? <CadImport onImport={onImport} /> : null}
            </>
          ) : null}
        </>
      ) : null}
    </section>
  );
}
