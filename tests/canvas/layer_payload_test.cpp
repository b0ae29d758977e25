/*
 * Exercises the normalizer that turns an untrusted layer session document into one canonical form
 * or refuses it with a message. Inputs are built as JSON text, sent through run, and the compact
 * output is compared byte for byte, so key order, number format and left-out keys are all part of
 * what is checked. The small builders supply the canonical frame around the fragment a case is
 * about. After the single-fragment table come tests for which fault is reported first, for list
 * limits, and for the size budget, which applies to the input and again to the output.
 */
#include <gtest/gtest.h>

#include <string>

#include "canvas/canvas_color.hpp"
#include "canvas/layer_payload.hpp"
#include "util/json.hpp"

namespace vq {
namespace {

using canvas::kLayerPayloadBudget;
using canvas::normalize_layer_session_payload;
using canvas::normalize_layer_text;

// The canonical document as compact text, or the refusal's text.
std::string run(const json::value& payload) {
  // The result holds either a refusal or a payload, and run flattens both into one string so that
  // a table needs a single expected column. A refusal cannot be mistaken for a document, because
  // canonical text starts with a brace.
  auto r = normalize_layer_session_payload(payload);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return json::write(std::get<canvas::LayerSessionPayload>(r));
}
// Parses first, so the text must be valid JSON; spacing in the input has no effect on the result.
std::string run(std::string_view payload) { return run(json::parse(payload)); }

// The view that the normalizer fills in when the input has none. It is also the fallback for a
// single field, as in a zoom given as text, which comes back as 1.0.
constexpr const char* kView = R"("view":{"x":40.0,"y":40.0,"zoom":1.0})";

// The output of a payload with only these groups (already in canonical text).
std::string with_groups(const std::string& groups, int schema = 2, const std::string& rest = "") {
  // The schema argument is 3 for cases whose groups or merges carry targets and 2 otherwise. The
  // rest argument starts with its own comma and lands after the view, which is where merges,
  // canvas groups and notes are written.
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"groups\":[" + groups + "]," + kView + rest + "}";
}
// One valid group in canonical text at the first position.
std::string group1(const std::string& tail = "", const std::string& layers = "") {
  // The position 24, 24 and the id group-1 are the defaults for the first place in the list. The
  // layers argument must already be quoted and separated by commas; the tail starts with a comma
  // and follows layerNames, where targets and colour filters are written.
  return R"({"id":"group-1","name":"a","color":"gray","posX":24.0,"posY":24.0,"layerNames":[)" + layers + "]" + tail +
         "}";
}
// A payload of one group: the fields given, then the valid ones not given.
std::string input_group(const std::string& fields) {
  // The fields go in word for word, so a case spells out name, color and layerNames itself unless
  // their absence is what it tests.
  return R"({"groups":[{)" + fields + R"(}]})";
}

// The check itself neither trims nor folds case. That cleaning belongs to the payload normalizer,
// which turns " GrAy " into gray before it asks; a caller that skips the cleaning gets a refusal
// for " gray".
TEST(CanvasColor, ExactBytesOnly) {
  for (std::string_view c : {"yellow", "orange", "violet", "green", "teal", "pink", "blue", "gray"})
    EXPECT_TRUE(canvas::is_canvas_color(c)) << c;
  // The last two entries are a prefix and an extension of a valid name, which catch a comparison
  // that stops at the shorter length.
  for (std::string_view c : {"", "Gray", "GRAY", " gray", "gray ", "grey", "red", "gra", "grayy"})
    EXPECT_FALSE(canvas::is_canvas_color(c)) << c;
  // The explicit length of 5 makes the NUL part of the view. A comparison that stops at a NUL
  // would take this for gray.
  EXPECT_FALSE(canvas::is_canvas_color(std::string_view("gray\0", 5)));
}

// The order of the steps decides the results: runs of white space and controls become one space,
// then the text is cut to max, then it is trimmed. With "ab   " and a limit of 3, the run shrinks
// to give "ab ", which fits, and trimming leaves "ab".
TEST(LayerText, RunsCollapseCountedByScalarThenTrimmed) {
  struct Case {
    std::string in;
    // Counts Unicode scalars, not bytes: a limit of 3 keeps three Hangul syllables, which take
    // nine bytes in UTF-8.
    std::size_t max;
    std::string out;
  };
  // Longer than the limit of 80 used below. With a leading run, the one space left of it takes a
  // place and is trimmed after the cut, so 79 letters remain, whether the run was one character or
  // three.
  const std::string hundred(100, 'x');
  // Literals are split before a letter such as b because a hexadecimal escape takes in all hex
  // digits that follow; "\x7fb" would be one escape.
  const Case cases[] = {
      {"  a \t\n b  ", 80, "a b"},
      {"a\x01\x7f" "b", 80, "a b"},
      {"a\xc2\x85\xc2\xa0" "b", 80, "a b"},                           // NEL, no-break space
      {"a\xe3\x80\x80\xe2\x80\xa8\xe2\x80\x8a" "b", 80, "a b"},      // ideographic space, U+2028, hair space
      {"a\xe2\x80\x8b" "b", 80, "a\xe2\x80\x8b" "b"},                // zero-width space is no White_Space
      {hundred, 80, std::string(80, 'x')},
      {" " + hundred, 80, std::string(79, 'x')},                      // the leading run counts
      {"\t\t\n" + hundred, 80, std::string(79, 'x')},
      {"가나다라마", 3, "가나다"},
      {"ab   ", 3, "ab"},
      {" \t ", 80, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_layer_text(c.in, c.max), c.out) << c.in;
}

// Each row changes one fragment of an otherwise small document. Fields of the wrong type fall in
// two classes: some are refused, such as a null id, a numeric name or a null view, and others
// quietly take a default or are ignored, such as a text coordinate, a numeric note colour or null
// merges.
TEST(LayerPayload, FragmentsAndTheirCanonicalForm) {
  struct Case {
    const char* what;
    // Written as a client might send it, with untrimmed, duplicate, unknown or mistyped values.
    std::string in;
    // Whole numbers show how a field is stored: coordinates, sizes and zoom are written as 24.0,
    // while element ids and colour indexes stay 7. Coordinates round halves away from zero, so
    // 12.5 gives 13.0 and -12.5 gives -13.0; zoom is not rounded but held between 0.25 and 1.8.
    std::string out;  // compact canonical text or the refusal
  };
  // Has no braces, so that a case can put an id in front of these fields within the same object.
  const std::string g = R"("name":"a","color":"gray","layerNames":[])";
  // Four groups without positions show the default grid: three columns 240 apart starting at 24,
  // then a new row 168 lower. The fourth group therefore lands at 24, 192. Default ids also follow
  // the position, so an explicit group-2 in first place collides with the default of the second
  // group and is refused.
  const std::string four = "{" + g + "},{" + g + "},{" + g + "},{" + g + "}";
  // Names are cut at 80, so this one loses 20 characters; with a space in front it keeps 79
  // letters, as in the text test above.
  const std::string name100(100, 'n');
  // Layer names have a larger limit, 255, and another cleaning: a control turns into a space but
  // runs are not collapsed, so x, two controls and y give two spaces between the letters.
  // Duplicates are found after cleaning and by case, so "A" and " A " are one name and "a"
  // another.
  const std::string long_layer(300, 'L');
  // Cut to 20000 characters. Note bodies keep their tabs, line breaks and outer spaces; other
  // controls are removed without leaving a space.
  const std::string long_body(25000, 'b');
  // Duplicates of targets are recognised by cleaned kind and id before the remaining fields are
  // read, so a repeated target with bad elementIds is dropped and not refused. Colour filters are
  // compared after cleaning too: "#a1b2c3" with an index of 2.0, which is no integer and becomes
  // null, equals "#A1B2C3" alone. A canvas group needs two different members; one that falls short
  // disappears, yet the next keeps the default id of its input position, group-2.
  const Case cases[] = {
      {"only groups", R"({"groups":[]})", with_groups("")},
      {"unknown keys dropped at every level",
       R"({"groups":[{"name":"a","color":"gray","layerNames":[],"extra":1}],"other":true,"view":{"x":1,"q":2}})",
       R"({"schemaVersion":2,"groups":[)" + group1() + R"(],"view":{"x":1.0,"y":40.0,"zoom":1.0}})"},
      {"default ids and layout", R"({"groups":[)" + four + "]}",
       with_groups(R"({"id":"group-1","name":"a","color":"gray","posX":24.0,"posY":24.0,"layerNames":[]},)"
                   R"({"id":"group-2","name":"a","color":"gray","posX":264.0,"posY":24.0,"layerNames":[]},)"
                   R"({"id":"group-3","name":"a","color":"gray","posX":504.0,"posY":24.0,"layerNames":[]},)"
                   R"({"id":"group-4","name":"a","color":"gray","posX":24.0,"posY":192.0,"layerNames":[]})")},
      {"explicit id then a default that repeats it", R"({"groups":[{"id":"group-2",)" + g + "},{" + g + "}]}",
       "레이어 그룹 id가 중복되었습니다"},
      {"id trimmed", input_group(R"("id":"  g_1-A  ",)" + g),
       with_groups(R"({"id":"g_1-A","name":"a","color":"gray","posX":24.0,"posY":24.0,"layerNames":[]})")},
      {"id of spaces takes the default", input_group(R"("id":"   ",)" + g), with_groups(group1())},
      {"id with a dot", input_group(R"("id":"a.b",)" + g), "레이어 그룹 id 형식이 올바르지 않습니다"},
      {"id of 129 characters", input_group(R"("id":")" + std::string(129, 'i') + "\"," + g),
       "레이어 그룹 id 형식이 올바르지 않습니다"},
      {"id null", input_group(R"("id":null,)" + g), "레이어 그룹 id 형식이 올바르지 않습니다"},
      {"colour cleaned", input_group(R"("name":"a","color":" GrAy ","layerNames":[])"), with_groups(group1())},
      {"colour missing", input_group(R"("name":"a","layerNames":[])"), "지원하지 않는 레이어 그룹 색상입니다"},
      {"colour empty", input_group(R"("name":"a","color":"  ","layerNames":[])"), "지원하지 않는 레이어 그룹 색상입니다"},
      {"colour grey", input_group(R"("name":"a","color":"grey","layerNames":[])"), "지원하지 않는 레이어 그룹 색상입니다"},
      {"name cleaned", input_group(R"("name":"\t a \n\n  b ","color":"gray","layerNames":[])"),
       with_groups(R"({"id":"group-1","name":"a b","color":"gray","posX":24.0,"posY":24.0,"layerNames":[]})")},
      {"name of 100 keeps 80", input_group(R"("name":")" + name100 + R"(","color":"gray","layerNames":[])"),
       with_groups(R"({"id":"group-1","name":")" + std::string(80, 'n') +
                   R"(","color":"gray","posX":24.0,"posY":24.0,"layerNames":[]})")},
      {"leading space keeps 79", input_group(R"("name":" )" + name100 + R"(","color":"gray","layerNames":[])"),
       with_groups(R"({"id":"group-1","name":")" + std::string(79, 'n') +
                   R"(","color":"gray","posX":24.0,"posY":24.0,"layerNames":[]})")},
      {"name of white space", input_group(R"("name":" \t ","color":"gray","layerNames":[])"),
       "레이어 그룹 이름이 필요합니다"},
      {"name a number", input_group(R"("name":5,"color":"gray","layerNames":[])"), "레이어 그룹 이름이 필요합니다"},
      {"layer names deduplicated case-sensitively",
       input_group(R"("name":"a","color":"gray","layerNames":["A","A","a"," A "])"),
       with_groups(group1("", R"("A","a")"))},
      {"layer name control kept as a space, not collapsed",
       input_group(R"("name":"a","color":"gray","layerNames":["x\u0001\u0002y","\u3000z"])"),
       with_groups(group1("", "\"x  y\",\"z\""))},
      {"layer name of 300 keeps 255",
       input_group(R"("name":"a","color":"gray","layerNames":[")" + long_layer + "\"]"),
       with_groups(group1("", "\"" + std::string(255, 'L') + "\""))},
      {"layer name empty after cleaning", input_group(R"("name":"a","color":"gray","layerNames":["\u0001 "])"),
       "레이어 이름 형식이 올바르지 않습니다"},
      {"layer names missing", input_group(R"("name":"a","color":"gray")"), "레이어 그룹에는 layerNames 배열이 필요합니다"},
      {"duplicate target's invalid elementIds never read",
       input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                   R"({"kind":"Layer","id":"7","name":"n","platform":" rhino ","stableId":false,"elementIds":[3,3,1]},)"
                   R"({"kind":" layer ","id":"  7 ","name":"m","elementIds":[0,"x"],"stableId":"no"}])"),
       with_groups(group1(R"(,"targets":[{"platform":"rhino","kind":"layer","id":"7","name":"n","stableId":false,)"
                          R"("elementIds":[3,1]}])"),
                   3)},
      {"stableId true and empty elementIds write nothing",
       input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                   R"({"kind":"tag","id":"t","name":"n","stableId":true,"elementIds":[],"platform":"  "}])"),
       with_groups(group1(R"(,"targets":[{"kind":"tag","id":"t","name":"n"}])"), 3)},
      {"largest element id", input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                                         R"({"kind":"tag","id":"t","name":"n","elementIds":[9223372036854775807]}])"),
       with_groups(group1(R"(,"targets":[{"kind":"tag","id":"t","name":"n","elementIds":[9223372036854775807]}])"), 3)},
      {"element id 2.0", input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                                     R"({"kind":"tag","id":"t","name":"n","elementIds":[1,2.0]}])"),
       "레이어 대상 elementIds 형식이 올바르지 않습니다"},
      {"element id 2^63", input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                                      R"({"kind":"tag","id":"t","name":"n","elementIds":[9223372036854775808]}])"),
       "레이어 대상 elementIds 형식이 올바르지 않습니다"},
      {"element id negative", input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                                          R"({"kind":"tag","id":"t","name":"n","elementIds":[-4]}])"),
       "레이어 대상 elementIds 형식이 올바르지 않습니다"},
      {"target kind unknown", input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                                          R"({"kind":"block","id":"t","name":"n"}])"),
       "레이어 대상 kind 형식이 올바르지 않습니다"},
      {"target kind checked before id", input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                                                    R"({"id":"","name":""}])"),
       "레이어 대상 kind 형식이 올바르지 않습니다"},
      {"target name empty", input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[)"
                                        R"({"kind":"tag","id":"t","name":"\n"}])"),
       "레이어 대상 name 형식이 올바르지 않습니다"},
      {"filter with nothing valid", input_group(R"("name":"a","color":"gray","layerNames":[],"layerColorFilters":[)"
                                                R"({"layerName":"L","colorIndex":256,"colorHex":"ABCDEF"}])"),
       "레이어 색상 필터에는 colorIndex, colorHex 또는 styleName이 필요합니다"},
      {"filter colour upper-cased, others null",
       input_group(R"("name":"a","color":"gray","layerNames":[],"layerColorFilters":[)"
                   R"({"layerName":"L","colorHex":"  #a1b2c3 ","colorIndex":2.0},{"layerName":"L","colorHex":"#A1B2C3"}])"),
       with_groups(group1(R"(,"layerColorFilters":[{"layerName":"L","colorIndex":null,"colorHex":"#A1B2C3","styleName":null}])"))},
      {"filter index and style", input_group(R"("name":"a","color":"gray","layerNames":[],"layerColorFilters":[)"
                                             R"({"layerName":"L","colorIndex":7,"styleName":" Da\u0001sh "}])"),
       with_groups(group1(R"(,"layerColorFilters":[{"layerName":"L","colorIndex":7,"colorHex":null,"styleName":"Da sh"}])"))},
      {"filter without layer name", input_group(R"("name":"a","color":"gray","layerNames":[],"layerColorFilters":[)"
                                                R"({"colorIndex":7}])"),
       "레이어 색상 필터에는 layerName이 필요합니다"},
      {"rounding and clamping", input_group(R"("name":"a","color":"gray","layerNames":[],"posX":12.5,"posY":-12.5)"),
       with_groups(R"({"id":"group-1","name":"a","color":"gray","posX":13.0,"posY":-13.0,"layerNames":[]})")},
      {"clamped coordinate", input_group(R"("name":"a","color":"gray","layerNames":[],"posX":2000000,"posY":"x")"),
       with_groups(R"({"id":"group-1","name":"a","color":"gray","posX":1000000.0,"posY":24.0,"layerNames":[]})")},
      {"zoom clamped high", R"({"groups":[],"view":{"zoom":5}})",
       R"({"schemaVersion":2,"groups":[],"view":{"x":40.0,"y":40.0,"zoom":1.8}})"},
      {"zoom clamped low, not rounded elsewhere", R"({"groups":[],"view":{"x":-7.5,"zoom":0.1}})",
       R"({"schemaVersion":2,"groups":[],"view":{"x":-8.0,"y":40.0,"zoom":0.25}})"},
      {"zoom kept", R"({"groups":[],"view":{"zoom":1.234}})",
       R"({"schemaVersion":2,"groups":[],"view":{"x":40.0,"y":40.0,"zoom":1.234}})"},
      {"zoom text", R"({"groups":[],"view":{"zoom":"2"}})", with_groups("")},
      {"view null", R"({"groups":[],"view":null})", "레이어 세션 보기 정보 형식이 올바르지 않습니다"},
      {"merges null", R"({"groups":[],"merges":null,"notes":{}})", with_groups("")},
      {"groups null", R"({"groups":null})", "레이어 세션에는 groups 배열이 필요합니다"},
      {"not an object", R"([])", "레이어 세션 payload 형식이 올바르지 않습니다"},
      {"canvas group of two equal members, no name",
       R"({"groups":[],"canvasGroups":[{"memberIds":["merge:a","merge:a"]},)"
       R"({"memberIds":["merge:a","layer-group:b","merge:a"],"color":"Teal","name":"f"}]})",
       with_groups("", 2, R"(,"canvasGroups":[{"id":"group-2","name":"f","color":"teal","memberIds":["merge:a","layer-group:b"]}])")},
      {"canvas member with a leading space", R"({"groups":[],"canvasGroups":[{"memberIds":[" merge:a","merge:b"]}]})",
       "레이어 세션 캔버스 항목 id 형식이 올바르지 않습니다"},
      {"canvas member of another prefix", R"({"groups":[],"canvasGroups":[{"memberIds":["group:a","merge:b"]}]})",
       "레이어 세션 캔버스 항목 id 형식이 올바르지 않습니다"},
      {"merge: filters before targets, schema 3 from a merge alone",
       R"({"groups":[],"merges":[{"name":"m","layerNames":["x"],"targets":[{"kind":"tag","id":"t","name":"n"}],)"
       R"("layerColorFilters":[{"layerName":"x","colorIndex":1}],"sourceItemIds":["merge:q"],)"
       R"("sourceGroupIds":[" layer-group:g1 ","layer-group:g1"]}]})",
       with_groups("", 3,
                   R"(,"merges":[{"id":"group-1","name":"m","color":"gray","posX":288.0,"posY":24.0,"layerNames":["x"],)"
                   R"("layerColorFilters":[{"layerName":"x","colorIndex":1,"colorHex":null,"styleName":null}],)"
                   R"("targets":[{"kind":"tag","id":"t","name":"n"}],"sourceItemIds":["merge:q"],)"
                   R"("sourceGroupIds":["layer-group:g1"]}])")},
      {"merge source group id with a dot", R"({"groups":[],"merges":[{"name":"m","layerNames":[],"sourceGroupIds":["a.b"]}]})",
       "레이어 세션 id 형식이 올바르지 않습니다"},
      {"note defaults and cleaned body",
       R"({"groups":[],"notes":[{"body":" a\tb\nc\rd\u0001\u007f\u0085e ","width":100,"height":50,"color":7}]})",
       with_groups("", 2,
                   R"(,"notes":[{"id":"group-1","body":" a\tb\nc\rde ","posX":80.0,"posY":80.0,"width":160.0,)"
                   R"("height":96.0,"color":"yellow"}])")},
      {"note sizes clamped high and defaulted", R"({"groups":[],"notes":[{"width":9999,"height":"x","color":"Pink"}]})",
       with_groups("", 2,
                   R"(,"notes":[{"id":"group-1","body":"","posX":80.0,"posY":80.0,"width":520.0,)"
                   R"("height":132.0,"color":"pink"}])")},
      {"note body of 25000 keeps 20000", R"({"groups":[],"notes":[{"body":")" + long_body + R"("}]})",
       with_groups("", 2,
                   R"(,"notes":[{"id":"group-1","body":")" + std::string(20000, 'b') +
                       R"(","posX":80.0,"posY":80.0,"width":208.0,"height":132.0,"color":"yellow"}])")},
      {"note colour empty", R"({"groups":[],"notes":[{"color":""}]})", "지원하지 않는 레이어 그룹 색상입니다"},
      {"note not an object", R"({"groups":[],"notes":[1]})", "레이어 세션 메모 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases) {
    // The rows share one expectation, so a failure could not be told apart without this label.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.in), c.out);
  }
}

// The message shows which check ran first, so moving a check in the normalizer is caught here even
// when inputs with a single fault still give the same answers. Clients see these messages, which
// makes the order part of the behaviour.
TEST(LayerPayload, FirstFailureInOrderWins) {
  // The four inputs with a null view remove one fault at a time from the outermost check inward.
  // Their keys are written in the reverse of the checking order, so a normalizer that followed the
  // order of the input would report the view first.
  const std::pair<std::string, std::string> cases[] = {
      // group 1's colour before group 2's id
      {R"({"groups":[{"name":"a","color":"red","layerNames":[]},{"id":"a.b","name":"a","color":"gray","layerNames":[]}]})",
       "지원하지 않는 레이어 그룹 색상입니다"},
      // a group's colour before its layer names
      {R"({"groups":[{"name":"a","color":"red"}]})", "지원하지 않는 레이어 그룹 색상입니다"},
      // a group's coordinates after its filters
      {R"({"groups":[{"name":"a","color":"gray","layerNames":[],"layerColorFilters":[1],"posX":"x"}]})",
       "레이어 색상 필터 형식이 올바르지 않습니다"},
      // groups before merges before canvas groups before notes before view
      {R"({"view":null,"notes":[1],"canvasGroups":[1],"merges":[1],"groups":[1]})", "레이어 그룹 형식이 올바르지 않습니다"},
      {R"({"view":null,"notes":[1],"canvasGroups":[1],"merges":[1],"groups":[]})", "레이어 세션 병합 형식이 올바르지 않습니다"},
      {R"({"view":null,"notes":[1],"canvasGroups":[1],"groups":[]})", "레이어 세션 캔버스 그룹 형식이 올바르지 않습니다"},
      {R"({"view":null,"notes":[1],"groups":[]})", "레이어 세션 메모 형식이 올바르지 않습니다"},
      // a note's body is read before its id
      {R"({"groups":[],"notes":[{"id":"a.b","width":"x"}]})", "레이어 그룹 id 형식이 올바르지 않습니다"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(run(in), out) << in;
}

// Limits apply to the list as sent, before duplicates are removed. Otherwise a huge list of equal
// entries would be walked in full and then accepted as one entry.
TEST(LayerPayload, ListLimitsCountTheInput) {
  auto many = [](std::size_t n, const std::string& item) {
    std::string s = "[";
    // The comma goes before every item but the first, which leaves no trailing comma for the
    // parser to reject.
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  const std::string g = R"({"name":"a","color":"gray","layerNames":[]})";
  // The groups are valid and take different default ids, so the length is the one reason left for
  // a refusal.
  EXPECT_EQ(run(R"({"groups":)" + many(101, g) + "}"), "레이어 세션 그룹은 100개 이하여야 합니다");
  EXPECT_EQ(run(R"({"groups":[],"notes":)" + many(101, "{}") + "}"), "레이어 세션 메모는 100개 이하여야 합니다");
  // 1000 equal layer names are allowed and collapse to one; 1001 are refused.
  EXPECT_EQ(run(input_group(R"("name":"a","color":"gray","layerNames":)" + many(1000, "\"x\""))),
            with_groups(group1("", "\"x\"")));
  // One more than the accepted list above, with the same equal names: after deduplication both
  // would hold a single entry.
  EXPECT_EQ(run(input_group(R"("name":"a","color":"gray","layerNames":)" + many(1001, "\"x\""))),
            "레이어 그룹의 레이어는 1000개 이하여야 합니다");
  // The appended "}]" closes the target and the targets list; input_group closes the group, the
  // groups list and the document.
  EXPECT_EQ(run(input_group(R"("name":"a","color":"gray","layerNames":[],"targets":[{"kind":"tag","id":"t","name":"n","elementIds":)" +
                            many(10001, "1") + "}]")),
            "레이어 대상 elementIds는 10000개 이하여야 합니다");
}

// Size is measured on the compact text, first for the input and then for the normalized result.
// Both ends of the edge are tried: exactly the budget passes and one byte more does not.
TEST(LayerPayload, SizeBudgetAtItsEdge) {
  const std::string too_big = "레이어 세션 payload가 너무 큽니다";
  // An object whose compact text is exactly the budget passes the first step.
  const std::string frame = R"({"groups":[],"pad":""})";
  auto padded = [&](std::size_t total) {
    // The letter p needs no escape, so every added character is one byte of text. The key pad is
    // unknown to the normalizer and is dropped, which leaves the default document as the expected
    // output.
    return json::value(json::object{{"groups", json::array{}}, {"pad", std::string(total - frame.size(), 'p')}});
  };
  // Proves that the padding arithmetic matches what the writer produces; if it were off by one,
  // the two checks below would no longer sit on the edge.
  ASSERT_EQ(json::write(padded(kLayerPayloadBudget)).size(), kLayerPayloadBudget);
  EXPECT_EQ(run(padded(kLayerPayloadBudget)), with_groups(""));
  EXPECT_EQ(run(padded(kLayerPayloadBudget + 1)), too_big);
  // Also when the value is no object: size comes first.
  EXPECT_EQ(run(json::value(std::string(kLayerPayloadBudget - 2, 's'))), "레이어 세션 payload 형식이 올바르지 않습니다");
  // A string's text has two quotes around it, so budget minus 1 letters come to one byte over. The
  // size message wins over the one for a value that is not an object.
  EXPECT_EQ(run(json::value(std::string(kLayerPayloadBudget - 1, 's'))), too_big);

  // Under the budget in, over it out: defaults fill two nulls into every
  // colour filter.
  json::array groups;
  // The output gains ,"colorHex":null and ,"styleName":null for each filter, 33 bytes. Six groups
  // of 1000 filters thus grow by 198000 bytes, while the input holds none of that.
  for (int k = 0; k < 6; ++k) {
    json::array filters;
    // The number in the layer name keeps the filters different; equal ones would be merged, and
    // the output would shrink instead of growing.
    for (int j = 0; j < 1000; ++j) filters.push_back(json::object{{"layerName", "L" + std::to_string(j)}, {"colorIndex", 1}});
    groups.push_back(json::object{{"name", "g"}, {"color", "gray"}, {"layerNames", json::array{}}, {"layerColorFilters", std::move(filters)}});
  }
  const json::value grows(json::object{{"groups", std::move(groups)}});
  // Makes sure the refusal below cannot come from the check on the input. If the budget or the
  // filter text changes, the counts above have to be chosen anew so that this still holds.
  ASSERT_LT(json::write(grows).size(), kLayerPayloadBudget);
  EXPECT_EQ(run(grows), too_big);
}

}  // namespace
}  // namespace vq
