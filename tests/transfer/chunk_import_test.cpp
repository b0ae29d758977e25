/*
 * Tests importing a bundle in chunks, and removing by id what was created when a later step fails.
 * The path starts with normalised target ids: they are read from a reply, checked against its
 * importedCount, and then either merged into one reply or used to delete objects already made. The
 * pure functions are checked with JSON literals. The ExactCleanup tests run coroutines through a
 * real bridge to a simulated plug-in whose answers must be scripted before the call that needs
 * them. They compare both the resulting text and the delete-objects requests the plug-in received,
 * since a right message with a wrong delete list would still lose objects.
 */
#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "cad/cad_fixture.hpp"
#include "cad/requests.hpp"
#include "transfer/chunk_import.hpp"
#include "transfer/targets.hpp"

namespace vq {
namespace {

using namespace transfer;
using test::error_text_of;
using test::CadToolScript;
using Kind = CadToolScript::Kind;

constexpr const char* kTargetDoc = "C:\\Work\\A.dwg";

json::value reply_of(std::string_view text) { return json::parse(text); }

// A success reply whose result is the given JSON object text.
json::value success_with(std::string_view result) {
  return json::object{{"success", true}, {"result", json::parse(result)}};
}

// The text must hold a JSON object, because as_object() is applied to the parsed value.
CadToolScript answer(std::string_view reply) {
  return CadToolScript::of(Kind::answer).with_result(json::parse(reply).as_object());
}


TEST(TargetIds, NormalisedOnTheDwgFamilyOnly) {
  // An empty optional means the value cannot serve as an id: it is blank after trimming, is not a
  // string, or belongs to revit. Trimming also removes the ideographic space U+3000, while
  // lower-casing leaves É alone.
  struct Case {
    std::string platform;
    std::string id;  // JSON text
    std::optional<std::string> out;
  } cases[] = {
      {"autocad", R"("  1A2B ")", "1a2b"}, {"zwcad", R"("\u00c9F")", "\u00c9f"},  // only A-Z change
      {"gstarcad", R"("\t")", std::nullopt}, {"autocad", "12", std::nullopt},
      {"autocad", "null", std::nullopt},     {"revit", R"("A")", std::nullopt},
      {"autocad", R"("\u3000x\u3000")", "x"},
  };
  for (auto& c : cases) EXPECT_EQ(normalize_target_id(c.platform, json::parse(c.id)), c.out) << c.platform << c.id;

  // "A" and " a " both become a, "B" and "b" both become b, and 7, "" and null are dropped.
  // First-seen order is kept, and "z" is ignored because targetIds exists.
  auto reply = success_with(R"({"targetIds":["A"," a ","B",7,"",null,"b"],"ids":["z"]})");
  EXPECT_EQ(json::write(read_result_target_ids("autocad", reply)), R"(["a","b"])");
  EXPECT_TRUE(read_result_target_ids("rhino", reply).empty());
  // /result/ids only when /result/targetIds does not exist.
  EXPECT_EQ(json::write(read_result_target_ids("autocad", success_with(R"({"ids":["Q"]})"))), R"(["q"])");
  EXPECT_TRUE(read_result_target_ids("autocad", success_with(R"({"targetIds":"x","ids":["Q"]})")).empty());
  EXPECT_TRUE(read_result_target_ids("autocad", reply_of(R"({"result":[1]})")).empty());

  // The set holds normalised ids, and candidates are normalised before the lookup, so "Y " finds
  // y. Non-strings are skipped on both sides, and an empty set matches nothing.
  auto set = collect_target_id_set("autocad", json::parse(R"(["X"," y ",3])").as_array());
  EXPECT_EQ(set, (TargetIdSet{"x", "y"}));
  EXPECT_TRUE(any_target_id_in("autocad", json::parse(R"([1,"Y "])").as_array(), set));
  EXPECT_FALSE(any_target_id_in("autocad", json::parse(R"(["z"])").as_array(), set));
  EXPECT_FALSE(any_target_id_in("autocad", json::parse(R"(["x"])").as_array(), {}));
}

TEST(VerifyChunkTargetIds, Table) {
  constexpr const char* mismatch = "성공 청크의 importedCount와 정규화된 고유 targetIds 수가 일치하지 않습니다";
  constexpr const char* no_ids = "성공 청크가 targetIds를 반환하지 않았습니다";
  constexpr const char* no_count = "성공 청크가 importedCount를 반환하지 않았습니다";
  // Entries that are dropped or repeated make the count disagree: "Ab" and " aB " are one id
  // against an importedCount of 2. The count must be a non-negative integer, so -1 and 1.0 are
  // treated like a missing one. The revit row would also mismatch, with no ids against a count of
  // 1, but the platform error is reported.
  struct Case {
    std::string platform, result, error;
  } cases[] = {
      {"autocad", R"({"importedCount":2,"targetIds":["a","b"]})", ""},
      {"autocad", R"({"importedCount":0,"targetIds":[]})", ""},
      {"zwcad", R"({"importedCount":1,"ids":["a"]})", ""},
      {"autocad", R"({"importedCount":2,"targetIds":["Ab"," aB "]})", mismatch},
      {"autocad", R"({"importedCount":2,"targetIds":["a",""]})", mismatch},
      {"autocad", R"({"importedCount":1,"targetIds":["a",5]})", mismatch},
      {"autocad", R"({"importedCount":3,"targetIds":["a","b"]})", mismatch},
      {"autocad", R"({"importedCount":1,"targetIds":"a","ids":["a"]})", no_ids},
      {"autocad", R"({"importedCount":1})", no_ids},
      {"autocad", R"({"importedCount":-1,"targetIds":[]})", no_count},
      {"autocad", R"({"importedCount":1.0,"targetIds":["a"]})", no_count},
      {"autocad", R"({"targetIds":[]})", no_count},
      {"revit", R"({"importedCount":1,"targetIds":["a"]})", "청크 보상은 AutoCAD 계열에서만 지원됩니다"},
  };
  for (auto& c : cases) {
    auto reply = success_with(c.result);
    // The number passed in is the count of unique normalised ids, not the length of the raw array.
    auto n = read_result_target_ids(c.platform, reply).size();
    EXPECT_EQ(error_text_of([&] { verify_chunk_target_ids(c.platform, reply, n); }), c.error) << c.result;
  }
}

TEST(MergeChunkReplies, SumsJoinsAndSaturates) {
  // Counts add up to 2+1=3, and the ids are joined unnormalised, so the number 7 from "ids"
  // survives. Integer diagnostics are summed by key, a being 2+3=5, while the string z and the
  // fraction 1.5 are left out.
  auto merged = merge_chunk_import_replies({
      success_with(R"({"importedCount":2,"targetIds":["a","b"],"diagnostics":{"a":2,"z":"x"}})"),
      success_with(R"({"importedCount":1,"ids":[7],"diagnostics":{"a":3,"b":1.5,"c":-4}})"),
  });
  EXPECT_EQ(json::write(merged),
            R"({"success":true,"result":{"importedCount":3,"targetIds":["a","b",7],"chunkCount":2,)"
            R"("diagnostics":{"a":5,"c":-4}}})");

  // Sums stop at the limits instead of wrapping: the largest unsigned 64-bit count plus 5 stays
  // put, as do hi plus 1 and lo minus 1 at the signed limits. "big" is one above the signed
  // maximum and is dropped. A targetIds that is not an array adds nothing, and
  // semanticRealizations are joined in chunk order.
  merged = merge_chunk_import_replies({
      success_with(R"({"importedCount":18446744073709551615,"semanticRealizations":[{"s":1}],)"
                   R"("diagnostics":{"hi":9223372036854775807,"lo":-9223372036854775808,"big":9223372036854775808}})"),
      success_with(R"({"importedCount":5,"targetIds":"x","semanticRealizations":[2],"diagnostics":{"hi":1,"lo":-1}})"),
  });
  EXPECT_EQ(json::write(merged),
            R"({"success":true,"result":{"importedCount":18446744073709551615,"targetIds":[],"chunkCount":2,)"
            R"("diagnostics":{"hi":9223372036854775807,"lo":-9223372036854775808},"semanticRealizations":[{"s":1},2]}})");

  // The position in the message counts from 1. The string "true" does not count as success, and
  // without an error text the message falls back to "unknown error".
  EXPECT_EQ(error_text_of([] {
              merge_chunk_import_replies({success_with("{}"), reply_of(R"({"success":false,"error":"locked"})")});
            }),
            "분할 번들 2/2 가져오기 실패: locked");
  EXPECT_EQ(error_text_of([] { merge_chunk_import_replies({reply_of(R"({"success":"true"})")}); }),
            "분할 번들 1/1 가져오기 실패: unknown error");
}

class ExactCleanup : public ::testing::Test {
 protected:
  // The parameters of every "delete-objects" the plug-in received.
  std::vector<std::string> deletes() {
    // The list covers the whole test so far, so a test that runs several rows has to skip the
    // requests of earlier ones.
    std::vector<std::string> out;
    for (auto& m : plugin->messages("cad:execute-tool"))
      if (m.at("payload").at("toolName").as_string() == "delete-objects")
        out.push_back(json::write(m.at("payload").at("parameters")));
    return out;
  }
  // Runs the clean-up to its end and returns its error text, or an empty string when it succeeds.
  // The agent argument stays unset throughout.
  std::string cleanup(const std::string& platform, std::string_view ids, std::optional<std::string> name,
                      std::optional<std::string> path) {
    return error_text_of([&] {
      cad.app.run(cleanup_cad_objects_exact(cad.bridge, platform, std::nullopt, json::parse(ids).as_array(), name,
                                            path));
    });
  }

