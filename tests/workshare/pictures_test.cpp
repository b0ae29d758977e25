// The pictures of a project list, end to end through the dispatcher: the
// page gets only the core's references, and each reference only as a still
// no larger than it asks, made by the core from what the fake back end serves
// (https links are reached on it through the real download, pinned to the
// loopback address).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/picture_hosts.hpp"
#include "app/pictures.hpp"
#include "runtime/decode_memory.hpp"
#include "support/image_fixtures.hpp"
#include "support/picture_fetch.hpp"
#include "support/test_resolver.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/image.hpp"
#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using test::FakeResponse;

constexpr const char* kPictureListPath = "/send-mode/projects";
constexpr const char* kPictureHost = "pics.velqor.studio";
constexpr const char* kInsideHost = "inside.velqor.studio";

FakeResponse served_picture(std::string bytes, std::string type) {
  auto r = FakeResponse::empty(200);
  r.body = std::move(bytes);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

std::vector<test::Raster> webp_frames(int n, std::uint32_t side) {
  std::vector<test::Raster> out;
  for (int i = 0; i < n; ++i)
    out.push_back(test::Raster::make(side, side, 4, 8, [i](std::uint32_t x, std::uint32_t, unsigned c) {
      return c == 3 ? 255u : (x * 7 + static_cast<unsigned>(i) * 40 + c * 60) % 256;
    }));
  return out;
}

std::string gif_frames(int n, std::uint32_t side) {
  std::vector<test::GifFrame> list;
  for (int i = 0; i < n; ++i)
    list.push_back({0, 0, side, side, std::vector<std::uint8_t>(std::size_t{side} * side, static_cast<std::uint8_t>(i % 2)), -1});
  return test::gif_bytes(side, side, {0, 0, 0, 255, 255, 255}, list);
}

// A picture of some 9.9 MB (noise does not compress), decoded on the large lane.
const std::string& large_picture() {
  static const std::string png = test::png_bytes(test::Raster::make(1570, 1570, 4, 8, [](std::uint32_t x, std::uint32_t y, unsigned c) {
    std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return (h ^ (h >> 15)) & 0xffu;
  }));
  return png;
}

// Waits until `done` holds (what it waits for ends on a thread of its own).
template <typename F>
bool comes_true(F done) {
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < hang) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

class PagePictures : public test::WorkshareFixture {
 protected:
  std::atomic<int> downloads{0};
  test::TestResolver names;

  // Six distinct 8192x8192 pictures: enough to hold every decode lane.
  static json::array six_huge_items() {
    const std::string huge = test::blank_rgba16_png_bytes(8192, 8192);
    json::array items;
    for (int i = 0; i < 6; ++i)
      items.push_back(json::object{
          {"id", "big" + std::to_string(i)},
          {"thumbnailUrl", test::picture_data_url("image/png", test::png_with_text(huge, std::to_string(i)))}});
    return items;
  }

  void SetUp() override {
    sign_in();
    names.answer(kInsideHost, {asio::ip::make_address("10.0.0.7")});
    pictures::picture_service(*app.app())
        .set_fetch(names.lookup(), test::loopback_picture_downloads(backend.port(), &downloads));

    // The pictures of the issue, each within today's rule.
    backend.route("GET", "/p/huge.png", served_picture(test::blank_png_bytes(20000, 20000), "image/png"));
    backend.route("GET", "/p/anim.png", served_picture(test::apng_bytes(1024, 1024, 500), "image/png"));
    backend.route("GET", "/p/anim.webp", served_picture(test::animated_webp_bytes(webp_frames(12, 128)), "image/webp"));
    backend.route("GET", "/p/anim.gif", served_picture(gif_frames(300, 256), "image/gif"));
    backend.route("GET", "/p/scans.jpg",
                  served_picture(test::jpeg_repeating_last_scan(test::Raster::gradient(256, 256), 3000), "image/jpeg"));
    backend.route("GET", "/p/photo.jpg", served_picture(test::jpeg_bytes(test::Raster::gradient(3000, 2000), 90, true), "image/jpeg"));
    backend.route("GET", "/p/moved.png", FakeResponse::redirect(302, "/p/anim.png"));
    backend.clear_requests();
  }

  static std::string link(const std::string& path, const std::string& host = kPictureHost) {
    return "https://" + host + path;
  }

  json::array list(const json::array& items) {
    backend.route("GET", kPictureListPath, FakeResponse::json(200, json::object{{"items", items}}));
    auto text = call("workshare_projects");
    EXPECT_FALSE(text.starts_with("ERR:")) << text;
    // Nothing of another party's picture reaches the page as it came.
    EXPECT_EQ(text.find("https://"), std::string::npos);
    EXPECT_EQ(text.find("data:"), std::string::npos);
    return json::parse(text).at("items").as_array();
  }

  // The still the page gets for a reference at w × h device pixels, or the
  // refusal as "ERR:".
  std::string page(const json::value& ref, std::uint32_t w, std::uint32_t h) {
    auto r = invoke("picture_page", {{"ref", ref}, {"width", w}, {"height", h}});
    return r.ok ? std::string(json::view(r.value.as_string())) : "ERR:" + r.error;
  }

  std::future<Outcome> ask_page(const json::value& ref, std::uint32_t w, std::uint32_t h) {
    return ask("picture_page", {{"ref", ref}, {"width", w}, {"height", h}});
  }

  // The references of `count` distinct links to the large picture.
  json::array large_list(int count) {
    backend.route("GET", "/p/large/*", served_picture(large_picture(), "image/png"));
    json::array items;
    for (int i = 0; i < count; ++i)
      items.push_back(json::object{{"id", "l" + std::to_string(i)}, {"thumbnailUrl", link("/p/large/" + std::to_string(i) + ".png")}});
    return list(items);
  }

  bool drawn(const std::string& got) { return got.starts_with("data:image/"); }
  pictures::PictureService& service() { return pictures::picture_service(*app.app()); }
};

struct DecodedStill {
  std::string mime;
  image::Image image;
  std::string bytes;
};

DecodedStill decode_still(const std::string& data_url) {
  const auto comma = data_url.find(',');
  EXPECT_NE(comma, std::string::npos);
  auto bytes = base64::decode(data_url.substr(comma + 1));
  EXPECT_TRUE(bytes);
  auto img = image::decode(*bytes);
  EXPECT_TRUE(img);
  return {data_url.substr(5, data_url.find(';') - 5), std::move(*img), std::move(*bytes)};
}

TEST_F(PagePictures, TheListCarriesReferencesAndEachPictureIsAStillOfTheAskedSize) {
  struct Row {
    const char* id;
    std::string source;
    bool drawn;
  };
  const std::string many = test::picture_data_url("image/png", test::blank_png_bytes(8192, 8192));
  const std::vector<Row> rows = {
      {"apng", link("/p/anim.png"), true},
      {"webp", link("/p/anim.webp"), true},
      {"gif", link("/p/anim.gif"), true},
      {"photo", link("/p/photo.jpg"), true},
      {"inline-8192", many, true},
      {"declares-20000", link("/p/huge.png"), false},
      {"scans", link("/p/scans.jpg"), false},
      {"redirect", link("/p/moved.png"), false},
      {"private-address", link("/p/anim.png", kInsideHost), false},
      {"untrusted-host", link("/p/anim.png", "pics.example.org"), false},
      {"missing", link("/p/none.png"), false},
  };
  json::array items;
  for (const auto& r : rows) items.push_back(json::object{{"id", r.id}, {"thumbnailUrl", r.source}});
  const auto listed = list(items);
  ASSERT_EQ(listed.size(), rows.size());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    // The item stays whatever becomes of its picture.
    EXPECT_EQ(listed[i].at("id"), json::value(rows[i].id));
    const auto& ref = listed[i].at("thumbnailUrl");
    ASSERT_TRUE(ref.is_string());
    EXPECT_TRUE(json::view(ref.as_string()).starts_with("vqpic:"));
    EXPECT_EQ(ref.as_string().size(), 6u + 32u);
    const auto got = page(ref, 112, 84);
    if (!rows[i].drawn) {
      EXPECT_TRUE(got.starts_with("ERR:")) << got.substr(0, 60);
      continue;
    }
    ASSERT_TRUE(got.starts_with("data:image/jpeg;base64,") || got.starts_with("data:image/png;base64,"))
        << got.substr(0, 60);
    const auto still = decode_still(got);
    EXPECT_LE(std::max(still.image.width, still.image.height), 112u);
    // A still: one frame of our own encoders, no animation chunk.
    EXPECT_EQ(still.bytes.find("acTL"), std::string::npos);
  }
  // The private name was refused before anything was downloaded; the link
  // that redirects was asked once and its target never.
  EXPECT_EQ(backend.count("GET", "/p/moved.png"), 1u);
  EXPECT_EQ(backend.count("GET", "/p/anim.png"), 1u);
}

