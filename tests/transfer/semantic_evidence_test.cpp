/*
 * Feeds bundle texts to parse_semantic_evidence and checks the reduced evidence it returns, mostly
 * as written JSON. The helpers put together pieces of bundle text: points, transforms, chains of
 * definitions and long collections. An entity gets a box from its own vertices, while an instance
 * gets one by following its definition through nested instances and placing the points found
 * there. Content that cannot be used is dropped without an error, and only a text that is not a
 * JSON object makes the parser throw. The tests share no state, so their order does not matter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/semantic_evidence.hpp"

namespace vq {
namespace {

using transfer::parse_semantic_evidence;

// The eight corners of the box [0, s]^3 as {x, y, z} objects.
std::string cube(double s = 1, int points = 8) {
  std::string out = "[";
  // The bits of i pick the corner: bit 0 is x, bit 1 is y, bit 2 is z, so i = 5 gives (s, 0, s).
  // With 7 points only (s, s, s) is missing; the rest still span the full box, so the count alone
  // is what fails.
  for (int i = 0; i < points; ++i)
    out += fmt::format(R"({}{{"x":{},"y":{},"z":{}}})", i ? "," : "", (i & 1) * s, ((i >> 1) & 1) * s,
                       ((i >> 2) & 1) * s);
  return out + "]";
}
// The bounds are written as doubles, hence 0.0 and 1.0 even where the bundle had whole numbers.
const std::string kUnitBox = R"({"minX":0.0,"minY":0.0,"minZ":0.0,"maxX":1.0,"maxY":1.0,"maxZ":1.0})";

// Sixteen numbers row by row, with the move along x in the fourth place. The last number is passed
// as text so that a case can spell its digits exactly, as in 1.0000000005.
std::string matrix(double tx, std::string last = "1") {
  return fmt::format("[1,0,0,{},0,1,0,0,0,0,1,0,0,0,0,{}]", tx, last);
}

// `levels` definitions nested below "d0"; only the deepest holds geometry.
// One instance of "d0", or of each definition in `roots`.
std::string chain(int levels, std::vector<std::string> roots = {"d0"}) {
  std::string defs;
  // Runs up to and including levels, so chain(32) writes 33 definitions, d0 to d32, with the cube
  // in d32. Each link uses the identity, so the box stays the unit box at whatever depth.
  for (int i = 0; i <= levels; ++i) {
    if (i) defs += ",";
    if (i < levels)
      defs += fmt::format(R"("d{}":{{"nestedInstances":[{{"definitionId":"d{}","transform":{}}}]}})", i, i + 1,
                          matrix(0));
    else
      defs += fmt::format(R"("d{}":{{"meshes":[{{"vertices":{}}}]}})", i, cube());
  }
  std::string instances;
  for (auto& r : roots)
    instances += fmt::format(R"({}{{"definitionId":"{}","transform":{}}})", instances.empty() ? "" : ",", r, matrix(0));
  return R"({"definitions":{)" + defs + R"(},"instances":[)" + instances + "]}";
}

// Gives one member without the braces around it, so calls can be joined with commas:
// many("meshes", 2) is "meshes":[{},{}]. The braces in the loop are plain JSON, as they do not
// pass through fmt.
std::string many(const char* collection, int n) {
  std::string out = fmt::format(R"("{}":[)", collection);
  for (int i = 0; i < n; ++i) out += i ? ",{}" : "{}";
  return out + "]";
}

// Each case compares the complete output text, so a member too many or in another place fails as
// well. Units survive only as exactly "mm" after escapes are decoded: "MM" and "mm" followed by a
// NUL are dropped. The last case fixes the output order, which does not follow the input.
TEST(SemanticEvidence, BundleCases) {
  // An entity's box needs at least eight points, whole triples of real numbers, no coordinate
  // beyond 1e12 and some extent along each axis. If one of these fails, only the box is left out;
  // the entity keeps its place as {}.
  struct Case {
    std::string name;
    // For instances the transform must have 16 numbers and a last row within 1e-9 of 0,0,0,1:
    // 1.0000000005 passes and 1.000000002 does not. A missing definition, a cycle, a 33rd level or
    // one bad coordinate in a nested definition costs the instance its box, whereas two siblings
    // sharing a definition are no cycle.
    std::string bundle;
    // Control characters are removed from most texts, so "a\tb\nc" becomes "abc", and a text with
    // nothing left is dropped. The platform is copied with its control character. A concept needs
    // a name and an id list, though the list may be empty.
    std::string expected;
  } cases[] = {
      {"empty", "{}", "{}"},
      {"source and units", R"({"units":"m","source":{"platform":7},"x":1})", R"({"source":{"platform":null}})"},
      {"units in capitals", R"({"units":"MM","source":{}})", R"({"source":{"platform":null}})"},
      {"units mm written with escapes", R"({"units":"\u006d\u006D"})", R"({"units":"mm"})"},
      {"units mm and more", R"({"units":"mm\u0000"})", "{}"},
      {"units not a text", R"({"units":["mm"]})", "{}"},
      {"platform copied, units mm", R"({"source":{"platform":"re\u0001vit"},"units":"mm"})",
       R"({"source":{"platform":"re\u0001vit"},"units":"mm"})"},
      {"source elements",
       R"({"metadata":{"sourceElements":[1,"x",{"elementId":12,"category":-3.5,"uniqueId":true,"familyName":"a\tb\nc",)"
       R"("typeName":"\u0001\u0002","className":null},{}]}})",
       R"({"metadata":{"sourceElements":[{"elementId":12,"category":-3.5,"className":null,"familyName":"abc"},{}]}})"},
      {"source elements not an array", R"({"metadata":{"sourceElements":{}}})", "{}"},
      {"concepts",
       R"({"semanticEvidence":[{"concept":"","sourceObjectIds":["a"]},{"concept":"wall","sourceObjectIds":["a",3,"\u0007","b"]},)"
       R"({"concept":"door"},{"concept":"slab","sourceObjectIds":[]},7]})",
       R"({"semanticEvidence":[{"concept":"wall","sourceObjectIds":["a","b"]},{"concept":"slab","sourceObjectIds":[]}]})"},
      {"entity members",
       R"({"meshes":[{"id":5,"layerName":"L","category":"","name":"n","sourceObjectIds":["s"],)"
       R"("metadata":{"entityType":"Wall","other":1}},{"metadata":{"entityType":3}},"x"]})",
       R"({"meshes":[{"layerName":"L","name":"n","sourceObjectIds":["s"],"metadata":{"entityType":"Wall"}},{}]})"},
      {"box of eight corners", R"({"meshes":[{"vertices":)" + cube() + "}]}",
       R"({"meshes":[{"geometryBoundsMm":)" + kUnitBox + "}]}"},
      {"seven points", R"({"meshes":[{"vertices":)" + cube(1, 7) + "}]}", R"({"meshes":[{}]})"},
      {"flat on a plane", R"({"curves":[{"vertices":[0,0,0,1,0,0,0,1,0,1,1,0,0,0,0,1,0,0,0,1,0,1,1,0]}]})",
       R"({"curves":[{}]})"},
      {"flat list of 24", R"({"points":[{"vertices":[0,0,0,1,0,0,0,1,0,1,1,0,0,0,1,1,0,1,0,1,1,1,1,1]}]})",
       R"({"points":[{"geometryBoundsMm":)" + kUnitBox + "}]}"},
      {"flat list of 10", R"({"points":[{"vertices":[0,0,0,1,1,1,2,2,2,3]}]})", R"({"points":[{}]})"},
      {"a string among the numbers", R"({"points":[{"vertices":[0,0,0,1,0,0,0,1,0,1,1,0,0,0,1,1,0,1,0,1,1,1,1,"1"]}]})",
       R"({"points":[{}]})"},
      {"coordinate beyond 1e12", R"({"meshes":[{"vertices":[0,0,0,1,0,0,0,1,0,1,1,0,0,0,1,1,0,1,0,1,1,1,1,2e12]}]})",
       R"({"meshes":[{}]})"},
      {"instance moved by its transform",
       R"({"definitions":{"a":{"meshes":[{"vertices":)" + cube() + R"(}]}},"instances":[{"definitionId":"a","transform":)" +
           matrix(10) + "}]}",
       R"({"instances":[{"geometryBoundsMm":{"minX":10.0,"minY":0.0,"minZ":0.0,"maxX":11.0,"maxY":1.0,"maxZ":1.0}}]})"},
      {"last row within 1e-9",
       R"({"definitions":{"a":{"meshes":[{"vertices":)" + cube() + R"(}]}},"instances":[{"definitionId":"a","transform":)" +
           matrix(0, "1.0000000005") + "}]}",
       R"({"instances":[{"geometryBoundsMm":)" + kUnitBox + "}]}"},
      {"last row beyond 1e-9",
       R"({"definitions":{"a":{"meshes":[{"vertices":)" + cube() + R"(}]}},"instances":[{"definitionId":"a","transform":)" +
           matrix(0, "1.000000002") + "}]}",
       R"({"instances":[{}]})"},
      {"transform of 12 numbers",
       R"({"definitions":{"a":{"meshes":[{"vertices":)" + cube() +
           R"(}]}},"instances":[{"definitionId":"a","transform":[1,0,0,0,0,1,0,0,0,0,1,0]}]})",
       R"({"instances":[{}]})"},
      {"no definitions", R"({"instances":[{"definitionId":"a","transform":)" + matrix(0) + "}]}",
       R"({"instances":[{}]})"},
      {"a definition holding itself",
       R"({"definitions":{"a":{"meshes":[{"vertices":)" + cube() +
           R"(}],"nestedInstances":[{"definitionId":"a","transform":)" + matrix(0) +
           R"(}]}},"instances":[{"definitionId":"a","transform":)" + matrix(0) + "}]}",
       R"({"instances":[{}]})"},
      {"siblings share a definition",
       R"({"definitions":{"p":{"nestedInstances":[{"definitionId":"a","transform":)" + matrix(0) +
           R"(},{"definitionId":"a","transform":)" + matrix(5) + R"(}]},"a":{"meshes":[{"vertices":)" + cube() +
           R"(}]}},"instances":[{"definitionId":"p","transform":)" + matrix(0) +
           R"(},{"definitionId":"a","transform":)" + matrix(0) + "}]}",
       R"({"instances":[{"geometryBoundsMm":{"minX":0.0,"minY":0.0,"minZ":0.0,"maxX":6.0,"maxY":1.0,"maxZ":1.0}},)"
       R"({"geometryBoundsMm":)" + kUnitBox + "}]}"},
      {"32 levels below", chain(32), R"({"instances":[{"geometryBoundsMm":)" + kUnitBox + "}]}"},
      {"33 levels below", chain(33), R"({"instances":[{}]})"},
      {"2e12 in a shared definition",
       R"({"definitions":{"s":{"meshes":[{"vertices":[{"x":0,"y":0,"z":2e12}]}]},"a":{"meshes":[{"vertices":)" + cube() +
           R"(}],"nestedInstances":[{"definitionId":"s","transform":)" + matrix(0) +
           R"(}]}},"instances":[{"definitionId":"a","transform":)" + matrix(0) + R"(},{"definitionId":"s","transform":)" +
           matrix(0) + "}]}",
       R"({"instances":[{},{}]})"},
      {"the later of two definitions members counts",
       R"({"definitions":{"a":{"meshes":[{"vertices":)" + cube() +
           R"(}]}},"instances":[{"definitionId":"a","transform":)" + matrix(0) + R"(}],"definitions":[]})",
       R"({"instances":[{}]})"},
      {"member order of the output",
       R"({"texts":[],"units":"mm","meshes":[],"semanticEvidence":[],"metadata":{"sourceElements":[]},"source":{}})",
       R"({"source":{"platform":null},"units":"mm","metadata":{"sourceElements":[]},"semanticEvidence":[],"meshes":[],"texts":[]})"},
  };
  for (auto& c : cases) EXPECT_EQ(json::write(parse_semantic_evidence(c.bundle)), c.expected) << c.name;
}

// Each definition is read once and its points placed per instance: the box
// must stay that of the placed points, whatever the placement and however
// the definitions are shared, ordered or broken.
TEST(SemanticEvidence, DefinitionsPlacedPerInstance) {
  // An octahedron: its placed points span less than its placed box.
  const std::string octahedron = R"({"meshes":[{"vertices":[1,0,0,-1,0,0,0,1,0,0,-1,0,0,0,1,0,0,-1,0,0,0,0,0,0]}]})";
  // [0, 2] x [0, 1] x [0, 1]: axes that can be told apart.
  const std::string brick = R"({"meshes":[{"vertices":[0,0,0,2,0,0,0,1,0,2,1,0,0,0,1,2,0,1,0,1,1,2,1,1]}]})";
  // Its box is the unit box, which makes it the control in cases where a neighbouring instance
  // must fail.
  const std::string unit = R"({"meshes":[{"vertices":)" + cube() + "}]}";
  // Takes doubles and writes them with the same serializer as the evidence, so the two texts can
  // be compared directly.
  auto box = [](double x0, double y0, double z0, double x1, double y1, double z1) {
    return json::write(json::object{
        {"minX", x0}, {"minY", y0}, {"minZ", z0}, {"maxX", x1}, {"maxY", y1}, {"maxZ", z1}});
  };
  auto instance = [](std::string_view id, std::string_view transform) {
    return fmt::format(R"({{"definitionId":"{}","transform":{}}})", id, transform);
  };
  // A definition with no mesh of its own, so the points can only come through the nested instance.
  auto placing = [&](std::string_view id, std::string_view transform) {
    return R"({"nestedInstances":[)" + instance(id, transform) + "]}";
  };
  // 1,000 distinct points; `n` placements of them.
  std::string thousand = "[";
  // x alone makes each point distinct. It runs from 0 to 999, y from 0 to 6 and z from 0 to 10.
  for (int i = 0; i < 1000; ++i) thousand += fmt::format("{}{},{},{}", i ? "," : "", i, i % 7, i % 11);
  thousand += "]";
  // Placement i moves the points by i along x. With 250 placements x ends at 999 + 249 = 1248 and
  // 250 x 1,000 points are placed; one more placement goes over the limit of 250,000.
  auto placed_times = [&](int n) {
    std::string nested;
    for (int i = 0; i < n; ++i) nested += (i ? "," : "") + instance("leaf", matrix(i));
    return R"({"definitions":{"leaf":{"meshes":[{"vertices":)" + thousand + R"(}]},"p":{"nestedInstances":[)" + nested +
           R"(]}},"instances":[)" + instance("p", matrix(0)) + "]}";
  };
  // A turn with a scale and a move: rows read two axes.
  const std::string turn45 = "[1,-1,0,10,1,1,0,10,0,0,1,10,0,0,0,1]";
  // turn45 maps x to x - y + 10. The octahedron's points then reach from 9 to 11, while the turned
  // corners of its box would reach from 8 to 12, so boxes must not be turned in place of points.
  // The brick has x - y from -1 to 2 and x + y from 0 to 3, giving 9 to 12 and 10 to 13.
  struct Case {
    std::string name;
    // Nested transforms apply from the inside out: a move by 10 and then a doubling gives 20 to
    // 22, whereas the reverse order would give 10 to 12. In the 1e12 case the bound itself is
    // still allowed, and moving the same definition by 1 goes beyond it.
    std::string bundle;
    // Failure belongs to the placement, not to the bundle: in the chain of 33 levels d0 is too
    // deep, yet d1, one level nearer to the cube, must still get its box.
    std::vector<std::string> boxes;  // per instance; "" for none
  } cases[] = {
      {"turned: the box of the placed points",
       R"({"definitions":{"o":)" + octahedron + R"(},"instances":[)" + instance("o", turn45) + "]}",
       {box(9, 9, 9, 11, 11, 11)}},
      {"turned: every point counts",
       R"({"definitions":{"b":)" + brick + R"(},"instances":[)" + instance("b", turn45) + "]}",
       {box(9, 10, 10, 12, 13, 11)}},
      {"turned inside a definition",
       R"({"definitions":{"p":)" + placing("o", turn45) + R"(,"o":)" + octahedron + R"(},"instances":[)" +
           instance("p", matrix(10)) + "]}",
       {box(19, 9, 9, 21, 11, 11)}},
      {"mirrored and scaled",
       R"({"definitions":{"b":)" + brick + R"(},"instances":[)" + instance("b", "[-2,0,0,10,0,1,0,0,0,0,3,0,0,0,0,1]") +
           "]}",
       {box(6, 0, 0, 10, 1, 3)}},
      {"a quarter turn swaps the axes",
       R"({"definitions":{"b":)" + brick + R"(},"instances":[)" + instance("b", "[0,-1,0,5,1,0,0,1,0,0,1,1,0,0,0,1]") +
           "]}",
       {box(4, 1, 1, 5, 3, 2)}},
      {"the instance's transform applies after the nested one",
       R"({"definitions":{"p":)" + placing("a", matrix(10)) + R"(,"a":)" + unit + R"(},"instances":[)" +
           instance("p", "[2,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]") + "]}",
       {box(20, 0, 0, 22, 1, 1)}},
      {"one definition placed beyond the bound by one instance only",
       R"({"definitions":{"big":)" + placing("a", "[1e12,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]") + R"(,"a":)" + unit +
           R"(},"instances":[)" + instance("big", matrix(1)) + "," + instance("big", matrix(0)) + "," +
           instance("a", matrix(0)) + "]}",
       {"", box(0, 0, 0, 1e12, 1, 1), box(0, 0, 0, 1, 1, 1)}},
      {"definitions after the instances, a nested one defined after its user",
       R"({"instances":[)" + instance("p", matrix(0)) + R"(],"definitions":{"p":)" + placing("a", matrix(3)) +
           R"(,"a":)" + unit + "}}",
       {box(3, 0, 0, 4, 1, 1)}},
      {"a nested definition that is missing",
       R"({"definitions":{"p":)" + placing("gone", matrix(0)) + R"(,"a":)" + unit + R"(},"instances":[)" +
           instance("p", matrix(0)) + "," + instance("a", matrix(0)) + "]}",
       {"", box(0, 0, 0, 1, 1, 1)}},
      {"a cycle below the placed definition",
       R"({"definitions":{"p":)" + placing("a", matrix(0)) + R"(,"a":{"meshes":[{"vertices":)" + cube() +
           R"(}],"nestedInstances":[)" + instance("b", matrix(0)) + R"(]},"b":)" + placing("a", matrix(0)) +
           R"(,"c":)" + unit + R"(},"instances":[)" + instance("p", matrix(0)) + "," + instance("b", matrix(0)) + "," +
           instance("c", matrix(0)) + "]}",
       {"", "", box(0, 0, 0, 1, 1, 1)}},
      {"33 levels below one instance, 32 below the next", chain(33, {"d0", "d1"}), {"", box(0, 0, 0, 1, 1, 1)}},
      {"250,000 points over 250 placements", placed_times(250), {box(0, 0, 0, 1248, 6, 10)}},
      {"250,000 points and one more placement", placed_times(251), {""}},
  };
  for (auto& c : cases) {
    auto evidence = parse_semantic_evidence(c.bundle);
    auto& instances = evidence.at("instances").as_array();
    // An instance without a box still takes its place in the array. The sizes have to agree before
    // the loop, which indexes one list by the length of the other.
    ASSERT_EQ(instances.size(), c.boxes.size()) << c.name;
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
      // if_contains gives a null pointer for an absent member, and that becomes the "" used in the
      // table.
      auto* b = instances[i].as_object().if_contains("geometryBoundsMm");
      EXPECT_EQ(b ? json::write(*b) : "", c.boxes[i]) << c.name << " #" << i;
    }
  }
}

// Going over a limit does not fail the parse. Too many entities are cut and flagged, long texts
// and id lists are shortened, and too many points cost the box.
TEST(SemanticEvidence, BudgetsAndTexts) {
  // The budget of 50,000 entities is shared by the collections. The meshes use it up, so curves is
  // missing altogether instead of being an empty array.
  auto exactly = parse_semantic_evidence("{" + many("meshes", 50'000) + "," + many("curves", 3) + "}");
  EXPECT_EQ(exactly.at("meshes").as_array().size(), 50'000u);
  EXPECT_FALSE(exactly.contains("curves"));
  EXPECT_EQ(exactly.at("semanticEvidenceTruncated"), true);
  // The flag comes last, after the collections, whatever was cut.
  EXPECT_TRUE(json::write(exactly).ends_with(R"({}],"semanticEvidenceTruncated":true})"));

  // Curves come first in the text, yet the meshes are served first: 30,000 meshes leave 20,000
  // places for the curves and none for the single text.
  auto shared = parse_semantic_evidence("{" + many("curves", 30'000) + "," + many("meshes", 30'000) + "," +
                                        many("texts", 1) + "}");
  EXPECT_EQ(shared.at("meshes").as_array().size(), 30'000u);
  EXPECT_EQ(shared.at("curves").as_array().size(), 20'000u);
  EXPECT_FALSE(shared.contains("texts"));
  EXPECT_EQ(shared.at("semanticEvidenceTruncated"), true);

  // Guards against a flag that is set without anything having been cut.
  auto under = parse_semantic_evidence("{" + many("meshes", 49'999) + "}");
  EXPECT_FALSE(under.contains("semanticEvidenceTruncated"));

  // 2,048 code points kept (two bytes each), the 2,049th cut; 128 ids kept.
  std::string ids;
  // Ids run from s0 to s199, so finding s127 at index 127 shows that the first 128 are kept in
  // order.
  for (int i = 0; i < 200; ++i) ids += fmt::format(R"({}"s{}")", i ? "," : "", i);
  std::string long_name;
  // Each é takes two bytes in UTF-8: 4,098 bytes go in and 2,048 x 2 = 4,096 come out. A limit
  // counted in bytes would give another size.
  for (int i = 0; i < 2049; ++i) long_name += "é";
  auto texts = parse_semantic_evidence(R"({"meshes":[{"name":")" + long_name + R"(","sourceObjectIds":[)" + ids +
                                       R"(]}],"semanticEvidence":[{"concept":"c","sourceObjectIds":[)" + ids + "]}]}");
  auto& mesh = texts.at("meshes").as_array()[0].as_object();
  EXPECT_EQ(mesh.at("name").as_string().size(), 4096u);
  EXPECT_EQ(mesh.at("sourceObjectIds").as_array().size(), 128u);
  EXPECT_EQ(mesh.at("sourceObjectIds").as_array()[127], "s127");
  // The limit of 128 ids holds for concepts as well as for entities.
  EXPECT_EQ(texts.at("semanticEvidence").as_array()[0].at("sourceObjectIds").as_array().size(), 128u);

  // 250,000 points make a box; one more does not.
  auto points = [](int n) {
    // One point at the origin and n - 1 copies of (1,1,1). Repeated points count towards both the
    // minimum and the limit, and these two positions already give extent along each axis.
    std::string v = "[0,0,0";
    for (int i = 1; i < n; ++i) v += ",1,1,1";
    return R"({"meshes":[{"vertices":)" + v + "]}]}";
  };
  EXPECT_TRUE(parse_semantic_evidence(points(250'000)).at("meshes").as_array()[0].as_object().contains("geometryBoundsMm"));
  // Past the limit the box is dropped, not worked out from the first 250,000 points; the mesh
  // itself stays in the array.
  EXPECT_FALSE(parse_semantic_evidence(points(250'001)).at("meshes").as_array()[0].as_object().contains("geometryBoundsMm"));
}

// Covers the two errors the parser reports: text that is not valid JSON, and valid JSON whose root
// is no object.
TEST(SemanticEvidence, OnlyUnreadableBundlesFail) {
  // Text after a complete value and a comma before a closing bracket are refused too, so the
  // parser has to be strict and read to the end.
  for (std::string bad : {"", "{", R"({"a":1} x)", "nul", R"({"a":[1,]})"}) {
    try {
      parse_semantic_evidence(bad);
      // Reached only if nothing was thrown. It does not end the test, so the remaining texts are
      // still tried.
      ADD_FAILURE() << bad;
    } catch (const transfer::SemanticEvidenceError& e) {
      // Only the start is fixed, since the detail after it depends on the parse error.
      EXPECT_EQ(std::string(e.what()).rfind("시맨틱 증거 번들 파싱 실패: ", 0), 0u) << bad;
    }
  }
  for (std::string root : {"[]", "3", "\"x\"", "null"}) {
    try {
      parse_semantic_evidence(root);
      ADD_FAILURE() << root;
    } catch (const transfer::SemanticEvidenceError& e) {
      // This message has no variable part, so it is compared whole, and it is the same for an
      // array, a number, a string and null.
      EXPECT_STREQ(e.what(), "시맨틱 증거 번들 루트가 객체가 아닙니다");
    }
  }
}

}  // namespace
}  // namespace vq
