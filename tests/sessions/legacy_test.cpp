/*
 * Checks how legacy session records are brought into the session store, first through the helper
 * functions alone and then through the import command. The import tests build items from one valid
 * template, send them as a batch and compare the imported, skipped and failed totals. They then
 * read the tables or load the session to see what was stored. Expected document and session ids
 * are hashed again here from their parts, so a change to those hash inputs breaks these tests.
 */
#include "sessions/legacy.hpp"

#include "cad/document_identity.hpp"
#include "session_fixture.hpp"
#include "util/crypto.hpp"

namespace vq::test {
namespace {

using namespace std::string_literals;
using namespace sessions;

TEST(LegacyHelpers, KeyText) {
  // The limit is inclusive at 1024 bytes, and spaces around the key are accepted.
  EXPECT_TRUE(validate_legacy_text(std::string(1024, 'k')));
  EXPECT_TRUE(validate_legacy_text(" key "));
  // Tabs, newlines and DEL are refused wherever they stand. The last entry is 1023 + 2 = 1025
  // bytes, so its trailing spaces count towards the length. The split literal keeps the b from
  // being read as another digit of the hex escape.
  for (const std::string& bad : {""s, "  \t"s, std::string(1025, 'k'), "key\n"s, "\tkey"s, "a\x7f" "b"s,
                                 std::string(1023, 'k') + "  "})
    EXPECT_FALSE(validate_legacy_text(bad)) << bad.size();
}

TEST(LegacyHelpers, Names) {
  auto payload = json::parse(R"({"drawingContext":{"documentName":"FromPayload.dwg","documentPath":"C:\\a.dwg"}})");
  EXPECT_EQ(legacy_document_name("Given.dwg"s, payload), "Given.dwg");
  // An empty name still counts as given; only an absent one falls back to the payload.
  EXPECT_EQ(legacy_document_name(""s, payload), "");
  EXPECT_EQ(legacy_document_name(std::nullopt, payload), "FromPayload.dwg");
  // A name that is not a string, a context that is not an object and a payload that is an array
  // all give no name instead of throwing.
  EXPECT_FALSE(legacy_document_name(std::nullopt, json::parse(R"({"drawingContext":{"documentName":5}})")));
  EXPECT_FALSE(legacy_document_name(std::nullopt, json::parse(R"({"drawingContext":"x"})")));
  EXPECT_FALSE(legacy_document_name(std::nullopt, json::parse(R"([1])")));

  EXPECT_EQ(legacy_display_name(std::nullopt), "Untitled");
  EXPECT_EQ(legacy_display_name("   "s), "Untitled");
  // A name over 512 bytes is replaced as a whole, not cut short.
  EXPECT_EQ(legacy_display_name(std::string(513, 'n')), "Untitled");
  EXPECT_EQ(legacy_display_name(std::string(512, 'n')), std::string(512, 'n'));
  // The outer spaces are trimmed and the inner tab is dropped, with no space put in its place.
  EXPECT_EQ(legacy_display_name(" Plan\tA "s), "PlanA");
}

TEST(LegacyHelpers, Identity) {
  auto with_path = [](std::string path) {
    json::object ctx{{"documentPath", path}};
    return json::value(json::object{{"drawingContext", ctx}});
  };
  // The s suffix matters: the hashed text contains NUL separators, and a plain C string would end
  // at the first one. The spaces around proj are part of the hash.
  auto legacy_hash = crypto::sha256_hex("software-legacy:v1\0autocad\0 proj "s);
  // One hash serves all the path cases, so the padded spelling and the one with forward slashes
  // must both normalise to this path.
  auto path_hash = *cad::build_software_document_identity("autocad", "path", "C:\\Work\\Plan.DWG");

  struct Case {
    const char* what;
    json::value payload;
    std::optional<std::string> name;
    std::string kind;
  };
  // A path identity needs an absolute path and a name that is either absent or equal to the path's
  // file name. The comparison ignores case, outer spaces and leading stars, so "  **plan.dwg "
  // matches Plan.DWG. Everything else falls back to the hash of platform and project.
  const Case cases[] = {
      {"name matches ignoring case and stars", with_path(" C:\\Work\\Plan.DWG "), "  **plan.dwg ", "path"},
      {"other name", with_path("C:\\Work\\Plan.DWG"), "Other.dwg", "legacy"},
      {"no name", with_path("C:/Work/Plan.DWG"), std::nullopt, "path"},
      {"relative path", with_path("Work\\Plan.DWG"), std::nullopt, "legacy"},
      {"blank path", with_path("  "), std::nullopt, "legacy"},
      {"no drawing context", json::object{{"x", 1}}, std::nullopt, "legacy"},
  };
  for (const auto& c : cases) {
    auto id = legacy_document_identity("autocad", " proj ", c.name, c.payload);
    EXPECT_EQ(id.kind, c.kind) << c.what;
    EXPECT_EQ(id.hash, c.kind == "path" ? path_hash : legacy_hash) << c.what;
  }
}

TEST(LegacyHelpers, Timestamp) {
  // The candidates are tried in argument order, and the first one shaped like a timestamp wins.
  EXPECT_EQ(pick_legacy_timestamp(std::nullopt, "yesterday", "2024-01-02T03:04:05Z"), "2024-01-02T03:04:05Z");
  // Outer spaces are trimmed, but the offset is kept as written and not converted to UTC.
  EXPECT_EQ(pick_legacy_timestamp(" 2024-05-06T07:08:09.123+09:00 "s, "x", "y"), "2024-05-06T07:08:09.123+09:00");
  for (const std::string& skipped : {"2024-01-02T03:04:05."s + std::string(20, '0') + "Z" /* 41 bytes */, "2024-01-02 03:04:05Z"s,
                                     "2024/01/02T03:04:05Z"s, "2024-01-02T03:04:0\t5Z"s}) {
    // With the same bad text in all three places nothing is left to pick, so a fresh timestamp is
    // made. Its 24 characters are the form 2024-01-01T00:00:00.000Z.
    auto now = pick_legacy_timestamp(skipped, skipped, skipped);
    EXPECT_NE(now, skipped);
    ASSERT_EQ(now.size(), 24u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
  }
}

class LegacyImportTest : public SessionFixture {
 protected:
  // Builds an item that passes every check, so a test changes only the field it is about. The
  // platform is padded and in mixed case to exercise its normalising, and the two times differ so
  // that a test can tell which one was stored.
  static json::object item(const std::string& storage_key, const std::string& session_id,
                           json::object payload = {{"v", 1}}) {
    return json::object{{"storageKey", storage_key}, {"legacyProjectId", "proj-1"}, {"sessionId", session_id},
                        {"platform", " AutoCAD "},   {"name", "Imported"},         {"documentName", nullptr},
                        {"payload", payload},        {"createdAt", "2024-01-01T00:00:00.000Z"},
                        {"updatedAt", "2024-02-01T00:00:00.000Z"}};
  }
  // Items that fail are counted in the answer; they do not make the command itself fail.
  json::value import(json::array batch) { return ok("software_sessions_import_legacy", {{"batch", batch}}); }
  // Totals are compared as written JSON, so the order of the keys matters too.
  static std::string counts(std::int64_t i, std::int64_t s, std::int64_t f) {
    return json::write(json::object{{"imported", i}, {"skipped", s}, {"failed", f}});
  }
  // The document id that item() leads to when no path applies: the platform trimmed and in lower
  // case, the kind, then the hash.
  static std::string legacy_doc() {
    return "autocad-legacy-" + crypto::sha256_hex("software-legacy:v1\0autocad\0proj-1"s);
  }
};

TEST_F(LegacyImportTest, BatchLimits) {
  json::array batch;
  // Different storage keys make these separate items although they share a session id.
  for (int i = 0; i < 21; ++i) batch.push_back(item("k" + std::to_string(i), "s"));
  EXPECT_EQ(fails("software_sessions_import_legacy", {{"batch", batch}}), "IMPORT_BATCH_TOO_LARGE");
  // An oversized batch is refused as a whole, not cut down to its first 20 items.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions"), 0);
  batch.pop_back();
  EXPECT_EQ(json::write(import(batch)), counts(20, 0, 0));
  EXPECT_EQ(json::write(import({})), counts(0, 0, 0));

  // A missing field is an error in reading the arguments, unlike a bad value, which only fails its
  // own item. The valid k2 beside it is therefore not stored either, and the count below stays at
  // 20.
  auto broken = item("k", "s");
  broken.erase("createdAt");
  EXPECT_EQ(fails("software_sessions_import_legacy", {{"batch", json::array{item("k2", "s"), broken}}}),
            "invalid args `batch` for command `software_sessions_import_legacy`: missing field `createdAt`");
  EXPECT_EQ(fails("software_sessions_import_legacy", {{"batch", json::array{1}}}),
            "invalid args `batch` for command `software_sessions_import_legacy`: invalid type: integer `1`, expected "
            "struct LegacySoftwareSessionInput");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions"), 20);
}

TEST_F(LegacyImportTest, FingerprintsMakeImportOnce) {
  // The second item repeats the first and is skipped within the same batch. " key" differs from
  // "key" only by a space and is still imported, so the fingerprint takes the text untrimmed.
  json::array batch{item("key", "s1"), item("key", "s1"), item(" key", "s1"), item("key", "s2 ")};
  EXPECT_EQ(json::write(import(batch)), counts(3, 1, 0));
  EXPECT_EQ(json::write(import(batch)), counts(0, 4, 0));

  // The fingerprint covers the storage key and the session id, and the new session's id is
  // "import-" followed by it.
  auto fp = crypto::sha256_hex("software-legacy-import:v1\0key\0s1"s);
  auto doc = legacy_doc();
  auto s = ok("software_sessions_load_named", {{"documentId", doc}, {"sessionId", "import-" + fp}});
  EXPECT_EQ(str(s, "name"), "Imported");
  // This is the item's updatedAt, which is preferred to its createdAt of 2024-01-01.
  EXPECT_EQ(str(s, "createdAt"), "2024-02-01T00:00:00.000Z");
  // The item's documentName is null and its payload holds no drawing context, so the fallback name
  // is used.
  EXPECT_EQ(str(s, "documentName"), "Untitled");
  EXPECT_EQ(num(s, "revision"), 1);
  EXPECT_EQ(scalar<std::optional<std::string>>("SELECT import_fingerprint FROM software_sessions WHERE id = 'import-" +
                                               fp + "'"),
            fp);

  // An ordinary named session from now on: a save keeps its fingerprint ...
  auto in = save_input(doc, "import-" + fp, 1);
  ASSERT_TRUE(save("named", in).ok);
  // Only the session saved just above has reached revision 2, so the filter selects it.
  EXPECT_EQ(scalar<std::optional<std::string>>("SELECT import_fingerprint FROM software_sessions WHERE revision = 2"),
            fp);
  EXPECT_EQ(json::write(import({item("key", "s1")})), counts(0, 1, 0));
  // ... and deleting it lets the same item in again.
  ok("software_sessions_delete_named", {{"documentId", doc}, {"sessionId", "import-" + fp}, {"expectedRevision", 2}});
  EXPECT_EQ(json::write(import({item("key", "s1")})), counts(1, 0, 0));
}

TEST_F(LegacyImportTest, ItemChecks) {
  // Puts the field and its value into the storage key, so that two items with a bad name, for
  // example, have different fingerprints and neither is skipped as a duplicate.
  auto bad = [&](const char* key, const json::value& v) {
    auto it = item(std::string("k-") + key + json::write(v), "s");
    it[key] = v;
    return it;
  };
  // Each item breaks one rule: blank or control characters in keys, 1025 bytes of session id, an
  // unknown platform, 121 characters of name, a name of control characters only, a payload that is
  // no object, and schema versions 0 and 101.
  json::array failing{
      bad("storageKey", " "),
      bad("legacyProjectId", "p\n"),
      bad("sessionId", json::value(std::string(1025, 's'))),
      bad("platform", "autocad2024"),
      bad("name", json::value(std::string(121, 'n'))),
      bad("name", "\t\x01"),
      bad("payload", json::array{}),
      bad("payload", json::object{{"schemaVersion", 0}}),
      bad("payload", json::object{{"schemaVersion", 101}}),
  };
  // These sit just inside the rules. The 2.0 is not an integer, so it is ignored and version 1 is
  // stored, whereas the integers 0 and 101 above are errors.
  json::array passing{
      bad("name", json::value(std::string(120, 'n'))),
      bad("payload", json::object{{"schemaVersion", 2.0}}),
      bad("platform", "ZWCAD"),
  };
  json::array batch = failing;
  for (auto& p : passing) batch.push_back(p);
  EXPECT_EQ(json::write(import(batch)), counts(3, 0, 6 + 3));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_sessions WHERE schema_version = 1"), 3);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents WHERE platform = 'zwcad'"), 1);
  // One document for the two AutoCAD items and one for ZWCAD; the nine failed items add none.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents"), 2);
}

TEST_F(LegacyImportTest, DocumentIdentityAndTimes) {
  json::object ctx{{"documentPath", "C:\\Work\\Plan.dwg"}};
  auto a = item("a", "s", {{"drawingContext", ctx}});
  // The star and the case are ignored, so this name fits Plan.dwg and the item goes to the path
  // document. The other item names a different file and goes to the legacy document despite having
  // the same path.
  a["documentName"] = "*plan.DWG";
  // Preferred to updatedAt when present, as the last_opened_at check below shows.
  a["lastOpenedAt"] = "2024-03-01T00:00:00.000Z";
  auto b = item("b", "s", {{"drawingContext", ctx}});
  b["documentName"] = "Other.dwg";
  // An unreadable updatedAt is passed over, so createdAt supplies the time for this item.
  b["updatedAt"] = "not a time";
  EXPECT_EQ(json::write(import({a, b})), counts(2, 0, 0));

  // Written in lower case although the item says C:\Work\Plan.dwg, because the identity ignores
  // case.
  auto path_doc = "autocad-path-" + *cad::build_software_document_identity("autocad", "path", "c:\\work\\plan.dwg");
  // The star is ignored only for matching; the display name keeps it.
  EXPECT_EQ(scalar<std::optional<std::string>>("SELECT display_name FROM software_documents WHERE id = '" + path_doc +
                                               "'"),
            "*plan.DWG");
  EXPECT_EQ(scalar<std::optional<std::string>>("SELECT last_opened_at FROM software_documents WHERE id = '" +
                                               path_doc + "'"),
            "2024-03-01T00:00:00.000Z");
  EXPECT_EQ(scalar<std::optional<std::string>>("SELECT created_at FROM software_sessions WHERE document_id = '" +
                                               legacy_doc() + "'"),
            "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(scalar<std::optional<std::string>>("SELECT display_name FROM software_documents WHERE id = '" +
                                               legacy_doc() + "'"),
            "Other.dwg");
}

