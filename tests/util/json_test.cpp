#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/child_process.hpp"
#include "support/memory_probe.hpp"
#include "support/repeat_text.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vq {
namespace {

std::string dbl(double d) {
  std::string out;
  json::write_double(out, d);
  return out;
}

TEST(JsonWriter, DoubleForms) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {40.0, "40.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {1e300, "1e300"},
      {-1e300, "-1e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbl(c.in), c.out) << c.out;
  // Every form reads back as the same double.
  for (const auto& c : cases) {
    auto v = json::parse(c.out);
    ASSERT_TRUE(v.is_double()) << c.out;
    EXPECT_EQ(std::signbit(v.get_double()), std::signbit(c.in)) << c.out;
    EXPECT_EQ(v.get_double(), c.in) << c.out;
  }
}

// A non-finite number has no JSON spelling: every way of writing one refuses
// it, never writing null in its place, and an append leaves what was there.
TEST(JsonWriter, RefusesNumbersWithoutASpelling) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double d : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    SCOPED_TRACE(d);
    EXPECT_THROW(dbl(d), Error);
    const json::value nested = json::object{{"a", 1}, {"b", json::array{0.5, d}}};
    EXPECT_THROW(json::write(nested), Error);
    EXPECT_THROW(json::write(json::value(d)), Error);
    EXPECT_THROW(json::write_pretty(nested), Error);
    EXPECT_THROW(json::write_json_with_size_limit(nested, 1000), Error);
    std::string out = "kept";
    EXPECT_THROW(json::write_to(out, nested), Error);
    EXPECT_EQ(out, "kept");
  }
  EXPECT_EQ(json::number_or_null(-2.5), json::value(-2.5));
  EXPECT_EQ(json::number_or_null(inf), json::value(nullptr));
}

TEST(JsonWriter, IntegerAndLiteralForms) {
  EXPECT_EQ(json::write(json::value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(json::write(json::value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json::write(json::value(std::int64_t{0})), "0");
  EXPECT_EQ(json::write(json::value(true)), "true");
  EXPECT_EQ(json::write(json::value(nullptr)), "null");
  // A whole number parsed as a double keeps its ".0"; an integer stays an integer.
  EXPECT_EQ(json::write(json::parse("[40.0,40,1e2,-0.0]")), "[40.0,40,100.0,-0.0]");
  EXPECT_EQ(json::write(json::parse("18446744073709551615")), "18446744073709551615");
}

TEST(JsonWriter, StringForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"도면 평면도", "\"도면 평면도\""},  // raw UTF-8, never \u escapes
      {"emoji 😀", "\"emoji 😀\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},              // DEL is not escaped
      {"c1\xc2\x85", "\"c1\xc2\x85\""},        // neither is C1 (U+0085)
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},    // U+2028 stays raw
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(json::value(c.in)), c.out) << c.out;
    // The written form parses back to the same text.
    auto back = json::parse(c.out);
    EXPECT_EQ(std::string(back.get_string()), c.in) << c.out;
  }
}

// The plain runs between escapes are found several bytes at a time, and long
// strings are written in slices: an escape at any place of a run, beside
// UTF-8 bytes or at a slice's edge, is written like one alone.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongString) {
  struct Special {
    char in;
    std::string out;
  };
  const Special specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const char* fill : {"a", "\xed\x95\x9c"}) {  // ASCII, then Korean (bytes at and above 0x80)
    std::string plain;
    while (plain.size() < 40) plain += fill;
    for (const auto& sp : specials) {
      for (std::size_t at = 0; at <= plain.size(); ++at) {
        std::string in = plain.substr(0, at) + sp.in + plain.substr(at);
        EXPECT_EQ(json::write(json::value(in)), "\"" + plain.substr(0, at) + sp.out + plain.substr(at) + "\"")
            << int(sp.in) << " at " << at;
      }
    }
  }
  // Past the slice size, with escapes on both sides of every 64 KiB edge.
  std::string in, out;
  for (std::size_t i = 0; i < (1u << 18); ++i) {
    const bool edge = (i + 1) % (1u << 16) < 2;
    in += edge ? '\n' : 'x';
    out += edge ? "\\n" : "x";
  }
  EXPECT_EQ(json::write(json::value(in)), "\"" + out + "\"");
}

