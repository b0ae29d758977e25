/*
 * These tests pin the URL parser, the IPv4-in-IPv6 helper and the form encoder to fixed answers,
 * and then compare the parser with Node's. One shared table of inputs feeds two of the tests: the
 * first checks the answers written beside the inputs, the second sends the same inputs, and some
 * more, to a Node script and compares the replies as JSON text. Parsed results are reduced to
 * plain strings or JSON objects first, so a mismatch prints as readable text. The comparison needs
 * a node binary known at build time and fails without one.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/child_process.hpp"
#include "util/json.hpp"

namespace vq {
namespace {

using url::HostKind;

// Both marks share the href column with real serialisations, so one string comparison in Table
// covers the three outcomes that describe can give.
constexpr const char* kFails = "";
constexpr const char* kParses = "OK";  // parses; only the scheme is kept

struct UrlCase {
  std::string input;
  std::string href;  // kFails, kParses, or the serialisation
  HostKind kind = HostKind::Domain;
};

// A row added here also runs in SameAsNode. If Node gives another answer for it, its input must go
// into node_differs there as well, or that test fails.
const std::vector<UrlCase>& url_cases() {
  // Built once, on the first call. In the IPv4 rows the last part fills the bytes that are left:
  // in 127.1 the 1 spreads over three bytes, giving 127.0.0.1. Octal 0300.0250 is 192.168, and
  // 4294967295 is 2^32 - 1, so the next number fails. In the IPv6 rows the longest run of zero
  // groups is folded, and the first of equal runs: 1:0:2:0:0:3:0:0 becomes 1:0:2::3:0:0.
  static const std::vector<UrlCase> cases = {
      // IPv4: shorthand, hexadecimal, octal, range.
      {"http://127.1/", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://0x7f.1/", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://0300.0250.1.1/", "http://192.168.1.1/", HostKind::Ipv4},
      {"http://4294967295/", "http://255.255.255.255/", HostKind::Ipv4},
      {"http://1.2.3.4./", "http://1.2.3.4/", HostKind::Ipv4},
      {"http://0x/", "http://0.0.0.0/", HostKind::Ipv4},
      {"http://0X7F000001/", "http://127.0.0.1/", HostKind::Ipv4},
      {"http://4294967296/", kFails},
      {"http://1.2.3.256/", kFails},
      {"http://256.1/", kFails},
      {"http://09/", kFails},
      {"http://1.2.3.4.5/", kFails},
      {"http://a.1/", kFails},
      {"http://0xffffffffffffffffffff/", kFails},
      {"http://1.2.3.4../", "http://1.2.3.4../"},
      {"http://example.0x1g/", "http://example.0x1g/"},
      // IPv6: compression, embedded IPv4, brackets.
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", HostKind::Ipv6},
      {"http://[1:0:0:2:0:0:0:3]:8080/", "http://[1:0:0:2::3]:8080/", HostKind::Ipv6},
      {"http://[1:0:2:0:0:3:0:0]/", "http://[1:0:2::3:0:0]/", HostKind::Ipv6},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", HostKind::Ipv6},
      {"http://[2001:DB8::]/", "http://[2001:db8::]/", HostKind::Ipv6},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/", HostKind::Ipv6},
      {"http://[::]/", "http://[::]/", HostKind::Ipv6},
      {"http://[::1/", kFails},
      {"http://[1::2::3]/", kFails},
      {"http://[1:2:3:4:5:6:7:8:9]/", kFails},
      {"http://[::1.2.3]/", kFails},
      {"http://[::01.2.3.4]/", kFails},
      {"http://[12345::]/", kFails},
      {"http://[]/", kFails},
      {"http://[::1]x/", kFails},
      // IDNA and domain code points.
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://Ｅｘａｍｐｌｅ．ｃｏｍ/", "http://example.com/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://%C3%BC.com/", "http://xn--tda.com/"},
      {"http://%41.com/", "http://a.com/"},
      {"http://-a-.com/", "http://-a-.com/"},
      {"http://ab--cd.com/", "http://ab--cd.com/"},
      {"http://" + std::string(70, 'a') + ".com/", "http://" + std::string(70, 'a') + ".com/"},
      {"http://a..b/", "http://a..b/"},
      {"http://a_b*c.com/", "http://a_b*c.com/"},
      {"http://xn--a.com/", kFails},
      {"http://a\u200db.com/", kFails},
      {"http://a\u05d0/", kFails},
      {"http://\u0663\u0661.com/", kFails},
      {"http://%zz/", kFails},
      {"http://a%2Fb/", kFails},
      {"http://a%00b/", kFails},
      {"http://a<b/", kFails},
      {"http://a^b/", kFails},
      {"http://a|b/", kFails},
      {"http://\u00a0/", kFails},
      {"http://%ff/", kFails},
      {"http://exa mple.com", kFails},
      // Paths: dot segments (also percent-encoded), backslashes, encoding.
      {"http://h/a/../b", "http://h/b"},
      {"http://h/a/./b/.", "http://h/a/b/"},
      {"http://h/a/%2E%2E/b", "http://h/b"},
      {"http://h/a/.%2e", "http://h/"},
      {"http://h/%2e/a", "http://h/a"},
      {"http://h/..", "http://h/"},
      {"http://h/a/..?q", "http://h/?q"},
      {"http://h/a/...//b", "http://h/a/...//b"},
      {"http:\\\\h\\a\\..\\b", "http://h/b"},
      {"http://h/a b/ü{x}`|\x7f", "http://h/a%20b/%C3%BC%7Bx%7D%60|%7F"},
      {"http://h/%zz%41", "http://h/%zz%41"},
      {"http://h/a^b", "http://h/a%5Eb"},
      // Query and fragment: their own encode sets; a bare "?" or "#" is kept.
      {"http://h/?a b'\"<>`{}^", "http://h/?a%20b%27%22%3C%3E`{}^"},
      {"http://h/#a b\"<>`{}^#?", "http://h/#a%20b%22%3C%3E%60{}^#?"},
      {"http://h/?", "http://h/?"},
      {"http://h/#", "http://h/#"},
      {"http://h?#", "http://h/?#"},
      {"http://h#?x", "http://h/#?x"},
      {"http://h/?q=1#f", "http://h/?q=1#f"},
      // Ports: digits, leading zeros, the scheme's default dropped.
      {"https://h:443/", "https://h/"},
      {"https://h:0443/", "https://h/"},
      {"http://h:000000000000000000080/", "http://h/"},
      {"http://h:443/", "http://h:443/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"ftp://h:22/", "ftp://h:22/"},
      {"http://h:/", "http://h/"},
      {"http://h:0/", "http://h:0/"},
      {"http://h:65535/", "http://h:65535/"},
      {"http://h:65536/", kFails},
      {"http://h:1a/", kFails},
      {"http://:80/", kFails},
      // Scheme and slashes.
      {"HTTPS://H/", "https://h/"},
      {"https:host", "https://host/"},
      {"https:/host", "https://host/"},
      {"https:////host", "https://host/"},
      {"https:\\\\host/x", "https://host/x"},
      {"http:", kFails},
      {"http://", kFails},
      {"http:///", kFails},
      {"http:/?x", kFails},
      {"http", kFails},
      {"1http://x", kFails},
      {"ht tp://x", kFails},
      {"://x", kFails},
      {"", kFails},
      // Input clean-up: C0 and spaces at the ends, tab and line ends anywhere.
      {"http://ex\tam\nple.com/", "http://example.com/"},
      {" \x01http://h/\x1f ", "http://h/"},
      {"http://h/a\tb\r\n", "http://h/ab"},
      // User info: split at the last "@"; an empty host after it fails.
      {"https://user:pw@h/", "https://h/"},
      {"https://@h/", "https://h/"},
      {"https://u@/", kFails},
      {"https://u@", kFails},
      {"https://u@:80", kFails},
      // Other schemes: only whether they parse.
      {"mailto:a@b.c", kParses},
      {"javascript:alert(1)", kParses},
      {"foo:", kParses},
      {"foo:/x", kParses},
      {"foo://", kParses},
      {"foo://[::1]:99/", kParses},
      {"foo://a%b", kParses},
      {"sc: a b ", kParses},
      {"a+b-c.d:x", kParses},
      {"foo://a b/", kFails},
      {"foo://h:99999/", kFails},
      {"foo://h:1x", kFails},
      {"foo://[::1/", kFails},
      {"foo://u@/", kFails},
      {"foo://:80", kFails},
      {"foo://h\\x", kFails},
      {"file:///C:/x", kParses},
      {"file://localhost/x", kParses},
      {"file://C|/x", kParses},
      {"file:x", kParses},
      {"file://[::1]/", kParses},
      {"file://c:80/", kFails},
      {"file://exa mple/", kFails},
  };
  return cases;
}

// The order of the checks matters: href() throws std::logic_error on a record without detailed, as
// Parts shows, so such records must leave before the last line.
std::string describe(const std::optional<url::UrlRecord>& u) {
  if (!u) return kFails;
  if (!u->detailed) return kParses;
  return u->href();
}

// The brackets in the message make blanks and control characters at the ends of an input easier to
// spot.
TEST(UrlParser, Table) {
  for (const auto& c : url_cases()) {
    auto u = url::parse_url(c.input);
    EXPECT_EQ(describe(u), c.href) << "[" << c.input << "]";
    // Rows that fail have no record to look into, and the kind is compared just where the host was
    // parsed in detail.
    if (u && u->detailed) {
      EXPECT_EQ(u->host_kind, c.kind) << c.input;
    }
  }
}

// Upper case in the scheme and host is folded, while the path, query and fragment come without
// their "/"-less delimiters: the query is "q=1", not "?q=1". Port 8443 is not the default for
// https, so it stays in the record.
TEST(UrlParser, Parts) {
  auto u = url::parse_url("HTTPS://Example.COM:8443/a/b?q=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_FALSE(u->has_credentials());

  u = url::parse_url("http://h");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/");
  EXPECT_FALSE(u->port);
  EXPECT_FALSE(u->query);
  EXPECT_FALSE(u->fragment);

  u = url::parse_url("mailto:x@y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "mailto");
  // For mailto the record holds the scheme but cannot be serialised. describe relies on callers
  // testing detailed first.
  EXPECT_THROW(u->href(), std::logic_error);

  // Invalid UTF-8 is read as U+FFFD, as a USV string would carry it.
  EXPECT_EQ(describe(url::parse_url("http://h/\xff")), "http://h/%EF%BF%BD");
}

TEST(UrlParser, UserInfo) {
  struct Case {
    std::string input;
    bool username_empty, password_empty;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@h/", false, false}, {"https://@h/", true, true},     {"https://:@h/", true, true},
      {"https://:pw@h/", true, false},      {"https://u@h/", false, true},   {"https://u:@h/", false, true},
      {"https://a@b@h/", false, true},      {"https://:x@@h/", true, false}, {"https://@@h/", false, true},
      {"https://a:b:c@h/", false, false},   {"https://h/", true, true},
  };
  for (const auto& c : cases) {
    auto u = url::parse_url(c.input);
    // The record is dereferenced right below, so a failed parse has to end the test here.
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->username_empty, c.username_empty) << c.input;
    EXPECT_EQ(u->password_empty, c.password_empty) << c.input;
    EXPECT_EQ(u->host, "h");
  }
}

TEST(UrlParser, EmbeddedIpv4) {
  // An address is found when the first five groups are zero and the sixth is zero or ffff; the
  // last two groups then hold the four bytes. 7f00:1 is 7f 00 00 01, or 127.0.0.1. In
  // "[::1:ffff:7f00:1]" the fifth group is 1, so nothing is returned. Brackets are optional, and a
  // plain IPv4 address or a name also gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[::ffff:7f00:1]", "127.0.0.1"},  // how the parser writes [::ffff:127.0.0.1]
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"[::7f00:1]", "127.0.0.1"},
      {"[::]", "0.0.0.0"},
      {"[::1:ffff:7f00:1]", std::nullopt},
      {"[::fffe:7f00:1]", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[64:ff9b::7f00:1]", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(url::embedded_ipv4(host), want) << host;
  // The host a parsed URL carries goes straight in.
  auto u = url::parse_url("https://[::ffff:192.168.0.1]/");
  ASSERT_TRUE(u);
  EXPECT_EQ(url::embedded_ipv4(u->host), "192.168.0.1");
}

TEST(UrlForm, Encoding) {
  // A space becomes "+", so a literal "+" must become %2B or the two could not be told apart on
  // decoding. The Korean syllable is encoded byte by byte from its three UTF-8 bytes.
  EXPECT_EQ(url::form_encode("aZ09*-._ ~!'()&=+/%가"), "aZ09*-._+%7E%21%27%28%29%26%3D%2B%2F%25%EA%B0%80");
  EXPECT_EQ(url::form_encode(""), "");
  // Names are encoded like values, pairs keep the order given, and an empty value still gets its
  // "=".
  EXPECT_EQ(url::form_encode_pairs({{"search", "red chair"}, {"a b", ""}, {"locale", "en"}}),
            "search=red+chair&a+b=&locale=en");
  EXPECT_EQ(url::form_encode_pairs({}), "");
}

// What Node's URL makes of each input: {ok, scheme, and for http, https, ws,
// wss and ftp the user-info flags, the href without user info, host, port}.
json::value ours_as_node_sees_it(const std::string& input) {
  auto u = url::parse_url(input);
  if (!u) return json::object{{"ok", false}};
  json::object o{{"ok", true}, {"scheme", u->scheme}};
  // Stops before href(), which would throw for these schemes. Node's side is likewise expected to
  // give just ok and scheme.
  if (!u->detailed) return o;
  // The two sides are compared as written JSON, so the keys must be added in the order the script
  // uses.
  o["usernameEmpty"] = u->username_empty;
  o["passwordEmpty"] = u->password_empty;
  o["href"] = u->href();
  o["host"] = u->host;
  // Node reports a missing or default port as an empty string, so an unset port is written that
  // way instead of as null.
  o["port"] = u->port ? std::to_string(*u->port) : "";
  return o;
}

TEST(UrlParser, SameAsNode) {
#ifndef VELQOR_NODE
  // A failure instead of a skip, so a build without node cannot pass while leaving the comparison
  // out.
  FAIL() << "node was not found when the build was configured (scripts/deps.sh installs it)";
#else
  // Where Node 20's parser leaves the standard; the table above holds the
  // standard's answer. "^" joined the path percent-encode set in 2025, after
  // that parser was made, and its IDNA lets labels break the Bidi rule that
  // CheckBidi applies (an LTR label with an R character, a label that begins
  // with an AN digit).
  const std::set<std::string> node_differs = {"http://h/a^b", "http://a\u05d0/", "http://\u0663\u0661.com/"};
  std::vector<std::string> inputs;
  for (const auto& c : url_cases())
    if (!node_differs.contains(c.input)) inputs.push_back(c.input);
  // These inputs have no answer written down here; Node's reply is the expectation. They add cases
  // the table lacks, such as combining marks, joiners, IPv4 tails inside IPv6 and blob or data
  // URLs.
  for (const char* extra :
       {"https://user:pw@h/", "https://:@h/", "https://:pw@h/", "https://a@b@h/", "https://a:b:c@h/",
        "http://\u05d0\u05d1.com/", "http://\u05d0\u05d1/", "http://a.\u05d0/",
        "http://\u00e9.com/", "http://\u1e9e.de/", "http://xn--zca.de/", "http://\u3002/", "http://a\u3002b/",
        "http://\u2488.com/", "http://x\u0301.com/", "http://\u0301x.com/", "http://\u200c.com/",
        "http://a\u094d\u200db.com/", "http://192.168.0.1.com/", "http://0..0x300/", "http://0x100.0/",
        "http://[0:0:0:0:0:ffff:7f00:1]/", "http://[::127.0.0.1]/", "http://[1:2:3:4:5:6:1.2.3.4]/",
        "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[:1]/", "http://[1:]/", "http://[::1::]/",
        "wss://h:0443/x/../y?z#w", "ftp://u@h:21/a%2E/b", "foo://u:p@h:1/p?q#f", "foo:///x", "foo:////x",
        "foo://@h", "foo://[v1.x]/", "blob:https://h/x", "data:text/plain,hi", "file://%41/", "file:\\\\h\\x",
        "file://xn--a/"})
    inputs.emplace_back(extra);

  // All inputs travel in one JSON array, so a single child process serves the whole run, and JSON
  // escaping carries the tabs, line ends and control characters some inputs contain.
  json::array list;
  for (const auto& in : inputs) list.emplace_back(in);
  std::string script = std::string(VELQOR_SOURCE_DIR) + "/tests/util/node_url.mjs";
  auto child = test::run_child({VELQOR_NODE, script}, json::write(list));
  // Checked before the output is parsed, so that a script error shows its own error text and not a
  // JSON failure.
  ASSERT_EQ(child.exit_code, 0) << child.err;
  auto theirs = json::parse(child.out);
  ASSERT_TRUE(theirs.is_array());
  // Replies are paired with inputs by index alone. A reply too few would make the loop below read
  // past the array.
  ASSERT_EQ(theirs.as_array().size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(json::write(ours_as_node_sees_it(inputs[i])), json::write(theirs.as_array()[i]))
        << "[" << inputs[i] << "]";
#endif
}

}  // namespace
}  // namespace vq

namespace vq::url {
namespace {

// Works on bytes, not characters: one Korean syllable yields three escapes, and a byte that is no
// valid UTF-8 is escaped all the same.
TEST(FormEncode, KeepsTheUnreservedSetAndEncodesEveryOtherByte) {
  // The row with the NUL byte gives its length explicitly, since a string_view made from the bare
  // literal would end at the NUL and be empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b/c", "a+b%2Fc"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()", "%7E%21%27%28%29"},
      {"x=1&y", "x%3D1%26y"},
      {"한", "%ED%95%9C"},
      {std::string_view("\0\n\xff", 3), "%00%0A%FF"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(form_encode(in), out) << in;
}

}  // namespace
}  // namespace vq::url
