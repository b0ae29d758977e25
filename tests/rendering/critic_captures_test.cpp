#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "rendering/critic_captures.hpp"
#include "rendering/render_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using CriticCaptures = test::RenderStoreTest;

std::string url_of(std::string_view bytes, std::string_view type = "png") {
  return "data:image/" + std::string(type) + ";base64," + base64::encode(bytes);
}

class CaptureStore : public CriticCaptures {
 protected:
  stdfs::path store() const { return env.studio_dir() / "critic-captures"; }
  // The file of the signed-in account's capture of that id.
  std::string file(const std::string& id) const { return account() + "." + id + ".png"; }
  void write(const std::string& id, const std::string& bytes) {
    EXPECT_TRUE(ok("critic_capture_write", {{"id", id}, {"image", url_of(bytes)}}).is_null());
  }
  json::value read(const std::string& id) { return ok("critic_capture_read", {{"id", id}}); }
  std::uint64_t prune(const std::vector<std::string>& keep) {
    json::array a;
    for (const auto& k : keep) a.emplace_back(k);
    return ok("critic_capture_prune", {{"keep", a}}).to_number<std::uint64_t>();
  }
  // The names in the store, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(store(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Sets a file's last-write time to `seconds` after a fixed day long ago.
  void age(const std::string& name, int seconds) {
    auto base = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    stdfs::last_write_time(store() / name, base + std::chrono::seconds(seconds));
  }
};