TEST_F(PagePictures, TheCacheAnswersASecondAskAndEachSizeIsItsOwn) {
  const auto listed = list(json::array{json::object{{"id", "a"}, {"thumbnailUrl", link("/p/photo.jpg")}}});
  const auto& ref = listed[0].at("thumbnailUrl");
  const auto small = page(ref, 60, 40);
  ASSERT_TRUE(small.starts_with("data:image/jpeg;base64,")) << small.substr(0, 60);
  EXPECT_EQ(page(ref, 60, 40), small);
  EXPECT_EQ(backend.count("GET", "/p/photo.jpg"), 1u);
  // A larger ask is made again from the source, within 2048 device pixels.
  const auto large = decode_still(page(ref, 4000, 100));
  EXPECT_EQ(large.image.width, 2048u);
  EXPECT_EQ(large.image.height, 1365u);
  EXPECT_EQ(backend.count("GET", "/p/photo.jpg"), 2u);
  // The same source listed again is the same reference; an unknown one fails.
  EXPECT_EQ(list(json::array{json::object{{"id", "a"}, {"thumbnailUrl", link("/p/photo.jpg")}}})[0].at("thumbnailUrl"),
            ref);
  EXPECT_TRUE(page(json::value("vqpic:00000000000000000000000000000000"), 60, 40).starts_with("ERR:"));
  // The recent-projects cache keeps the source, never the reference.
  EXPECT_EQ(row("a")->thumbnail_url, link("/p/photo.jpg"));
}

// 48 distinct pictures of 8192 × 8192 asked at once: never more than the
// permits decode together.
TEST_F(PagePictures, DecodesAtOnceStayWithinThePermits) {
  const std::string png = test::blank_png_bytes(8192, 8192);
  json::array items;
  for (int i = 0; i < 48; ++i) {
    // A text chunk per picture: 48 sources, 48 decodes.
    items.push_back(json::object{
        {"id", "p" + std::to_string(i)},
        {"thumbnailUrl", test::picture_data_url("image/png", test::png_with_text(png, std::to_string(i)))}});
  }
  const auto listed = list(items);
  std::vector<std::future<std::string>> asks;
  for (const auto& item : listed)
    asks.push_back(std::async(std::launch::async, [this, ref = item.at("thumbnailUrl")] { return page(ref, 112, 84); }));
  int drawn = 0;
  for (auto& a : asks) drawn += a.get().starts_with("data:image/") ? 1 : 0;
  EXPECT_EQ(drawn, 48);
  EXPECT_LE(pictures::picture_service(*app.app()).peak_decodes(), pictures::kDecodePermits);
}

// Name look-ups that never answer, for every picture of a list at once:
// the other commands, a picture held inline and a picture already made
// answer all the same, and each stalled picture ends at its deadline.
TEST_F(PagePictures, LookupsThatNeverAnswerHoldNothingElse) {
  pictures::picture_service(*app.app()).set_fetch_deadline(std::chrono::seconds(2));
  const std::string inline_png = test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(32, 24)));
  json::array items{json::object{{"id", "inline"}, {"thumbnailUrl", inline_png}},
                    json::object{{"id", "made"}, {"thumbnailUrl", link("/p/photo.jpg", "made.velqor.studio")}}};
  for (int i = 0; i < 48; ++i)
    items.push_back(json::object{{"id", "s" + std::to_string(i)},
                                 {"thumbnailUrl", link("/p/photo.jpg", "h" + std::to_string(i) + ".stall.velqor.studio")}});
  const auto listed = list(items);
  // Made once while its name still answered.
  ASSERT_TRUE(page(listed[1].at("thumbnailUrl"), 56, 42).starts_with("data:image/"));
  names.stall(".stall.velqor.studio");
  names.stall("made.velqor.studio");

  std::vector<std::future<Outcome>> stalled;
  for (std::size_t i = 2; i < listed.size(); ++i) stalled.push_back(ask_page(listed[i].at("thumbnailUrl"), 112, 84));
  ASSERT_TRUE(names.wait_stalled(4));

  std::vector<std::pair<std::string, std::future<Outcome>>> others;
  others.emplace_back("projects_list_recent", ask("projects_list_recent"));
  others.emplace_back("local_workspaces_list", ask("local_workspaces_list"));
  others.emplace_back("rendering_history", ask("rendering_history"));
  others.emplace_back("inline picture", ask_page(listed[0].at("thumbnailUrl"), 32, 24));
  others.emplace_back("picture made before", ask_page(listed[1].at("thumbnailUrl"), 56, 42));
  for (auto& [name, f] : others) {
    auto got = within(f);
    EXPECT_TRUE(got.ok) << name << ": " << got.error;
  }
  // Each ends by its deadline, the name still unanswered.
  for (auto& f : stalled) {
    auto got = within(f);
    EXPECT_EQ(got.error, pictures::kFetchTimedOut);
  }
  EXPECT_EQ(names.stalled_now(), static_cast<int>(pictures::kLookupThreads));
}

