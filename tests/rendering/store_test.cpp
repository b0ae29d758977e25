/*
 * These tests cover the storage layer for rendered nodes: which ids are accepted, how storing a
 * node creates or updates its session, how rows become JSON, and how an item's files are removed.
 * Some call the rendering functions directly, others go through commands such as rendering_history
 * and rendering_delete. Rows come from the fixture's add and item helpers with times made by
 * at(n), so their order is fixed. Raw SQL then brings rows into states that the insert helpers are
 * not used for, such as infinite positions or blobs in text columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "rendering/render_fixture.hpp"
#include "rendering/store.hpp"

namespace vq {
namespace {

using test::at;
using RenderStore = test::RenderStoreTest;

TEST(RenderId, AcceptsOnlyShortAsciiWords) {
  // The accepted side of the limits: 64 characters is the longest id, and a lone "-" is enough.
  for (std::string good : {std::string("legacy"), std::string("0f8fad5b-d9cb-469f-a165-70867728950e"),
                           std::string(64, 'a'), std::string("A-z_09"), std::string("-")})
    EXPECT_NO_THROW(rendering::validate_render_id(good)) << good;
  // The refused side: empty, 65 characters, blanks at either end or inside, dots, slashes, line
  // breaks and letters outside ASCII. A refused blank also shows that ids are not trimmed first.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string(" legacy"),
                          std::string("legacy "), std::string("a.b"), std::string("a/b"), std::string("é"),
                          std::string("가"), std::string("a\nb")}) {
    // A try block is used because the exact message matters as well as the throw. ADD_FAILURE
    // reports an id that gets through, which would otherwise pass unnoticed.
    try {
      rendering::validate_render_id(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid render id");
    }
  }
}

TEST_F(RenderStore, StoringNodesCreatesAndTouchesTheirSession) {
  add("n1", "s1", at(10));
  // Runs a new query at each call, so the checks below see the row as it is at that moment.
  auto session = [&](const std::string& col) { return text_of("SELECT " + col + " FROM render_sessions WHERE id = 's1'"); };
  EXPECT_EQ(session("title"), "Render Session");
  EXPECT_EQ(session("created_at"), at(10));
  EXPECT_EQ(session("updated_at"), at(10));

  // Stands for a session renamed by its user. The next node may move updated_at but must leave the
  // title and created_at alone.
  exec("UPDATE render_sessions SET title = 'Mine' WHERE id = 's1'");
  add("n2", "s1", at(20));
  EXPECT_EQ(session("title"), "Mine");
  EXPECT_EQ(session("created_at"), at(10));
  EXPECT_EQ(session("updated_at"), at(20));

  // A duplicate id fails and leaves both tables as they were, including the
  // session row the same call would have created.
  try {
    // The id is taken but the session is new, so the call has a session row to create before or
    // beside the failing node row.
    add("n1", "s2", at(30));
    ADD_FAILURE() << "duplicate id stored";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: render_history.id"), std::string::npos)
        << e.what();
  }
  // The node and its session are stored together or not at all.
  EXPECT_EQ(count("SELECT count(*) FROM render_sessions WHERE id = 's2'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM render_history"), 2);
  EXPECT_EQ(text_of("SELECT session_id FROM render_history WHERE id = 'n1'"), "s1");
  EXPECT_EQ(session("updated_at"), at(20));
}

TEST_F(RenderStore, NodeJsonHasElevenKeysInOrder) {
  auto full = item("full", "legacy", at(2), "bare");
  full.style = "sketch";
  // Lies below the 32-bit minimum of -2,147,483,648, so a narrower integer anywhere on the way
  // would change it.
  full.credits_used = -9'000'000'000;
  full.origin = "render";
  full.pos_x = 12;
  full.pos_y = -3.5;
  // "full" names "bare" as its parent before "bare" is stored, so an insert must not demand that
  // the parent exists.
  rendering::insert_render_history_row(*db, handle(), full);
  add("bare", "legacy", at(1));
  add("inf", "legacy", at(0));
  // 1e999 is beyond the range of a double. JSON has no infinity, so the list has to answer null
  // for both positions.
  exec("UPDATE render_history SET pos_x = 1e999, pos_y = -1e999 WHERE id = 'inf'");  // stored as +/-Inf

  // The list runs from newest to oldest: at(2), at(1), at(0).
  auto list = ok("rendering_history").as_array();
  ASSERT_EQ(list.size(), 3u);
  auto image = [&](const char* id) { return (images_dir() / (std::string(id) + ".png")).string(); };
  json::object expect_full{{"id", "full"},           {"sessionId", "legacy"},     {"prompt", "prompt full"},
                           {"style", "sketch"},      {"imagePath", image("full")}, {"createdAt", at(2)},
                           {"creditsUsed", -9'000'000'000}, {"parentId", "bare"}, {"origin", "render"},
                           {"posX", 12.0},           {"posY", -3.5}};
  // Comparing the written text pins the key order and the way numbers are written, not just the
  // values.
  EXPECT_EQ(json::write(list[0]), json::write(expect_full));
  // Fields that were not set appear as null instead of being left out, while creditsUsed is 0.
  json::object expect_bare{{"id", "bare"},           {"sessionId", "legacy"},     {"prompt", "prompt bare"},
                           {"style", nullptr},       {"imagePath", image("bare")}, {"createdAt", at(1)},
                           {"creditsUsed", 0},       {"parentId", nullptr},       {"origin", nullptr},
                           {"posX", nullptr},        {"posY", nullptr}};
  EXPECT_EQ(json::write(list[1]), json::write(expect_bare));
  EXPECT_TRUE(list[2].at("posX").is_null());
  EXPECT_TRUE(list[2].at("posY").is_null());
}

TEST_F(RenderStore, RowsThatBreakTheColumnKindsFailTheList) {
  add("a", "legacy", at(1));
  exec("UPDATE render_history SET pos_x = 3 WHERE id = 'a'");  // an integer position is a real
  EXPECT_EQ(ok("rendering_history").as_array()[0].at("posX").as_double(), 3.0);

  struct Case {
    const char* update;
    const char* column;
  };
  for (const Case& c : {Case{"credits_used = 2.5", "credits_used"}, Case{"credits_used = 'x'", "credits_used"},
                        Case{"pos_y = 'left'", "pos_y"}, Case{"style = x'00'", "style"},
                        Case{"image_path = x'01'", "image_path"}}) {
    // Clears what the case before broke, so that one column is wrong at a time. image_path is not
    // reset, so its case has to stay last.
    exec("UPDATE render_history SET pos_x = NULL, pos_y = NULL, credits_used = 0, style = NULL, prompt = 'p'");
    exec(std::string("UPDATE render_history SET ") + c.update);
    // One bad row makes the whole command fail; it is not skipped. The message must name the
    // column.
    auto e = err("rendering_history");
    EXPECT_NE(e.find("Invalid column type"), std::string::npos) << c.update << ": " << e;
    EXPECT_NE(e.find(c.column), std::string::npos) << c.update << ": " << e;
  }
}

TEST_F(RenderStore, RemovingFilesSkipsAbsentOnesAndStopsAtTheFirstFailure) {
  auto [images, thumbs] = rendering::resolve_render_item_dirs();
  EXPECT_EQ(images, images_dir());
  EXPECT_EQ(thumbs, thumbs_dir());
  EXPECT_EQ(rendering::resolve_rendering_images_dir(), images_dir());
  EXPECT_FALSE(std::filesystem::exists(images)) << "resolving creates nothing";

  // Neither folder exists yet, and an id without files is no error.
  EXPECT_NO_THROW(rendering::remove_render_item_files({"none"}, images, thumbs));
  write_files("a");
  write_files("b");
  // With one file of "b" missing, its other files must still go.
  std::filesystem::remove(images / "b.source.png");
  EXPECT_NO_THROW(rendering::remove_render_item_files({"a", "b"}, images, thumbs));
  EXPECT_EQ(present("a"), "0000");
  EXPECT_EQ(present("b"), "0000");

  // CI runs as root, so a file that cannot be removed is a non-empty folder.
  write_files("c");
  write_files("d");
  // The plain file has to go first, since a folder of the same name takes its place on the next
  // line.
  std::filesystem::remove(images / "c.png");
  test::write_text(images / "c.png" / "inside", "x");
  try {
    rendering::remove_render_item_files({"c", "d"}, images, thumbs);
    ADD_FAILURE() << "removed a non-empty folder";
  } catch (const Error& e) {
    // The message is the system's text alone, with no path or id added.
    EXPECT_EQ(std::string(e.what()), std::make_error_code(std::errc::directory_not_empty).message());
  }
  // The other files of "c" are still there too, so the removal ends at c.png without trying the
  // rest.
  EXPECT_EQ(present("c"), "1111");
  EXPECT_EQ(present("d"), "1111") << "a later id is not reached";
}

TEST_F(RenderStore, WithoutADataFolderNothingIsTouched) {
  add("n", "s", at(1));
  write_files("n");
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // The folder is looked up before any row is deleted. Deleting rows first would leave files that
  // no row points to.
  EXPECT_EQ(err("rendering_delete", {{"id", "n"}}), "APPDATA not set");
  EXPECT_EQ(err("rendering_session_delete", {{"id", "s"}}), "APPDATA not set");
  EXPECT_EQ(count("SELECT count(*) FROM render_history"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM render_sessions"), 1);
  EXPECT_EQ(present("n"), "1111");
}

}  // namespace
}  // namespace vq
