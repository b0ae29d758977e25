#pragma once
// studio.db: one SQLite connection for the process, used only from blocking
// tasks under one mutex.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"
#include "util/error.hpp"

namespace vq {

// A database failure with SQLite's extended result code and message.
class DbError : public Error {
 public:
  DbError(int code, const std::string& message) : Error(message), code_(code) {}
  int code() const { return code_; }            // extended result code
  int primary() const { return code_ & 0xFF; }  // SQLITE_BUSY, SQLITE_CONSTRAINT, ...

 private:
  int code_;
};

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)), kept_(std::move(o.kept_)) {}

  // Parameters are 1-based, as in SQLite.
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind_null(int i);
  template <typename T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind_null(i);
  }

  // Binds a text that reset() binds again (an account's key).
  Stmt& bind_kept(int i, std::string text);

  // Steps once: true while a row is available.
  bool step();
  // Steps to the end; returns the number of rows changed.
  int exec();
  void reset();

  // Column reads (0-based) fail with DbError when the stored type differs.
  bool is_null(int i) const;
  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  std::int64_t int64(int i) const;
  std::optional<std::int64_t> opt_int64(int i) const;
  double real(int i) const;  // REAL, or an INTEGER widened
  std::optional<double> opt_real(int i) const;
  std::string blob(int i) const;
  int column_count() const;

 private:
  [[noreturn]] void fail() const;
  void expect(int i, int type, const char* what) const;
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  std::optional<std::pair<int, std::string>> kept_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* raw() const { return db_; }
  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  std::int64_t changes() const { return sqlite3_changes64(db_); }

 private:
  sqlite3* db_;
};

// The rows of one account: every statement prepared here names the account
// as the parameter :account, bound to its key (it is numbered apart from the
// statement's own ?1, ?2 ...), so a statement that forgets the account fails
// at once instead of reading another account's rows. The
// machine's tables (the drawings' identities, send targets, local
// workspaces) are reached through machine().
class AccountRows {
 public:
  AccountRows(Connection& c, std::string key) : c_(c), key_(std::move(key)) {}
  Stmt prepare(std::string_view sql);
  Connection& machine() { return c_; }
  const std::string& key() const { return key_; }

 private:
  Connection& c_;
  std::string key_;
};

// Rolls back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& c, bool immediate = true);
  explicit Transaction(AccountRows& rows, bool immediate = true) : Transaction(rows.machine(), immediate) {}
  ~Transaction();
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

class StudioDb {
 public:
  explicit StudioDb(sqlite3* db) : db_(db), conn_(db) {}
  ~StudioDb();
  StudioDb(const StudioDb&) = delete;
  StudioDb& operator=(const StudioDb&) = delete;

  // Runs f(Connection&) on the blocking pool under the database mutex.
  // The same rule as run_blocking: a job with by-value captures is a named
  // lambda passed as an lvalue (it is moved from).
  template <typename F>
  auto run(F&& f) -> awaitable<std::invoke_result_t<std::remove_cvref_t<F>&, Connection&>> {
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                  "name the lambda and pass it as an lvalue: GCC 12 destroys closure temporaries inside co_await twice");
    auto job = [this, fn = std::remove_cvref_t<F>(std::move(f))]() mutable { return with_lock(fn); };
    co_return co_await run_blocking(job);
  }
  // For code already on a blocking thread.
  template <typename F>
  auto with_lock(F&& f) -> std::invoke_result_t<F, Connection&> {
    std::lock_guard lock(mutex_);
    return f(conn_);
  }

 private:
  sqlite3* db_;
  Connection conn_;
  std::mutex mutex_;
};

// Opens `studio.db` in the studio data folder (or `dir` when given), creating
// the folder and bringing the schema up to date. Returns the error text on failure.
std::variant<std::shared_ptr<StudioDb>, std::string> open_studio_db(
    std::optional<std::filesystem::path> dir = std::nullopt);

}  // namespace vq