// Large pictures of one answer hold the large lane; a small picture asked
// after them is drawn before any of them is done.
TEST_F(PagePictures, ASmallPictureIsDrawnWhateverLargeOnesHold) {
  json::array items = six_huge_items();
  items.push_back(json::object{
      {"id", "small"}, {"thumbnailUrl", test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(32, 24)))}});
  const auto listed = list(items);
  std::vector<std::future<Outcome>> large;
  for (int i = 0; i < 6; ++i) large.push_back(ask_page(listed[i].at("thumbnailUrl"), 112, 84));
  auto small = ask_page(listed[6].at("thumbnailUrl"), 32, 24);
  auto got = within(small);
  ASSERT_TRUE(got.ok) << got.error;
  int done = 0;
  for (auto& f : large) done += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
  EXPECT_EQ(done, 0);
  for (auto& f : large) EXPECT_TRUE(within(f, std::chrono::seconds(120)).ok);
  auto& pictures = pictures::picture_service(*app.app());
  EXPECT_LE(pictures.peak_decodes(), pictures::kDecodePermits);
  EXPECT_LE(pictures.peak_small_decodes(), pictures::kSmallDecodePermits);
}

// A page that leaves its pictures cancels them: every ask ends cancelled,
// nothing it held stays, and a cancelled picture is no refusal: asked again,
// it is made. (A waiting job is skipped once told; which of them a freed
// thread reaches before its ask is told is the lane's own test's business.)
TEST_F(PagePictures, CancelledAsksGiveBackTheirPlaces) {
  json::array items = six_huge_items();
  const auto listed = list(items);
  auto& pictures = pictures::picture_service(*app.app());
  std::vector<std::shared_ptr<CancelSignal>> leave;
  std::vector<std::future<Outcome>> asks;
  for (const auto& item : listed) {
    leave.push_back(std::make_shared<CancelSignal>(app.runtime().executor()));
    auto answer = std::make_shared<std::promise<Outcome>>();
    asks.push_back(answer->get_future());
    command_table().dispatch(app.app(), "picture_page",
                             {{"ref", item.at("thumbnailUrl")}, {"width", 112}, {"height", 84}},
                             [answer](Outcome o) { answer->set_value(std::move(o)); }, leave.back());
  }
  for (int spin = 0; pictures.decodes_begun() < pictures::kDecodePermits && spin < 20000; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pictures.decodes_begun(), pictures::kDecodePermits);
  for (auto& l : leave) l->cancel();
  for (auto& f : asks) EXPECT_EQ(within(f).error, kCallCancelledText);
  const auto begun = pictures.decodes_begun();

  EXPECT_TRUE(page(listed[0].at("thumbnailUrl"), 112, 84).starts_with("data:image/png;base64,"));
  EXPECT_EQ(pictures.decodes_begun(), begun + 1);
}

// A data URL the decoder refuses is refused again from the cache, at any
// size, without another decode.
TEST_F(PagePictures, ARefusalIsRememberedLikeAStill) {
  const auto listed = list(json::array{json::object{
      {"id", "cut"}, {"thumbnailUrl", test::picture_data_url("image/png", test::png_header_only(64, 64, 1))}}});
  const auto& ref = listed[0].at("thumbnailUrl");
  auto& pictures = pictures::picture_service(*app.app());
  EXPECT_EQ(page(ref, 60, 40), "ERR:" + std::string(image::kPictureDamaged));
  EXPECT_EQ(page(ref, 60, 40), "ERR:" + std::string(image::kPictureDamaged));
  EXPECT_EQ(page(ref, 30, 20), "ERR:" + std::string(image::kPictureDamaged));
  EXPECT_EQ(pictures.decodes_begun(), 1u);
}

// References belong to the account that received them: after a sign-out
// and another's sign-in, the first account's references stand for nothing,
// also those of an answer that came in after the switch, and a post sends
// only a picture its own account was given.
// The avatar read first stays drawable after a list of 5,000 linked pictures.
TEST_F(PagePictures, AListOfThousandsOfLinksLeavesTheAvatarDrawable) {
  backend.route("GET", "/users/me", FakeResponse::json(200, json::object{{"id", "u1"}, {"avatarUrl", link("/p/photo.jpg")}}));
  auto profile = invoke("account_profile");
  ASSERT_TRUE(profile.ok) << profile.error;
  json::array items;
  for (int i = 0; i < 5000; ++i)
    items.push_back(json::object{{"id", "p" + std::to_string(i)}, {"thumbnailUrl", link("/p/" + std::to_string(i) + ".png")}});
  ASSERT_EQ(list(items).size(), 5000u);
  EXPECT_TRUE(page(profile.value.at("avatarUrl"), 40, 40).starts_with("data:image/"));
}

