/*
 * Pins the rules that attach_semantic_objects applies to a list of semantic objects and the bundle
 * text it hands back. The object cases start from one object that passes, edit it and compare the
 * text of the first error, so both the wording and the order of the checks are fixed. Further
 * tests treat the list as a whole, its exact size in bytes, and where the three top-level keys
 * land in the bundle. The helpers share no state, so the tests can run in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "transfer/semantic_objects.hpp"
#include "util/error.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using transfer::attach_semantic_objects;

// The id is pasted into the JSON text without escaping, so an argument with a quote or backslash
// would break the parse. Cases that need an unusual id set it on the parsed object instead.
json::object valid(std::string id = "o1") {
  return json::parse(R"({"id":")" + id +
                     R"(","origin":"observed","decision":"review","source":{"sourceObjectIds":["s1"]},)"
                     R"("representationRefs":[],"relations":[],"parameters":{}})")
      .as_object();
}

// The number at the end makes the entries distinct, so in the limit cases the count is the one
// thing that changes.
json::array strings(std::size_t n, const std::string& prefix = "s") {
  json::array a;
  for (std::size_t i = 0; i < n; ++i) a.emplace_back(json::string(prefix + std::to_string(i)));
  return a;
}

json::array refs(std::size_t n) {
  json::array a;
  for (std::size_t i = 0; i < n; ++i) a.emplace_back(json::object{{"kind", "mesh"}, {"id", "m" + std::to_string(i)}});
  return a;
}

using test::repeat;

// The text of the first fault, or "" when the list is attached.
std::string check(const json::value& list) {
  // The bundle is a plain empty object, which attaches without trouble, so an error caught here
  // comes from the list. An exception of another type is not caught and fails the test.
  try {
    attach_semantic_objects("{}", list);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// One table covers the fields of a single object. Many cases stand in pairs around a limit, such
// as 128 and 129 ids, so that moving the limit by one in either direction breaks one of the pair.
TEST(SemanticObjects, ContractMessagesInOrder) {
  using Edit = std::function<void(json::object&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // "" passes
  };
  // The returned function runs long after set has returned, so key and value are captured by copy.
  // Capturing them by reference would leave the stored edits pointing at dead parameters.
  auto set = [](std::string key, json::value v) -> Edit { return [=](json::object& o) { o[key] = v; }; };
  auto drop = [](std::string key) -> Edit { return [=](json::object& o) { o.erase(key); }; };
  // Lengths are counted in characters, not bytes: 2,048 two-byte characters take 4,096 bytes and
  // pass as an id, and one more character fails. The 128 Korean letters used as a key take 384
  // bytes and pass for the same reason. Words such as origin, decision and kind are matched by
  // exact case.
  const std::vector<Case> cases = {
      {"valid", [](json::object&) {}, ""},
      {"id missing", drop("id"), "semantic id must be a string"},
      {"id a number", set("id", 3), "semantic id must be a string"},
      {"id empty", set("id", ""), "semantic id is invalid"},
      {"id one blank", set("id", " "), ""},
      {"id with a control character", set("id", "a\x7f"), "semantic id is invalid"},
      {"id 2,048 two-byte characters", set("id", json::string(repeat("é", 2048))), ""},
      {"id 2,049 two-byte characters", set("id", json::string(repeat("é", 2049))), "semantic id is invalid"},
      {"origin missing", drop("origin"), "semantic origin must be a string"},
      {"origin in capitals", set("origin", "Observed"), "invalid semantic origin"},
      {"decision unknown word", set("decision", "maybe"), "invalid semantic decision"},
      {"decision empty", set("decision", ""), "semantic decision is invalid"},
      {"source missing", drop("source"), "semantic sourceObjectIds is required"},
      {"source without ids", set("source", json::object{{"other", 1}}), "semantic sourceObjectIds is required"},
      {"ids not an array", set("source", json::object{{"sourceObjectIds", "s"}}), "semantic sourceObjectIds is required"},
      {"no ids", set("source", json::object{{"sourceObjectIds", json::array{}}}), "semantic sourceObjectIds is invalid"},
      {"128 ids", set("source", json::object{{"sourceObjectIds", strings(128)}}), ""},
      {"129 ids", set("source", json::object{{"sourceObjectIds", strings(129)}}), "semantic sourceObjectIds is invalid"},
      {"an id not text", set("source", json::object{{"sourceObjectIds", json::array{"a", 1}}}),
       "semantic sourceObjectId must be a string"},
      {"refs missing", drop("representationRefs"), "semantic representationRefs must be an array"},
      {"128 refs", set("representationRefs", refs(128)), ""},
      {"129 refs", set("representationRefs", refs(129)), "semantic representationRefs exceeds limit"},
      {"ref not an object", set("representationRefs", json::array{"m1"}), "semantic representation ref must be an object"},
      {"ref kind in capitals", set("representationRefs", json::array{json::object{{"kind", "Mesh"}, {"id", "m"}}}),
       "invalid semantic representation kind"},
      {"ref kind missing", set("representationRefs", json::array{json::object{{"id", "m"}}}),
       "semantic representation kind must be a string"},
      {"ref id empty", set("representationRefs", json::array{json::object{{"kind", "planarFace"}, {"id", ""}}}),
       "semantic representation id is invalid"},
      {"relations missing", drop("relations"), "semantic relations must be an array"},
      {"129 relations", set("relations", json::array(129, json::object{{"predicate", "partOf"}, {"objectId", "x"}})),
       "semantic relations exceeds limit"},
      {"relation not an object", set("relations", json::array{1}), "semantic relation must be an object"},
      {"relation predicate", set("relations", json::array{json::object{{"predicate", "contains"}, {"objectId", "x"}}}),
       "invalid semantic relation predicate"},
      {"relation objectId missing", set("relations", json::array{json::object{{"predicate", "bounds"}}}),
       "semantic relation objectId must be a string"},
      {"relation to an unknown object", set("relations", json::array{json::object{{"predicate", "onLevel"}, {"objectId", "zz"}}}),
       ""},
      {"parameters missing", drop("parameters"), "semantic parameters must be an object"},
      {"parameters an array", set("parameters", json::array{}), "semantic parameters must be an object"},
      {"scalars", set("parameters", json::object{{"a", nullptr}, {"b", true}, {"c", 3.5}, {"d", "text"}}), ""},
      {"257 keys",
       [](json::object& o) {
         // The keys k0 to k256 are distinct, short and hold a plain number, so the count of 257 is
         // the only rule broken.
         json::object p;
         for (int i = 0; i < 257; ++i) p["k" + std::to_string(i)] = 1;
         o["parameters"] = p;
       },
       "semantic parameters exceeds limit"},
      {"key of 129", set("parameters", json::object{{repeat("k", 129), 1}}), "semantic parameter key is invalid"},
      {"key of 128", set("parameters", json::object{{repeat("가", 128), 1}}), ""},
      {"empty key", set("parameters", json::object{{"", 1}}), "semantic parameter key is invalid"},
      {"key checked before its value", set("parameters", json::object{{"\t", json::array{}}}),
       "semantic parameter key is invalid"},
      {"empty value", set("parameters", json::object{{"a", ""}}), "semantic parameter value is invalid"},
      {"array value", set("parameters", json::object{{"a", json::array{}}}), "semantic parameter value must be scalar"},
      {"object value", set("parameters", json::object{{"a", json::object{}}}), "semantic parameter value must be scalar"},
      {"observed with null belief", set("belief", nullptr), ""},
      {"observed with a belief", set("belief", json::object{}), "observed semantic fact cannot carry belief"},
      {"inferred review without belief", set("origin", "inferred"), ""},
      {"inferred hypothesis with a text belief",
       [](json::object& o) {
         // A text belief gets the same message as a missing one, so being present is not enough.
         // The case before it shows that an inferred fact still under review needs no belief at
         // all.
         o["origin"] = "inferred";
         o["decision"] = "hypothesis";
         o["belief"] = "likely";
       },
       "inferred semantic fact requires belief"},
      {"inferred verified: belief reported before fit",
       [](json::object& o) {
         // Both belief and fit are missing here. Expecting the belief message fixes which of the
         // two checks runs first.
         o["origin"] = "inferred";
         o["decision"] = "verified";
       },
       "inferred semantic fact requires belief"},
      {"inferred verified with both",
       [](json::object& o) {
         o["origin"] = "inferred";
         o["decision"] = "verified";
         // An empty object is enough as a belief, while fit has to carry the status "valid".
         o["belief"] = json::object{};
         o["fit"] = json::object{{"status", "valid"}};
       },
       ""},
      {"verified fit in capitals",
       [](json::object& o) {
         // The origin stays observed, so no belief is asked for and the fit check is reached.
         // "Valid" is refused because the status is compared by exact case.
         o["decision"] = "verified";
         o["fit"] = json::object{{"status", "Valid"}};
       },
       "verified semantic fact requires valid fit"},
      {"verified without fit", set("decision", "verified"), "verified semantic fact requires valid fit"},
  };
  // Every case edits its own new object, so no edit leaks into the next one.
  for (const auto& c : cases) {
    auto o = valid();
    c.edit(o);
    EXPECT_EQ(check(json::array{o}), c.error) << c.name;
  }
}

TEST(SemanticObjects, ListRules) {
  // An object and a bare string are both refused as the list itself, before any question about
  // entries comes up.
  EXPECT_EQ(check(json::object{}), "semanticObjects must be an array");
  EXPECT_EQ(check("o1"), "semanticObjects must be an array");
  EXPECT_EQ(check(json::array{1}), "semanticObjects entries must be objects");
  // The count is checked before any entry is read.
  EXPECT_EQ(check(json::array(50'000, json::value(1))), "semanticObjects entries must be objects");
  // The number 1 is a bad entry in both calls. With 50,000 of them the entry error appears, with
  // 50,001 the limit error hides it.
  EXPECT_EQ(check(json::array(50'001, json::value(1))), "semanticObjects exceeds item limit");
  // Only the first fault counts; ids differing in case are distinct.
  EXPECT_EQ(check(json::array{valid("a"), valid("A"), valid("a"), json::value(3)}), "duplicate semantic object id");
  // The same two ids pass once the repeated "a" is gone, so the error above came from the exact
  // repeat and not from the pair "a" and "A".
  EXPECT_EQ(check(json::array{valid("a"), valid("A")}), "");

  // Absent, null and [] hand back any bytes untouched.
  for (auto& none : {std::optional<json::value>(), std::optional<json::value>(nullptr),
                     std::optional<json::value>(json::array{})})
    EXPECT_EQ(attach_semantic_objects("{not json  ", none), "{not json  ");
  // A good list on a bad bundle; a bad list fails first.
  const json::value list = json::array{valid()};
  // The inner catch checks the text and throws again, because EXPECT_THROW has to see the
  // exception itself. Without the second throw the test would fail even on the right message.
  EXPECT_THROW(
      {
        try {
          attach_semantic_objects("[1]", list);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "시맨틱 번들 루트가 객체가 아닙니다");
          throw;
        }
      },
      Error);
  try {
    attach_semantic_objects("{\"a\":", list);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The parser's own detail follows the prefix, so only the start of the text is compared; rfind
    // with position 0 finds a match at the very start or none.
    EXPECT_EQ(std::string(e.what()).rfind("시맨틱 번들 파싱 실패: ", 0), 0u) << e.what();
  }
  // The first entry is checked in full before the second is looked at, so the bad id wins over the
  // entry that is not an object.
  EXPECT_EQ(check(json::array{valid(""), 1}), "semantic id is invalid");
}

// Builds a list whose written form is exactly kLimit bytes, then makes it one byte longer. The
// sizes are computed from real written objects, so the test follows if the limit constant changes.
TEST(SemanticObjects, ByteLimitOfTheCompactList) {
  constexpr std::size_t kLimit = transfer::kSemanticListByteLimit;
  // The value is made of one-byte characters that need no escaping, so raising v by one makes the
  // written object exactly one byte longer.
  auto object = [](std::size_t i, std::size_t v) {
    auto o = valid("o" + std::to_string(i));
    o["parameters"] = json::object{{"p", std::string(v, 'x')}};
    return json::value(o);
  };
  auto size_of = [&](std::size_t i, std::size_t v) { return json::write(object(i, v)).size(); };
  json::array list;
  std::size_t total = 2;  // "[]"
  // Stops while there is still a gap for the two closing objects. The 2 stands for the commas in
  // front of them.
  while (kLimit - total > size_of(list.size(), 2048) + size_of(list.size() + 1, 2048) + 2) {
    // The first object has no comma before it. The size must be added before the push, because
    // list.size() is also the number in the id.
    total += size_of(list.size(), 2048) + (list.empty() ? 0 : 1);
    list.push_back(object(list.size(), 2048));
  }
  // Two last objects close the gap exactly.
  const std::size_t i = list.size();
  // The size of the last two objects with empty values, plus their two commas. What remains of the
  // gap is the number of characters to share between the values.
  const std::size_t base = size_of(i, 0) + size_of(i + 1, 0) + 2;
  const std::size_t rest = kLimit - total - base;
  // At least one character is kept back for the second value, since an empty value is refused. A
  // rest of 3,000 splits into 2,048 and 952, a rest of 100 into 99 and 1.
  const std::size_t v1 = std::min<std::size_t>(2048, rest - 1), v2 = rest - v1;
  // The second value must stay below 2,048 so that the extra character added later does not make
  // it longer than the values already in the list.
  ASSERT_TRUE(v2 >= 1 && v2 < 2048);
  list.push_back(object(i, v1));
  list.push_back(object(i + 1, v2));
  ASSERT_EQ(json::write(list).size(), kLimit);
  auto attached = attach_semantic_objects("{}", json::value(list));
  // The result is longer than the limit by the text around the list, which shows that the limit
  // applies to the list alone.
  EXPECT_EQ(attached.size(),
            kLimit + std::string_view(R"({"schemaVersion":"3.2","semanticContract":"velqor-semantic-1.0","semanticObjects":})").size());
  list.back() = object(i + 1, v2 + 1);
  EXPECT_EQ(check(list), "semanticObjects exceeds byte limit");
}

TEST(SemanticObjects, KeysSetInPlaceOrAppended) {
  const json::value list = json::array{valid()};
  const std::string written = json::write(list);
  // Blanks between tokens go, but the blank inside a string and the spelling of 2.50 stay, so the
  // bundle's values are carried over as text. The two keys already present keep their places and
  // get new values.
  EXPECT_EQ(attach_semantic_objects(R"( { "schemaVersion" : "1.0", "a" : { "b" : [ 1 , 2.50 ] , "s" : "x y\n" },)"
                                    R"( "semanticContract" : "old" } )",
                                    list),
            R"({"schemaVersion":"3.2","a":{"b":[1,2.50],"s":"x y\n"},"semanticContract":"velqor-semantic-1.0",)"
            R"("semanticObjects":)" + written + "}");
  // A null under semanticObjects is replaced where it stands, between meshes and units. The two
  // missing keys go to the end.
  EXPECT_EQ(attach_semantic_objects(R"({"meshes":[],"semanticObjects":null,"units":"mm"})", list),
            R"({"meshes":[],"semanticObjects":)" + written +
                R"(,"units":"mm","schemaVersion":"3.2","semanticContract":"velqor-semantic-1.0"})");
  EXPECT_EQ(attach_semantic_objects("{}", list),
            R"({"schemaVersion":"3.2","semanticContract":"velqor-semantic-1.0","semanticObjects":)" + written + "}");
  // The list keeps its members as received, unknown ones included.
  auto o = valid();
  // zeta is added before alpha, so output sorted by key would differ from the input.
  o["zeta"] = 1;
  o["alpha"] = json::object{{"k", "v"}};
  const json::value kept = json::array{o};
  auto out = json::parse(attach_semantic_objects("{}", kept));
  // The written texts are compared, not the values, so the order of members counts too.
  EXPECT_EQ(json::write(out.at("semanticObjects")), json::write(kept));
}

}  // namespace
}  // namespace vq
