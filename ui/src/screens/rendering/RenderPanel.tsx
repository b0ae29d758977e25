// AI rendering: a source (a CAD view capture or an uploaded picture, stored
// first as a history node), an optional painted mask, reference pictures and
// the prompt, sent to `rendering_generate`; the result can become the next
// source. What the panel works from and what it has under way belong to its
// session (./session), so the panel can be rebuilt at any time.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, RefusalLine, SelectField, TextField, onShownScreen, useUnsaved } from "../../components";
import { errorText } from "../../ipc";
import { useFileDrops } from "../../ipc/drops";
import { useLastChange, useRefusals } from "../../ipc/query";
import { connectionLabel, platformLabel, PLATFORMS, useCadStatus } from "../../state/cad";
import type { CadStatus } from "../../ipc/types";
import { readDataUrl } from "./files";
import { CommandLines, pending } from "./lines";
import {
  capture as startCapture,
  chooseSource,
  readAttachments,
  render as startRender,
  sessionWork,
  workKey,
  type Attachment,
  type AttachmentReading,
  type AttachmentResult,
  type RenderResult,
} from "./session";

export const MAX_PROMPT = 4000;
const MAX_REFERENCES = 4;

const LANGUAGES = [
  { value: "ko", label: "한국어" },
  { value: "en", label: "English" },
  { value: "zh", label: "中文" },
];
const RATIOS = [
  { value: "landscape", label: "가로" },
  { value: "portrait", label: "세로" },
  { value: "square", label: "정사각형" },
];
const MODELS = [
  { value: "", label: "자동" },
  { value: "gpt-image-2", label: "GPT Image 2" },
  { value: "gemini-2.5-flash-image", label: "Gemini 2.5 Flash Image" },
  { value: "gemini-3.1-flash-image-preview", label: "Gemini 3.1 Flash Image (미리보기)" },
];
const MODES = [
  { value: "current", label: "현재 뷰" },
  { value: "whole", label: "전체" },
];
const PAINT = "rgb(255, 0, 128)";

/** The command's error as the user reads it. */
export function renderErrorText(e: unknown): string {
  const text = errorText(e);
  const m = /^CREDIT_INSUFFICIENT:(-?\d+)$/.exec(text);
  return m ? `크레딧이 부족합니다 (남은 크레딧: ${m[1]})` : text;
}

/** True when some pixel passes the core's selection test (A > 16, R + G + B > 50). */
export function hasPaintedPixel(data: Uint8ClampedArray): boolean {
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3] > 16 && data[i] + data[i + 1] + data[i + 2] > 50) return true;
  }
  return false;
}

/** "clientId" of each connected program, as choices "platform|clientId". */
function captureChoices(status: CadStatus): { value: string; label: string }[] {
  const out: { value: string; label: string }[] = [];
  for (const [key] of PLATFORMS) {
    const s = status[key];
    if (!s?.connected) continue;
    const list = s.connections?.length ? s.connections : s.connection ? [s.connection] : [];
    for (const c of list) out.push({ value: `${key}|${c.clientId}`, label: `${platformLabel(key)} · ${connectionLabel(c)}` });
  }
  return out;
}

