// How agent steps and run notices read on screen.

export interface Step {
  task: string;
  seq: number;
  stage: string;
  status: string;
  tool: string | null;
  data: Record<string, unknown> | null;
  creditsCharged: number | null;
}

/** What each stage does, in words; a tool's stages name the tool. */
const STAGES: Record<string, (tool: string) => string> = {
  intake: () => "요청 확인",
  discover: () => "쓸 수 있는 CAD 도구 확인",
  plan: () => "다음 할 일 정하기",
  execute: (tool) => tool,
  verify: (tool) => `결과 확인: ${tool}`,
  fingerprint: (tool) => tool,
  done: () => "답변 정리",
};

const STATUSES: Record<string, string> = { started: "시작", succeeded: "완료", failed: "실패" };

const INTENTS: Record<string, string> = {
  query: "도면을 조회하는 요청",
  view: "화면 표시를 바꾸는 요청",
  mutation: "도면을 바꾸는 요청",
  question: "질문",
};

/** The programs' plug-in tools as a CAD user says them. */
const TOOLS: Record<string, string> = {
  "analyze-layer-fingerprints": "레이어 특징 분석",
  "apply-layer-visibility": "레이어 표시 상태 적용",
  "capture-drawing-vector": "화면 벡터 캡처",
  "change-block-entity-layer": "블록 안 객체의 레이어 옮기기",
  "change-layer-assignment": "객체의 레이어 옮기기",
  "change-layer-color": "레이어 색 바꾸기",
  "clear-focus": "선택 보기 해제",
  "copy-elements": "요소 복사",
  "copy-objects": "객체 복사",
  "create-circle": "원 그리기",
  "create-column": "기둥 만들기",
  "create-dimension": "치수 만들기",
  "create-door": "문 만들기",
  "create-floor": "바닥 만들기",
  "create-framing": "보 만들기",
  "create-grids": "그리드 만들기",
  "create-hatch": "해치 만들기",
  "create-layer": "레이어 만들기",
  "create-levels": "레벨 만들기",
  "create-line": "선 그리기",
  "create-polyline": "폴리라인 그리기",
  "create-rectangle": "사각형 그리기",
  "create-roof": "지붕 만들기",
  "create-room": "실 만들기",
  "create-wall": "벽 만들기",
  "create-window": "창 만들기",
  "delete-elements": "요소 삭제",
  "delete-layer": "레이어 삭제",
  "delete-objects": "객체 삭제",
  "edit-text": "텍스트 고치기",
  "ensure-layer": "레이어 준비",
  "execute-script": "스크립트 실행",
  "extrude-curve": "커브 돌출",
  "focus-buckets": "버킷만 표시",
  "get-capabilities": "플러그인 기능 확인",
  "get-ceilings": "천장 목록 조회",
  "get-columns": "기둥 목록 조회",
  "get-context": "모델 개요 조회",
  "get-current-view": "현재 화면 조회",
  "get-doors": "문 목록 조회",
  "get-element-params": "요소 파라미터 조회",
  "get-floors": "바닥 목록 조회",
  "get-framings": "보 목록 조회",
  "get-grids": "그리드 조회",
  "get-levels": "레벨 목록 조회",
  "get-materials": "재질 목록 조회",
  "get-roofs": "지붕 목록 조회",
  "get-rooms": "실 목록 조회",
  "get-schedule-data": "일람표 데이터 조회",
  "get-schedules": "일람표 목록 조회",
  "get-selection": "선택한 객체 조회",
  "get-type-params": "타입 파라미터 조회",
  "get-walls": "벽 목록 조회",
  "get-windows": "창 목록 조회",
  "insert-text": "텍스트 넣기",
  "isolate-elements": "요소만 표시",
  "isolate-layer-colors": "조건에 맞는 객체만 표시",
  "isolate-objects": "객체만 표시",
  "list-grids": "그리드 목록 조회",
  "list-layers": "레이어 목록 조회",
  "list-levels": "레벨 목록 조회",
  "list-objects": "객체 목록 조회",
  "list-views": "뷰 목록 조회",
  "measure-entities": "객체 집계",
  "measure-objects": "객체 측정",
  "move-elements": "요소 이동",
  "move-objects": "객체 이동",
  "push-pull": "면 밀고 당기기",
  "query-block-instances": "블록 인스턴스 조회",
  "query-blocks": "블록 목록 조회",
  "query-buckets": "버킷 조회",
  "query-ctb-lineweights": "출력 선두께 조회",
  "query-entities": "객체 조회",
  "query-layers": "레이어 목록 조회",
  "query-leaders": "지시선 조회",
  "query-linetypes": "선종류 조회",
  "query-model": "모델 객체 조회",
  "query-sheet-frames": "도곽 찾기",
  "query-text": "텍스트 조회",
  "rename-layer": "레이어 이름 바꾸기",
  "rotate-elements": "요소 회전",
  "rotate-objects": "객체 회전",
  select: "객체 선택",
  "select-elements": "요소 선택",
  "select-objects": "객체 선택",
  "set-current-layer": "현재 레이어 지정",
  "set-entity-style": "객체 스타일 바꾸기",
  "set-layer-linetype": "레이어 선종류 바꾸기",
  "set-layer-lineweight": "레이어 선가중치 바꾸기",
  "set-layer-state": "레이어 상태 바꾸기",
  "set-layer-visibility": "레이어 켜기·끄기",
  "set-leader-style": "지시선 스타일 바꾸기",
  "set-parameters": "요소 파라미터 바꾸기",
  "set-text-properties": "텍스트 속성 바꾸기",
  "set-text-style": "텍스트 스타일 바꾸기",
  "summarize-model-for-learning": "모델 전체 요약",
  transform: "객체 변환",
  "transform-objects": "객체 변환",
  undo: "직전 작업 취소",
  "unisolate-objects": "선택 보기 해제",
  "zoom-to-objects": "객체로 화면 맞추기",
};

