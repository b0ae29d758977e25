#pragma once
// The IPC command table: command name -> {synchronous or asynchronous, body}.
// Bodies read their managed states and JSON arguments through Call, in their
// own order; the first that fails answers the call and the body stops there.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/account.hpp"
#include "app/app.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vq {

class CancelSignal;

// A streamed-answer channel passed by the user interface (e.g. `onEvent`).
class ChannelRef {
 public:
  ChannelRef(AppPtr app, std::uint64_t id) : app_(std::move(app)), id_(id) {}
  void send(json::value message) const { app_->send_channel(id_, std::move(message)); }
  std::uint64_t id() const { return id_; }

 private:
  AppPtr app_;
  std::uint64_t id_;
};

// What a path or file name argument holding a control character gets, before
// any check of the command's own.
inline constexpr std::string_view kControlInPathText = "control character in a path or file name";

// Whose a command's work is, declared when it is registered. An account's
// command works for the account taken when it began (Call::account()) and
// its answer, whatever it is, reaches the page only while that account is
// still the session: after a sign-out or a switch it answers
// kAccountChangedText. The machine's commands (the CAD programs, local
// workspaces, settings, what is installed here) and those of neither (the
// sign-in itself, opening a page) have no account and answer as they end.
enum class Owner { account, machine, neither };

class Call {
 public:
  Call(AppPtr app, std::string name, json::object args, Owner owner = Owner::neither,
       AccountHandle account = {})
      : app_(std::move(app)), name_(std::move(name)), args_(std::move(args)), owner_(owner),
        account_(std::move(account)) {}

  App& app() const { return *app_; }
  Owner owner() const { return owner_; }
  // The account the command took when it began; a command that is not an
  // account's has none to ask for.
  const AccountHandle& account() const;
  const AppPtr& app_ptr() const { return app_; }
  const std::string& name() const { return name_; }
  const json::object& args() const { return args_; }

  // A managed state; `key` is the argument's name (`db`, `cad`, ...).
  template <typename T>
  std::shared_ptr<T> state(std::string_view key) const {
    auto s = app_->try_state<T>();
    if (!s) throw Error(missing_state_text(key));
    return s;
  }

