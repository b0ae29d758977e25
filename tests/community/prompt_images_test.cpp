// Prompt images as data URLs: which addresses are fetched (two fake back
// ends, one the API base and one the web app), the thumbnail fallback, the
// file cache and its names, driven through the command table.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <future>

#include "app/pictures.hpp"
#include "app/shell/config.hpp"
#include "auth/auth_fixture.hpp"
#include "community/prompt_images.hpp"
#include "support/image_fixtures.hpp"
#include "support/memory_probe.hpp"
#include "support/temp_env.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using test::FakeResponse;
namespace stdfs = std::filesystem;

constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";

// FNV-1a over 64 bits from the given basis, written here from its
// definition rather than taken from the code under test.
std::uint64_t fnv1a(std::string_view s, std::uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The name of a picture fetched for the account of that key ("" for nobody).
std::string expected_cache_name(const std::string& fetch_address, const std::string& account = "") {
  std::string key = "v4|" + account + "|" + fetch_address;
  char name[40];
  std::snprintf(name, sizeof name, "%016" PRIx64 "%016" PRIx64 ".jpg", fnv1a(key, 14695981039346656037ull),
                fnv1a(key, 0x6c62272e07bb0142ull));
  return name;
}

FakeResponse image_answer(std::string bytes, std::string type) {
  return FakeResponse::text(200, std::move(bytes), std::move(type));
}

struct PromptImages : test::AuthFixture {
  test::TempEnv env;
  test::FakeBackend web;
  const std::string png = test::png_bytes(test::Raster::gradient(40, 30));

  PromptImages() {
    env.set("VELQOR_WEB_APP_URL", web.base_url());
    auto webp = test::webp_bytes(test::Raster::gradient(40, 30), true);
    for (std::string path : {"/prompts/thumbs/abc.webp", "/prompts/thumbs/ABC.webp", "/prompts/thumbs/sub/abc.webp",
                             "/prompts/thumbs/x.webp"})
      web.route("GET", path, image_answer(webp, "image/webp"));
    for (std::string path : {"/prompts/thumbs/x.png", "/prompts/abc.png", "/prompts/a..b.png", "/prompts/noext"})
      web.route("GET", path, image_answer(png, "image/png"));
    web.route("GET", "/prompts/anim.gif",
              image_answer(test::gif_bytes(2, 1, {0, 0, 0, 255, 255, 255}, {{0, 0, 2, 1, {0, 1}, -1}}), "image/gif"));
    backend.route("GET", "/uploads/u.png", image_answer(png, "image/png"));
  }

  std::string call(const std::string& url) {
    auto r = invoke("community_prompt_image", {{"url", url}});
    return r.ok ? std::string(r.value.as_string()) : "ERR:" + r.error;
  }
  // "web <target>" and "api <target>" of every request since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& r : web.requests()) out.push_back("web " + r.target);
    for (auto& r : backend.requests()) out.push_back("api " + r.target);
    web.clear_requests();
    backend.clear_requests();
    return out;
  }
  stdfs::path cache_dir() const { return env.studio_dir() / "community-images"; }
  std::size_t cached_files() const {
    if (!stdfs::is_directory(cache_dir())) return 0;
    return std::distance(stdfs::directory_iterator(cache_dir()), stdfs::directory_iterator());
  }
};

std::optional<image::Image> jpeg_of(const std::string& data_url) {
  if (!data_url.starts_with(kJpegPrefix)) return std::nullopt;
  auto bytes = base64::decode(std::string_view(data_url).substr(kJpegPrefix.size()));
  if (!bytes || image::sniff_format(*bytes) != image::Format::jpeg) return std::nullopt;
  return image::decode(*bytes);
}

TEST(PromptImageNames, HashesAndOrigin) {
  // The test's own FNV-1a against the published vector for "a".
  EXPECT_EQ(fnv1a("a", 14695981039346656037ull), 0xaf63dc4c8601ec8cull);
  for (std::string address : {"https://studio.velqor.studio/prompts/thumbs/a.webp", "", "http://h/한글.png"}) {
    for (std::string account : {"", "0123456789abcdef0123456789abcdef"}) {
      auto name = community::prompt_image_cache_name(account, address);
      EXPECT_EQ(name, expected_cache_name(address, account));
      EXPECT_EQ(name.size(), 36u);
    }
  }

  test::TempEnv env;
  const std::string builtin(shell::kWebStudioOrigin);
  struct Case {
    std::optional<std::string> value;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {std::nullopt, builtin},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {" https://web.example.com/app// ", "https://web.example.com/app"},
      {"ftp://web.example.com", builtin},
      {"web.example.com", builtin},
      {"", builtin},
      {std::string("https://web.example.com/\xff"), builtin},
  };
  for (const auto& c : cases) {
    env.set("VELQOR_WEB_APP_URL", c.value);
    EXPECT_EQ(community::web_app_origin(), c.origin) << c.value.value_or("(unset)");
  }
}

