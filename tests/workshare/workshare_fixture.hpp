#pragma once
// The workshare commands on the fake back end, with a studio database in a
// temporary data folder.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_fixture.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"

namespace vq::test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

struct RecentRow {
  std::string id;
  std::string name;
  std::string updated_at;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> preview_thumbnail_url;
  std::optional<std::string> preview_thumb_key;
  std::string account;  // the key of the account whose row it is
};

class WorkshareFixture : public AuthFixture {
 protected:
  TempEnv env;
  std::shared_ptr<StudioDb> db = open_test_db();

  WorkshareFixture() {
    app.app()->manage(db);
    // What an earlier version kept is adopted as the studio adopts it.
    manage_adoption(app.app(), db);
  }

  // The command's answer as JSON text, or "ERR:" and its failure text.
  std::string call(std::string_view command, json::object args = {}) {
    auto r = invoke(command, std::move(args));
    return r.ok ? json::write(r.value) : "ERR:" + r.error;
  }

  std::vector<RecentRow> rows() {
    auto read = [](Connection& conn) {
      std::vector<RecentRow> out;
      auto st = conn.prepare(
          "SELECT id, name, updated_at, thumbnail_url, preview_thumbnail_url, preview_thumb_key, account "
          "FROM workshare_recent_projects ORDER BY id, account");
      while (st.step())
        out.push_back(
            {st.text(0), st.text(1), st.text(2), st.opt_text(3), st.opt_text(4), st.opt_text(5), st.text(6)});
      return out;
    };
    return app.run(db->run(read));
  }
  std::optional<RecentRow> row(const std::string& id) {
    for (auto& r : rows())
      if (r.id == id) return r;
    return std::nullopt;
  }
  // The key the rows and files of the account signed in now are kept under.
  std::string account_key() const { return auth->account().key; }
  void sql(const std::string& statements) {
    auto job = [statements](Connection& conn) { conn.exec(statements); };
    app.run(db->run(job));
  }
};

}  // namespace vq::test
