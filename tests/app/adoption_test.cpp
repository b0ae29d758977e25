// An adoption cut short between its rows and its files (the disk failed, or
// the studio was killed) is finished at the next arrival for the account it
// began for, whoever arrives; that account alone is told, once its files are
// its own too, and nothing is adopted after.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/adoption.hpp"
#include "support/app_fixture.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"

namespace vq {
namespace {

const AccountHandle kA(Account{1, std::string(32, 'a')}, nullptr);
const AccountHandle kB(Account{2, std::string(32, 'b')}, nullptr);

TEST(Adoption, FilesOwedByAnInterruptedAdoptionGoToItsAccountWhoeverArrivesNext) {
  test::TempEnv env;
  auto db = test::open_test_db();
  db->with_lock([](Connection& c) {
    c.exec("INSERT INTO render_sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 'c', 'u'), "
           "('s2', 't', 'c', 'u')");
  });
  bool disk_fails = true;
  std::vector<std::string> files_moved_for;
  const std::vector<AccountAdoption::Step> steps = {
      {"render sessions", AccountAdoption::table_rows("render_sessions"), {}, true},
      {"captures",
       {},
       [&](const AccountHandle& account) -> std::size_t {
         if (disk_fails) throw Error("Input/output error");
         files_moved_for.push_back(account.key());
         return 3;
       },
       true},
  };
  auto owners = [&] {
    return db->with_lock([](Connection& c) {
      std::vector<std::string> out;
      auto st = c.prepare("SELECT account FROM render_sessions ORDER BY id");
      while (st.step()) out.push_back(st.text(0));
      return out;
    });
  };
  test::AppFixture app;
  {
    AccountAdoption first(app.runtime().executor(), db, steps);
    app.run(first.arrive(kA));
    EXPECT_EQ(owners(), (std::vector<std::string>{kA.key(), kA.key()}));
    EXPECT_EQ(app.run(first.notice(kA.account(), true)), std::nullopt) << "not told before its files are its own";
  }

  // The next start: another account comes first.
  disk_fails = false;
  db->with_lock([](Connection& c) {
    c.exec("INSERT INTO render_sessions (id, title, created_at, updated_at) VALUES ('s3', 't', 'c', 'u')");
  });
  AccountAdoption next(app.runtime().executor(), db, steps);
  app.run(next.arrive(kB));
  EXPECT_EQ(files_moved_for, std::vector<std::string>{kA.key()});
  EXPECT_EQ(owners(), (std::vector<std::string>{kA.key(), kA.key(), ""})) << "written later, adopted by no one";
  EXPECT_EQ(app.run(next.notice(kB.account(), true)), std::nullopt);
  const std::optional<std::string> told = "이전 버전의 작업 5개를 이 계정으로 옮겼습니다.";
  EXPECT_EQ(app.run(next.notice(kA.account(), false)), told);
  EXPECT_EQ(app.run(next.notice(kA.account(), true)), told);
  EXPECT_EQ(app.run(next.notice(kA.account(), true)), std::nullopt);

  AccountAdoption third(app.runtime().executor(), db, steps);
  app.run(third.arrive(kA));
  app.run(third.arrive(kB));
  EXPECT_EQ(files_moved_for.size(), 1u);
  EXPECT_EQ(owners(), (std::vector<std::string>{kA.key(), kA.key(), ""}));
}

}  // namespace
}  // namespace vq
