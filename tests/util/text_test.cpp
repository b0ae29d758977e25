#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vq {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fa\t\n", "a"},
      {"\u3000이름\u3000", "이름"},                // ideographic space
      {"\u00a0x\u00a0", "x"},                      // no-break space
      {"\u2028\u2029\u0085x\u1680\u205f", "x"},   // line/paragraph separators, NEL, others
      {"\u200bx\u200b", "\u200bx\u200b"},          // zero-width space is not White_Space
      {"\ufeffx", "\ufeffx"},                      // nor is the byte-order mark
      {" \u3000 ", ""},
      {"", ""},
      {"a \u3000 b", "a \u3000 b"},                // inner blanks stay
      {"\x1c\x1dx\x1e\x1f", "\x1c\x1dx\x1e\x1f"},  // ASCII separators are not White_Space
      {"\x08x\x0e", "\x08x\x0e"},                // nor the controls around TAB..CR
      {" é이\u2003\u00a0", "é이"},                 // several-byte scalars at the cut
      {"\u3000\U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, ScalarCountAndCut) {
  const std::string s = "a한😀b";  // 1 + 3 + 4 + 1 bytes
  EXPECT_EQ(text::scalar_count(s), 4u);
  EXPECT_EQ(text::scalar_count(""), 0u);
  EXPECT_EQ(text::scalar_count("👩‍💻"), 3u);  // a ZWJ sequence is three scalars
  struct Case {
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {{0, ""}, {1, "a"}, {2, "a한"}, {3, "a한😀"}, {4, s}, {99, s}};
  for (const auto& c : cases) EXPECT_EQ(text::cut_scalars(s, c.n), c.out) << c.n;
  // A cut never splits a scalar: every prefix stays valid UTF-8.
  for (std::size_t n = 0; n <= 4; ++n) EXPECT_TRUE(text::is_valid_utf8(text::cut_scalars(s, n)));
}

TEST(Text, ControlClasses) {
  struct Case {
    char32_t cp;
    bool control;
  };
  const Case cases[] = {{0x00, true},  {0x09, true},  {0x0A, true},  {0x1F, true},  {0x20, false},
                        {0x7E, false}, {0x7F, true},  {0x80, true},  {0x85, true},  {0x9F, true},
                        {0xA0, false}, {0x200B, false}, {0x2028, false}, {0xFEFF, false}, {0xD55C, false}};
  for (const auto& c : cases) EXPECT_EQ(text::is_control(c.cp), c.control) << std::hex << static_cast<std::uint32_t>(c.cp);
  EXPECT_FALSE(text::has_control("도면 A-1 \u00a0"));
  EXPECT_TRUE(text::has_control("a\x7f"));
  EXPECT_TRUE(text::has_control("a\u0085b"));
  EXPECT_TRUE(text::has_control(std::string("a\0b", 3)));
  EXPECT_EQ(text::strip_controls("a\tb\u0085c\x7f한\nd"), "abc한d");
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain 한", "plain 한"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                          // C0 is never a lead byte
      {"\xE0\x80\x80", R + R + R},                  // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},          // beyond U+10FFFF
      {"\xE2\x82", R},                              // truncated at the end: one replacement
      {"\xE2\x82x", R + "x"},                       // truncated before ASCII
      {"\xF0\x9F\x98", R},                          // truncated 4-byte sequence
      {"\xF0\x9F\x98\x80\x80", "😀" + R},           // stray continuation after a whole scalar
      {"\xE2\x82\xE2\x82\xAC", R + "€"},
      {"\x80\x80", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    // Amid runs of ASCII of every length (read eight bytes at a time), so
    // that the sequence falls at every place of a word.
    for (std::size_t pad = 1; pad <= 17; ++pad) {
      const std::string ascii(pad, 'a');
      EXPECT_EQ(text::is_valid_utf8(ascii + c.in + ascii), c.in == c.out) << pad << testing::PrintToString(c.in);
    }
  }
}

TEST(Text, FullLowerCasing) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ABC xyz", "abc xyz"},
      {"İ", "i\u0307"},                // dotted capital I: two scalars in the root locale
      {"I", "i"},                      // no Turkish rule
      {"ΟΔΟΣ", "οδος"},                // final sigma at the end of a word
      {"ΣΑ", "σα"},                    // but not at its start
      {"ß", "ß"},                      // already lower case
      {"ẞ", "ß"},
      {"ÀÉÎ", "àéî"},
      {"한글 OFF", "한글 off"},
      {"ＡＢＣ", "ａｂｃ"},                 // full-width letters
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.in;
  const Case upper[] = {
      {"spring-26_a", "SPRING-26_A"},
      {"straße", "STRASSE"},            // full mapping: one scalar becomes two
      {"ﬁx", "FIX"},                    // a ligature splits
      {"i", "I"},                       // no Turkish rule
      {"àéî 한글", "ÀÉÎ 한글"},
      {"ａｂｃ", "ＡＢＣ"},
  };
  for (const auto& c : upper) EXPECT_EQ(text::to_upper(c.in), c.out) << c.in;
  EXPECT_EQ(text::ascii_lower("ÀB"), "Àb");
  EXPECT_TRUE(text::iequals_ascii(" Off ", " oFF "));
  EXPECT_FALSE(text::iequals_ascii("off", "of"));
}

