/*
 * Checks how EventStreamReader turns raw stream bytes into id, event and dropped items, and how
 * ReconnectBackoff picks the seconds to wait between attempts. The reader tests feed literal
 * chunks to one reader and compare what it appended to the item list; it keeps unfinished lines,
 * collected data and a pending id between feeds, so chunk order matters. The backoff test moves a
 * fake clock by hand between attempt_started and next_sleep, so nothing really waits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workshare/event_stream.hpp"

namespace vq::workshare {
namespace {

using Kind = StreamItem::Kind;

struct Read {
  std::vector<std::string> events;
  std::optional<std::string> last_id;  // the last id committed
  std::size_t dropped = 0;
  std::vector<StreamItem> items;
};

// One reader takes all chunks, so state carries from one to the next. last_id stays nullopt when
// no id item came and is an empty string when an empty id was committed; the cases tell these
// apart.
Read read_chunks(const std::vector<std::string>& chunks) {
  EventStreamReader reader;
  Read r;
  for (auto& c : chunks) reader.feed(c, r.items);
  for (auto& item : r.items) {
    if (item.kind == Kind::event) r.events.push_back(item.text);
    else if (item.kind == Kind::id) r.last_id = item.text;
    else ++r.dropped;
  }
  return r;
}

struct ReaderCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> events;
  std::optional<std::string> last_id;
};

TEST(EventStreamReader, LinesFieldsAndDispatch) {
  // An id is held until an event is sent, and a later id replaces it: ids 1 and 2 followed by
  // "data: 3" commit only 2. A rejected id leaves the earlier one in place. Event data must be one
  // JSON value but is passed on as text, so 1.50 and 1e2 keep their spelling.
  const std::vector<ReaderCase> cases = {
      {"object", {"data: {\"a\": 1}\n\n"}, {"{\"a\": 1}"}, std::nullopt},
      {"crlf ends like lf", {"data: {\"a\":1}\r\n\r\n"}, {"{\"a\":1}"}, std::nullopt},
      {"every trailing cr goes", {"data: 1\r\r\n\r\n"}, {"1"}, std::nullopt},
      {"a lone cr ends no line", {"data: 1\rdata: 2\n\n"}, {}, std::nullopt},
      {"two data lines join with lf", {"data: [1,\ndata: 2]\n\n"}, {"[1,\n2]"}, std::nullopt},
      {"empty data line then nothing", {"data:\n\n"}, {}, std::nullopt},
      {"an empty first data line adds no lf", {"data:\ndata: 5\n\n"}, {"5"}, std::nullopt},
      {"not json: dropped, id waits for the next event",
       {"id: 7\ndata: hello\n\ndata: true\n\n"}, {"true"}, "7"},
      {"id trimmed", {"id:   42  \ndata: null\n\n"}, {"null"}, "42"},
      {"empty id", {"id:\ndata: 0\n\n"}, {"0"}, ""},
      {"the latest id wins", {"id: 1\nid: 2\ndata: 0\n\n"}, {"0"}, "2"},
      {"id without data stays pending", {"id: 1\n\nid: 2\n\ndata: 3\n\n"}, {"3"}, "2"},
      {"string event, event and retry lines ignored",
       {"event: update\nretry: 10\ndata: \"x\"\n\n"}, {"\"x\""}, std::nullopt},
      {"comments and indented lines ignored", {": hi\n data: 1\ndata: 2\n\n"}, {"2"}, std::nullopt},
      {"field names are case-sensitive", {"Data: 1\nID: 9\ndata: 2\n\n"}, {"2"}, std::nullopt},
      {"key order and number spelling kept", {"data: {\"b\":1.50,\"a\":1e2}\n\n"}, {"{\"b\":1.50,\"a\":1e2}"},
       std::nullopt},
      {"trailing blanks after the value cut, unicode blank before it trimmed",
       {"data:\xC2\xA0 {\"k\":2}\t \n\n"}, {"{\"k\":2}"}, std::nullopt},
      {"text after the value is no event", {"data: 1 2\n\n"}, {}, std::nullopt},
      {"nesting deeper than 128 is no event", {"data: " + std::string(129, '[') + std::string(129, ']') + "\n\n"},
       {}, std::nullopt},
      {"nesting of 128 passes", {"data: " + std::string(128, '[') + std::string(128, ']') + "\n\n"},
       {std::string(128, '[') + std::string(128, ']')}, std::nullopt},
      {"an unfinished event is not sent", {"data: 1\n"}, {}, std::nullopt},
      {"an unfinished line is not read", {"data: 1\n\ndata: 2"}, {"1"}, std::nullopt},
      {"invalid bytes become U+FFFD", {"data: \"\xFF\"\n\n"}, {"\"\xEF\xBF\xBD\""}, std::nullopt},
      {"a control id is ignored", {"id: 1\ndata: 0\n\nid: 4\r2\ndata: 0\n\n"}, {"0", "0"}, "1"},
      {"a 1,025-byte id is ignored", {"id: 5\nid: " + std::string(1025, 'x') + "\ndata: 0\n\n"}, {"0"}, "5"},
      {"a 1,024-byte id passes", {"id: " + std::string(1024, 'x') + "\ndata: 0\n\n"}, {"0"}, std::string(1024, 'x')},
  };
  for (auto& c : cases) {
    auto r = read_chunks(c.chunks);
    EXPECT_EQ(r.events, c.events) << c.name;
    EXPECT_EQ(r.last_id, c.last_id) << c.name;
    // Data that is not JSON vanishes without a dropped item; that kind is for oversized input,
    // tested further down.
    EXPECT_EQ(r.dropped, 0u) << c.name;
  }
}

TEST(EventStreamReader, EverySplitOfAScriptGivesTheSameItems) {
  const std::string script =
      ": 주석\r\nid: 첫\r\ndata: {\"이름\":\"설계 A\",\r\ndata:  \"n\":[1,\r\ndata: 2]}\r\n\r\n"
      "data: plain\n\nid:  9 \ndata: \"😀\\u00e9\"\n\n";
  auto whole = read_chunks({script}).items;
  // The split runs below compare against this result, so it has to be right first. The plain data
  // line yields no item.
  ASSERT_EQ(whole, (std::vector<StreamItem>{{Kind::id, "첫"},
                                            {Kind::event, "{\"이름\":\"설계 A\",\n\"n\":[1,\n2]}"},
                                            {Kind::id, "9"},
                                            {Kind::event, "\"😀\\u00e9\""}}));
  // Both ends are included, so one chunk may be empty; in between, cuts fall inside CRLF pairs,
  // field names and multi-byte characters.
  for (std::size_t i = 0; i <= script.size(); ++i) {
    auto split = read_chunks({script.substr(0, i), script.substr(i)}).items;
    EXPECT_EQ(split, whole) << "split at " << i;
  }
  std::vector<std::string> bytes;
  for (char c : script) bytes.emplace_back(1, c);
  EXPECT_EQ(read_chunks(bytes).items, whole);
}

TEST(EventStreamReader, ACharacterCutBetweenPiecesDecodesWhole) {
  // "가" is EA B0 80; an invalid lead byte alone stays one U+FFFD.
  auto r = read_chunks({"data: \"\xEA", "\xB0", "\x80\"\n\n", "data: \"\xEA\xB0\" \n\n"});
  // In the second event EA B0 lacks its third byte: the two bytes together give one U+FFFD, and
  // the closing quote after them is kept.
  EXPECT_EQ(r.events, (std::vector<std::string>{"\"가\"", "\"\xEF\xBF\xBD\""}));
}

TEST(EventStreamReader, OversizedLinesAndDataAreSkippedAndTheStreamGoesOn) {
  // 9 MiB is 9,437,184 bytes, over the bound of 8,388,608.
  const std::string big(9u << 20, 'x');
  // A 9 MiB data line, fed in pieces: the event is dropped whole, its id
  // stays pending, and the next event arrives.
  {
    EventStreamReader reader;
    std::vector<StreamItem> items;
    reader.feed("id: 3\ndata: \"", items);
    for (std::size_t at = 0; at < big.size(); at += 1400) reader.feed(std::string_view(big).substr(at, 1400), items);
    reader.feed("\"\n\ndata: {\"next\":1}\n\n", items);
    // The dropped item comes first, because id 3 is only committed together with the next good
    // event.
    EXPECT_EQ(items, (std::vector<StreamItem>{
                         {Kind::dropped, "event dropped: a line or its data over 8388608 bytes"},
                         {Kind::id, "3"},
                         {Kind::event, "{\"next\":1}"}}));
  }
  // The same line whole in one piece, and data grown past the bound by
  // lines that are each short enough.
  {
    auto r = read_chunks({"data: \"" + big + "\"\n\ndata: 1\n\n"});
    EXPECT_EQ(r.dropped, 1u);
    EXPECT_EQ(r.events, std::vector<std::string>{"1"});
    std::string lines;
    const std::string line = "data: " + std::string(1u << 20, '1') + "\n";
    // Joined with LF, eight of these 1 MiB values already make 8 * 1,048,576 + 7 = 8,388,615
    // bytes, past the bound.
    for (int i = 0; i < 9; ++i) lines += line;
    // The first chunk ends without a blank line, so "data: 2" still belongs to the oversized event
    // and goes with it; 3 is the first to survive.
    r = read_chunks({lines, "data: 2\n\n", "data: 3\n\n"});
    EXPECT_EQ(r.dropped, 1u);
    EXPECT_EQ(r.events, std::vector<std::string>{"3"});
  }
  // An over-long comment costs nothing.
  auto r = read_chunks({": " + big + "\ndata: 4\n\n"});
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_EQ(r.events, std::vector<std::string>{"4"});
}

TEST(ReconnectBackoff, DoublesToThirtyAndStartsAgain) {
  auto now = std::chrono::steady_clock::time_point{};
  ReconnectBackoff b([&] { return now; });
  std::vector<long> sleeps;
  for (int i = 0; i < 7; ++i) {
    b.attempt_started();
    now += std::chrono::seconds(1);
    sleeps.push_back(b.next_sleep(false).count());
  }
  // Doubling 16 would give 32; the cap makes it 30, and it stays there.
  EXPECT_EQ(sleeps, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));

  // An attempt of 15 s: 1, and the next quick failure 2.
  b.attempt_started();
  now += std::chrono::seconds(15);
  EXPECT_EQ(b.next_sleep(false).count(), 1);
  b.attempt_started();
  // The clock did not move, so this attempt lasted 0 s and the doubling goes on from 1.
  EXPECT_EQ(b.next_sleep(false).count(), 2);
  // A clean end after 2 s: 1, then 2.
  b.attempt_started();
  now += std::chrono::seconds(2);
  // Two seconds alone would not reset the wait; the clean end does.
  EXPECT_EQ(b.next_sleep(true).count(), 1);
  b.attempt_started();
  EXPECT_EQ(b.next_sleep(false).count(), 2);
  // 10 s exactly counts as long.
  b.attempt_started();
  now += std::chrono::seconds(10);
  // Without the reset this would be 4, as the last wait was 2.
  EXPECT_EQ(b.next_sleep(false).count(), 1);
}

}  // namespace
}  // namespace vq::workshare