TEST_F(PromptImages, WhichAddressIsFetched) {
  const auto w = web.base_url();
  const auto a = backend.base_url();
  struct Case {
    std::string url;
    std::vector<std::string> requests;  // none: refused
  };
  const std::vector<Case> cases = {
      {"/prompts/abc.png", {"web /prompts/thumbs/abc.webp"}},
      {w + "/prompts/ABC.PNG", {"web /prompts/thumbs/ABC.webp"}},
      {"/prompts/sub/abc.jpeg", {"web /prompts/thumbs/sub/abc.webp"}},
      {w + "/prompts/x.WebP", {"web /prompts/thumbs/x.webp"}},
      // Fetched as they are.
      {"/prompts/thumbs/x.png", {"web /prompts/thumbs/x.png"}},
      {"/prompts/abc.png?v=1", {"web /prompts/abc.png?v=1"}},
      {"/prompts/a..b.png", {"web /prompts/a..b.png"}},
      {"/prompts/anim.gif", {"web /prompts/anim.gif"}},
      {"/prompts/noext", {"web /prompts/noext"}},
      {a + "/uploads/u.png", {"api /uploads/u.png"}},
      // Refused before any request.
      {"https://other.example/prompts/abc.png", {}},
      {"//" + w.substr(7) + "/prompts/abc.png", {}},
      {w, {}},
      {a, {}},
      {w + "0/prompts/abc.png", {}},
      {"", {}},
      {" /prompts/abc.png", {}},
  };
  for (const auto& c : cases) {
    auto got = call(c.url);
    EXPECT_EQ(sent(), c.requests) << c.url;
    if (c.requests.empty()) {
      EXPECT_EQ(got, "ERR:허용되지 않은 이미지 주소입니다") << c.url;
      continue;
    }
    auto img = jpeg_of(got);
    ASSERT_TRUE(img) << c.url << " " << got.substr(0, 80);
  }

  // An address that is not a thumbnail candidate gets no second try.
  log::Capture log;
  EXPECT_EQ(call("/prompts/thumbs/missing.png"), "ERR:이미지 다운로드 실패 (HTTP 404)");
  EXPECT_EQ(sent(), std::vector<std::string>{"web /prompts/thumbs/missing.png"});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PromptImages, FallbackToTheFullImageIsCachedUnderTheThumbnailName) {
  web.route("GET", "/prompts/big.png", image_answer(test::png_bytes(test::Raster::gradient(1200, 900)), "image/png"));
  log::Capture log;
  auto first = call("/prompts/big.png");
  EXPECT_EQ(sent(), (std::vector<std::string>{"web /prompts/thumbs/big.webp", "web /prompts/big.png"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[community_prompt_image] thumbnail fetch failed, falling back to "
                                                  "original: 이미지 다운로드 실패 (HTTP 404)"});
  auto img = jpeg_of(first);
  ASSERT_TRUE(img) << first.substr(0, 80);
  EXPECT_EQ(img->width, 640u);
  EXPECT_EQ(img->height, 480u);
  auto file = cache_dir() / expected_cache_name(web.base_url() + "/prompts/thumbs/big.webp");
  ASSERT_TRUE(stdfs::is_regular_file(file));
  EXPECT_EQ(cached_files(), 1u);
  EXPECT_EQ(std::string(kJpegPrefix) + base64::encode(test::read_text(file)), first);

  // Answered from the machine, also by its absolute address.
  EXPECT_EQ(call("/prompts/big.png"), first);
  EXPECT_EQ(call(web.base_url() + "/prompts/big.png"), first);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(log.lines().size(), 1u);

  // Whatever the cache file holds is answered as a JPEG.
  test::write_text(file, "");
  EXPECT_EQ(call("/prompts/big.png"), kJpegPrefix);

  // Both failing: the full image's own failure.
  web.route("GET", "/prompts/gone.png", FakeResponse::text(410, "gone"));
  EXPECT_EQ(call("/prompts/gone.png"), "ERR:이미지 다운로드 실패 (HTTP 410)");
  EXPECT_EQ(sent(), (std::vector<std::string>{"web /prompts/thumbs/gone.webp", "web /prompts/gone.png"}));
  EXPECT_EQ(cached_files(), 1u);
}

// A picture kept for one account (or for nobody signed in) is fetched anew
// for the next, and found again by the first.
TEST_F(PromptImages, EachAccountFindsItsOwnPictures) {
  const std::vector<std::string> fetched = {"web /prompts/thumbs/abc.webp"};
  const auto picture = call("/prompts/abc.png");
  EXPECT_EQ(sent(), fetched);
  for (const char* user : {"ua", "ub"}) {
    sign_in_as(user, std::string(user) + "@example.com");
    sent();
    EXPECT_EQ(call("/prompts/abc.png"), picture) << user;
    EXPECT_EQ(sent(), fetched) << user;
    EXPECT_TRUE(stdfs::exists(cache_dir() / expected_cache_name(web.base_url() + "/prompts/thumbs/abc.webp",
                                                                  auth->account().key)));
  }
  sign_in_as("ua", "a@example.com");
  sent();
  EXPECT_EQ(call("/prompts/abc.png"), picture);
  sign_out();
  EXPECT_EQ(call("/prompts/abc.png"), picture);
  EXPECT_EQ(sent(), std::vector<std::string>{"api /auth/logout"});
  EXPECT_EQ(cached_files(), 3u);
}

// A picture the decoder refuses (a format it does not know, one too large to
// decode) is never handed on as it came, and nothing is cached.
TEST_F(PromptImages, PicturesTheDecoderRefusesAreNotHandedOn) {
  backend.route("GET", "/uploads/logo.svg", image_answer(test::svg_bytes(), "image/svg+xml; charset=utf-8"));
  backend.route("GET", "/uploads/huge.png", image_answer(test::png_header_only(20000, 20000, 1), "image/png"));
  web.route("GET", "/prompts/thumbs/huge.webp", image_answer(test::png_header_only(20000, 20000, 1), "image/png"));
  // Each says why: a format it does not know, a size past the pixel bound.
  const std::pair<std::string, std::string_view> refusals[] = {
      {backend.base_url() + "/uploads/logo.svg", image::kDataUrlUnsupported},
      {backend.base_url() + "/uploads/huge.png", image::kPictureTooLarge},
      {"/prompts/huge.png", image::kPictureTooLarge},
  };
  for (const auto& [url, says] : refusals) {
    for (int round = 0; round < 2; ++round) EXPECT_EQ(call(url), "ERR:" + std::string(says)) << url;
  }
  EXPECT_EQ(sent().size(), 6u) << "nothing answered from a cache";
  EXPECT_EQ(cached_files(), 0u);

  backend.route("GET", "/uploads/page", FakeResponse::text(200, "<html/>", "text/html"));
  EXPECT_EQ(call(backend.base_url() + "/uploads/page"), "ERR:이미지가 아닌 응답입니다");
}

// An address that passed the check cannot send the fetch on to another host
// (the local machine, a cloud metadata address): no redirect is followed.
TEST_F(PromptImages, RedirectsAreNotFollowed) {
  test::FakeBackend elsewhere;
  elsewhere.route("GET", "/latest/meta-data.png", image_answer(png, "image/png"));
  const auto target = elsewhere.url("/latest/meta-data.png");
  backend.route("GET", "/uploads/moved.png", FakeResponse::redirect(302, target));
  backend.route("GET", "/uploads/here.png", FakeResponse::redirect(301, "/uploads/u.png"));
  web.route("GET", "/prompts/thumbs/moved.webp", FakeResponse::redirect(307, target));
  web.route("GET", "/prompts/moved.png", FakeResponse::redirect(308, target));
  log::Capture log;
  EXPECT_EQ(call(backend.base_url() + "/uploads/moved.png"), "ERR:이미지 다운로드 실패 (HTTP 302)");
  EXPECT_EQ(call(backend.base_url() + "/uploads/here.png"), "ERR:이미지 다운로드 실패 (HTTP 301)");
  EXPECT_EQ(call("/prompts/moved.png"), "ERR:이미지 다운로드 실패 (HTTP 308)");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[community_prompt_image] thumbnail fetch failed, falling back to "
                                                  "original: 이미지 다운로드 실패 (HTTP 307)"});
  EXPECT_EQ(sent(), (std::vector<std::string>{"web /prompts/thumbs/moved.webp", "web /prompts/moved.png",
                                              "api /uploads/moved.png", "api /uploads/here.png"}));
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(cached_files(), 0u);
}