TEST_F(PagePictures, ReferencesBelongToTheAccountThatReceivedThem) {
  const std::string secret = link("/p/photo.jpg", "u1-private.velqor.studio");
  // A data URL too long to be kept in memory: its source is in the account's folder.
  const std::string inline_picture =
      test::picture_data_url("image/png", test::png_with_text(test::png_bytes(test::Raster::gradient(8, 8)), std::string(20000, 's')));
  const auto first = list(json::array{json::object{{"id", "a"}, {"thumbnailUrl", secret}},
                                      json::object{{"id", "c"}, {"thumbnailUrl", inline_picture}}});
  const auto kept_file = [&] {
    const auto ref = json::view(first[1].at("thumbnailUrl").as_string());
    const auto root = *fs::studio_data_dir() / pictures::kSourcesFolder;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == ref.substr(pictures::kRefPrefix.size())) return true;
    return false;
  };
  ASSERT_TRUE(kept_file());
  ASSERT_TRUE(page(first[1].at("thumbnailUrl"), 8, 8).starts_with("data:image/"));
  backend.route("GET", "/users/me", FakeResponse::json(200, json::object{{"id", "u1"}, {"avatarUrl", link("/p/anim.webp")}}));
  auto profile = invoke("account_profile");
  ASSERT_TRUE(profile.ok) << profile.error;
  std::vector<json::value> refs{first[0].at("thumbnailUrl"), profile.value.at("avatarUrl"), first[1].at("thumbnailUrl")};
  for (const auto& ref : refs) ASSERT_TRUE(page(ref, 56, 42).starts_with("data:image/"));

  // A list asked by the first account, answered after the switch.
  auto late = FakeResponse::json(200, json::object{{"items", json::array{json::object{
                                                      {"id", "b"}, {"thumbnailUrl", link("/p/photo.jpg", "late.velqor.studio")}}}}});
  late.delay = std::chrono::milliseconds(300);
  backend.route("GET", kPictureListPath, late);
  auto pending = ask("workshare_projects");
  ASSERT_TRUE(backend.wait_for_request("GET", kPictureListPath));

  ASSERT_TRUE(invoke("auth_logout").ok);
  backend.route("POST", "/auth/login",
                FakeResponse::json(200, json::object{{"user", test::user_json("u2", "lee@example.com")},
                                                     {"tokens", test::tokens_json("acc-2", "ref-2")}}));
  ASSERT_TRUE(invoke("auth_login", {{"email", "lee@example.com"}, {"password", "pw"}}).ok);

  auto answered = within(pending);
  if (answered.ok) {
    const auto& stale = answered.value.at("items").as_array()[0].at("thumbnailUrl");
    if (!stale.is_null()) refs.push_back(stale);
  }
  for (const auto& ref : refs) EXPECT_EQ(page(ref, 56, 42), "ERR:" + std::string(pictures::kUnknownRef)) << ref;
  // Nor does the first account's source stay on disk.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kept_file() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(kept_file());

  backend.route("POST", "/community/posts", FakeResponse::json(200, json::object{{"id", "p1"}}));
  auto post = invoke("community_post_create",
                     {{"boardId", "free"}, {"title", "제목입니다"}, {"body", ""}, {"imageUrl", refs[0]}});
  EXPECT_FALSE(post.ok);
  for (const auto& sent : backend.requests("POST", "/community/posts"))
    EXPECT_EQ(sent.body.find("u1-private"), std::string::npos) << sent.body;
}

// A long list: each of its 20,000 pictures can be had, the first rows' (the
// ones shown first) as well as the last.
TEST_F(PagePictures, EveryPictureOfALongListCanBeHad) {
  constexpr int kCount = 20'000;
  json::array items;
  for (int i = 0; i < kCount; ++i) {
    auto raster = test::Raster::make(8, 6, 3, 8, [i](std::uint32_t x, std::uint32_t, unsigned c) {
      return static_cast<unsigned>((c == 0 ? i : c == 1 ? i >> 8 : x * 16) & 0xff);
    });
    items.push_back(json::object{{"id", "p" + std::to_string(i)},
                                 {"thumbnailUrl", test::picture_data_url("image/png", test::png_bytes(raster))}});
  }
  const auto listed = list(items);
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kCount));
  for (int i : {0, 1, kCount / 2, kCount - 1}) {
    const auto& ref = listed[static_cast<std::size_t>(i)].at("thumbnailUrl");
    ASSERT_TRUE(ref.is_string()) << i;
    EXPECT_TRUE(page(ref, 56, 42).starts_with("data:image/")) << "row " << i;
  }
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// A list of many distinct large pictures asked at once, downloads far faster
// than decodes: the sources downloaded and waiting for a decoder never hold
// more than the bound (each held until its turn, they would hold 480 MB),
// each is drawn, and every byte is given back.
TEST_F(PagePictures, SourcesWaitingForADecoderStayWithinTheBound) {
  constexpr int kCount = 48;
  ASSERT_LT(large_picture().size(), api::kRemoteImageMaxBytes);
  // Drawn one after another, the last ones wait past the ask's deadline on a
  // busy machine; the bound is what is tested here, not the deadline.
  service().set_fetch_deadline(std::chrono::seconds(600));
  const auto listed = large_list(kCount);
  std::vector<std::future<Outcome>> asks;
  for (const auto& item : listed) asks.push_back(ask_page(item.at("thumbnailUrl"), 112, 84));
  int made = 0;
  for (auto& f : asks) made += within(f, std::chrono::seconds(300)).ok ? 1 : 0;
  EXPECT_EQ(made, kCount);
  EXPECT_EQ(backend.count("GET", "/p/large/*"), static_cast<std::size_t>(kCount));
  EXPECT_LE(service().peak_source_bytes(), pictures::kMaxWaitingSourceBytes);
  EXPECT_EQ(service().source_bytes_held(), 0u);
}

