/*
 * Checks how one mesh bundle in JSON is split into chunks: the exact text of a chunk, which
 * records stay together, where the limits lie and how a refusal reads. The table tests pin single
 * rules with small handwritten bundles, while long arrays of zeros push others just over a limit
 * on values or expansion weight. Refusals go through split_error(), which turns the thrown error
 * into text. The property tests at the end work out groups and needed definitions on their own
 * from the input, then hold the chunks of generated bundles against them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/bundle_gen.hpp"
#include "transfer/bundle_split.hpp"
#include "util/error.hpp"
#include "util/gzip.hpp"

namespace vq {
namespace {

using namespace transfer;

// The order matters: group_of_records() takes index 0 as the meshes and index 1 as the planar
// faces, and needs the meshes first.
constexpr const char* kCollections[6] = {"meshes", "planarFaces", "curves", "points", "hatches", "texts"};
// What a chunk holds when there are no records: each collection is still written, as an empty
// array and in this order.
const std::string kEmptyCollections =
    R"("meshes":[],"planarFaces":[],"curves":[],"points":[],"hatches":[],"texts":[])";

// Returns the message of the refusal, or an empty text when the bundle was accepted, so tables can
// hold both outcomes. An exception of another type is not caught and fails the test.
std::string split_error(std::string_view bundle) {
  try {
    split_mesh_bundle(bundle);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// "[0,0,...]": n numbers, n + 1 values.
using test::zeros;

// The `id`s of one collection of a chunk, joined by commas.
std::string ids(const std::string& chunk, const char* collection) {
  // A record that is not an object, or has no id, is shown as its own JSON, so it can still be
  // followed by its place in the list.
  auto v = json::parse(chunk);
  std::string out;
  for (const auto& r : v.at(collection).as_array()) {
    if (!out.empty()) out += ',';
    if (auto* o = r.if_object(); o && o->contains("id")) out += json::view(o->at("id").as_string());
    else out += json::write(r);
  }
  return out;
}

std::string semantic_ids(const std::string& chunk) { return ids(chunk, "semanticObjects"); }

// Collections absent from the input are added as empty arrays after the members that are there.
// The comparison is on raw text, so a number such as 2.50 written back as 2.5 would fail.
TEST(BundleSplit, SmallBundlesTable) {
  struct Case {
    std::string bundle;
    std::string chunk;  // the one chunk expected
  } cases[] = {
      {"{}", "{" + kEmptyCollections + "}"},
      {" { \"units\" : \"mm\" , \"extra\" : [ 1 , 2.50 , \"a b\" ] } ",
       R"({"units":"mm","extra":[1,2.50,"a b"],)" + kEmptyCollections + "}"},
      // Spellings are kept, blanks between tokens dropped.
      {R"({"texts":[{"t":"\u0041\n", "n":1E+2}]})",
       R"({"texts":[{"t":"\u0041\n","n":1E+2}],"meshes":[],"planarFaces":[],"curves":[],"points":[],"hatches":[]})"},
      // A repeated member keeps its first place and its last value.
      {R"({"a":1,"meshes":[{"id":"x"}],"a":2,"meshes":[{"id":"y"}]})",
       R"({"a":2,"meshes":[{"id":"y"}],"planarFaces":[],"curves":[],"points":[],"hatches":[],"texts":[]})"},
  };
  for (auto& c : cases) {
    auto chunks = split_mesh_bundle(c.bundle);
    ASSERT_EQ(chunks.size(), 1u) << c.bundle;
    EXPECT_EQ(chunks[0], c.chunk);
  }
}

// Groups stand in the order in which their first record appears, and records keep their input
// order within a group. With sources A, B, A the meshes m0, m1, m2 therefore come out as m0, m2,
// m1.
TEST(BundleSplit, GroupsDecideTheOrderInAChunk) {
  struct Case {
    std::string bundle, collection, order;
  } cases[] = {
      // (Q,P), (P,Q,P) and (P,Q,"") are one group; the key joins sorted ids with U+001F.
      {R"({"meshes":[{"id":"a","sourceObjectIds":["Q","P"]},{"id":"x"},{"id":"b","sourceObjectIds":["P","Q","P"]},)"
       R"({"id":"c","sourceObjectIds":["P","Q",""]},{"id":"k","sourceObjectIds":["P\u001fQ"]}]})",
       "meshes", "a,b,c,k,x"},
      // Without a non-empty text among the source ids a record is a group of its own.
      {R"({"meshes":[{"id":"x0"},{"id":"y","sourceObjectIds":["P"]},{"id":"x1","sourceObjectIds":["",7]},)"
       R"({"id":"z","sourceObjectIds":["P"]},{"id":"x2","sourceObjectIds":[]},{"id":"w","sourceObjectIds":["P"]}]})",
       "meshes", "x0,y,z,w,x1,x2"},
      {R"({"meshes":[{"id":"m0","sourceObjectIds":["A"]},{"id":"m1","sourceObjectIds":["B"]},)"
       R"({"id":"m2","sourceObjectIds":["A"]}]})",
       "meshes", "m0,m2,m1"},
      // A planar face joins its fallback mesh's group; an unknown fallback groups by its own ids.
      {R"({"planarFaces":[{"id":"f0","fallbackMeshId":"m1","sourceObjectIds":["A"]},)"
       R"({"id":"f1","fallbackMeshId":"zz","sourceObjectIds":["A"]}],)"
       R"("meshes":[{"id":"m0","sourceObjectIds":["A"]},{"id":"m1","sourceObjectIds":["B"]}]})",
       "planarFaces", "f1,f0"},
      // The later of two meshes with one id is the one a planar face joins.
      {R"({"meshes":[{"id":"m","sourceObjectIds":["A"]},{"id":"n","sourceObjectIds":["B"]},)"
       R"({"id":"m","sourceObjectIds":["C"]}],"planarFaces":[{"id":"f0","fallbackMeshId":"m"},)"
       R"({"id":"f1","sourceObjectIds":["B"]}]})",
       "planarFaces", "f1,f0"},
      {R"({"curves":[5,{"id":"c"},"s"]})", "curves", "5,c,\"s\""},
  };
  // In the case with two meshes named "m", the groups appear as A, B, C. The face f0 joins the
  // later "m" in C and f1 belongs to B, which gives f1,f0; joining the earlier "m" would have put
  // f0 first.
  for (auto& c : cases) {
    auto chunks = split_mesh_bundle(c.bundle);
    ASSERT_EQ(chunks.size(), 1u) << c.bundle;
    EXPECT_EQ(ids(chunks[0], c.collection.c_str()), c.order) << c.bundle;
  }
}

// An empty error means the bundle is accepted, so values just inside a limit sit beside those just
// outside. Nesting may reach 128 levels: the root object and 127 arrays pass, one array more does
// not. Wrongly typed collections are reported in the fixed collection order, not in input order,
// which is why "points" is named although "texts" stands before it. The semantic objects are
// looked at after them.
TEST(BundleSplit, RefusalsTable) {
  const std::string parse = "분할 번들 파싱 실패: ";
  struct Case {
    std::string bundle, error;
  } cases[] = {
      {"", parse + "incomplete JSON"},
      {"{\"a\":1,}", parse + "syntax error"},
      {"{} x", parse + "extra data"},
      {R"({"a":"\ud800"})", parse + "syntax error"},
      {"{\"a\":\"\xff\"}", parse + "syntax error"},
      {R"({"a":1e400})", parse + "exponent overflow"},
      {R"({"a":[1.7976931348623157e308]})", ""},
      {R"({"a":0e309})", parse + "exponent overflow"},  // zero times a huge power: the reader's NaN
      {R"({"a":[0e308,0.0e309,1e-400,-0.0e-5]})", ""},
      // An exponent past the parser's int refuses even a zero, below as above.
      {R"({"a":0E-4888888888888888888888})", parse + "exponent overflow"},
      {R"({"a":[1e-2147483647]})", ""},
      {"0E-4888888888888888888888", parse + "exponent overflow"},
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", ""},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", parse + "too deep"},
      {"[1,", parse + "incomplete JSON"},
      {"[]", "분할 번들 루트가 객체가 아닙니다"},
      {"\"x\"", "분할 번들 루트가 객체가 아닙니다"},
      {R"({"meshes":{}})", "meshes must be an array"},
      {R"({"curves":[],"texts":"x","points":1})", "points must be an array"},
      {R"({"semanticObjects":{},"hatches":7})", "hatches must be an array"},
      {R"({"semanticObjects":{}})", "semanticObjects must be an array"},
      {R"({"semanticObjects":[{"id":""}]})", "every semanticObject must have a non-empty string id"},
      {R"({"semanticObjects":[5]})", "every semanticObject must have a non-empty string id"},
      {R"({"semanticObjects":[{"id":"a"},{"id":"b"},{"id":"a"}]})", "duplicate semanticObject id: a"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(split_error(c.bundle), c.error) << c.bundle.substr(0, 80);
    // The parse texts are the program's own JSON reader's.
    if (c.error.rfind(parse, 0) == 0) {
      std::string reader;
      EXPECT_FALSE(json::try_parse(c.bundle, &reader));
      EXPECT_EQ(parse + reader, c.error);
    }
  }
}

// The budget is one value for six bytes, rounded up and held between 250,000 and 8,000,000. So
// 1,500,001 bytes give 250,001 values. The largest length checks that rounding up does not wrap
// around to a small number.
TEST(BundleSplit, NodeBudget) {
  std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 250'000},           {1'500'000, 250'000},
                                                     {1'500'001, 250'001},   {47'999'995, 8'000'000},
                                                     {48'000'000, 8'000'000}, {UINT64_MAX, 8'000'000}};
  for (auto [len, budget] : cases) EXPECT_EQ(chunk_node_budget(len), budget) << len;
}

TEST(BundleSplit, GroupsMoveToNewChunksWhole) {
  // Each group of 150,003 values; two do not fit one chunk's 250,000.
  const std::string heavy = zeros(150'000);
  // Sources A and B make two groups, each with over 150,000 values, so the second starts a new
  // chunk. The curve c1 has source A and must follow m1 although it is in another collection. The
  // semantic objects s1 to s7 are then matched to the finished chunks.
  auto chunks = split_mesh_bundle(R"({"meshes":[{"id":"m1","sourceObjectIds":["A"],"v":)" + heavy +
                                  R"(},{"id":"m2","sourceObjectIds":["B"],"v":)" + heavy +
                                  R"(}],"curves":[{"id":"c1","sourceObjectIds":["A"]}],"semanticObjects":[)"
                                  R"({"id":"s1","representationRefs":[{"kind":"mesh","id":"m1"},{"kind":"curve","id":"c1"}]},)"
                                  R"({"id":"s2","representationRefs":[{"kind":"mesh","id":"m1"},{"kind":"mesh","id":"m2"}]},)"
                                  R"({"id":"s3","representationRefs":[{"kind":"mesh","id":"m2"}]},)"
                                  R"({"id":"s4","representationRefs":[{"kind":"mesh","id":"m9"}]},)"
                                  R"({"id":"s5","representationRefs":[]},{"id":"s6"},)"
                                  R"({"id":"s7","representationRefs":[{"kind":"solid","id":"m2"}]}]})");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(ids(chunks[0], "meshes"), "m1");
  EXPECT_EQ(ids(chunks[0], "curves"), "c1");  // the curve travels with its group
  EXPECT_EQ(ids(chunks[1], "meshes"), "m2");
  EXPECT_EQ(ids(chunks[1], "curves"), "");
  // A semantic object spanning both chunks, naming an unknown record or nothing, is in no chunk.
  EXPECT_EQ(semantic_ids(chunks[0]), "s1");
  // s7 is absent even though a record "m2" is in this chunk: the kind has to match as well as the
  // id, and "solid" names none of the collections.
  EXPECT_EQ(semantic_ids(chunks[1]), "s3");

  // The same mesh id in two chunks puts one semantic object into both.
  EXPECT_EQ(split_error(R"({"meshes":[{"id":"dup","sourceObjectIds":["A"],"v":)" + heavy +
                        R"(},{"id":"dup","sourceObjectIds":["B"],"v":)" + heavy +
                        R"(}],"semanticObjects":[{"id":"s","representationRefs":[{"kind":"mesh","id":"dup"}]}]})"),
            "semanticObject가 여러 청크에 중복되었습니다: s");

  // A group heavier than any chunk may hold.
  EXPECT_EQ(split_error(R"({"meshes":[{"v":)" + zeros(250'000) + "}]}"),
            "원본 객체 하나가 CAD의 분할 안전 한도를 초과합니다");
}

// The definitions and the mesh each hold over 150,000 values and cannot share a chunk. The first
// chunk then carries the definitions and instances without records, and the next one has both
// emptied, so nothing is placed twice.
TEST(BundleSplit, FirstGroupBesideFullDefinitions) {
  const std::string heavy = zeros(150'000);
  auto chunks = split_mesh_bundle(R"({"definitions":{"d":{"data":)" + heavy +
                                  R"(}},"instances":[{"id":"i","definitionId":"d"}],"meshes":[{"id":"m","v":)" + heavy +
                                  "}]}");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], R"({"definitions":{"d":{"data":)" + heavy +
                           R"(}},"instances":[{"id":"i","definitionId":"d"}],)" + kEmptyCollections + "}");
  EXPECT_EQ(chunks[1], R"({"definitions":{},"instances":[],"meshes":[{"id":"m","v":)" + heavy +
                           R"(}],"planarFaces":[],"curves":[],"points":[],"hatches":[],"texts":[]})");
}

TEST(BundleSplit, SixtyFiveChunksAreRefused) {
  // Groups just over half the value budget: one per chunk.
  std::string bundle = R"({"meshes":[)";
  // Each record has no source ids and so forms its own group. Two of them would need over 250,002
  // values, past the budget of 250,000.
  const std::string heavy = zeros(125'000);
  for (int i = 0; i < 65; ++i) bundle += (i ? "," : "") + std::string(R"({"v":)") + heavy + "}";
  EXPECT_EQ(split_error(bundle + "]}"), "분할 번들은 최대 64개까지 가져올 수 있습니다");
  bundle = R"({"meshes":[)";
  for (int i = 0; i < 64; ++i) bundle += (i ? "," : "") + std::string(R"({"v":)") + heavy + "}";
  EXPECT_EQ(split_mesh_bundle(bundle + "]}").size(), 64u);
}

// A definition weighing 1,000 placed `n` times.
std::string placed_definitions(std::size_t n, std::string_view extra_members, std::string_view extra_instances = "") {
  // The 3,000 numbers count as 1,000 vertices. Extra members must end with a comma, as the
  // definitions follow directly; extra instances must not, as the loop adds it.
  std::string s = R"({)" + std::string(extra_members) + R"("definitions":{"d":{"vertices":)" + zeros(3000) +
                  R"(}},"instances":[)";
  s += extra_instances;
  for (std::size_t i = 0; i < n; ++i) {
    if (i || !extra_instances.empty()) s += ',';
    s += R"({"id":"i)" + std::to_string(i) + R"(","definitionId":"d"})";
  }
  return s + "]}";
}

// The weight counts the definitions once and then again for each instance that places them.
// Exactly 45,000,000 is still split in the ordinary way.
TEST(BundleSplit, InstanceSplitStartsAboveTheExpansionLimit) {
  // W = 1,000 + 44,999 x 1,000 = 45,000,000: split ordinarily.
  auto chunks = split_mesh_bundle(placed_definitions(44'999, ""));
  ASSERT_EQ(chunks.size(), 1u);
  // One more unit of weight in the skeleton: the instances are spread.
  chunks = split_mesh_bundle(placed_definitions(44'999, R"("extra":{"bulges":[0]},)"));
  ASSERT_EQ(chunks.size(), 2u);
  // Members that are neither records, definitions nor instances are repeated in both chunks, and
  // both carry the definition their instances place.
  for (const auto& c : chunks) {
    auto v = json::parse(c);
    EXPECT_EQ(json::write(v.at("extra")), R"({"bulges":[0]})");
    EXPECT_EQ(v.at("definitions").as_object().size(), 1u);
    for (auto* name : kCollections) EXPECT_TRUE(v.at(name).as_array().empty());
  }
  // The base weighs 1,001 here, the definition and the one bulge. With 44,998 instances the chunk
  // weighs 44,999,001; one more would make 45,000,001, so the last instance goes into a second
  // chunk.
  EXPECT_EQ(json::parse(chunks[0]).at("instances").as_array().size(), 44'998u);
  EXPECT_EQ(ids(chunks[1], "instances"), "i44998");

  // An unknown definition weighs 1 and brings none; instances without a text definitionId go nowhere.
  chunks = split_mesh_bundle(placed_definitions(44'999, "", R"({"id":"x"},{"id":"y","definitionId":7})") +
                             std::string());
  // Neither added instance places a definition by a text id, so the weight stays at the limit and
  // no spreading starts.
  ASSERT_EQ(chunks.size(), 1u);
  std::string bundle = placed_definitions(44'999, "");
  // Inserted just before the closing "]}", so these become the last two instances. The unknown
  // definition adds the one unit that starts the spreading.
  bundle.insert(bundle.size() - 2, R"(,{"id":"u","definitionId":"nope"},{"id":"x"})");
  chunks = split_mesh_bundle(bundle);
  ASSERT_EQ(chunks.size(), 2u);
  // The first chunk is already full at 45,000,000, so "u" stands alone here, with no definitions
  // to bring. "x" has no definition id and is in neither chunk.
  EXPECT_EQ(chunks[1], R"({"definitions":{},"instances":[{"id":"u","definitionId":"nope"}],)" + kEmptyCollections + "}");
  EXPECT_EQ(json::parse(chunks[0]).at("instances").as_array().size(), 44'999u);
}

// d0 .. d(n-1), each placing the next; `order` lists them as they stand.
std::string chain(int n, bool inner_first, std::string_view innermost, std::string_view instances) {
  // The loop counter is the position in the text and i the number of the definition. With three
  // definitions, inner_first writes d2, d1, d0. Only the last in the chain gets the innermost
  // text.
  std::string defs;
  for (int k = 0; k < n; ++k) {
    int i = inner_first ? n - 1 - k : k;
    if (k) defs += ',';
    defs += "\"d" + std::to_string(i) + "\":{";
    if (i + 1 < n)
      defs += R"("nestedInstances":[{"definitionId":"d)" + std::to_string(i + 1) + "\"}]";
    else
      defs += innermost;
    defs += '}';
  }
  return R"({"definitions":{)" + defs + R"(},"instances":[)" + std::string(instances) + "]}";
}

TEST(BundleSplit, DefinitionNestingAndCycles) {
  constexpr const char* deep = "메시 번들의 정의 중첩 깊이가 64를 초과합니다";
  constexpr const char* cycle = "메시 번들에 순환 정의 참조가 있습니다";
  const std::string light = R"({"definitionId":"d0"})";
  // A chain of 64 is allowed in either order of writing.
  EXPECT_EQ(split_error(chain(64, false, "", light)), "");
  EXPECT_EQ(split_error(chain(64, true, "", light)), "");
  EXPECT_EQ(split_error(chain(65, false, "", light)), deep);
  // Inner ones first: each is remembered before its parent reaches it, so
  // weighing passes; only the closure walk of an instance split refuses it.
  EXPECT_EQ(split_error(chain(65, true, "", light)), "");
  // Each of the 65 definitions contains the 700,000 bulges of the innermost one. That is 65 x
  // 700,000 = 45,500,000 for the definitions alone, enough to start the instance split and with it
  // the closure walk.
  const std::string heavy = R"("bulges":)" + zeros(700'000);
  EXPECT_EQ(split_error(chain(65, true, heavy, light)), deep);
  EXPECT_EQ(split_error(chain(65, false, heavy, light)), deep);

  // One instance is enough to have the definitions weighed, even one that is not an object.
  EXPECT_EQ(split_error(R"({"definitions":{"a":{"nestedInstances":[{"definitionId":"a"}]}},"instances":[1]})"), cycle);
  // The cycle is found through a definition that is not the first, and past a nested entry without
  // a definition id.
  EXPECT_EQ(split_error(R"({"definitions":{"x":{},"a":{"nestedInstances":[{"definitionId":"b"}]},)"
                        R"("b":{"nestedInstances":[{"x":1},{"definitionId":"a"}]}},"instances":[{}]})"),
            cycle);
  // Without instances the definitions are never weighed.
  EXPECT_EQ(split_error(R"({"definitions":{"a":{"nestedInstances":[{"definitionId":"a"}]}},"instances":[]})"), "");
}

// d0 .. d25, each placing the next twice: d0 weighs 2^26 - 1.
std::string doubling(std::string_view instances) {
  // The last definition weighs 1 and each one before it weighs 1 plus twice the next: 1, 3, 7 and
  // so on. d0 reaches 67,108,863, above the expansion limit of 45,000,000 on its own.
  std::string defs;
  for (int i = 0; i < 26; ++i) {
    if (i) defs += ',';
    defs += "\"d" + std::to_string(i) + "\":{";
    if (i < 25) {
      std::string next = R"({"definitionId":"d)" + std::to_string(i + 1) + "\"}";
      defs += R"("nestedInstances":[)" + next + "," + next + "]";
    }
    defs += '}';
  }
  return R"({"definitions":{)" + defs + R"(},"instances":[)" + std::string(instances) + "]}";
}

TEST(BundleSplit, InstanceSplitRefusals) {
  // Heavy definitions without placed ones: no plan, an ordinary split carrying everything.
  auto chunks = split_mesh_bundle(doubling(R"({"id":"x"})"));
  // The total is far over the limit, but the one instance places nothing, so there is nothing to
  // spread and all 26 definitions stay in the chunk.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(json::parse(chunks[0]).at("definitions").as_object().size(), 26u);
  EXPECT_EQ(ids(chunks[0], "instances"), "x");

  // Spreading cannot help here: a single instance of d0 is already over the limit and cannot be
  // divided.
  EXPECT_EQ(split_error(doubling(R"({"id":"x","definitionId":"d0"})")),
            "원본 인스턴스 하나가 CAD의 확장 작업 안전 한도를 초과합니다");

  // A definition whose instances each need a plan of their own: 66 plans,
  // then an instance too heavy to expand. Every instance is planned before a
  // chunk is passed on, so the expansion limit is reported, not the count.
  const std::string d4 = R"({"definitionId":"d4"})";
  // Each "a" holds three d4 of 4,194,303 and weighs 12,582,910. The definitions it needs come to
  // 20,971,494, so a plan with one instance weighs 33,554,404 and a second would bring it to
  // 46,137,314. Every instance therefore gets a plan of its own.
  std::string many = R"({"definitionId":"a"})";
  for (int i = 1; i < 66; ++i) many += R"(,{"definitionId":"a"})";
  std::string plans = doubling(many);
  // The second brace of the text opens the definitions, so the two new ones are put in front of
  // d0.
  plans.insert(plans.find('{', 1) + 1,
               R"("a":{"nestedInstances":[)" + d4 + "," + d4 + "," + d4 + R"(]},"h":{"nestedInstances":[{"definitionId":"d0"}]},)");
  EXPECT_EQ(split_error(plans), "분할 번들은 최대 64개까지 가져올 수 있습니다");
  // The last bracket closes the instances, which makes the too heavy one the last to be planned.
  plans.insert(plans.rfind(']'), R"(,{"definitionId":"h"})");
  EXPECT_EQ(split_error(plans), "원본 인스턴스 하나가 CAD의 확장 작업 안전 한도를 초과합니다");

  // Instances light enough to expand together, but too many values for one chunk.
  std::string bundle = placed_definitions(44'999, R"("extra":{"bulges":[0]},)");
  // Rewrites the instances with five more numbers each. That takes an instance from three values
  // to nine without making it heavier to expand, so a plan of 44,998 instances holds some 405,000
  // values, more than its length of about 2.3 million bytes allows.
  std::string padded;
  for (std::size_t at = 0;;) {
    auto next = bundle.find(R"(,"definitionId":"d"})", at);
    if (next == std::string::npos) {
      padded += bundle.substr(at);
      break;
    }
    padded += bundle.substr(at, next - at) + R"(,"definitionId":"d","t":[0,0,0,0,0]})";
    // Continues behind the text just replaced; otherwise the same match would be found again.
    at = next + std::string(R"(,"definitionId":"d"})").size();
  }
  EXPECT_EQ(split_error(padded), "원본 인스턴스 하나가 CAD의 JSON 분할 안전 한도를 초과합니다");
}

// Either sign is enough: a name ending in ".gz", or content that starts as gzip does. The name
// wins over the content, so plain text under a ".gz" name is an error, not a fallback.
TEST(BundleSplit, ForImportReadsGzipByNameOrMagic) {
  const std::string plain = R"({"meshes":[{"id":"a"}]})";
  const std::string expected = R"({"meshes":[{"id":"a"}],"planarFaces":[],"curves":[],"points":[],"hatches":[],"texts":[]})";
  EXPECT_EQ(split_bundle_for_import("bundle.json", plain), std::vector<std::string>{expected});
  EXPECT_EQ(split_bundle_for_import("bundle.json", gzip::compress(plain)), std::vector<std::string>{expected});
  EXPECT_EQ(split_bundle_for_import("b.json.gz", gzip::compress(plain)), std::vector<std::string>{expected});
  for (auto name : {"b.json.gz", "x.gz"}) {
    try {
      split_bundle_for_import(name, plain);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("압축 해제 실패: ", 0), 0u) << e.what();
    }
  }
  // ".GZ" is not the suffix; plain text is split as it is.
  EXPECT_EQ(split_bundle_for_import("b.json.GZ", plain).size(), 1u);
}

// One record whose chunk is `chunk_bytes` long (a long text keeps the value count low).
std::string bundle_with_chunk_of(std::size_t chunk_bytes) {
  // The text is already in the form the splitter writes, without blanks and with the collections
  // in order, so the one chunk equals the input. chunk_bytes must cover the head and tail, or the
  // unsigned subtraction wraps.
  const std::string head = R"({"meshes":[{"t":")";
  const std::string tail = R"("}],"planarFaces":[],"curves":[],"points":[],"hatches":[],"texts":[]})";
  return head + std::string(chunk_bytes - head.size() - tail.size(), 'x') + tail;
}

// The chunk limit is 128 MiB, 134,217,728 bytes, and holds to the byte. One byte more has two
// different messages, depending on whether a record or the skeleton is too large.
TEST(BundleSplit, ExactSizeLimits) {
  {
    auto bundle = bundle_with_chunk_of(134'217'728);
    auto chunks = split_mesh_bundle(bundle);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].size(), 134'217'728u);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 128 MiB.
    EXPECT_TRUE(chunks[0] == bundle);
  }
  EXPECT_EQ(split_error(bundle_with_chunk_of(134'217'729)), "원본 객체 하나가 CAD의 분할 안전 한도를 초과합니다");
  {
    // The other 87 bytes are fixed text: 11 for the braces, the key, the quotes and a comma, and
    // 76 for the six empty collections.
    std::string pad(134'217'729 - 87, 'x');  // the skeleton one byte over
    EXPECT_EQ(split_error(R"({"pad":")" + pad + R"("})"), "정의 데이터만으로 128MB 압축 해제 한도를 초과합니다");
  }

  // Inputs at the 256 MiB limit, padded with blanks, plain and compressed.
  const std::string doc = R"({"meshes":[{"id":"a"}]})";
  // Trailing blanks add bytes to the input but neither values nor bytes to the chunk, so only the
  // input limit is tested.
  std::string input = doc + std::string(kMaxSplitInputBytes - doc.size(), ' ');
  EXPECT_EQ(split_bundle_for_import("bundle.json", input).size(), 1u);
  input += ' ';
  try {
    split_bundle_for_import("bundle.json", input);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "메시 번들이 전체 압축 입력 한도를 초과합니다");
  }
  // Swapping with an empty string gives the 256 MiB back before the compressed inputs are built;
  // clear() may keep the memory.
  std::string().swap(input);
  for (std::size_t extra : {0, 1}) {
    // Written in blocks of 1 MiB, so the unpacked input does not have to exist in memory as a
    // whole here. The compressed form is tiny, which leaves only the limit on unpacked bytes to be
    // reached.
    gzip::Writer w;
    w.write(doc);
    const std::string blanks(1 << 20, ' ');
    for (std::size_t left = kMaxSplitInputBytes - doc.size() + extra; left > 0;) {
      std::size_t take = std::min(left, blanks.size());
      w.write(std::string_view(blanks).substr(0, take));
      left -= take;
    }
    auto gz = w.finish();
    try {
      EXPECT_EQ(split_bundle_for_import("bundle.json.gz", gz).size(), 1u) << extra;
      // Reached only when the split succeeded, which may happen at the limit but not one byte past
      // it. The catch block asserts the reverse.
      EXPECT_EQ(extra, 0u);
    } catch (const Error& e) {
      EXPECT_EQ(extra, 1u);
      EXPECT_STREQ(e.what(), "메시 번들이 전체 압축 해제 한도를 초과합니다");
    }
  }
}

// The check looks at what the chunks contain, so an indexed object that is in no chunk is not an
// error, as the second row shows for "a". Member order may differ, but 1 and 1.0 count as a
// change. Where a member is repeated, its last value is the one examined.
TEST(VerifySplitSemanticObjects, Table) {
  SemanticIndex index;
  index.entries = {{"a", R"({"id":"a", "n":1,"o":{"x":[1,2]}})", true}, {"b", R"({"id":"b"})", false}};
  // Maps an id to its position in entries, so both have to list the objects in the same order.
  index.by_id.try_emplace("a", 0);
  index.by_id.try_emplace("b", 1);
  struct Case {
    std::vector<std::string> chunks;
    std::string error;
  } cases[] = {
      {{R"({"semanticObjects":[{"o":{"x":[1,2]},"n":1,"id":"a"}]})", R"({"semanticObjects":[{"id":"b"}]})"}, ""},
      {{R"({"semanticObjects":[]})", R"({"semanticObjects":[],"semanticObjects":[{"id":"b"}]})"}, ""},
      {{R"({"semanticObjects":[{"id":"a","n":1.0,"o":{"x":[1,2]}}]})"}, "분할 중 semanticObject가 변경되었습니다: a"},
      {{R"({"semanticObjects":[{"id":"a","n":1,"o":{"x":[2,1]}}]})"}, "분할 중 semanticObject가 변경되었습니다: a"},
      {{R"({"semanticObjects":[{"id":"b"}]})", R"({"semanticObjects":[{"id":"b"}]})"},
       "semanticObject가 여러 청크에 중복되었습니다: b"},
      {{R"({"semanticObjects":[{"id":"b"},{"id":"b"}]})"}, "semanticObject가 여러 청크에 중복되었습니다: b"},
      {{R"({"semanticObjects":[{"id":"c"}]})"}, "분할 결과에 알 수 없는 semanticObject가 있습니다: c"},
      {{R"({"semanticObjects":[{"id":""}]})"}, "분할 semanticObject에 유효한 문자열 id가 없습니다"},
      {{R"({"semanticObjects":[7]})"}, "분할 semanticObject에 유효한 문자열 id가 없습니다"},
      {{R"({"meshes":[]})"}, "분할 결과가 semanticObjects 배열을 보존하지 않았습니다"},
      {{R"({"semanticObjects":{}})"}, "분할 결과가 semanticObjects 배열을 보존하지 않았습니다"},
      {{"[]"}, "분할 결과가 semanticObjects 배열을 보존하지 않았습니다"},
      {{R"({"semanticObjects":[)"}, "분할 semanticObject 검증 파싱 실패: incomplete JSON"},
  };
  for (auto& c : cases) {
    std::string error;
    try {
      verify_split_semantic_objects(index, c.chunks);
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.chunks[0];
  }
  // With an empty index the chunks are not even parsed, otherwise this text would be refused.
  EXPECT_NO_THROW(verify_split_semantic_objects(SemanticIndex{}, {"not json"}));
}

// Member order is ignored and array order is not. An integer and a floating-point number differ
// even at the same value, while 1.5 and 1.50 are read as one number. -1 and 2^64 - 1 share the
// same 64 bits and must still be unequal. Strings are compared after their escapes are resolved.
TEST(JsonValuesEqual, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.5", "1.50", true},
      {"-1", "18446744073709551615", false},
      {"9223372036854775807", "9223372036854775807", true},
      {"10000000000000000000", "10000000000000000000", true},
      {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"[1,2]", "[2,1]", false},
      {R"("é")", R"("\u00e9")", true},
      {"null", "false", false},
  };
  for (auto& c : cases) EXPECT_EQ(json_values_equal(json::parse(c.a), json::parse(c.b)), c.equal) << c.a << " " << c.b;
}

// The fuzz target's seeds: the split's verdict on JSON is the reader's.
TEST(BundleSplit, FuzzSeedsAgreeWithTheReader) {
  const auto dir = std::filesystem::path(VELQOR_SOURCE_DIR) / "tests/fuzz/corpus/bundle_split";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string reader;
    const bool json = json::try_parse(bytes, &reader).has_value();
    const std::string error = split_error(bytes);
    // A seed that is valid JSON may still be refused for its content, just not with a parse
    // message. Any other seed must give the reader's own words.
    if (json)
      EXPECT_EQ(error.rfind("분할 번들 파싱 실패: ", 0), std::string::npos) << entry.path();
    else
      EXPECT_EQ(error, "분할 번들 파싱 실패: " + reader) << entry.path();
    ++seeds;
  }
  // Keeps an almost empty folder from passing without having tested anything.
  EXPECT_GE(seeds, 8u);
}

// ---- properties over generated bundles ----------------------------------------------------------


// The groups of the input as the rules form them: one id per record seq.
std::map<std::int64_t, std::string> group_of_records(const json::object& bundle) {
  // Works out the grouping again without using the splitter, for comparison. The result maps each
  // record's `seq`, which must be present and different for every record, to a group name.
  std::map<std::int64_t, std::string> out;
  std::map<std::string, std::string> mesh_group;
  for (int k = 0; k < 6; ++k) {
    auto* list = bundle.if_contains(kCollections[k]);
    if (!list) continue;
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
      const auto& rec = list->as_array()[i].as_object();
      std::string group;
      // Works only because the meshes were handled in an earlier round. An unknown fallback id
      // leaves the group empty, and the face's own sources decide below.
      if (auto fb = json::get_string(rec, "fallbackMeshId"); k == 1 && fb && mesh_group.count(std::string(*fb)))
        group = mesh_group[std::string(*fb)];
      if (group.empty()) {
        // The set sorts the ids and drops repeats, so ["Q","P"] and ["P","Q","P"] give the same
        // name.
        std::set<std::string> sources;
        if (auto* src = rec.if_contains("sourceObjectIds"); src && src->is_array())
          for (const auto& s : src->as_array())
            if (s.is_string() && !s.as_string().empty()) sources.insert(std::string(json::view(s.as_string())));
        // A name made from sources begins with U+001F, so it cannot equal the collection and index
        // given to a record without any.
        if (!sources.empty())
          for (const auto& s : sources) group += "\x1F" + s;
        else
          group = std::string(kCollections[k]) + ":" + std::to_string(i);
      }
      // Plain assignment, so of two meshes with one id the later one is remembered.
      if (auto id = json::get_string(rec, "id"); k == 0 && id) mesh_group[std::string(*id)] = group;
      out[rec.at("seq").as_int64()] = group;
    }
  }
  return out;
}

// Tells whether every record named by a semantic object is in the chunk. A kind outside the table
// throws, so the generated bundles may use only these seven. An object without references would
// count as satisfied.
bool satisfied(const json::object& chunk, const json::value& semantic) {
  static const std::map<std::string, std::string> collection_of = {
      {"mesh", "meshes"}, {"planarFace", "planarFaces"}, {"curve", "curves"}, {"point", "points"},
      {"hatch", "hatches"}, {"text", "texts"}, {"instance", "instances"}};
  for (const auto& ref : semantic.at("representationRefs").as_array()) {
    auto list = chunk.if_contains(collection_of.at(std::string(json::view(ref.at("kind").as_string()))));
    bool found = false;
    if (list && list->is_array())
      for (const auto& r : list->as_array())
        if (r.is_object() && r.as_object().contains("id") && r.at("id") == ref.at("id")) found = true;
    if (!found) return false;
  }
  return true;
}

// No blank outside strings.
bool compact(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return false;
    }
  }
  return true;
}

// Splits one accepted bundle and checks that no record is lost, doubled or changed, that no group
// is divided, and that each chunk is within its limits. The bundle has to be valid: a refusal is
// reported as a failure under the label.
void check_properties(const std::string& bundle, const std::string& label) {
  std::vector<std::string> chunks;
  try {
    chunks = split_mesh_bundle(bundle);
  } catch (const Error& e) {
    ADD_FAILURE() << label << ": " << e.what();
    return;
  }
  const auto input = json::parse(bundle).as_object();
  const auto groups = group_of_records(input);
  std::map<std::int64_t, json::value> records;  // by seq
  for (auto* name : kCollections)
    if (auto* list = input.if_contains(name))
      for (const auto& r : list->as_array()) records[r.at("seq").as_int64()] = r;

  std::map<std::int64_t, int> seen;            // seq -> times placed
  std::map<std::string, std::size_t> placed;  // group -> chunk
  std::set<std::string> semantic_seen;
  std::uint64_t total = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const auto& text = chunks[c];
    total += text.size();
    ASSERT_LE(text.size(), kMaxChunkBytes) << label;
    std::string err;
    auto parsed = json::try_parse(text, &err);
    ASSERT_TRUE(parsed) << label << ": " << err;
    EXPECT_TRUE(compact(text)) << label << ": chunk " << c;
    // The budget depends on the length of the chunk itself, not on that of the input.
    EXPECT_LE(json_node_count(*parsed), chunk_node_budget(text.size())) << label;
    const auto& chunk = parsed->as_object();
    for (int k = 0; k < 6; ++k) {
      ASSERT_TRUE(chunk.contains(kCollections[k]) && chunk.at(kCollections[k]).is_array()) << label;
      for (const auto& r : chunk.at(kCollections[k]).as_array()) {
        auto seq = r.at("seq").as_int64();
        ++seen[seq];
        EXPECT_TRUE(json_values_equal(r, records.at(seq))) << label << ": record " << seq << " changed";
        // emplace keeps the chunk where the group was first seen, so a later record of that group
        // in another chunk shows up as a mismatch.
        auto [it, added] = placed.emplace(groups.at(seq), c);
        EXPECT_EQ(it->second, c) << label << ": group divided at record " << seq;
      }
    }
    // A chunk of spread instances carries exactly the definitions they place.
    auto* defs = chunk.if_contains("definitions");
    auto* insts = chunk.if_contains("instances");
    // Definitions that equal the input's whole set come from an ordinary split and are not
    // examined. Chunks without instances are passed over too, as they place nothing.
    if (defs && defs->is_object() && insts && insts->is_array() && !insts->as_array().empty() &&
        input.contains("definitions") && *defs != input.at("definitions")) {
      const auto& all = input.at("definitions").as_object();
      std::set<std::string> need;
      std::vector<std::string> todo;
      for (const auto& i : insts->as_array())
        if (auto d = json::get_string(i.as_object(), "definitionId")) todo.emplace_back(*d);
      while (!todo.empty()) {
        auto id = todo.back();
        todo.pop_back();
        // An unknown id brings no definition. One already in the set is not followed again, which
        // also ends the walk when several definitions share a nested one.
        if (!all.contains(id) || !need.insert(id).second) continue;
        if (auto* nested = all.at(id).as_object().if_contains("nestedInstances"))
          for (const auto& n : nested->as_array())
            if (auto d = json::get_string(n.as_object(), "definitionId")) todo.emplace_back(*d);
      }
      std::set<std::string> got;
      for (const auto& kv : defs->as_object()) got.insert(std::string(json::view(kv.key())));
      EXPECT_EQ(got, need) << label << ": chunk " << c;
    }
    if (auto* semantic = chunk.if_contains("semanticObjects")) {
      for (const auto& s : semantic->as_array()) {
        auto id = std::string(json::view(s.at("id").as_string()));
        // A semantic object may be in no chunk, but not in two.
        EXPECT_TRUE(semantic_seen.insert(id).second) << label << ": " << id << " twice";
        EXPECT_TRUE(satisfied(chunk, s)) << label << ": " << id << " without its records";
        bool same = false;
        for (const auto& original : input.at("semanticObjects").as_array())
          if (original.at("id") == s.at("id")) same = json_values_equal(original, s);
        EXPECT_TRUE(same) << label << ": " << id << " changed";
      }
    }
  }
  EXPECT_LE(total, kMaxSplitInputBytes);
  // Together with the count of one for each record below, this shows that all of them were placed,
  // and placed once.
  EXPECT_EQ(seen.size(), records.size()) << label;
  for (auto& [seq, n] : seen) EXPECT_EQ(n, 1) << label << ": record " << seq;
}

// The seeds are fixed and go into the label, so a failing bundle can be generated again. Three
// kinds are covered: plain ones, ones dense in values, and ones heavy enough in instances to be
// spread.
TEST(BundleSplitProperties, RandomBundles) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    test::RandomBundleOptions o;
    o.white_space = seed % 3 == 0;
    check_properties(test::random_bundle(seed, o), "seed " + std::to_string(seed));
  }
  for (std::uint64_t seed = 100; seed < 106; ++seed) {
    test::RandomBundleOptions o;
    o.dense = true;
    o.white_space = seed % 2 == 0;
    check_properties(test::random_bundle(seed, o), "dense seed " + std::to_string(seed));
  }
  for (std::uint64_t seed = 200; seed < 204; ++seed) {
    test::RandomBundleOptions o;
    o.instance_split = true;
    auto bundle = test::random_bundle(seed, o);
    check_properties(bundle, "instance seed " + std::to_string(seed));
  }
}

TEST(BundleSplitProperties, GeneratedShapes) {
  for (auto shape : {test::BundleShape::flat, test::BundleShape::value_dense, test::BundleShape::instance_heavy,
                     test::BundleShape::semantic_heavy}) {
    auto bundle = test::make_bundle(shape, 4 << 20);
    EXPECT_LE(bundle.size(), 4u << 20);
    // At least 2 MiB, so the generator cannot pass with a bundle far below the size asked for.
    EXPECT_GT(bundle.size(), 4u << 19);
    auto chunks = split_mesh_bundle(bundle);
    std::uint64_t total = 0;
    for (auto& c : chunks) total += c.size();
    // A loose lower bound: the chunks may drop blanks or unplaced objects, but losing more than a
    // tenth of the text points to lost content.
    EXPECT_GE(total, bundle.size() * 9 / 10) << test::bundle_shape_name(shape);
  }
  // Heavy enough to spread its instances over chunks of their own.
  auto chunks = split_mesh_bundle(test::make_bundle(test::BundleShape::instance_heavy, 16 << 20));
  ASSERT_GE(chunks.size(), 2u);
  // The chunks of spread instances come first and hold no records; the records follow in chunks
  // without instances.
  EXPECT_TRUE(json::parse(chunks.front()).at("meshes").as_array().empty());
  EXPECT_TRUE(json::parse(chunks.back()).at("instances").as_array().empty());
}

}  // namespace
}  // namespace vq
