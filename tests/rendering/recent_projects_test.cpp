/*
 * Seeds the account's session, history and workshare tables with raw SQL, then checks what
 * projects_list_recent and projects_open answer through the dispatcher. The list merges two
 * sources by time: the newest history item of each session, under "render:<id>", and the workshare
 * rows, under "workshare:<id>". The same ids go back into projects_open, which also finds items
 * the list leaves out. A thumbnail comes back as a plain link, as a "vqpic:" reference that the
 * picture service resolves to its source, or as null.
 */
#include "rendering/recent_projects.hpp"

#include <gtest/gtest.h>

#include "app/pictures.hpp"
#include "auth/service.hpp"
#include "rendering/render_fixture.hpp"
#include "support/image_fixtures.hpp"

namespace vq {
namespace {

using RecentProjects = test::RenderStoreTest;

using test::str;

// Signed in: the rows of this account are listed.
struct Rows : RecentProjects {
  // Values are pasted into the SQL text, so an id or title must hold no single quote. Both times
  // are the text 'x': the order of the list has to come from the history items.
  void session(const std::string& id, const std::string& title) {
    exec("INSERT INTO render_sessions (account, id, title, created_at, updated_at) VALUES ('" + account() + "', '" +
         id + "', '" + title + "', 'x', 'x')");
  }
  // session_sql goes in as it stands, so the caller passes "'s1'" with its quotes or the bare word
  // NULL. image_path is a dummy: an item's picture is found by its id in the images folder.
  void history(const std::string& id, const std::string& session_sql, const std::string& created) {
    exec("INSERT INTO render_history (account, id, session_id, prompt, image_path, created_at) VALUES ('" +
         account() + "', '" + id + "', " + session_sql + ", 'prompt " + id + "', 'p', '" + created + "')");
  }
  // Both picture arguments are SQL expressions too: a quoted literal or NULL.
  void workshare(const std::string& id, const std::string& updated, const std::string& thumb_sql,
                 const std::string& preview_sql) {
    exec("INSERT INTO workshare_recent_projects (account, id, name, updated_at, thumbnail_url, preview_thumbnail_url) "
         "VALUES ('" + account() + "', '" + id + "', 'project " + id + "', '" + updated + "', " + thumb_sql + ", " +
         preview_sql + ")");
  }
  // The source the core keeps behind a reference the page got.
  std::string source_of(const json::value& ref) {
    // EXPECT, since a gtest ASSERT cannot be used in a function that returns a value. A reference
    // that resolves to nothing gives "", which then fails the caller's comparison.
    EXPECT_TRUE(json::view(ref.as_string()).starts_with("vqpic:"));
    auto& pictures = pictures::picture_service(*f.app());
    return f.run(pictures.source_of(pictures.account(), std::string(json::view(ref.as_string())))).value_or("");
  }
  std::vector<std::string> ids(const json::value& list) {
    // Keeps the order of the list, so one comparison checks both which entries are there and how
    // they are sorted.
    std::vector<std::string> out;
    for (const auto& e : list.as_array()) out.emplace_back(e.at("id").as_string());
    return out;
  }
};

TEST_F(Rows, ListsEachSessionsNewestItemMergedWithWorkshareNewestFirst) {
  // Expected, newest first: w2 at 50, t2 at 40, w1 at 35, c at 30, w3 at 1. The orphan at 90 would
  // lead if items without a session row counted, and s1 gives only c, not its items at 10 and 20.
  session("s1", "첫 세션");
  history("a", "'s1'", test::at(10));
  history("c", "'s1'", test::at(30));
  history("b", "'s1'", test::at(20));
  session("s2", "tie");
  history("t1", "'s2'", test::at(40));
  history("t2", "'s2'", test::at(40));  // equal time: the greater id wins
  session("empty", "no items");
  history("orphan", "'gone'", test::at(90));  // no session row
  history("nul", "NULL", test::at(5));        // no "legacy" row yet
  const std::string preview = test::png_data_url(2, 2);
  workshare("w1", test::at(35), "'https://a/1.png'", "'" + preview + "'");
  workshare("w2", test::at(50), "'https://a/2.png'", "NULL");
  workshare("w3", test::at(1), "NULL", "NULL");

  auto list = ok("projects_list_recent");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"workshare:w2", "render:t2", "workshare:w1", "render:c",
                                                 "workshare:w3"}));
  // w1 has both a link and a preview; the preview wins and comes back as a reference.
  const auto& w1 = list.as_array()[2].as_object();
  // Collected in sequence, so the comparison pins the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : w1) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "mode", "thumbnailUrl", "lastOpenedAt", "snippet"}));
  EXPECT_EQ(source_of(w1.at("thumbnailUrl")), preview);
  EXPECT_EQ(str(w1.at("name")), "project w1");
  EXPECT_EQ(str(w1.at("mode")), "workshare");
  EXPECT_EQ(str(w1.at("lastOpenedAt")), test::at(35));
  // A remote address is the page's to hand to projects_thumbnail: never a
  // second way to the same picture.
  EXPECT_EQ(str(list.as_array()[0].at("thumbnailUrl")), "https://a/2.png");
  EXPECT_TRUE(list.as_array()[4].at("thumbnailUrl").is_null());
  const auto& c = list.as_array()[3].as_object();
  EXPECT_EQ(str(c.at("name")), "첫 세션");
  EXPECT_EQ(str(c.at("mode")), "render");
  for (const auto& e : list.as_array()) EXPECT_TRUE(e.at("snippet").is_null());

  // A NULL session id counts under "legacy" once that session exists.
  session("legacy", "이전");
  // The item at second 5 falls between c at 30 and w3 at 1.
  EXPECT_EQ(ids(ok("projects_list_recent")), (std::vector<std::string>{"workshare:w2", "render:t2", "workshare:w1",
                                                                       "render:c", "render:nul", "workshare:w3"}));
}