// Asks that end before their decode, however they end, give their bytes
// back: a page that leaves (a list scrolled past), a sign-out during the
// downloads, a download that fails.
TEST_F(PagePictures, AnAskThatEndsGivesItsBytesBack) {
  const auto listed = large_list(24);
  auto& pictures = service();

  std::vector<std::shared_ptr<CancelSignal>> leave;
  std::vector<std::future<Outcome>> left;
  for (int i = 0; i < 12; ++i) {
    leave.push_back(std::make_shared<CancelSignal>(app.runtime().executor()));
    auto answer = std::make_shared<std::promise<Outcome>>();
    left.push_back(answer->get_future());
    command_table().dispatch(app.app(), "picture_page",
                             {{"ref", listed[static_cast<std::size_t>(i)].at("thumbnailUrl")}, {"width", 112}, {"height", 84}},
                             [answer](Outcome o) { answer->set_value(std::move(o)); }, leave.back());
  }
  // Sources held as they come: more than one is in and waits or is decoded.
  ASSERT_TRUE(comes_true([&] { return pictures.source_bytes_held() > api::kRemoteImageMaxBytes; }));
  for (auto& l : leave) l->cancel();
  int cancelled = 0;
  for (auto& f : left) {
    auto got = within(f);
    // Drawn before the page left, or ended by it.
    if (!got.ok) {
      EXPECT_EQ(got.error, kCallCancelledText);
      ++cancelled;
    }
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_TRUE(comes_true([&] { return pictures.source_bytes_held() == 0; })) << pictures.source_bytes_held();

  std::vector<std::future<Outcome>> signed_out;
  for (std::size_t i = 12; i < 24; ++i) signed_out.push_back(ask_page(listed[i].at("thumbnailUrl"), 112, 84));
  ASSERT_TRUE(comes_true([&] { return pictures.source_bytes_held() > api::kRemoteImageMaxBytes; }));
  sign_out();
  for (auto& f : signed_out) {
    auto got = within(f);
    // Made before the sign-out, or ended by it: the next session gets none.
    if (!got.ok) {
      EXPECT_EQ(got.error, kAccountChangedText);
    }
  }
  EXPECT_TRUE(comes_true([&] { return pictures.source_bytes_held() == 0; })) << pictures.source_bytes_held();
  EXPECT_LE(pictures.peak_source_bytes(), pictures::kMaxWaitingSourceBytes);
}

// A download that failed on its way, or a decode past its CPU budget (a
// busy machine), is no refusal of the picture: asked again once its wait
// is over, the picture is fetched again and drawn.
TEST_F(PagePictures, APassingFailureIsTriedAgain) {
  const std::string photo = test::jpeg_bytes(test::Raster::gradient(300, 200), 90, true);
  auto unframed = [](std::string body) {
    auto r = served_picture(std::move(body), "image/jpeg");
    r.until_close = true;
    return r;
  };
  struct Row {
    const char* name;
    FakeResponse first;
  };
  std::vector<Row> rows = {
      {"cut-declared", served_picture(photo, "image/jpeg").cut_after(photo.size() / 2)},
      {"cut-unframed", unframed(photo.substr(0, photo.size() / 2))},
      {"server-error", FakeResponse::text(503, "busy")},
      {"not-found", FakeResponse::text(404, "not yet")},
  };
  auto& pictures = service();
  pictures.set_retry_first(std::chrono::milliseconds(0));
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = std::string("/p/passing/") + row.name + ".jpg";
    backend.queue("GET", path, {row.first, served_picture(photo, "image/jpeg"), served_picture(photo, "image/jpeg")});
    const auto ref = list(json::array{json::object{{"id", row.name}, {"thumbnailUrl", link(path)}}})[0].at("thumbnailUrl");
    EXPECT_TRUE(page(ref, 112, 84).starts_with("ERR:"));
    EXPECT_TRUE(drawn(page(ref, 112, 84)));
    // Another size is made too; the first from the cache.
    EXPECT_TRUE(drawn(page(ref, 56, 42)));
    EXPECT_TRUE(drawn(page(ref, 112, 84)));
    EXPECT_EQ(backend.count("GET", path), 3u);
  }

  // Past the CPU budget, a link and a picture held inline alike.
  backend.route("GET", "/p/busy.jpg", served_picture(photo, "image/jpeg"));
  const auto busy = list(json::array{json::object{{"id", "link"}, {"thumbnailUrl", link("/p/busy.jpg")}},
                                     json::object{{"id", "inline"}, {"thumbnailUrl", test::picture_data_url("image/jpeg", photo)}}});
  for (const auto& item : busy) {
    pictures.set_decode_budget(std::chrono::nanoseconds(1));
    EXPECT_EQ(page(item.at("thumbnailUrl"), 112, 84), "ERR:" + std::string(image::kStillOverBudget));
    pictures.set_decode_budget(pictures::kDecodeCpuBudget);
    EXPECT_TRUE(drawn(page(item.at("thumbnailUrl"), 112, 84)));
  }
}

// A refusal the picture earned (its bytes, its pixels, its length) is kept:
// asked again, at any size, it is refused without another download. Bytes
// whose answer did not say where they end are the picture's own once the
// same come a second time.
TEST_F(PagePictures, AnEarnedRefusalIsKeptAndNotDownloadedAgain) {
  const std::string damaged = test::png_header_only(64, 64, 1);
  auto unframed = [](std::string body) {
    auto r = served_picture(std::move(body), "image/png");
    r.until_close = true;
    return r;
  };
  auto too_long = served_picture("", "image/png");
  too_long.declared_length = api::kRemoteImageMaxBytes + 1;
  struct Row {
    const char* name;
    FakeResponse answer;
    std::size_t downloads;
  };
  std::vector<Row> rows = {
      {"damaged", served_picture(damaged, "image/png"), 1},
      {"too-many-pixels", served_picture(test::blank_png_bytes(20000, 20000), "image/png"), 1},
      {"too-many-pixels-unframed", unframed(test::blank_png_bytes(20000, 20000)), 1},
      {"too-long", too_long, 1},
      {"damaged-unframed", unframed(damaged), 2},
  };
  service().set_retry_first(std::chrono::milliseconds(0));
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = std::string("/p/earned/") + row.name + ".png";
    backend.route("GET", path, row.answer);
    const auto ref = list(json::array{json::object{{"id", row.name}, {"thumbnailUrl", link(path)}}})[0].at("thumbnailUrl");
    for (std::uint32_t side : {112u, 112u, 112u, 56u}) EXPECT_TRUE(page(ref, side, side).starts_with("ERR:"));
    EXPECT_EQ(backend.count("GET", path), row.downloads);
  }
}