  // A tool that never answers is given up 300 ms after its cancel.
  static cad::CadTimings timings() {
    auto t = test::cad_test_timings();
    t.cancel_grace = std::chrono::milliseconds(300);
    return t;
  }
  // cad must be declared before plugin: the plug-in is created from it, and members are destroyed
  // in reverse order, so the plug-in goes first.
  test::CadFixture cad{timings()};
  std::unique_ptr<test::SimCadPlugin> plugin = cad.authed(cad::CadPlatform::autocad);
};

TEST_F(ExactCleanup, DeleteReportsTable) {
  constexpr const char* not_exact = "CAD cleanup did not delete the exact requested object set";
  constexpr const char* not_deleted = "CAD cleanup reported objects that were not deleted";
  // The request names AbC, d and " E", and reports are compared with them after normalising, so
  // "D" is accepted for d. A right count does not excuse a wrong list: a foreign id, a repeat in
  // place of e and an extra e are all refused. notFoundIds may be absent, null or empty, but
  // neither filled nor a value such as true. A failed reply passes on its own error if that is a
  // string, even an empty one; otherwise a general text is used.
  struct Case {
    std::string reply, error;
  } cases[] = {
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","D","e"]}})", ""},
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","d","e"],"notFoundIds":[]}})", ""},
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","d","e"],"notFoundIds":null}})", ""},
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","d","x"]}})", not_exact},
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","d","d"]}})", not_exact},
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","d","e","e"]}})", not_exact},
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","d",1]}})",
       "CAD cleanup reported an invalid deleted id"},
      {R"({"success":true,"result":{"deleted":2,"deletedIds":["abc","d"]}})",
       "CAD cleanup deleted 2 of 3 requested objects"},
      {R"({"success":true,"result":{"deleted":"3","deletedIds":["abc","d","e"]}})",
       "CAD cleanup did not report a deletion count"},
      {R"({"success":true,"result":{"deleted":3}})", "CAD cleanup did not report deleted object ids"},
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","d","e"],"notFoundIds":["x"]}})", not_deleted},
      {R"({"success":true,"result":{"deleted":3,"deletedIds":["abc","d","e"],"notFoundIds":true}})", not_deleted},
      {R"({"success":false,"error":"locked layer"})", "locked layer"},
      {R"({"success":false,"error":""})", ""},
      {R"({"success":false,"error":5})", "CAD cleanup failed"},
      {R"({"success":"true"})", "CAD cleanup failed"},
  };
  // Counts tool requests across the whole table. The wait below asks for one more per row, which
  // shows that rows ending in an error had still sent their request.
  std::size_t sent = 0;
  for (auto& c : cases) {
    plugin->script_tool("delete-objects", answer(c.reply));
    EXPECT_EQ(cleanup("autocad", R"(["AbC","d"," E"])", "A.dwg", kTargetDoc), c.error) << c.reply;
    ASSERT_TRUE(plugin->wait_message("cad:execute-tool", ++sent));
  }
  // The ids go out exactly as passed in, with case and spaces kept; normalising is applied when
  // the answer is compared.
  EXPECT_EQ(deletes().front(), R"({"ids":["AbC","d"," E"],"targetDocumentName":"A.dwg","targetDocumentPath":"C:\\Work\\A.dwg"})");
}

