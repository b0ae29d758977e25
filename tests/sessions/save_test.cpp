/*
 * Checks what saving draft and named sessions accepts, returns and leaves in the database. Most
 * tests open a document scope first, because a save for an unrecorded document is refused, and
 * then save through the fixture and compare the answer or the exact error text. Revisions run
 * through all of it: a first save gives 1, and each later one must name the current revision. The
 * last tests set several threads or connections against each other to check the limit of 100 named
 * sessions and the handling of a locked database.
 */
#include <sqlite3.h>

#include <future>
#include <thread>

#include "sessions/store.hpp"
#include "session_fixture.hpp"
#include "util/text.hpp"

namespace vq::test {
namespace {

using SaveTest = SessionFixture;

// Runs one save for each row against freshly prepared documents. A row with an error must leave
// the stored sessions untouched; a row without one is checked against its expected id and
// revision.
TEST_F(SaveTest, RevisionRules) {
  // Each case gets its own documents holding: draft "draft-1" at revision 1,
  // named "n1" at revision 3, and named "other" in a second document.
  struct Case {
    const char* what;
    const char* kind;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> expected;
    std::optional<std::string> base;
    std::string error;  // empty: succeeds
    // This and the revision are read only for rows that succeed, so failing rows leave them out.
    std::string saved_id = {};
    std::int64_t revision = 0;
  };
  // A new id may come with no revision or with 0, while a stored one needs its exact revision. A
  // document has a single draft, so a draft save under another id updates draft-1 and answers with
  // that id. A base session must be a named session of the same document.
  const std::vector<Case> cases = {
      {"new named", "named", "fresh", std::nullopt, std::nullopt, "", "fresh", 1},
      {"new named at 0", "named", "fresh", 0, std::nullopt, "", "fresh", 1},
      {"new named at 5", "named", "fresh", 5, std::nullopt, "CONFLICT: software session no longer exists"},
      {"update at right revision", "named", "n1", 3, std::nullopt, "", "n1", 4},
      {"stale revision", "named", "n1", 2, std::nullopt, "CONFLICT: software session changed"},
      {"no revision for stored", "named", "n1", std::nullopt, std::nullopt, "CONFLICT: software session changed"},
      {"draft keeps its first id", "draft", "draft-other", 1, std::nullopt, "", "draft-1", 2},
      {"draft without revision", "draft", "draft-1", std::nullopt, std::nullopt, "CONFLICT: software session changed"},
      {"id of another document", "named", "other", std::nullopt, std::nullopt, "CONFLICT: software session constraint"},
      {"id of the draft", "named", "draft-1", std::nullopt, std::nullopt, "CONFLICT: software session constraint"},
      {"base of another document", "named", "fresh", std::nullopt, "other", "INVALID_SESSION: base session scope"},
      {"base is the draft", "named", "fresh", std::nullopt, "draft-1", "INVALID_SESSION: base session scope"},
      {"base is unknown", "named", "fresh", std::nullopt, "ghost", "INVALID_SESSION: base session scope"},
      {"base is a named session", "named", "fresh", std::nullopt, "n1", "", "fresh", 1},
  };
  // Each row takes one digit for its document ids, so the table must not grow beyond 16 rows.
  const std::string hex = "0123456789abcdef";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Session ids are unique across documents, so each case has its own.
    auto id = [i](const std::string& s) { return s + "." + std::to_string(i); };
    auto doc = doc_id("autocad", "path", hex[i]);
    auto other = doc_id("rhino", "native", hex[i]);
    open_scope(doc);
    open_scope(other);
    ASSERT_TRUE(save("draft", save_input(doc, id("draft-1"), std::nullopt)).ok);
    // Three saves bring n1 to revision 3: the first has no revision and gives 1, then naming 1
    // gives 2 and naming 2 gives 3.
    ASSERT_TRUE(save("named", save_input(doc, id("n1"), std::nullopt)).ok);
    ASSERT_TRUE(save("named", save_input(doc, id("n1"), 1)).ok);
    ASSERT_TRUE(save("named", save_input(doc, id("n1"), 2)).ok);
    ASSERT_TRUE(save("named", save_input(other, id("other"), std::nullopt)).ok);

    // The row number goes into the payload, so the check below proves that the answer holds this
    // save's data and not that of the setup.
    auto in = save_input(doc, id(*c.session_id), c.expected, {{"case", static_cast<std::int64_t>(i)}});
    if (c.base) in["baseSessionId"] = id(*c.base);
    auto r = save(c.kind, in);
    auto revision_of = [&](const std::string& s) {
      return scalar<std::int64_t>("SELECT revision FROM software_sessions WHERE id = '" + id(s) + "'");
    };
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      // A refused save must not raise a revision, and it must not leave a new row behind either.
      EXPECT_EQ(revision_of("n1"), 3);
      EXPECT_EQ(revision_of("draft-1"), 1);
      EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions WHERE id = '" + id("fresh") + "'"), 0);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(str(r.value, "id"), id(c.saved_id));
    EXPECT_EQ(num(r.value, "revision"), c.revision);
    EXPECT_EQ(str(r.value, "projectId"), doc);
    EXPECT_EQ(json::write(r.value.at("payload")), json::write(json::object{{"case", static_cast<std::int64_t>(i)}}));
    // One save uses one timestamp for the session's two times and for the document's updated_at.
    EXPECT_EQ(str(r.value, "updatedAt"), str(r.value, "lastOpenedAt"));
    EXPECT_EQ(scalar<std::optional<std::string>>("SELECT updated_at FROM software_documents WHERE id = '" + doc + "'"),
              str(r.value, "updatedAt"));
    if (c.base) EXPECT_EQ(str(r.value, "baseSessionId"), id(*c.base));
    else EXPECT_TRUE(r.value.at("baseSessionId").is_null());
  }
}

TEST_F(SaveTest, AnswerShapeAndTimes) {
  auto doc = doc_id();
  open_scope(doc, "Plan.dwg");
  auto first = save("named", save_input(doc, "s1", std::nullopt, {{"z", 1}, {"a", 2}, {"schemaVersion", 7}}));
  ASSERT_TRUE(first.ok);
  std::vector<std::string> keys;
  for (auto& m : first.value.as_object()) keys.emplace_back(m.key());
  // The comparison covers the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "platform", "kind", "name", "baseSessionId",
                                            "schemaVersion", "payload", "revision", "documentName", "createdAt",
                                            "updatedAt", "lastOpenedAt"}));
  // The payload comes back in the order it was sent, not sorted; its schemaVersion is also copied
  // to the answer's own field.
  EXPECT_EQ(json::write(first.value.at("payload")), R"({"z":1,"a":2,"schemaVersion":7})");
  EXPECT_EQ(num(first.value, "schemaVersion"), 7);
  EXPECT_EQ(str(first.value, "documentName"), "Plan.dwg");
  EXPECT_EQ(str(first.value, "kind"), "named");
  EXPECT_EQ(str(first.value, "platform"), "autocad");
  EXPECT_EQ(str(first.value, "createdAt").size(), 24u);

  // Timestamps have millisecond precision, so without a pause both saves could carry the same one
  // and the strict comparison would fail. Comparing them as strings works because the format has a
  // fixed width and runs from year to millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = save("named", save_input(doc, "s1", 1));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(str(second.value, "createdAt"), str(first.value, "createdAt"));
  EXPECT_GT(str(second.value, "updatedAt"), str(first.value, "updatedAt"));

  // The base session is what each save names: a save without one clears it.
  auto derived = save_input(doc, "s2", std::nullopt);
  derived["baseSessionId"] = "s1";
  ASSERT_EQ(str(save("named", derived).value, "baseSessionId"), "s1");
  EXPECT_TRUE(save("named", save_input(doc, "s2", 1)).value.at("baseSessionId").is_null());
}

