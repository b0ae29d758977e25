/*
 * Checks the per-platform tool tables and the list an agent receives once a table is joined with
 * the tools a plug-in reports. The catalog sets order, domain, timeout and keyword gate; the
 * plug-in entry decides whether a tool is available and may supply its description and schema. A
 * fixed schema can replace the plug-in's, and such schemas are compared as complete JSON text.
 * Small helpers look up rows or flatten results into name sets and comma-joined strings, which
 * keeps the expectations short.
 */
#include <gtest/gtest.h>

#include <set>

#include "agent/fixed_tool_schemas.hpp"
#include "agent/tool_catalog.hpp"

namespace vq::agent {
namespace {

// The result is a sorted set, so comparisons ignore table order. pred is a plain function pointer,
// which means that only lambdas without captures can be passed. An unknown platform gives an empty
// set, not an error.
std::set<std::string> names_where(std::string_view platform, bool (*pred)(const CuratedToolEntry&)) {
  std::set<std::string> out;
  for (auto& r : select_curated_tool_catalog(platform))
    if (pred(r)) out.insert(std::string(r.name));
  return out;
}

// Returns a reference into the catalog itself, which relies on the table outliving the view that
// the call returns. A missing row throws, so the test fails with the tool's name instead of going
// on without a row.
const CuratedToolEntry& row(std::string_view platform, std::string_view name) {
  for (auto& r : select_curated_tool_catalog(platform))
    if (r.name == name) return r;
  throw std::runtime_error("no row " + std::string(name));
}

TEST(ToolCatalog, TablesPerPlatform) {
  struct Case {
    std::string platform;
    std::size_t rows;
  };
  // Platform keys match exactly: "revit" has 41 rows, but "Revit" and "revit " with a trailing
  // space have none. An unknown key is not an error, it selects an empty table.
  for (auto c : std::vector<Case>{{"sketchup", 10}, {"revit", 41}, {"rhino", 28}, {"autocad", 53}, {"zwcad", 53},
                                  {"gstarcad", 53}, {"Revit", 0}, {"AutoCAD", 0}, {"", 0}, {"revit ", 0}}) {
    EXPECT_EQ(select_curated_tool_catalog(c.platform).size(), c.rows) << c.platform;
  }
  // Equal data pointers show that both keys share one table, so a change to an autocad row also
  // reaches zwcad. Equal sizes alone would not prove that.
  EXPECT_EQ(select_curated_tool_catalog("zwcad").data(), select_curated_tool_catalog("autocad").data());
  // Row order is the agent's tool order.
  EXPECT_EQ(select_curated_tool_catalog("rhino").front().name, "analyze-layer-fingerprints");
  EXPECT_EQ(select_curated_tool_catalog("revit").back().name, "execute-script");
}

TEST(ToolCatalog, DestructiveAndRiskTwoRows) {
  auto destructive = [](const CuratedToolEntry& r) { return r.destructive; };
  // Risk 2 is wider than destructive: autocad has six such rows, of which two are destructive. A
  // new destructive row with risk 2 therefore has to be added to both groups of expectations
  // below.
  auto risk2 = [](const CuratedToolEntry& r) { return r.risk == 2; };
  using S = std::set<std::string>;
  EXPECT_EQ(names_where("sketchup", destructive), S{});
  EXPECT_EQ(names_where("revit", destructive), S{"delete-elements"});
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping;
  // without them the comma in the set would split the macro argument.
  EXPECT_EQ(names_where("rhino", destructive), (S{"delete-layer", "delete-objects"}));
  EXPECT_EQ(names_where("autocad", destructive), (S{"delete-layer", "delete-objects"}));
  EXPECT_EQ(names_where("sketchup", risk2), S{"execute-script"});
  EXPECT_EQ(names_where("revit", risk2), (S{"delete-elements", "execute-script"}));
  EXPECT_EQ(names_where("rhino", risk2), (S{"delete-layer", "delete-objects", "execute-script"}));
  EXPECT_EQ(names_where("autocad", risk2), (S{"change-layer-assignment", "change-block-entity-layer",
                                              "change-layer-color", "delete-layer", "delete-objects", "execute-script"}));
  // The sets above match risk by equality, so a row with risk 3 would simply be absent from them.
  // This bound catches it.
  for (auto p : {"sketchup", "revit", "rhino", "autocad"})
    for (auto& r : select_curated_tool_catalog(p)) EXPECT_LE(r.risk, 2) << r.name;
}

TEST(ToolCatalog, SampleRows) {
  struct Case {
    std::string platform, name;
    std::uint64_t timeout;
    std::uint8_t risk;
    IntentGateKind gate;
    std::string domain, description;
  };
  // The same tool can differ per platform: execute-script gets 60 seconds on sketchup, 180 on
  // revit, 120 on rhino and 90 on autocad. Descriptions are pinned word for word because they
  // reach the agent when a plug-in sends no usable text of its own.
  std::vector<Case> cases = {
      {"sketchup", "summarize-model-for-learning", 300, 0, IntentGateKind::none, "model",
       "모델 전수 기하 요약 — 컴포넌트 정의별 치수(mm)·행동·IFC 분류 + 태그/그룹별 면 방위·두께 추정"},
      {"sketchup", "execute-script", 60, 2, IntentGateKind::script, "system",
       "기존 도구로 불가능한 작업을 위한 최후의 수단. 플랫폼 스크립트를 실행한다. justification 필수."},
      {"revit", "execute-script", 180, 2, IntentGateKind::script, "system",
       "기존 도구로 불가능한 작업을 위한 최후의 수단. 플랫폼 스크립트를 실행한다. justification 필수."},
      {"revit", "create-roof", 120, 1, IntentGateKind::keywords, "object", "지붕 생성"},
      {"revit", "query-model", 120, 0, IntentGateKind::none, "data",
       "모델 객체 조회 — targetCategories/levelNames/groupBy(Level·Material)/metrics(개수·길이·면적·부피). '1층 벽 면적' 등"},
      {"rhino", "execute-script", 120, 2, IntentGateKind::script, "system",
       "기존 도구로 불가능한 작업을 위한 최후의 수단. 플랫폼 스크립트를 실행한다. justification 필수."},
      {"rhino", "set-current-layer", 30, 0, IntentGateKind::none, "layer", "현재 레이어 지정"},
      {"gstarcad", "query-entities", 180, 0, IntentGateKind::none, "data",
       "범용 엔티티 인벤토리 — queryTerms 의미 후보와 레이어/타입/색/선종류/길이/면적/닫힘/bbox/블록/텍스트 필터 조회 (실제 handle 포함, mm)"},
      {"autocad", "execute-script", 90, 2, IntentGateKind::script, "system",
       "기존 도구로 불가능한 작업을 위한 최후의 수단. 플랫폼 스크립트를 실행한다. justification 필수."},
      {"autocad", "change-layer-color", 60, 2, IntentGateKind::keywords, "style", "레이어/객체 색상을 변경한다 (예: 빨강 #FF0000)"},
      {"autocad", "ensure-layer", 30, 1, IntentGateKind::keywords, "layer",
       "레이어가 없으면 생성하고 있으면 재사용 — 생성 도구의 대상 레이어 준비"},
      {"autocad", "undo", 30, 1, IntentGateKind::none, "system", "직전 작업 취소 (모든 변형의 안전망)"},
  };
  for (auto& c : cases) {
    // The five checks below do not print the row they belong to, so the trace adds platform and
    // tool name to a failure.
    SCOPED_TRACE(c.platform + " " + c.name);
    auto& r = row(c.platform, c.name);
    EXPECT_EQ(r.timeout_seconds, c.timeout);
    EXPECT_EQ(r.risk, c.risk);
    EXPECT_EQ(r.intent_gate.kind, c.gate);
    EXPECT_EQ(r.domain, c.domain);
    EXPECT_EQ(r.description, c.description);
  }
  // The shared keyword lists, first and last entries.
  auto kw = [](const CuratedToolEntry& r) { return std::vector<std::string_view>(r.intent_gate.keywords.begin(), r.intent_gate.keywords.end()); };
  // An added or dropped keyword changes these counts. Since the keywords decide whether a gated
  // tool is offered, update a number only together with a deliberate change to the list.
  EXPECT_EQ(kw(row("sketchup", "select")).size(), 12u);
  EXPECT_EQ(kw(row("revit", "create-wall")).size(), 18u);
  EXPECT_EQ(kw(row("revit", "delete-elements")).size(), 10u);
  EXPECT_EQ(kw(row("autocad", "change-layer-color")).size(), 21u);
  EXPECT_EQ(kw(row("autocad", "change-layer-color")).back(), "yellow");
  EXPECT_EQ(kw(row("rhino", "delete-objects")).front(), "삭제");
}

json::value plugin(std::string_view text) { return json::parse(text); }

// Each name is followed by a comma, the last one included, so expected strings end in a comma and
// an empty list gives an empty string.
std::string names(const std::vector<AgentToolSpec>& specs) {
  std::string out;
  for (auto& s : specs) out += s.name + ",";
  return out;
}

TEST(ToolList, JoinWithPluginTools) {
  auto revit = select_curated_tool_catalog("revit");
  // The bare number and the bare string yield no tool, because an entry must be an object.
  // "Query-Buckets" yields none either, as names are matched with their case. The array is kept in
  // its own variable since the parsed value is a temporary.
  json::array tools = plugin(R"([{"name":"create-wall"},{"name":"get-walls"},{"name":"delete-elements"},
                                   {"name":"execute-script"},5,"get-levels",{"name":"Query-Buckets"}])")
                          .as_array();
  struct Case {
    std::string request_lower, expect;
  };
  // Results follow catalog order: get-walls comes before create-wall although the plug-in lists
  // them the other way round. The first request asks for a count and contains no keyword, so both
  // gated tools drop out. "delete" opens delete-elements but not create-wall. The script gate,
  // unlike the keyword gates, lets execute-script through for each of these requests.
  for (auto c : std::vector<Case>{
           {"벽 개수 알려줘", "get-walls,execute-script,"},
           {"벽을 만들어 줘", "get-walls,create-wall,execute-script,"},
           {"delete the walls", "get-walls,delete-elements,execute-script,"},
           {"what is my address", "get-walls,create-wall,execute-script,"},  // "add" inside a word
       }) {
    EXPECT_EQ(names(build_agent_tool_list(revit, c.request_lower, tools)), c.expect) << c.request_lower;
  }
  // The plug-in's order does not change the result.
  json::array reversed(tools.rbegin(), tools.rend());
  EXPECT_EQ(names(build_agent_tool_list(revit, "만들", reversed)), "get-walls,create-wall,execute-script,");
  // With no catalog rows nothing can be joined, so the list is empty even though the plug-in
  // offers tools.
  EXPECT_TRUE(build_agent_tool_list(select_curated_tool_catalog("Revit"), "", tools).empty());
}

TEST(ToolList, NamesDescriptionsAndSchemas) {
  auto dwg = select_curated_tool_catalog("autocad");
  // Each entry covers one fallback. undo is found through toolName because it has no name at all,
  // while the entry whose name is 5 yields no tool even though its toolName is a string. The
  // schema keys parameters, paramSchema and inputSchema are combined in several ways to show which
  // one is used.
  json::array tools = plugin(R"([
      {"toolName":"undo","description":"   "},
      {"name":5,"toolName":"query-text"},
      {"name":"edit-text","description":"  own words  ","inputSchema":{"type":"object"}},
      {"name":"query-layers","paramSchema":{"a":1},"inputSchema":{"b":2}},
      {"name":"query-blocks","parameters":null},
      {"name":"query-leaders","parameters":"odd","paramSchema":7},
      {"name":"get-grids"},
      {"name":"get-grids","description":"second"}])")
                          .as_array();
  auto specs = build_agent_tool_list(dwg, "", tools);
  // Asserted, not just expected, because the lookups below throw when a tool is missing.
  ASSERT_EQ(names(specs), "query-layers,query-blocks,query-leaders,get-grids,edit-text,undo,");
  // The explicit return type keeps this a reference into specs; a deduced one would copy the spec
  // on every call.
  auto by = [&](std::string_view n) -> const AgentToolSpec& {
    for (auto& s : specs)
      if (s.name == n) return s;
    throw std::runtime_error("missing");
  };
  // A description of blanks counts as absent, so the catalog text is used. A description with real
  // words is kept as sent, outer spaces included.
  EXPECT_EQ(by("undo").description, "직전 작업 취소 (모든 변형의 안전망)");
  EXPECT_TRUE(by("undo").input_schema.is_null());
  EXPECT_EQ(by("edit-text").description, "  own words  ");
  // The fixed schema beats the inputSchema that the plug-in sent for the same tool.
  EXPECT_EQ(by("edit-text").input_schema, *build_fixed_tool_schema("edit-text"));
  // paramSchema is preferred to inputSchema, so the member b does not appear.
  EXPECT_EQ(json::write(by("query-layers").input_schema), R"({"a":1})");
  EXPECT_TRUE(by("query-blocks").input_schema.is_null());
  // paramSchema is also preferred to parameters, and its value is passed on without checking that
  // it is an object: 7 stays 7.
  EXPECT_EQ(json::write(by("query-leaders").input_schema), "7");
  // The first get-grids entry has no description, so the catalog text fills in; "second" from the
  // duplicate is not used as a fallback.
  EXPECT_EQ(by("get-grids").description, "그리드 조회");  // the first entry wins
  EXPECT_EQ(by("get-grids").domain, "grid");
  EXPECT_EQ(by("get-grids").timeout_seconds, 60u);
}

TEST(FixedSchemas, GoldenDumps) {
  struct Case {
    std::string name, json;
  };
  // Comparing written text makes member order part of the expectation: at the top level required
  // comes before properties, inside items it comes after. The json delimiter on the raw strings is
  // needed because some descriptions end in a parenthesis followed by a quote, which would close a
  // plain raw string early.
  std::vector<Case> cases = {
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
  };
  for (auto& c : cases) {
    auto s = build_fixed_tool_schema(c.name);
    // The assertion guards the dereference below; on failure it leaves the test, so later cases do
    // not run.
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(json::write(*s), c.json) << c.name;
  }
  // Lookup is by exact name, so a capital or a trailing space finds nothing. An empty optional is
  // the normal answer for a tool without a fixed schema, such as query-buckets.
  for (auto n : {"Edit-Text", "edit-text ", "query-buckets", ""}) EXPECT_FALSE(build_fixed_tool_schema(n)) << n;
  // Building the same schema twice must give equal values, so a call may not depend on an earlier
  // one.
  EXPECT_EQ(*build_fixed_tool_schema("focus-buckets"), *build_fixed_tool_schema("focus-buckets"));
}

}  // namespace
}  // namespace vq::agent