TEST_F(ExactCleanup, RefusedBeforeAnyRequest) {
  constexpr const char* needs_doc = "청크 보상에는 절대 targetDocumentPath의 AutoCAD 계열 문서가 필요합니다";
  // With no ids there is nothing to delete, so even a missing document path is accepted.
  EXPECT_EQ(cleanup("autocad", "[]", std::nullopt, std::nullopt), "");
  // The remaining refusals are a platform outside the AutoCAD family, no path, a relative path,
  // and an absolute path containing "..". A document name does not replace the path.
  EXPECT_EQ(cleanup("revit", R"(["a"])", std::nullopt, kTargetDoc), needs_doc);
  EXPECT_EQ(cleanup("autocad", R"(["a"])", "A.dwg", std::nullopt), needs_doc);
  EXPECT_EQ(cleanup("autocad", R"(["a"])", std::nullopt, "Work\\A.dwg"), needs_doc);
  EXPECT_EQ(cleanup("autocad", R"(["a"])", std::nullopt, "C:\\Work\\..\\A.dwg"), needs_doc);
  EXPECT_TRUE(deletes().empty());

  // The bridge's own failure is wrapped; a plug-in's refusal is its text.
  auto err = cleanup("gstarcad", R"(["a"])", std::nullopt, kTargetDoc);  // no gstarcad plug-in connected
  EXPECT_EQ(err.rfind("CAD cleanup result is unknown: ", 0), 0u) << err;
  // Something must follow the prefix, so the bridge's own text is not lost.
  EXPECT_GT(err.size(), std::string("CAD cleanup result is unknown: ").size());
  // Without a name the request carries the path alone.
  plugin->script_tool("delete-objects", CadToolScript::of(Kind::error).with_error("plug-in busy"));
  EXPECT_EQ(cleanup("autocad", R"(["a"])", std::nullopt, kTargetDoc), "plug-in busy");
  ASSERT_EQ(deletes().size(), 1u);
  EXPECT_EQ(deletes()[0], R"({"ids":["a"],"targetDocumentPath":"C:\\Work\\A.dwg"})");
}

