// Constant rows of the curated CAD tool catalog, one table per platform family.
// Generated once from the product tables; edit rows here, never at run time.
#include "agent/tool_catalog.hpp"

namespace vq::agent {
namespace {

// These words open the gate of SketchUp's "select" row, the one row that uses them.
// intent_gate_keywords_match looks for each as a substring of the lower-cased request, so English
// words must be lower case here, and "select" also covers "selected". The count must equal the
// number of words: a larger one pads the array with empty strings, which are found in every
// request and would hold the gate open, and a smaller one does not compile.
constexpr std::array<std::string_view, 12> kSelectionWords{
    "선택", "하이라이트", "레이어", "재질", "이름", "유형", "select", "highlight", "layer", "material", "name", "type"};
// Korean verbs are cut short because their endings change: "만들" is found in "만들어줘" and in "만들고".
// "그려" and "그리기" are both listed, since neither contains the other. One hit is enough, so "draw a
// wall" opens every creation-gated row of the chosen table, not just the wall tool.
constexpr std::array<std::string_view, 18> kCreationWords{
    "만들", "생성", "그려", "그리기", "작도", "모델링", "세워", "배치", "설치", "돌출", "추가", "create", "draw", "model", "place", "extrude", "build", "add"};
// "지워" and "지우" are forms of one verb: "지워줘" contains only the first and "지우고" only the second.
// The rows behind this list are the ones marked destructive, so a word added here widens the set
// of requests for which those tools are offered.
constexpr std::array<std::string_view, 10> kDeletionWords{
    "삭제", "지워", "지우", "제거", "없애", "날려", "delete", "remove", "erase", "purge"};
// Colour names stand next to the general words because a request may give just the colour: "make
// the doors red" holds "red" and none of the general ones. Korean needs several forms, as "빨강",
// "빨간" and "빨갛게" share only the first syllable. "색" alone already covers "회색", and "color" covers
// "recolor".
constexpr std::array<std::string_view, 21> kColourWords{
    "색", "칠해", "칠하", "빨강", "빨간", "빨갛", "파랑", "파란", "노랑", "노란", "초록", "주황", "보라", "회색", "color", "recolor", "paint", "red", "blue", "green", "yellow"};

// Rows with this gate pass for any request, so only the plug-in's announced tools decide whether
// they are listed. Some tools that change the drawing have it too, such as "move-objects"; a gate
// narrows the offer by wording and is no permission check.
constexpr IntentGate kGateNone{IntentGateKind::none, {}};
// The keyword list is empty because wording does not open this gate. build_agent_tool_list still
// returns such a row, so the user of the list has to look at the kind before offering the tool.
// Each table ends with one row of this kind, "execute-script", at risk 2 but not marked
// destructive, with a time-out of 60, 180, 120 and 90 seconds in table order.
constexpr IntentGate kGateScript{IntentGateKind::script, {}};
// Each keyword gate holds a span over its array, not a copy. The arrays live for the whole
// program, so gates copied into an AgentToolSpec stay valid after the list is built.
constexpr IntentGate kGateSelection{IntentGateKind::keywords, kSelectionWords};
// Not every tool that creates something has this gate: "ensure-layer" does, while "create-layer"
// and "create-hatch" are ungated. The rows that have it are at risk 1 and not destructive.
constexpr IntentGate kGateCreation{IntentGateKind::keywords, kCreationWords};
// Five rows have this gate, each destructive and at risk 2: one for Revit, two for Rhino and two
// for the DWG family. Nothing ties gate and flag together, so a new deletion row must set both.
constexpr IntentGate kGateDeletion{IntentGateKind::keywords, kDeletionWords};
// Used by one row, "change-layer-color" of the DWG family. "set-entity-style" can change colours
// as well but is ungated.
constexpr IntentGate kGateColour{IntentGateKind::keywords, kColourWords};

// SketchUp: 10 rows.
constexpr std::array<CuratedToolEntry, 10> kSketchUpTable{{
    {kGateNone, "query-buckets", "data", "태그/카테고리 버킷 조회", 60, false, 0},
    {kGateNone, "focus-buckets", "display", "버킷 대상만 표시", 30, false, 1},
    {kGateNone, "clear-focus", "display", "선택 보기 해제", 30, false, 0},
    {kGateSelection, "select", "display", "type/layer/material/name 필터로 객체 선택(하이라이트)", 30, false, 0},
    {kGateNone, "get-context", "system", "모델 개요 조회", 60, false, 0},
    {kGateNone, "summarize-model-for-learning", "model", "모델 전수 기하 요약 — 컴포넌트 정의별 치수(mm)·행동·IFC 분류 + 태그/그룹별 면 방위·두께 추정", 300, false, 0},
    {kGateCreation, "push-pull", "object", "면을 돌출(push-pull)해 볼륨 생성 (거리 mm)", 60, false, 1},
    {kGateNone, "transform", "object", "객체 이동/회전/스케일 변환", 60, false, 1},
    {kGateNone, "undo", "system", "직전 작업 취소", 30, false, 1},
    {kGateScript, "execute-script", "system", "기존 도구로 불가능한 작업을 위한 최후의 수단. 플랫폼 스크립트를 실행한다. justification 필수.", 60, false, 2},
}};

// Revit: 41 rows.
constexpr std::array<CuratedToolEntry, 41> kRevitTable{{
    {kGateNone, "query-buckets", "data", "카테고리/패밀리/타입 버킷 조회", 60, false, 0},
    {kGateNone, "query-model", "data", "모델 객체 조회 — targetCategories/levelNames/groupBy(Level·Material)/metrics(개수·길이·면적·부피). '1층 벽 면적' 등", 120, false, 0},
    {kGateNone, "get-levels", "data", "레벨(층) 목록 조회 — 층 개념", 60, false, 0},
    {kGateNone, "get-grids", "grid", "그리드 조회", 60, false, 0},
    {kGateNone, "get-walls", "wall", "벽 목록 조회", 60, false, 0},
    {kGateNone, "get-floors", "floor", "바닥 목록 조회", 60, false, 0},
    {kGateNone, "get-framings", "framing", "보/프레이밍 목록 조회 (level 필터) — '1층 보'", 60, false, 0},
    {kGateNone, "get-columns", "column", "기둥 목록 조회", 60, false, 0},
    {kGateNone, "get-doors", "data", "문 목록 조회", 60, false, 0},
    {kGateNone, "get-windows", "data", "창 목록 조회", 60, false, 0},
    {kGateNone, "get-rooms", "data", "실(room) 목록·면적 조회", 60, false, 0},
    {kGateNone, "get-ceilings", "data", "천장 목록 조회", 60, false, 0},
    {kGateNone, "get-roofs", "data", "지붕 목록 조회", 60, false, 0},
    {kGateNone, "get-materials", "data", "재질 목록 조회", 60, false, 0},
    {kGateNone, "get-schedules", "quantity", "일람표 목록 조회", 60, false, 0},
    {kGateNone, "get-schedule-data", "quantity", "일람표 데이터 조회 — 물량 산출", 120, false, 0},
    {kGateNone, "get-element-params", "parameter", "요소 파라미터 조회 (하이트·상단부착 등)", 60, false, 0},
    {kGateNone, "get-type-params", "parameter", "타입 파라미터 조회", 60, false, 0},
    {kGateNone, "get-context", "system", "모델 개요 조회", 60, false, 0},
    {kGateNone, "focus-buckets", "display", "버킷 대상만 활성 뷰에 표시", 30, false, 1},
    {kGateNone, "clear-focus", "display", "선택 보기 해제", 30, false, 0},
    {kGateNone, "select-elements", "display", "요소 id 목록 선택", 30, false, 0},
    {kGateNone, "isolate-elements", "display", "요소 id 목록만 표시", 30, false, 1},
    {kGateNone, "set-parameters", "parameter", "요소 파라미터 값 변경 (표시이름 조회, 길이/높이는 mm→feet 자동, dryRun) — 하이트/상단부착", 60, false, 1},
    {kGateNone, "move-elements", "object", "요소 이동", 60, false, 1},
    {kGateNone, "rotate-elements", "object", "요소 회전", 60, false, 1},
    {kGateNone, "copy-elements", "object", "요소 복사", 60, false, 1},
    {kGateCreation, "create-levels", "data", "레벨(층) 생성 (표고 mm, 이름)", 90, false, 1},
    {kGateCreation, "create-grids", "grid", "그리드(축선) 생성", 90, false, 1},
    {kGateCreation, "create-wall", "wall", "벽 생성 (시작·끝점 mm, 레벨, 높이 mm, 타입)", 90, false, 1},
    {kGateCreation, "create-floor", "floor", "바닥 생성 (경계 폴리곤 mm, 레벨)", 90, false, 1},
    {kGateCreation, "create-column", "column", "기둥 생성 (위치 mm, 레벨)", 90, false, 1},
    {kGateCreation, "create-door", "object", "문 생성 (호스트 벽, 위치 mm, 폭 mm)", 60, false, 1},
    {kGateCreation, "create-window", "object", "창 생성 (호스트 벽, 위치 mm)", 60, false, 1},
    {kGateCreation, "create-room", "object", "실(room) 생성 (레벨, 위치)", 60, false, 1},
    {kGateCreation, "create-framing", "framing", "보/프레이밍 생성", 90, false, 1},
    {kGateCreation, "create-roof", "object", "지붕 생성", 120, false, 1},
    {kGateCreation, "create-dimension", "object", "치수 생성", 60, false, 1},
    {kGateDeletion, "delete-elements", "object", "요소 삭제", 60, true, 2},
    {kGateNone, "undo", "system", "직전 작업 취소", 30, false, 1},
    {kGateScript, "execute-script", "system", "기존 도구로 불가능한 작업을 위한 최후의 수단. 플랫폼 스크립트를 실행한다. justification 필수.", 180, false, 2},
}};

// Rhino: 28 rows.
constexpr std::array<CuratedToolEntry, 28> kRhinoTable{{
    {kGateNone, "analyze-layer-fingerprints", "layer", "레이어 이름이 무의미해도 기하 통계로 벽/기둥/문/주석 후보를 판별한다 (suggestedRole+confidence+reasons)", 300, false, 0},
    {kGateNone, "query-layers", "data", "레이어 목록 조회", 60, false, 0},
    {kGateNone, "list-layers", "data", "레이어 전체 경로 목록 조회", 60, false, 0},
    {kGateNone, "list-objects", "object", "객체 목록 조회 (queryTerms 의미 후보 + 실제 GUID/objectType/layerName/bounds; layerName·selectedOnly 필터)", 120, false, 0},
    {kGateNone, "measure-objects", "quantity", "객체 면적/길이/체적 측정", 120, false, 0},
    {kGateNone, "list-views", "view", "뷰 목록 조회", 60, false, 0},
    {kGateNone, "list-levels", "data", "레벨 목록 조회", 60, false, 0},
    {kGateNone, "list-grids", "grid", "그리드 목록 조회", 60, false, 0},
    {kGateNone, "isolate-layer-colors", "display", "레이어 조건으로 매칭 객체만 표시", 30, false, 1},
    {kGateNone, "isolate-objects", "display", "객체 id 목록만 표시", 30, false, 1},
    {kGateNone, "select-objects", "display", "객체 id 목록 선택(하이라이트)", 30, false, 0},
    {kGateNone, "unisolate-objects", "display", "선택 보기 해제", 30, false, 0},
    {kGateNone, "set-layer-visibility", "display", "단일 레이어 표시/숨김", 30, false, 1},
    {kGateNone, "get-context", "system", "모델 개요·레이어 종류 조회", 60, false, 0},
    {kGateNone, "create-layer", "layer", "레이어 생성", 30, false, 1},
    {kGateNone, "set-current-layer", "layer", "현재 레이어 지정", 30, false, 0},
    {kGateNone, "transform-objects", "object", "객체 이동/회전/스케일 변환", 60, false, 1},
    {kGateCreation, "create-line", "object", "선 작도 (시작·끝점 mm)", 30, false, 1},
    {kGateCreation, "create-polyline", "object", "폴리라인 작도 (정점 목록 mm, closed 옵션)", 30, false, 1},
    {kGateCreation, "create-rectangle", "object", "사각형 작도 (모서리 mm)", 30, false, 1},
    {kGateCreation, "create-circle", "object", "원 작도 (중심·반지름 mm)", 30, false, 1},
    {kGateCreation, "extrude-curve", "object", "커브를 돌출해 서피스/솔리드 생성 (높이 mm) — 2D→3D", 60, false, 1},
    {kGateCreation, "create-levels", "data", "레벨(층) 생성 (표고 mm)", 60, false, 1},
    {kGateCreation, "create-grids", "grid", "그리드(축선) 생성 (간격 mm)", 60, false, 1},
    {kGateDeletion, "delete-layer", "layer", "레이어 삭제", 60, true, 2},
    {kGateDeletion, "delete-objects", "object", "객체 삭제", 60, true, 2},
    {kGateNone, "undo", "system", "직전 작업 취소", 30, false, 1},
    {kGateScript, "execute-script", "system", "기존 도구로 불가능한 작업을 위한 최후의 수단. 플랫폼 스크립트를 실행한다. justification 필수.", 120, false, 2},
}};

// DWG-family: 53 rows.
constexpr std::array<CuratedToolEntry, 53> kDwgTable{{
    {kGateNone, "analyze-layer-fingerprints", "layer", "레이어 이름이 무의미해도 기하 통계로 벽/기둥/문/주석 후보를 판별한다 (suggestedRole+confidence+reasons)", 300, false, 0},
    {kGateNone, "query-layers", "data", "레이어 목록·색상·객체수 조회", 60, false, 0},
    {kGateNone, "query-model", "data", "태깅된 객체를 카테고리/레이어 조건으로 조회 (id 포함 행)", 120, false, 0},
    {kGateNone, "query-entities", "data", "범용 엔티티 인벤토리 — queryTerms 의미 후보와 레이어/타입/색/선종류/길이/면적/닫힘/bbox/블록/텍스트 필터 조회 (실제 handle 포함, mm)", 180, false, 0},
    {kGateNone, "measure-entities", "data", "필터+groupBy로 개수/길이(mm)/면적(mm²) 집계 — 벽 면적·물량 산출", 180, false, 0},
    {kGateNone, "query-text", "text", "텍스트 전수 조회(내용·스타일·폰트·높이·위치) + textStyles — 오타 검토·폰트 확인", 120, false, 0},
    {kGateNone, "query-block-instances", "block", "블록 인스턴스 조회 (이름·위치·bbox·속성) — 도곽 후보", 120, false, 0},
    {kGateNone, "query-blocks", "block", "블록 정의 목록 조회", 60, false, 0},
    {kGateNone, "query-linetypes", "style", "선종류(점선/실선) 정의·사용처 조회", 60, false, 0},
    {kGateNone, "query-ctb-lineweights", "style", "CTB 출력 선두께(mm) 임계 조회 (0.5mm 이상 등)", 60, false, 0},
    {kGateNone, "query-leaders", "text", "지시선(Leader/MLeader) 조회 (스타일·화살표·텍스트)", 120, false, 0},
    {kGateNone, "query-sheet-frames", "sheet", "도곽 후보 감지 (ISO 용지비율×축척, 증거만)", 120, false, 0},
    {kGateNone, "get-current-view", "view", "현재 화면 범위(mm)·표시 레이어 조회", 30, false, 0},
    {kGateNone, "get-selection", "data", "사용자가 AutoCAD에서 직접 선택한 객체 조회 (handle·타입·레이어·색, 텍스트는 현재 높이·내용) — '선택한 것/이거' 요청의 대상", 30, false, 0},
    {kGateNone, "get-grids", "grid", "그리드 조회", 60, false, 0},
    {kGateNone, "get-context", "system", "도면 개요·레이어별 엔티티 종류 조회", 60, false, 0},
    {kGateNone, "capture-drawing-vector", "view", "화면 벡터 캡처(SVG+구조 데이터) — 시각 증거", 120, false, 0},
    {kGateNone, "isolate-layer-colors", "display", "레이어(+색상 필터) 조건으로 매칭 객체만 화면에 남긴다", 30, false, 1},
    {kGateNone, "isolate-objects", "display", "객체 id 목록만 화면에 남긴다", 30, false, 1},
    {kGateNone, "select-objects", "display", "객체 id 목록을 선택(하이라이트)한다", 30, false, 0},
    {kGateNone, "unisolate-objects", "display", "선택 보기 해제 (전체 보기 복원)", 30, false, 0},
    {kGateNone, "apply-layer-visibility", "display", "레이어 표시/숨김 상태 적용", 30, false, 1},
    {kGateNone, "zoom-to-objects", "display", "객체(handles) 또는 영역(mm)으로 화면 확대", 30, false, 1},
    {kGateNone, "create-layer", "layer", "레이어 생성", 30, false, 1},
    {kGateNone, "rename-layer", "layer", "레이어 이름 변경", 30, false, 1},
    {kGateNone, "set-current-layer", "layer", "현재 레이어 지정", 30, false, 0},
    {kGateNone, "change-layer-assignment", "layer", "객체를 다른 레이어로 이동 (레이어+필터 선택)", 120, false, 2},
    {kGateNone, "change-block-entity-layer", "layer", "블록 정의 내부 객체를 query-entities의 handle 또는 blockNames로 선택해 레이어 이동 (dryRun 기본, 새 레이어 원자적 생성, 객체 색상 보존)", 180, false, 2},
    {kGateNone, "set-layer-linetype", "style", "레이어 선종류 변경 (없으면 acadiso.lin 로드)", 60, false, 1},
    {kGateNone, "set-layer-lineweight", "style", "레이어 선가중치(mm) 변경 (표준값 스냅)", 60, false, 1},
    {kGateNone, "set-layer-state", "layer", "레이어 freeze/thaw/lock/on-off 상태 변경", 60, false, 1},
    {kGateColour, "change-layer-color", "style", "레이어/객체 색상을 변경한다 (예: 빨강 #FF0000)", 60, false, 2},
    {kGateNone, "set-entity-style", "style", "객체 색/선종류/선가중치 일괄 변경 (ByLayer 복귀 포함)", 120, false, 1},
    {kGateNone, "move-objects", "object", "객체 이동 (dxMm/dyMm)", 60, false, 1},
    {kGateNone, "copy-objects", "object", "객체 복사 (dxMm/dyMm×count)", 60, false, 1},
    {kGateNone, "rotate-objects", "object", "객체 회전 (중심·각도)", 60, false, 1},
    {kGateNone, "create-hatch", "object", "폐곡선에 해치 생성 (SOLID 기본)", 120, false, 1},
    {kGateNone, "edit-text", "text", "텍스트 내용 교체 (handle 지정, dryRun 미리보기 = 오타 검토)", 120, false, 1},
    {kGateNone, "insert-text", "text", "텍스트 삽입 (위치 mm, DBText/MText)", 60, false, 1},
    {kGateNone, "set-text-properties", "text", "텍스트 높이/스타일/폭 변경", 120, false, 1},
    {kGateNone, "set-text-style", "style", "텍스트 스타일 폰트·기본높이 변경", 90, false, 1},
    {kGateNone, "set-leader-style", "text", "지시선(MLeader) 스타일·화살표·텍스트높이 변경", 120, false, 1},
    {kGateCreation, "create-wall", "object", "벽 생성 (시작·끝점 mm, 두께, 높이) — BIM 벽", 120, false, 1},
    {kGateCreation, "create-floor", "object", "바닥 생성 (경계 폴리곤 mm)", 120, false, 1},
    {kGateCreation, "create-roof", "object", "지붕 생성", 120, false, 1},
    {kGateCreation, "create-column", "object", "기둥 생성 (위치 mm, 단면)", 90, false, 1},
    {kGateCreation, "create-framing", "object", "보/프레이밍 생성", 90, false, 1},
    {kGateCreation, "create-grids", "grid", "그리드(축선) 생성 (간격 mm)", 90, false, 1},
    {kGateCreation, "ensure-layer", "layer", "레이어가 없으면 생성하고 있으면 재사용 — 생성 도구의 대상 레이어 준비", 30, false, 1},
    {kGateDeletion, "delete-layer", "layer", "레이어 삭제", 60, true, 2},
    {kGateDeletion, "delete-objects", "object", "객체 삭제", 60, true, 2},
    {kGateNone, "undo", "system", "직전 작업 취소 (모든 변형의 안전망)", 30, false, 1},
    {kGateScript, "execute-script", "system", "기존 도구로 불가능한 작업을 위한 최후의 수단. 플랫폼 스크립트를 실행한다. justification 필수.", 90, false, 2},
}};

}  // namespace

// Returns a view of a table with static storage, so the span needs no owner and does not expire.
// Case counts: "Revit" falls through to the empty span. Row order matters, since
// build_agent_tool_list keeps it in its result.
std::span<const CuratedToolEntry> select_curated_tool_catalog(std::string_view platform) {
  // Of these 10 rows 7 are ungated, so "show the buckets" passes those and the script row, 8 in
  // all, before the plug-in's tools are compared.
  if (platform == "sketchup") return kSketchUpTable;
  // A request with no gate word leaves 29 of the 41 rows: the 11 creation rows and
  // "delete-elements" drop out.
  if (platform == "revit") return kRevitTable;
  // For "delete the red layer" 21 of the 28 rows pass: 18 ungated, 2 for deletion and the script
  // row. The word "red" has no effect, because this table has no colour-gated row.
  if (platform == "rhino") return kRhinoTable;
  // A changed row takes effect for all three platforms. For "paint the walls red" 44 of the 53
  // rows pass: 42 ungated, the colour row and the script row.
  if (platform == "autocad" || platform == "zwcad" || platform == "gstarcad") return kDwgTable;
  // An unknown platform is not an error: with no rows, build_agent_tool_list returns an empty
  // list.
  return {};
}

}  // namespace vq::agent
