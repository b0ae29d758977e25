/*
 * Hands the data kept under no account to the first known account that arrives, and reports it
 * once. An arrival takes its turn, then adopt() runs off the coroutine: the row steps and the
 * record commit together, the file steps follow, and files_moved closes the adoption. That one
 * database row carries the state between starts, and done_ spares later arrivals the lookup.
 * notice() reads the same row, and says nothing before the files are moved.
 */
#include "app/adoption.hpp"

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace vq {

AccountAdoption::AccountAdoption(asio::any_io_executor ex, std::shared_ptr<StudioDb> db, std::vector<Step> steps)
    : db_(std::move(db)), steps_(std::move(steps)), turn_(std::move(ex)) {}

// A table name cannot be a bound parameter, so it is pasted into the text: "render_sessions" gives
// "UPDATE OR IGNORE render_sessions SET account = :account WHERE account = ''".
std::function<std::size_t(AccountRows&)> AccountAdoption::table_rows(std::string table) {
  // OR IGNORE: a row whose key the account already has stays of no account.
  return [sql = "UPDATE OR IGNORE " + table + " SET account = :account WHERE account = ''"](AccountRows& rows) {
    return static_cast<std::size_t>(rows.prepare(sql).exec());
  };
}

std::optional<AccountAdoption::Adopted> AccountAdoption::adopt(const AccountHandle& account) {
  // The rows and the record in one transaction: an adoption is recorded
  // exactly when its rows moved. The files follow; the record says they are
  // still owed until they are moved.
  std::optional<std::string> owed;
  db_->with_lock([&](Connection& c) {
    Transaction tx(c);
    {
      auto record = c.prepare("SELECT adopted_by, files_moved FROM earlier_version_adoption WHERE id = 1");
      if (record.step()) {
        // A record with files_moved = 0 leaves its account in owed; with 1, owed stays empty and
        // adopt() returns nothing. Either way tx rolls back, having written nothing.
        if (record.int64(1) == 0) owed = record.text(0);
        return;
      }
    }
    AccountRows rows(c, account.key());
    std::size_t counted = 0;
    for (const auto& step : steps_) {
      if (!step.rows) continue;
      const auto n = step.rows(rows);
      if (step.counted) counted += n;
    }
    c.prepare("INSERT INTO earlier_version_adoption (id, adopted_by, works, adopted_at) VALUES (1, ?1, ?2, ?3)")
        .bind(1, account.key())
        .bind(2, static_cast<std::int64_t>(counted))
        .bind(3, time::now_utc_text())
        .exec();
    tx.commit();
    owed = account.key();
  });
  if (!owed) return std::nullopt;
  // The files of an adoption an earlier start began are its account's,
  // whoever arrives now.
  const AccountHandle owner = *owed == account.key() ? account : AccountHandle(Account{0, *owed}, nullptr);
  std::size_t counted = 0;
  for (const auto& step : steps_) {
    if (!step.files) continue;
    // files_moved is set only after the whole loop, so an interruption repeats every file step at
    // a later start: each must cope with files already moved.
    const auto n = step.files(owner);
    if (step.counted) counted += n;
  }
  // The total is read back because the row steps may have counted in an earlier start: 5 works
  // recorded and 4 files now give 9.
  const auto works = db_->with_lock([&](Connection& c) {
    c.prepare("UPDATE earlier_version_adoption SET works = works + ?1, files_moved = 1 WHERE id = 1")
        .bind(1, static_cast<std::int64_t>(counted))
        .exec();
    auto record = c.prepare("SELECT works FROM earlier_version_adoption WHERE id = 1");
    return record.step() ? record.int64(0) : 0;
  });
  return Adopted{*owed, static_cast<std::size_t>(works)};
}

awaitable<void> AccountAdoption::arrive(const AccountHandle& account) {
  if (done_.load() || !account.known()) co_return;
  auto permit = co_await turn_.lock();
  // Another arrival may have finished while this one waited for its turn.
  if (done_.load()) co_return;
  std::optional<Adopted> adopted;
  bool ran = false;
  std::string failure;
  auto job = [this, &account] { return adopt(account); };
  try {
    adopted = co_await run_blocking(job);
    ran = true;
  } catch (...) {
    failure = current_exception_text();
  }
  // An empty adopted also means nothing was owed, so ran marks failure; done_ then stays false for
  // the next arrival.
  if (!ran) {
    log::f("[storage] adopting the data of an earlier version failed: {}", failure);
    co_return;
  }
  done_.store(true);
  if (!adopted || adopted->works == 0) co_return;
  log::f("[storage] {} works of an earlier version are now an account's", adopted->works);
  // Another account's notice waits for that account's own sign-in state.
  if (adopted->by != account.key()) co_return;
  std::vector<std::function<void(const Account&)>> watchers;
  {
    std::lock_guard l(m_);
    // Calling copies outside m_ lets a watcher register another without deadlock.
    watchers = watchers_;
  }
  for (auto& w : watchers) w(account.account());
}

awaitable<std::optional<std::string>> AccountAdoption::notice(const Account& account, bool take) {
  if (!account.known()) co_return std::nullopt;
  auto job = [key = account.key, take](Connection& c) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> works;
    {
      auto record = c.prepare(
          "SELECT works FROM earlier_version_adoption WHERE id = 1 AND adopted_by = ?1 AND files_moved = 1 AND told "
          "= 0 AND works > 0");
      record.bind(1, key);
      if (record.step()) works = record.int64(0);
    }
    if (works && take) c.exec("UPDATE earlier_version_adoption SET told = 1 WHERE id = 1");
    return works;
  };
  std::optional<std::int64_t> works;
  try {
    // If marking it told throws, works stays empty and the notice remains due.
    works = co_await db_->run(job);
  } catch (...) {
    log::f("[storage] the notice of an adoption could not be read: {}", current_exception_text());
  }
  if (!works) co_return std::nullopt;
  co_return fmt::format(fmt::runtime(kAdoptedNoticeFormat), *works);
}

void AccountAdoption::on_adopted(std::function<void(const Account&)> fn) {
  std::lock_guard l(m_);
  watchers_.push_back(std::move(fn));
}

}  // namespace vq
