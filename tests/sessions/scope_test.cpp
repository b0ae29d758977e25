/*
 * Drives the session commands end to end and checks both what they answer and what they leave in
 * the tables. Tests open a document's scope first, because sessions hang on that document row,
 * then save named or draft sessions and read them back through another command or direct SQL.
 * Revisions guard saves and deletes, while last-opened times order the lists, so steps whose times
 * get compared are kept apart by a short sleep. The closing tests cover runtime identities:
 * handing their work to a saved identity, and sweeping the rows that stayed empty.
 */
#include <thread>

#include "session_fixture.hpp"
#include "sessions/store.hpp"
#include "util/time.hpp"

namespace vq::test {
namespace {

using ScopeTest = SessionFixture;

// Stored times are text with milliseconds, so 3 ms is enough to give two steps different stamps.
// Without the gap, equal stamps would make order checks fall back to the id and "later than"
// checks fail.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

TEST_F(ScopeTest, OpenScopeRecordsDocumentAsSent) {
  // Leading blanks and upper case are deliberate: the id is answered and stored exactly as sent,
  // while platform, kind and hash are stored trimmed and in lower case, so 64 'B' become 64 'b'.
  auto sent = "  AutoCAD-PATH-" + std::string(64, 'B');
  auto scope = ok("software_sessions_open_scope", {{"documentId", sent}, {"platform", " AUTOCAD "}});
  // Comparing the written text also fixes the key order, and that a scope without work answers a
  // null draft and an empty list instead of leaving the keys out.
  EXPECT_EQ(json::write(scope), R"({"documentId":")" + sent + R"(","identityKind":"path","restorable":true,"draft":null,"sessions":[]})");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents WHERE id = '" + sent +
                                 "' AND platform = 'autocad' AND identity_kind = 'path' AND identity_hash = '" +
                                 std::string(64, 'b') + "' AND display_name = 'Untitled'"),
            1);
  // The same document in lower case is another id holding the same identity.
  EXPECT_EQ(call("software_sessions_open_scope", {{"documentId", doc_id("autocad", "path", 'b')}, {"platform", "autocad"}}).error,
            "CONFLICT: software session constraint");
}

TEST_F(ScopeTest, OpenScopeChecks) {
  // This id is malformed and its platform differs too. The plain INVALID_SCOPE shows that the id
  // is parsed before the platforms are compared.
  EXPECT_EQ(call("software_sessions_open_scope", {{"documentId", "autocad-path-x"}, {"platform", "sketchup"}}).error,
            "INVALID_SCOPE");
  EXPECT_EQ(call("software_sessions_open_scope", {{"documentId", doc_id()}, {"platform", "sketchup"}}).error,
            "INVALID_SCOPE: platform mismatch");
  // Blanks around a platform are dropped, as in the test above, but one inside it is not.
  EXPECT_EQ(call("software_sessions_open_scope", {{"documentId", doc_id()}, {"platform", "auto cad"}}).error,
            "INVALID_SCOPE: platform mismatch");
  // A refused opening must not leave a document row behind.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents"), 0);
  struct Case {
    const char* kind;
    bool restorable;
  };
  // The four ids share platform and hash and differ only in kind, so they must count as four
  // separate identities. Only path and native can be found again later and are restorable.
  for (auto c : {Case{"path", true}, Case{"native", true}, Case{"runtime", false}, Case{"legacy", false}}) {
    auto scope = open_scope(doc_id("revit", c.kind));
    EXPECT_EQ(str(scope, "identityKind"), c.kind);
    EXPECT_EQ(scope.at("restorable").as_bool(), c.restorable) << c.kind;
  }
}

TEST_F(ScopeTest, DisplayNameRules) {
  auto doc = doc_id();
  // The query has no WHERE, so it reads the right row only while this test keeps to a single
  // document.
  auto name = [&] { return *scalar<std::optional<std::string>>("SELECT display_name FROM software_documents"); };
  open_scope(doc);
  EXPECT_EQ(name(), "Untitled");
  // The ends are trimmed and the tab is removed, not turned into a blank; the blank after it
  // stays, which gives "Plan A.dwg".
  open_scope(doc, " Plan\t A.dwg ");
  EXPECT_EQ(name(), "Plan A.dwg");
  // An empty name, blanks, control characters alone and 513 characters are no usable names.
  // Opening still succeeds and keeps the earlier name; it does not go back to "Untitled".
  for (std::string kept : {std::string(""), std::string("   "), std::string("\x01\x02"), std::string(513, 'n')}) {
    open_scope(doc, kept);
    EXPECT_EQ(name(), "Plan A.dwg");
  }
  // An explicit null counts the same as a missing name.
  ok("software_sessions_open_scope", {{"documentId", doc}, {"platform", "autocad"}, {"displayName", nullptr}});
  EXPECT_EQ(name(), "Plan A.dwg");
  // 512 is the longest name accepted, one less than the one ignored above.
  open_scope(doc, std::string(512, 'm'));
  EXPECT_EQ(name(), std::string(512, 'm'));
}