// A passing failure waits its turn before it is fetched again; signing in
// again, or another account, starts afresh (a refusal earned stays with
// its account).
TEST_F(PagePictures, FailuresThatPassBelongToTheSession) {
  const std::string photo = test::jpeg_bytes(test::Raster::gradient(300, 200), 90, true);
  const std::string passing = "/p/session/passing.jpg", earned = "/p/session/huge.png";
  backend.queue("GET", passing, {FakeResponse::text(503, "busy"), FakeResponse::text(503, "busy"),
                                 served_picture(photo, "image/jpeg")});
  backend.route("GET", earned, served_picture(test::blank_png_bytes(20000, 20000), "image/png"));
  const json::array items{json::object{{"id", "p"}, {"thumbnailUrl", link(passing)}},
                          json::object{{"id", "e"}, {"thumbnailUrl", link(earned)}}};
  auto refs = list(items);
  for (int i = 0; i < 2; ++i)
    for (const auto& item : refs) EXPECT_TRUE(page(item.at("thumbnailUrl"), 112, 84).starts_with("ERR:"));
  EXPECT_EQ(backend.count("GET", passing), 1u);
  EXPECT_EQ(backend.count("GET", earned), 1u);

  // Another account: nothing of the first one's pictures holds for it.
  sign_out();
  sign_in_as("u2", "lee@example.com");
  refs = list(items);
  for (const auto& item : refs) EXPECT_TRUE(page(item.at("thumbnailUrl"), 112, 84).starts_with("ERR:"));
  EXPECT_EQ(backend.count("GET", passing), 2u);
  EXPECT_EQ(backend.count("GET", earned), 2u);

  // The first account again: its passing failure is tried at once, its
  // earned refusal kept.
  sign_out();
  sign_in();
  refs = list(items);
  EXPECT_TRUE(drawn(page(refs[0].at("thumbnailUrl"), 112, 84)));
  EXPECT_TRUE(page(refs[1].at("thumbnailUrl"), 112, 84).starts_with("ERR:"));
  EXPECT_EQ(backend.count("GET", passing), 3u);
  EXPECT_EQ(backend.count("GET", earned), 2u);
}

