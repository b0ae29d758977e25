import { describe, expect, it } from "vitest";
import { stepText, type Step } from "./text";

const step = (over: Partial<Step>): Step => ({ task: "t", seq: 1, stage: "intake", status: "started", tool: null, data: null, creditsCharged: null, ...over });

describe("a run's steps on screen", () => {
  it.each([
    { step: step({ stage: "intake", status: "started" }), says: "요청 확인 시작" },
    { step: step({ stage: "intake", status: "succeeded", data: { intent: "mutation" } }), says: "요청 확인 완료: 도면을 바꾸는 요청" },
    { step: step({ stage: "discover", status: "succeeded", data: { toolCount: 12, layerCount: 4096 } }), says: "쓸 수 있는 CAD 도구 확인 완료: 도구 12개 · 레이어 4,096개" },
    { step: step({ stage: "discover", status: "succeeded", data: { toolCount: 9, layerCount: null } }), says: "쓸 수 있는 CAD 도구 확인 완료: 도구 9개" },
    { step: step({ stage: "discover", status: "failed", tool: "get-capabilities", data: { message: "no curated tools" } }), says: "쓸 수 있는 CAD 도구 확인 실패 — no curated tools" },
    { step: step({ stage: "plan", status: "succeeded", creditsCharged: 10 }), says: "다음 할 일 정하기 완료 (크레딧 10)" },
    { step: step({ stage: "execute", status: "started", tool: "query-buckets" }), says: "버킷 조회 시작" },
    { step: step({ stage: "execute", status: "started", tool: "delete-layer", data: { risk: "high" } }), says: "레이어 삭제 시작 (되돌리기 어려운 작업)" },
    { step: step({ stage: "verify", status: "succeeded", tool: "query-layers" }), says: "결과 확인: 레이어 목록 조회 완료" },
    { step: step({ stage: "fingerprint", status: "succeeded", tool: "analyze-layer-fingerprints" }), says: "레이어 특징 분석 완료" },
    { step: step({ stage: "execute", status: "failed", tool: "focus-buckets", data: { message: "TIMEOUT" } }), says: "버킷만 표시 실패 — TIMEOUT" },
    // A tool the screen has no words for is named as the plug-in names it, as a tool.
    { step: step({ stage: "execute", status: "started", tool: "bake-views" }), says: "'bake-views' 도구 실행 시작" },
    { step: step({ stage: "done", status: "succeeded" }), says: "답변 정리 완료" },
  ])("reads $step.stage · $step.status · $step.tool as “$says”", ({ step: s, says }) => {
    expect(stepText(s)).toBe(says);
  });

  it("names the programs' tools in words, not by the plug-in's names", () => {
    for (const tool of ["query-layers", "set-layer-visibility", "get-walls", "create-door", "push-pull", "query-model", "execute-script", "undo"]) {
      expect(stepText(step({ stage: "execute", status: "started", tool }))).not.toContain(tool);
    }
  });
});