  // JSON arguments by camelCase key; null counts as absent.
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  std::optional<std::int64_t> opt_int64(std::string_view key) const;
  std::uint64_t uint64(std::string_view key) const;
  std::optional<std::uint64_t> opt_uint64(std::string_view key) const;
  // An unsigned 32-bit integer: a negative, fractional or larger value is refused.
  std::optional<std::uint32_t> opt_uint32(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  json::object object(std::string_view key) const;
  std::optional<json::object> opt_object(std::string_view key) const;
  json::array array(std::string_view key) const;
  std::optional<json::array> opt_array(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  // A list of texts, each one of `allowed` (the first other is refused,
  // naming it and the allowed ones).
  std::optional<std::vector<std::string>> opt_names(std::string_view key,
                                                    std::span<const std::string_view> allowed) const;
  // Any JSON value (required: present and not null).
  json::value any(std::string_view key) const;
  std::optional<json::value> opt_any(std::string_view key) const;
  // Any JSON value, null included, so the body's own check sees a null; only
  // a missing key is refused.
  json::value any_or_null(std::string_view key) const;
  // A channel id the shell placed under `key`.
  ChannelRef channel(std::string_view key) const;

  std::string missing_state_text(std::string_view key) const;
  std::string missing_key_text(std::string_view key) const;
  std::string invalid_type_text(std::string_view key, const json::value& got, std::string_view expected) const;

 private:
  const json::value* present(std::string_view key) const;
  const json::value& required(std::string_view key) const;

  AppPtr app_;
  std::string name_;
  json::object args_;
  Owner owner_;
  AccountHandle account_;
};

// Raw bytes of a binary answer, shared so that handing an answer on never
// copies them; what the bytes hold on to (a turn, a buffer) goes with them.
using Bytes = std::shared_ptr<const std::string>;

// The answer of one call: a JSON value, raw bytes, a text or an error text.
// Raw bytes (a binary answer) reach the page as bytes, never as JSON. A text
// is a JSON string held as its UTF-8 bytes, so that a large one is held once
// (a JSON value would be a copy of them).
struct Outcome {
  bool ok = true;
  json::value value;
  std::string error;
  Bytes bytes;        // a binary answer, or a text answer's text
  bool text = false;  // `bytes` is a text
  bool is_binary() const { return ok && bytes != nullptr && !text; }
  bool is_text() const { return ok && bytes != nullptr && text; }
  // The answer as a JSON value (a text as its string, copied): for callers
  // in this process.
  json::value as_json() const { return is_text() ? json::value(json::string(std::string_view(*bytes))) : value; }
  static Outcome success(json::value v) { return {true, std::move(v), {}, nullptr, false}; }
  static Outcome binary(Bytes b) { return {true, nullptr, {}, std::move(b), false}; }
  static Outcome of_text(Bytes t) { return {true, nullptr, {}, std::move(t), true}; }
  static Outcome failure(std::string e) { return {false, nullptr, std::move(e), nullptr, false}; }
};

using Responder = std::function<void(Outcome)>;

inline constexpr std::string_view kCallCancelledText = "cancelled by its caller";
using SyncBody = std::function<json::value(Call&)>;
using AsyncBody = std::function<awaitable<json::value>(Call&)>;
// An asynchronous body whose answer is raw bytes (or a text's UTF-8 bytes).
using AsyncBytesBody = std::function<awaitable<Bytes>(Call&)>;

// What is done for an account before its commands read anything (what
// earlier versions kept for no account becomes its own); a managed state.
class AccountArrival {
 public:
  virtual ~AccountArrival() = default;
  virtual awaitable<void> arrive(const AccountHandle& account) = 0;
};

class CommandTable {
 public:
  // Registered without an owner, a command is the account's.
  void sync(std::string name, SyncBody body) { sync(std::move(name), Owner::account, std::move(body)); }
  void async(std::string name, AsyncBody body) { async(std::move(name), Owner::account, std::move(body)); }
  void async_bytes(std::string name, AsyncBytesBody body) {
    async_bytes(std::move(name), Owner::account, std::move(body));
  }
  // A body whose answer is one JSON string, given as its UTF-8 text.
  void async_text(std::string name, AsyncBytesBody body) {
    async_text(std::move(name), Owner::account, std::move(body));
  }
  void sync(std::string name, Owner owner, SyncBody body);
  void async(std::string name, Owner owner, AsyncBody body);
  void async_bytes(std::string name, Owner owner, AsyncBytesBody body);
  void async_text(std::string name, Owner owner, AsyncBytesBody body);

  // Where an asynchronous command's task runs: the app's executor unless
  // the command is given a queue of its own. The page asks some commands by
  // the thousand at once (its pictures); on a queue of their own (a strand)
  // such a burst takes one runtime thread at a time, never the runtime's
  // whole queue, and every other command is served beside it.
  using Queue = std::function<asio::any_io_executor(App&)>;
  void run_on(std::string_view name, Queue queue);

  bool contains(std::string_view name) const;
  bool is_sync(std::string_view name) const;
  // The command's owner (the account when it is no command).
  Owner owner(std::string_view name) const;
  std::vector<std::string> names() const;

  // Returns false, answering nothing, when the name is no command. A
  // synchronous command is answered before this returns; an asynchronous one
  // later, from its task on the app's executor. With `cancel`, an
  // asynchronous call whose caller no longer wants it is cancelled when the
  // signal fires: its body stops at the operation it waits on (a download,
  // a turn, a timer; blocking work first ends) and the call answers
  // kCallCancelledText.
  bool dispatch(const AppPtr& app, std::string_view name, json::object args, Responder respond,
                std::shared_ptr<CancelSignal> cancel = nullptr) const;

  static std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

 private:
  struct Entry {
    SyncBody sync;
    AsyncBody async;
    AsyncBytesBody bytes;
    bool text = false;  // `bytes` answers a text
    Owner owner = Owner::account;
    Queue queue;  // none: the app's executor
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// Calls a command and waits for its answer (tests and the headless shell).
Outcome invoke_blocking(const CommandTable& table, const AppPtr& app, std::string_view name,
                        json::object args = {});
awaitable<Outcome> invoke(const CommandTable& table, const AppPtr& app, std::string_view name,
                          json::object args = {});

}  // namespace vq
