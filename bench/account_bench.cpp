// What keeping everything per account costs.
//
// BM_AdoptEarlierData: the first account after an upgrade adopts 10,000 rows
// of no account (2,000 render sessions, 5,000 history nodes, 1,000 prompt
// templates, 1,000 recent projects and 1,000 agent sessions) beside 1,000
// prompt pages of no account, the machine's, which stay, and 5,500 rows of
// another account, through the studio's own adoption steps. `adopt_ms` is the time of one adoption (the target is under
// 1,000 ms); `adopt_over_read` is it over one read of the same rows in the
// same process (every column of the rows of no account).
//
// BM_StartWithAndWithoutDataToAdopt: the start as far as adoption goes (the
// database opened, the first account's arrival) with the same 10,000 rows
// to adopt, and the start after it, when the adoption is recorded.
// `with_over_without` is the first over the second; `unrecorded_ms` is the
// start after it with no record, whose steps run and find nothing (as
// every start did before an adoption was recorded).
//
// BM_CommandThroughTheAccountHandle: the recent list (100 entries of 2,000
// sessions) called through the dispatcher as an account's command, which
// takes the account when it begins and answers only while it is current,
// beside the same body registered as no one's that takes the account itself
// and checks it by hand, as the commands did before; called in turn.
// `handle_over_by_hand` is the first over the second (the target is about 1).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "app/adoption.hpp"
#include "app/db.hpp"
#include "app/dispatcher.hpp"
#include "rendering/recent_projects.hpp"
#include "runtime/runtime.hpp"
#include "studio/setup.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210fedcba9876543210";

// A temporary data folder for one benchmark, the studio's own while it runs.
struct DataFolder {
  stdfs::path root;
  DataFolder() {
    char tmpl[] = "/tmp/velqor-account-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    ::setenv("APPDATA", root.c_str(), 1);
  }
  ~DataFolder() { stdfs::remove_all(root); }
};

std::shared_ptr<vq::StudioDb> opened() {
  auto db = vq::open_studio_db();
  if (!std::holds_alternative<std::shared_ptr<vq::StudioDb>>(db)) std::abort();
  return std::get<std::shared_ptr<vq::StudioDb>>(db);
}

std::string stamp(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d.000Z", 1 + n / 2419200 % 12, 1 + n / 86400 % 28,
                n / 3600 % 24, n / 60 % 60, n % 60);
  return buf;
}

// Rows of `account` ('' for no account): 10,000 at 100 percent.
void fill(vq::Connection& c, const std::string& account, int scale_percent) {
  auto n = [scale_percent](int full) { return full * scale_percent / 100; };
  vq::Transaction tx(c);
  const std::string tag = account.empty() ? "old" : account.substr(0, 4);
  auto session = c.prepare(
      "INSERT INTO render_sessions (id, title, created_at, updated_at, account) VALUES (?1, ?1, ?2, ?2, ?3)");
  auto item = c.prepare(
      "INSERT INTO render_history (id, session_id, prompt, image_path, created_at, account) VALUES (?1, ?2, 'p', "
      "'i', ?3, ?4)");
  for (int s = 0; s < n(2000); ++s) {
    const std::string sid = tag + "-s" + std::to_string(s);
    session.bind(1, sid).bind(2, stamp(s * 97)).bind(3, account).exec();
    session.reset();
    for (int i = 0; i < 2 + s % 2; ++i) {
      item.bind(1, sid + "-" + std::to_string(i)).bind(2, sid).bind(3, stamp(i * 7919 + s * 31)).bind(4, account).exec();
      item.reset();
    }
  }
  auto tmpl = c.prepare(
      "INSERT INTO prompt_templates (id, name, prompt, created_at, updated_at, account) VALUES (?1, ?1, 'p', ?2, ?2, "
      "?3)");
  auto recent = c.prepare(
      "INSERT INTO workshare_recent_projects (id, name, updated_at, thumbnail_url, account) VALUES (?1, ?1, ?2, "
      "'https://x/t.png', ?3)");
  auto page = c.prepare("INSERT INTO community_prompts_cache (cache_key, payload, fetched_at, account) VALUES (?1, "
                        "'{}', ?2, ?3)");
  auto doc = c.prepare(
      "INSERT OR IGNORE INTO software_documents (id, platform, identity_kind, identity_hash, display_name, "
      "created_at, updated_at, last_opened_at) VALUES (?1, 'autocad', 'path', ?2, 'd', 't', 't', 't')");
  auto named = c.prepare(
      "INSERT INTO software_sessions (id, document_id, kind, name, schema_version, payload_json, revision, "
      "created_at, updated_at, last_opened_at, account) VALUES (?1, ?2, 'named', ?1, 1, '{}', 1, ?3, ?3, ?3, ?4)");
  for (int k = 0; k < n(1000); ++k) {
    const std::string id = tag + "-" + std::to_string(k);
    tmpl.bind(1, id).bind(2, stamp(k)).bind(3, account).exec();
    tmpl.reset();
    recent.bind(1, id).bind(2, stamp(k * 3)).bind(3, account).exec();
    recent.reset();
    page.bind(1, id).bind(2, stamp(k)).bind(3, account).exec();
    page.reset();
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064d", k % 100);
    const std::string document = std::string("autocad-path-") + hash;
    doc.bind(1, document).bind(2, hash).exec();
    doc.reset();
    named.bind(1, id).bind(2, document).bind(3, stamp(k)).bind(4, account).exec();
    named.reset();
  }
  tx.commit();
}