TEST_F(PromptImages, AnUnwritableCacheStillAnswers) {
  // A file where the cache folder belongs: nothing can be read or written there.
  test::write_text(cache_dir(), "not a folder");
  log::Capture log;
  auto got = call("/prompts/abc.png");
  EXPECT_TRUE(jpeg_of(got));
  EXPECT_EQ(call("/prompts/abc.png"), got);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(test::read_text(cache_dir()), "not a folder");
}

TEST_F(PromptImages, AReadOnlyCacheFolderStaysReadOnly) {
  stdfs::create_directories(cache_dir());
  stdfs::permissions(cache_dir(), stdfs::perms::owner_read | stdfs::perms::owner_exec | stdfs::perms::group_read |
                                      stdfs::perms::group_exec | stdfs::perms::others_read | stdfs::perms::others_exec);
  log::Capture log;
  EXPECT_TRUE(jpeg_of(call("/prompts/abc.png")));
  EXPECT_EQ(stdfs::status(cache_dir()).permissions() & stdfs::perms::mask,
            stdfs::perms::owner_read | stdfs::perms::owner_exec | stdfs::perms::group_read | stdfs::perms::group_exec |
                stdfs::perms::others_read | stdfs::perms::others_exec);
  EXPECT_TRUE(log.lines().empty());
  // Root writes whatever the mode says; any other user finds nothing cached.
  if (::geteuid() != 0) {
    EXPECT_EQ(cached_files(), 0u);
  }
}