// The wait before a failure is tried again doubles with each failure, up to
// its bound.
TEST(PictureRetries, TheWaitGrowsToItsBound) {
  using std::chrono::milliseconds;
  const milliseconds first = pictures::kRetryFirst, most = pictures::kRetryMost;
  EXPECT_EQ(pictures::retry_after(1), first);
  EXPECT_EQ(pictures::retry_after(2), 2 * first);
  EXPECT_EQ(pictures::retry_after(3), 4 * first);
  EXPECT_EQ(pictures::retry_after(40), most);
  EXPECT_EQ(pictures::retry_after(~0u), most);
  EXPECT_EQ(pictures::retry_after(5, milliseconds(0)), milliseconds(0));
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// A picture answer whose server stalls after its first bytes, holding the
// connection open.
FakeResponse stalled_picture() {
  auto r = FakeResponse::stalled("\x89PNG\r\n\x1a\n", 1'000'000);
  for (auto& [name, value] : r.headers)
    if (name == "Content-Type") value = "image/png";
  return r;
}

// A refusal by the picture's shape belongs to the size it was asked at: an
// interlaced 8192 × 8192 palette PNG, too large to reduce to 2048 within
// what one decode may hold, is drawn at every size that fits, asked again
// and after signing in again; at 2048 it is refused again without another
// download. A refusal by bytes stays for every size.
TEST_F(PagePictures, ARefusalByShapeIsKeptWithItsSize) {
  // What one decode may hold, set here: the refusal at 2048 is this shape's.
  service().set_decode_limit(std::size_t{64} << 20);
  const std::string shape = test::zero_png_bytes(8192, 8192, 8, 3, true);
  backend.route("GET", "/p/shape.png", served_picture(shape, "image/png"));
  backend.route("GET", "/p/damaged.png", served_picture(test::png_header_only(64, 64, 1), "image/png"));
  struct Row {
    const char* name;
    std::string source;
    bool fits_small;
  };
  const std::vector<Row> rows = {
      {"link", link("/p/shape.png"), true},
      {"inline", test::picture_data_url("image/png", shape), true},
      {"damaged", link("/p/damaged.png"), false},
  };
  json::array items;
  for (const auto& r : rows) items.push_back(json::object{{"id", r.name}, {"thumbnailUrl", r.source}});
  auto listed = list(items);
  auto sizes_drawn = [&](std::size_t i) {
    std::string got;
    for (std::uint32_t side : {2048u, 112u, 64u, 2048u, 112u, 96u}) got += drawn(page(listed[i].at("thumbnailUrl"), side, side)) ? 'y' : 'n';
    return got;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(sizes_drawn(i), rows[i].fits_small ? "nyynyy" : "nnnnnn") << rows[i].name;
  // 2048, 112, 64 and 96 were each made once; 2048 was refused from what was kept.
  EXPECT_EQ(backend.count("GET", "/p/shape.png"), 4u);
  EXPECT_EQ(backend.count("GET", "/p/damaged.png"), 1u);

  sign_out();
  sign_in();
  listed = list(items);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(sizes_drawn(i), rows[i].fits_small ? "nyynyy" : "nnnnnn") << rows[i].name;
  EXPECT_EQ(backend.count("GET", "/p/shape.png"), 4u);
  EXPECT_EQ(backend.count("GET", "/p/damaged.png"), 1u);
}

// Servers that stall after their first bytes, or trickle a few bytes now and
// then, for a list's pictures each on a host of its own: their downloads
// hold neither the fetch lane's turns nor more of the sources' bound than
// what they brought, so the user's own avatar and another host's picture
// asked after them are drawn while every slow one still waits (its deadline
// far off). A sign-out ends them all and every byte comes back.
TEST_F(PagePictures, SlowServersHoldNoOtherPicture) {
  constexpr int kSlow = 48;
  service().set_fetch_deadline(std::chrono::seconds(600));
  auto trickle = FakeResponse::trickle(std::string(1024, 't'), std::chrono::milliseconds(200));
  for (auto& [name, value] : trickle.headers)
    if (name == "Content-Type") value = "image/png";
  struct Row {
    const char* name;
    FakeResponse answer;
  };
  const std::vector<Row> rows = {{"stalled", stalled_picture()}, {"trickling", trickle}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = std::string("/p/") + row.name + "/";
    backend.route("GET", path + "*", row.answer);
    backend.route("GET", "/users/me", FakeResponse::json(200, json::object{{"id", "u1"},
                                                                            {"avatarUrl", link("/p/photo.jpg?" + path, "own.velqor.studio")}}));
    auto profile = invoke("account_profile");
    ASSERT_TRUE(profile.ok) << profile.error;
    json::array items{json::object{{"id", "other"}, {"thumbnailUrl", link("/p/anim.webp?" + path, "other.velqor.studio")}}};
    for (int i = 0; i < kSlow; ++i)
      items.push_back(json::object{{"id", "s" + std::to_string(i)},
                                   {"thumbnailUrl", link(path + std::to_string(i) + ".png",
                                                         "h" + std::to_string(i) + ".slow.velqor.studio")}});
    const auto listed = list(items);

    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<Outcome>> slow;
    for (std::size_t i = 1; i < listed.size(); ++i) slow.push_back(ask_page(listed[i].at("thumbnailUrl"), 112, 84));
    ASSERT_TRUE(backend.wait_for_request("GET", path + "*", std::chrono::seconds(30), pictures::kDownloadsAtOnce));

    auto own = ask_page(profile.value.at("avatarUrl"), 40, 40);
    auto other = ask_page(listed[0].at("thumbnailUrl"), 112, 84);
    for (auto* f : {&own, &other}) {
      auto got = within(*f);
      EXPECT_TRUE(got.ok && drawn(std::string(json::view(got.value.as_string())))) << got.error;
    }
    // (Past the client's own rate window a stalled answer ends anyway.)
    if (std::chrono::steady_clock::now() - began < std::chrono::seconds(25)) {
      int ended = 0;
      for (auto& f : slow) ended += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
      EXPECT_EQ(ended, 0);
    }
    // What they brought is a few bytes each, not the most a body may be.
    EXPECT_LT(service().source_bytes_held(), api::kRemoteImageMaxBytes);

    sign_out();
    // Asked by the account that signed out: none of them reaches the page.
    for (auto& f : slow) EXPECT_EQ(within(f).error, kAccountChangedText);
    EXPECT_TRUE(comes_true([&] { return service().source_bytes_held() == 0; })) << service().source_bytes_held();
    EXPECT_LE(service().peak_downloads_moving(), pictures::kDownloadsAtOnce);
    sign_in();
  }
}

// Downloads set aside while quiet are bounded: past kMaxQuietDownloads the
// one aside longest ends as timed out (a failure that passes), the others
// wait on.
TEST_F(PagePictures, DownloadsAsideAreBounded) {
  constexpr std::size_t kAsks = pictures::kMaxQuietDownloads + 6;
  service().set_fetch_deadline(std::chrono::seconds(600));
  std::atomic<std::size_t> begun{0};
  // Its head comes, then nothing: a transfer that never ends by itself.
  service().set_fetch(names.lookup(), [&begun](std::string, std::string, std::uint16_t, std::vector<api::IpAddress>,
                                               api::DownloadFlow flow) -> awaitable<api::RemoteImage> {
    ++begun;
    flow.moved(0);
    co_await sleep_for(std::chrono::hours(1));
    throw Error("never answered");
  });
  json::array items;
  for (std::size_t i = 0; i < kAsks; ++i)
    items.push_back(json::object{{"id", "q" + std::to_string(i)}, {"thumbnailUrl", link("/p/quiet/" + std::to_string(i) + ".png")}});
  const auto listed = list(items);
  std::vector<std::future<Outcome>> asks;
  for (const auto& item : listed) asks.push_back(ask_page(item.at("thumbnailUrl"), 112, 84));
  ASSERT_TRUE(comes_true([&] { return begun == kAsks; }));
  auto ended = [&] {
    std::size_t n = 0;
    for (auto& f : asks) n += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(comes_true([&] { return ended() == kAsks - pictures::kMaxQuietDownloads; }));
  EXPECT_EQ(service().downloads_aside(), pictures::kMaxQuietDownloads);
  std::size_t timed_out = 0;
  for (auto& f : asks)
    if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) timed_out += f.get().error == pictures::kFetchTimedOut;
  EXPECT_EQ(timed_out, kAsks - pictures::kMaxQuietDownloads);
  sign_out();
  EXPECT_TRUE(comes_true([&] { return service().downloads_aside() == 0; }));
}

// Pictures are made and cached off the shared blocking pool, whose threads
// the database's commands need: with every thread of it held, pictures of
// each kind of source are drawn, and asked again they come from the cache.
TEST_F(PagePictures, PicturesAreMadeAndCachedWhileTheSharedPoolIsHeld) {
  const std::string kept_on_disk = test::picture_data_url(
      "image/png", test::png_with_text(test::png_bytes(test::Raster::gradient(40, 30)), std::string(20000, 't')));
  const auto listed = list(json::array{
      json::object{{"id", "link"}, {"thumbnailUrl", link("/p/photo.jpg")}},
      json::object{{"id", "inline"}, {"thumbnailUrl", test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(32, 24)))}},
      json::object{{"id", "on-disk"}, {"thumbnailUrl", kept_on_disk}}});

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  const unsigned held_threads = std::max(64u, 4 * std::thread::hardware_concurrency());
  for (unsigned i = 0; i < held_threads; ++i)
    asio::post(blocking_pool(), [released, &holding] {
      ++holding;
      released.wait();
      --holding;
    });
  ASSERT_TRUE(comes_true([&] { return holding > 0; }));

  std::string first[3];
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto f = ask_page(listed[i].at("thumbnailUrl"), 56, 42);
    auto got = within(f, std::chrono::seconds(20));
    EXPECT_TRUE(got.ok) << i << ": " << got.error;
    if (got.ok) first[i] = json::view(got.value.as_string());
  }
  const auto begun = service().decodes_begun();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto f = ask_page(listed[i].at("thumbnailUrl"), 56, 42);
    auto got = within(f, std::chrono::seconds(20));
    EXPECT_TRUE(got.ok && json::view(got.value.as_string()) == first[i]) << i << ": " << got.error;
  }
  EXPECT_EQ(service().decodes_begun(), begun);
  EXPECT_EQ(backend.count("GET", "/p/photo.jpg"), 1u);
  release.set_value();
  EXPECT_TRUE(comes_true([&] { return holding == 0; }));
}

// The page asks its pictures by the thousand at once. However long their
// queue, it takes one runtime thread at a time: here it is held by more
// jobs than the runtime has threads, and a command of the database is
// answered while every picture asked behind them still waits; once the
// queue moves, each of them is drawn.
TEST_F(PagePictures, AQueueOfPictureAsksHoldsNoOtherCommand) {
  json::array items;
  for (int i = 0; i < 40; ++i)
    items.push_back(json::object{
        {"id", "p" + std::to_string(i)},
        {"thumbnailUrl", test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(32 + i, 24)))}});
  const auto listed = list(items);

  constexpr int kHolders = 8;  // the runtime has 4 threads
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0}, most{0};
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { now(); }
  } let_go{release};
  for (int i = 0; i < kHolders; ++i)
    asio::post(service().asks(), [released, &holding, &most] {
      const int now = ++holding;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      released.wait();
      --holding;
    });
  ASSERT_TRUE(comes_true([&] { return holding > 0; }));

  std::vector<std::future<Outcome>> asked;
  for (const auto& item : listed) asked.push_back(ask_page(item.at("thumbnailUrl"), 56, 42));
  auto recent = ask("projects_list_recent");
  auto got = within(recent);
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(most.load(), 1);
  for (auto& a : asked) EXPECT_NE(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  let_go.now();
  int drawn = 0;
  for (auto& a : asked) {
    auto answer = within(a);
    drawn += answer.ok && json::view(answer.value.as_string()).starts_with("data:image/") ? 1 : 0;
  }
  EXPECT_EQ(drawn, 40);
  EXPECT_TRUE(comes_true([&] { return holding == 0; }));
}

