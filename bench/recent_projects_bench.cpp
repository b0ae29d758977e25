// The recent-projects listing (100 entries over 2,000 render sessions of 50
// items each plus the 500 workshare rows of the account signed in, beside 500
// sessions and 500 workshare rows of another account) on a database with the
// newest-item index against an identical database without it, timed in the
// same iteration. `unindexed_over_indexed` is the second time over the first
// (the target is at least 10).
//
// `indexed_over_before` is the indexed listing over the same listing on the
// layout of before render rows had accounts (the account's sessions and items
// alone, keyed by their ids, listed by the statement of then), timed in turn:
// keeping rows per account is to cost the list nothing (the target is at
// most 1).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/db.hpp"
#include "rendering/recent_projects.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherAccount = "fedcba9876543210fedcba9876543210";

std::string stamp(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d.000Z", 1 + n / 2419200 % 12, 1 + n / 86400 % 28,
                n / 3600 % 24, n / 60 % 60, n % 60);
  return buf;
}

// 2,000 sessions of 50 items of the signed-in account and 500 workshare rows
// of each account; where render rows have accounts, 500 sessions of the other
// account too, which share the signed-in account's session ids.
void fill(vq::Connection& c, bool render_accounts) {
  vq::Transaction tx(c);
  auto session = c.prepare(
      render_accounts
          ? "INSERT INTO render_sessions (id, title, created_at, updated_at, account) VALUES (?1, ?1, ?2, ?2, ?3)"
          : "INSERT INTO render_sessions (id, title, created_at, updated_at) VALUES (?1, ?1, ?2, ?2)");
  auto item = c.prepare(render_accounts ? "INSERT INTO render_history (id, session_id, prompt, image_path, created_at, "
                                          "account) VALUES (?1, ?2, 'p', 'i', ?3, ?4)"
                                        : "INSERT INTO render_history (id, session_id, prompt, image_path, created_at) "
                                          "VALUES (?1, ?2, 'p', 'i', ?3)");
  for (int s = 0; s < (render_accounts ? 2500 : 2000); ++s) {
    const char* account = s < 2000 ? kAccount : kOtherAccount;
    const std::string sid = "s" + std::to_string(s % 2000);
    session.bind(1, sid).bind(2, stamp(s * 97));
    if (render_accounts) session.bind(3, account);
    session.exec();
    session.reset();
    for (int i = 0; i < 50; ++i) {
      // Sessions interleave in time, so no session's items sit together.
      item.bind(1, std::to_string(s) + "-" + std::to_string(i)).bind(2, sid).bind(3, stamp(i * 7919 + s * 31));
      if (render_accounts) item.bind(4, account);
      item.exec();
      item.reset();
    }
  }
  auto ws = c.prepare("INSERT INTO workshare_recent_projects (account, id, name, updated_at, thumbnail_url) VALUES "
                      "(?3, ?1, ?1, ?2, 'https://x/t.png')");
  for (const char* account : {kAccount, kOtherAccount})
    for (int w = 0; w < 500; ++w) {
      ws.bind(1, "w" + std::to_string(w)).bind(2, stamp(w * 613)).bind(3, account).exec();
      ws.reset();
    }
  tx.commit();
}

std::shared_ptr<vq::StudioDb> filled(const stdfs::path& dir, bool with_index) {
  auto opened = vq::open_studio_db(dir);
  if (!std::holds_alternative<std::shared_ptr<vq::StudioDb>>(opened)) std::abort();
  auto db = std::get<std::shared_ptr<vq::StudioDb>>(opened);
  db->with_lock([&](vq::Connection& c) {
    fill(c, true);
    if (!with_index) c.exec("DROP INDEX idx_render_history_account_latest");
    c.exec("ANALYZE");
  });
  return db;
}

// The tables and indexes the listing read before accounts, as they were, in
// the journal mode the app keeps.
constexpr std::array<const char*, 8> kBeforeAccounts = {
    "CREATE TABLE render_sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at "
    "TEXT NOT NULL)",
    "CREATE TABLE render_history (id TEXT PRIMARY KEY, session_id TEXT, prompt TEXT NOT NULL, style TEXT, image_path "
    "TEXT NOT NULL, created_at TEXT NOT NULL, credits_used INTEGER NOT NULL DEFAULT 0, parent_id TEXT, origin TEXT, "
    "pos_x REAL, pos_y REAL)",
    "CREATE INDEX idx_render_history_created ON render_history (created_at DESC)",
    "CREATE INDEX idx_render_history_session ON render_history (session_id, created_at DESC)",
    "CREATE INDEX idx_render_history_latest ON render_history (COALESCE(session_id, 'legacy'), created_at DESC, id "
    "DESC)",
    "CREATE TABLE workshare_recent_projects (id TEXT NOT NULL, name TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "thumbnail_url TEXT, preview_thumbnail_url TEXT, preview_thumb_key TEXT, account TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (account, id))",
    "CREATE INDEX idx_workshare_recent_projects_account ON workshare_recent_projects (account, updated_at DESC)",
    "PRAGMA journal_mode = WAL",
};

