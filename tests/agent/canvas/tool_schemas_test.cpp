/*
 * Checks how tool parameter schemas are reduced to a small set of keys and then judged.
 * sanitize_tool_schema rewrites a schema, validate_sanitized_schema accepts or refuses the result,
 * and clean_tool_parameters runs both and gives nothing when the result is refused. Cleaning does
 * not repair everything, so several rows expect a cleaned schema that still fails. Results are
 * compared as written JSON, which makes key order part of the expectation.
 */
#include <gtest/gtest.h>

#include "agent/canvas/tool_schemas.hpp"
#include "util/log.hpp"

namespace vq::agent {
namespace {

TEST(ToolSchema, BeforeAndAfter) {
  struct Case {
    const char* name;
    const char* before;
    // Marks the top-level schema. A nested schema holding only a description is given type
    // "string", while the same schema at the root is left without a type.
    bool root;
    const char* after;
    // The verdict on the cleaned schema, not on the one in before.
    bool valid;
  };
  // For a type array the first string other than "null" wins, and a "null" sets nullable to true
  // even over an existing false: [1,"null","number","string"] becomes "number". With no usable
  // entry the type falls back to "string". Keywords are filtered only where a schema is expected,
  // so a property that happens to be called "type" or "items" survives.
  const Case cases[] = {
      {"bounds and extra keys dropped",
       R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1,"default":5}},"additionalProperties":false,"required":["limit"],"$schema":"x"})",
       true, R"({"type":"object","properties":{"limit":{"type":"integer"}},"required":["limit"]})", true},
      {"type array with null", R"({"type":["string","null"],"description":"d"})", false,
       R"({"type":"string","description":"d","nullable":true})", true},
      {"type array of null only", R"({"type":["null"]})", false, R"({"type":"string","nullable":true})", true},
      {"empty type array", R"({"type":[]})", false, R"({"type":"string"})", true},
      {"type array skips non-strings", R"({"type":[1,"null","number","string"],"nullable":false})", false,
       R"({"type":"number","nullable":true})", true},
      {"nested description only", R"({"description":"d"})", false, R"({"description":"d","type":"string"})", true},
      {"root description only", R"({"description":"d"})", true, R"({"description":"d"})", true},
      {"properties without type", R"({"properties":{"a":{"type":"string"}}})", true,
       R"({"properties":{"a":{"type":"string"}},"type":"object"})", true},
      {"string with properties", R"({"type":"string","properties":{}})", true,
       R"({"type":"string","properties":{}})", false},
      {"array without items", R"({"type":"array"})", false, R"({"type":"array","items":{"type":"string"}})", true},
      {"array with items true", R"({"type":"array","items":true})", false, R"({"type":"array","items":true})", false},
      {"enum without type", R"({"enum":["a","b"]})", false, R"({"enum":["a","b"],"type":"string"})", true},
      {"root string", R"("object")", true, R"("object")", false},
      {"root array", R"([{"type":"string"}])", true, R"([{"type":"string"}])", false},
      {"property names are not keywords",
       R"({"type":"object","properties":{"type":{"description":"kind","oneOf":[]},"items":{"type":"array"}}})", true,
       R"({"type":"object","properties":{"type":{"description":"kind","type":"string"},"items":{"type":"array","items":{"type":"string"}}}})",
       true},
      {"items as array of schemas", R"({"type":"array","items":[{"const":1},{"type":["integer","null"]}]})", false,
       R"({"type":"array","items":[{"type":"string"},{"type":"integer","nullable":true}]})", true},
      {"items array with a non-object", R"({"type":"array","items":[{"type":"string"},3]})", false,
       R"({"type":"array","items":[{"type":"string"},3]})", false},
      {"type number kept and refused", R"({"type":5})", false, R"({"type":5})", false},
      {"properties not an object", R"({"type":"object","properties":[1]})", true,
       R"({"type":"object","properties":[1]})", false},
      {"property not an object", R"({"type":"object","properties":{"a":"string"}})", true,
       R"({"type":"object","properties":{"a":"string"}})", false},
      {"combinators dropped", R"({"anyOf":[{"type":"string"}],"$ref":"#/x","format":"uri"})", false,
       R"({"format":"uri","type":"string"})", true},
      {"existing keys keep their place", R"({"nullable":false,"type":["null","boolean"]})", false,
       R"({"nullable":true,"type":"boolean"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cleaned = sanitize_tool_schema(json::parse(c.before), c.root);
    EXPECT_EQ(json::write(cleaned), c.after);
    EXPECT_EQ(validate_sanitized_schema(cleaned), c.valid);
    // Asked a second time on the same value: the verdict must not depend on an earlier call.
    EXPECT_EQ(validate_sanitized_schema(cleaned), c.valid);
  }
}

