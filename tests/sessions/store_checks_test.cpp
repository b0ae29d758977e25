/*
 * Checks the session rules that need no database by calling their functions directly: reading
 * document ids, accepting session ids, cleaning text, limiting payloads and wording errors. Broken
 * rules show up in different ways: the parsing and cleaning functions answer an empty result,
 * while the payload functions throw SessionError with a fixed text.
 */
#include <gtest/gtest.h>

#include "sessions/store.hpp"

namespace vq::sessions {
namespace {

TEST(SessionChecks, DocumentId) {
  auto hex = std::string(64, 'a');
  // Mixing letters and digits shows that lower-casing changes the 'A's and leaves the '9's alone.
  auto upper = std::string(32, 'A') + std::string(32, '9');
  auto parts = parse_software_document_id("  AUTOCAD-PATH-" + upper + "\t");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->platform, "autocad");
  EXPECT_EQ(parts->identity_kind, "path");
  EXPECT_EQ(parts->identity_hash, std::string(32, 'a') + std::string(32, '9'));

  // The hash must be exactly 64 hex digits: 63, 65 and a final "g" fail, and so does a dash in the
  // last place although the length is right. Unknown platforms or kinds and an empty middle part
  // are refused too.
  for (const std::string& bad : {std::string("autocad-path"), "autocad-path-" + std::string(63, 'a'),
                                 "autocad-path-" + std::string(65, 'a'), "autocad-path-" + std::string(63, 'a') + "g",
                                 "acad-path-" + hex, "autocad-file-" + hex, "autocad-path-" + hex.substr(1) + "-",
                                 std::string(""), "autocad--path-" + hex})
    EXPECT_FALSE(parse_software_document_id(bad)) << bad;
  for (const std::string& good : {"sketchup-legacy-" + hex, "revit-native-" + hex, "zwcad-runtime-" + hex})
    EXPECT_TRUE(parse_software_document_id(good)) << good;
}

TEST(SessionChecks, SessionIdRule) {
  EXPECT_TRUE(is_valid_session_id("a"));
  EXPECT_TRUE(is_valid_session_id("Az09-._:"));
  EXPECT_TRUE(is_valid_session_id(std::string(128, 'x')));
  // " a" is refused, not trimmed, unlike a document id. The Hangul letter shows that only ASCII
  // letters are accepted.
  for (const std::string& bad : {std::string(""), std::string(129, 'x'), std::string("a b"), std::string("a/b"),
                                 std::string(" a"), std::string("가")})
    EXPECT_FALSE(is_valid_session_id(bad)) << bad;
}

TEST(SessionChecks, NormalizeLegacyText) {
  EXPECT_EQ(normalize_legacy_text(std::string(120, 'n'), 120), std::string(120, 'n'));
  // Text that is too long gives no value at all; it is not cut to 120.
  EXPECT_FALSE(normalize_legacy_text(std::string(121, 'n'), 120));
  EXPECT_EQ(normalize_legacy_text("  a\tb  ", 120), "ab");
  // Nothing but blanks and control characters gives an empty string, which is still a value and
  // differs from the refusal above.
  EXPECT_EQ(normalize_legacy_text("\t\n \x01", 120), "");
  EXPECT_EQ(normalize_legacy_text("a b", 120), "a b");
  std::string hangul;
  // Each letter takes three bytes, so 120 of them make 360 bytes and would fail a limit counted in
  // bytes.
  for (int i = 0; i < 120; ++i) hangul += "\xea\xb0\x80";
  EXPECT_EQ(normalize_legacy_text(hangul, 120), hangul);  // counted in scalars, not bytes
}

TEST(SessionChecks, Payload) {
  // The wrapper {"d":""} takes 8 bytes, so a fill of the limit minus 8 makes the written payload
  // exactly as long as allowed. One more "x" must be refused.
  std::string fill(kMaxPayloadBytes - std::string(R"({"d":""})").size(), 'x');
  json::object exact{{"d", fill}};
  EXPECT_EQ(validate_session_payload(exact).size(), kMaxPayloadBytes);
  json::object over{{"d", fill + "x"}};
  try {
    validate_session_payload(over);
    // Reached only if nothing was thrown.
    ADD_FAILURE();
  } catch (const SessionError& e) {
    EXPECT_STREQ(e.what(), "PAYLOAD_TOO_LARGE");
  }
  for (const json::value& v : {json::value(json::array{1}), json::value("text"), json::value(nullptr)}) {
    try {
      validate_session_payload(v);
      ADD_FAILURE();
    } catch (const SessionError& e) {
      EXPECT_STREQ(e.what(), "INVALID_PAYLOAD: object required");
    }
  }
}

TEST(SessionChecks, SchemaVersion) {
  struct Case {
    const char* payload;
    std::int64_t version;  // 0: refused
  };
  // Anything that is not an integer fitting 64 signed bits counts as version 1, including 2.0 and
  // 18446744073709551615. A real integer must lie within 1 to 100, so 0, 101 and -1 are refused
  // and not replaced by the default.
  const Case cases[] = {
      {R"({})", 1},
      {R"({"schemaVersion":"3"})", 1},
      {R"({"schemaVersion":2.0})", 1},
      {R"({"schemaVersion":2.5})", 1},
      {R"({"schemaVersion":true})", 1},
      {R"({"schemaVersion":null})", 1},
      {R"({"schemaVersion":18446744073709551615})", 1},
      {R"({"schemaVersion":100})", 100},
      {R"({"schemaVersion":7})", 7},
      {R"({"schemaVersion":0})", 0},
      {R"({"schemaVersion":101})", 0},
      {R"({"schemaVersion":-1})", 0},
  };
  for (const auto& c : cases) {
    auto obj = json::parse(c.payload).as_object();
    if (c.version) {
      EXPECT_EQ(payload_schema_version(obj), c.version) << c.payload;
      continue;
    }
    try {
      payload_schema_version(obj);
      ADD_FAILURE() << c.payload;
    } catch (const SessionError& e) {
      EXPECT_STREQ(e.what(), "INVALID_PAYLOAD: schema version");
    }
  }
}

TEST(SessionChecks, DbErrorMappingAndFilter) {
  struct Case {
    int code;
    std::string mapped;
    std::string shown;
  };
  // Extended SQLite codes must map like their primary code, as SQLITE_BUSY_SNAPSHOT does like
  // SQLITE_BUSY. Other codes keep the database's message in the mapped text, and the filter then
  // replaces it with a general one for the caller.
  const Case cases[] = {
      {SQLITE_BUSY, "DB_BUSY: local session database", "DB_BUSY: local session database"},
      {SQLITE_BUSY_SNAPSHOT, "DB_BUSY: local session database", "DB_BUSY: local session database"},
      {SQLITE_LOCKED, "DB_BUSY: local session database", "DB_BUSY: local session database"},
      {SQLITE_LOCKED_SHAREDCACHE, "DB_BUSY: local session database", "DB_BUSY: local session database"},
      {SQLITE_CONSTRAINT_UNIQUE, "CONFLICT: software session constraint", "CONFLICT: software session constraint"},
      {SQLITE_CONSTRAINT_FOREIGNKEY, "CONFLICT: software session constraint",
       "CONFLICT: software session constraint"},
      {SQLITE_IOERR_WRITE, "DB_ERROR: disk I/O error", "DB_ERROR: local software session"},
      {SQLITE_MISMATCH, "DB_ERROR: disk I/O error", "DB_ERROR: local software session"},
  };
  for (const auto& c : cases) {
    auto mapped = map_session_db_error(DbError(c.code, "disk I/O error"));
    EXPECT_EQ(mapped, c.mapped) << c.code;
    EXPECT_EQ(filter_session_command_error(mapped), c.shown) << c.code;
  }
  for (std::string_view pass : {"CONFLICT: legacy import id", "NOT_FOUND: software session",
                                "LIMIT_REACHED: named software sessions", "INVALID_SESSION: missing id"})
    EXPECT_EQ(filter_session_command_error(pass), pass);
  // The filter goes by the exact prefix, upper case included. Even PAYLOAD_TOO_LARGE, which the
  // payload check throws, is replaced when it passes through here.
  for (std::string_view hidden : {"DB_ERROR: invalid local session payload", "conflict: lower case", "PAYLOAD_TOO_LARGE",
                                  "poisoned lock: another task failed inside"})
    EXPECT_EQ(filter_session_command_error(hidden), "DB_ERROR: local software session");
}

}  // namespace
}  // namespace vq::sessions