// The data of both benchmarks below: 10,000 rows of no account to adopt
// beside 5,000 of another account that must stay.
void fill_to_adopt(vq::Connection& c) {
  fill(c, "", 100);
  fill(c, kOther, 50);
  c.exec("ANALYZE");
}

// The tables whose rows of no account an account adopts.
constexpr const char* kTables[] = {"render_sessions", "render_history", "prompt_templates",
                                   "workshare_recent_projects", "software_sessions"};

std::size_t read_unowned(vq::StudioDb& db) {
  return db.with_lock([](vq::Connection& c) {
    std::size_t cells = 0;
    for (const char* table : kTables) {
      auto st = c.prepare(std::string("SELECT * FROM ") + table + " WHERE account = ''");
      while (st.step()) cells += static_cast<std::size_t>(st.column_count());
    }
    return cells;
  });
}

// The adopted rows of no account again, and no adoption recorded.
void give_back(vq::StudioDb& db) {
  db.with_lock([](vq::Connection& c) {
    for (const char* table : kTables)
      c.exec(std::string("UPDATE ") + table + " SET account = '' WHERE account = '" + kAccount + "'");
    c.exec("DELETE FROM earlier_version_adoption");
  });
}

void BM_AdoptEarlierData(benchmark::State& state) {
  DataFolder folder;
  auto db = opened();
  db->with_lock(fill_to_adopt);
  vq::Runtime rt(2);
  double adopt = 0, read = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(read_unowned(*db));
    read += std::chrono::duration<double>(Clock::now() - t0).count();
    auto adoption = std::make_shared<vq::AccountAdoption>(rt.executor(), db, vq::studio_adoption_steps());
    const vq::AccountHandle account(vq::Account{1, kAccount}, nullptr);
    t0 = Clock::now();
    boost::asio::co_spawn(rt.executor(), adoption->arrive(account), boost::asio::use_future).get();
    adopt += std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    const auto machines_pages = db->with_lock([](vq::Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM community_prompts_cache WHERE account = ''");
      st.step();
      return st.int64(0);
    });
    if (read_unowned(*db) != 0 || machines_pages != 1000) {
      state.ResumeTiming();
      state.SkipWithError("rows were left of no account, or the machine's prompt pages were adopted");
      break;
    }
    give_back(*db);
    state.ResumeTiming();
  }
  state.counters["adopt_ms"] = adopt / state.iterations() * 1000;
  state.counters["read_ms"] = read / state.iterations() * 1000;
  state.counters["adopt_over_read"] = adopt / read;
  db.reset();
  rt.stop();
}

BENCHMARK(BM_AdoptEarlierData)->Iterations(5)->Unit(benchmark::kMillisecond);

