/*
 * These tests send images as data URLs to the command rendering_source_create and then look at the
 * answer, the files in the images folder and the rows in render_history and render_sessions.
 * Success must leave all of these in agreement, and the refusals and failures tried here must
 * leave no node row behind. The tests drive the command through the fixture's ok, err and call,
 * and read the database with count and text_of. Ids are not known beforehand, so a test takes the
 * id from the answer and uses it to find the file and the row.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "rendering/render_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "util/crypto.hpp"

namespace vq {
namespace {

using RenderSources = test::RenderStoreTest;

// Tests send kPngUrl and compare the stored file with kPng. The two must stay in this order,
// because globals in one source file are built from top to bottom and the URL is made from these
// bytes.
const std::string kPng = test::png_bytes(test::Raster::gradient(4, 3));
const std::string kPngUrl = "data:image/png;base64," + base64::encode(kPng);

// Counts directory entries. A folder that was never created counts as empty, since a refused call
// need not have created it.
std::size_t files_in(const std::filesystem::path& dir) {
  // Without this check the directory_iterator constructor would throw on a missing folder.
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// Some rows break two rules at once to pin which check comes first: origin "render" with image
// "nope" must report the origin.
TEST_F(RenderSources, RefusalsWriteNothing) {
  const std::string big(31993, 'x');  // {"k":"..."} of 32,001 bytes
  struct Case {
    const char* what;
    json::object args;
    // The decode errors carry offsets that follow from the input. Without a ";base64," marker the
    // whole URL is decoded, so the ':' after "data" fails at offset 4. In "Zm9v\nYg==" the line
    // break also sits at offset 4, and "Zm9vYg" has 6 characters, which is not a multiple of 4.
    std::string error;
  } cases[] = {
      {"origin in capitals", {{"origin", "Upload"}, {"image", kPngUrl}}, "지원하지 않는 소스 출처: Upload"},
      {"origin of a rendered node, before the image", {{"origin", "render"}, {"image", "nope"}},
       "지원하지 않는 소스 출처: render"},
      {"blank before the prefix", {{"origin", "upload"}, {"image", " " + kPngUrl}},
       "소스 이미지는 data:image URL이어야 합니다"},
      {"prefix in capitals", {{"origin", "upload"}, {"image", "DATA:IMAGE/png;base64,Zm9v"}},
       "소스 이미지는 data:image URL이어야 합니다"},
      {"empty session id", {{"origin", "upload"}, {"image", kPngUrl}, {"sessionId", ""}}, "invalid render id"},
      {"array view state", {{"origin", "capture"}, {"image", kPngUrl}, {"viewState", json::array{1}}},
       "뷰 상태 형식이 올바르지 않습니다"},
      {"text view state", {{"origin", "capture"}, {"image", kPngUrl}, {"viewState", "{}"}},
       "뷰 상태 형식이 올바르지 않습니다"},
      {"view state of 32,001 bytes", {{"origin", "capture"}, {"image", kPngUrl}, {"viewState", json::object{{"k", big}}}},
       "뷰 상태가 너무 큽니다"},
      {"no base64 marker", {{"origin", "upload"}, {"image", "data:image/png,Zm9v"}},
       "소스 이미지 디코드 실패: invalid character ':' at offset 4"},
      {"line break inside", {{"origin", "upload"}, {"image", "data:image/png;base64,Zm9v\nYg=="}},
       "소스 이미지 디코드 실패: invalid character 0x0A at offset 4"},
      {"padding missing", {{"origin", "upload"}, {"image", "data:image/png;base64,Zm9vYg"}},
       "소스 이미지 디코드 실패: invalid padding: length 6 is not a multiple of 4"},
  };
  // The cases share one database and one folder, so anything a refused call leaves behind also
  // fails the cases after it.
  for (auto& c : cases) {
    EXPECT_EQ(err("rendering_source_create", c.args), c.error) << c.what;
    EXPECT_EQ(files_in(images_dir()), 0u) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM render_history"), 0) << c.what;
  }
  // A missing or mistyped argument is refused before the body.
  EXPECT_FALSE(call("rendering_source_create", {{"origin", "upload"}}).ok);
  // The title is a number here, not text. Only the ok flag is checked, so the wording of the
  // refusal is left open.
  EXPECT_FALSE(call("rendering_source_create", {{"origin", "upload"}, {"image", kPngUrl}, {"title", 3}}).ok);
  // Covers the whole test: none of the calls above may leave a session row, not even the ones
  // refused for a bad view state.
  EXPECT_EQ(count("SELECT count(*) FROM render_sessions"), 0);
}

TEST_F(RenderSources, StoresTheImageAndReturnsTheNewItem) {
  auto out = ok("rendering_source_create", {{"origin", "upload"}, {"image", kPngUrl}, {"title", "  정면 스케치 "}});
  std::vector<std::string> keys;
  for (auto& kv : out.as_object()) keys.emplace_back(kv.key());
  // Comparing vectors makes the key order part of the check, not just the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "prompt", "style", "createdAt", "parentId", "origin",
                                            "dataUrl"}));
  std::string id(out.at("id").as_string());
  EXPECT_EQ(id.size(), 36u);
  // No sessionId was sent, so the node goes to the session "legacy".
  EXPECT_EQ(out.at("sessionId"), "legacy");
  // The title becomes the node's prompt, with the blanks at both ends removed.
  EXPECT_EQ(out.at("prompt"), "정면 스케치");
  EXPECT_TRUE(out.at("style").is_null());
  EXPECT_TRUE(out.at("parentId").is_null());
  EXPECT_EQ(out.at("origin"), "upload");
  EXPECT_EQ(out.at("dataUrl"), json::value(kPngUrl));
  EXPECT_EQ(test::read_text(images_dir() / (id + ".png")), kPng);
  EXPECT_EQ(present(id), "1000");  // no view state, no view file

  // Reads the node back through the list command, so the answer of the create call is checked
  // against what was stored.
  auto rows = ok("rendering_history", {{"sessionId", "legacy"}}).as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), json::value(id));
  EXPECT_EQ(rows[0].at("origin"), "upload");
  // The list gives the full path of the file, while the create call answered with the image itself
  // as a data URL.
  EXPECT_EQ(rows[0].at("imagePath"), json::value((images_dir() / (id + ".png")).string()));
  // Both must show the same time, so it cannot be taken anew for the answer.
  EXPECT_EQ(rows[0].at("createdAt"), out.at("createdAt"));
  EXPECT_TRUE(rows[0].at("posX").is_null());
}

TEST_F(RenderSources, TitlesSessionsPayloadsAndViewStates) {
  const std::string exact(31992, 'x');  // {"k":"..."} of exactly 32,000 bytes
  std::string long_title;
  // Each syllable takes 3 bytes in UTF-8, so the title has 600 bytes. The case expects the first
  // 160 * 3 = 480 bytes, which means the cut is made at 160 characters and not at a byte count
  // that could split one.
  for (int i = 0; i < 200; ++i) long_title += "가";
  const std::string jpeg = test::jpeg_bytes(test::Raster::gradient(8, 8));
  struct Case {
    const char* what;
    json::object args;
    std::string prompt, session, image_bytes;
    // No value means that the view file must not exist, which differs from an empty file.
    std::optional<std::string> view_file;
  } cases[] = {
      {"capture default title", {{"origin", "capture"}, {"image", kPngUrl}}, "CAD 캡처", "legacy", kPng, {}},
      {"blank title", {{"origin", "upload"}, {"image", kPngUrl}, {"title", " \u3000\t"}}, "업로드 이미지", "legacy", kPng,
       {}},
      {"200 characters", {{"origin", "upload"}, {"image", kPngUrl}, {"title", long_title}},
       long_title.substr(0, 160 * 3), "legacy", kPng, {}},
      {"new session", {{"origin", "upload"}, {"image", kPngUrl}, {"sessionId", "fresh-1"}}, "업로드 이미지", "fresh-1",
       kPng, {}},
      {"empty payload", {{"origin", "upload"}, {"image", "data:image/png;base64,"}}, "업로드 이미지", "legacy", "", {}},
      {"JPEG kept byte for byte", {{"origin", "upload"}, {"image", "data:image/jpeg;base64," + base64::encode(jpeg)}},
       "업로드 이미지", "legacy", jpeg, {}},
      {"null view state", {{"origin", "capture"}, {"image", kPngUrl}, {"viewState", nullptr}}, "CAD 캡처", "legacy",
       kPng, {}},
      {"view state in order, compact",
       {{"origin", "capture"},
        {"image", kPngUrl},
        {"viewState", json::parse(R"({ "viewName": "정면", "camera": { "z": 1.5, "a": [1, 2] } })")}},
       "CAD 캡처", "legacy", kPng, R"({"viewName":"정면","camera":{"z":1.5,"a":[1,2]}})"},
      {"view state of 32,000 bytes", {{"origin", "capture"}, {"image", kPngUrl}, {"viewState", json::object{{"k", exact}}}},
       "CAD 캡처", "legacy", kPng, R"({"k":")" + exact + R"("})"},
  };
  for (auto& c : cases) {
    auto out = ok("rendering_source_create", c.args);
    std::string id(out.at("id").as_string());
    EXPECT_EQ(out.at("prompt"), json::value(c.prompt)) << c.what;
    EXPECT_EQ(out.at("sessionId"), json::value(c.session)) << c.what;
    // The name ends in .png whatever the payload is: the JPEG case finds its untouched bytes under
    // that name, and the empty payload gives an empty file.
    EXPECT_EQ(test::read_text(images_dir() / (id + ".png")), c.image_bytes) << c.what;
    auto view = images_dir() / (id + ".view.json");
    EXPECT_EQ(std::filesystem::exists(view), c.view_file.has_value()) << c.what;
    if (c.view_file) {
      // The text is compared exactly. Blanks between tokens are gone, but "z" still stands before
      // "a", so keys are neither sorted nor regrouped.
      EXPECT_EQ(test::read_text(view), *c.view_file) << c.what;
    }
    EXPECT_EQ(text_of("SELECT prompt FROM render_history WHERE id = '" + id + "'"), c.prompt) << c.what;
  }
  // The new session gets the fixed default title, not the prompt of its first node.
  EXPECT_EQ(text_of("SELECT title FROM render_sessions WHERE id = 'fresh-1'"), "Render Session");
}

TEST_F(RenderSources, AFailedInsertTakesItsFilesAlong) {
  // The trigger makes SQLite refuse the node row although the arguments are valid, so the failure
  // comes from the insert itself.
  exec("CREATE TRIGGER no_nodes BEFORE INSERT ON render_history BEGIN SELECT RAISE(ABORT, 'nodes are frozen'); END");
  auto e = err("rendering_source_create",
               {{"origin", "capture"}, {"image", kPngUrl}, {"viewState", json::object{{"viewName", "정면"}}}});
  EXPECT_NE(e.find("nodes are frozen"), std::string::npos) << e;
  // The call carried a view state too, so neither an image nor a view file may remain.
  EXPECT_EQ(files_in(images_dir()), 0u);
  // The session row must go as well, or a failed call would leave an empty session.
  EXPECT_EQ(count("SELECT count(*) FROM render_sessions"), 0);
}

TEST_F(RenderSources, AnUnwritableFolderIsReportedAndStoresNothing) {
  // The parent has to exist before a plain file can be written at the path of the images folder.
  std::filesystem::create_directories(images_dir().parent_path());
  // A file in the folder's place blocks its creation even for root, whom missing permissions would
  // not stop.
  test::write_text(images_dir(), "a file where the folder belongs");
  auto e = err("rendering_source_create", {{"origin", "upload"}, {"image", kPngUrl}});
  // Looks for the folder's name only, because the rest of the message depends on the system and
  // the temporary path.
  EXPECT_NE(e.find("rendering-images"), std::string::npos) << e;
  EXPECT_EQ(count("SELECT count(*) FROM render_history"), 0);

  // All three variables are cleared so that no data folder can be found from the environment. The
  // error names APPDATA on whatever platform the test runs.
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(err("rendering_source_create", {{"origin", "upload"}, {"image", kPngUrl}}), "APPDATA not set");
}

}  // namespace
}  // namespace vq