TEST_F(SaveTest, NewDraftGetsUuidAndMissingDraftConflicts) {
  auto doc = doc_id();
  open_scope(doc);
  // Naming a revision claims that a draft already exists, so this is a conflict and no draft is
  // created.
  EXPECT_EQ(save("draft", save_input(doc, std::nullopt, 1)).error, "CONFLICT: software session no longer exists");
  auto r = save("draft", save_input(doc, std::nullopt, std::nullopt));
  ASSERT_TRUE(r.ok) << r.error;
  auto id = str(r.value, "id");
  // The text form of a version 4 UUID: 36 characters, hyphens at 8, 13, 18 and 23, and the version
  // digit at index 14.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id, text::ascii_lower(id));
  // The id sent here is ignored, since the document's existing draft is updated under its
  // generated id.
  auto again = save("draft", save_input(doc, "another", 1));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(str(again.value, "id"), id);
  EXPECT_EQ(num(again.value, "revision"), 2);
}

TEST_F(SaveTest, DocumentMustBeRecordedAsSent) {
  auto doc = doc_id();
  open_scope(doc);
  // The error is not INVALID_SCOPE, so an upper-case id passes the format check. It is then looked
  // up as sent, without lowering its case, and finds no recorded document.
  auto upper = "AUTOCAD-PATH-" + std::string(64, 'A');
  EXPECT_EQ(save("named", save_input(upper, "s", std::nullopt)).error, "CONFLICT: software session constraint");
  EXPECT_EQ(save("named", save_input(doc_id("zwcad"), "s", std::nullopt)).error,
            "CONFLICT: software session constraint");
}