// Lanes go by what a decode will cost, not by its pixels alone: PNGs of one
// pixel by 1,048,576 rows (2 KB, seconds of work each) take the large lane,
// so a small picture asked after them is drawn while every one of them is
// still under way or waiting. Each of them is drawn in the end, as is a
// 32 x 32 PNG in 700,042 chunks (8.4 MB read for 1,024 pixels).
TEST_F(PagePictures, PicturesSlowForTheirPixelsLeaveTheSmallLaneFree) {
  constexpr int kTall = 6;
  const std::string tall = test::zero_png_bytes(1, 1 << 20, 8, 0);
  ASSERT_LT(tall.size(), 16u * 1024);
  json::array items;
  for (int i = 0; i < kTall; ++i)
    items.push_back(json::object{{"id", "t" + std::to_string(i)},
                                 {"thumbnailUrl", test::picture_data_url("image/png", test::png_with_text(tall, std::to_string(i)))}});
  items.push_back(json::object{
      {"id", "small"}, {"thumbnailUrl", test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(32, 24)))}});
  const auto listed = list(items);
  std::vector<std::future<Outcome>> slow;
  for (int i = 0; i < kTall; ++i) slow.push_back(ask_page(listed[static_cast<std::size_t>(i)].at("thumbnailUrl"), 112, 84));
  ASSERT_TRUE(comes_true([&] { return service().decodes_begun() >= 2; }));
  EXPECT_EQ(service().peak_small_decodes(), 0u);

  auto small = ask_page(listed[kTall].at("thumbnailUrl"), 32, 24);
  auto got = within(small);
  ASSERT_TRUE(got.ok) << got.error;
  int done = 0;
  for (auto& f : slow) done += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
  EXPECT_EQ(done, 0);
  for (auto& f : slow) EXPECT_TRUE(within(f, std::chrono::seconds(300)).ok);
  EXPECT_LE(service().peak_small_decodes(), 1u);

  const auto chunked = list(json::array{json::object{
      {"id", "chunks"},
      {"thumbnailUrl", test::picture_data_url("image/png", test::png_in_chunks(test::png_bytes(test::Raster::gradient(32, 32)), 700'042))}}});
  const auto drawn_chunked = page(chunked[0].at("thumbnailUrl"), 32, 32);
  EXPECT_TRUE(drawn(drawn_chunked)) << drawn_chunked.substr(0, 200);
}

// The memory decodes share is waited for within the ask's deadline: while
// other decodes hold nearly all of it, a photo that needs more is answered
// as busy once its deadline has passed (waiting no more, holding nothing),
// a small picture beside it is drawn, and once the memory is free the photo
// is drawn. An ask that ends while it waits (a sign-out) gives back its
// place and its source's bytes.
TEST_F(PagePictures, AWaitForDecodeMemoryCountsWithinTheDeadline) {
  auto& memory = decode_memory();
  ASSERT_EQ(memory.held(), 0u);
  service().set_retry_first(std::chrono::milliseconds(0));
  const json::array items{
      json::object{{"id", "photo"},
                   {"thumbnailUrl", test::picture_data_url("image/jpeg", test::progressive_jpeg_bytes(1600, 1200))}},
      json::object{{"id", "small"},
                   {"thumbnailUrl", test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(32, 24)))}}};
  auto listed = list(items);
  auto others = memory.try_take(memory.bound() - (std::size_t{4} << 20));
  ASSERT_TRUE(others);

  service().set_fetch_deadline(std::chrono::seconds(2));
  auto busy = ask_page(listed[0].at("thumbnailUrl"), 112, 84);
  auto got = within(busy);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, image::kDecodeMemoryBusy);
  EXPECT_EQ(memory.waiting(), 0u);
  EXPECT_EQ(memory.held(), others->bytes());
  const auto small = page(listed[1].at("thumbnailUrl"), 32, 24);
  EXPECT_TRUE(drawn(small)) << small;

  service().set_fetch_deadline(std::chrono::seconds(600));
  auto left = ask_page(listed[0].at("thumbnailUrl"), 112, 84);
  ASSERT_TRUE(comes_true([&] { return memory.waiting() > 0; }));
  sign_out();
  EXPECT_FALSE(within(left).ok);
  EXPECT_EQ(memory.waiting(), 0u);
  EXPECT_EQ(memory.held(), others->bytes());
  EXPECT_EQ(service().source_bytes_held(), 0u);

  sign_in();
  listed = list(items);
  others.reset();
  EXPECT_TRUE(drawn(page(listed[0].at("thumbnailUrl"), 112, 84)));
  EXPECT_EQ(memory.held(), 0u);
}

// One answer's references never push each other out: an answer of 70,000
// links, past the count kept, keeps its first rows' pictures (the rows shown
// first), and reading it again keeps them too.
TEST_F(PagePictures, AnAnswerPastTheCountKeepsItsFirstRows) {
  constexpr std::size_t kRows = 70'000;
  ASSERT_GT(kRows, pictures::kMaxRefs);
  backend.route("GET", "/p/row/*", served_picture(test::png_bytes(test::Raster::gradient(8, 6)), "image/png"));
  json::array items;
  for (std::size_t i = 0; i < kRows; ++i)
    items.push_back(json::object{{"id", "r" + std::to_string(i)}, {"thumbnailUrl", link("/p/row/" + std::to_string(i) + ".png")}});
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    const auto listed = list(items);
    ASSERT_EQ(listed.size(), kRows);
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{4463}, pictures::kMaxRefs / 2}) {
      const auto& ref = listed[i].at("thumbnailUrl");
      ASSERT_TRUE(ref.is_string()) << i;
      EXPECT_TRUE(drawn(page(ref, 8, 6))) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace vq
