/*
 * Covers the checks made on a tool call's arguments: schema and size limits, script text that
 * deletes objects, and repeated identical calls. The argument and script checks depend only on
 * their inputs, while the loop guard carries state from one call to the next. A refusal comes back
 * as message text and an empty optional means the call may go on. Expected messages are compared
 * whole, so they also show which rule was applied first.
 */
#include <gtest/gtest.h>

#include "agent/run/tool_checks.hpp"

namespace vq::agent {
namespace {

AgentToolSpec spec_with(std::string_view schema) {
  AgentToolSpec s;
  s.name = "t";
  // Empty text stands for a tool without a schema and becomes JSON null, since parsing an empty
  // string would fail.
  s.input_schema = schema.empty() ? json::value(nullptr) : json::parse(schema);
  return s;
}

std::string check(std::string_view schema, std::string_view args) {
  return check_tool_call_arguments(spec_with(schema), json::parse(args)).value_or("pass");
}

TEST(ToolArguments, SchemaChecksTable) {
  struct Case {
    std::string schema, args, expect;
  };
  const std::string obj = R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"},"s":{"type":["string","null"]},"e":{"enum":[1]},"z":{"enum":[]},"l":{"type":"array","items":{"type":"string"}}}})";
  // The value is first checked against the schema's own type, then required to be an object: [1]
  // satisfies ["array","object"] but fails the second step. A type of 5 is ignored, so 7 also
  // fails there. Null counts as missing for a required parameter. Kinds are strict, so 3.0 is no
  // integer and 1.0 is not the enum value 1, and an empty enum refuses even a string. Unknown type
  // names accept the value, and additionalProperties false has an effect only when properties
  // exist.
  std::vector<Case> cases = {
      {"", "[1,2]", "pass"},
      {"", "\"text\"", "pass"},
      {R"({"type":"object"})", "[1]", "도구 파라미터가 스키마 타입과 맞지 않습니다"},
      {R"({"type":["array","object"]})", "[1]", "도구 파라미터는 JSON 객체여야 합니다"},
      {R"({"type":5})", "7", "도구 파라미터는 JSON 객체여야 합니다"},
      {obj, R"({"a":null})", "필수 파라미터가 없습니다: a"},
      {obj, R"({})", "필수 파라미터가 없습니다: a"},
      {obj, R"({"a":3.0})", "파라미터 타입이 맞지 않습니다: a"},
      {obj, R"({"a":3})", "pass"},
      {obj, R"({"a":-3})", "pass"},
      {obj, R"({"a":1,"s":null})", "pass"},
      {obj, R"({"a":1,"s":"x"})", "pass"},
      {obj, R"({"a":1,"s":2})", "파라미터 타입이 맞지 않습니다: s"},
      {obj, R"({"a":1,"e":1.0})", "허용되지 않은 파라미터 값입니다: e"},
      {obj, R"({"a":1,"e":1})", "pass"},
      {obj, R"({"a":1,"z":"anything"})", "허용되지 않은 파라미터 값입니다: z"},
      {obj, R"({"a":1,"l":["x",2,"y"]})", "파라미터 타입이 맞지 않습니다: l"},
      {obj, R"({"a":1,"unknown":{}})", "pass"},
      {R"({"additionalProperties":false,"properties":{"a":{}}})", R"({})", "pass"},
      {R"({"additionalProperties":false,"properties":{"a":{}}})", R"({"a":1,"b":2,"c":3})", "스키마에 없는 파라미터입니다: b"},
      {R"({"additionalProperties":false})", R"({"b":2})", "pass"},
      {R"({"type":"mystery","properties":{"a":{"type":"mystery"}}})", R"({"a":[]})", "pass"},
  };
  for (auto& c : cases) EXPECT_EQ(check(c.schema, c.args), c.expect) << c.schema << " " << c.args;
}

TEST(ToolArguments, SizeCaps) {
  // The size limits apply even without a schema. 5000 items is the last accepted count; one more
  // is refused, and the message names the parameter.
  json::array ids(5000, json::value("a"));
  json::object args;
  args["ids"] = ids;
  EXPECT_FALSE(check_tool_call_arguments(spec_with(""), args));
  args["ids"].as_array().push_back("b");
  EXPECT_EQ(check_tool_call_arguments(spec_with(""), args).value_or(""), "ids 항목이 너무 많습니다 (5001개 > 최대 5000개)");

  // {"p":"xxx..."} is 8 bytes plus the text.
  json::object big;
  // 512 KB is 524288 bytes of written JSON. With 8 bytes of framing, 524280 characters land
  // exactly on the limit and pass; one more gives 524289 and is refused.
  big["p"] = std::string(524288 - 8, 'x');
  ASSERT_EQ(json::write(big).size(), 524288u);
  EXPECT_FALSE(check_tool_call_arguments(spec_with(""), big));
  big["p"] = std::string(524288 - 7, 'x');
  EXPECT_EQ(check_tool_call_arguments(spec_with(""), big).value_or(""), "도구 파라미터가 너무 큽니다 (512KB 초과)");
}

TEST(ToolArguments, TypeNames) {
  auto v = [](std::string_view s) { return json::parse(s); };
  EXPECT_TRUE(json_type_matches(v("3"), "integer"));
  EXPECT_TRUE(json_type_matches(v("-3"), "integer"));
  // This is the largest unsigned 64-bit value, beyond the signed range, so integers held as
  // unsigned must be accepted too.
  EXPECT_TRUE(json_type_matches(v("18446744073709551615"), "integer"));
  EXPECT_FALSE(json_type_matches(v("3.0"), "integer"));
  EXPECT_TRUE(json_type_matches(v("3.5"), "number"));
  EXPECT_TRUE(json_type_matches(v("null"), "Object"));  // case-sensitive: an unknown name
  EXPECT_TRUE(json_type_matches(v("null"), "Whatever"));
  EXPECT_FALSE(json_type_matches(v("\"1\""), "number"));
}

TEST(DestructiveScript, Detection) {
  struct Case {
    std::string args;
    bool destructive;
  };
  // Matching ignores case, for ENTDEL as for Delete. script is read only when code is absent: a
  // code of 5 is no text, yet the script beside it is not examined. Arguments that are not an
  // object are reported as not destructive.
  for (auto c : std::vector<Case>{{R"j({"code":"(ENTDEL e)"})j", true},
                                  {R"j({"code":"삭제 후 저장"})j", true},
                                  {R"j({"code":"doc.Objects.Delete(id)"})j", true},
                                  {R"j({"code":"x.delete(1)"})j", true},
                                  {R"j({"code":"(command \"_.ZOOM\")"})j", false},
                                  {R"j({"code":5,"script":"(entdel e)"})j", false},
                                  {R"j({"script":"(entdel e)"})j", true},
                                  {R"j(["(entdel e)"])j", false}}) {
    EXPECT_EQ(detect_destructive_script(json::parse(c.args)), c.destructive) << c.args;
  }
}

TEST(LoopGuard, SignaturesAndTrips) {
  // Keys are sorted at every depth, so the order in which a model writes arguments does not change
  // the signature. Array order is kept. Null and an empty object both reduce to the bare tool
  // name.
  EXPECT_EQ(tool_call_signature("t", json::parse(R"({"b":1,"a":{"z":1,"y":[{"d":1,"c":2}]}})")),
            R"(t::{"a":{"y":[{"c":2,"d":1}],"z":1},"b":1})");
  EXPECT_EQ(tool_call_signature("t", json::parse(R"({"ab":1,"a":2})")), R"(t::{"a":2,"ab":1})");
  EXPECT_EQ(tool_call_signature("t", nullptr), "t");
  EXPECT_EQ(tool_call_signature("t", json::object()), "t");

  const json::value a = json::parse(R"({"x":1,"y":2})");
  const json::value a_reordered = json::parse(R"({"y":2,"x":1})");
  const json::value b = json::parse(R"({"x":2})");
  struct Case {
    std::vector<const json::value*> calls;
    std::string trips;  // one char per call: '.' pass, digit = trip count
  };
  // The count covers identical calls in a row. In a, a, b, a the b restarts it, so the last a
  // counts as 1 again. Once tripped, the guard keeps counting: the fourth equal call reports 4.
  for (auto& c : std::vector<Case>{{{&a, &a_reordered, &a}, "..3"},
                                   {{&a, &a, &b, &a}, "...."},
                                   {{&a, &a, &a, &a}, "..34"}}) {
    // A fresh guard per case is needed because each check updates its signature and count.
    AgentLoopGuard guard;
    std::string got;
    for (auto* args : c.calls) {
      auto trip = check_tool_call_repeat(guard, "query-layers", *args);
      got += trip ? std::to_string(trip->count) : ".";
      if (trip) {
        EXPECT_EQ(trip->tool, "query-layers");
      }
    }
    EXPECT_EQ(got, c.trips);
  }
  AgentLoopGuard zero;
  // With a threshold of 0 the very first call already trips.
  zero.threshold = 0;
  EXPECT_TRUE(check_tool_call_repeat(zero, "undo", nullptr));
  AgentLoopGuard off;
  off.enabled = false;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(check_tool_call_repeat(off, "undo", nullptr));
  // A disabled guard records nothing, so no old signature is waiting if it is enabled later.
  EXPECT_FALSE(off.last_signature.has_value());
}

}  // namespace
}  // namespace vq::agent