export function RenderPanel({ sessionId, hidden }: { sessionId: string; hidden?: boolean }) {
  const cad = useCadStatus();
  const work = sessionWork().of(sessionId);
  const { prompt, program, captureMode, language, ratio, model } = work;
  const brush = useSignal(32);
  const erasing = useSignal(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const painting = useRef(false);
  // A painted mask is work of this panel only: leaving the session drops it.
  const painted = useRef(false);
  useUnsaved(() => painted.current);
  const render = useLastChange(workKey(sessionId, "render"));
  const capture = useLastChange(workKey(sessionId, "capture"));
  const reading = useLastChange<AttachmentReading>(workKey(sessionId, "attachments"));
  // Each refusal stays with its own work until the user closes it or that work goes through.
  const refused = [...useRefusals(workKey(sessionId, "attachments")), ...useRefusals(workKey(sessionId, "capture")), ...useRefusals(workKey(sessionId, "render"))];
  const source = work.source.value;
  const choices = captureChoices(cad.status);
  const chosen = choices.some((c) => c.value === program.value) ? program.value : (choices[0]?.value ?? "");

  // The mask canvas has the source's pixel size; CSS scales it over the image.
  useEffect(() => {
    const c = canvas.current;
    if (!c || !source) return;
    const img = new window.Image();
    img.onload = () => {
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      c.getContext("2d")?.clearRect(0, 0, c.width, c.height);
      painted.current = false;
    };
    img.src = source.dataUrl;
  }, [source?.dataUrl]);

  // Files dropped from the file manager arrive as paths from the shell; they
  // are for this panel only while it is on the screen.
  useFileDrops((p) => {
    const given = (p as { paths?: unknown } | null)?.paths;
    const paths = Array.isArray(given) ? given.filter((x): x is string => typeof x === "string") : [];
    const el = picker.current;
    if (paths.length && onShownScreen(el) && !el?.parentElement?.closest("[hidden]")) void addPaths(paths);
  });

  // A failure is shown by its line.
  const quiet = () => undefined;

  const addPaths = (filePaths: string[]) => {
    void readAttachments(sessionId, {
      label: "첨부를 읽는 중…",
      read: (core) => core.invoke<AttachmentResult>("rendering_prompt_attachments_from_paths", { filePaths }),
    }).catch(quiet);
  };
  const onPickReferences = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const files = Array.from(input.files ?? []);
    input.value = "";
    if (!files.length) return;
    void readAttachments(sessionId, {
      label: "그림을 읽는 중…",
      read: async (core) => {
        const picked: Attachment[] = [];
        for (const f of files) picked.push({ id: `pick-${Date.now()}-${picked.length}`, name: f.name, dataUrl: await core.local(() => readDataUrl(f)) });
        return { attachments: picked, rejected: [] };
      },
    }).catch(quiet);
  };

  const onCapture = () => {
    const [platform, clientId] = chosen.split("|");
    void startCapture(sessionId, { platform, clientId, mode: captureMode.value }).catch(quiet);
  };

  const point = (e: PointerEvent) => {
    const c = canvas.current!;
    const box = c.getBoundingClientRect();
    return { x: ((e.clientX - box.left) / box.width) * c.width, y: ((e.clientY - box.top) / box.height) * c.height };
  };
  const dab = (e: PointerEvent) => {
    if (!erasing.value) painted.current = true;
    const c = canvas.current;
    const ctx = c?.getContext("2d");
    if (!c || !ctx) return;
    const { x, y } = point(e);
    const scale = c.width / Math.max(1, c.getBoundingClientRect().width);
    ctx.globalCompositeOperation = erasing.value ? "destination-out" : "source-over";
    ctx.fillStyle = PAINT;
    ctx.beginPath();
    ctx.arc(x, y, (brush.value / 2) * scale, 0, Math.PI * 2);
    ctx.fill();
  };
  const clearMask = () => {
    const c = canvas.current;
    c?.getContext("2d")?.clearRect(0, 0, c.width, c.height);
    painted.current = false;
  };
  /** The painted mask as a PNG data URL, or nothing when nothing is painted. */
  const exportMask = (): string | undefined => {
    const c = canvas.current;
    const ctx = c?.getContext("2d");
    if (!c || !ctx || !c.width || !c.height) return undefined;
    const pixels = ctx.getImageData(0, 0, c.width, c.height);
    if (!hasPaintedPixel(pixels.data)) return undefined;
    // Painted pixels opaque, the rest fully transparent.
    const d = pixels.data;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 16) {
        d[i] = 255;
        d[i + 1] = 0;
        d[i + 2] = 128;
        d[i + 3] = 255;
      } else d[i + 3] = 0;
    }
    const out = document.createElement("canvas");
    out.width = c.width;
    out.height = c.height;
    out.getContext("2d")?.putImageData(pixels, 0, 0);
    return out.toDataURL("image/png");
  };

  const generate = () => {
    // A press while the render is on its way is refused by the render itself.
    if (!source) return;
    const references = work.attachments.value.slice(0, MAX_REFERENCES).map((a) => a.dataUrl);
    const mask = exportMask();
    const args: Record<string, unknown> = {
      prompt: prompt.value,
      image: source.dataUrl,
      language: language.value,
      aspectRatio: ratio.value,
      parentId: source.nodeId,
      origin: source.origin,
    };
    if (model.value) args.model = model.value;
    if (mask) args.mask = mask;
    if (references.length) {
      args.analysisImages = references;
      args.referenceImageCount = references.length;
    }
    if (source.viewState != null) args.viewState = source.viewState;
    void startRender(sessionId, args).catch(quiet);
  };

  const continueFrom = (r: RenderResult) => {
    chooseSource(sessionId);
    work.source.value = { dataUrl: r.dataUrl, nodeId: r.id, origin: "render", viewState: source?.viewState ?? null };
    work.result.value = null;
  };

  const count = [...prompt.value].length;
  const attachments = work.attachments.value;
  const result = work.result.value;
  return (
    <section class="render-panel stack" aria-label="AI 렌더링" hidden={hidden}>
      <div class="row wrap render-source-bar">
        <h2 class="grow">AI 렌더링</h2>
        <SelectField
          label="CAD 프로그램"
          value={chosen}
          onValue={(v) => (program.value = v)}
          options={choices.length ? choices : [{ value: "", label: "연결된 프로그램 없음" }]}
          disabled={!choices.length}
        />
        <SelectField label="캡처 범위" value={captureMode.value} onValue={(v) => (captureMode.value = v)} options={MODES} />
        <Button variant="secondary" onClick={onCapture} busy={capture.isPending} disabled={!chosen}>
          CAD 뷰 캡처
        </Button>
      </div>
      <div class="render-work">
        <div class="render-stage">
          {source ? (
            <div class="render-mask-wrap">
              <img class="render-source-image" src={source.dataUrl} alt="렌더링 소스" />
              <canvas
                ref={canvas}
                class={`render-mask${erasing.value ? " is-erasing" : ""}`}
                aria-label="마스크 칠하기"
                onPointerDown={(e) => {
                  painting.current = true;
                  try {
                    (e.currentTarget as HTMLCanvasElement).setPointerCapture(e.pointerId);
                  } catch {
                    // A pointer the browser does not track: paint without capture.
                  }
                  dab(e);
                }}
                onPointerMove={(e) => painting.current && dab(e)}
                onPointerUp={() => (painting.current = false)}
                onPointerCancel={() => (painting.current = false)}
              />
            </div>
          ) : (
            <p class="meta render-empty">"CAD 뷰 캡처"나 "이미지 추가"로 소스 이미지를 고르세요.</p>
          )}
          <div class="row wrap render-mask-tools">
            <label class="render-brush">
              브러시 크기 {brush.value}px
              <input type="range" min={4} max={160} value={brush.value} onInput={(e) => (brush.value = Number(e.currentTarget.value))} />
            </label>
            <Button small variant={erasing.value ? "primary" : "secondary"} aria-pressed={erasing.value} onClick={() => (erasing.value = !erasing.value)}>
              지우개
            </Button>
            <Button small variant="secondary" onClick={clearMask}>
              마스크 지우기
            </Button>
          </div>
        </div>
        <div class="render-form stack">
          <TextField
            label="프롬프트"
            multiline
            rows={4}
            maxLength={MAX_PROMPT}
            value={prompt.value}
            onValue={(v) => (prompt.value = v)}
            hint={`${count} / ${MAX_PROMPT}자`}
            placeholder="예: 바닥을 원목 마루로 바꿔줘"
          />
          <div class="row wrap render-options">
            <SelectField label="언어" value={language.value} onValue={(v) => (language.value = v)} options={LANGUAGES} />
            <SelectField label="화면비" value={ratio.value} onValue={(v) => (ratio.value = v)} options={RATIOS} />
            <SelectField label="모델" value={model.value} onValue={(v) => (model.value = v)} options={MODELS} />
          </div>
          <div class="row wrap render-attach-bar">
            <input ref={picker} type="file" accept="image/*" multiple hidden onChange={onPickReferences} />
            <Button small variant="secondary" onClick={() => picker.current?.click()}>
              참고 그림 추가
            </Button>
            <span class="meta">최대 {MAX_REFERENCES}장이 참고로 쓰입니다. 파일을 창에 끌어 놓아도 됩니다.</span>
          </div>
          {attachments.length ? (
            <ul class="render-chips" aria-label="참고 그림">
              {attachments.map((a, i) => (
                <li key={a.id} class={`chip${i >= MAX_REFERENCES ? " is-unused" : ""}`}>
                  <img src={a.dataUrl} alt="" />
                  <span>{a.name}</span>
                  <button type="button" aria-label={`${a.name} 빼기`} onClick={() => (work.attachments.value = work.attachments.value.filter((x) => x.id !== a.id))}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
          {work.rejected.value.map((r) => (
            <p key={r} class="field-error">
              {r}
            </p>
          ))}
          <Button
            onClick={generate}
            busy={render.isPending}
            disabled={capture.isPending || reading.isPending || !source || !prompt.value.trim()}
          >
            렌더링 생성
          </Button>
          <CommandLines
            of={[
              [pending(reading), reading.label],
              [pending(capture), "CAD 뷰를 캡처하는 중…"],
              [pending(render), "렌더링 중… 최대 5분쯤 걸릴 수 있습니다."],
            ]}
          />
          {refused.map((r) => (
            <RefusalLine key={r.id} refusal={{ ...r, error: renderErrorText(r.error) }} />
          ))}
        </div>
      </div>
      {result ? (
        <figure class="render-result">
          <img src={result.dataUrl} alt="렌더링 결과" />
          <figcaption>{result.prompt}</figcaption>
          <Button variant="secondary" onClick={() => continueFrom(result)}>
            이 결과에서 계속
          </Button>
        </figure>
      ) : null}
    </section>
  );
}