TEST_F(LegacyImportTest, ExistingDocumentKeepsNameAndNewerTimes) {
  auto doc = legacy_doc();
  open_scope(doc, "Named by the user");
  // The time of opening, which is later than the item's times in 2024; the import must not move
  // the document back to those.
  auto before = *scalar<std::optional<std::string>>("SELECT updated_at FROM software_documents");
  EXPECT_EQ(json::write(import({item("k", "s")})), counts(1, 0, 0));
  EXPECT_EQ(*scalar<std::optional<std::string>>("SELECT display_name FROM software_documents"), "Named by the user");
  EXPECT_EQ(*scalar<std::optional<std::string>>("SELECT updated_at FROM software_documents"), before);
  EXPECT_EQ(*scalar<std::optional<std::string>>("SELECT last_opened_at FROM software_documents"), before);

  auto named = item("k2", "s");
  // An item that does give a document name replaces the existing one, while the times still stay
  // as they were.
  named["documentName"] = "Legacy name";
  EXPECT_EQ(json::write(import({named})), counts(1, 0, 0));
  EXPECT_EQ(*scalar<std::optional<std::string>>("SELECT display_name FROM software_documents"), "Legacy name");
  EXPECT_EQ(*scalar<std::optional<std::string>>("SELECT updated_at FROM software_documents"), before);
}

