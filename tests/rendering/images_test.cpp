#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "cad/cad_fixture.hpp"
#include "rendering/images.hpp"
#include "rendering/render_fixture.hpp"
#include "studio/setup.hpp"
#include "support/image_fixtures.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"

namespace vq {
namespace {

using RenderImages = test::RenderStoreTest;
using test::at;
using test::CadToolScript;

const std::string kNotFound = std::strerror(ENOENT);

// The bytes and media type of a data URL.
std::pair<std::string, std::string> unpack(const json::value& url) {
  std::string text(url.as_string());
  auto comma = text.find(";base64,");
  EXPECT_EQ(text.rfind("data:", 0), 0u) << text.substr(0, 40);
  auto bytes = base64::decode(text.substr(comma + 8));
  EXPECT_TRUE(bytes.has_value());
  return {text.substr(5, comma - 5), bytes.value_or("")};
}

TEST_F(RenderImages, ReadsEachFileOrSaysWhatIsMissing) {
  // Files of no node of the account are not read.
  const char* const readings[] = {"rendering_image", "rendering_source_image", "rendering_view_state",
                                  "rendering_thumbnail"};
  test::write_text(images_dir() / "n1.png", test::png_bytes(test::Raster::gradient(4, 4)));
  for (const char* cmd : readings) EXPECT_EQ(err(cmd, {{"id", "n1"}}), "렌더 히스토리를 찾을 수 없습니다") << cmd;
  std::filesystem::remove(images_dir() / "n1.png");

  // Nothing stored for n1 yet.
  add("n1", "s", at(1));
  add("n2", "s", at(2));
  EXPECT_EQ(err("rendering_image", {{"id", "n1"}}), "이미지 읽기 실패: " + kNotFound);
  EXPECT_TRUE(ok("rendering_source_image", {{"id", "n1"}}).is_null());
  EXPECT_TRUE(ok("rendering_view_state", {{"id", "n1"}}).is_null());

  // Whatever the file holds, the page gets the core's still of it.
  const std::string jpeg = test::jpeg_bytes(test::Raster::gradient(8, 8));
  test::write_text(images_dir() / "n1.png", jpeg);
  const std::string source = test::png_bytes(test::Raster::gradient(4, 4));
  test::write_text(images_dir() / "n1.source.png", source);
  EXPECT_EQ(test::still_size(json::view(ok("rendering_image", {{"id", "n1"}}).as_string())), std::pair(8u, 8u));
  EXPECT_EQ(test::still_size(json::view(ok("rendering_source_image", {{"id", "n1"}}).as_string())), std::pair(4u, 4u));

  struct View {
    std::string file;
    std::optional<std::string> value;  // the answer as compact JSON, or nothing for a failure
  } views[] = {
      {"42", "42"},
      {" \n{\"viewName\":\"정면\",\"camera\":null}\n", R"({"viewName":"정면","camera":null})"},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {"{}{}", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& v : views) {
    test::write_text(images_dir() / "n1.view.json", v.file);
    auto r = call("rendering_view_state", {{"id", "n1"}});
    if (v.value) {
      EXPECT_TRUE(r.ok) << v.file << ": " << r.error;
      EXPECT_EQ(json::write(r.value), *v.value);
    } else {
      EXPECT_FALSE(r.ok) << v.file;
      EXPECT_EQ(r.error.rfind("뷰 상태 파싱 실패: ", 0), 0u) << r.error;
    }
  }

  // Other read failures are reported, not taken for a missing file.
  std::filesystem::create_directories(images_dir() / "n2.source.png");
  std::filesystem::create_directories(images_dir() / "n2.view.json");
  const std::string is_dir = std::strerror(EISDIR);
  EXPECT_EQ(err("rendering_source_image", {{"id", "n2"}}), "소스 이미지 읽기 실패: " + is_dir);
  EXPECT_EQ(err("rendering_view_state", {{"id", "n2"}}), "뷰 상태 읽기 실패: " + is_dir);

  for (const char* cmd : readings) {
    EXPECT_EQ(err(cmd, {{"id", "../n1"}}), "invalid render id") << cmd;
    EXPECT_FALSE(call(cmd, {}).ok) << cmd;
  }
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  for (const char* cmd : readings) EXPECT_EQ(err(cmd, {{"id", "n1"}}), "APPDATA not set") << cmd;
}

// Files of the history were stored by older starts, whatever the service
// sent: one past the pixel bound, or one nobody can size, is not handed out;
// the rest go out as the core's stills (an animation's first frame, no more
// than the scans the decoder allows), the file kept as it is.
TEST_F(RenderImages, StoredPicturesPastThePixelBoundAreNotHandedOut) {
  const std::string too_large(image::kPictureTooLarge);
  const std::string unreadable(image::kDataUrlUnsupported);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // "" when it is handed out
  } cases[] = {
      {"the 20000 x 20000 png", test::blank_png_bytes(20000, 20000), too_large},
      {"the 16383 x 16383 webp", test::blank_lossless_webp_bytes(16383, 16383), too_large},
      {"bytes of no picture", "rendered image bytes", unreadable},
      {"a jpeg of 3,000 scans", test::jpeg_repeating_last_scan(test::Raster::gradient(64, 64), 3000),
       std::string(image::kPictureDamaged)},
      {"a png", test::png_bytes(test::Raster::gradient(3, 2)), ""},
      {"an animated png", test::apng_bytes(3, 2, 500), ""},
  };
  add("n1", "s", at(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(images_dir() / "n1.png", c.bytes);
    test::write_text(images_dir() / "n1.source.png", c.bytes);
    for (const char* cmd : {"rendering_image", "rendering_source_image"}) {
      if (c.error.empty()) EXPECT_EQ(test::still_size(json::view(ok(cmd, {{"id", "n1"}}).as_string())), std::pair(3u, 2u)) << cmd;
      else EXPECT_EQ(err(cmd, {{"id", "n1"}}), c.error) << cmd;
    }
    EXPECT_EQ(test::read_text(images_dir() / "n1.png"), c.bytes);
  }
}

TEST_F(RenderImages, ThumbnailsAreFittedOnceAndServedFromTheCache) {
  for (const char* id : {"wide", "small", "text", "huge"}) add(id, "s", at(1));
  test::write_text(images_dir() / "wide.png", test::png_bytes(test::Raster::gradient(3000, 1500)));
  auto first = unpack(ok("rendering_thumbnail", {{"id", "wide"}}));
  EXPECT_EQ(first.first, "image/jpeg");
  auto img = image::decode(first.second);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(image::Size({img->width, img->height}), image::Size({640, 320}));
  EXPECT_EQ(test::read_text(thumbs_dir() / "wide.jpg"), first.second);

  // Served from the cache as it is: the image is no longer needed.
  std::filesystem::remove(images_dir() / "wide.png");
  EXPECT_EQ(unpack(ok("rendering_thumbnail", {{"id", "wide"}})), first);
  test::write_text(thumbs_dir() / "wide.jpg", "whatever the cache holds");
  EXPECT_EQ(unpack(ok("rendering_thumbnail", {{"id", "wide"}})).second, "whatever the cache holds");
  std::filesystem::remove(thumbs_dir() / "wide.jpg");
  EXPECT_EQ(err("rendering_thumbnail", {{"id", "wide"}}), "이미지 읽기 실패: " + kNotFound);

  // A small image keeps its size.
  test::write_text(images_dir() / "small.png", test::png_bytes(test::Raster::gradient(600, 400)));
  auto small = image::decode(unpack(ok("rendering_thumbnail", {{"id", "small"}})).second);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(image::Size({small->width, small->height}), image::Size({600, 400}));

  // What the decoder refuses is not handed on as it came, and nothing is
  // cached; a picture refused for its size says so.
  test::write_text(images_dir() / "text.png", "not an image");
  test::write_text(images_dir() / "huge.png", test::png_header_only(20000, 20000, 1));
  for (auto [id, says] : {std::pair("text", image::kDataUrlUnsupported), std::pair("huge", image::kPictureTooLarge)}) {
    EXPECT_EQ(err("rendering_thumbnail", {{"id", id}}), says) << id;
    EXPECT_FALSE(std::filesystem::exists(thumbs_dir() / (std::string(id) + ".jpg"))) << id;
  }
}

// The photos people keep as sources and results: a 12-megapixel
// progressive JPEG at full chroma resolution (the coefficients it holds
// while decoded were past the old bound), written by a phone held upright
// (Exif orientation 6), is shown standing, in the full view and as the
// thumbnail; one whose coefficients no decode may hold (8192 x 8192) is
// shown as the small picture its camera kept, never as an error.
TEST_F(RenderImages, PhotosAreShownUprightAndAsLargeAsFits) {
  add("phone", "s", at(1));
  add("huge", "s", at(2));
  const std::string phone = test::with_exif(test::progressive_jpeg_bytes(4000, 3000), test::exif_tiff(6));
  test::write_text(images_dir() / "phone.png", phone);
  test::write_text(images_dir() / "phone.source.png", phone);
  const std::string kept = test::jpeg_bytes(test::Raster::gradient(160, 120), 90);
  const std::string huge = test::with_exif(test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192),
                                           test::exif_tiff(6, kept));
  test::write_text(images_dir() / "huge.png", huge);

  for (const char* cmd : {"rendering_image", "rendering_source_image"})
    EXPECT_EQ(test::still_size(json::view(ok(cmd, {{"id", "phone"}}).as_string())), std::pair(1536u, 2048u)) << cmd;
  auto thumbnail = image::decode(unpack(ok("rendering_thumbnail", {{"id", "phone"}})).second);
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(image::Size({thumbnail->width, thumbnail->height}), image::Size({480, 640}));

  EXPECT_EQ(test::still_size(json::view(ok("rendering_image", {{"id", "huge"}}).as_string())), std::pair(120u, 160u));
  auto small = image::decode(unpack(ok("rendering_thumbnail", {{"id", "huge"}})).second);
  ASSERT_TRUE(small);
  EXPECT_EQ(image::Size({small->width, small->height}), image::Size({120, 160}));
  EXPECT_EQ(test::read_text(images_dir() / "huge.png"), huge);
}

TEST_F(RenderImages, AnUnwritableCacheStillGivesTheThumbnail) {
  add("n", "s", at(1));
  test::write_text(images_dir() / "n.png", test::png_bytes(test::Raster::gradient(900, 300)));
  test::write_text(thumbs_dir(), "a file where the thumbs folder belongs");
  for (int i = 0; i < 2; ++i) {
    auto [mime, bytes] = unpack(ok("rendering_thumbnail", {{"id", "n"}}));
    EXPECT_EQ(mime, "image/jpeg");
    auto img = image::decode(bytes);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, 640u);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(thumbs_dir()));
}

TEST(RenderViewParameters, TakesTheFiveCameraKeysInOrder) {
  auto state = json::parse(
      R"({"viewType":"3d","extra":1,"camera":null,"viewName":"정면","zoomCorners":[[0,0],[1,1]],"viewId":7})");
  EXPECT_EQ(json::write(rendering::restore_view_parameters(state.as_object())),
            R"({"zoomCorners":[[0,0],[1,1]],"viewId":7,"viewName":"정면","viewType":"3d"})");
}

class RenderRestore : public ::testing::Test {
 protected:
  Outcome call(json::object args) { return cad.app.invoke(command_table(), "rendering_restore_view", std::move(args)); }
  test::CadFixture cad;
};

TEST_F(RenderRestore, RefusalsNeverReachTheProgram) {
  auto plugin = cad.authed(cad::CadPlatform::autocad);
  json::object view{{"viewName", "정면"}};
  struct Case {
    json::object args;
    std::string error;
  } cases[] = {
      {{{"platform", "AutoCAD"}, {"viewState", view}}, "unknown platform: AutoCAD"},
      {{{"platform", " autocad"}, {"viewState", view}}, "unknown platform:  autocad"},
      {{{"platform", "autocad"}, {"viewState", view}, {"clientId", "a b"}}, "invalid client id"},
      {{{"platform", "autocad"}, {"viewState", json::array{view}}}, "뷰 상태 형식이 올바르지 않습니다"},
      {{{"platform", "autocad"}, {"viewState", nullptr}}, "뷰 상태 형식이 올바르지 않습니다"},
      {{{"platform", "autocad"}, {"viewState", json::object{{"camera", nullptr}, {"scale", 2}}}},
       "복원할 카메라 정보가 없습니다"},
      {{{"platform", "revit"}, {"viewState", view}}, ""},  // no Revit connected: the bridge's own text
  };
  for (auto& c : cases) {
    auto r = call(c.args);
    EXPECT_FALSE(r.ok) << json::write(json::value(c.args));
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error);
    }
  }
  EXPECT_FALSE(call({{"platform", "autocad"}}).ok);
  EXPECT_TRUE(plugin->messages("cad:execute-tool").empty());
}

