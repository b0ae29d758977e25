// Input schemas the agent offers the model for seven tools instead of the
// plug-in's own; member order is part of the schema the model sees.
#include "agent/fixed_tool_schemas.hpp"

#include <array>
#include <utility>

namespace vq::agent {
namespace {

// Pairs of tool name and schema text. The `json` delimiter of the raw strings is needed, because
// some descriptions contain a closing parenthesis followed by a quote, which would end a plain raw
// string. The compiler does not look into the texts, so a JSON slip shows only when that entry is
// parsed. Keep the array size equal to the number of entries: too small does not compile, too
// large adds pairs with an empty name and an empty text. The last three schemas have no top-level
// "required" list, so an empty object satisfies them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSchemas{{
    {"edit-text",
     R"json({"type":"object","required":["edits"],"properties":{"edits":{"type":"array","description":"교체할 텍스트들 (handle은 query-text로 확보)","items":{"type":"object","properties":{"handle":{"type":"string","description":"대상 텍스트 handle"},"newText":{"type":"string","description":"새 텍스트 내용"}},"required":["handle","newText"]}},"dryRun":{"type":"boolean","description":"기본 true — old→new 미리보기 (오타 검토)"}}})json"},
    {"focus-buckets",
     R"json({"type":"object","required":["targets"],"properties":{"targets":{"type":"array","minItems":1,"description":"query-buckets 또는 summarize-model-for-learning이 반환한 실제 버킷 대상","items":{"type":"object","properties":{"kind":{"type":"string","enum":["tag","group","component","category","family","type","selection"]},"id":{"type":"string"},"name":{"type":"string"},"elementIds":{"type":"array","items":{"type":"integer"}}},"required":["kind","id","name"]}},"zoom":{"type":"boolean","description":"SketchUp에서 대상에 맞춰 줌"}}})json"},
    {"execute-script",
     R"json({"type":"object","required":["language","code","justification"],"properties":{"language":{"type":"string","description":"플랫폼 스크립트 언어 (autocad: autolisp, revit: csharp, rhino: rhino-api-command, sketchup: ruby)"},"code":{"type":"string","description":"실행할 스크립트 코드"},"justification":{"type":"string","description":"기존 도구로 불가한 이유"}}})json"},
    {"set-layer-state",
     R"json({"type":"object","required":["states"],"properties":{"states":{"type":"array","description":"레이어별 상태 변경","items":{"type":"object","properties":{"name":{"type":"string","description":"레이어 이름"},"frozen":{"type":"boolean","description":"동결 여부"},"locked":{"type":"boolean","description":"잠금 여부"},"on":{"type":"boolean","description":"켜짐 여부"}},"required":["name"]}},"dryRun":{"type":"boolean","description":"미리보기만"}}})json"},
    {"change-layer-color",
     R"json({"type":"object","properties":{"colorHex":{"type":"string","description":"목표 색 #RRGGBB (예: 빨강 #FF0000)"},"colorIndex":{"type":"integer","description":"목표 ACI 색 번호 1-255 (예: 빨강 1, 노랑 2)"},"layers":{"type":"array","items":{"type":"string"},"description":"레이어 테이블 색을 바꿀 레이어 이름들"},"filters":{"type":"array","description":"객체 색을 바꿀 레이어+색상 조건","items":{"type":"object","properties":{"layerName":{"type":"string"},"colorIndex":{"type":"integer"},"colorHex":{"type":"string"}}}}}})json"},
    {"isolate-layer-colors",
     R"json({"type":"object","properties":{"layers":{"type":"array","items":{"type":"string"},"description":"표시만 남길 레이어 이름들"},"filters":{"type":"array","description":"레이어+색상 조건 (색상으로 좁힐 때만)","items":{"type":"object","properties":{"layerName":{"type":"string"},"colorIndex":{"type":"integer","description":"ACI 1-255"},"colorHex":{"type":"string","description":"#RRGGBB"}}}}}})json"},
    {"apply-layer-visibility",
     R"json({"type":"object","properties":{"showAll":{"type":"boolean","description":"true면 전체 레이어 표시"},"states":{"type":"array","description":"레이어별 표시 상태","items":{"type":"object","properties":{"name":{"type":"string"},"visible":{"type":"boolean"}}}}}})json"},
}};

}  // namespace

// Scans the table in order and parses the matching text on each call, so the caller owns the
// result and may alter it without affecting later calls. Seven short comparisons need no index.
std::optional<json::value> build_fixed_tool_schema(std::string_view name) {
  for (const auto& [tool, text] : kSchemas) {
    // Only the matching entry is parsed; a malformed text elsewhere in the table does not disturb
    // this lookup. The first match wins, so a second entry under the same name would have no
    // effect.
    if (tool == name) return json::parse(text);
  }
  // An empty optional, unlike an empty object, tells the caller that this table has no schema for
  // the name.
  return std::nullopt;
}

}  // namespace vq::agent
