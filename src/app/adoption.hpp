#pragma once
// What an earlier version kept before the studio kept data per account (rows
// of no account, files named without one) becomes the account's that comes
// first after the upgrade: the account kept as signed in on this machine,
// once its user is known, or else the first that signs in. It happens once
// on a machine, recorded in the database, before that account's first
// command reads anything (the dispatcher waits for it); whatever is of no
// account after that (a work whose key the account already had, or one
// written without an account later) stays where it is and no account reads
// it. The account is told how many of its works it got, once, when its page
// is given its sign-in state, at whichever start that is.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account.hpp"
#include "app/db.hpp"
#include "app/dispatcher.hpp"
#include "runtime/async.hpp"

namespace vq {

inline constexpr std::string_view kAdoptedNoticeFormat = "이전 버전의 작업 {}개를 이 계정으로 옮겼습니다.";

class AccountAdoption : public AccountArrival {
 public:
  using offers = AccountArrival;

  // One kind of thing an earlier version kept. `rows` runs inside the
  // adoption's one transaction, under the database lock; `files` after it
  // committed, off the lock. Each returns how many it made the account's;
  // `counted` says whether they are the user's works the notice counts (a
  // session, a template, a capture) or what comes with them (the nodes of a
  // session, a project's pictures, cached pages).
  struct Step {
    std::string what;
    std::function<std::size_t(AccountRows&)> rows;
    std::function<std::size_t(const AccountHandle&)> files;
    bool counted = true;
  };

  AccountAdoption(asio::any_io_executor ex, std::shared_ptr<StudioDb> db, std::vector<Step> steps);

  // Adopts for `account` unless an adoption is recorded (this start or an
  // earlier one, for it or another): every later caller waits until the
  // first has ended. The files an interrupted adoption still owes its
  // account are moved to that account's names, whoever arrives. A failure
  // is logged and tried again at the next arrival; it never fails the caller.
  awaitable<void> arrive(const AccountHandle& account) override;

  // The notice for `account` while its page has not been told: nothing when
  // it got nothing or another account adopted. With `take` it is told, and
  // given no more at this start or a later one. Never fails.
  awaitable<std::optional<std::string>> notice(const Account& account, bool take);
  // Called after an adoption that gave the arriving account something, with it.
  void on_adopted(std::function<void(const Account&)> fn);

  // The row step of an account table: its rows of no account become the
  // account's; one the account already has under the same key stays its own
  // and the old one is left.
  static std::function<std::size_t(AccountRows&)> table_rows(std::string table);

 private:
  // The account an arrival completed an adoption for, and its works.
  struct Adopted {
    std::string by;
    std::size_t works = 0;
  };
  std::optional<Adopted> adopt(const AccountHandle& account);

  std::shared_ptr<StudioDb> db_;
  std::vector<Step> steps_;
  AsyncMutex turn_;
  std::atomic<bool> done_{false};
  std::mutex m_;
  std::vector<std::function<void(const Account&)>> watchers_;
};

}  // namespace vq