TEST_F(RenderRestore, SendsOnlyTheCameraKeysAndJudgesTheReply) {
  auto plugin = cad.authed(cad::CadPlatform::autocad);
  auto client = plugin->wait_authenticated();
  ASSERT_TRUE(client.has_value());
  struct Reply {
    json::object result;
    std::optional<std::string> error;  // nothing: success
  } replies[] = {
      {{{"success", true}}, std::nullopt},
      {{{"success", false}, {"error", ""}}, ""},
      {{{"success", false}, {"error", "no such view"}}, "no such view"},
      {{{"success", "true"}}, "카메라 복원에 실패했습니다"},
      {{{"success", false}, {"error", 5}}, "카메라 복원에 실패했습니다"},
  };
  std::size_t n = 0;
  for (auto& rep : replies) {
    plugin->script_tool("restore-view", CadToolScript::of(CadToolScript::Kind::answer).with_result(rep.result));
    auto r = call({{"platform", "autocad"},
                   {"clientId", "  " + *client + " "},
                   {"viewState", json::object{{"camera", nullptr}, {"viewName", "정면"}, {"layers", json::array{}}}}});
    auto sent = plugin->wait_message("cad:execute-tool", ++n);
    ASSERT_TRUE(sent.has_value());
    auto payload = sent->at("payload").as_object();
    EXPECT_EQ(payload.at("toolName"), "restore-view");
    EXPECT_EQ(json::write(payload.at("parameters")), R"({"viewName":"정면"})");
    if (rep.error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, *rep.error);
    } else {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.value.is_null());
    }
  }
}

}  // namespace
}  // namespace vq
