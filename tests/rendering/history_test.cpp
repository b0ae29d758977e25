/*
 * Runs the render history commands (list, rename, move, link, delete) against a real database and
 * images folder, and checks both the answer and what is left behind. A test seeds nodes with `add`
 * or raw SQL, sends a command through `ok`, `err` or `call`, then reads rows back with `text_of`,
 * `count` or `parent_of` and files with `present`. Calls within one test share their rows, so
 * later checks often depend on what earlier ones stored. SQL triggers stand in for a database
 * failure in the middle of a command.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rendering/render_fixture.hpp"

namespace vq {
namespace {

using test::at;
using RenderHistory = test::RenderStoreTest;

// Keeps the order of the answer, so a check on front or back is a check on the sorting.
std::vector<std::string> ids_of(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.emplace_back(v.at("id").as_string());
  return out;
}

TEST_F(RenderHistory, ListsASessionNewestFirstWithinItsLimit) {
  db->with_lock([&](Connection& c) {
    Transaction tx(c);
    // n0 to n500, with n500 the newest: one row more than the 500 a single listing gives at most.
    for (int i = 0; i < 501; ++i) {
      c.prepare("INSERT INTO render_history (id, session_id, prompt, image_path, created_at, account) VALUES (?1, ?2, "
                "'p', 'i', ?3, ?4)")
          .bind(1, "n" + std::to_string(i))
          .bind(2, i == 7 ? std::optional<std::string>() : std::optional<std::string>("legacy"))
          .bind(3, at(i))
          .bind(4, account())
          .exec();
    }
    tx.commit();
  });
  // Newer than all the rows above, so it would come first if a call without a session id listed
  // more than "legacy".
  add("other", "s2", at(1000));

  auto first = ok("rendering_history");
  // Without a limit 50 rows are given: n500 down to n451, as 500 - 49 = 451.
  ASSERT_EQ(first.as_array().size(), 50u);
  EXPECT_EQ(ids_of(first).front(), "n500");
  EXPECT_EQ(ids_of(first).back(), "n451");
  // An explicit null counts as a missing argument for both the session and the limit.
  EXPECT_EQ(ok("rendering_history", {{"sessionId", nullptr}, {"limit", nullptr}}).as_array().size(), 50u);

  auto all = ok("rendering_history", {{"sessionId", "legacy"}, {"limit", 1000}});
  EXPECT_EQ(all.as_array().size(), 500u);
  // The largest unsigned 32-bit value is still accepted and cut to 500; one more, 4294967296, is
  // refused below as a bad argument.
  EXPECT_EQ(ok("rendering_history", {{"limit", 4294967295u}}).as_array().size(), 500u);
  EXPECT_EQ(json::write(ok("rendering_history", {{"limit", 0}})), "[]");
  // A row without a session is listed under "legacy".
  auto tail = ids_of(ok("rendering_history", {{"limit", 1000}}));
  // The 500 newest of the 501 rows leave out n0 alone, so n7 has to be among them.
  EXPECT_NE(std::find(tail.begin(), tail.end(), "n7"), tail.end());
  EXPECT_EQ(ids_of(ok("rendering_history", {{"sessionId", "s2"}})), std::vector<std::string>{"other"});
  EXPECT_EQ(json::write(ok("rendering_history", {{"sessionId", "nobody"}})), "[]");

  // The limit is refused before the body runs: an invalid session id is not
  // even looked at.
  for (json::value bad : {json::value(-1), json::value(2.5), json::value(4294967296u), json::value("10")}) {
    auto e = err("rendering_history", {{"sessionId", ""}, {"limit", bad}});
    EXPECT_EQ(e.rfind("invalid args `limit` for command `rendering_history`: ", 0), 0u) << e;
  }
  // With no limit to refuse, the same empty session id is now what the error names.
  EXPECT_EQ(err("rendering_history", {{"sessionId", ""}}), "invalid render id");
  EXPECT_EQ(err("rendering_history", {{"sessionId", "a/b"}}), "invalid render id");
}

TEST_F(RenderHistory, RenameTrimsCutsAndTouchesTheSession) {
  add("n", "s", at(1));
  add("orphan", "gone", at(2));
  // The node stays behind without its session row, ready for the orphan rename below.
  exec("DELETE FROM render_sessions WHERE id = 'gone'");
  // Each syllable takes three bytes in UTF-8, so the 12,000 bytes stored in full show that the cut
  // counts characters, not bytes.
  std::string k4000;
  for (int i = 0; i < 4000; ++i) k4000 += "가";
  struct Case {
    std::string given, stored;
  };
  // The fourth case trims to 3999 letters plus " b", which is 4001 characters; the cut at 4000
  // drops the b and leaves the blank. The last case shows that the ideographic space is trimmed
  // too, and its result is the prompt the trigger check at the end expects to find.
  for (const Case& c : {Case{" \n 새 이름\t ", "새 이름"}, Case{std::string(5000, 'a'), std::string(4000, 'a')},
                        Case{k4000 + "나", k4000},
                        // the cut comes after the trim and keeps a blank that falls at its end
                        Case{"  " + std::string(3999, 'a') + " b ", std::string(3999, 'a') + " "},
                        Case{"\u3000전각 공백\u3000", "전각 공백"}}) {
    EXPECT_TRUE(ok("rendering_rename", {{"id", "n"}, {"prompt", c.given}}).is_null());
    EXPECT_EQ(text_of("SELECT prompt FROM render_history WHERE id = 'n'"), c.stored);
  }
  auto touched = text_of("SELECT updated_at FROM render_sessions WHERE id = 's'");
  ASSERT_TRUE(touched);
  // This compares text, which follows time only while the stamps keep one fixed-width form; the
  // length check below holds them to 24 characters.
  EXPECT_GT(*touched, at(1));
  EXPECT_EQ(touched->size(), 24u);

  for (std::string blank : {"", "   ", "\n\t\u3000"})
    EXPECT_EQ(err("rendering_rename", {{"id", "n"}, {"prompt", blank}}), "렌더 히스토리 이름은 비워둘 수 없습니다");
  EXPECT_EQ(err("rendering_rename", {{"id", "none"}, {"prompt", "x"}}), "렌더 히스토리를 찾을 수 없습니다");
  // Both arguments are bad here, and the id is the one reported: it is checked before the name.
  EXPECT_EQ(err("rendering_rename", {{"id", "a b"}, {"prompt", ""}}), "invalid render id");
  // A node whose session has no row is renamed all the same.
  EXPECT_TRUE(ok("rendering_rename", {{"id", "orphan"}, {"prompt", "kept"}}).is_null());
  EXPECT_EQ(text_of("SELECT prompt FROM render_history WHERE id = 'orphan'"), "kept");

  // The rename is one transaction: a failing session update keeps the old prompt.
  exec("CREATE TRIGGER stop_touch BEFORE UPDATE OF updated_at ON render_sessions BEGIN SELECT RAISE(ABORT, "
       "'session locked'); END");
  EXPECT_EQ(err("rendering_rename", {{"id", "n"}, {"prompt", "lost"}}), "session locked");
  // Still the value stored by the last case of the table.
  EXPECT_EQ(text_of("SELECT prompt FROM render_history WHERE id = 'n'"), "전각 공백");
}

TEST_F(RenderHistory, PositionsAreFiniteNumbers) {
  add("n", "s", at(1));
  struct Case {
    json::value x, y;
    double want_x, want_y;
  };
  // Compared for exact equality, so even the very large and very small values must pass through
  // storage and JSON without rounding.
  for (const Case& c : {Case{0, 0, 0, 0}, Case{-120.25, 3, -120.25, 3}, Case{1e300, -1e-300, 1e300, -1e-300}}) {
    EXPECT_TRUE(ok("rendering_update_position", {{"id", "n"}, {"x", c.x}, {"y", c.y}}).is_null());
    auto node = ok("rendering_history", {{"sessionId", "s"}}).as_array().at(0);
    EXPECT_EQ(node.at("posX").as_double(), c.want_x);
    EXPECT_EQ(node.at("posY").as_double(), c.want_y);
  }
  // Read after the accepted moves, so the last check shows that neither the refusals nor the move
  // of an unknown node touched the session.
  auto before = text_of("SELECT updated_at FROM render_sessions WHERE id = 's'");
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // One coordinate that is not finite is enough for a refusal, whichever of the two it is.
  for (auto [x, y] : {std::pair{inf, 0.0}, std::pair{0.0, -inf}, std::pair{nan, 1.0}})
    EXPECT_EQ(err("rendering_update_position", {{"id", "n"}, {"x", x}, {"y", y}}), "좌표 값이 올바르지 않습니다");
  EXPECT_EQ(err("rendering_update_position", {{"id", ""}, {"x", inf}, {"y", 0}}), "invalid render id");
  // Unlike a rename, a move of an unknown node is no error; the count below shows that no row took
  // the position.
  EXPECT_TRUE(ok("rendering_update_position", {{"id", "none"}, {"x", 1}, {"y", 1}}).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM render_history WHERE pos_x = 1"), 0);
  EXPECT_EQ(text_of("SELECT updated_at FROM render_sessions WHERE id = 's'"), before);
}

TEST_F(RenderHistory, LinksStayInsideASessionAndNeverCloseACycle) {
  // s: a <- b <- c, d; e in session t; l without a session, m in "legacy";
  // x under a deleted node; p <-> q written as a loop; r under p.
  add("a", "s", at(1));
  add("b", "s", at(2), "a");
  add("c", "s", at(3), "b");
  add("d", "s", at(4));
  add("e", "t", at(5));
  add("l", "legacy", at(6));
  add("m", "legacy", at(7));
  add("x", "s", at(8), "gone");
  // q does not exist yet: `add` stores the parent as given, without the checks of the command,
  // which is how a loop can be seeded at all.
  add("p", "s", at(9), "q");
  add("q", "s", at(10), "p");
  add("r", "s", at(11));
  // A node without a session counts as "legacy", so the link from l to m below stays inside one
  // session.
  exec("UPDATE render_history SET session_id = NULL WHERE id = 'l'");

  struct Case {
    std::string id;
    std::optional<std::string> parent;
    std::string error;  // empty: linked
  };
  // The order matters, as each accepted link changes the rows for the next case. At first a under
  // c is refused, since c leads to b and b to a; once b is a root the same link is accepted. r
  // under p meets the loop p, q, p without reaching r, hence its own error. x has a parent that no
  // longer exists, which ends the walk up and does not block the link.
  const Case cases[] = {
      {"a", "c", "순환되는 히스토리 엣지는 만들 수 없습니다"},
      {"a", "b", "순환되는 히스토리 엣지는 만들 수 없습니다"},
      {"a", "a", "자기 자신을 부모로 연결할 수 없습니다"},
      {"none", "none", "렌더 노드를 찾을 수 없습니다"},
      {"d", "none", "연결할 렌더 노드를 찾을 수 없습니다"},
      {"d", "e", "같은 렌더 세션 안에서만 엣지를 연결할 수 있습니다"},
      {"r", "p", "기존 히스토리 엣지에 순환이 있습니다"},
      {"d", "a b", "invalid render id"},
      {"l", "m", ""},
      {"d", "x", ""},
      {"b", std::nullopt, ""},
      {"a", std::nullopt, ""},
      {"a", "c", ""},  // c is no longer a descendant once b is a root
  };
  for (const auto& c : cases) {
    auto before = parent_of(c.id);
    json::object args{{"id", c.id}};
    // Without a parent the key is left out, which unlinks the node; the explicit null after the
    // loop must do the same.
    if (c.parent) args["parentId"] = *c.parent;
    auto o = call("rendering_update_parent", std::move(args));
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok) << c.id << " under " << c.parent.value_or("null") << ": " << o.error;
      EXPECT_EQ(parent_of(c.id), c.parent) << c.id;
    } else {
      EXPECT_EQ(o.error, c.error) << c.id << " under " << c.parent.value_or("null");
      EXPECT_EQ(parent_of(c.id), before) << c.id;
    }
  }
  // at(11) is the time of r, the last node added to s.
  EXPECT_EQ(text_of("SELECT updated_at FROM render_sessions WHERE id = 's'"), at(11)) << "links leave the session";
  EXPECT_TRUE(ok("rendering_update_parent", {{"id", "d"}, {"parentId", nullptr}}).is_null());
  EXPECT_EQ(parent_of("d"), std::nullopt);
}

TEST_F(RenderHistory, DeletingANodeFreesItsChildrenAndRemovesItsFiles) {
  add("n", "s", at(1));
  for (std::string child : {"c1", "c2", "c3"}) add(child, "s", at(2), "n");
  add("g", "s", at(3), "c1");
  write_files("n");
  write_files("c1");

  EXPECT_TRUE(ok("rendering_delete", {{"id", "n"}}).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM render_history WHERE id = 'n'"), 0);
  for (std::string child : {"c1", "c2", "c3"}) EXPECT_EQ(parent_of(child), std::nullopt) << child;
  EXPECT_EQ(parent_of("g"), "c1");
  // One digit for each of the node's four files, 1 when it exists.
  EXPECT_EQ(present("n"), "0000");
  EXPECT_EQ(present("c1"), "1111");
  // at(3) is the time of g, the last node added: a delete does not touch the session.
  EXPECT_EQ(text_of("SELECT updated_at FROM render_sessions WHERE id = 's'"), at(3));
  EXPECT_TRUE(ok("rendering_delete", {{"id", "n"}}).is_null()) << "twice is fine";
  EXPECT_TRUE(ok("rendering_delete", {{"id", "never"}}).is_null());
  EXPECT_EQ(err("rendering_delete", {{"id", "../n"}}), "invalid render id");

  // An image that cannot be removed: the system's text, the row already gone
  // and the node's later files kept.
  write_files("c2");
  std::filesystem::remove(images_dir() / "c2.png");
  // A folder with something in it takes the image's place, since removing it as a single file
  // fails on every system.
  test::write_text(images_dir() / "c2.png" / "inside", "x");
  EXPECT_EQ(err("rendering_delete", {{"id", "c2"}}), std::make_error_code(std::errc::directory_not_empty).message());
  EXPECT_EQ(count("SELECT count(*) FROM render_history WHERE id = 'c2'"), 0);
  EXPECT_EQ(present("c2"), "1111");
}

TEST_F(RenderHistory, AFailedDeleteKeepsTheChildrenLinked) {
  add("n", "s", at(1));
  add("c", "s", at(2), "n");
  write_files("n");
  exec("CREATE TRIGGER keep_n BEFORE DELETE ON render_history WHEN OLD.id = 'n' BEGIN SELECT RAISE(ABORT, "
       "'node is pinned'); END");
  // The children's links and the node's row stand or fall together, and files may go only after
  // the row is gone; otherwise a refused delete would leave c without its parent or n without its
  // pictures.
  EXPECT_EQ(err("rendering_delete", {{"id", "n"}}), "node is pinned");
  EXPECT_EQ(parent_of("c"), "n");
  EXPECT_EQ(present("n"), "1111");
}

}  // namespace
}  // namespace vq
