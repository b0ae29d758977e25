/*
 * Exercises the stored record of target object ids against a test database: writing, overwriting,
 * reading back and refusing damaged content. The fixture runs each asynchronous load or store to
 * its end, so the tests read as plain sequential steps. A record is found by platform and key
 * together, and its ids are kept as JSON text that is judged only when a later step parses it.
 */
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "transfer/send_targets.hpp"
#include "transfer/targets.hpp"
#include "util/error.hpp"

namespace vq {
namespace {

using namespace transfer;

class SendTargetRecord : public ::testing::Test {
 protected:
  // Gives nullopt when no row matches the pair, which the tests keep apart from a stored empty
  // list.
  std::optional<std::string> load(const std::string& platform, const std::string& key) {
    return app.run(load_send_targets(*db, platform, key));
  }
  void store(const std::string& platform, const std::string& key, const std::string& ids, const std::string& at) {
    app.run(store_send_targets(*db, platform, key, ids, at));
  }
  // Counts the whole table, so a row written under a wrong key shows up as well.
  std::int64_t rows() {
    return db->with_lock([](Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM workshare_send_targets");
      st.step();
      return st.int64(0);
    });
  }

  // Declared first, so it is set up before the app and the database and torn down after them.
  test::TempEnv env;
  test::AppFixture app;
  std::shared_ptr<StudioDb> db = test::open_test_db();
};

TEST_F(SendTargetRecord, StoresOneRowPerPlatformAndKey) {
  // The two paths differ only in the file name, and their records must still stay apart.
  auto key_a = *send_target_key("art-1", std::nullopt, std::nullopt, "C:\\Work\\A.dwg");
  auto key_b = *send_target_key("art-1", std::nullopt, std::nullopt, "C:\\Work\\B.dwg");
  EXPECT_EQ(load("autocad", key_a), std::nullopt);

  store("autocad", key_a, R"(["a"])", "2025-01-02T03:04:05.678Z");
  // A second store for the same pair replaces both the ids and the time instead of adding a row.
  store("autocad", key_a, R"(["b","c"])", "2025-01-02T03:04:06.000Z");
  EXPECT_EQ(load("autocad", key_a), R"(["b","c"])");
  EXPECT_EQ(rows(), 1);
  auto at = db->with_lock([&](Connection& c) {
    // The artifact_id column holds the whole key. Only one row exists at this point, so the
    // platform can be left out.
    auto st = c.prepare("SELECT updated_at FROM workshare_send_targets WHERE artifact_id = ?1");
    st.bind(1, key_a);
    st.step();
    return st.text(0);
  });
  EXPECT_EQ(at, "2025-01-02T03:04:06.000Z");

  // One store changes only the key and the other only the platform; each adds a row, giving three.
  store("autocad", key_b, R"(["z"])", "2025-01-02T03:04:07.000Z");
  store("zwcad", key_a, R"(["y"])", "2025-01-02T03:04:07.000Z");
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(load("autocad", key_a), R"(["b","c"])");
  EXPECT_EQ(load("autocad", key_b), R"(["z"])");
  EXPECT_EQ(load("zwcad", key_a), R"(["y"])");
  EXPECT_EQ(load("gstarcad", key_a), std::nullopt);
}

TEST_F(SendTargetRecord, DamagedRecordsAreRefusedWhenRead) {
  auto key = *send_target_key("art-1", std::nullopt, std::nullopt, "C:\\Work\\A.dwg");
  // Storing accepts any text. The pair "Ab" and " aB " counts as a duplicate because blanks at the
  // ends and letter case are ignored. An empty list is a sound record.
  struct Case {
    std::string stored, error;
  } cases[] = {
      {R"({"ids":["a"]})", "이전 전송 대상 객체 ID 기록이 손상되었습니다: invalid type: map, expected a sequence"},
      {"[1]", "이전 전송에 유효하지 않은 대상 객체 ID가 있습니다"},
      {R"(["Ab"," aB "])", "이전 전송 대상 객체 ID가 중복되었습니다"},
      {"[]", ""},
      {R"(["a","b"])", ""},
  };
  for (auto& c : cases) {
    // Each case overwrites the record of the one before, so a single key serves them all.
    store("autocad", key, c.stored, "2025-01-02T03:04:05.678Z");
    std::string error;
    try {
      auto previous = parse_previous_target_ids(load("autocad", key));
      check_replace_target("replace-previous", "autocad", previous, "C:\\Work\\A.dwg");
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.stored;
  }
}

TEST_F(SendTargetRecord, DatabaseErrorsPassThrough) {
  // With the table gone both operations must fail, and the database's own text has to arrive
  // without a prefix.
  db->with_lock([](Connection& c) { c.exec("DROP TABLE workshare_send_targets"); });
  for (int op = 0; op < 2; ++op) {
    std::string error;
    try {
      if (op == 0)
        load("autocad", "k");
      else
        store("autocad", "k", "[]", "2025-01-02T03:04:05.678Z");
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "no such table: workshare_send_targets") << op;
  }
}

}  // namespace
}  // namespace vq