// Many rows hold more than one fault, and the expected error shows which check runs first:
// document id, name, payload type, schema version, session ids, then revision. The "schema 0" row,
// for instance, also has a bad session id that goes unreported.
TEST_F(SaveTest, InputChecksInOrder) {
  auto doc = doc_id();
  struct Case {
    const char* what;
    json::object input;
    std::string error;
  };
  // Starts from a valid input and overwrites the named fields, so each fault in a row is one
  // written there.
  auto with = [&](std::initializer_list<std::pair<std::string_view, json::value>> changes) {
    json::object in{{"documentId", doc}, {"name", "ok"}, {"payload", json::object{}}};
    for (auto& [k, v] : changes) in[k] = v;
    return in;
  };
  const std::vector<Case> cases = {
      {"bad document first", with({{"documentId", "autocad-path"}, {"name", ""}, {"payload", 1}}), "INVALID_SCOPE"},
      {"blank name", with({{"name", " \t "}, {"payload", 1}}), "INVALID_SESSION: name"},
      {"long name", with({{"name", json::value(std::string(121, 'n'))}}), "INVALID_SESSION: name"},
      {"array payload", with({{"payload", json::array{}}, {"sessionId", "a b"}}), "INVALID_PAYLOAD: object required"},
      {"null payload", with({{"payload", nullptr}}), "INVALID_PAYLOAD: object required"},
      {"schema 0", with({{"payload", json::object{{"schemaVersion", 0}}}, {"sessionId", "a b"}}),
       "INVALID_PAYLOAD: schema version"},
      {"session id blank", with({{"sessionId", "a b"}, {"baseSessionId", "ok"}, {"expectedRevision", -1}}),
       "INVALID_SESSION: id"},
      {"session id slash", with({{"sessionId", "a/b"}}), "INVALID_SESSION: id"},
      {"session id long", with({{"sessionId", json::value(std::string(129, 's'))}}), "INVALID_SESSION: id"},
      {"base id", with({{"baseSessionId", ""}, {"expectedRevision", -1}}), "INVALID_SESSION: id"},
      {"negative revision", with({{"expectedRevision", -1}}), "INVALID_REVISION"},
  };
  // Both kinds of save must report the same error for the same input.
  for (const auto& c : cases) {
    EXPECT_EQ(save("named", c.input).error, c.error) << c.what;
    EXPECT_EQ(save("draft", c.input).error, c.error) << c.what;
  }
  // No scope was opened in this test, so any row here would have been made by a refused save.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents"), 0);
}

