/*
 * Checks gzip compression, size-limited inflation and the choice between a plain and a gzipped
 * upload body. Compressed output is mostly judged by inflating it again and comparing it with the
 * input, while a few header bytes are checked directly. The upload cases build on the same inflate
 * call, so a fault there can fail all three tests.
 */
#include <gtest/gtest.h>

#include <random>

#include "transfer/bundle_upload.hpp"
#include "util/error.hpp"
#include "util/gzip.hpp"

namespace vq {
namespace {

// The fixed seed gives the same bytes on every run, and they are random enough that deflate cannot
// shorten them.
std::string noise(std::size_t n) {
  std::mt19937 g(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

TEST(Gzip, OneBareMemberAtTheFastestLevel) {
  const std::string text(100'000, 'a');
  auto gz = gzip::compress(text);
  // A gzip member has a 10-byte header and an 8-byte trailer. Asserting this first keeps the
  // indexing below in range.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_TRUE(gzip::has_magic(gz));
  EXPECT_EQ(gz[2], 8);                               // deflate
  EXPECT_EQ(gz[3], 0);                               // no name, comment, extra field or header CRC
  EXPECT_EQ(static_cast<unsigned char>(gz[8]), 4);   // "fastest algorithm"
  EXPECT_EQ(gzip::gunzip_capped(gz, text.size()), text);

  gzip::Writer w;
  for (int i = 0; i < 10; ++i) w.write(std::string_view(text).substr(i * 10'000, 10'000));
  // An empty write must neither end the stream nor add to its content.
  w.write("");
  EXPECT_EQ(gzip::gunzip_capped(w.finish(), text.size()), text);
  try {
    w.finish();
    FAIL();
  } catch (const gzip::CompressError& e) {
    EXPECT_TRUE(e.finishing());
  }
  EXPECT_EQ(gzip::gunzip_capped(gzip::compress(""), 0), "");
}

TEST(Gzip, MagicAndCappedInflate) {
  struct Case {
    std::string bytes;
    bool magic;
  } cases[] = {{"", false}, {"\x1f", false}, {"\x1f\x8b", true}, {"\x1f\x8bxyz", true}, {"\x8b\x1f", false}};
  for (auto& c : cases) EXPECT_EQ(gzip::has_magic(c.bytes), c.magic) << c.bytes.size();

  const std::string text = "0123456789";
  auto gz = gzip::compress(text);
  EXPECT_EQ(gzip::gunzip_capped(gz, 10), text);
  EXPECT_EQ(gzip::gunzip_capped(gz, 9), text);         // one byte past the cap shows it was exceeded
  // Passing the cap does not throw: cap 5 returns six bytes, so a caller detects the excess by
  // comparing the result's size with the cap.
  EXPECT_EQ(gzip::gunzip_capped(gz, 5), "012345");
  EXPECT_EQ(gzip::gunzip_capped(gz + "trailing", 10), text);  // one stream; what follows is not read

  for (std::string bad : {gz.substr(0, gz.size() / 2), std::string("\x1f\x8b\x08\x00garbage"), std::string("plain")}) {
    try {
      gzip::gunzip_capped(bad, 100);
      FAIL() << bad.size();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

TEST(BundleUploadBody, CompressedFromSixteenKibibytesWhenShorter) {
  struct Case {
    std::string bundle;
    std::string name, type;
  } cases[] = {
      {std::string(16'383, ' '), "bundle.json", "application/json"},
      {std::string(16'384, ' '), "bundle.json.gz", "application/gzip"},
      {noise(16'384), "bundle.json", "application/json"},  // gzip would be longer
      {"{}", "bundle.json", "application/json"},
  };
  // Sizes 16,383 and 16,384 straddle the threshold; the noise reaches it yet stays plain.
  for (auto& c : cases) {
    auto body = transfer::build_bundle_upload_body(c.bundle);
    EXPECT_EQ(body.file_name, c.name) << c.bundle.size();
    EXPECT_EQ(body.media_type, c.type);
    if (c.name == "bundle.json") {
      EXPECT_EQ(body.bytes, c.bundle);
    } else {
      EXPECT_LT(body.bytes.size(), c.bundle.size());
      EXPECT_EQ(gzip::gunzip_capped(body.bytes, c.bundle.size()), c.bundle);
    }
  }
}

}  // namespace
}  // namespace vq