TEST(JsonWriter, KeepsMemberOrderCompactAndPretty) {
  json::object o;
  o["z"] = 1;
  o["a"] = json::array{1.5, "x", nullptr};
  o["m"] = json::object{};
  o["e"] = json::array{};
  o["n"] = json::object{{"k", 40.0}};
  const json::value v(o);
  EXPECT_EQ(json::write(v), R"({"z":1,"a":[1.5,"x",null],"m":{},"e":[],"n":{"k":40.0}})");
  EXPECT_EQ(json::write_pretty(v),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    1.5,\n"
            "    \"x\",\n"
            "    null\n"
            "  ],\n"
            "  \"m\": {},\n"
            "  \"e\": [],\n"
            "  \"n\": {\n"
            "    \"k\": 40.0\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::write_pretty(json::value("s")), R"("s")");
  std::string appended = "x=";
  json::write_to(appended, v);
  EXPECT_EQ(appended, "x=" + json::write(v));
}

// A document far larger than the writer's buffer, appended after existing
// text: items of uneven length put every kind of value across the buffer's
// edges, and each item reads as it does written alone.
TEST(JsonWriter, LargeDocumentAppendsLikeItsItemsWrittenAlone) {
  json::array items;
  std::string expected = "prefix[";
  for (std::size_t i = 0; expected.size() < (12u << 20); ++i) {
    json::value item = json::object{{"x", static_cast<double>(i) * 0.37},
                                    {"s", std::string(i % 29, 'a') + "\n\"\u0001도면"},
                                    {"n", json::array{static_cast<std::int64_t>(i), nullptr, i % 2 == 0, 1e300}}};
    if (i > 0) expected += ',';
    expected += json::write(item);
    items.push_back(std::move(item));
  }
  expected += ']';
  std::string out = "prefix";
  json::write_to(out, json::value(std::move(items)));
  EXPECT_TRUE(out == expected) << "sizes " << out.size() << " and " << expected.size();
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The counting writer walks the same code as write(): the count of every
// value is its text's length to the byte, whatever the escapes and numbers.
TEST(JsonSizeLimit, CountsExactlyWhatWriteWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f";
  json::value deep = json::array{};
  for (int k = 0; k < 120; ++k) deep = json::value(json::array{json::object{{"k", std::move(deep)}}});
  // A long string with escapes on both sides of the counting writer's slices.
  std::string long_text(5000, 'x');
  for (std::size_t k = 1000; k < long_text.size(); k += 1023) long_text[k] = '"';
  const std::pair<const char*, json::value> cases[] = {
      {"null", nullptr},
      {"true", true},
      {"controls", json::value(controls)},
      {"quotes and backslashes", json::value(R"(a"b\c""\\)")},
      {"korean", json::value("레이어 세션 — 메모 ✓")},
      {"whole double", 24.0},
      {"fractional double", 0.1 + 0.2},
      {"1e21", 1e21},
      {"negative zero", -0.0},
      {"smallest int64", std::numeric_limits<std::int64_t>::min()},
      {"largest uint64", std::numeric_limits<std::uint64_t>::max()},
      {"empty containers", json::object{{"a", json::array{}}, {"o", json::object{}}}},
      {"mixed object", json::parse(R"({"id":"g-1","x":12.5,"n":[1,-2,3.25,"é\n"],"z":{"\u0001":null}})")},
      {"deep nesting", deep},
      {"long string", json::value(long_text)},
  };
  for (const auto& [name, v] : cases) {
    SCOPED_TRACE(name);
    const std::size_t size = json::write(v).size();
    EXPECT_EQ(json::write_json_with_size_limit(v, size), std::nullopt);
    EXPECT_EQ(json::write_json_with_size_limit(v, size - 1), "size limit exceeded");
    EXPECT_EQ(json::write_json_with_size_limit(v, SIZE_MAX), std::nullopt);
  }
}

TEST(JsonSizeLimit, StopsEarlyInsideALongString) {
  // 16 MiB of text against a small budget: refused, and the refusal does not
  // depend on how long the string is (the walk stops at the first slice past
  // the budget). Timing is the benchmark's job; here only the answer.
  const json::value big(std::string(16u << 20, 'a'));
  EXPECT_EQ(json::write_json_with_size_limit(big, 262144), "size limit exceeded");
  EXPECT_EQ(json::write_json_with_size_limit(big, 0), "size limit exceeded");
  EXPECT_EQ(json::write_json_with_size_limit(json::value(""), 2), std::nullopt);
}

TEST(JsonParse, DepthLimit) {
  EXPECT_TRUE(json::try_parse(nested_arrays(127)));
  EXPECT_TRUE(json::try_parse(nested_arrays(128)));
  std::string err;
  EXPECT_FALSE(json::try_parse(nested_arrays(129), &err));
  EXPECT_FALSE(err.empty());
  EXPECT_THROW(json::parse(nested_arrays(129)), Error);
  // Objects count the same way as arrays.
  std::string objs;
  for (int i = 0; i < 129; ++i) objs += R"({"a":)";
  objs += "1" + std::string(129, '}');
  EXPECT_FALSE(json::try_parse(objs));
}

TEST(JsonParse, RefusesInvalidInput) {
  const std::string bad[] = {
      "\"\xff\"",            // invalid UTF-8 byte in a string
      "\"\xc3\"",            // truncated sequence
      "\"\xed\xa0\x80\"",    // encoded surrogate
      "\"\xc0\xaf\"",        // overlong
      "{\"a\":1,}",          // trailing comma
      "[1] x",               // trailing garbage
      "",
      "// c\n1",             // comments are not JSON
      "NaN",
      "1e400",               // beyond the double range
      "[1,{\"a\":-1e400}]",
      "{\"a\":1e400,\"a\":1}",  // also when a repeated key replaces it
      "[{\"\":[1e400],\"\":0}]",
  };
  for (const auto& text : bad) {
    std::string err;
    EXPECT_FALSE(json::try_parse(text, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
    EXPECT_THROW(json::parse(text), Error) << text;
  }
  // Lone surrogate escapes are refused too.
  for (const char* text : {R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")"})
    EXPECT_FALSE(json::try_parse(text)) << text;
  // Escaped code points are fine, and come out as raw UTF-8.
  EXPECT_EQ(json::write(json::parse(R"("\uD55C\u0041")")), "\"한A\"");
}

// Where try_parse found its fault: the byte the grammar refuses, the first
// byte after the value for extra data, the end for a text cut short or a
// number beyond the double range (refused once the text is read).
TEST(JsonParse, FaultsSayWhereTheyWereFound) {
  struct Case {
    std::string text, error;
    std::size_t at;
  };
  const Case cases[] = {
      {"[1] x", "extra data", 4},
      {"{} \n {}", "extra data", 5},
      {"{\"a\":", "incomplete JSON", 5},
      {"[1,}  ", "syntax error", 3},
      {"[1e400, 2]", "exponent overflow", 10},
  };
  for (const auto& c : cases) {
    std::string error;
    std::size_t at = 0;
    EXPECT_FALSE(json::try_parse(c.text, &error, &at)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(at, c.at) << c.text;
  }
  std::size_t at = 99;
  EXPECT_TRUE(json::try_parse("[1] \r\n", nullptr, &at));
  EXPECT_EQ(at, 99u) << "untouched when the text is read";
}

TEST(JsonParse, FindDuplicateKey) {
  struct Case {
    const char* text;
    std::optional<std::string> dup;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"a":1,"a":2})", "a"},
      {R"({"a":{"x":1},"b":{"x":2}})", std::nullopt},  // same key in sibling objects
      {R"({"a":{"x":1,"y":{"x":3},"x":2}})", "x"},      // duplicate after a nested object
      {R"([{"k":1},{"k":2,"k":3}])", "k"},
      {R"({"한":1,"\ud55c":2})", "한"},                  // escaped and raw spellings are one key
      {R"({"a":[{"a":1}],"b":1})", std::nullopt},
      {R"("no object")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json::find_duplicate_key(c.text), c.dup) << c.text;
  // A long key that the parser hands over in parts is still compared whole.
  std::string long_key(5000, 'k');
  EXPECT_EQ(json::find_duplicate_key("{\"" + long_key + "\":1,\"" + long_key + "\":2}"), long_key);
  EXPECT_EQ(json::find_duplicate_key("{\"" + long_key + "\":1,\"" + long_key + "x\":2}"), std::nullopt);
}

// Each repeated key once, with the path of its object, in the order they
// were first repeated; objects are found from the root by key and element.
TEST(JsonDuplicateKeys, ReportsEachRepeatWithItsObjectPath) {
  using D = json::DuplicateKey;
  struct Case {
    const char* text;
    std::vector<D> repeats;
  };
  const Case cases[] = {
      {R"({"a":1,"u":{"x":1,"x":2},"a":3,"a":4})", {{"/u", "x"}, {"", "a"}}},
      {R"([{"k":1,"k":2},{"t":{"k":1,"k":1}},{"k":3,"k":4}])", {{"/[]", "k"}, {"/[]/t", "k"}}},
      // The path follows the key that opened the object, not an earlier sibling.
      {R"({"a":{},"b":{"y":1,"y":2}})", {{"/b", "y"}}},
      {R"({"a":{"x":1},"b":{"x":2}})", {}},
      {R"({"a":[[{"z":0,"z":0}]]})", {{"/a/[]/[]", "z"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(json::find_duplicate_keys(c.text).list(), c.repeats) << c.text;

  const auto dups = json::find_duplicate_keys(R"({"user":{"id":1,"id":2},"items":[{"n":1},{"n":1,"n":2}]})");
  const auto root = dups.root();
  EXPECT_FALSE(dups.repeated(root, "user"));
  EXPECT_TRUE(dups.repeated(dups.member(root, "user"), "id"));
  EXPECT_FALSE(dups.repeated(dups.member(root, "user"), "n"));
  EXPECT_TRUE(dups.repeated(dups.element(dups.member(root, "items")), "n"));
  EXPECT_FALSE(dups.repeated(dups.member(root, "items"), "n"));
  EXPECT_EQ(dups.member(root, "other"), json::DuplicateKeys::kNowhere);
  EXPECT_FALSE(dups.repeated(dups.element(dups.member(root, "other")), "n"));
  EXPECT_EQ(json::find_duplicate_keys(R"({"a":{"b":1}})").root(), json::DuplicateKeys::kNowhere);
}

// Repeats under a very long path (a 1 MiB key) cost about what the text
// does, not a copy of the path per repeat. Each text is scanned in a child
// with 64 MiB of address space to spare; its resident memory grows by less
// than twice the text (about 1.3 times, measured), and the repeats are
// found where they are.
TEST(JsonDuplicateKeys, RepeatsUnderALongPathCostAboutTheText) {
  const std::string key(1 << 20, 'k');
  using Found = std::function<bool(const json::DuplicateKeys&)>;
  struct Case {
    const char* name;
    std::string text;
    Found found;
  };
  const Case cases[] = {
      {"170,000 repeats in one object", "{" + test::member_of_repeats(key.size(), 170000) + "}",
       [&](const json::DuplicateKeys& d) { return d.repeated(d.member(d.root(), key), "a"); }},
      {"a repeat in each of many objects",
       "{\"" + key + "\":[" + test::repeat("{\"a\":0,\"a\":0},", 60000) + "{}]}",
       [&](const json::DuplicateKeys& d) { return d.repeated(d.element(d.member(d.root(), key)), "a"); }},
      {"repeated objects holding repeats",
       "{\"" + key + "\":{" + test::repeat("\"b\":{\"a\":0,\"a\":0},", 50000) + "\"c\":0}}",
       [&](const json::DuplicateKeys& d) {
         auto under = d.member(d.root(), key);
         return d.repeated(under, "b") && d.repeated(d.member(under, "b"), "a") && !d.repeated(under, "c");
       }},
  };
  for (const auto& c : cases) {
    const int failed = test::run_in_child([&] {
      test::AddressSpaceRoom room(std::size_t{64} << 20);
      if (!test::reset_peak_rss()) return 100;
      const std::size_t before = test::current_rss_bytes();
      const auto found = json::find_duplicate_keys(c.text);
      const std::size_t growth = test::peak_rss_bytes() - before;
      const bool small = !test::kResidentFiguresHold || growth < 2 * c.text.size();
      return (c.found(found) ? 0 : 1) | (small ? 0 : 2);
    });
    EXPECT_EQ(failed, 0) << c.name;
  }
}

// The record reader refuses what the parser refuses, with the parser's
// message, and keeps of the root object only the named members: whole, or
// with their objects and arrays left empty.
TEST(JsonRootMembers, ChecksLikeTheParserAndKeepsOnlyTheNames) {
  const std::vector<std::string_view> names = {"platform", "parameters"};
  struct Case {
    std::string text;
    bool whole;
    std::string kept;  // the members as written; empty when the text is refused
    std::optional<std::string> repeated = std::nullopt;
  };
  const std::vector<Case> cases = {
      {R"({"platform":"rhino","x":{"platform":1},"parameters":{"a":[1,{"b":2}]}})", true,
       R"({"platform":"rhino","parameters":{"a":[1,{"b":2}]}})"},
      {R"({"platform":"rhino","x":{"platform":1},"parameters":{"a":[1,{"b":2}]}})", false,
       R"({"platform":"rhino","parameters":{}})"},
      {R"({"parameters":[1,2],"platform":null,"n":1.5})", false, R"({"parameters":[],"platform":null})"},
      {R"({"platform":"a","parameters":{"platform":1,"platform":2},"platform":"b"})", true,
       R"({"platform":"a","parameters":{"platform":2}})", "platform"},
      {R"({"platformx":1,"platfor":2,"PLATFORM":3})", true, "{}"},
      {R"([{"platform":1}])", true, "{}"},
      {"{\"platform\":", true, ""},
      {"{} x", true, ""},
      {"[1e400]", false, ""},
      {R"({"x":1e400,"platform":"a"})", false, ""},
      {R"({"platform":40e401,"platform":1})", true, ""},
      {R"({"x":{"y":1e400,"y":0},"platform":"a"})", false, ""},
      {std::string(129, '[') + std::string(129, ']'), false, ""},
      {"{\"platform\":\"\xff\"}", false, ""},
  };
  for (const auto& c : cases) {
    std::string expected_error, error;
    auto parsed = json::try_parse(c.text, &expected_error);
    auto got = json::read_root_members(c.text, names, c.whole, &error);
    ASSERT_EQ(got.has_value(), parsed.has_value()) << c.text;
    if (!got) {
      EXPECT_TRUE(c.kept.empty()) << c.text;
      EXPECT_EQ(error, expected_error) << c.text;
      continue;
    }
    EXPECT_EQ(got->root, parsed->kind()) << c.text;
    EXPECT_EQ(json::write(got->members), c.kept) << c.text;
    EXPECT_EQ(got->repeated, c.repeated) << c.text;
  }
}

TEST(JsonReaders, TypedGetters) {
  auto v = json::parse(R"({"s":"t","b":true,"i":-3,"u":18446744073709551615,"d":2.5,"n":null})");
  const auto& o = v.get_object();
  EXPECT_EQ(json::get_string(o, "s"), "t");
  EXPECT_EQ(json::get_string(o, "b"), std::nullopt);
  EXPECT_EQ(json::get_bool(o, "b"), true);
  EXPECT_EQ(json::get_int(o, "i"), -3);
  EXPECT_EQ(json::get_int(o, "u"), std::nullopt);  // beyond i64
  EXPECT_EQ(json::get_int(o, "d"), std::nullopt);
  EXPECT_EQ(json::get_number(o, "i"), -3.0);
  EXPECT_EQ(json::get_number(o, "d"), 2.5);
  EXPECT_EQ(json::get_number(o, "s"), std::nullopt);
  EXPECT_EQ(json::find(o, "missing"), nullptr);
  EXPECT_EQ(json::kind_name(*json::find(o, "n")), "null");
  EXPECT_EQ(json::kind_name(*json::find(o, "u")), "number");
  EXPECT_EQ(json::kind_name(*json::find(o, "b")), "boolean");
}

}  // namespace
}  // namespace vq