// The loop a per-chunk transfer runs: one request per chunk until one fails.
struct PerChunkRun {
  std::string outcome;         // the merged reply's text, or the error text
  std::string bridge_error;    // the bridge's text of a failed request
  std::size_t imports = 0;     // requests sent
};

// The bridge pointer is taken by value, so the coroutine frame keeps its own copy while suspended.
awaitable<PerChunkRun> run_per_chunk(cad::CadBridgePtr bridge, std::size_t n, std::uint64_t timeout = 300) {
  PerChunkRun run;
  PerChunkImport state("autocad", n);
  for (std::size_t i = 0; i < n; ++i) {
    json::value params = build_single_bundle_params("chunk-" + std::to_string(i));
    auto outcome =
        co_await cad::execute_cad_tool(bridge, "autocad", std::nullopt, std::string("import-mesh-bundle"), params, timeout);
    ++run.imports;
    // Kept so that a test can build the expected message around the bridge's wording without
    // spelling it out.
    if (!outcome) run.bridge_error = outcome.error().text;
    // Outcomes are recorded in sending order. When record() returns false the loop ends:
    // compensate() deletes what earlier chunks created and returns the final error text, and later
    // chunks are not sent.
    if (!state.record(outcome)) {
      run.outcome = co_await state.compensate(bridge, std::nullopt, std::string("A.dwg"), std::string(kTargetDoc));
      co_return run;
    }
  }
  // Reached once record() has accepted all n outcomes, so there is no failed chunk to merge.
  run.outcome = json::write(state.merged_reply());
  co_return run;
}

