#pragma once
// The account a command works for: who the core's tables, files, caches and
// streams answer to. The dispatcher takes it once, when a command begins, and
// hands the command an AccountHandle; every store of the account is opened
// through that handle (its rows through AccountRows, its files under its
// key), and the answer goes to the page only while the same session holds (a
// sign-in, a sign-out or a refused session starts a new generation).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/db.hpp"
#include "runtime/async.hpp"
#include "util/crypto.hpp"

namespace vq {

class App;

inline constexpr std::string_view kLoginRequiredText = "로그인이 필요합니다";
inline constexpr std::string_view kAccountChangedText = "인증 계정이 변경되어 이전 작업을 취소했습니다.";

struct Account {
  std::uint64_t generation = 0;  // the session generation it was taken in
  // The account's name in rows and file names; empty while no user is known
  // (signed out, or a restored session whose user has not answered yet).
  std::string key;
  bool known() const { return !key.empty(); }
};

// 32 hex digits for one user of one back end: stable across sign-ins, and
// neither the user's id nor the address can be read back from it.
inline std::string account_key(std::string_view base_url, std::string_view user_id) {
  if (user_id.empty()) return {};
  std::string named = "velqor account|";
  named.append(base_url).append("|").append(user_id);
  return crypto::sha256_hex(named).substr(0, 32);
}

// Who is signed in, as the core asks it (the sign-in service). The app finds
// it as a managed state of this type.
class Accounts {
 public:
  virtual ~Accounts() = default;
  // The account signed in now, without waiting for the session.
  virtual Account account() const = 0;
  // Whether `a` is still the session now: no sign-in, sign-out or refusal since.
  virtual bool is_current(const Account& a) const = 0;
  // A valid access token of `a`: kAccountChangedText when another session
  // began since (before or after the token was taken), else the service's text.
  virtual awaitable<std::string> access_token_of(const Account& a) = 0;
  // Called at every new generation, on the thread that started it, with the
  // session held: keep it short.
  virtual void on_new_generation(std::function<void(std::uint64_t)> fn) = 0;
  // Called whenever an account with a key is put in place (a sign-in, a
  // restored session's user), the same way.
  virtual void on_known_account(std::function<void(const Account&)> fn) = 0;
};

// One command's (or one stream's) account, taken once when it began.
class AccountHandle {
 public:
  // Nobody, and always current: an app without a sign-in service.
  AccountHandle() = default;
  AccountHandle(Account account, std::shared_ptr<Accounts> source)
      : account_(std::move(account)), source_(std::move(source)) {}
  // The account signed in now in `app`'s sign-in service, if it has one.
  static AccountHandle taken_in(const App& app);

  const Account& account() const { return account_; }
  bool known() const { return account_.known(); }
  // The key its rows and files are kept under; kLoginRequiredText while
  // nobody is known, so nothing is kept or read for no one.
  const std::string& key() const;
  void require_known() const { key(); }
  // Still the session now.
  bool current() const { return !source_ || source_->is_current(account_); }
  // Throws kAccountChangedText unless still the session now.
  void require_current() const;
  // A valid access token of this account alone.
  awaitable<std::string> access_token() const;
  // `name` of this account among the files of a shared folder:
  // "<key><separator><name>".
  std::string file_name(std::string_view name, char separator = '.') const;
  // Whether `file` (a name in a shared folder) is one of this account's.
  bool owns_file(std::string_view file, char separator = '.') const;
  // `fn` is called at every new generation of the sign-in service, for the
  // life of the process (subscribe once): what lives past its command, a
  // stream, ends with its account this way.
  void on_new_generation(std::function<void(std::uint64_t)> fn) const;

  // Runs job(AccountRows&) on the database: the account's rows, under its
  // key (kLoginRequiredText while nobody is known). A job with by-value
  // captures is a named lambda, passed as an lvalue (see StudioDb::run).
  template <typename F>
  auto rows(StudioDb& db, F&& job) const -> awaitable<std::invoke_result_t<std::remove_cvref_t<F>&, AccountRows&>> {
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                  "name the lambda and pass it as an lvalue: GCC 12 destroys closure temporaries inside co_await twice");
    auto scoped = [owner = key(), &job](Connection& c) {
      AccountRows rows(c, owner);
      return job(rows);
    };
    co_return co_await db.run(scoped);
  }
  // The same, and with nobody known the machine's rows (kept under no
  // account) of a table whose rows may be either: what anyone may read
  // signed out, such as public pages kept for use without network.
  template <typename F>
  auto rows_or_machines(StudioDb& db, F&& job) const
      -> awaitable<std::invoke_result_t<std::remove_cvref_t<F>&, AccountRows&>> {
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                  "name the lambda and pass it as an lvalue: GCC 12 destroys closure temporaries inside co_await twice");
    auto scoped = [owner = account_.key, &job](Connection& c) {
      AccountRows rows(c, owner);
      return job(rows);
    };
    co_return co_await db.run(scoped);
  }

 private:
  Account account_;
  std::shared_ptr<Accounts> source_;
};

}  // namespace vq