// Stored thumbnails came from the back end (or a page of an older start):
// one past the pixel bound, or one nobody can size, is not handed on; the
// entry stays.
TEST_F(Rows, StoredPicturesPastThePixelBoundAreLeftOut) {
  const std::string fine = test::png_data_url(5, 5);
  // kept is the answer both commands must give: a string thumbnail or null. The preview-bomb row
  // has a fine thumbnail and still expects null, as a refused preview does not fall back to it.
  struct Case {
    const char* id;
    std::string thumbnail;
    std::string preview;  // "" for NULL
    bool kept;
  } cases[] = {
      {"png-bomb", test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000)), "", false},
      {"webp-bomb", test::picture_data_url("image/webp", test::blank_lossless_webp_bytes(16383, 16383)), "", false},
      {"preview-bomb", fine, test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000)), false},
      {"no-picture", "data:image/png;base64,AA==", "", false},
      {"svg", test::picture_data_url("image/svg+xml", test::svg_bytes()), "", false},
      {"fine", fine, "", true},
      {"link", "https://a/1.png", "", true},
      // Read exactly as stored, as the page reads it.
      {"bom-bomb", "\xEF\xBB\xBF" + test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000)), "",
       false},
      {"spaced-link", " https://a/1.png", "", false},
      {"asset", "asset://localhost/p.png", "", false},
  };
  // Counts seconds, as at() takes them, and gives each row its own time. The ten rows stay below
  // the default limit of 24, so the list holds them all.
  int minute = 0;
  for (const auto& c : cases)
    workshare(c.id, test::at(++minute), "'" + c.thumbnail + "'", c.preview.empty() ? "NULL" : "'" + c.preview + "'");
  auto list = ok("projects_list_recent");
  ASSERT_EQ(list.as_array().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = std::string("workshare:") + c.id;
    // Looked up by id because the list runs newest first, the reverse of the table. The pointer
    // reaches into list, which must outlive it.
    const json::value* entry = nullptr;
    for (const auto& e : list.as_array())
      if (e.at("id") == json::value(id)) entry = &e;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->at("thumbnailUrl").is_string(), c.kept);
    EXPECT_EQ(ok("projects_open", {{"id", id}}).at("thumbnailUrl").is_string(), c.kept);
  }
}