TEST_F(ExactCleanup, PerChunkFailureCompensatesEarlierChunks) {
  // The scripts are used in call order: the first import is answered and the second gets no
  // answer.
  plugin->script_tool_calls("import-mesh-bundle",
                            {answer(R"({"success":true,"result":{"importedCount":4,"targetIds":["H1"," h2","H3","h4 "]}})"),
                             CadToolScript::of(Kind::never)});
  plugin->script_tool("delete-objects", answer(R"({"success":true,"result":{"deleted":4,"deletedIds":["h1","h2","h3","h4"]}})"));
  // Chunk 2 is never answered: its outcome is unknown at the bridge once its
  // 3 s have run out. Chunk 1, answered at once, has the same 3 s.
  auto run = cad.app.run(run_per_chunk(cad.bridge, 3, 3));
  EXPECT_EQ(run.imports, 2u);  // chunk 3 is never sent
  // The message has three parts: the unknown outcome of chunk 2, the verified removal of the 4
  // objects from chunk 1, and a note that chunk 2 itself may or may not have been committed. A
  // plain refusal, as in the next table, carries no such note.
  EXPECT_EQ(run.outcome, "분할 번들 2/3 가져오기 결과를 확인하지 못했습니다: " + run.bridge_error +
                             "; 앞선 성공 청크의 객체 4개는 정확한 ID로 정리 검증을 완료했습니다"
                             "; 실패 청크 자체의 커밋 여부는 현재 CAD 플러그인 프로토콜로 확인할 수 없습니다");
  EXPECT_EQ(run.bridge_error.rfind("OUTCOME_UNKNOWN: ", 0), 0u) << run.bridge_error;
  // The ids are sent normalised here, " h2" as h2, because they come from the recorded state and
  // not straight from the reply.
  EXPECT_EQ(deletes(), std::vector<std::string>{
                           R"({"ids":["h1","h2","h3","h4"],"targetDocumentName":"A.dwg","targetDocumentPath":"C:\\Work\\A.dwg"})"});
}

