// The recent-projects listing (100 entries over 2,000 render sessions of 50
// items each plus the 500 workshare rows of the account signed in, beside 500
// sessions and 500 workshare rows of another account) on a database with the
// newest-item index against an identical database without it, timed in the
// same iteration in alternating order. `unindexed_over_indexed` is the second
// time over the first (the target is at least 10).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

std::shared_ptr<vq::StudioDb> filled(const stdfs::path& dir, bool with_index) {
  auto opened = vq::open_studio_db(dir);
  if (!std::holds_alternative<std::shared_ptr<vq::StudioDb>>(opened)) std::abort();
  auto db = std::get<std::shared_ptr<vq::StudioDb>>(opened);
  db->with_lock([&](vq::Connection& c) {
    vq::Transaction tx(c);
    auto session = c.prepare(
        "INSERT INTO render_sessions (id, title, created_at, updated_at, account) VALUES (?1, ?1, ?2, ?2, ?3)");
    auto item = c.prepare(
        "INSERT INTO render_history (id, session_id, prompt, image_path, created_at, account) VALUES (?1, ?2, 'p', "
        "'i', ?3, ?4)");
    for (int s = 0; s < 2500; ++s) {
      // The other account's sessions share the signed-in account's ids.
      const char* account = s < 2000 ? kAccount : kOtherAccount;
      const std::string sid = "s" + std::to_string(s % 2000);
      session.bind(1, sid).bind(2, stamp(s * 97)).bind(3, account).exec();
      session.reset();
      for (int i = 0; i < 50; ++i) {
        // Sessions interleave in time, so no session's items sit together.
        item.bind(1, std::to_string(s) + "-" + std::to_string(i))
            .bind(2, sid)
            .bind(3, stamp(i * 7919 + s * 31))
            .bind(4, account)
            .exec();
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
    if (!with_index) c.exec("DROP INDEX idx_render_history_account_latest");
    tx.commit();
    c.exec("ANALYZE");
  });
  return db;
}

double list_seconds(vq::StudioDb& db) {
  auto t0 = std::chrono::steady_clock::now();
  auto rows = db.with_lock([](vq::Connection& c) { return vq::projects::select_recent_projects(c, kAccount, 100); });
  if (rows.size() != 100) std::abort();
  benchmark::DoNotOptimize(rows.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    list_seconds(*indexed);  // the plain scan is too slow to warm up twice
    double with = 0, without = 0;
    bool indexed_first = true;
    for (auto _ : state) {
      if (indexed_first) {
        with += list_seconds(*indexed);
        without += list_seconds(*plain);
      } else {
        without += list_seconds(*plain);
        with += list_seconds(*indexed);
      }
      indexed_first = !indexed_first;
    }
    state.counters["indexed_ms"] = with * 1000 / state.iterations();
    state.counters["unindexed_ms"] = without * 1000 / state.iterations();
    state.counters["unindexed_over_indexed"] = without / with;
  }
  stdfs::remove_all(work);
}

BENCHMARK(BM_RecentProjectsList)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
