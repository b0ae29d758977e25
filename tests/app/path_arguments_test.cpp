// Path and file name arguments from the page: a control character (NUL
// above all) is refused by the dispatcher before any command sees the text,
// for every command that takes one.
#include <gtest/gtest.h>

#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;

struct PathCall {
  std::string command;
  std::string key;  // the argument that carries the path or name
  bool list;        // the argument is a list of them
  json::object other;
};

// `text` placed where the command expects it, alone or in a list.
json::object args_with(const PathCall& c, const std::string& text) {
  json::object args = c.other;
  if (c.list)
    args[c.key] = json::array{json::value("plain.dwg"), json::value(text)};
  else
    args[c.key] = text;
  return args;
}

TEST(PathArguments, ControlCharactersAreRefusedBeforeAnyCheck) {
  test::TempEnv env;
  test::AppFixture f;
  const auto& table = command_table();
  const auto exports = env.studio_dir() / "native-export";
  test::write_text(exports / "notes.txt", "notes");
  test::write_text(exports / "x", "x");
  const auto secret = env.root() / "secret";
  test::write_text(secret, "top secret");

  const std::vector<PathCall> calls = {
      {"workshare_read_image_file", "path", false, {}},
      {"software_delete_native_exports", "fileNames", true, {}},
      {"software_save_native_manifest", "fileName", false, {{"manifest", json::object{}}}},
      {"software_open_native_file", "path", false, {}},
      {"software_download_native_file", "fileName", false, {}},
      {"software_import_native_file", "fileName", false, {{"targetPlatform", "autocad"}}},
      {"cad_write_bundle_file", "path", false, {{"contents", "{}"}}},
      {"cad_compress_bundle_file", "path", false, {}},
      {"cad_cleanup_bundle_path", "path", false, {}},
      {"rendering_prompt_attachments_from_paths", "filePaths", true, {}},
      {"workshare_export_save", "fileName", false, {{"dataBase64", "eA=="}}},
      {"workshare_sidecar_download", "fileName", false, {{"artifactId", "a1"}}},
      {"local_node_sidecar_download", "fileName", false, {{"id", "n1"}}},
      {"workshare_file_drop", "filePath", false, {{"projectId", "p1"}, {"fileName", "a.dwg"}}},
      {"workshare_file_drop", "fileName", false, {{"projectId", "p1"}, {"filePath", secret.string()}}},
      {"tools_download_open", "path", false, {}},
  };
  // What each control character is appended to: the reported attacks'
  // "/etc/shadow", NUL, ".png" among them.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {secret.string(), ".png"}, {"notes.txt", ".dwg"}, {"x", ".dwg"}};
  const std::vector<std::string> controls = {std::string(1, '\0'), "\t", "\n", "\x1f", "\x7f", "\u0085"};
  for (const auto& c : calls) {
    ASSERT_TRUE(table.contains(c.command)) << c.command;
    for (const auto& [before, after] : texts) {
      for (const auto& control : controls) {
        const auto got = f.invoke(table, c.command, args_with(c, before + control + after));
        EXPECT_FALSE(got.ok) << c.command << " took " << json::write(json::value(before + control + after));
        EXPECT_EQ(got.error, "invalid args `" + c.key + "` for command `" + c.command +
                                 "`: control character in a path or file name")
            << c.command;
      }
    }
  }
  // Nothing was read, written or removed on the way.
  EXPECT_EQ(test::read_text(exports / "notes.txt"), "notes");
  EXPECT_EQ(test::read_text(exports / "x"), "x");
  EXPECT_FALSE(stdfs::exists(exports / "x.velqor.json"));
  EXPECT_FALSE(stdfs::exists(exports / "notes.velqor.json"));

  // Names without control characters, Korean included, still reach the body.
  test::write_text(exports / "도면.dwg", "dwg");
  auto deleted = f.invoke(table, "software_delete_native_exports",
                          json::object{{"fileNames", json::array{json::value("도면.dwg")}}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_FALSE(stdfs::exists(exports / "도면.dwg"));
}

}  // namespace
}  // namespace vq
