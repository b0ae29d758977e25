#include <fmt/format.h>
#include <gtest/gtest.h>

#include "transfer/semantic_evidence.hpp"

namespace vq {
namespace {

using transfer::parse_semantic_evidence;

// The eight corners of the box [0, s]^3 as {x, y, z} objects.
std::string cube(double s = 1, int points = 8) {
  std::string out = "[";
  for (int i = 0; i < points; ++i)
    out += fmt::format(R"({}{{"x":{},"y":{},"z":{}}})", i ? "," : "", (i & 1) * s, ((i >> 1) & 1) * s,
                       ((i >> 2) & 1) * s);
  return out + "]";
}
const std::string kUnitBox = R"({"minX":0.0,"minY":0.0,"minZ":0.0,"maxX":1.0,"maxY":1.0,"maxZ":1.0})";

std::string matrix(double tx, std::string last = "1") {
  return fmt::format("[1,0,0,{},0,1,0,0,0,0,1,0,0,0,0,{}]", tx, last);
}

// `levels` definitions nested below "d0"; only the deepest holds geometry.
std::string chain(int levels) {
  std::string defs;
  for (int i = 0; i <= levels; ++i) {
    if (i) defs += ",";
    if (i < levels)
      defs += fmt::format(R"("d{}":{{"nestedInstances":[{{"definitionId":"d{}","transform":{}}}]}})", i, i + 1,
                          matrix(0));
    else
      defs += fmt::format(R"("d{}":{{"meshes":[{{"vertices":{}}}]}})", i, cube());
  }
  return R"({"definitions":{)" + defs + R"(},"instances":[{"definitionId":"d0","transform":)" + matrix(0) + "}]}";
}

std::string many(const char* collection, int n) {
  std::string out = fmt::format(R"("{}":[)", collection);
  for (int i = 0; i < n; ++i) out += i ? ",{}" : "{}";
  return out + "]";
}

TEST(SemanticEvidence, BundleCases) {
  struct Case {
    std::string name;
    std::string bundle;
    std::string expected;
  } cases[] = {
      {"empty", "{}", "{}"},
      {"source and units", R"({"units":"m","source":{"platform":7},"x":1})", R"({"source":{"platform":null}})"},
      {"units in capitals", R"({"units":"MM","source":{}})", R"({"source":{"platform":null}})"},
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

TEST(SemanticEvidence, BudgetsAndTexts) {
  auto exactly = parse_semantic_evidence("{" + many("meshes", 50'000) + "," + many("curves", 3) + "}");
  EXPECT_EQ(exactly.at("meshes").as_array().size(), 50'000u);
  EXPECT_FALSE(exactly.contains("curves"));
  EXPECT_EQ(exactly.at("semanticEvidenceTruncated"), true);
  EXPECT_TRUE(json::write(exactly).ends_with(R"({}],"semanticEvidenceTruncated":true})"));

  auto shared = parse_semantic_evidence("{" + many("curves", 30'000) + "," + many("meshes", 30'000) + "," +
                                        many("texts", 1) + "}");
  EXPECT_EQ(shared.at("meshes").as_array().size(), 30'000u);
  EXPECT_EQ(shared.at("curves").as_array().size(), 20'000u);
  EXPECT_FALSE(shared.contains("texts"));
  EXPECT_EQ(shared.at("semanticEvidenceTruncated"), true);

  auto under = parse_semantic_evidence("{" + many("meshes", 49'999) + "}");
  EXPECT_FALSE(under.contains("semanticEvidenceTruncated"));

  // 2,048 code points kept (two bytes each), the 2,049th cut; 128 ids kept.
  std::string ids;
  for (int i = 0; i < 200; ++i) ids += fmt::format(R"({}"s{}")", i ? "," : "", i);
  std::string long_name;
  for (int i = 0; i < 2049; ++i) long_name += "é";
  auto texts = parse_semantic_evidence(R"({"meshes":[{"name":")" + long_name + R"(","sourceObjectIds":[)" + ids +
                                       R"(]}],"semanticEvidence":[{"concept":"c","sourceObjectIds":[)" + ids + "]}]}");
  auto& mesh = texts.at("meshes").as_array()[0].as_object();
  EXPECT_EQ(mesh.at("name").as_string().size(), 4096u);
  EXPECT_EQ(mesh.at("sourceObjectIds").as_array().size(), 128u);
  EXPECT_EQ(mesh.at("sourceObjectIds").as_array()[127], "s127");
  EXPECT_EQ(texts.at("semanticEvidence").as_array()[0].at("sourceObjectIds").as_array().size(), 128u);

  // 250,000 points make a box; one more does not.
  auto points = [](int n) {
    std::string v = "[0,0,0";
    for (int i = 1; i < n; ++i) v += ",1,1,1";
    return R"({"meshes":[{"vertices":)" + v + "]}]}";
  };
  EXPECT_TRUE(parse_semantic_evidence(points(250'000)).at("meshes").as_array()[0].as_object().contains("geometryBoundsMm"));
  EXPECT_FALSE(parse_semantic_evidence(points(250'001)).at("meshes").as_array()[0].as_object().contains("geometryBoundsMm"));
}

TEST(SemanticEvidence, OnlyUnreadableBundlesFail) {
  for (std::string bad : {"", "{", R"({"a":1} x)", "nul", R"({"a":[1,]})"}) {
    try {
      parse_semantic_evidence(bad);
      ADD_FAILURE() << bad;
    } catch (const transfer::SemanticEvidenceError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("시맨틱 증거 번들 파싱 실패: ", 0), 0u) << bad;
    }
  }
  for (std::string root : {"[]", "3", "\"x\"", "null"}) {
    try {
      parse_semantic_evidence(root);
      ADD_FAILURE() << root;
    } catch (const transfer::SemanticEvidenceError& e) {
      EXPECT_STREQ(e.what(), "시맨틱 증거 번들 루트가 객체가 아닙니다");
    }
  }
}

}  // namespace
}  // namespace vq
