/*
 * Feeds JSON answers to read_layer_listing and read_bucket_listing and checks both what they
 * accept and what they refuse. Each test walks a table of cases: the answer text is parsed, read
 * into an optional vector of rows, flattened to one string by the matching rows_of overload and
 * compared with the expected string. One comparison thus covers the row order, the fields and the
 * refusal of a whole answer. The layer test also checks how shown() combines the frozen and
 * visible fields.
 */
#include <gtest/gtest.h>

#include "cad/listing.hpp"

namespace vq::cad {
namespace {

// A reading written out: "name:visible:frozen:count" per row, "-" for unknown.
std::string rows_of(const std::optional<std::vector<ListedLayer>>& rows) {
  // A refused answer needs a text of its own, because a list that was read but holds no rows gives
  // "". The "an empty drawing" case depends on that difference.
  if (!rows) return "(unread)";
  std::string out;
  for (const auto& l : *rows) {
    // The outer test asks whether visibility is known, the inner one reads it. Frozen has no
    // unknown state here, so a row with only a name, such as B, prints as "B:-:thawed:-;".
    out += l.name + ":" + (l.visible ? (*l.visible ? "on" : "off") : "-") + ":" + (l.frozen ? "frozen" : "thawed") + ":" +
           (l.object_count ? std::to_string(*l.object_count) : "-") + ";";
  }
  return out;
}

// The element type of the vector picks this overload. The slashes are written even around empty
// parts, so a bucket with only the id x prints as "/x/:-:-;".
std::string rows_of(const std::optional<std::vector<ListedBucket>>& rows) {
  if (!rows) return "(unread)";
  std::string out;
  for (const auto& b : *rows)
    out += b.kind + "/" + b.id + "/" + b.name + ":" + (b.visible ? (*b.visible ? "on" : "off") : "-") + ":" +
           (b.object_count ? std::to_string(*b.object_count) : "-") + ";";
  return out;
}

// An "items" list must come with a count equal to its number of rows, while the older "layers"
// list may omit the count but not contradict it. Lists or counts repeated at several places must
// agree. One bad row refuses the whole answer, not just that row.
TEST(LayerListing, TheProtocolsShapeAndTheOlderOne) {
  struct Case {
    const char* what;
    const char* answer;
    const char* rows;
  } cases[] = {
      {"items under result", R"({"success":true,"result":{"items":[{"name":"A-WALL","visible":true,"objectCount":12},)"
                             R"({"name":"A-FURN","visible":true,"frozen":true}],"count":2}})",
       "A-WALL:on:thawed:12;A-FURN:on:frozen:-;"},
      {"items at the root", R"({"items":[{"name":"0","visible":false,"frozen":false}],"count":1})", "0:off:thawed:-;"},
      {"items under data/result", R"({"data":{"result":{"items":[{"name":"A","visible":true}],"count":1}}})",
       "A:on:thawed:-;"},
      {"the same items at two places", R"({"items":[{"name":"A","visible":true}],"count":1,)"
                                       R"("result":{"items":[{"name":"A","visible":true}],"count":1}})",
       "A:on:thawed:-;"},
      {"an empty drawing", R"({"result":{"items":[],"count":0}})", ""},
      {"the older list, no count", R"({"success":true,"layers":[{"name":"A-WALL","visible":true,"objectCount":3},{"name":"B"}]})",
       "A-WALL:on:thawed:3;B:-:thawed:-;"},
      {"the older list under result", R"({"result":{"layers":[{"name":"A","frozen":true}]}})", "A:-:frozen:-;"},
      {"a count that is not a whole number reads as unknown", R"({"items":[{"name":"A","visible":true,"objectCount":2.5}],"count":1})",
       "A:on:thawed:-;"},
      // What breaks the contract reads as nothing.
      {"items without count", R"({"items":[{"name":"A","visible":true}]})", "(unread)"},
      {"count that differs", R"({"result":{"items":[{"name":"A","visible":true}],"count":2}})", "(unread)"},
      {"counts that disagree", R"({"items":[{"name":"A","visible":true}],"count":1,"result":{"count":2}})", "(unread)"},
      {"older list with a wrong count", R"({"layers":[{"name":"A"}],"count":3})", "(unread)"},
      {"items at two places that differ", R"({"items":[{"name":"A","visible":true}],"count":1,)"
                                          R"("result":{"items":[{"name":"B","visible":true}]}})",
       "(unread)"},
      {"items not a list", R"({"items":{"name":"A"},"count":1})", "(unread)"},
      {"no list at all", R"({"success":true})", "(unread)"},
      {"a row without a text name", R"({"items":[{"name":5,"visible":true}],"count":1})", "(unread)"},
      {"a blank name", R"({"items":[{"name":"  ","visible":true}],"count":1})", "(unread)"},
      {"visible as text", R"({"items":[{"name":"A","visible":"yes"}],"count":1})", "(unread)"},
      {"frozen as null", R"({"items":[{"name":"A","visible":true,"frozen":null}],"count":1})", "(unread)"},
      {"a row that is no object", R"({"layers":["A-WALL"]})", "(unread)"},
      {"one name twice (letter case and blanks aside)", R"({"layers":[{"name":"A-Wall"},{"name":" a-wall "}]})", "(unread)"},
  };
  // The parse runs before the reader, so every answer must be valid JSON and only its shape is
  // under test. EXPECT lets the remaining cases run after a mismatch, and the label tells which
  // one failed.
  for (const auto& c : cases) EXPECT_EQ(rows_of(read_layer_listing(json::parse(c.answer))), c.rows) << c.what;

  // Frozen is never shown; unknown stays unknown.
  ListedLayer l{"A", true, true, std::nullopt};
  // Visible is also true here, so false can only come from frozen.
  EXPECT_EQ(l.shown(), false);
  l.frozen = false;
  EXPECT_EQ(l.shown(), true);
  l.visible.reset();
  // Frozen is already false, so the missing visibility alone decides. An empty optional does not
  // equal false, which keeps unknown apart from hidden.
  EXPECT_EQ(l.shown(), std::nullopt);
}

// Only the id is required; a missing kind or name reads as empty text. Duplicates are judged by
// kind and id together: tag/a next to group/a is accepted, tag/a twice is refused. An object count
// of 0 prints as 0, not as unknown.
TEST(BucketListing, TheProtocolsShapeAndTheOlderOne) {
  struct Case {
    const char* what;
    const char* answer;
    const char* rows;
  } cases[] = {
      {"items under result", R"({"success":true,"result":{"items":[{"kind":"category","id":"OST_Walls","name":"Walls",)"
                             R"("objectCount":31,"visible":true},{"kind":"category","id":"OST_Doors","name":"Doors",)"
                             R"("visible":false}],"count":2}})",
       "category/OST_Walls/Walls:on:31;category/OST_Doors/Doors:off:-;"},
      {"the older list", R"({"buckets":[{"kind":"tag","id":"t1","name":"Walls","objectCount":0}]})", "tag/t1/Walls:-:0;"},
      {"kind and name left out", R"({"buckets":[{"id":"x"}]})", "/x/:-:-;"},
      {"one id under two kinds", R"({"items":[{"kind":"tag","id":"a"},{"kind":"group","id":"a"}],"count":2})",
       "tag/a/:-:-;group/a/:-:-;"},
      {"a row without an id", R"({"items":[{"kind":"tag","name":"Walls"}],"count":1})", "(unread)"},
      {"a name that is no text", R"({"items":[{"id":"a","name":3}],"count":1})", "(unread)"},
      {"one bucket twice", R"({"buckets":[{"kind":"tag","id":"a"},{"kind":"tag","id":"a"}]})", "(unread)"},
      {"count that differs", R"({"items":[{"id":"a"}],"count":0})", "(unread)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(read_bucket_listing(json::parse(c.answer))), c.rows) << c.what;
}

}  // namespace
}  // namespace vq::cad