TEST_F(LegacyImportTest, FailedSaveLeavesNoDocument) {
  // The imported id is taken by a session of another document, without the
  // fingerprint: the item fails, and its document is not left behind.
  auto fp = crypto::sha256_hex("software-legacy-import:v1\0k\0s"s);
  auto other = doc_id("rhino", "native");
  open_scope(other);
  // An ordinary save records no fingerprint, so the import cannot skip the item as already done
  // and runs into the taken id instead.
  ASSERT_TRUE(save("named", save_input(other, "import-" + fp, std::nullopt)).ok);
  EXPECT_EQ(json::write(import({item("k", "s")})), counts(0, 0, 1));
  // Only the other document remains: the one created for the failed item was undone together with
  // its session.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents"), 1);
}

TEST_F(LegacyImportTest, ManyItemsOfOneProjectShareADocument) {
  // The storage keys differ but the project is the same, so the five sessions land under one
  // document id.
  json::array batch;
  for (int i = 0; i < 5; ++i) batch.push_back(item("k" + std::to_string(i), "s"));
  EXPECT_EQ(json::write(import(batch)), counts(5, 0, 0));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM software_documents"), 1);
  auto scope = open_scope(legacy_doc());
  EXPECT_EQ(scope.at("sessions").as_array().size(), 5u);
  // Imported sessions alone do not make the scope restorable.
  EXPECT_FALSE(scope.at("restorable").as_bool());
}

}  // namespace
}  // namespace vq::test