TEST_F(ScopeTest, ScopeListsDraftAndNamedByLastOpening) {
  auto doc = doc_id();
  open_scope(doc);
  ASSERT_TRUE(save("named", save_input(doc, "b", std::nullopt)).ok);
  pause();
  ASSERT_TRUE(save("named", save_input(doc, "a", std::nullopt)).ok);
  pause();
  // The draft is saved last, yet it must show up only in its own field and not as a third entry of
  // the list.
  ASSERT_TRUE(save("draft", save_input(doc, "d", std::nullopt, {{"draft", true}})).ok);
  auto scope = open_scope(doc);
  EXPECT_EQ(str(scope.at("draft"), "id"), "d");
  EXPECT_EQ(json::write(scope.at("draft").at("payload")), R"({"draft":true})");
  auto& list = scope.at("sessions").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "id"), "a");
  EXPECT_EQ(str(list[1], "id"), "b");
  // The draft comes with its payload so work can resume at once; list entries leave theirs out,
  // and load_named fetches it.
  EXPECT_FALSE(list[0].as_object().contains("payload"));

  pause();
  // Id order alone would also have given a, b above. Bringing b to the front proves that the last
  // opening decides.
  ok("software_sessions_touch_named", {{"documentId", doc}, {"sessionId", "b"}});
  scope = open_scope(doc);
  EXPECT_EQ(str(scope.at("sessions").as_array()[0], "id"), "b");
}