TEST_F(ExactCleanup, PerChunkOutcomesTable) {
  const std::string ok2 = R"({"success":true,"result":{"importedCount":2,"targetIds":["a","b"]}})";
  // Each row runs three chunks at most. A first chunk that fails leaves nothing to delete, so no
  // request goes out. A missing error text becomes "unknown error", while an empty one stays empty
  // after the colon. In the unverifiable row the count says 3 but x and y are known, so those two
  // are still deleted and the message adds that unreturned ids cannot be cleaned up. In the
  // success row the counts give 2+1+0=3, and the merged reply keeps "C" in its original case.
  struct Case {
    std::vector<std::string> replies;  // one per request, in order
    // Empty when no delete request is expected, in which case none is scripted.
    std::string delete_reply;
    std::size_t imports;
    std::string outcome;
    std::vector<std::string> deleted;  // ids of each delete request
  } cases[] = {
      {{R"({"success":false})"}, "", 1, "분할 번들 1/3 가져오기 실패: unknown error", {}},
      {{ok2, R"({"success":false,"error":""})"},
       R"({"success":true,"result":{"deleted":2,"deletedIds":["a","b"]}})",
       2,
       "분할 번들 2/3 가져오기 실패: ; 앞선 성공 청크의 객체 2개는 정확한 ID로 정리 검증을 완료했습니다",
       {R"(["a","b"])"}},
      // A verified chunk repeating an earlier id: its own new id is deleted too.
      {{ok2, R"({"success":true,"result":{"importedCount":2,"targetIds":["B","c"]}})"},
       R"({"success":true,"result":{"deleted":3,"deletedIds":["a","b","c"]}})",
       2,
       "분할 번들 2/3가 앞선 청크와 중복 targetIds를 반환했습니다"
       "; 앞선 성공 청크의 객체 3개는 정확한 ID로 정리 검증을 완료했습니다",
       {R"(["a","b","c"])"}},
      // A success that cannot be verified; the clean-up itself is refused.
      {{R"({"success":true,"result":{"importedCount":3,"targetIds":["x","y"]}})"},
       R"({"success":false})",
       1,
       "분할 번들 1/3 성공 응답을 보상 가능한 상태로 검증하지 못했습니다: "
       "성공 청크의 importedCount와 정규화된 고유 targetIds 수가 일치하지 않습니다"
       "; 앞선 성공 청크 객체 2개의 정리도 검증하지 못했습니다: CAD cleanup failed"
       "; 해당 성공 청크가 반환하지 않은 객체 ID는 자동으로 정리할 수 없습니다",
       {R"(["x","y"])"}},
      {{ok2, R"({"success":true,"result":{"importedCount":1,"ids":["C"],"diagnostics":{"n":1}}})",
        R"({"success":true,"result":{"importedCount":0,"targetIds":[]}})"},
       "",
       3,
       R"({"success":true,"result":{"importedCount":3,"targetIds":["a","b","C"],"chunkCount":3,"diagnostics":{"n":1}}})",
       {}},
  };
  // Marks where this row's requests begin, since deletes() returns those of all rows so far.
  std::size_t before = 0;
  for (auto& c : cases) {
    std::vector<CadToolScript> scripts;
    for (auto& r : c.replies) scripts.push_back(answer(r));
    plugin->script_tool_calls("import-mesh-bundle", scripts);
    if (!c.delete_reply.empty()) plugin->script_tool("delete-objects", answer(c.delete_reply));
    auto run = cad.app.run(run_per_chunk(cad.bridge, 3));
    EXPECT_EQ(run.imports, c.imports) << c.outcome;
    EXPECT_EQ(run.outcome, c.outcome);
    auto all = deletes();
    std::vector<std::string> deleted;
    for (std::size_t i = before; i < all.size(); ++i) deleted.push_back(json::write(json::parse(all[i]).at("ids")));
    before = all.size();
    EXPECT_EQ(deleted, c.deleted) << c.outcome;
  }
}

