/*
 * Tests the canvas context a client sends with a request, in two stages. read_canvas_context turns
 * JSON into a struct and throws Error on a shape it cannot read, while validate_canvas_context
 * takes the struct and a platform and returns nullopt or one of three fixed messages. The tables
 * start from a valid fixture and alter it by JSON pointer with set_at and erase_at, so the outcome
 * can be traced to that change. Validation goes from canvas to object evidence to spatial data and
 * reports the first group that fails.
 */
#include <gtest/gtest.h>

#include <functional>

#include "agent/canvas/canvas_fixture.hpp"
#include "agent/canvas/canvas_context.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "support/repeat_text.hpp"

namespace vq::agent {
namespace {

using test::erase_at;
using test::set_at;
using test::valid_canvas_fixture;

// The last entry is a second SketchUp fixture. The plain sketchup one carries degraded evidence,
// which the rows about degraded status alter, while rows that need candidates for that platform
// start from sketchup-ready.
constexpr const char* kPlatforms[] = {"autocad", "zwcad", "gstarcad", "rhino", "revit", "sketchup", "sketchup-ready"};

// The validator compares the platform inside the evidence with the one it is given, so a fixture
// label has to be mapped first: sketchup-ready becomes sketchup, and the other labels stay as they
// are.
std::string platform_of(std::string_view fixture) { return fixture == "sketchup-ready" ? "sketchup" : std::string(fixture); }

// Runs both stages in the order a request would meet them. A reader exception is not caught, so
// this helper suits JSON that is readable and whose limits are in question; unreadable shapes have
// their own test.
std::optional<std::string> check(const json::value& v, std::string_view platform) {
  auto ctx = read_canvas_context(v);
  EXPECT_TRUE(ctx.has_value());
  return validate_canvas_context(*ctx, platform);
}

using test::repeat;

// The count is of repetitions, not bytes: repeating one Korean syllable 160 times gives 160
// characters but 480 bytes in UTF-8. Limits that count characters are told apart from byte limits
// this way.
json::value jrep(std::string_view s, std::size_t n) { return json::value(repeat(s, n)); }

// The entries differ from each other, for example L0, L1 and L2 for a count of 3 and the prefix L,
// so a list that is refused for its length cannot have been refused for a repeat.
json::array texts(std::size_t n, std::string_view prefix = "n") {
  json::array a;
  for (std::size_t i = 0; i < n; ++i) a.emplace_back(std::string(prefix) + std::to_string(i));
  return a;
}

// These texts are what validation returns, and the tables below compare against the constants.
// Only this test would notice a changed wording, because the others would change along with it.
TEST(CanvasContext, MessagesAreExact) {
  EXPECT_EQ(kCanvasContextInvalid, "캔버스 컨텍스트가 허용된 크기 또는 형식을 벗어났습니다.");
  EXPECT_EQ(kObjectEvidenceInvalid, "객체 확률 증거가 허용된 크기 또는 형식을 벗어났습니다.");
  EXPECT_EQ(kSpatialContextInvalid, "공간 컨텍스트가 허용된 크기 또는 형식을 벗어났습니다.");
}

// This is the baseline for the mutation tables. If a fixture were invalid to begin with, a row
// that expects a refusal could pass without its own change having any effect.
TEST(CanvasContext, EveryPlatformFixtureIsValid) {
  for (auto p : kPlatforms) {
    SCOPED_TRACE(p);
    EXPECT_EQ(check(valid_canvas_fixture(p), platform_of(p)), std::nullopt);
  }
}

TEST(CanvasContext, ReaderKeepsFieldsAndDefaults) {
  auto ctx = read_canvas_context(valid_canvas_fixture("autocad"));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->components.size(), 2u);
  EXPECT_EQ(ctx->components[0].name, "벽체");
  EXPECT_EQ(ctx->layers[0].object_count, 12u);
  // A member left out stays empty instead of turning into false, so an unknown visibility is not
  // mistaken for a hidden layer. The height of the box and the space name below follow the same
  // rule.
  EXPECT_EQ(ctx->layers[1].visible, std::nullopt);
  const auto& ev = *ctx->object_evidence;
  // Ids keep the case they were sent in. Comparison without regard to case happens later, in
  // validation, where 3c and 3C count as one object.
  EXPECT_EQ(ev.candidates[2].locator->ids, (std::vector<std::string>{"3C", "4d"}));
  EXPECT_EQ(ev.candidates[3].nested_identity_names.size(), 2u);
  EXPECT_EQ(ev.candidates[0].bbox_mm->h, std::nullopt);
  EXPECT_EQ(ctx->spatial->spaces[1].name, std::nullopt);

  auto revit = read_canvas_context(valid_canvas_fixture("revit"));
  // This target is stored in the fixture as an array of three texts, and the reader assigns them
  // by position to kind, id and name.
  EXPECT_EQ(revit->object_evidence->candidates[1].locator->target, (CanvasBucketTarget{"family", "F-12", "Single Flush"}));