TEST_F(PromptImages, EnvironmentIsReadAtEveryCall) {
  // A trailing "/" is dropped.
  env.set("VELQOR_WEB_APP_URL", web.base_url() + "/");
  EXPECT_TRUE(jpeg_of(call("/prompts/abc.png")));
  EXPECT_EQ(sent(), std::vector<std::string>{"web /prompts/thumbs/abc.webp"});
  // Not an http(s) address: the built-in origin, which the fake web app is not.
  env.set("VELQOR_WEB_APP_URL", "ftp://" + web.base_url().substr(7));
  EXPECT_EQ(call(web.base_url() + "/prompts/abc.png"), "ERR:허용되지 않은 이미지 주소입니다");
  EXPECT_TRUE(sent().empty());

  env.set("VELQOR_WEB_APP_URL", web.base_url());
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(call("/prompts/abc.png"), "ERR:APPDATA not set");
  EXPECT_TRUE(sent().empty());
}

// Prompt images are decoded on the core's picture lanes, within their
// bounds: eight large ones asked at once never decode more together than
// the lanes allow, nor hold more than a few of their rows.
TEST_F(PromptImages, DecodesShareThePictureLanes) {
  const std::string big = test::blank_rgba16_png_bytes(4096, 4096);  // 128 MiB decoded
  constexpr int kAsks = 8;
  for (int i = 0; i < kAsks; ++i)
    backend.route("GET", "/uploads/big" + std::to_string(i) + ".png",
                  image_answer(test::png_with_text(big, std::to_string(i)), "image/png"));
  const bool measured = test::kResidentFiguresHold && test::reset_peak_rss();
  const std::size_t before = test::current_rss_bytes();
  std::vector<std::future<std::string>> asks;
  for (int i = 0; i < kAsks; ++i)
    asks.push_back(std::async(std::launch::async, [this, i] {
      return call(backend.base_url() + "/uploads/big" + std::to_string(i) + ".png");
    }));
  for (auto& a : asks) {
    auto img = jpeg_of(a.get());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 640u);
  }
  if (measured) {
    EXPECT_LT(test::peak_rss_bytes() - before, std::size_t{96} << 20);
  }
  auto& pictures = pictures::picture_service(*app.app());
  EXPECT_EQ(pictures.decodes_begun(), static_cast<std::uint64_t>(kAsks));
  EXPECT_LE(pictures.peak_decodes(), pictures::kDecodePermits);
}

// The cache folder keeps the stills' bound: a new image takes the place of
// the oldest.
TEST_F(PromptImages, TheCacheFolderKeepsItsBound) {
  const auto base = stdfs::file_time_type::clock::now() - std::chrono::hours(100);
  for (std::size_t i = 0; i < pictures::kMaxCachedPictures; ++i) {
    auto p = cache_dir() / ("old" + std::to_string(i) + ".jpg");
    test::write_text(p, "j");
    stdfs::last_write_time(p, base + std::chrono::seconds(i));
  }
  EXPECT_TRUE(jpeg_of(call("/prompts/abc.png")));
  EXPECT_EQ(cached_files(), pictures::kMaxCachedPictures);
  EXPECT_FALSE(stdfs::exists(cache_dir() / "old0.jpg"));
  EXPECT_TRUE(stdfs::exists(cache_dir() / "old1.jpg"));
  EXPECT_TRUE(stdfs::exists(cache_dir() / expected_cache_name(web.base_url() + "/prompts/thumbs/abc.webp")));
}

}  // namespace
}  // namespace vq