// Wrong types and missing fields are caught while the arguments are read, before the session
// checks, and the messages name the argument and the command.
TEST_F(SaveTest, MalformedInputIsRefusedByTheReader) {
  auto doc = doc_id();
  struct Case {
    json::value input;
    std::string error;
  };
  const std::string prefix = "invalid args `input` for command `software_sessions_save_named`: ";
  // A revision of 1.0 is refused although it is a whole number, because the field takes integers
  // only. A null input is reported as a missing key, not as a wrong type.
  const std::vector<Case> cases = {
      {json::object{{"name", "n"}, {"payload", json::object{}}}, prefix + "missing field `documentId`"},
      {json::object{{"documentId", doc}, {"name", "n"}}, prefix + "missing field `payload`"},
      {json::object{{"documentId", doc}, {"name", 5}, {"payload", json::object{}}},
       prefix + "invalid type: integer `5`, expected a string"},
      {json::object{{"documentId", doc}, {"name", "n"}, {"payload", json::object{}}, {"expectedRevision", 1.0}},
       prefix + "invalid type: floating point `1.0`, expected i64"},
      {json::object{{"documentId", doc}, {"name", "n"}, {"payload", json::object{}}, {"sessionId", true}},
       prefix + "invalid type: boolean `true`, expected a string"},
      {json::value("x"), prefix + "invalid type: string \"x\", expected struct SoftwareSessionSaveInput"},
      {nullptr,
       "invalid args `input` for command `software_sessions_save_named`: command software_sessions_save_named "
       "missing required key input"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("software_sessions_save_named", {{"input", c.input}}).error, c.error) << json::write(c.input);
}

TEST_F(SaveTest, PayloadSizeBoundary) {
  auto doc = doc_id();
  open_scope(doc);
  // The limit applies to the written JSON, not just to the text inside it. The wrapper {"d":""}
  // takes 8 characters, so the filler is 4,194,304 - 8 = 4,194,296 long and the whole lands
  // exactly on the limit.
  std::string fill(4'194'304 - std::string(R"({"d":""})").size(), 'x');
  auto r = save("named", save_input(doc, "big", std::nullopt, {{"d", fill}}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(scalar<std::int64_t>("SELECT LENGTH(payload_json) FROM software_sessions WHERE id = 'big'"), 4'194'304);
  // One more character makes 4,194,305 and is refused.
  EXPECT_EQ(save("named", save_input(doc, "bigger", std::nullopt, {{"d", fill + "y"}})).error, "PAYLOAD_TOO_LARGE");
}

TEST_F(SaveTest, NamedLimitHoldsUnderConcurrentSaves) {
  auto doc = doc_id();
  open_scope(doc);
  ASSERT_TRUE(save("draft", save_input(doc, "the-draft", std::nullopt)).ok);  // drafts do not count
  // Leaves exactly one free place below the limit of 100.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(save("named", save_input(doc, "s" + std::to_string(i), std::nullopt)).ok);

  // Eight new sessions at once for the last free place: exactly one wins.
  std::vector<std::future<Outcome>> saves;
  // The async policy gives each save its own thread; the default policy could put the work off
  // until get() and run the saves one after another. The index is captured by value because the
  // loop changes it while the threads run.
  for (int i = 0; i < 8; ++i)
    saves.push_back(std::async(std::launch::async,
                               [&, i] { return save("named", save_input(doc, "new" + std::to_string(i), std::nullopt)); }));
  int won = 0;
  for (auto& f : saves) {
    auto r = f.get();
    // Losers must fail with the limit error, not with a busy or constraint error.
    if (r.ok) ++won;
    else EXPECT_EQ(r.error, "LIMIT_REACHED: named software sessions");
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions WHERE kind = 'named'"), 100);

  // Existing sessions can still be saved; the draft too; another document is unaffected.
  EXPECT_TRUE(save("named", save_input(doc, "s5", 1)).ok);
  EXPECT_TRUE(save("draft", save_input(doc, "x", 1)).ok);
  EXPECT_EQ(save("named", save_input(doc, "s5-copy", std::nullopt)).error, "LIMIT_REACHED: named software sessions");
  auto other = doc_id("revit", "native");
  open_scope(other);
  EXPECT_TRUE(save("named", save_input(other, "s-other", std::nullopt)).ok);
}

TEST_F(SaveTest, LimitHoldsAcrossTwoConnections) {
  // A second connection to the same file (another process) cannot slip a
  // session in between the count and the insert.
  auto doc = doc_id();
  open_scope(doc);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(save("named", save_input(doc, "s" + std::to_string(i), std::nullopt)).ok);
  auto second = std::get<std::shared_ptr<StudioDb>>(open_studio_db(env.studio_dir()));
  // Calls the store directly, without the save command, so the record is filled by hand with the
  // payload already written as text and a fixed timestamp.
  sessions::SoftwareSessionWrite w;
  w.document_id = doc;
  w.kind = "named";
  w.name = "n";
  w.payload_json = "{}";
  w.timestamp = "2025-01-01T00:00:00.000Z";
  std::vector<std::future<std::string>> saves;
  for (int i = 0; i < 6; ++i) {
    // Odd tasks use the fixture's connection and even ones the second, three each, so that the two
    // compete for the last place.
    auto target = i % 2 ? db : second;
    // Each task works on its own copy of the record, and mutable lets it set the session id there
    // without a race with the others.
    saves.push_back(std::async(std::launch::async, [target, w, i, key = auth->account().key]() mutable {
      w.session_id = "c" + std::to_string(i);
      std::string error;
      target->with_lock([&](Connection& c) {
        AccountRows rows(c, key);
        // A failure is turned into text in error, which stays empty on success; the count below
        // relies on that. No expected revision is passed because each id is new.
        sessions::catch_session_failure(
            [&] { return sessions::save_software_session(rows, w, std::nullopt, {.enforce_named_limit = true}).revision; },
            error);
        return 0;
      });
      return error;
    }));
  }
  int won = 0;
  for (auto& f : saves) {
    auto e = f.get();
    if (e.empty()) ++won;
    else EXPECT_EQ(e, "LIMIT_REACHED: named software sessions");
  }
  EXPECT_EQ(won, 1);
  // The table is the final proof: 99 sessions from the setup plus the single winner.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions WHERE kind = 'named'"), 100);
}

TEST_F(SaveTest, BusyDatabase) {
  auto doc = doc_id();
  open_scope(doc);
  // Shortens the wait for a lock to 20 ms on the fixture's connection, so the save below gives up
  // quickly.
  db->with_lock([](Connection& c) { return sqlite3_busy_timeout(c.raw(), 20); });
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((env.studio_dir() / "studio.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without having to change any data, and holds it
  // until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(save("named", save_input(doc, "s", std::nullopt)).error, "DB_BUSY: local session database");
  // Releases the lock. The same save, again with no revision, then succeeds as a new session, so
  // the busy attempt left nothing behind.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(save("named", save_input(doc, "s", std::nullopt)).ok);
}

}  // namespace
}  // namespace vq::test