  // Null means that no context was sent, which is not the same as an empty object. The variant
  // that takes the enclosing object treats a missing canvasContext and a null one alike.
  EXPECT_EQ(read_canvas_context(json::value(nullptr)), std::nullopt);
  EXPECT_EQ(read_canvas_context_of(json::object{}), std::nullopt);
  EXPECT_EQ(read_canvas_context_of(json::parse(R"({"canvasContext":null})").get_object()), std::nullopt);
  // An empty object does count as a context: its lists are empty, both evidence parts are absent,
  // and validation has no objection.
  auto empty = read_canvas_context(json::object{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->components.empty() && empty->layers.empty() && !empty->object_evidence && !empty->spatial);
  EXPECT_EQ(validate_canvas_context(*empty, "autocad"), std::nullopt);
  // Null is accepted for the two evidence parts as a whole, although null for a list such as
  // components is an error in the next test.
  auto no_evidence = read_canvas_context(json::parse(R"({"objectEvidence":null,"spatial":null})"));
  EXPECT_TRUE(no_evidence && !no_evidence->object_evidence && !no_evidence->spatial);
}

// One change that makes the fixture unreadable. The expected text is matched as a fragment, so a
// row may give the full path with its index or merely the reason.
struct Unreadable {
  const char* name;
  std::function<void(json::value&)> mutate;
  const char* error;  // a fragment of the reader's text
};

TEST(CanvasContext, ShapesThatCannotBeRead) {
  // Counts must be JSON integers that are not negative. The number -1 is reported as an invalid
  // value, while 3.0 is an invalid type although it has no fraction. Null does not stand for a
  // missing boolean, list or region id, and a bucket target refuses a fourth key, which other
  // objects in the context tolerate.
  const Unreadable cases[] = {
      {"components null", [](json::value& v) { set_at(v, "/components", nullptr); },
       "canvasContext.components: invalid type: null, expected a sequence"},
      {"selected layer not text", [](json::value& v) { set_at(v, "/selectedLayerNames/0", 3); }, "expected a string"},
      {"missing card id", [](json::value& v) { erase_at(v, "/components/0/id"); },
       "canvasContext.components[0]: missing field `id`"},
      {"objectCount -1", [](json::value& v) { set_at(v, "/layers/0/objectCount", -1); },
       "canvasContext.layers[0].objectCount: invalid value: integer `-1`, expected u64"},
      {"objectCount 3.0", [](json::value& v) { set_at(v, "/layers/0/objectCount", 3.0); },
       "invalid type: floating point `3.0`, expected u64"},
      {"bucket target fourth key", [](json::value& v) { set_at(v, "/selectedBucketTargets/0/extra", "x"); },
       "unknown field `extra`, expected one of `kind`, `id`, `name`"},
      {"bucket target missing key", [](json::value& v) { erase_at(v, "/selectedBucketTargets/0/name"); },
       "missing field `name`"},
      {"bucket target of two texts", [](json::value& v) { set_at(v, "/selectedBucketTargets/0", json::array{"a", "b"}); },
       "invalid length 2"},
      {"evidence truncated null", [](json::value& v) { set_at(v, "/objectEvidence/truncated", nullptr); },
       "expected a boolean"},
      {"evidence list null", [](json::value& v) { set_at(v, "/objectEvidence/targetConcepts", nullptr); },
       "expected a sequence"},
      {"totalScanned fraction", [](json::value& v) { set_at(v, "/objectEvidence/totalScanned", 1.5); }, "expected u64"},
      {"dynamicBlock missing", [](json::value& v) { erase_at(v, "/objectEvidence/candidates/0/dynamicBlock"); },
       "missing field `dynamicBlock`"},
      {"dynamicBlock null", [](json::value& v) { set_at(v, "/objectEvidence/candidates/0/dynamicBlock", nullptr); },
       "expected a boolean"},
      {"posterior text", [](json::value& v) { set_at(v, "/objectEvidence/candidates/0/posterior", "1"); },
       "expected f64"},
      {"locator type unknown", [](json::value& v) { set_at(v, "/objectEvidence/candidates/0/locator/type", "handles"); },
       "unknown variant `handles`, expected one of `block_name`, `object_ids`, `bucket`"},
      {"locator member missing", [](json::value& v) { erase_at(v, "/objectEvidence/candidates/0/locator/blockName"); },
       "missing field `blockName`"},
      {"box member text", [](json::value& v) { set_at(v, "/objectEvidence/candidates/0/bboxMm/w", "900"); },
       "canvasContext.objectEvidence.candidates[0].bboxMm.w: invalid type: string \"900\", expected f64"},
      {"space regionId null", [](json::value& v) { set_at(v, "/spatial/spaces/0/regionId", nullptr); },
       "expected a string"},
      {"spatial total negative", [](json::value& v) { set_at(v, "/spatial/totalSpaces", -2); }, "expected u64"},
      {"layer total fraction", [](json::value& v) { set_at(v, "/totalLayers", 5000.5); }, "expected u64"},
      {"spatial spaces null", [](json::value& v) { set_at(v, "/spatial/spaces", nullptr); }, "expected a sequence"},
      {"belief calibrated missing", [](json::value& v) { erase_at(v, "/spatial/spaces/0/belief/calibrated"); },
       "missing field `calibrated`"},
      {"relation p missing", [](json::value& v) { erase_at(v, "/spatial/relations/0/p"); }, "missing field `p`"},
      {"context not an object", [](json::value& v) { v = json::array{}; }, "expected struct CanvasContext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because mutate changes the value in place and a leftover change
    // would make the next row fail for the wrong reason.
    auto v = valid_canvas_fixture("autocad");
    c.mutate(v);
    try {
      read_canvas_context(v);
      // Reached only if the reader accepted the shape; without this line such a row would pass
      // silently.
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// The counterpart of the previous test. The changes pile up on one fixture, so the reader and the
// validator must accept them together: unknown keys on cards, layers, evidence and locators, and
// null where a member is optional.
TEST(CanvasContext, LenientShapesAreRead) {
  auto v = valid_canvas_fixture("autocad");
  set_at(v, "/components/0/extra", true);
  set_at(v, "/layers/0/visible", nullptr);
  set_at(v, "/layers/0/extra", 1);
  set_at(v, "/objectEvidence/extra", 1);
  set_at(v, "/objectEvidence/candidates/0/locator/extra", 1);
  // Null for a side of the box is read, whereas a text such as 900 in quotes is refused by the
  // reader.
  set_at(v, "/objectEvidence/candidates/0/bboxMm/w", nullptr);
  set_at(v, "/spatial/spaces/0/name", nullptr);
  // The short form must have exactly three texts, here kind tag, id t and name T. Two texts give
  // the invalid length error tested above.
  set_at(v, "/selectedBucketTargets/0", json::array{"tag", "t", "T"});
  EXPECT_EQ(check(v, "autocad"), std::nullopt);
}

// Keys match by exact case, so Name with a capital throws instead of being skipped. The array form
// has no keys and relies on order alone, but its members still have to be strings.
TEST(BucketTargetField, MapsKeysInOrder) {
  EXPECT_EQ(match_bucket_target_field("kind"), BucketTargetField::kind);
  EXPECT_EQ(match_bucket_target_field("id"), BucketTargetField::id);
  EXPECT_EQ(match_bucket_target_field("name"), BucketTargetField::name);
  EXPECT_THROW(match_bucket_target_field("Name"), Error);
  EXPECT_EQ(read_bucket_target(json::parse(R"(["category","OST_Walls","Walls"])")),
            (CanvasBucketTarget{"category", "OST_Walls", "Walls"}));
  EXPECT_THROW(read_bucket_target(json::parse(R"(["a","b",3])")), Error);
}

// A text must hold something other than white space, have no control characters, and stay within
// the limit. White space is meant in the Unicode sense, so an ideographic space with a no-break
// space is still blank.
TEST(ContextText, Rule) {
  struct Case {
    std::string text;
    std::size_t max;
    bool valid;
  };
  // Length is taken before trimming: an a with a blank on each side has three characters, which
  // passes a limit of 3 and fails 2. U+0085, U+007F and U+009F are refused like a tab, but a
  // no-break space or a zero width space between letters passes, so this rule alone does not catch
  // invisible characters.
  const Case cases[] = {
      {"a", 1, true},
      {" a ", 3, true},
      {" a ", 2, false},
      {"", 5, false},
      {"   ", 5, false},
      {"\u3000\u00a0", 5, false},
      {"a\tb", 5, false},
      {"a\nb", 5, false},
      {"a\rb", 5, false},
      {"a\u0085b", 5, false},
      {"a\u007fb", 5, false},
      {"a\u009fb", 5, false},
      {"a\u00a0b", 5, true},
      {"a\u200bb", 5, true},
      {repeat("가", 160), 160, true},
      {repeat("가", 161), 160, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_context_text(c.text, c.max), c.valid) << c.text;
}

TEST(ContextText, InvisibleFormatCharacters) {
  // Many entries are the first and last code points of a range, such as 0x0600 and 0x0605 or
  // 0x202A and 0x202E, so a bound that is off by one shows up here.
  const char32_t hits[] = {0x00AD, 0x0600, 0x0605,  0x061C,  0x06DD,  0x070F,  0x0890,  0x0891,  0x08E2,
                           0x17B4, 0x17B5, 0x180E,  0x200B,  0x200F,  0x202A,  0x202E,  0x2060,  0x2064,
                           0x2066, 0x206F, 0xFEFF,  0xFFF9,  0xFFFB,  0x110BD, 0x110CD, 0x13430, 0x1343F,
                           0x1BCA0, 0x1BCAF, 0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F};
  // Neighbours of those ranges. 0x2065 lies between two hits, 0x2064 and 0x2066, and must not be
  // swept in by joining their ranges. 0x2028 is a line separator and not a format character, so it
  // needs a check of its own where names are validated.
  const char32_t misses[] = {0x00AC, 0x00AE, 0x0606, 0x200A, 0x2010, 0x2065, 0x2028, 0xFFFC, 0xE0002, 0xE0080, 0xAC00};
  // The character goes between DOOR and A, so the search has to look inside the text and not just
  // at its ends.
  auto with = [](char32_t cp) {
    std::string s = "DOOR";
    text::append_utf8(s, cp);
    return s + "A";
  };
  // The cast makes a failure print the code point as a hexadecimal number.
  for (auto cp : hits) EXPECT_TRUE(contains_invisible_format_chars(with(cp))) << std::hex << static_cast<std::uint32_t>(cp);
  for (auto cp : misses) EXPECT_FALSE(contains_invisible_format_chars(with(cp))) << std::hex << static_cast<std::uint32_t>(cp);
}

// Names the group whose message is expected, with ok standing for nullopt. The enum is unscoped so
// that table rows can use the bare words.
enum Expect { ok, canvas, object, spatial };

// The fixture label serves twice: it selects the starting JSON and, through platform_of, the
// platform handed to the validator.
struct Mutation {
  const char* name;
  const char* fixture;
  std::function<void(json::value&)> mutate;
  Expect expect;
};

// Returns a copy, so a row can alter it or put it back into the same list after that list has been
// replaced.
json::value candidate_copy(const json::value& v, std::size_t i) {
  return v.at("objectEvidence").at("candidates").at(i);
}

// Rows often come in pairs around a limit, with the last accepted value beside the first refused
// one, such as 512 and 513 cards. When a limit changes, both rows of the pair have to move.
TEST(CanvasContext, MutationTable) {
  // Builds a pointer, so index 2 with /locator/ids/0 gives
  // /objectEvidence/candidates/2/locator/ids/0. In the autocad fixture index 0 is a verified
  // block, 1 a block hypothesis, 2 a cluster with object ids and 3 a block known by nested names.
  // The row lambdas capture this helper by reference, so it must outlive the loop below.
  const auto cand = [](std::size_t i, std::string_view rest) {
    return "/objectEvidence/candidates/" + std::to_string(i) + std::string(rest);
  };
  const Mutation cases[] = {
      // Canvas group.
      {"512 components", "autocad", [](json::value& v) {
         // The limit of 512 is inclusive. The ids run from c0 to c511, so repeats play no part in
         // this row.
         json::array a;
         for (int i = 0; i < 512; ++i) a.push_back(json::object{{"id", "c" + std::to_string(i)}, {"name", "n"}});
         set_at(v, "/components", a);
       }, ok},
      {"513 components", "autocad", [](json::value& v) {
         json::array a;
         for (int i = 0; i < 513; ++i) a.push_back(json::object{{"id", "c"}, {"name", "n"}});
         set_at(v, "/components", a);
       }, canvas},
      {"1024 selected layers", "autocad", [](json::value& v) { set_at(v, "/selectedLayerNames", texts(1024)); }, ok},
      {"1025 selected layers", "autocad", [](json::value& v) { set_at(v, "/selectedLayerNames", texts(1025)); }, canvas},
      {"1025 selected buckets", "autocad", [](json::value& v) {
         json::array a;
         for (int i = 0; i < 1025; ++i) a.push_back(json::object{{"kind", "k"}, {"id", "i"}, {"name", "n"}});
         set_at(v, "/selectedBucketTargets", a);
       }, canvas},
      {"4096 layers", "autocad", [](json::value& v) {
         json::array a;
         // The same name 4096 times is accepted: layers are limited in number but need not be
         // unique.
         for (int i = 0; i < 4096; ++i) a.push_back(json::object{{"name", "L"}});
         set_at(v, "/layers", a);
       }, ok},
      {"4097 layers", "autocad", [](json::value& v) {
         json::array a;
         for (int i = 0; i < 4097; ++i) a.push_back(json::object{{"name", "L"}});
         set_at(v, "/layers", a);
       }, canvas},
      {"card id 160 Korean", "autocad", [](json::value& v) { set_at(v, "/components/0/id", jrep("가", 160)); }, ok},
      {"card id 161 Korean", "autocad", [](json::value& v) { set_at(v, "/components/0/id", jrep("가", 161)); }, canvas},
      {"card name blank", "autocad", [](json::value& v) { set_at(v, "/components/0/name", "   "); }, canvas},
      {"card name 513", "autocad", [](json::value& v) { set_at(v, "/components/0/name", jrep("x", 513)); }, canvas},
      {"selected layer with tab", "autocad", [](json::value& v) { set_at(v, "/selectedLayerNames/0", "A\tB"); }, canvas},
      {"bucket kind 65", "autocad", [](json::value& v) { set_at(v, "/selectedBucketTargets/0/kind", jrep("k", 65)); }, canvas},
      {"bucket id blank", "autocad", [](json::value& v) { set_at(v, "/selectedBucketTargets/0/id", ""); }, canvas},
      {"layer name with U+0085", "autocad", [](json::value& v) { set_at(v, "/layers/0/name", "A\u0085"); }, canvas},
      {"layer count 2^63-1", "autocad", [](json::value& v) { set_at(v, "/layers/0/objectCount", std::uint64_t(INT64_MAX)); }, ok},
      {"layer count 2^63", "autocad", [](json::value& v) { set_at(v, "/layers/0/objectCount", std::uint64_t(INT64_MAX) + 1); }, canvas},
      {"canvas and spatial broken", "autocad", [](json::value& v) {
         // Two groups are broken and only the canvas message is returned, since validation stops
         // at the first group that fails.
         set_at(v, "/components/0/id", "");
         set_at(v, "/spatial/status", "bad");
       }, canvas},
      {"evidence and spatial broken", "autocad", [](json::value& v) {
         // With the canvas part intact, object evidence is judged before spatial data and gives
         // the message.
         set_at(v, "/objectEvidence/status", "bad");
         set_at(v, "/spatial/status", "bad");
       }, object},
      // Object evidence.
      {"evidence platform case", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/platform", "AutoCAD"); }, object},
      {"evidence platform unknown", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/platform", "archicad"); }, object},
      {"status case", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/status", "Ready"); }, object},
      {"coverage unknown", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/coverage", "model"); }, object},
      {"no target concepts", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/targetConcepts", json::array{}); }, object},
      {"32 concepts", "autocad", [](json::value& v) {
         // 29 generated names plus three real ones make 32, the largest number allowed. The real
         // ones must stay in the list because a candidate whose concept is not targeted is
         // refused, as the sofa row shows.
         auto a = texts(29, "c");
         for (auto c : {"door", "chair", "wall"}) a.emplace_back(c);
         set_at(v, "/objectEvidence/targetConcepts", a);
       }, ok},
      {"33 concepts", "autocad", [](json::value& v) {
         // One more generated name gives 30 + 3 = 33, one over the limit.
         auto a = texts(30, "c");
         for (auto c : {"door", "chair", "wall"}) a.emplace_back(c);
         set_at(v, "/objectEvidence/targetConcepts", a);
       }, object},
      {"concept 64 bytes", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/targetConcepts/-", jrep("a", 64)); }, ok},
      {"concept 65 bytes", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/targetConcepts/-", jrep("a", 65)); }, object},
      {"concept with hyphen", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/targetConcepts/-", "wall-major"); }, object},
      {"concept Korean", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/targetConcepts/-", "벽"); }, object},
      {"ready with reason", "autocad", [](json::value& v) {
         // Coverage is lowered as well, so the row is not about a reason standing next to full
         // coverage but about a reason given while the status is ready.
         set_at(v, "/objectEvidence/degradedReason", "tool_unavailable");
         set_at(v, "/objectEvidence/coverage", "partial");
       }, object},
      {"degraded full coverage", "sketchup", [](json::value& v) { set_at(v, "/objectEvidence/coverage", "full"); }, object},
      {"degraded scanned 1", "sketchup", [](json::value& v) { set_at(v, "/objectEvidence/totalScanned", 1); }, object},
      {"degraded truncated", "sketchup", [](json::value& v) { set_at(v, "/objectEvidence/truncated", true); }, object},
      {"degraded without reason", "sketchup", [](json::value& v) { erase_at(v, "/objectEvidence/degradedReason"); }, object},
      {"degraded unknown reason", "sketchup", [](json::value& v) { set_at(v, "/objectEvidence/degradedReason", "no_candidates"); }, object},
      {"scanned below candidates", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/totalScanned", 3); }, object},
      {"scanned 1000000", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/totalScanned", 1000000); }, ok},
      {"scanned 1000001", "autocad", [](json::value& v) { set_at(v, "/objectEvidence/totalScanned", 1000001); }, object},
      {"80 candidates", "autocad", [&](json::value& v) {
         auto c = candidate_copy(v, 1);
         // Equal copies of one block candidate are accepted, unlike clusters that share an object
         // id. The scanned total is set along with the list, because it may not be smaller than
         // the number of candidates.
         json::array a(80, c);
         set_at(v, "/objectEvidence/candidates", a);
         set_at(v, "/objectEvidence/totalScanned", 80);
       }, ok},
      {"81 candidates", "autocad", [&](json::value& v) {
         json::array a(81, candidate_copy(v, 1));
         set_at(v, "/objectEvidence/candidates", a);
         // A total of 100 leaves room for 81 candidates, so the length of the list is what fails.
         set_at(v, "/objectEvidence/totalScanned", 100);
       }, object},
      {"concept not targeted", "autocad", [&](json::value& v) { set_at(v, cand(1, "/concept"), "sofa"); }, object},
      {"concept case", "autocad", [&](json::value& v) { set_at(v, cand(1, "/concept"), "Chair"); }, object},
      {"verified posterior 0.999", "autocad", [&](json::value& v) { set_at(v, cand(0, "/posterior"), 0.999); }, object},
      {"hypothesis posterior 0", "autocad", [&](json::value& v) { set_at(v, cand(1, "/posterior"), 0); }, ok},
      {"hypothesis posterior 1", "autocad", [&](json::value& v) { set_at(v, cand(1, "/posterior"), 1); }, ok},
      {"posterior 1.0001", "autocad", [&](json::value& v) { set_at(v, cand(1, "/posterior"), 1.0001); }, object},
      {"posterior -0.1", "autocad", [&](json::value& v) { set_at(v, cand(1, "/posterior"), -0.1); }, object},
      {"unknown kind", "autocad", [&](json::value& v) { set_at(v, cand(1, "/kind"), "group"); }, object},
      {"key blank", "autocad", [&](json::value& v) { set_at(v, cand(1, "/key"), " "); }, object},
      {"name with line feed", "autocad", [&](json::value& v) { set_at(v, cand(1, "/name"), "CH\n01"); }, object},
      {"hypothesis from domain", "autocad", [&](json::value& v) { set_at(v, cand(1, "/source"), "domain"); }, object},
      {"verified from shape", "autocad", [&](json::value& v) { set_at(v, cand(0, "/source"), "shape"); }, object},
      {"verified name not naming concept", "autocad", [&](json::value& v) {
         // DOORWAY contains DOOR but is a different word, so it does not name the concept. Name
         // and blockName change together because a verified block must have the two equal, down to
         // letter case; changing one alone would test that rule instead.
         set_at(v, cand(0, "/name"), "DOORWAY");
         set_at(v, cand(0, "/locator/blockName"), "DOORWAY");
       }, object},
      {"block without locator", "autocad", [&](json::value& v) { erase_at(v, cand(1, "/locator")); }, object},
      {"block with ids locator", "autocad", [&](json::value& v) {
         // A block has to be located by its block name. An object id that is well formed does not
         // make up for the wrong locator type.
         set_at(v, cand(1, "/locator"), json::parse(R"({"type":"object_ids","ids":["1"]})"));
       }, object},
      {"verified blockName differs in case", "autocad", [&](json::value& v) { set_at(v, cand(0, "/locator/blockName"), "door_a"); }, object},
      {"cluster without locator", "autocad", [&](json::value& v) { erase_at(v, cand(2, "/locator")); }, ok},
      {"cluster from block_nb", "autocad", [&](json::value& v) { set_at(v, cand(2, "/source"), "block_nb"); }, object},
      {"cluster ids repeat in case", "autocad", [&](json::value& v) { set_at(v, cand(2, "/locator/ids"), json::array{"1A2B", "1a2b"}); }, object},
      {"cluster handle 33 digits", "autocad", [&](json::value& v) { set_at(v, cand(2, "/locator/ids/0"), jrep("A", 33)); }, object},
      {"cluster handle 32 digits", "autocad", [&](json::value& v) { set_at(v, cand(2, "/locator/ids/0"), jrep("A", 32)); }, ok},
      {"cluster handle with G", "autocad", [&](json::value& v) { set_at(v, cand(2, "/locator/ids/0"), "1G"); }, object},
      {"cluster empty ids", "autocad", [&](json::value& v) { set_at(v, cand(2, "/locator/ids"), json::array{}); }, object},
      {"two clusters of 41 ids", "autocad", [&](json::value& v) {
         // The cap on object ids covers the candidates together: 41 and 41 make 82 and fail, while
         // 41 in a single cluster passes in the next row. Ids A0 to A40 and B0 to B40 are valid
         // hexadecimal handles and do not overlap, so neither of those rules is involved.
         json::array a, b;
         for (int i = 0; i < 41; ++i) {
           a.emplace_back("A" + std::to_string(i));
           b.emplace_back("B" + std::to_string(i));
         }
         // Both copies are taken before set_at replaces the list they come from.
         auto c1 = candidate_copy(v, 2), c2 = candidate_copy(v, 2);
         c1.get_object()["locator"].get_object()["ids"] = a;
         c2.get_object()["locator"].get_object()["ids"] = b;
         set_at(v, "/objectEvidence/candidates", json::array{c1, c2});
       }, object},
      {"one cluster of 41 ids", "autocad", [&](json::value& v) {
         json::array a;
         for (int i = 0; i < 41; ++i) a.emplace_back("A" + std::to_string(i));
         set_at(v, cand(2, "/locator/ids"), a);
       }, ok},
      {"two candidates share an id", "autocad", [&](json::value& v) {
         auto c = candidate_copy(v, 2);
         // The fixture cluster already holds 3C. The copy is appended behind it with 3c, and since
         // handles are compared without regard to case, two candidates now claim the same object.
         c.get_object()["locator"].get_object()["ids"] = json::array{"3c"};
         set_at(v, "/objectEvidence/candidates/-", c);
       }, object},
      {"8 layers 16 samples", "autocad", [&](json::value& v) {
         // Both limits are met exactly, 8 layer names and 16 sample ids. A0 to A15 are valid
         // handles, which matters because samples are checked for form too.
         set_at(v, cand(1, "/layerNames"), texts(8, "L"));
         json::array s;
         for (int i = 0; i < 16; ++i) s.emplace_back("A" + std::to_string(i));
         set_at(v, cand(1, "/sampleIds"), s);
       }, ok},
      {"9 layers", "autocad", [&](json::value& v) { set_at(v, cand(1, "/layerNames"), texts(9, "L")); }, object},
      {"17 samples", "autocad", [&](json::value& v) {
         json::array s;
         // A16 is still a valid handle, so the seventeenth sample fails by number and not by form.
         for (int i = 0; i < 17; ++i) s.emplace_back("A" + std::to_string(i));
         set_at(v, cand(1, "/sampleIds"), s);
       }, object},
      {"sample not a handle", "autocad", [&](json::value& v) { set_at(v, cand(0, "/sampleIds/0"), "xyz"); }, object},
      {"box w 0", "autocad", [&](json::value& v) { set_at(v, cand(0, "/bboxMm/w"), 0); }, ok},
      {"box w -1", "autocad", [&](json::value& v) { set_at(v, cand(0, "/bboxMm/w"), -1); }, object},
      {"box d 1e13", "autocad", [&](json::value& v) { set_at(v, cand(0, "/bboxMm/d"), 1e13); }, object},
      {"box h 1e12", "autocad", [&](json::value& v) { set_at(v, cand(0, "/bboxMm/h"), 1e12); }, ok},
      {"nested names with DESK", "autocad", [&](json::value& v) { set_at(v, cand(3, "/nestedIdentityNames/-"), "DESK"); }, object},
      {"nested names repeat after lower-casing", "autocad", [&](json::value& v) { set_at(v, cand(3, "/nestedIdentityNames/-"), "chair-01"); }, object},
      {"nested name untrimmed", "autocad", [&](json::value& v) { set_at(v, cand(3, "/nestedIdentityNames/1"), "FURNITURE_SET "); }, object},
      {"nested name with U+2028", "autocad", [&](json::value& v) { set_at(v, cand(3, "/nestedIdentityNames/1"), "SET\u2028X"); }, object},
      {"nested name with soft hyphen", "autocad", [&](json::value& v) { set_at(v, cand(3, "/nestedIdentityNames/1"), "SET\u00adX"); }, object},
      {"nested names none naming concept", "autocad", [&](json::value& v) { set_at(v, cand(3, "/nestedIdentityNames/0"), "SEATING"); }, object},
      {"nested but block name names concept", "autocad", [&](json::value& v) {
         // Nested names may speak for a block only if its own name does not. CHAIR-BLK already
         // names the concept, so the nested evidence is refused. The locator changes too, to keep
         // it equal to the name.
         set_at(v, cand(3, "/name"), "CHAIR-BLK");
         set_at(v, cand(3, "/locator/blockName"), "CHAIR-BLK");
       }, object},
      {"nested on dynamic block", "autocad", [&](json::value& v) { set_at(v, cand(3, "/dynamicBlock"), true); }, object},
      {"nested_name source without names", "autocad", [&](json::value& v) { erase_at(v, cand(3, "/nestedIdentityNames")); }, object},
      {"dynamic cluster", "autocad", [&](json::value& v) { set_at(v, cand(2, "/dynamicBlock"), true); }, object},
      {"dynamic block on sketchup", "sketchup-ready", [&](json::value& v) { set_at(v, cand(0, "/dynamicBlock"), true); }, object},
      {"sketchup bucket kind category", "sketchup-ready", [&](json::value& v) { set_at(v, cand(0, "/locator/target/kind"), "category"); }, object},
      {"sketchup bucket from revit_category", "sketchup-ready", [&](json::value& v) { set_at(v, cand(0, "/source"), "revit_category"); }, object},
      {"revit bucket kind tag", "revit", [&](json::value& v) { set_at(v, cand(0, "/locator/target/kind"), "tag"); }, object},
      {"revit bucket name blank", "revit", [&](json::value& v) { set_at(v, cand(1, "/locator/target/2"), " "); }, object},
      {"revit sample 161 chars", "revit", [&](json::value& v) { set_at(v, cand(0, "/sampleIds/0"), jrep("x", 161)); }, object},
      {"rhino same guid twice", "rhino", [&](json::value& v) {
         // Braces and capitals do not make a new object: the GUID is compared in a common form, so
         // this counts as a repeat within the locator.
         set_at(v, cand(0, "/locator/ids/1"), "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
       }, object},
      {"rhino guid of 37 chars", "rhino", [&](json::value& v) { set_at(v, cand(1, "/locator/ids/0"), "1f8fad5b-d9cb-469f-a165-70867728950e0"); }, object},
      {"rhino guid misplaced dash", "rhino", [&](json::value& v) { set_at(v, cand(1, "/locator/ids/0"), "1f8fad5bd-9cb-469f-a165-70867728950e"); }, object},
      {"rhino object without locator", "rhino", [&](json::value& v) { erase_at(v, cand(1, "/locator")); }, object},
      {"rhino verified from name", "rhino", [&](json::value& v) { set_at(v, cand(0, "/source"), "name"); }, object},
      {"rhino sample not a guid", "rhino", [&](json::value& v) { set_at(v, cand(0, "/sampleIds/0"), "1A2B"); }, object},
      // Spatial evidence.
      {"spatial platform case", "autocad", [](json::value& v) { set_at(v, "/spatial/platform", "Autocad"); }, spatial},
      {"coverage current_view", "autocad", [](json::value& v) { set_at(v, "/spatial/coverage", "current_view"); }, ok},
      {"coverage case", "autocad", [](json::value& v) { set_at(v, "/spatial/coverage", "Model_rooms"); }, spatial},
      {"status case", "autocad", [](json::value& v) { set_at(v, "/spatial/status", "READY"); }, spatial},
      {"degraded without reason", "autocad", [](json::value& v) { set_at(v, "/spatial/status", "degraded"); }, ok},
      {"ready with known reason", "autocad", [](json::value& v) { set_at(v, "/spatial/degradedReason", "tool_unavailable"); }, ok},
      {"unknown reason", "autocad", [](json::value& v) { set_at(v, "/spatial/degradedReason", "too_big"); }, spatial},
      {"totalSpaces 0 with spaces", "autocad", [](json::value& v) { set_at(v, "/spatial/totalSpaces", 0); }, spatial},
      {"totalSpaces 4097", "autocad", [](json::value& v) { set_at(v, "/spatial/totalSpaces", 4097); }, spatial},
      {"totalRegions 4097", "autocad", [](json::value& v) { set_at(v, "/spatial/totalRegions", 4097); }, spatial},
      {"adjacent 250000", "autocad", [](json::value& v) { set_at(v, "/spatial/totalAdjacentPairs", 250000); }, ok},
      {"adjacent 250001", "autocad", [](json::value& v) { set_at(v, "/spatial/totalAdjacentPairs", 250001); }, spatial},
      {"contains 250001", "autocad", [](json::value& v) { set_at(v, "/spatial/totalContainsPairs", 250001); }, spatial},
      {"512 spaces", "autocad", [](json::value& v) {
         // Space ids may repeat, as 512 equal entries pass. The total is raised with them because
         // it may not be below the number of spaces listed.
         json::array a(512, json::parse(R"({"id":"s","regionId":"r","storeyId":"1"})"));
         set_at(v, "/spatial/spaces", a);
         set_at(v, "/spatial/totalSpaces", 512);
       }, ok},
      {"513 spaces", "autocad", [](json::value& v) {
         json::array a(513, json::parse(R"({"id":"s","regionId":"r","storeyId":"1"})"));
         set_at(v, "/spatial/spaces", a);
         // A total of 4096 stays under the refused 4097 and above 513, which leaves the length of
         // the list as the reason.
         set_at(v, "/spatial/totalSpaces", 4096);
       }, spatial},
      {"2048 relations", "autocad", [](json::value& v) {
         // Relations may repeat as well, and their ends need not match a listed space; a later row
         // checks that on its own.
         set_at(v, "/spatial/relations", json::array(2048, json::parse(R"({"s":"a","p":"contains","o":"b"})")));
       }, ok},
      {"2049 relations", "autocad", [](json::value& v) {
         // One relation over the limit of 2048, with content that was accepted in the row before.
         set_at(v, "/spatial/relations", json::array(2049, json::parse(R"({"s":"a","p":"contains","o":"b"})")));
       }, spatial},
      {"space id with blank", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/id", "sp 1"); }, spatial},
      {"space id 161", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/id", jrep("a", 161)); }, spatial},
      {"region id empty", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/regionId", ""); }, spatial},
      {"id of every allowed character", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/id", "aZ09_:.-"); }, ok},
      {"storey 160 Korean", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/storeyId", jrep("층", 160)); }, ok},
      {"storey 161", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/storeyId", jrep("a", 161)); }, spatial},
      {"storey with line feed", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/storeyId", "1F\nignore"); }, spatial},
      {"space name empty", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/name", ""); }, ok},
      {"space name 513", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/name", jrep("a", 513)); }, spatial},
      {"space name with carriage return", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/name", "거실\r"); }, spatial},
      {"area 0", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/areaMm2", 0); }, spatial},
      {"area -5", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/areaMm2", -5); }, spatial},
      {"area tiny", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/areaMm2", 1e-300); }, ok},
      {"area 1e24", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/areaMm2", 1e24); }, ok},
      {"area above 1e24", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/areaMm2", 1.0000001e24); }, spatial},
      {"area missing", "autocad", [](json::value& v) { erase_at(v, "/spatial/spaces/0/areaMm2"); }, ok},
      {"verified single category", "autocad", [](json::value& v) {
         // A verified space must have a conformal set of one category, with top inside it. The
         // whole belief is replaced, since the one in the fixture is a hypothesis with two
         // categories.
         set_at(v, "/spatial/spaces/0/belief", json::parse(R"({"top":"kitchen","posterior":1,"calibrated":true,
           "gate":"tau_seed","conformalSet":["kitchen"],"source":"observed","decision":"verified"})"));
       }, ok},
      {"verified two categories", "autocad", [](json::value& v) {
         // Only the decision is raised here; the set keeps its two categories, and that
         // contradiction is refused.
         set_at(v, "/spatial/spaces/0/belief/decision", "verified");
       }, spatial},
      {"user_gold from observed", "revit", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/source", "observed"); }, spatial},
      {"prior_only hypothesis", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/source", "prior_only"); }, spatial},
      {"prior_only unknown", "autocad", [](json::value& v) {
         // A belief from prior_only may not claim more than unknown. The row before leaves the
         // decision as hypothesis and fails, and changing it here makes the same source
         // acceptable.
         set_at(v, "/spatial/spaces/0/belief/source", "prior_only");
         set_at(v, "/spatial/spaces/0/belief/decision", "unknown");
       }, ok},
      {"conformal repeat", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/conformalSet/1", "living"); }, spatial},
      {"conformal empty", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/conformalSet", json::array{}); }, spatial},
      {"conformal unknown category", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/conformalSet/1", "garage"); }, spatial},
      {"top outside set", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/top", "kitchen"); }, spatial},
      {"gate unknown", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/gate", "Conformal"); }, spatial},
      {"seven channels", "autocad", [](json::value& v) {
         // Seven entries are too many. Repetition is not the cause, as the next row shows with two
         // equal channels.
         set_at(v, "/spatial/spaces/0/belief/channels", json::array(7, "name"));
       }, spatial},
      {"two identical channels", "autocad", [](json::value& v) {
         // Channels may repeat, in contrast to the conformal set, where a repeated category is
         // refused.
         set_at(v, "/spatial/spaces/0/belief/channels", json::array{"v1_block_nb", "v1_block_nb"});
       }, ok},
      {"channel unknown", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/channels/0", "lidar"); }, spatial},
      {"posterior 0", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/posterior", 0); }, ok},
      {"posterior 1.01", "autocad", [](json::value& v) { set_at(v, "/spatial/spaces/0/belief/posterior", 1.01); }, spatial},
      {"predicate case", "autocad", [](json::value& v) { set_at(v, "/spatial/relations/0/p", "Contains"); }, spatial},
      {"predicate unknown", "autocad", [](json::value& v) { set_at(v, "/spatial/relations/0/p", "near"); }, spatial},
      {"relation object 161", "autocad", [](json::value& v) { set_at(v, "/spatial/relations/0/o", jrep("o", 161)); }, spatial},
      {"relation subject with carriage return", "autocad", [](json::value& v) { set_at(v, "/spatial/relations/0/s", "a\rb"); }, spatial},
      {"relation ends match nothing", "autocad", [](json::value& v) { set_at(v, "/spatial/relations/0/o", "nowhere"); }, ok},
      {"truncated with any totals", "autocad", [](json::value& v) { set_at(v, "/spatial/truncated", true); }, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = valid_canvas_fixture(c.fixture);
    c.mutate(v);
    // The mutated JSON still has to be readable, because a reader exception would end the test
    // instead of yielding a message.
    auto got = check(v, platform_of(c.fixture));
    // The whole result is compared, so a row fails if the context is refused for a different group
    // than the one named, not just if it is accepted.
    switch (c.expect) {
      case ok: EXPECT_EQ(got, std::nullopt); break;
      case canvas: EXPECT_EQ(got, std::string(kCanvasContextInvalid)); break;
      case object: EXPECT_EQ(got, std::string(kObjectEvidenceInvalid)); break;
      case spatial: EXPECT_EQ(got, std::string(kSpatialContextInvalid)); break;
    }
  }
}

// Evidence that is valid in itself is still refused when the request is for another platform, so
// data from one CAD program cannot steer another.
TEST(CanvasContext, EvidenceOfAnotherPlatformIsRefused) {
  EXPECT_EQ(check(valid_canvas_fixture("autocad"), "zwcad"), std::string(kObjectEvidenceInvalid));
  auto v = valid_canvas_fixture("autocad");
  // The object evidence would be reported first and hide the spatial result. With it gone, the
  // spatial part has to notice the foreign platform by itself.
  erase_at(v, "/objectEvidence");
  EXPECT_EQ(check(v, "zwcad"), std::string(kSpatialContextInvalid));
}

}  // namespace
}  // namespace vq::agent