TEST_F(Rows, RenderEntriesCarryAThumbnailWhenTheirImageReads) {
  // r2 is newer, so it comes first; only r1 gets an image file. That file is a PNG and the
  // thumbnail a JPEG, so listing makes the thumbnail from the image.
  session("s1", "one");
  history("r1", "'s1'", test::at(1));
  session("s2", "two");
  history("r2", "'s2'", test::at(2));
  test::write_text(images_dir() / "r1.png", test::png_bytes(test::Raster::gradient(32, 16)));

  auto list = ok("projects_list_recent").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].at("thumbnailUrl").is_null());  // r2 has no image
  EXPECT_TRUE(source_of(list[1].at("thumbnailUrl")).starts_with("data:image/jpeg;base64,"));
  // Opening never builds one.
  EXPECT_TRUE(ok("projects_open", {{"id", "render:r1"}}).at("thumbnailUrl").is_null());
}

TEST_F(Rows, LimitIsHeldAndOnlyUnsignedIntegersPass) {
  // More rows than the cap of 100, so that the cap and not the size of the table bounds the
  // result.
  for (int i = 0; i < 120; ++i) workshare("w" + std::to_string(i), test::at(i), "NULL", "NULL");
  // Limits above 100 are cut to 100, even 4294967295, the largest unsigned 32-bit value. One more
  // is refused, like negative, fractional and string values.
  struct Case {
    json::value limit;
    std::optional<std::size_t> count;  // nothing: refused before the body
  } cases[] = {
      {nullptr, 24},  {json::value(0), 0},      {json::value(1000), 100}, {json::value(7), 7},
      {json::value(4294967295ll), 100},         {json::value(-1), std::nullopt},
      {json::value(2.5), std::nullopt},         {json::value("5"), std::nullopt},
      {json::value(4294967296ll), std::nullopt},
  };
  for (const auto& c : cases) {
    json::object args;
    // The null row sends no limit at all and expects the default of 24.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto r = call("projects_list_recent", args);
    if (!c.count) {
      EXPECT_FALSE(r.ok) << json::write(c.limit);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.as_array().size(), *c.count);
  }
  EXPECT_EQ(ok("projects_list_recent").as_array().size(), 24u);  // absent
}

TEST_F(Rows, OpenRefusesBadIdsAndFindsAnyItem) {
  session("s1", "세션");
  history("a", "'s1'", test::at(1));
  history("b", "'s1'", test::at(2));
  history("lost", "'gone'", test::at(3));
  workshare("p-1", test::at(4), "'https://x/t.png'", "NULL");

  // The mode before the colon is judged before the rest: "other:" fails on its mode although
  // nothing follows, while "render" has no colon and fails as an id. A well-formed id without a
  // row gets the not-found text instead.
  struct Case {
    std::string id;
    std::string error;
  } refused[] = {
      {"render", "invalid recent project id"},
      {"render:", "invalid recent project id"},
      {"Render:x", "invalid recent project mode"},
      {"other:", "invalid recent project mode"},
      {"workshare:a:b", "invalid recent project id"},
      {"workshare:" + std::string(65, 'k'), "invalid recent project id"},
      {"render: a", "invalid recent project id"},
      {"workshare:unknown", "최근 파일을 찾을 수 없습니다"},
      {"render:zz", "최근 파일을 찾을 수 없습니다"},
  };
  for (const auto& c : refused) EXPECT_EQ(err("projects_open", {{"id", c.id}}), c.error) << c.id;

  // Any item, not only the newest; the prompt stands in for a missing session.
  EXPECT_EQ(str(ok("projects_open", {{"id", "render:a"}}).at("name")), "세션");
  // The list would leave this item out, as its session has no row, but it still opens by id.
  EXPECT_EQ(str(ok("projects_open", {{"id", "render:lost"}}).at("name")), "prompt lost");
  auto w = ok("projects_open", {{"id", "workshare:p-1"}});
  EXPECT_EQ(str(w.at("thumbnailUrl")), "https://x/t.png");
  EXPECT_EQ(str(w.at("lastOpenedAt")), test::at(4));
  // 64 characters are still accepted, so this id passes the check and fails only at the lookup;
  // the one with 65 above does not get that far.
  EXPECT_EQ(err("projects_open", {{"id", "workshare:" + std::string(64, 'k')}}), "최근 파일을 찾을 수 없습니다");
}

}  // namespace
}  // namespace vq
