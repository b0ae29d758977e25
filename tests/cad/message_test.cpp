/*
 * Checks the text form of CAD messages in both directions, and the lookup of a text field under
 * several names. The reader and lookup tests run tables in which an empty optional means that
 * nothing usable was found. The writer test compares whole strings, so key order and escaping
 * count.
 */
#include <gtest/gtest.h>

#include "cad/message.hpp"

namespace vq::cad {
namespace {

// A repeated top-level "type" is refused even when one is spelled with an escape, yet repeated
// keys inside the payload pass. The array form needs exactly three elements, and a timestamp must
// be text or null.
TEST(CadMessage, ReaderIsStrictAboutEnvelope) {
  struct Case {
    std::string text;
    std::optional<std::string> type;  // nullopt: unreadable
  };
  std::vector<Case> cases = {
      {R"({"type":"pong"})", "pong"},
      {" \r\n\t{\"type\":\"pong\",\"payload\":1}\n ", "pong"},
      {R"({"type":"auth","payload":{"token":"x"},"timestamp":"2026-01-31T08:15:42.123Z"})", "auth"},
      {R"({"type":"auth","timestamp":null})", "auth"},
      {R"({"type":"auth","timestamp":1700000000})", {}},
      {R"({"type":"pong","extra":[1,2],"other":{}})", "pong"},
      {R"({"type":"pong","type":"auth"})", {}},
      {R"({"\u0074ype":"pong","type":"auth"})", {}},
      {R"({"type":"pong","payload":{"a":1,"a":2}})", "pong"},
      {R"({"payload":{}})", {}},
      {R"({"type":5})", {}},
      {R"(["pong", null, null])", "pong"},
      {R"(["pong"])", {}},
      {R"(["pong", null])", {}},
      {R"(["pong", null, null, null])", {}},
      {R"(["pong", null, 5])", {}},
      {R"({"type":"pong"} x)", {}},
      {"", {}},
      {"\"pong\"", {}},
      {"not json", {}},
  };
  for (auto& c : cases) {
    auto m = read_cad_message(c.text);
    // Stops at the first mismatch, so whenever m holds a message below, c.type holds a value too.
    ASSERT_EQ(m.has_value(), c.type.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->type, *c.type);
    }
  }
  // A missing payload reads as JSON null, a missing timestamp as an empty optional.
  auto absent = read_cad_message(R"({"type":"x"})");
  EXPECT_TRUE(absent->payload.is_null());
  EXPECT_FALSE(absent->timestamp);
}

TEST(CadMessage, WriterKeepsOrderAndUtf8) {
  auto m = make_cad_message("error", json::object{{"code", "X"}, {"message", "\xED\x95\x9C \"q\"\n"}});
  // The three-byte character passes through unescaped, while the quotes and the newline are
  // escaped. An unset timestamp leaves out its key altogether.
  EXPECT_EQ(serialize_cad_message(m), "{\"type\":\"error\",\"payload\":{\"code\":\"X\",\"message\":\"\xED\x95\x9C \\\"q\\\"\\n\"}}");
  m.timestamp = "2026-01-31T08:15:42.123Z";
  EXPECT_EQ(serialize_cad_message(m), "{\"type\":\"error\",\"payload\":{\"code\":\"X\",\"message\":\"\xED\x95\x9C \\\"q\\\"\\n\"},"
                                      "\"timestamp\":\"2026-01-31T08:15:42.123Z\"}");
}

// The order of the alias list decides, not the order of keys in the payload. Control characters
// are dropped and the ends trimmed; if nothing remains, the next alias is tried, as in the case
// giving "D".
TEST(CadMessage, ReadCadTextTakesFirstUsableAlias) {
  struct Case {
    std::string payload;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {R"({"documentName":"   ","drawingName":" Plan A "})", "Plan A"},
      {R"({"drawingName":"B","documentName":"A"})", "A"},
      {R"({"documentName":5})", {}},
      {R"({"documentName":""})", {}},
      {R"({"documentName":" \u0001 \u0002 ","drawingName":"D"})", "D"},
      {R"({"documentName":"a\tb\nc\u007fd\u0085e\u00a0f"})", "abcde\xC2\xA0" "f"},
      {R"(["documentName"])", {}},
  };
  for (auto& c : cases)
    EXPECT_EQ(read_cad_text(json::parse(c.payload), {"documentName", "drawingName"}), c.expected) << c.payload;
  json::object long_name{{"documentName", std::string(2000, 'x')}};
  // Text over the limit is cut, not refused: 2000 letters come back as 1024.
  EXPECT_EQ(read_cad_text(long_name, {"documentName"})->size(), 1024u);
}

}  // namespace
}  // namespace vq::cad