constexpr const char* kBeforeAccountsList = R"(SELECT id, name, mode, thumbnail_url, last_opened_at, snippet
    FROM (
       SELECT 'render:' || latest.id AS id, session.title AS name, 'render' AS mode, NULL AS thumbnail_url,
           latest.created_at AS last_opened_at, NULL AS snippet
       FROM render_sessions AS session
       JOIN render_history AS latest
         ON latest.id = (
           SELECT candidate.id
           FROM render_history AS candidate
           WHERE COALESCE(candidate.session_id, 'legacy') = +session.id
           ORDER BY candidate.created_at DESC, candidate.id DESC
           LIMIT 1
         )
       UNION ALL
       SELECT 'workshare:' || id AS id, name, 'workshare' AS mode, COALESCE(preview_thumbnail_url, thumbnail_url)
           AS thumbnail_url, updated_at AS last_opened_at, NULL AS snippet
       FROM workshare_recent_projects
       WHERE account = ?2
    )
    ORDER BY last_opened_at DESC
    LIMIT ?1)";

std::shared_ptr<vq::StudioDb> filled_before_accounts(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((dir / "studio.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    std::abort();
  auto db = std::make_shared<vq::StudioDb>(raw);
  db->with_lock([&](vq::Connection& c) {
    for (const char* sql : kBeforeAccounts) c.exec(sql);
    fill(c, false);
    c.exec("ANALYZE");
  });
  return db;
}

template <typename List>
double timed(vq::StudioDb& db, List list) {
  auto t0 = std::chrono::steady_clock::now();
  auto rows = db.with_lock(list);
  if (rows != 100) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double list_seconds(vq::StudioDb& db) {
  return timed(db, [](vq::Connection& c) {
    vq::AccountRows account(c, kAccount);
    auto rows = vq::projects::select_recent_projects(account, 100);
    benchmark::DoNotOptimize(rows.data());
    return rows.size();
  });
}

double before_accounts_seconds(vq::StudioDb& db) {
  return timed(db, [](vq::Connection& c) {
    auto st = c.prepare(kBeforeAccountsList);
    st.bind(1, std::int64_t{100}).bind(2, kAccount);
    // Read as the listing reads its rows.
    std::vector<vq::projects::RecentProject> rows;
    while (st.step())
      rows.push_back({st.text(0), st.text(1), st.text(2), st.opt_text(3), st.text(4), st.opt_text(5)});
    benchmark::DoNotOptimize(rows.data());
    return rows.size();
  });
}

void BM_RecentProjectsList(benchmark::State& state) {
  char tmpl[] = "/tmp/velqor-recent-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const stdfs::path work(tmpl);
  {
    auto indexed = filled(work / "indexed", true);
    auto plain = filled(work / "plain", false);
    auto before = filled_before_accounts(work / "before");
    list_seconds(*indexed);  // the plain scan is too slow to warm up twice
    before_accounts_seconds(*before);
    // The fast lists are timed several times an iteration, in turn: two
    // samples of a few milliseconds are too few on a shared machine.
    constexpr int kTurns = 10;
    double with = 0, without = 0, then = 0;
    for (auto _ : state) {
      without += list_seconds(*plain);
      for (int turn = 0; turn < kTurns; ++turn) {
        if (turn % 2 == 0) then += before_accounts_seconds(*before);
        with += list_seconds(*indexed);
        if (turn % 2 != 0) then += before_accounts_seconds(*before);
      }
    }
    const double indexed_s = with / (state.iterations() * kTurns);
    const double before_s = then / (state.iterations() * kTurns);
    const double unindexed_s = without / state.iterations();
    state.counters["indexed_ms"] = indexed_s * 1000;
    state.counters["unindexed_ms"] = unindexed_s * 1000;
    state.counters["unindexed_over_indexed"] = unindexed_s / indexed_s;
    state.counters["before_ms"] = before_s * 1000;
    state.counters["indexed_over_before"] = indexed_s / before_s;
  }
  stdfs::remove_all(work);
}

BENCHMARK(BM_RecentProjectsList)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