TEST_F(ScopeTest, LoadNamed) {
  auto doc = doc_id();
  open_scope(doc);
  auto saved = save("named", save_input(doc, "s", std::nullopt, {{"k", "v"}})).value;
  // Saved so that the cases below can ask for a draft's id through the command for named sessions.
  ASSERT_TRUE(save("draft", save_input(doc, "d", std::nullopt)).ok);
  pause();
  auto first = ok("software_sessions_load_named", {{"documentId", doc}, {"sessionId", "s"}});
  EXPECT_EQ(json::write(first.at("payload")), R"({"k":"v"})");
  // A load stamps the row but answers the time of the opening before it. The first load therefore
  // still shows the time of the save, and the second shows the stamp left by the first.
  EXPECT_EQ(str(first, "lastOpenedAt"), str(saved, "lastOpenedAt"));
  pause();
  auto second = ok("software_sessions_load_named", {{"documentId", doc}, {"sessionId", "s"}});
  EXPECT_GT(str(second, "lastOpenedAt"), str(first, "lastOpenedAt"));
  // Opening is not an edit: revision and updatedAt stay as the save left them.
  EXPECT_EQ(num(second, "revision"), 1);
  EXPECT_EQ(str(second, "updatedAt"), str(saved, "updatedAt"));

  struct Case {
    std::string document, session, error;
  };
  // A draft, an unknown id and a session asked for under another document get the same answer.
  // With both ids wrong ("bad", "s p") the document is reported, so it is checked first. 129
  // characters is one over the limit for a session id.
  const Case cases[] = {
      {doc, "d", "NOT_FOUND: software session"},
      {doc, "nope", "NOT_FOUND: software session"},
      {doc_id("autocad", "path", 'c'), "s", "NOT_FOUND: software session"},
      {"bad", "s p", "INVALID_SCOPE"},
      {doc, std::string(129, 's'), "INVALID_SESSION: id"},
      {doc, "", "INVALID_SESSION: id"},
      {doc, "a/b", "INVALID_SESSION: id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails("software_sessions_load_named", {{"documentId", c.document}, {"sessionId", c.session}}), c.error)
        << c.session;
}

TEST_F(ScopeTest, CorruptStoredPayload) {
  auto doc = doc_id();
  open_scope(doc);
  ASSERT_TRUE(save("named", save_input(doc, "s", std::nullopt)).ok);
  ASSERT_TRUE(save("draft", save_input(doc, "d", std::nullopt)).ok);
  db->with_lock([](Connection& c) {
    // There is no WHERE, so the named session and the draft both get the cut-off JSON. The old
    // date makes any later stamp easy to recognise.
    c.exec("UPDATE software_sessions SET payload_json = '{\"broken\":', last_opened_at = '2000-01-01T00:00:00.000Z'");
    return 0;
  });
  EXPECT_EQ(fails("software_sessions_load_named", {{"documentId", doc}, {"sessionId", "s"}}),
            "DB_ERROR: local software session");
  // The load marked it opened before the payload was read.
  EXPECT_NE(*scalar<std::optional<std::string>>("SELECT last_opened_at FROM software_sessions WHERE id = 's'"),
            "2000-01-01T00:00:00.000Z");
  // Opening the scope fails as well, because its answer includes the draft's payload.
  EXPECT_EQ(fails("software_sessions_open_scope", {{"documentId", doc}, {"platform", "autocad"}}),
            "DB_ERROR: local software session");
  // Lists read no payload.
  EXPECT_EQ(ok("software_sessions_recent", {}).as_array().size(), 1u);
}

TEST_F(ScopeTest, RecentAcrossDocuments) {
  auto a = doc_id("autocad");
  auto b = doc_id("rhino", "native");
  open_scope(a, "A");
  open_scope(b, "B");
  for (int i = 0; i < 3; ++i) {
    // s0 and s2 go to a, s1 to b, so the list has to cross documents to come out as s2, s1, s0.
    ASSERT_TRUE(save("named", save_input(i % 2 ? b : a, "s" + std::to_string(i), std::nullopt)).ok);
    pause();
  }
  // As the latest save, this draft would head the list if drafts were counted.
  ASSERT_TRUE(save("draft", save_input(a, "draft", std::nullopt)).ok);
  auto list = ok("software_sessions_recent", {}).as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(str(list[0], "id"), "s2");
  EXPECT_EQ(str(list[1], "id"), "s1");
  EXPECT_EQ(str(list[1], "documentName"), "B");
  EXPECT_EQ(str(list[1], "platform"), "rhino");
  // projectId carries the document id, which tells a caller which scope to open for the entry.
  EXPECT_EQ(str(list[1], "projectId"), b);

  pause();
  // s0 is the oldest of the three, so only the stamp set by this load can bring it to the front.
  ok("software_sessions_load_named", {{"documentId", a}, {"sessionId", "s0"}});
  EXPECT_EQ(str(ok("software_sessions_recent", {{"limit", 1}}).as_array()[0], "id"), "s0");

  // Same opening time: by id.
  db->with_lock([](Connection& c) {
    // With one shared stamp only the id is left to decide. The expected s1, s2 is the reverse of
    // the order their saves gave above.
    c.exec("UPDATE software_sessions SET last_opened_at = '2030-01-01T00:00:00.000Z' WHERE id IN ('s1', 's2')");
    return 0;
  });
  list = ok("software_sessions_recent", {{"limit", 2}}).as_array();
  EXPECT_EQ(str(list[0], "id"), "s1");
  EXPECT_EQ(str(list[1], "id"), "s2");
}

TEST_F(ScopeTest, RecentLimit) {
  auto doc = doc_id();
  open_scope(doc);
  // No pause is needed, since only the number of entries is checked.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(save("named", save_input(doc, "s" + std::to_string(i), std::nullopt)).ok);
  struct Case {
    json::value limit;
    std::size_t count;
  };
  // Null means no limit is sent and gives the default of 30. Zero is raised to 1. 500 and
  // 4294967295, the largest unsigned 32-bit number, are accepted and answer the 100 sessions
  // stored.
  const Case cases[] = {{nullptr, 30}, {0, 1}, {1, 1}, {55, 55}, {500, 100}, {4294967295ull, 100}};
  for (const auto& c : cases) {
    json::object args;
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(ok("software_sessions_recent", args).as_array().size(), c.count) << json::write(c.limit);
  }
  // A negative number, a fraction, a string and 4294967296, one past the 32-bit range, are refused
  // as arguments instead of being clamped like the values above.
  for (const json::value& bad : {json::value(-1), json::value(2.5), json::value("3"), json::value(4294967296ll)})
    EXPECT_TRUE(fails("software_sessions_recent", {{"limit", bad}}).starts_with("invalid args `limit`")) << json::write(bad);
}

TEST_F(ScopeTest, TouchNamed) {
  auto doc = doc_id();
  open_scope(doc);
  auto saved = save("named", save_input(doc, "s", std::nullopt)).value;
  ASSERT_TRUE(save("draft", save_input(doc, "d", std::nullopt)).ok);
  pause();
  EXPECT_TRUE(ok("software_sessions_touch_named", {{"documentId", doc}, {"sessionId", "s"}}).is_null());
  // Touching a draft is accepted, whereas load_named answers NOT_FOUND for one.
  EXPECT_TRUE(ok("software_sessions_touch_named", {{"documentId", doc}, {"sessionId", "d"}}).is_null());
  auto loaded = ok("software_sessions_load_named", {{"documentId", doc}, {"sessionId", "s"}});
  EXPECT_EQ(num(loaded, "revision"), 1);
  EXPECT_EQ(str(loaded, "updatedAt"), str(saved, "updatedAt"));
  // A load answers the stamp from before itself, so the later time seen here was set by the touch
  // and not by this load.
  EXPECT_GT(str(loaded, "lastOpenedAt"), str(saved, "lastOpenedAt"));
  // A touch never breaks the next revision-checked save.
  EXPECT_TRUE(save("named", save_input(doc, "s", 1)).ok);

  struct Case {
    std::string document, session, error;
  };
  // In the third case both ids are wrong and the document's error wins, the same order as in
  // load_named.
  const Case cases[] = {
      {doc, "ghost", "NOT_FOUND: software session"},
      {doc_id("autocad", "path", 'c'), "s", "NOT_FOUND: software session"},
      {"x", std::string(129, 's'), "INVALID_SCOPE"},
      {doc, std::string(129, 's'), "INVALID_SESSION: id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails("software_sessions_touch_named", {{"documentId", c.document}, {"sessionId", c.session}}), c.error);
}

TEST_F(ScopeTest, DeleteNamed) {
  auto doc = doc_id();
  auto other = doc_id("autocad", "path", 'c');
  open_scope(doc);
  open_scope(other);
  ASSERT_TRUE(save("named", save_input(doc, "a", std::nullopt)).ok);
  ASSERT_TRUE(save("named", save_input(doc, "a", 1)).ok);  // revision 2
  auto b = save_input(doc, "b", std::nullopt);
  // Makes b point to a, so that deleting a shows what happens to a session based on it.
  b["baseSessionId"] = "a";
  ASSERT_TRUE(save("named", b).ok);
  ASSERT_TRUE(save("draft", save_input(doc, "d", std::nullopt)).ok);
  // The revision is passed as a JSON value, not an integer, so the last check can send 2.0 with
  // its type intact.
  auto del = [&](const std::string& document, const std::string& session, json::value rev) {
    return call("software_sessions_delete_named",
                {{"documentId", document}, {"sessionId", session}, {"expectedRevision", rev}});
  };
  struct Case {
    std::string document, session;
    json::value revision;
    std::string error;
  };
  // The order of checks shows in the answers: document id, session id, revision, then the stored
  // row. "ghost" with revision 0 is INVALID_REVISION although no such session exists, and with 1
  // it is NOT_FOUND. Revision 1 of a is stale after its second save. A draft answers CONFLICT, and
  // a session belonging to another document is NOT_FOUND even with the right revision.
  const Case refusals[] = {
      {"bad", "a b", 0, "INVALID_SCOPE"},
      {doc, "a b", 0, "INVALID_SESSION: id"},
      {doc, std::string(129, 'a'), 1, "INVALID_SESSION: id"},
      {doc, "ghost", 0, "INVALID_REVISION"},
      {doc, "ghost", -4, "INVALID_REVISION"},
      {doc, "a", 1, "CONFLICT: software session changed"},
      {doc, "d", 1, "CONFLICT: software session changed"},
      {other, "a", 2, "NOT_FOUND: software session"},
      {doc, "ghost", 1, "NOT_FOUND: software session"},
  };
  for (const auto& c : refusals) EXPECT_EQ(del(c.document, c.session, c.revision).error, c.error) << c.session;
  // a, b and the draft are still there: a refusal removes nothing.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions"), 3);
  // This is the delete that counts. Here only an argument error is ruled out; the row count below
  // shows that a is gone.
  EXPECT_TRUE(del(doc, "a", 2).error.starts_with("invalid args") == false);

  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions WHERE id = 'a'"), 0);
  // Deleting a base clears the reference in b; it neither removes b nor blocks the delete.
  EXPECT_TRUE(ok("software_sessions_load_named", {{"documentId", doc}, {"sessionId", "b"}}).at("baseSessionId").is_null());
  EXPECT_EQ(del(doc, "a", 2).error, "NOT_FOUND: software session");
  // Both document rows stay, since deleting a session does not touch its document.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents"), 2);
  // 2.0 is a whole number but of floating type, so it is refused as an argument before the missing
  // session is looked up.
  EXPECT_TRUE(del(doc, "a", 2.0).error.starts_with("invalid args `expectedRevision`"));
}

// A drawing known only by its connection (a runtime identity) gets a path
// when it is first saved: opening the path's scope with the runtime id as
// `fromDocumentId` takes the work along, and the runtime row goes once it
// holds nothing.
TEST_F(ScopeTest, OpenScopeTakesOverTheWorkOfTheRuntimeIdentity) {
  // The flags say which work exists before the path's scope is opened. A document has one draft,
  // so when the path already has "pd" that one stays, "rn" still moves, and "rd" remains behind,
  // which keeps the runtime row.
  struct Case {
    std::string name;
    bool runtime_draft, runtime_named, path_draft;
    std::string draft;                 // the scope's draft id ("" for none)
    std::vector<std::string> sessions;  // the scope's named sessions
    bool runtime_kept;
  } cases[] = {
      {"draft and named sessions move", true, true, false, "rd", {"rn"}, false},
      {"a runtime identity that held nothing", false, false, false, "", {}, false},
      {"the path already has a draft", true, true, true, "pd", {"rn"}, true},
      {"only named sessions", false, true, true, "pd", {"rn"}, false},
  };
  char fill = '0';
  // Each round raises fill first, so the cases use '1' to '4' and do not collide in the shared
  // database. The delete after the loop relies on this: the first case's session is "rn1" under
  // the path filled with '1'.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = doc_id("autocad", "runtime", ++fill);
    auto path = doc_id("autocad", "path", fill);
    // Session ids are unique over all documents.
    auto id = [&](std::string base) { return base + fill; };
    open_scope(runtime);
    if (c.runtime_draft) {
      ASSERT_TRUE(save("draft", save_input(runtime, id("rd"), 0, {{"typed", "벽 정리"}})).ok);
      // The first save expects 0 because no draft exists yet and creates revision 1; this one
      // expects 1 and makes it 2, the number looked for after the move.
      ASSERT_TRUE(save("draft", save_input(runtime, id("rd"), 1, {{"typed", "벽 정리해 줘"}})).ok);
    }
    if (c.runtime_named) {
      ASSERT_TRUE(save("named", save_input(runtime, id("rn"), std::nullopt)).ok);
    }
    if (c.path_draft) {
      open_scope(path);
      ASSERT_TRUE(save("draft", save_input(path, id("pd"), 0, {{"typed", "원래 도면"}})).ok);
    }
    auto scope = ok("software_sessions_open_scope", {{"documentId", path},
                                                     {"platform", "autocad"},
                                                     {"displayName", "평면.dwg"},
                                                     {"fromDocumentId", runtime}});
    const auto& draft = scope.at("draft");
    EXPECT_EQ(draft.is_null() ? "" : str(draft, "id"), c.draft.empty() ? "" : id(c.draft));
    if (c.draft == "rd") {
      // The same draft, revision and work, now under the path.
      EXPECT_EQ(num(draft, "revision"), 2);
      EXPECT_EQ(str(draft, "projectId"), path);
      EXPECT_EQ(json::write(draft.at("payload")), R"({"typed":"벽 정리해 줘"})");
    }
    std::vector<std::string> named;
    for (auto& s : scope.at("sessions").as_array()) named.push_back(str(s, "id"));
    std::vector<std::string> expected;
    for (auto& n : c.sessions) expected.push_back(id(n));
    EXPECT_EQ(named, expected);
    // The runtime row may go only once it holds nothing; dropping it in the third case would lose
    // the draft left behind.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents WHERE id = '" + runtime + "'"),
              c.runtime_kept ? 1 : 0);
    // One flag serves both counts, because the only session that can remain is the single draft
    // "rd".
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions WHERE document_id = '" + runtime + "'"),
              c.runtime_kept ? 1 : 0);
    // The name given with the takeover also reaches a path row that already existed as "Untitled".
    EXPECT_EQ(*scalar<std::optional<std::string>>("SELECT display_name FROM software_documents WHERE id = '" + path + "'"),
              "평면.dwg");
    // Saves go on under the path with the revision the scope answered.
    if (c.draft == "rd") {
      // Accepted only because the move kept revision 2.
      EXPECT_TRUE(save("draft", save_input(path, id("rd"), 2)).ok);
    }
  }
  // A named session moved keeps its revision and can be deleted under the path.
  EXPECT_TRUE(call("software_sessions_delete_named",
                   {{"documentId", doc_id("autocad", "path", '1')}, {"sessionId", "rn1"}, {"expectedRevision", 1}})
                  .ok);

  // Only a runtime identity of the same platform hands its work to a saved identity.
  auto runtime = doc_id("autocad", "runtime", 'e');
  // In turn: a source that is not a runtime identity, a source of another platform, a runtime
  // target, a legacy target and a malformed source. None of these documents has been opened yet,
  // so the ids alone decide.
  struct Refused {
    std::string document, from;
  } refused[] = {
      {doc_id("autocad", "path", 'f'), doc_id("autocad", "path", 'e')},
      {doc_id("autocad", "path", 'f'), doc_id("zwcad", "runtime", 'e')},
      {doc_id("autocad", "runtime", 'f'), runtime},
      {doc_id("autocad", "legacy", 'f'), runtime},
      {doc_id("autocad", "path", 'f'), "autocad-runtime-x"},
  };
  for (auto& r : refused) {
    EXPECT_EQ(call("software_sessions_open_scope", {{"documentId", r.document}, {"platform", "autocad"}, {"fromDocumentId", r.from}}).error,
              "INVALID_SCOPE")
        << r.document << " from " << r.from;
  }
  // A native identity takes it over too, and null counts as not given.
  open_scope(runtime);
  ASSERT_TRUE(save("draft", save_input(runtime, "re", 0)).ok);
  auto native = ok("software_sessions_open_scope",
                   {{"documentId", doc_id("autocad", "native", 'e')}, {"platform", "autocad"}, {"fromDocumentId", runtime}});
  EXPECT_EQ(str(native.at("draft"), "id"), "re");
  ok("software_sessions_open_scope", {{"documentId", doc_id("autocad", "path", 'f')}, {"platform", "autocad"}, {"fromDocumentId", nullptr}});
}

// Each connection is known by a runtime identity whose row the scope records;
// the start of the next run removes those that never held work.
TEST_F(ScopeTest, StartSweepsRuntimeRowsThatNeverHeldWork) {
  auto empty_runtime = doc_id("autocad", "runtime", '1');
  auto busy_runtime = doc_id("autocad", "runtime", '2');
  auto empty_path = doc_id("autocad", "path", '3');
  // These three are recorded before the cut-off. Only the first is both a runtime identity and
  // without work; the path is empty too but must stay.
  for (auto& d : {empty_runtime, busy_runtime, empty_path}) open_scope(d);
  ASSERT_TRUE(save("named", save_input(busy_runtime, "n", std::nullopt)).ok);
  pause();
  // The pauses on both sides put the cut-off strictly between the rows before and after it, so no
  // row shares its millisecond.
  auto started = time::now_utc_text();
  pause();
  auto fresh_runtime = doc_id("autocad", "runtime", '4');
  // Also empty, but recorded after the cut-off, as a connection of the current run would be. The
  // sweep must leave it alone.
  open_scope(fresh_runtime);
  auto removed = db->with_lock([&](Connection& c) { return sessions::sweep_unused_runtime_documents(c, started); });
  EXPECT_EQ(removed, 1u);
  auto ids = db->with_lock([](Connection& c) {
    std::vector<std::string> out;
    // Sorting by id puts "autocad-path-3…" before "autocad-runtime-2…" and "autocad-runtime-4…",
    // the order expected below.
    auto st = c.prepare("SELECT id FROM software_documents ORDER BY id");
    while (st.step()) out.push_back(*st.opt_text(0));
    return out;
  });
  EXPECT_EQ(ids, (std::vector<std::string>{empty_path, busy_runtime, fresh_runtime}));
}

}  // namespace
}  // namespace vq::test
