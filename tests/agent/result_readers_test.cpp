/*
 * Checks the readers that decide whether a CAD tool's JSON answer proves what the run asked for,
 * and the compaction that cuts a tool result down to a budget. Small builders make a well-formed
 * block listing or investigation; the tests then change a count, a handle or a flag and expect the
 * reader to refuse the answer. Layer and display answers are written out as JSON text beside the
 * verdict expected of them. The readers take the answer together with what was asked, such as
 * block name, layers, call arguments or approved ids, because an answer that is well formed may
 * still describe something else.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/run/result_readers.hpp"

namespace vq::agent {
namespace {

// Handles count up in bare hexadecimal from 0x100, so rows(2) holds "100" and "101". They stay
// distinct, which matters because duplicate handles make the reader refuse the listing.
json::array rows(std::size_t n, std::string_view layer = "FURN") {
  json::array out;
  for (std::size_t i = 0; i < n; ++i) {
    json::object r;
    r["blockName"] = "CHAIR-01";
    r["layer"] = layer;
    r["handle"] = fmt::format("{:X}", 0x100 + i);
    out.push_back(std::move(r));
  }
  return out;
}

// The total is passed apart from the rows so that a test can make the two disagree. With
// with_incomplete false the scanIncomplete member is left out altogether, which is a different
// case from a member that says false.
json::value block_result(json::array r, std::uint64_t total, bool with_incomplete = true) {
  json::object o;
  o["rows"] = std::move(r);
  o["totalMatched"] = total;
  o["truncated"] = false;
  if (with_incomplete) o["scanIncomplete"] = false;
  return o;
}

// A member may stand at the root, under data, under result or under data.result, and where it
// occurs more than once the values must be equal. A number must be a non-negative JSON integer:
// 3.0 is refused although it equals 3.
TEST(ResultPlaces, OccurrencesMustAgree) {
  EXPECT_EQ(read_result_u64(json::parse(R"({"n":3,"data":{"n":3},"result":{"n":3}})"), "n"), 3u);
  EXPECT_FALSE(read_result_u64(json::parse(R"({"n":3,"data":{"result":{"n":4}}})"), "n"));
  EXPECT_FALSE(read_result_u64(json::parse(R"({"n":3.0})"), "n"));
  EXPECT_FALSE(read_result_u64(json::parse(R"({"n":-1})"), "n"));
  EXPECT_FALSE(read_result_u64(json::parse(R"({})"), "n"));
  // The readers return an optional, so this line expects a value that was found and is false,
  // while EXPECT_FALSE on the next line expects no value at all.
  EXPECT_EQ(read_result_bool(json::parse(R"({"result":{"t":false}})"), "t"), false);
  EXPECT_FALSE(read_result_bool(json::parse(R"({"truncated":false,"result":{"truncated":true}})"), "truncated"));
  EXPECT_FALSE(read_result_array(json::parse(R"({"a":[1],"data":{"a":[1,2]}})"), "a"));
  // A slash in the name steps into a nested object.
  EXPECT_EQ(read_result_u64(json::parse(R"({"semanticQuery":{"offset":0}})"), "semanticQuery/offset"), 0u);
}

TEST(ResultReaders, BlockRows) {
  const std::vector<std::string> none;
  auto ok = read_query_rows_result(block_result(rows(2000), 2000), "chair-01", none);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2000u);
  // Rows and total agree here, so the size alone causes the refusal: 2000 rows are accepted and
  // 2001 are not.
  EXPECT_FALSE(read_query_rows_result(block_result(rows(2001), 2001), "CHAIR-01", none));
  // Three rows for four matches is a partial listing, and acting on it would miss an object.
  EXPECT_FALSE(read_query_rows_result(block_result(rows(3), 4), "CHAIR-01", none));
  EXPECT_FALSE(read_query_rows_result(block_result(rows(0), 0), "CHAIR-01", none));
  EXPECT_FALSE(read_query_rows_result(block_result(rows(2), 2, false), "CHAIR-01", none));
  EXPECT_FALSE(read_query_rows_result(block_result(rows(2), 2), "TABLE", none));
  // An empty layer list sets no limit, as the calls above show. A list that is given must cover
  // the rows' layer, compared without regard to case: "furn" admits FURN.
  EXPECT_FALSE(read_query_rows_result(block_result(rows(2), 2), "CHAIR-01", {"WALL"}));
  EXPECT_TRUE(read_query_rows_result(block_result(rows(2), 2), "CHAIR-01", {"furn"}));
  auto r = rows(2);
  // A handle is bare hexadecimal digits, so the 0x prefix spoils it.
  r[1].as_object()["handle"] = "0x1F";
  EXPECT_FALSE(read_query_rows_result(block_result(r, 2), "CHAIR-01", none));
  // Both handles are valid by themselves, but they differ in case alone and so name the same
  // object twice.
  r[0].as_object()["handle"] = "ab";
  r[1].as_object()["handle"] = "AB";
  EXPECT_FALSE(read_query_rows_result(block_result(r, 2), "CHAIR-01", none));
  // Nested under "data" counts the same.
  json::object wrapped;
  wrapped["data"] = block_result(rows(1), 1);
  EXPECT_TRUE(read_query_rows_result(wrapped, "CHAIR-01", none));
}

// An investigation answer with its counts held apart from its candidates. A test changes the
// fields and calls build() again for fresh JSON. The total is written in two places from one
// field, so those two cannot disagree.
struct Investigation {
  std::uint64_t total = 2, matched = 2;
  json::array candidates;
  bool truncated = false;
  json::value build() const {
    json::object o;
    o["scanTruncated"] = false;
    o["semanticQuery"] = json::object{{"offset", 0}, {"terms", json::array{"chair"}}, {"total", total}, {"matched", matched}};
    o["totalMatched"] = total;
    o["truncated"] = truncated;
    o["semanticCandidates"] = candidates;
    return o;
  }
};

// By default a candidate claims a match on "chair" whatever its block name is. That lets a test
// set the claim in queryMatches against what the name itself shows. The id repeats the handle, as
// the reader expects of a candidate it collects.
json::object candidate(std::string_view block, std::string_view handle, json::array matches = {"chair"}) {
  json::object c;
  c["layer"] = "FURN";
  c["queryMatches"] = std::move(matches);
  c["type"] = "BlockReference";
  c["kind"] = "entity";
  c["blockName"] = block;
  c["handle"] = handle;
  c["id"] = handle;
  return c;
}

TEST(ResultReaders, Investigation) {
  const json::value args = json::parse(R"({"types":["BlockReference"],"limit":80,"offset":0,"spaceMode":"model","queryTerms":["chair"]})");
  const std::vector<std::string> terms = {"chair"};
  using K = InvestigationOutcome::Kind;

  Investigation inv;
  // Both candidates claim the term, which agrees with matched = 2. CHAIRS-01 has a token that
  // starts with it, while ARMCHAIR merely contains it, so handle 1A is collected and 1B is not.
  inv.candidates = {candidate("CHAIRS-01", "1A"), candidate("ARMCHAIR", "1B")};
  auto out = read_query_entities_result(inv.build(), args, terms, {});
  ASSERT_EQ(out.kind, K::accepted);
  EXPECT_EQ(out.handles, std::vector<std::string>{"1A"});  // counted both, collected one

  // Handle and id are checked only for collected candidates.
  inv.candidates[1].as_object()["id"] = "1C";
  EXPECT_EQ(read_query_entities_result(inv.build(), args, terms, {}).kind, K::accepted);
  // The same change to the first candidate is a mismatch, because that one is collected.
  inv.candidates[0].as_object()["id"] = "1C";
  EXPECT_EQ(read_query_entities_result(inv.build(), args, terms, {}).kind, K::mismatch);

  // The limit in args is 80, so 81 matches with 80 candidates and truncated set is a consistent
  // answer about too many objects: an overflow. With truncated cleared the same counts contradict
  // each other, and the result is a mismatch.
  Investigation over;
  over.total = 81;
  over.matched = 81;
  over.truncated = true;
  for (int i = 0; i < 80; ++i) over.candidates.push_back(candidate("TABLE", fmt::format("{:X}", 0x200 + i)));
  EXPECT_EQ(read_query_entities_result(over.build(), args, terms, {}).kind, K::overflow);
  over.truncated = false;
  EXPECT_EQ(read_query_entities_result(over.build(), args, terms, {}).kind, K::mismatch);

  // CHAIR has a fitting name but claims no match; DESK claims one but its name does not fit. The
  // claims add up to matched = 1, so the answer is accepted, yet neither candidate is collected.
  // An empty handle list is therefore a valid outcome, distinct from a mismatch.
  Investigation empty_match;
  empty_match.matched = 1;
  empty_match.candidates = {candidate("CHAIR", "1", {}), candidate("DESK", "2")};
  out = read_query_entities_result(empty_match.build(), args, terms, {});
  ASSERT_EQ(out.kind, K::accepted);
  EXPECT_TRUE(out.handles.empty());

  // The call's own arguments must be the exact investigation.
  EXPECT_EQ(read_query_entities_result(inv.build(), json::parse(R"({"limit":80})"), terms, {}).kind, K::mismatch);
}

// The term is trimmed and compared without case, and it must begin a token. After it a plural
// ending may follow, as in CHAIRS or 의자들, but not other letters or digits, as in 의자류 or chair01.
// An empty term matches nothing.
TEST(ResultReaders, TokenRule) {
  struct Case {
    std::string term, text;
    bool hit;
  };
  for (auto c : std::vector<Case>{{"chair", "CHAIRS-01", true},
                                  {"chair", "ARMCHAIR", false},
                                  {"Chair ", "office chair", true},
                                  {"의자", "회의실_의자들", true},
                                  {"의자", "의자류", false},
                                  {"", "chair", false},
                                  {"chair", "chair\u200b-01", false},
                                  {"chair", "chair01", false}}) {
    EXPECT_EQ(query_term_matches_token(c.term, c.text), c.hit) << c.term << " / " << c.text;
  }
}

TEST(ResultReaders, DisplayProof) {
  AgentVerificationState s;
  // The two lists together are the expected set, so a proof has to name A, B, C and D. A result
  // with three of them fails even when its own count of 3 is right.
  s.approved_object_ids = {"A", "B"};
  s.block_instance_handles = {"C", "D"};
  struct Case {
    std::string tool, result;
    bool proven;
  };
  // The ids are compared without case and the count must equal their number. A skipped flag,
  // isolated = false, or a second id list that differs anywhere in the answer defeats the proof.
  // Zooming is not accepted as proof even with the full set.
  std::vector<Case> cases = {
      {"isolate-objects", R"({"objectIds":["a","b","c","d"],"count":4})", true},
      {"isolate-objects", R"({"objectIds":["a","b","c","d"],"count":3})", false},
      {"isolate-objects", R"({"objectIds":["a","b","c","d"],"count":4,"data":{"skipped":true}})", false},
      {"isolate-objects", R"({"objectIds":["a","b","c"],"count":3})", false},
      {"isolate-objects", R"({"count":4})", false},
      {"isolate-objects", R"({"isolatedIds":["A","B","C","D"],"isolated":true,"isolatedCount":4})", true},
      {"isolate-objects", R"({"isolatedIds":["A","B","C","D"],"isolated":false,"isolatedCount":4})", false},
      {"isolate-objects", R"({"isolatedIds":["A","B","C","D"],"isolated":true})", false},
      {"select-objects", R"({"selectedIds":["A","B","C","D"],"selected":4,"result":{"selected":true}})", false},
      {"select-objects", R"({"selectedIds":["A","B","C","D"],"selectedCount":4,"count":4})", true},
      {"select-objects", R"({"selectedIds":["A","B","C","D"],"objectIds":["A"],"count":4})", false},
      {"select-objects", R"({"selectedIds":["A","B","C","D"],"result":{"selectedIds":["A","B","C","E"]},"count":4})", false},
      {"zoom-to-objects", R"({"objectIds":["A","B","C","D"],"count":4})", false},
  };
  for (auto& c : cases) EXPECT_EQ(read_display_tool_result(s, c.tool, json::parse(c.result)), c.proven) << c.result;

  AgentVerificationState b;
  // The count for buckets is not the number of targets: one matched target with a count of 7
  // passes. Zero fails, since nothing was focused.
  b.approved_bucket_targets = {{"category", "OST_Walls", "Walls"}};
  EXPECT_TRUE(read_display_tool_result(b, "focus-buckets", json::parse(R"({"matchedTargetIds":["ost_walls"],"count":7})")));
  EXPECT_FALSE(read_display_tool_result(b, "focus-buckets", json::parse(R"({"matchedTargetIds":["ost_walls"],"count":0})")));
  EXPECT_FALSE(read_display_tool_result(b, "focus-buckets", json::parse(R"({"matchedTargetIds":[],"count":7})")));
}

TEST(ResultReaders, LayerListing) {
  using K = LayerDisplayExpectation::Kind;
  const LayerDisplayExpectation all{K::all_visible, {}, {}};
  const LayerDisplayExpectation states{K::layer_states, {{"walls", false}}, {}};
  const LayerDisplayExpectation only{K::only_layers, {}, {"WALLS"}};
  // Walls shown and Doors hidden: this satisfies the expectation of only WALLS and fails the one
  // that wants everything visible.
  const std::string two = R"({"items":[{"name":"Walls","visible":true},{"name":"Doors","visible":false}],"count":2})";
  struct Case {
    const LayerDisplayExpectation* e;
    std::string result;
    bool ok;
  };
  // A frozen layer counts as not shown even when visible is true. The frozen member may be absent,
  // but null is refused. Names must be unique without regard to case, and a count must equal the
  // number of entries; the `layers` form may omit it.
  std::vector<Case> cases = {
      {&all, R"({"items":[{"name":"A","visible":true}],"count":1})", true},
      {&all, two, false},
      {&only, two, true},
      {&only, R"({"items":[{"name":"Walls","visible":true},{"name":"Doors","visible":true}],"count":2})", false},
      {&only, R"({"items":[{"name":"Walls","visible":true,"frozen":true}],"count":1})", false},
      {&states, R"({"items":[{"name":" WALLS ","visible":false}],"count":1})", true},
      {&states, R"({"items":[{"name":"Doors","visible":false}],"count":1})", false},
      {&all, R"({"items":[{"name":"A","visible":true}],"count":2})", false},
      {&all, R"({"items":[],"count":0})", false},
      {&all, R"({"items":[{"name":"A","visible":true},{"name":"a","visible":true}],"count":2})", false},
      {&all, R"({"items":[{"name":"A","visible":"yes"}],"count":1})", false},
      {&all, R"({"items":[{"name":"A","visible":true,"frozen":null}],"count":1})", false},
      {&all, R"({"result":{"items":[{"name":"A","visible":true}],"count":1}})", true},
      {&all, R"({"data":{"result":{"items":[{"name":"A","visible":true,"frozen":false}],"count":1}}})", true},
      // A plug-in answering the older `layers` list is read by the same rules.
      {&all, R"({"success":true,"layers":[{"name":"A","visible":true}]})", true},
      {&only, R"({"result":{"layers":[{"name":"Walls","visible":true},{"name":"Doors","visible":true,"frozen":true}]}})", true},
      {&all, R"({"layers":[{"name":"A"}]})", false},
      {&all, R"({"layers":[{"name":"A","visible":true}],"count":2})", false},
  };
  for (auto& c : cases) EXPECT_EQ(read_layer_list_result(*c.e, json::parse(c.result)), c.ok) << c.result;
}

TEST(ResultReaders, FingerprintsAndLayerStates) {
  // The limit of 2 applies to kept entries, not to those read. The second entry has no name and B
  // has no role, so both are passed over; A and C fill the limit and D is never reached. A missing
  // confidence is written as null.
  auto fp = read_layer_fingerprints(
      json::parse(R"([{"name":"A","suggestedRole":"wall","confidence":0.9},{"suggestedRole":"unknown"},{"name":"B"},)"
        R"({"name":"C","suggestedRole":"door"},{"name":"D","suggestedRole":"column"}])")
          .as_array(),
      2);
  EXPECT_EQ(json::write(fp),
            R"([{"name":"A","category":"wall","confidence":0.9},{"name":"C","category":"door","confidence":null}])");

  // The third entry has no visible member, so next() stops there with error set and "d" is not
  // returned. The caller must look at error after the loop, or the two items already read would
  // pass for the whole list.
  auto rows_value = json::parse(R"([{"name":" A ","visible":true},{"name":"b","visible":false},{"name":"c"},{"name":"d","visible":true}])");
  LayerVisibilityItems items(rows_value.as_array());
  bool error = false;
  std::vector<LayerStateItem> got;
  while (auto item = items.next(error)) got.push_back(*item);
  EXPECT_TRUE(error);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (LayerStateItem{"A", true}));
  EXPECT_FALSE(has_duplicate_names_ignore_case(got));
  got.push_back({"a", false});
  EXPECT_TRUE(has_duplicate_names_ignore_case(got));

  // This lookup also adds: a missing name is appended and its new index returned. Looking up Doors
  // gives 1 and leaves two names in the list.
  std::vector<std::string> names = {"Walls"};
  EXPECT_EQ(find_name_ignore_case(names, "WALLS"), 0u);
  EXPECT_EQ(find_name_ignore_case(names, "Doors"), 1u);
  EXPECT_EQ(names.size(), 2u);
}

TEST(Compaction, BudgetDepthAndCaps) {
  std::size_t budget = kToolResultBudget;
  json::array many;
  // Five hundred items are kept and one marker stands for the rest. The budget falls by 500 times
  // 2 bytes = 1000, so the marker itself is not charged.
  for (int i = 0; i < 1000; ++i) many.push_back("ab");
  auto out = compact_tool_result_json(many, 0, budget);
  ASSERT_EQ(out.as_array().size(), 501u);
  EXPECT_EQ(json::write(out.as_array().back()), R"({"truncated":true,"remainingItems":500})");
  EXPECT_EQ(budget, kToolResultBudget - 1000);

  budget = kToolResultBudget;
  std::string text(700, 'x');
  EXPECT_EQ(compact_tool_result_json(json::value(text), 0, budget).as_string(), std::string(600, 'x') + "\u2026");

  // Depth 8 is replaced whatever it holds.
  json::value deep = 5;
  // Eight arrays around the 5 put it at depth 8, counting the outermost array as depth 0.
  for (int i = 0; i < 8; ++i) deep = json::array{deep};
  budget = kToolResultBudget;
  auto cut = json::write(compact_tool_result_json(deep, 0, budget));
  EXPECT_EQ(cut, R"([[[[[[[[{"truncated":true,"reason":"max-depth"}]]]]]]]])");

  // A shared budget: later members are cut first, names are never shortened.
  budget = 10;
  // The key abc costs 3 of the 10, which leaves 7 for its value: "defghijk" is cut to "defghij"
  // plus an uncharged ellipsis. Nothing remains for zz and q, so they are dropped and counted in
  // truncatedKeys.
  auto small = compact_tool_result_json(json::parse(R"({"abc":"defghijk","zz":"late","q":1})"), 0, budget);
  EXPECT_EQ(json::write(small), R"({"abc":"defghij…","truncatedKeys":2})");
  EXPECT_EQ(budget, 0u);

  // A large result costs at most the budget: nothing past it is copied.
  json::array big;
  for (int i = 0; i < 400; ++i) big.push_back(json::string(std::string(1000, 'y')));
  budget = kToolResultBudget;
  auto bounded = compact_tool_result_json(json::object{{"rows", big}}, 0, budget);
  EXPECT_LT(json::write(bounded).size(), kToolResultBudget + 1000);
  // The budget was spent by the call above, so even a bare true is replaced by a marker.
  EXPECT_EQ(json::write(compact_tool_result_json(json::value(true), 0, budget)), R"({"truncated":true})");
}

}  // namespace
}  // namespace vq::agent
