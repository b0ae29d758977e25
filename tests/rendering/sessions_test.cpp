/*
 * Checks the session commands of the render store: create, list, rename, delete and the lookup of
 * an item's session. Each test calls them through the dispatcher and then reads the database or
 * the images and thumbnails folders to see what was really kept. Deleting has the strictest order:
 * the rows go first and together, then the files, so a database failure leaves everything in place
 * while a file failure comes after the rows are gone.
 */
#include <gtest/gtest.h>

#include <regex>

#include "rendering/render_fixture.hpp"

namespace vq {
namespace {

using test::at;
using RenderSessions = test::RenderStoreTest;

using test::str;

TEST_F(RenderSessions, CreateNormalisesTheTitle) {
  std::string k80, a100;
  for (int i = 0; i < 80; ++i) k80 += "렌";
  a100 = std::string(100, 'a');
  struct Case {
    std::optional<json::value> title;  // nullopt: the key is absent
    std::string stored;
  };
  // The title is trimmed first and then cut to 80 characters, not bytes. In the last row trimming
  // leaves 79 letters, a space and "b", 81 in all; the cut drops the "b", and the space now at the
  // end stays.
  const Case cases[] = {
      {std::nullopt, "새 렌더 세션"},
      {json::value(nullptr), "새 렌더 세션"},
      {json::value(" \t\u3000\n"), "새 렌더 세션"},
      {json::value("  외관 투시도 \n"), "외관 투시도"},
      {json::value(a100), std::string(80, 'a')},
      {json::value(k80), k80},  // 240 bytes, 80 scalars
      {json::value(k80 + "더"), k80},
      {json::value("  " + std::string(79, 'a') + " b"), std::string(79, 'a') + " "},
  };
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  for (const auto& c : cases) {
    json::object args;
    // An absent key and an explicit null are sent as different arguments, and both must give the
    // default title.
    if (c.title) args["title"] = *c.title;
    auto s = ok("rendering_session_create", std::move(args));
    ASSERT_TRUE(s.is_object());
    // rfind from position 0 can match only at the start, so this is a prefix test: id is the first
    // field written.
    EXPECT_EQ(json::write(s).rfind(R"({"id":)", 0), 0u);
    EXPECT_EQ(s.as_object().size(), 4u);
    EXPECT_TRUE(std::regex_match(str(s.at("id")), uuid)) << s.at("id");
    EXPECT_EQ(str(s.at("title")), c.stored);
    EXPECT_TRUE(std::regex_match(str(s.at("createdAt")), time)) << s.at("createdAt");
    EXPECT_EQ(s.at("createdAt"), s.at("updatedAt"));
    EXPECT_EQ(text_of("SELECT title FROM render_sessions WHERE id = '" + str(s.at("id")) + "'"), c.stored);
  }
  EXPECT_EQ(err("rendering_session_create", {{"title", 5}}).rfind("invalid args `title`", 0), 0u);
}

TEST_F(RenderSessions, ListNewestFirstWithinItsLimit) {
  // Inserted directly, so that each time is known: s<i> is stamped with second i, which makes s500
  // the newest. 501 rows are one more than the largest list of 500.
  db->with_lock([&](Connection& c) {
    Transaction tx(c);
    for (int i = 0; i < 501; ++i)
      c.prepare("INSERT INTO render_sessions (id, title, created_at, updated_at, account) VALUES (?1, 't', ?2, ?2, ?3)")
          .bind(1, "s" + std::to_string(i))
          .bind(2, at(i))
          .bind(3, account())
          .exec();
    tx.commit();
  });
  auto list = ok("rendering_sessions").as_array();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(json::write(list[0]), R"({"id":"s500","title":"t","createdAt":")" + at(500) + R"(","updatedAt":")" +
                                      at(500) + R"("})");
  // The default 100 rows run from s500 down to s401.
  EXPECT_EQ(str(list[99].at("id")), "s401");
  EXPECT_EQ(ok("rendering_sessions", {{"limit", 1000}}).as_array().size(), 500u);
  EXPECT_EQ(ok("rendering_sessions", {{"limit", nullptr}}).as_array().size(), 100u);
  EXPECT_EQ(json::write(ok("rendering_sessions", {{"limit", 0}})), "[]");
  // The last value is 2^32, one past the unsigned 32-bit range; it is refused, whereas 1000 is
  // merely cut to 500.
  for (json::value bad : {json::value(-1), json::value(0.5), json::value(4294967296u)})
    EXPECT_EQ(err("rendering_sessions", {{"limit", bad}}).rfind("invalid args `limit`", 0), 0u);

  // A rename moves the session to the front, even with the same title.
  EXPECT_TRUE(ok("rendering_session_rename", {{"id", "s0"}, {"title", "t"}}).is_null());
  auto head = ok("rendering_sessions", {{"limit", 2}}).as_array();
  EXPECT_EQ(str(head[0].at("id")), "s0");
  EXPECT_EQ(str(head[1].at("id")), "s500");
  // Text comparison works as time order here because the format has a fixed width. The rename
  // stamps the present time, so the clock must be past the seeded day.
  EXPECT_GT(str(head[0].at("updatedAt")), at(500));

  // One row that is not text fails the whole list.
  exec("UPDATE render_sessions SET title = x'00' WHERE id = 's3'");
  // The limit has to be large for s3 to be listed: with s0 now in front, s3 is the 499th row.
  EXPECT_NE(err("rendering_sessions", {{"limit", 500}}).find("Invalid column type BLOB"), std::string::npos);
}