TEST(ToolSchema, ValidationRules) {
  struct Case {
    const char* schema;
    bool valid;
  };
  // These go to validation without cleaning first. A key outside the kept set is refused at any
  // depth, here as "x" beneath a property, its items and another property. An array needs items,
  // and properties need type "object". The last row shows that the values of enum, required,
  // nullable, description and format are not checked.
  const Case cases[] = {
      {R"({})", true},
      {R"({"minimum":1})", false},
      {R"({"type":"array"})", false},
      {R"({"type":"array","properties":{}})", false},
      {R"({"properties":{}})", false},
      {R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"object","properties":{"b":{"x":1}}}}}})", false},
      {R"({"enum":[1,{"a":[]}],"required":7,"nullable":"yes","description":3,"format":null})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_sanitized_schema(json::parse(c.schema)), c.valid) << c.schema;
}

// Wraps a string schema in the given number of objects, each holding the previous one as property
// "p". With levels 2 the string sits at p.p; with 0 it is returned bare.
json::value nested_objects(std::size_t levels) {
  json::value v = json::object{{"type", "string"}};
  for (std::size_t i = 0; i < levels; ++i) {
    json::value next = json::object{{"type", "object"}, {"properties", json::object{}}};
    // Filled in after construction so that the inner schema is moved into place instead of copied
    // at each level.
    next.get_object()["properties"].get_object()["p"] = std::move(v);
    v = std::move(next);
  }
  return v;
}

TEST(ToolSchema, DepthIsBounded) {
  // The bound is inclusive: kMaxSchemaDepth wrappers pass and one more fails.
  auto shallow = sanitize_tool_schema(nested_objects(kMaxSchemaDepth), true);
  EXPECT_TRUE(validate_sanitized_schema(shallow));
  // Cleaning a schema that is too deep still returns a value; the refusal comes from validation.
  auto deep = sanitize_tool_schema(nested_objects(kMaxSchemaDepth + 1), true);
  EXPECT_FALSE(validate_sanitized_schema(deep));
  // The uncleaned value is refused too, so validation holds the bound by itself.
  EXPECT_FALSE(validate_sanitized_schema(nested_objects(kMaxSchemaDepth + 1)));
  // Far deeper than the JSON parser would ever build: neither walk recurses without bound.
  json::value huge = json::object{{"type", "string"}};
  // Nests through items this time, so the array path is bounded as well as the properties path.
  for (int i = 0; i < 5000; ++i) {
    json::value next = json::object{{"type", "array"}};
    next.get_object()["items"] = std::move(huge);
    huge = std::move(next);
  }
  EXPECT_FALSE(validate_sanitized_schema(sanitize_tool_schema(huge, true)));
  EXPECT_FALSE(validate_sanitized_schema(huge));
}

TEST(ToolSchema, ToolParameters) {
  // Has to exist before the calls, since the checks below read the lines it collects.
  log::Capture logs;
  // A null schema gives no parameters and logs nothing. A refused schema gives the same result, so
  // the log line is what tells the two apart.
  EXPECT_EQ(clean_tool_parameters("list-layers", nullptr), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
  auto ok = clean_tool_parameters("query-entities", json::parse(R"({"type":"object","properties":{"n":{"type":"integer","maximum":3}}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::write(*ok), R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  EXPECT_TRUE(logs.lines().empty());
  // A bare string cannot be turned into a schema, so the tool loses its parameters instead of the
  // call failing.
  EXPECT_EQ(clean_tool_parameters("execute-script", json::value("nope")), std::nullopt);
  // Compares the full list, which also proves that the two earlier calls added no line.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[agent] tool 'execute-script' schema failed Gemini validation after sanitize; declaring "
                              "without parameters"}));
}

}  // namespace
}  // namespace vq::agent
