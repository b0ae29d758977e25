// The viewer panel of one version: the curves of its mesh bundle from the
// core's envelope and its meshes decoded here, drawn as a top view with pan
// (drag) and zoom (wheel); its bundle JSON can be read and brought into a
// connected CAD program. Once drawn, a small picture of the view becomes the
// version's picture.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, ErrorLine, SelectField, StatusLine } from "../../components";
import { followPointer } from "../../components/board";
import { invoke, invokeBytes } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { PLATFORMS, cadError, cadLoaded, cadStatus, startCad } from "../../state/cad";
import { importBundleTextIntoCad } from "./stageToCad";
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

const HEIGHT = 300;

interface Props {
  artifactId: string;
  title: string;
  /** The version's picture key; null when it has none to store under. */
  pictureKey: string | null;
  onPicture?: (key: string, dataUrl: string) => void;
}

async function loadScene(artifactId: string): Promise<Scene> {
  const answer = await inflate(await invokeBytes("workshare_artifact_viewer", { artifactId }));
  const envelope = readEnvelope(answer);
  // Without an envelope the answer is the bundle itself.
  const bundle = envelope ? await inflate(await invokeBytes("workshare_artifact_bytes", { artifactId })) : answer;
  return { envelope, meshes: readMeshes(new TextDecoder().decode(bundle)) };
}

/** "CAD로 가져오기" for the bundle text shown: into the chosen connected program. */
function CadImport({ bundle }: { bundle: string }) {
  startCad();
  const platform = useSignal("");
  const job = useCommand((text: string, to: string) => importBundleTextIntoCad(text, { platform: to }));
  const all = cadStatus.value;
  const connected = PLATFORMS.filter(([k]) => all[k]?.connected);
  const chosen = connected.some(([k]) => k === platform.value) ? platform.value : (connected[0]?.[0] ?? "");
  if (!cadLoaded.value) return <StatusLine text="CAD 연결 상태를 읽는 중…" />;
  if (!chosen)
    return (
      <>
        <ErrorLine text={cadError.value || null} />
        <p class="meta">연결된 CAD 프로그램이 없어 CAD로 가져올 수 없습니다.</p>
      </>
    );
  return (
    <div class="stack cad-import">
      <div class="row wrap">
        {connected.length > 1 ? (
          <SelectField
            label="CAD 프로그램"
            value={chosen}
            disabled={job.running.value}
            onValue={(v) => (platform.value = v)}
            options={connected.map(([value, label]) => ({ value, label }))}
          />
        ) : null}
        <Button small onClick={() => void job.run(bundle, chosen)} busy={job.running.value}>
          CAD로 가져오기
        </Button>
      </div>
      <ErrorLine of={job} />
      {job.running.value ? <StatusLine text="CAD로 가져오는 중…" /> : null}
      {job.status.value === "done" ? <StatusLine text="CAD로 가져왔습니다" /> : null}
    </div>
  );
}

export function VersionViewer({ artifactId, title, pictureKey, onPicture }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const camera = useSignal<Camera | null>(null);
  const width = useSignal(640);
  const showJson = useSignal(false);
  const stored = useRef(false);
  const load = useCommand(loadScene);
  const json = useCommand((id: string) => invoke<string>("workshare_artifact_json", { artifactId: id }));
  const keep = useCommand((key: string, url: string) => invoke("workshare_thumb_put", { versionId: key, dataUrl: url }));
  const scene = load.value.value;

  useEffect(() => {
    stored.current = false;
    camera.value = null;
    showJson.value = false;
    json.reset();
    void load.run(artifactId);
  }, [artifactId]);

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
      void keep.run(pictureKey, url).then((r) => {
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
      <ErrorLine of={keep} />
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
              <CadImport key={artifactId} bundle={json.value.value} />
            </>
          ) : null}
        </>
      ) : null}
    </section>
  );
}
