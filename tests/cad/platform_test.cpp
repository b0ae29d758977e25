/*
 * Checks platform name parsing, identifier checks and the state of a newly built CAD bridge. The
 * parser and identifier tests are tables of direct calls, so a new rule usually means a new row.
 * The bridge test only builds the object and reads its hubs and identity fields; no client
 * connects.
 */
#include <gtest/gtest.h>

#include <regex>

#include "cad/bridge.hpp"
#include "cad/platform.hpp"
#include "runtime/runtime.hpp"

namespace vq::cad {
namespace {

TEST(CadPlatform, ParsersMatchExactOrIgnoringAsciiCase) {
  struct Case {
    std::string text;
    std::optional<int> exact, ignore_case;
  };
  // The numbers are the enum's integer values, and {} means the name is refused. Neither parser
  // trims: " revit" fails both, while "Revit" fails only the exact one.
  std::vector<Case> cases = {
      {"revit", 0, 0},       {"Revit", {}, 0},      {" revit", {}, {}},   {"revit ", {}, {}},
      {"GstarCAD", {}, 5},   {"AUTOCAD", {}, 2},    {"sketchup", 3, 3},   {"SketchUp", {}, 3},
      {"", {}, {}},          {"autocad2", {}, {}},  {"zwcad", 4, 4},      {"rhino", 1, 1},
  };
  for (auto& c : cases) {
    auto e = parse_cad_platform(c.text);
    auto i = parse_cad_platform_ignore_case(c.text);
    EXPECT_EQ(e ? std::optional<int>(int(*e)) : std::nullopt, c.exact) << c.text;
    EXPECT_EQ(i ? std::optional<int>(int(*i)) : std::nullopt, c.ignore_case) << c.text;
  }
}

TEST(CadPlatform, IdentifierCheckTrimsAndRefuses) {
  struct Case {
    std::string value;
    std::size_t max;
    std::optional<std::string> expected;  // nullopt: refused
  };
  std::string max128(128, 'a');
  // The limit applies after trimming: a space, a tab, 128 letters and a newline make 131
  // characters and still pass at 128. Inner spaces and non-ASCII letters are refused.
  std::vector<Case> cases = {
      {"  aZ09_.:-  ", 128, "aZ09_.:-"},
      {"", 128, {}},
      {"   ", 128, {}},
      {"a b", 128, {}},
      {"caf\xC3\xA9", 128, {}},
      {std::string(129, 'a'), 128, {}},
      {max128, 128, max128},
      {" \t" + max128 + "\n", 128, max128},
      {"selection", 64, "selection"},
      {std::string(65, 's'), 64, {}},
      {"\xE3\x80\x80tool\xE3\x80\x80", 128, "tool"},  // ideographic space is white space
  };
  for (auto& c : cases) {
    auto r = validate_cad_identifier(c.value, c.max, "invalid tool name");
    if (c.expected) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().text, "invalid tool name");
    }
  }
  // Two layers come back: the outer one says the check passed, the inner one is empty because no
  // id was given.
  auto absent = validate_optional_cad_identifier(std::nullopt, "invalid client id");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // An empty string counts as a given id, so it is refused instead of being read as absent.
  auto empty = validate_optional_cad_identifier(std::string(""), "invalid client id");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "invalid client id");
}

TEST(CadBridge, FreshBridgeHasSixIdleHubsAndTwoUuids) {
  Runtime rt(1);
  CadBridge b(rt.executor(), "1.2.3");
  std::vector<std::uint16_t> ports;
  for (auto p : kCadPlatforms) {
    auto h = b.hub(p);
    ports.push_back(h->port);
    EXPECT_TRUE(h->clients.empty() && h->client_infos.empty() && h->pending_data.empty() && h->pending_tools.empty());
    EXPECT_FALSE(h->listening || h->pipe_listening || h->last_error || h->pipe_last_error);
    // Pointers are compared, so looking up by name must reach the very same hub as looking up by
    // enum value.
    EXPECT_EQ(b.hub(cad_platform_name(p)), h);
  }
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{38290, 38300, 38310, 38320, 38330, 38340}));
  EXPECT_EQ(b.hub("Revit"), nullptr);
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(b.session_token, uuid));
  EXPECT_TRUE(std::regex_match(b.instance_id, uuid));
  EXPECT_NE(b.session_token, b.instance_id);
  EXPECT_EQ(b.desktop_version, "1.2.3");
  EXPECT_TRUE(std::regex_match(b.started_at, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")));
}

}  // namespace
}  // namespace vq::cad
