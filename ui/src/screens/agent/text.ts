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

const STAGES: Record<string, string> = {
  intake: "요청 확인",
  discover: "도구 확인",
  plan: "계획",
  done: "마무리",
};

const STATUSES: Record<string, string> = { started: "시작", succeeded: "완료", failed: "실패" };

export const NOTICES: Record<string, string> = {
  confirmRequired: "삭제나 대량 변경은 확인이 필요해 실행하지 않았습니다.",
  iterationCap: "계획 단계 상한에 도달해 작업을 마쳤습니다.",
  loopGuard: "같은 도구 호출이 반복되어 작업을 멈췄습니다.",
  outcomeUnknown: "CAD 작업 결과를 확인하지 못했습니다. 도면 상태를 직접 확인해 주세요.",
};

export function stepText(s: Step): string {
  let line = `${STAGES[s.stage] ?? s.stage} · ${STATUSES[s.status] ?? s.status}`;
  if (s.tool) line += ` · ${s.tool}`;
  const message = s.data && typeof s.data.message === "string" ? s.data.message : "";
  if (message) line += ` — ${message}`;
  if (s.creditsCharged) line += ` (크레딧 ${s.creditsCharged})`;
  return line;
}

/** A failed run's text; an unknown CAD outcome gets the explanation first. */
export function failureText(message: string): string {
  return message.startsWith("OUTCOME_UNKNOWN:") ? `${NOTICES.outcomeUnknown}\n${message}` : message;
}