TEST_F(RenderSessions, RenameChecksTheIdAndFindsTheRow) {
  auto s = str(ok("rendering_session_create", {{"title", "처음"}}).at("id"));
  EXPECT_TRUE(ok("rendering_session_rename", {{"id", s}, {"title", "  다음  "}}).is_null());
  EXPECT_EQ(text_of("SELECT title FROM render_sessions WHERE id = '" + s + "'"), "다음");
  // A blank title turns into the default one, the same as on create.
  EXPECT_TRUE(ok("rendering_session_rename", {{"id", s}, {"title", "   "}}).is_null());
  EXPECT_EQ(text_of("SELECT title FROM render_sessions WHERE id = '" + s + "'"), "새 렌더 세션");
  EXPECT_EQ(err("rendering_session_rename", {{"id", "unknown"}, {"title", "x"}}), "렌더 세션을 찾을 수 없습니다");
  // Ids are not trimmed as titles are, so "legacy " with its space is refused.
  for (std::string bad : {"", "a/b", "legacy "})
    EXPECT_EQ(err("rendering_session_rename", {{"id", bad}, {"title", "x"}}), "invalid render id") << bad;
  EXPECT_NE(err("rendering_session_rename", {{"id", s}}).find("missing required key title"), std::string::npos);
}

TEST_F(RenderSessions, DeleteRemovesRowsThenFiles) {
  // add also brings the session row into being, which is why one session, "b", is counted after
  // "a" is deleted.
  add("a1", "a", at(1));
  add("a2", "a", at(2), "a1");
  add("b1", "b", at(3));
  for (std::string id : {"a1", "a2", "b1"}) write_files(id);
  std::filesystem::remove(thumbs_dir() / "a2.jpg");  // an absent file is no error

  EXPECT_TRUE(ok("rendering_session_delete", {{"id", "a"}}).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM render_history WHERE session_id = 'a'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM render_sessions WHERE id = 'a'"), 0);
  EXPECT_EQ(present("a1"), "0000");
  EXPECT_EQ(present("a2"), "0000");
  EXPECT_EQ(present("b1"), "1111");
  EXPECT_EQ(count("SELECT count(*) FROM render_history"), 1);

  // Deleting an unknown session succeeds, unlike renaming one.
  EXPECT_TRUE(ok("rendering_session_delete", {{"id", "nothing"}}).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM render_sessions"), 1);
  EXPECT_EQ(err("rendering_session_delete", {{"id", "a.b"}}), "invalid render id");

  // "legacy" is an ordinary session here.
  add("l1", "legacy", at(4));
  write_files("l1");
  EXPECT_TRUE(ok("rendering_session_delete", {{"id", "legacy"}}).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM render_sessions WHERE id = 'legacy'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM render_history WHERE id = 'l1'"), 0);
  EXPECT_EQ(present("l1"), "0000");

  // A file that cannot be removed: the system's text, after the rows went.
  std::filesystem::remove(images_dir() / "b1.png");
  // Puts a directory with a file in it where the image was, so that removing b1.png fails.
  test::write_text(images_dir() / "b1.png" / "inside", "x");
  EXPECT_EQ(err("rendering_session_delete", {{"id", "b"}}),
            std::make_error_code(std::errc::directory_not_empty).message());
  EXPECT_EQ(count("SELECT count(*) FROM render_history"), 0);
  // The flags only ask whether a path exists, so the directory counts as 1. The other three files
  // are still there because removal stopped at the first failure.
  EXPECT_EQ(present("b1"), "1111");
}

TEST_F(RenderSessions, AFailedDeleteKeepsTheSessionWhole) {
  add("a1", "a", at(1));
  add("a2", "a", at(2));
  write_files("a1");
  // The trigger makes SQLite abort the delete of the session row, and its text must reach the
  // caller as the error.
  exec("CREATE TRIGGER keep_a BEFORE DELETE ON render_sessions WHEN OLD.id = 'a' BEGIN SELECT RAISE(ABORT, "
       "'session is pinned'); END");
  EXPECT_EQ(err("rendering_session_delete", {{"id", "a"}}), "session is pinned");
  // Both items are still there, so item rows and session row go together or not at all.
  EXPECT_EQ(count("SELECT count(*) FROM render_history WHERE session_id = 'a'"), 2);
  EXPECT_EQ(present("a1"), "1111");
  EXPECT_EQ(str(ok("rendering_sessions").as_array().at(0).at("id")), "a");
}

TEST_F(RenderSessions, SessionOfAnItem) {
  add("n", "s", at(1));
  add("old", "legacy", at(2));
  // add takes a session id, so the row without one is made by hand; it must read as "legacy".
  exec("UPDATE render_history SET session_id = NULL WHERE id = 'old'");
  EXPECT_EQ(ok("rendering_session_for_item", {{"id", "n"}}), json::value("s"));
  EXPECT_EQ(ok("rendering_session_for_item", {{"id", "old"}}), json::value("legacy"));
  // An unknown item is answered with null, while a malformed id is an error.
  EXPECT_TRUE(ok("rendering_session_for_item", {{"id", "unknown"}}).is_null());
  EXPECT_EQ(err("rendering_session_for_item", {{"id", ""}}), "invalid render id");
}

}  // namespace
}  // namespace vq
