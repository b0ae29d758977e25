/*
 * Tests the binary envelope that build_viewer_curves_envelope makes from a JSON bundle, plain or
 * gzipped. Most tests write a bundle as text and hand it to build, which reads the resulting bytes
 * back with a separate reader, so the layout is checked along with the curves or header under
 * test. Bundles that should fail go through error_of, which turns the exception into its text. The
 * limit tests assemble large bundles with string helpers, so that a small addition turns success
 * into a fixed error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/gzip.hpp"
#include "transfer/viewer_curves.hpp"
#include "util/gzip.hpp"
#include "util/json.hpp"

namespace vq {
namespace {

using transfer::build_viewer_curves_envelope;

// The envelope read back by a reader of its own: magic, counts, zero
// padding, contiguous first vertices and the floats.
struct Envelope {
  // One 16-byte table record plus the vertices it refers to. first and count are in vertices, not
  // in floats or bytes; points is filled from the vertex block that all curves share.
  struct Curve {
    std::uint32_t first, count, colour, closed;
    std::vector<std::array<float, 3>> points;
  };
  std::string header;
  std::vector<Curve> curves;
  std::uint32_t floats = 0;
};

// Reads four bytes with the lowest first: 01 02 00 00 gives 1 + 2 * 256 = 513. The cast keeps
// bytes from 0x80 up from turning negative where char is signed, and at throws if the envelope
// ends too soon.
std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(b.at(at + i));
  return v;
}

// The fixed part takes 20 bytes; the JSON, the padding, the curve table and the vertices follow in
// that order. Mismatches are recorded as non-fatal failures, so reading goes on and the caller
// still gets an Envelope.
Envelope read_envelope(const std::string& b) {
  Envelope e;
  EXPECT_EQ(b.substr(0, 4), "VVC1");
  const std::uint32_t curves = u32(b, 4), floats = u32(b, 8), json_len = u32(b, 12);
  EXPECT_EQ(u32(b, 16), 0u);
  e.floats = floats;
  e.header = b.substr(20, json_len);
  std::size_t t = 20 + json_len;
  // Padding brings the table to a multiple of 4: a header of 14 bytes ends at 34, so two zero
  // bytes follow and the table starts at 36.
  for (; t % 4; ++t) EXPECT_EQ(b.at(t), '\0') << "padding";
  EXPECT_EQ(b.size(), t + 16ull * curves + 4ull * floats);
  const std::size_t vt = t + 16ull * curves;
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < curves; ++i) {
    Envelope::Curve c{u32(b, t + 16 * i), u32(b, t + 16 * i + 4), u32(b, t + 16 * i + 8), u32(b, t + 16 * i + 12), {}};
    // next is the sum of the counts so far. Curves must lie back to back in the vertex block, with
    // no gap and no sharing between them.
    EXPECT_EQ(c.first, next) << "curve " << i;
    EXPECT_LE(c.closed, 1u);
    for (std::uint32_t k = 0; k < c.count; ++k) {
      std::array<float, 3> p{};
      // A vertex is three floats, 12 bytes, so vertex 5 starts 60 bytes after vt. Copying the
      // bytes avoids relying on the string's data being aligned for floats.
      std::memcpy(p.data(), b.data() + vt + 12ull * (c.first + k), 12);
      c.points.push_back(p);
    }
    next += c.count;
    e.curves.push_back(std::move(c));
  }
  EXPECT_EQ(3 * next, floats);
  return e;
}

Envelope build(const std::string& bundle) { return read_envelope(build_viewer_curves_envelope(bundle)); }

// Returns the exception's text, or "" when the build succeeds, so a test can compare success and
// failure in the same way.
std::string error_of(const std::string& bundle) {
  try {
    build_viewer_curves_envelope(bundle);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::vector<std::uint32_t> counts(const Envelope& e) {
  std::vector<std::uint32_t> out;
  for (auto& c : e.curves) out.push_back(c.count);
  return out;
}

// Builds the JSON text of a list with n equal instances: n = 2 and def = "A" give
// [{"definitionId":"A"},{"definitionId":"A"}]. The text ends in "]", which PlacementLimit relies
// on when it extends a list.
std::string instances(std::size_t n, const std::string& def) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",{\"definitionId\":\"" : "{\"definitionId\":\"") + def + "\"}";
  return s + "]";
}

TEST(ViewerEnvelope, HeaderCarriesTheBundleWithCurveListsEmptied) {
  const std::string plain = R"({ "version" : 2, "meshes": [ {"id": "m", "v": [1, 2]} ], "name": "도면 \"A\""})";
  auto e = build(plain);
  EXPECT_TRUE(e.curves.empty());
  EXPECT_EQ(e.floats, 0u);
  EXPECT_EQ(json::parse(e.header), json::parse(plain));
  // Comparing parsed values would miss a change of spacing, so this looks for the original text of
  // the list, blanks included.
  EXPECT_NE(e.header.find(R"([ {"id": "m", "v": [1, 2]} ])"), std::string::npos) << "values kept as written";

  // Of repeated members the last value wins, at the top (version 3) and inside a definition (name
  // "b"). Both curve lists stay present but empty, and B gains no list of its own.
  auto d = build(R"({"curves":[{"points":[0,0,0,1,0,0]}],"version":1,"version":3,
    "definitions":{"A":{"curves":[{"points":[0,0,0,2,0,0]}],"name":"a","name":"b"},"B":{"x":1}}})");
  EXPECT_EQ(json::parse(d.header),
            json::parse(R"({"curves":[],"version":3,"definitions":{"A":{"curves":[],"name":"b"},"B":{"x":1}}})"));
  // Definitions that cannot be read are written as {}.
  auto bad = build(R"({"definitions":{"A":{"curves":[]},"B":7},"instances":[{"definitionId":"A"}]})");
  EXPECT_EQ(json::parse(bad.header), json::parse(R"({"definitions":{},"instances":[{"definitionId":"A"}]})"));
}

// Expected counts are vertices per curve that was written, so {} means the entry left no record at
// all. A bulge of 1 is a half circle drawn as 60 segments, which puts 59 new points between the
// two ends. A closed curve does not repeat its first point: the square stays at 4, and a bulged
// closing segment adds just its 59 inner points.
TEST(ViewerEnvelope, CurveEntries) {
  struct Case {
    std::string what;
    std::string curves;  // the top-level curves list
    std::vector<std::uint32_t> counts;
  };
  const std::vector<Case> cases = {
      {"seven numbers give two points", R"([{"points":[1,2,3,4,5,6,7]}])", {2}},
      {"a list of number lists is left out", R"([{"points":[[0,0,0],[1,1,1]]}])", {}},
      {"one point is left out", R"([{"points":[1,2,3]}])", {}},
      {"points absent, null, not a list", R"([{},{"points":null},{"points":"0,0,0,1,1,1"}])", {}},
      {"points with a text inside", R"([{"points":[0,0,0,"1",1,1]}])", {}},
      {"array form", R"([[[0,0,0,1,0,0,2,0,0], true]])", {3}},
      {"unknown members ignored", R"([{"points":[0,0,0,1,0,0],"id":"c","id":"d"}])", {2}},
      {"bulge 1e-10 leaves the points", R"([{"points":[0,0,0,1,0,0,1,1,0],"bulges":[1e-10,1e-10]}])", {3}},
      {"bulge 0.01 adds one point", R"([{"points":[0,0,0,1,0,0],"bulges":[0.01]}])", {3}},
      {"too few bulges leave the points", R"([{"points":[0,0,0,1,0,0,1,1,0],"bulges":[1]}])", {3}},
      {"chord parallel to the normal is straight", R"([{"points":[0,0,0,0,0,1],"bulges":[1]}])", {2}},
      {"closed square with zero bulges", R"([{"points":[0,0,0,1,0,0,1,1,0,0,1,0],"closed":true,"bulges":[0,0,0,0]}])",
       {4}},
      {"closing segment bulged", R"([{"points":[0,0,0,1,0,0,1,1,0],"closed":true,"bulges":[0,0,1]}])", {3 + 59}},
      {"half circle", R"([{"points":[0,0,0,1,0,0,1,1,0,0,1,0],"bulges":[0,1,0]}])", {4 + 59}},
  };
  for (const auto& c : cases) {
    auto e = build(R"({"curves":)" + c.curves + "}");
    EXPECT_EQ(counts(e), c.counts) << c.what;
  }
}

// Coordinates missing from a point object count as 0. Colour parts are clamped to 0..255 and
// rounded, then packed with red highest: 300, -5 and 127.5 become FF, 00 and 80. A curve without
// layerColor gets 0x475569.
TEST(ViewerEnvelope, PointsColoursAndArcs) {
  auto e = build(R"({"curves":[
    {"points":[ {"x":1}, {"y":2} ],"layerColor":{"r":300,"g":-5,"b":127.5}},
    {"points":[0,0,0,1,0,0]},
    {"points":[0,0,0,2,0,0],"bulges":[1],"normal":{"z":-3}},
    {"points":[0,0,0,2,0,0],"bulges":[1],"normal":[0,0,0],"closed":false}]})");
  ASSERT_EQ(e.curves.size(), 4u);
  EXPECT_EQ(e.curves[0].points, (std::vector<std::array<float, 3>>{{1, 0, 0}, {0, 2, 0}}));
  EXPECT_EQ(e.curves[0].colour, 0xFF0080u);
  EXPECT_EQ(e.curves[1].colour, 0x475569u);
  // A half circle of radius 1 about (1, 0, 0): counter-clockwise about -z
  // passes below the chord, about the default +z (a zero normal) above it.
  for (int k : {2, 3}) {
    const auto& pts = e.curves[k].points;
    ASSERT_EQ(pts.size(), 61u);
    // Point 30 of 61 is the middle of the arc: (1, 1) for the normal with z = -3 and (1, -1) for
    // the zero normal. The length 3 of the first normal must not change the radius.
    const auto& mid = pts[30];
    EXPECT_NEAR(mid[0], 1, 1e-6);
    EXPECT_NEAR(mid[1], k == 2 ? 1 : -1, 1e-6) << k;
    for (const auto& p : pts) EXPECT_NEAR(std::hypot(p[0] - 1, p[1]), 1, 1e-6);
  }
}

// Separates what stops the build from what is tolerated. A bad top-level curves list is an error,
// while bad curves inside a definition, or instances and definitions of the wrong type, still
// build. Nesting may be 128 deep: the object plus 127 lists passes, the object plus 128 lists
// fails. Two gzip magic bytes alone are treated as text and fail as UTF-8; with the third byte 08
// the input is taken for gzip.
TEST(ViewerEnvelope, ReadErrors) {
  struct Case {
    std::string bundle;
    std::string error;  // a prefix; "" for a successful build
  };
  const std::vector<Case> cases = {
      {R"({"curves":null})", "curves parse failed: "},
      {R"({"curves":{}})", "curves parse failed: "},
      {R"({"curves":[{"points":[0,0,0,1,1,1],"closed":null}]})", "curves parse failed: "},
      {R"({"curves":[{"points":[0,0,0,1,1,1],"points":[0,0,0,1,1,1]}]})", "curves parse failed: "},
      {R"({"curves":[{"layerColor":{"r":1,"r":2}}]})", "curves parse failed: "},
      {R"({"curves":[{"normal":[1,2,3,4]}]})", "curves parse failed: "},
      {R"({"curves":[[null,false,null,null,null,7]]})", "curves parse failed: "},
      {R"({"definitions":{"A":{"curves":null}},"instances":[{"definitionId":"A"}]})", ""},
      {R"({"instances":7,"definitions":[]})", ""},
      {R"([1,2])", "bundle parse failed: "},
      {R"({"a":1} x)", "bundle parse failed: "},
      {R"({"a":1e400})", "bundle parse failed: "},
      {R"({"a":0E-4888888888888888888888})", "bundle parse failed: "},
      {"", "bundle parse failed: "},
      {std::string(129, '[') + std::string(129, ']'), "bundle parse failed: "},
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", ""},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", "bundle parse failed: "},
      {std::string("\x1f\x8b", 2), "bundle is not UTF-8"},
      {std::string("{\"a\":\"\xff\"}"), "bundle is not UTF-8"},
      {std::string("\x1f\x8b\x08garbage"), "gunzip failed: "},
  };
  for (const auto& c : cases) {
    auto got = error_of(c.bundle);
    if (c.error.empty()) EXPECT_EQ(got, "") << c.bundle.substr(0, 80);
    else EXPECT_TRUE(got.starts_with(c.error)) << c.bundle.substr(0, 80) << " -> " << got;
  }
}

TEST(ViewerEnvelope, InstancesAndDefinitions) {
  // Translations by 10 (A at the top) and 100 (B inside A).
  const std::string t10 = "[1,0,0,10, 0,1,0,0, 0,0,1,0, 0,0,0,1]";
  const std::string t100 = "[1,0,0,100, 0,1,0,0, 0,0,1,0, 0,0,0,1]";
  const std::string t15 = "[1,0,0,100, 0,1,0,0, 0,0,1,0, 0,0,0]";
  // Collects the x of each curve's first vertex, in the order written. The test curves start at
  // different x values, so one list shows both the order and the translation applied.
  auto x_of = [](const Envelope& e) {
    std::vector<float> out;
    for (auto& c : e.curves) out.push_back(c.points[0][0]);
    return out;
  };
  // Emission: top-level curves, then the last top-level instance first, its
  // own curves before its nested ones.
  auto e = build(R"({"curves":[{"points":[0,0,0,1,0,0]}],
    "definitions":{"A":{"curves":[{"points":[1,0,0,2,0,0]}],"nestedInstances":[{"definitionId":"B","transform":)" +
                 t100 + R"(}]},
                   "B":{"curves":[{"points":[2,0,0,3,0,0]}],"nestedInstances":[{"definitionId":"A"}]}},
    "instances":[{"definitionId":"B"},{"definitionId":"A","transform":)" +
                 t10 + R"(},{"definitionId":"nope"}]})");
  // A at 10 (1 -> 11), B inside it at 110 (2 -> 112), B's A skipped (chain);
  // then B alone (2), its A (1), A's B skipped.
  EXPECT_EQ(x_of(e), (std::vector<float>{0, 11, 112, 2, 1}));

  // A transform of 15 numbers: identity on top, the parent's when nested.
  auto f = build(R"({"definitions":{"A":{"curves":[{"points":[1,0,0,2,0,0]}],
      "nestedInstances":[{"definitionId":"B","transform":)" + t15 + R"(}]},
      "B":{"curves":[{"points":[2,0,0,3,0,0]}]}},
    "instances":[{"definitionId":"A","transform":)" + t15 + R"(},["A",)" + t10 + "]]}");
  // The last instance comes first, in array form with t10: A at 1 + 10 = 11, then B at 2 + 10 =
  // 12, because its short transform leaves it with A's. The first instance falls back to identity
  // and gives 1 and 2.
  EXPECT_EQ(x_of(f), (std::vector<float>{11, 12, 1, 2}));

  // A placing itself draws once per top-level placement.
  auto g = build(R"({"definitions":{"A":{"curves":[{"points":[1,0,0,2,0,0]}],"nestedInstances":[{"definitionId":"A"}]}},
    "instances":[{"definitionId":"A"},{"definitionId":"A"}]})");
  EXPECT_EQ(g.curves.size(), 2u);

  // An instance list that cannot be read counts as empty.
  auto h = build(R"({"definitions":{"A":{"curves":[{"points":[1,0,0,2,0,0]}]}},
    "instances":[{"definitionId":"A"},{"definitionId":null}]})");
  // The null id spoils the whole list, so the valid instance of A before it draws nothing either.
  EXPECT_EQ(h.curves.size(), 0u);
}

TEST(ViewerEnvelope, MatrixProductAndRounding) {
  // P x C with a rotation and a scale: (1, 0, 0) -> C -> (0, 2, 0) -> P -> (0.1, 2, 0) + 0.1 offsets.
  auto e = build(R"({"definitions":{
      "A":{"nestedInstances":[{"definitionId":"B","transform":[0,-2,0,0, 2,0,0,0, 0,0,2,0, 0,0,0,1]}]},
      "B":{"curves":[{"points":[1,0,0,0.1,0.2,0.3]}]}},
    "instances":[{"definitionId":"A","transform":[1,0,0,0.1, 0,1,0,0, 0,0,1,0, 0,0,0,1]}]})");
  ASSERT_EQ(e.curves.size(), 1u);
  EXPECT_EQ(e.curves[0].points[0], (std::array<float, 3>{0.1f, 2.0f, 0.0f}));
  // Written out in the order of the matrix sum and rounded to float once at the end. The
  // comparison is exact, so another order of additions or earlier rounding could change the last
  // bit and fail.
  EXPECT_EQ(e.curves[0].points[1][0], static_cast<float>(((0 * 0.1 + -2 * 0.2) + 0 * 0.3) + 0.1));
  EXPECT_EQ(e.curves[0].points[1][2], static_cast<float>(2 * 0.3));
}

// The limit counts placements, not curves: 250,001 instances of an unknown definition fail
// although none of them could draw anything.
TEST(ViewerEnvelope, PlacementLimit) {
  const std::string def = R"("definitions":{"A":{"curves":[{"points":[0,0,0,1,0,0]}]},
    "N":{"nestedInstances":[{"definitionId":"A"},{"definitionId":"A"}]}})";
  auto at_limit = build("{" + def + ",\"instances\":" + instances(250'000, "A") + "}");
  EXPECT_EQ(at_limit.curves.size(), 250'000u);
  EXPECT_EQ(error_of("{" + def + ",\"instances\":" + instances(250'001, "unknown") + "}"),
            "bundle exceeds viewer instance expansion limit");
  // One top-level instance of N counts 3 placements.
  auto nested = instances(83'333, "N");
  EXPECT_EQ(error_of("{" + def + ",\"instances\":" + nested + "}"), "");
  // 83,333 instances of N count 3 each, 249,999 in all. Replacing the closing bracket with a comma
  // lets two more instances of A follow, which makes 250,001.
  nested.back() = ',';
  nested += R"({"definitionId":"A"},{"definitionId":"A"}])";
  EXPECT_EQ(error_of("{" + def + ",\"instances\":" + nested + "}"), "bundle exceeds viewer instance expansion limit");
}

TEST(ViewerEnvelope, FirstVerticesAndCounts) {
  auto e = build(R"({"curves":[{"points":[0,0,0,1,0,0]},{"points":[0,0,0,1,0,0,2,0,0]},{"points":[0,0,0,1,0,0,2,0,0,3,0,0]}]})");
  ASSERT_EQ(e.curves.size(), 3u);
  EXPECT_EQ(e.curves[0].first, 0u);
  EXPECT_EQ(e.curves[1].first, 2u);
  EXPECT_EQ(e.curves[2].first, 5u);
  EXPECT_EQ(e.floats, 27u);
}

TEST(ViewerEnvelope, GzipInputLimit) {
  // Exactly 256 MiB inflates (and then fails as JSON); one byte more is too large.
  EXPECT_TRUE(error_of(test::gzip_of_repeated(268'435'456)).starts_with("bundle parse failed: "));
  EXPECT_EQ(error_of(test::gzip_of_repeated(268'435'457)), "bundle exceeds 256MB");
  auto e = build(gzip::compress(R"({"curves":[{"points":[0,0,0,1,0,0]}]})"));
  EXPECT_EQ(e.curves.size(), 1u);
}

// 2^25 vertices build; one curve more fails, so the viewer falls back.
TEST(ViewerEnvelope, VertexLimit) {
  std::string points;
  for (int i = 0; i < 4096; ++i) points += (i ? "," : "") + std::to_string(i) + ",0,0";
  // 4096 points times 8192 instances is exactly 2^25 vertices. The outer object is left open so
  // that each build below can end it in its own way.
  const std::string bundle = R"({"definitions":{"A":{"curves":[{"points":[)" + points + "]}]}},\"instances\":" +
                             instances(8192, "A");
  {
    auto envelope = build_viewer_curves_envelope(bundle + "}");
    // Reads just the float count at offset 8 instead of unpacking the envelope, whose vertices
    // alone take 384 MiB. The scope ends before the next build so that this memory is released
    // first.
    EXPECT_EQ(u32(envelope, 8), 3u * transfer::kMaxViewerVertices);
  }
  EXPECT_EQ(error_of(bundle + R"(,"curves":[{"points":[0,0,0,1,0,0]}]})"), "bundle exceeds viewer vertex limit");
}

// Unlike the direct builder, the wrapper reports a bad bundle through error and an empty envelope
// instead of throwing. It hands the input back in both cases, and its envelope is gzipped, so it
// is inflated here before the comparison.
TEST(ViewerEnvelope, GzipWrapperGivesTheInputBack) {
  const std::string bundle = R"({"curves":[{"points":[0,0,0,1,0,0]}]})";
  auto ok = transfer::build_viewer_envelope(bundle);
  ASSERT_TRUE(ok.envelope) << ok.error;
  EXPECT_EQ(ok.input, bundle);
  EXPECT_EQ(gzip::gunzip_capped(*ok.envelope, 1 << 20), build_viewer_curves_envelope(bundle));
  auto bad = transfer::build_viewer_envelope("{\"curves\":null}");
  EXPECT_FALSE(bad.envelope);
  EXPECT_TRUE(bad.error.starts_with("curves parse failed: "));
  EXPECT_EQ(bad.input, "{\"curves\":null}");
}

}  // namespace
}  // namespace vq