TEST_F(CaptureStore, WriteChecksIdAndDataUrlBeforeTouchingTheDisk) {
  const std::string b64 = base64::encode("bytes!");
  struct Case {
    std::string id, image, error;
  };
  const Case cases[] = {
      {"a.b", url_of("x"), "invalid critic capture id"},
      {std::string(65, 'a'), url_of("x"), "invalid critic capture id"},
      {" ab", url_of("x"), "invalid critic capture id"},
      {"", url_of("x"), "invalid critic capture id"},
      {"ok", " data:image/png;base64," + b64, "캡처 원본은 data:image URL이어야 합니다"},
      {"ok", "data:text/plain;base64," + b64, "캡처 원본은 data:image URL이어야 합니다"},
      {"ok", "DATA:image/png;base64," + b64, "캡처 원본은 data:image URL이어야 합니다"},
      {"ok", "data:image/", "캡처 원본이 base64 data URL이 아닙니다"},
      {"ok", "data:image/png," + b64, "캡처 원본이 base64 data URL이 아닙니다"},
      {"ok", "data:image/png;base64," + b64 + "\n", "캡처 원본 디코드 실패: "},
      {"ok", "data:image/png;base64, " + b64, "캡처 원본 디코드 실패: "},
      {"ok", "data:image/png;base64,AAA", "캡처 원본 디코드 실패: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.image);
    auto e = err("critic_capture_write", {{"id", c.id}, {"image", c.image}});
    EXPECT_EQ(e.substr(0, c.error.size()), c.error);
    if (c.error.ends_with(": ")) {
      EXPECT_GT(e.size(), c.error.size()) << "the decoder says what is wrong";
    }
  }
  EXPECT_FALSE(stdfs::exists(store()));
  for (const char* cmd : {"critic_capture_write", "critic_capture_read"})
    EXPECT_EQ(err(cmd, {{"id", "a.b"}, {"image", url_of("x")}}), "invalid critic capture id");
  EXPECT_EQ(err("critic_capture_write", {{"id", "ok"}}).rfind("invalid args `image`", 0), 0u);
  EXPECT_EQ(err("critic_capture_prune", {{"keep", "ok"}}).rfind("invalid args `keep`", 0), 0u);

  // The longest id, and "base64," without a ";" before it.
  const std::string longest(64, 'Z');
  EXPECT_TRUE(ok("critic_capture_write", {{"id", longest}, {"image", "data:image/pngbase64," + b64}}).is_null());
  EXPECT_EQ(test::read_text(store() / file(longest)), "bytes!");
}

TEST_F(CaptureStore, ReadsBackAsPngWhateverTheBytes) {
  EXPECT_EQ(prune({}), 0u);  // before the first write: no store yet
  EXPECT_TRUE(read("never").is_null());

  const std::string jpeg = test::jpeg_bytes(test::Raster::gradient(6, 4));
  EXPECT_TRUE(ok("critic_capture_write", {{"id", "shot-1"}, {"image", url_of(jpeg, "jpeg")}}).is_null());
  EXPECT_EQ(std::string(read("shot-1").as_string()), "data:image/png;base64," + base64::encode(jpeg));

  EXPECT_TRUE(ok("critic_capture_write", {{"id", "empty"}, {"image", "data:image/png;base64,"}}).is_null());
  EXPECT_EQ(stdfs::file_size(store() / file("empty")), 0u);
  EXPECT_EQ(std::string(read("empty").as_string()), "data:image/png;base64,");

  // A store entry that cannot be read as a file is an error, not a miss.
  stdfs::create_directories(store() / file("folder"));
  EXPECT_EQ(err("critic_capture_read", {{"id", "folder"}}).rfind("캡처 원본 읽기 실패: ", 0), 0u);
}

TEST_F(CaptureStore, KeepsTheSixteenNewestCaptures) {
  for (int i = 0; i < 16; ++i) write("c" + std::to_string(i), "capture " + std::to_string(i));
  // Files the store never counts, reads or deletes: a capture of another
  // account, one of an earlier start named by its id alone, and others.
  const std::vector<std::string> others = {"UPPER.PNG", "notes.txt", ".png", account() + ".png",
                                           std::string(32, 'f') + ".c3.png", "c4.png"};
  for (const auto& name : others) test::write_text(store() / name, name);
  for (int i = 0; i < 16; ++i) age(file("c" + std::to_string(i)), i == 0 ? 5 : 100 + i);
  age(file("c1"), 0);  // the oldest
  for (const auto& name : others) age(name, -100);

  write("c16", "capture 16");
  EXPECT_TRUE(read("c1").is_null());
  EXPECT_FALSE(read("c0").is_null());
  EXPECT_EQ(names().size(), 16u + others.size());

  // Rewriting an id replaces its bytes and makes it the newest.
  write("c0", "capture 0 again");
  write("c17", "capture 17");
  EXPECT_EQ(std::string(read("c0").as_string()), url_of("capture 0 again"));
  EXPECT_TRUE(read("c2").is_null());
  EXPECT_TRUE(read("UPPER").is_null());
  for (const auto& name : others) EXPECT_EQ(test::read_text(store() / name), name);
}

TEST_F(CaptureStore, PruneKeepsOnlyTheListedIds) {
  for (const char* id : {"keep-me", "Case", "drop-1", "drop-2"}) write(id, id);
  // Never the account's: names that are no capture of it, another account's
  // capture and one of an earlier start.
  std::vector<std::string> others = {"UPPER.PNG", "notes.txt", account() + ".not-a-capture-id.x.png",
                                     account() + std::string(".bad\xff\xfe.png"), std::string(32, 'f') + ".drop-1.png",
                                     "drop-2.png"};
  for (const auto& name : others) test::write_text(store() / name, name);
  std::sort(others.begin(), others.end());
  auto with = [&others](const std::vector<std::string>& captures) {
    auto all = others;
    all.insert(all.end(), captures.begin(), captures.end());
    std::sort(all.begin(), all.end());
    return all;
  };

  // Exact, case-sensitive matches; listed ids without a file are no matter.
  EXPECT_EQ(prune({"keep-me", "case", "absent", "not-a-capture-id.x"}), 3u);
  EXPECT_FALSE(read("keep-me").is_null());
  for (const char* id : {"Case", "drop-1", "drop-2"}) EXPECT_TRUE(read(id).is_null()) << id;
  EXPECT_EQ(names(), with({file("keep-me")}));

  // An empty keep deletes every capture of the account and counts them.
  write("again", "again");
  EXPECT_EQ(prune({}), 2u);
  EXPECT_EQ(names(), others);
  EXPECT_TRUE(read("keep-me").is_null());
}

TEST_F(CaptureStore, AFailedWriteLeavesTheEarlierCapture) {
  write("shot", "first bytes");
  const auto dir = rendering::resolve_critic_captures_dir();
  try {
    rendering::write_critic_capture_file(handle(), "shot", dir, "second bytes, never finished",
                                         [] () -> bool { throw Error("No space left on device"); });
    ADD_FAILURE() << "the write succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "캡처 원본 저장 실패: No space left on device");
  }
  EXPECT_EQ(std::string(read("shot").as_string()), url_of("first bytes"));
  EXPECT_EQ(names(), std::vector<std::string>{file("shot")});  // no temporary file left behind

  // A store that cannot be made is its own failure.
  test::write_text(env.studio_dir() / "blocked", "a file where the folder would go");
  try {
    rendering::write_critic_capture_file(handle(), "shot", env.studio_dir() / "blocked" / "critic-captures", "x");
    ADD_FAILURE() << "the write succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("보관소 생성 실패: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vq