/** A tool as a CAD user says it; one the screen has no words for, as the plug-in names it. */
const toolText = (tool: string | null) => (tool === null ? "CAD 도구 실행" : (TOOLS[tool] ?? `'${tool}' 도구 실행`));

const count = (v: unknown) => (typeof v === "number" && Number.isSafeInteger(v) && v >= 0 ? v.toLocaleString("ko-KR") : null);

/** What a step's data says worth a line: the request's kind, the tools found. */
function detail(s: Step): string {
  const d = s.data;
  if (!d || s.status !== "succeeded") return "";
  if (s.stage === "intake" && typeof d.intent === "string") return INTENTS[d.intent] ?? "";
  if (s.stage === "discover") {
    const tools = count(d.toolCount);
    const layers = count(d.layerCount);
    return [tools === null ? "" : `도구 ${tools}개`, layers === null ? "" : `레이어 ${layers}개`].filter(Boolean).join(" · ");
  }
  return "";
}

export const NOTICES: Record<string, string> = {
  confirmRequired: "삭제나 대량 변경은 확인이 필요해 실행하지 않았습니다.",
  iterationCap: "계획 단계 상한에 도달해 작업을 마쳤습니다.",
  loopGuard: "같은 도구 호출이 반복되어 작업을 멈췄습니다.",
  outcomeUnknown: "CAD 작업 결과를 확인하지 못했습니다. 도면 상태를 직접 확인해 주세요.",
};

export function stepText(s: Step): string {
  const stage = STAGES[s.stage];
  let line = `${stage ? stage(toolText(s.tool)) : `'${s.stage}' 단계`} ${STATUSES[s.status] ?? s.status}`;
  const more = detail(s);
  if (more) line += `: ${more}`;
  // The core marks a catalog tool whose work is hard to take back.
  if (s.status === "started" && s.data && s.data.risk === "high") line += " (되돌리기 어려운 작업)";
  const message = s.data && typeof s.data.message === "string" ? s.data.message : "";
  if (message) line += ` — ${message}`;
  if (s.creditsCharged) line += ` (크레딧 ${s.creditsCharged})`;
  return line;
}

/** A failed run's text; an unknown CAD outcome gets the explanation first. */
export function failureText(message: string): string {
  return message.startsWith("OUTCOME_UNKNOWN:") ? `${NOTICES.outcomeUnknown}\n${message}` : message;
}