TEST_F(ExactCleanup, ReplacePreviousTable) {
  constexpr const char* overlap = "새 객체 ID가 이전 객체 ID와 겹쳐 잘못 삭제될 수 있으므로 교체를 중단했습니다";
  // Previous objects are deleted only after the new ones are verified and found not to overlap
  // them. When they are kept, the record lists new ids first and then the previous ones in their
  // original spelling, so that both can still be found later. Verified new ids are recorded
  // normalised, N1 as n1; unverified ones stay raw. In the overlap row p1 is in both lists and is
  // recorded once.
  struct Case {
    std::string strategy, reply;
    // Unset when there was no earlier transfer to replace.
    std::optional<std::string> previous;
    std::string delete_reply;
    // Unset means that there is nothing to record, which differs from "[]", a record saying that
    // no objects remain.
    std::optional<std::string> record;
    std::optional<std::string> error;
    std::vector<std::string> deleted;
  } cases[] = {
      // A new id equal to a previous one in another case: nothing deleted.
      {"replace-previous", R"({"success":true,"result":{"importedCount":2,"targetIds":["N1","P1"]}})",
       R"(["p1"," P2"])", "", R"(["n1","p1"," P2"])", overlap, {}},
      // An untracked reply: nothing deleted or recorded.
      {"replace-previous", R"({"success":true,"result":{"importedCount":2}})", R"(["p1"])", "", std::nullopt,
       "새 전송 객체를 정확히 추적하지 못해 이전 객체를 삭제하지 않았습니다: 성공 청크가 targetIds를 반환하지 않았습니다",
       {}},
      // Untracked, but the raw ids are recorded ahead of the kept previous ones.
      {"replace-previous", R"({"success":true,"result":{"importedCount":1,"targetIds":["N"," n"]}})", R"(["P"])", "",
       R"(["N"," n","P"])",
       "새 전송 객체를 정확히 추적하지 못해 이전 객체를 삭제하지 않았습니다: "
       "성공 청크의 importedCount와 정규화된 고유 targetIds 수가 일치하지 않습니다",
       {}},
      // A verified empty import deletes the previous objects and records nothing left.
      {"replace-previous", R"({"success":true,"result":{"importedCount":0,"targetIds":[]}})", R"(["P1","p2"])",
       R"({"success":true,"result":{"deleted":2,"deletedIds":["p1","p2"]}})", "[]", std::nullopt,
       {R"(["P1","p2"])"}},
      // A refused delete keeps the previous ids behind the new ones.
      {"replace-previous", R"({"success":true,"result":{"importedCount":1,"targetIds":["N1"]}})", R"(["P1","p2"])",
       R"({"success":false,"error":"locked"})", R"(["n1","P1","p2"])",
       "이전 전송 객체의 정확한 삭제를 검증하지 못했습니다: locked", {R"(["P1","p2"])"}},
      // The first replace into a document deletes nothing.
      {"replace-previous", R"({"success":true,"result":{"importedCount":1,"targetIds":["N1"]}})", std::nullopt, "",
       R"(["n1"])", std::nullopt, {}},
      // add-copy records the plug-in's values unchanged.
      {"add-copy", R"({"success":true,"result":{"importedCount":2,"targetIds":["A"," b"]}})", std::nullopt, "",
       R"(["A"," b"])", std::nullopt, {}},
      {"add-copy", R"({"success":true,"result":{"importedCount":2}})", std::nullopt, "", std::nullopt, std::nullopt, {}},
  };
  std::size_t before = 0;
  for (auto& c : cases) {
    if (!c.delete_reply.empty()) plugin->script_tool("delete-objects", answer(c.delete_reply));
    std::optional<json::array> previous;
    if (c.previous) previous = json::parse(*c.previous).as_array();
    auto out = cad.app.run(replace_previous_cleanup(cad.bridge, c.strategy, "autocad", std::nullopt,
                                                    json::parse(c.reply), previous, std::nullopt, std::string(kTargetDoc)));
    // Compared as text, with the unset case kept apart from an empty array.
    EXPECT_EQ(out.ids_to_record ? std::optional(json::write(*out.ids_to_record)) : std::nullopt, c.record) << c.reply;
    EXPECT_EQ(out.replace_error, c.error) << c.reply;
    auto all = deletes();
    std::vector<std::string> sent;
    // Takes just the ids, because the document path is the same in all rows.
    for (std::size_t i = before; i < all.size(); ++i) sent.push_back(json::write(json::parse(all[i]).at("ids")));
    before = all.size();
    EXPECT_EQ(sent, c.deleted) << c.reply;
  }
}

}  // namespace
}  // namespace vq