// One start as far as adoption goes: the database opened and the first
// account's arrival, beside the rows of the benchmark above.
double timed_start(vq::Runtime& rt) {
  const auto t0 = Clock::now();
  auto db = opened();
  auto adoption = std::make_shared<vq::AccountAdoption>(rt.executor(), db, vq::studio_adoption_steps());
  const vq::AccountHandle account(vq::Account{1, kAccount}, nullptr);
  boost::asio::co_spawn(rt.executor(), adoption->arrive(account), boost::asio::use_future).get();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_StartWithAndWithoutDataToAdopt(benchmark::State& state) {
  DataFolder folder;
  {
    auto db = opened();
    db->with_lock(fill_to_adopt);
  }
  vq::Runtime rt(2);
  double with = 0, without = 0, unrecorded = 0;
  for (auto _ : state) {
    // The first start after the upgrade, then the next one.
    with += timed_start(rt);
    without += timed_start(rt);
    // The next one again without the record: the steps find nothing.
    state.PauseTiming();
    opened()->with_lock([](vq::Connection& c) { c.exec("DELETE FROM earlier_version_adoption"); });
    state.ResumeTiming();
    unrecorded += timed_start(rt);
    state.PauseTiming();
    give_back(*opened());
    state.ResumeTiming();
  }
  state.counters["with_ms"] = with / state.iterations() * 1000;
  state.counters["without_ms"] = without / state.iterations() * 1000;
  state.counters["unrecorded_ms"] = unrecorded / state.iterations() * 1000;
  state.counters["with_over_without"] = with / without;
  state.counters["without_over_unrecorded"] = without / unrecorded;
  rt.stop();
}

BENCHMARK(BM_StartWithAndWithoutDataToAdopt)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CommandThroughTheAccountHandle(benchmark::State& state) {
  DataFolder folder;
  auto db = opened();
  db->with_lock([](vq::Connection& c) {
    fill(c, kAccount, 100);
    fill(c, kOther, 50);
    c.exec("ANALYZE");
  });
  vq::Runtime rt(2);
  auto app = std::make_shared<vq::App>(rt.executor());
  app->manage(db);
  // A sign-in service stand-in: the account never changes here.
  struct Fixed : vq::Accounts {
    vq::Account account() const override { return {1, kAccount}; }
    bool is_current(const vq::Account& a) const override { return a.generation == 1; }
    vq::awaitable<std::string> access_token_of(const vq::Account&) override { co_return "token"; }
    void on_new_generation(std::function<void(std::uint64_t)>) override {}
    void on_known_account(std::function<void(const vq::Account&)>) override {}
  };
  app->manage(std::shared_ptr<vq::Accounts>(std::make_shared<Fixed>()));
  auto list = [](vq::StudioDb& db, const vq::AccountHandle& account) {
    return vq::projects::build_recent_projects_query(db, account, 100).size();
  };
  vq::CommandTable t;
  t.async("through_the_handle", [&](vq::Call& c) -> vq::awaitable<vq::json::value> {
    auto job = [&] { return list(*db, c.account()); };
    co_return vq::json::value(co_await vq::run_blocking(job));
  });
  t.async("by_hand", vq::Owner::neither, [&](vq::Call& c) -> vq::awaitable<vq::json::value> {
    const auto account = vq::AccountHandle::taken_in(c.app());
    auto job = [&] { return list(*db, account); };
    auto n = co_await vq::run_blocking(job);
    account.require_current();
    co_return vq::json::value(n);
  });
  auto timed = [&](const char* command) {
    auto t0 = Clock::now();
    auto o = vq::invoke_blocking(t, app, command);
    if (!o.ok || o.value.as_uint64() != 100) std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  timed("through_the_handle");
  timed("by_hand");
  constexpr int kTurns = 20;
  double handle = 0, by_hand = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      if (turn % 2 == 0) by_hand += timed("by_hand");
      handle += timed("through_the_handle");
      if (turn % 2 != 0) by_hand += timed("by_hand");
    }
  }
  const double n = static_cast<double>(state.iterations()) * kTurns;
  state.counters["handle_ms"] = handle / n * 1000;
  state.counters["by_hand_ms"] = by_hand / n * 1000;
  state.counters["handle_over_by_hand"] = handle / by_hand;
  app.reset();
  db.reset();
  rt.stop();
}

BENCHMARK(BM_CommandThroughTheAccountHandle)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
