#include "app/adoption.hpp"

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/log.hpp"

namespace vq {

AccountAdoption::AccountAdoption(asio::any_io_executor ex, std::shared_ptr<StudioDb> db, std::vector<Step> steps)
    : db_(std::move(db)), steps_(std::move(steps)), turn_(std::move(ex)) {}

std::function<std::size_t(AccountRows&)> AccountAdoption::table_rows(std::string table) {
  // OR IGNORE: a row whose key the account already has stays of no account.
  return [sql = "UPDATE OR IGNORE " + table + " SET account = :account WHERE account = ''"](AccountRows& rows) {
    return static_cast<std::size_t>(rows.prepare(sql).exec());
  };
}

std::size_t AccountAdoption::adopt(const AccountHandle& account) {
  std::size_t counted = 0;
  db_->with_lock([&](Connection& c) {
    AccountRows rows(c, account.key());
    Transaction tx(rows);
    for (const auto& step : steps_) {
      if (!step.rows) continue;
      const auto n = step.rows(rows);
      if (step.counted) counted += n;
    }
    tx.commit();
  });
  for (const auto& step : steps_) {
    if (!step.files) continue;
    const auto n = step.files(account);
    if (step.counted) counted += n;
  }
  return counted;
}

awaitable<void> AccountAdoption::arrive(const AccountHandle& account) {
  if (done_.load() || !account.known()) co_return;
  auto permit = co_await turn_.lock();
  if (done_.load()) co_return;
  std::optional<std::size_t> adopted;
  std::string failure;
  auto job = [this, &account] { return adopt(account); };
  try {
    adopted = co_await run_blocking(job);
  } catch (...) {
    failure = current_exception_text();
  }
  if (!adopted) {
    log::f("[storage] adopting the data of an earlier version failed: {}", failure);
    co_return;
  }
  done_.store(true);
  if (*adopted == 0) co_return;
  log::f("[storage] {} works of an earlier version are now the signed-in account's", *adopted);
  std::vector<std::function<void(const Account&)>> watchers;
  {
    std::lock_guard l(m_);
    notice_key_ = account.account().key;
    notice_count_ = *adopted;
    watchers = watchers_;
  }
  for (auto& w : watchers) w(account.account());
}

std::optional<std::string> AccountAdoption::notice_for(const Account& account) const {
  std::lock_guard l(m_);
  if (told_ || notice_count_ == 0 || !account.known() || account.key != notice_key_) return std::nullopt;
  return fmt::format(fmt::runtime(kAdoptedNoticeFormat), notice_count_);
}

std::optional<std::string> AccountAdoption::take_notice(const Account& account) {
  auto notice = notice_for(account);
  std::lock_guard l(m_);
  if (notice) told_ = true;
  return notice;
}

void AccountAdoption::on_adopted(std::function<void(const Account&)> fn) {
  std::lock_guard l(m_);
  watchers_.push_back(std::move(fn));
}

}  // namespace vq