TEST(Base64, StandardIsStrict) {
  const std::pair<std::string, std::string> round[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [raw, enc] : round) {
    EXPECT_EQ(base64::encode(raw), enc);
    EXPECT_EQ(base64::decode(enc), raw) << enc;
  }
  // Each refusal with what decode_checked says is wrong.
  const std::pair<const char*, const char*> bad[] = {
      {"Zg", "invalid padding: length 2 is not a multiple of 4"},   // padding missing
      {"Zg=", "invalid padding: length 3 is not a multiple of 4"},  // padding short
      {"Zg===", "invalid character '=' at offset 2"},               // too much padding
      {"Z===", "invalid character '=' at offset 1"},                // one data character cannot make a byte
      {"Zh==", "non-zero trailing bits at offset 1"},
      {"Zm9=", "non-zero trailing bits at offset 2"},
      {"Zm 9v", "invalid character 0x20 at offset 2"},
      {"Zm9v\n", "invalid character 0x0A at offset 4"},
      {"Zm=v", "invalid character '=' at offset 2"},  // padding inside
      {"-_8=", "invalid character '-' at offset 0"},  // URL-safe alphabet in the standard decoder
      {"Zm9v====", "invalid character '=' at offset 4"},
      {"data:image/png,Zm9v", "invalid character ':' at offset 4"},
  };
  for (const auto& [b, why] : bad) {
    EXPECT_EQ(base64::decode(b), std::nullopt) << b;
    std::string fault;
    EXPECT_EQ(base64::decode_checked(b, &fault), std::nullopt) << b;
    EXPECT_EQ(fault, why) << b;
  }
  std::string fault = "untouched";
  EXPECT_EQ(base64::decode_checked("Zm9vYg==", &fault), "foob");
  EXPECT_EQ(base64::decode_checked("", &fault), "");
  EXPECT_EQ(fault, "untouched");
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string raw;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64::decode(base64::encode(raw)), raw) << i;
    EXPECT_EQ(base64::decode_url(base64::encode_url(raw)), raw) << i;
    raw += static_cast<char>(i * 167 % 256);
  }
}

TEST(Base64, UrlSafe) {
  EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64::encode_url("\xfb\xff", true), "-_8=");
  EXPECT_EQ(base64::decode_url("-_8"), "\xfb\xff");
  EXPECT_EQ(base64::decode_url("-_8="), "\xfb\xff");  // padding optional but allowed
  for (const char* b : {"+/8=", "-_8==", "-_9", "-_8=x", "Z"}) EXPECT_EQ(base64::decode_url(b), std::nullopt) << b;
}

TEST(Crypto, Sha256Hex) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256_raw("abc").size(), 32u);
}

TEST(Crypto, UuidV4Form) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = crypto::uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// UUIDs come from a per-thread block of generator output: a forked child
// must not hand out the ones its parent has yet to use.
TEST(Crypto, UuidV4AfterForkDiffersFromParent) {
  crypto::uuid_v4();  // the block is filled and partly used
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto u = crypto::uuid_v4();
    auto n = ::write(fds[1], u.data(), u.size());
    ::_exit(n == static_cast<ssize_t>(u.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[64];
  std::string child;
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(child.size(), 36u);
  EXPECT_NE(child, crypto::uuid_v4());
}

TEST(Crypto, ConstantTimeEqualsAndToken) {
  EXPECT_TRUE(crypto::constant_time_equals("token", "token"));
  EXPECT_FALSE(crypto::constant_time_equals("token", "tokem"));
  EXPECT_FALSE(crypto::constant_time_equals("token", "token1"));
  auto t = crypto::random_token(32);
  EXPECT_EQ(t.size(), 43u);  // 32 bytes, unpadded
  EXPECT_EQ(base64::decode_url(t)->size(), 32u);
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Crypto, Ed25519Verify) {
  // RFC 8032, test 2 (one-byte message 0x72).
  const auto key = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto sig = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(crypto::ed25519_verify(key, "\x72", sig));
  EXPECT_FALSE(crypto::ed25519_verify(key, "\x73", sig));
  auto bent = sig;
  bent[10] = static_cast<char>(bent[10] ^ 1);
  EXPECT_FALSE(crypto::ed25519_verify(key, "\x72", bent));
  EXPECT_FALSE(crypto::ed25519_verify(key.substr(1), "\x72", sig));
  EXPECT_FALSE(crypto::ed25519_verify(key, "\x72", sig.substr(1)));
}

TEST(Time, UtcText) {
  using namespace std::chrono;
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},   // leap day
      {1781308799123, "2026-06-12T23:59:59.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},             // before the epoch rounds down
  };
  for (const auto& c : cases)
    EXPECT_EQ(time::utc_text(time::Clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
  // Sub-millisecond parts are cut, not rounded.
  EXPECT_EQ(time::utc_text(time::Clock::time_point(microseconds(1999))), "1970-01-01T00:00:00.001Z");
  EXPECT_TRUE(std::regex_match(time::now_utc_text(),
                               std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)")));
}

}  // namespace
}  // namespace vq
