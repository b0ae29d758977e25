/*
 * Turns a named call with JSON arguments into one answer. A call is looked up in the table, takes
 * hold of the current account if the command belongs to one, has its path arguments screened, and
 * then either runs its body on the calling thread or is spawned as a task. Bodies read their
 * arguments through typed getters that throw on a missing or mistyped value, and whatever the
 * screening or the body throws becomes a failure outcome instead of escaping. Before an account's
 * outcome is handed to the responder, it is replaced if that account is no longer current. Two
 * helpers at the end wait for the answer, one by blocking the thread and one by suspending a
 * coroutine.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "runtime/async.hpp"
#include "util/text.hpp"

namespace vq {

const AccountHandle& Call::account() const {
  // A programming fault, not the page's: the body asks for what its
  // registration said it has no use of.
  if (owner_ != Owner::account) throw Error("command " + name_ + " is not an account's: it has no account");
  return account_;
}

std::string Call::missing_state_text(std::string_view key) const {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     key, name_);
}

std::string Call::missing_key_text(std::string_view key) const {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, name_, name_, key);
}

std::string Call::invalid_type_text(std::string_view key, const json::value& got, std::string_view expected) const {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, name_,
                     json::describe_value(got), expected);
}

// Folds a missing key and an explicit null into one nullptr, which is why the optional getters
// treat both as absent. The pointer leads into args_, so it is good only as long as this Call
// lives.
const json::value* Call::present(std::string_view key) const {
  auto* v = json::find(args_, key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

const json::value& Call::required(std::string_view key) const {
  auto* v = present(key);
  if (!v) throw Error(missing_key_text(key));
  return *v;
}

std::optional<std::string> Call::opt_text(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Error(invalid_type_text(key, *v, "a string"));
  // Built from pointer and size, so a NUL inside the text is kept and does not cut it short.
  return std::string(v->get_string().data(), v->get_string().size());
}
std::string Call::text(std::string_view key) const {
  // Throws for an absent or null key first, so the optional dereferenced on the next line always
  // holds a value. The other required getters built on an optional one follow the same order.
  required(key);
  return *opt_text(key);
}

std::optional<bool> Call::opt_boolean(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_bool()) throw Error(invalid_type_text(key, *v, "a boolean"));
  return v->get_bool();
}
bool Call::boolean(std::string_view key) const {
  required(key);
  return *opt_boolean(key);
}

std::optional<std::int64_t> Call::opt_int64(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // An integer may be held as signed or unsigned, so both are accepted while the value fits:
  // 9223372036854775807 passes, 9223372036854775808 is refused. A value held as a double is
  // refused even when it is whole, such as 3.0.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  throw Error(invalid_type_text(key, *v, "i64"));
}
std::int64_t Call::int64(std::string_view key) const {
  required(key);
  return *opt_int64(key);
}

std::optional<std::uint64_t> Call::opt_uint64(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  // The sign is tested before the cast, since -1 would otherwise turn into 18446744073709551615.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  throw Error(invalid_type_text(key, *v, "u64"));
}
std::uint64_t Call::uint64(std::string_view key) const {
  required(key);
  return *opt_uint64(key);
}

std::optional<std::uint32_t> Call::opt_uint32(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  // Two different refusals: a value that is no integer, such as 1.5 or a text, is an invalid type,
  // while an integer outside 0 to 4294967295, such as -1 or 4294967296, is an invalid value.
  if (!v->is_int64() && !v->is_uint64()) throw Error(invalid_type_text(key, *v, "u32"));
  bool fits = v->is_uint64() ? v->get_uint64() <= UINT32_MAX : v->get_int64() >= 0 && v->get_int64() <= UINT32_MAX;
  if (!fits)
    throw Error(fmt::format("invalid args `{}` for command `{}`: invalid value: {}, expected u32", key, name_,
                            json::describe_value(*v)));
  return static_cast<std::uint32_t>(v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64()));
}

std::optional<double> Call::opt_number(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  // Integers are widened, so 3 and 3.0 both read as 3.0. Beyond 2^53 the widening can round to a
  // neighbouring value.
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  throw Error(invalid_type_text(key, *v, "f64"));
}
double Call::number(std::string_view key) const {
  required(key);
  return *opt_number(key);
}

std::optional<json::object> Call::opt_object(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) throw Error(invalid_type_text(key, *v, "a map"));
  return v->get_object();
}
json::object Call::object(std::string_view key) const {
  required(key);
  return *opt_object(key);
}

std::optional<json::array> Call::opt_array(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw Error(invalid_type_text(key, *v, "a sequence"));
  return v->get_array();
}
json::array Call::array(std::string_view key) const {
  required(key);
  return *opt_array(key);
}

std::optional<std::vector<std::string>> Call::opt_texts(std::string_view key) const {
  auto arr = opt_array(key);
  if (!arr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (auto& item : *arr) {
    // One element that is not a string, null included, refuses the whole list; the error names the
    // argument and not the element's position. An empty list is accepted and gives an empty
    // vector.
    if (!item.is_string()) throw Error(invalid_type_text(key, item, "a string"));
    out.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return out;
}
std::optional<std::vector<std::string>> Call::opt_names(std::string_view key,
                                                      std::span<const std::string_view> allowed) const {
  auto names = opt_texts(key);
  if (!names) return names;
  for (const std::string& name : *names) {
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
    std::string expected;
    // Builds the list for the error text: for the allowed names a and b it grows from "`a`" to
    // "`a`, `b`".
    for (std::string_view a : allowed) expected += (expected.empty() ? "`" : ", `") + std::string(a) + "`";
    throw Error(fmt::format("invalid args `{}` for command `{}`: unknown variant `{}`, expected one of {}", key, name_,
                            name, expected));
  }
  return names;
}

std::vector<std::string> Call::texts(std::string_view key) const {
  required(key);
  return *opt_texts(key);
}

json::value Call::any(std::string_view key) const { return required(key); }
std::optional<json::value> Call::opt_any(std::string_view key) const {
  auto* v = present(key);
  if (!v) return std::nullopt;
  return *v;
}

json::value Call::any_or_null(std::string_view key) const {
  // Looks the key up directly instead of through present(), which would report a null as missing.
  auto* v = json::find(args_, key);
  if (!v) throw Error(missing_key_text(key));
  return *v;
}

ChannelRef Call::channel(std::string_view key) const {
  const auto& v = required(key);
  if (v.is_uint64()) return ChannelRef(app_, v.get_uint64());
  if (v.is_int64() && v.get_int64() >= 0) return ChannelRef(app_, static_cast<std::uint64_t>(v.get_int64()));
  throw Error(invalid_type_text(key, v, "a channel id"));
}

namespace {

// The arguments that name files and folders. A control character there is
// refused before the body's own checks: a type check reads "x\0.png" whole
// while the system stops at the NUL and opens "x".
constexpr std::string_view kPathArguments[] = {"path", "paths", "filePath", "filePaths", "fileName", "fileNames"};

// Handles each of these arguments as either a single text or a list, whichever it turns out to be,
// so a list under "path" is checked as well. Values that are not strings pass through here and are
// left to the body's typed getters to refuse.
void refuse_control_in_paths(const std::string& command, const json::object& args) {
  for (std::string_view key : kPathArguments) {
    const auto* v = json::find(args, key);
    if (!v) continue;
    auto check = [&](const json::value& item) {
      if (item.is_string() && text::has_control(json::view(item.get_string())))
        throw Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, kControlInPathText));
    };
    if (const auto* list = v->if_array()) {
      for (const auto& item : *list) check(item);
    } else {
      check(*v);
    }
  }
}

// The answer of an account's command after its session ended: whatever it
// computed was for the account before.
Outcome owned_outcome(const Call& call, Outcome o) {
  // The owner is tested first because account() throws for a command that is not an account's.
  // Failures are replaced as well as successes, so an error text computed for the earlier account
  // does not get out either.
  if (call.owner() == Owner::account && !call.account().current())
    return Outcome::failure(std::string(kAccountChangedText));
  return o;
}

// An asynchronous body's answer, its failures included.
awaitable<Outcome> body_outcome(std::shared_ptr<Call> call, AsyncBody body, AsyncBytesBody bytes_body, bool text) {
  // The shared pointer and the bodies are taken by value so that they live in this coroutine's
  // frame: the body holds a reference to the Call, and a lambda coroutine reads its captures from
  // the function object, across every suspension.
  try {
    refuse_control_in_paths(call->name(), call->args());
    if (call->owner() == Owner::account && call->account().known()) {
      // Awaited before the body starts, so the body finds the arrival work done. If it throws, the
      // call fails and the body does not run.
      if (auto arrival = call->app().try_state<AccountArrival>()) co_await arrival->arrive(call->account());
    }
    if (bytes_body && text) co_return Outcome::of_text(co_await bytes_body(*call));
    if (bytes_body) co_return Outcome::binary(co_await bytes_body(*call));
    co_return Outcome::success(co_await body(*call));
  } catch (...) {
    co_return Outcome::failure(current_exception_text());
  }
}

awaitable<Outcome> answer_of(std::shared_ptr<Call> call, AsyncBody body, AsyncBytesBody bytes_body, bool text) {
  // Currency is judged only after the body has ended, so a sign-out or switch during a long await
  // is still noticed.
  auto outcome = co_await body_outcome(call, std::move(body), std::move(bytes_body), text);
  co_return owned_outcome(*call, std::move(outcome));
}

// The same, ended by its caller's signal: the body is cancelled and the
// answer waits until it has unwound (what it held is given back).
awaitable<Outcome> cancellable_answer_of(std::shared_ptr<Call> call, AsyncBody body, AsyncBytesBody bytes_body,
                                         bool text, std::shared_ptr<CancelSignal> cancel) {
  using namespace asio::experimental::awaitable_operators;
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  auto work = answer_of(std::move(call), std::move(body), std::move(bytes_body), text);
  auto stop = cancel->wait();
  // Whichever side ends first cancels the other, and the operator resumes only once both have
  // ended. Index 0 means the work finished first and its outcome stands; otherwise the signal won
  // and the cancelled work's own outcome is dropped.
  auto r = co_await (std::move(work) || std::move(stop));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Outcome::failure(std::string(kCallCancelledText));
}

// The account a command of `owner` takes when it begins.
AccountHandle account_for(const App& app, Owner owner) {
  return owner == Owner::account ? AccountHandle::taken_in(app) : AccountHandle{};
}

}  // namespace

void CommandTable::sync(std::string name, Owner owner, SyncBody body) {
  // Registering fills just one of the three bodies, and dispatch tells the kinds apart by which
  // one is set. Registering a name again replaces the whole entry, including a queue given to it
  // by run_on().
  entries_[std::move(name)] = Entry{std::move(body), {}, {}, false, owner, {}};
}
void CommandTable::async(std::string name, Owner owner, AsyncBody body) {
  entries_[std::move(name)] = Entry{{}, std::move(body), {}, false, owner, {}};
}
void CommandTable::async_bytes(std::string name, Owner owner, AsyncBytesBody body) {
  entries_[std::move(name)] = Entry{{}, {}, std::move(body), false, owner, {}};
}
void CommandTable::async_text(std::string name, Owner owner, AsyncBytesBody body) {
  // Differs from async_bytes only in the true flag, which makes the same kind of body answer a
  // text instead of binary data.
  entries_[std::move(name)] = Entry{{}, {}, std::move(body), true, owner, {}};
}

void CommandTable::run_on(std::string_view name, Queue queue) {
  auto it = entries_.find(name);
  // The command has to be registered before it is given a queue; an unknown name throws here, so a
  // misspelt one shows up at once. A queue set on a synchronous command has no effect, as dispatch
  // answers those before looking at it.
  if (it == entries_.end()) throw Error("no command " + std::string(name) + " to give a queue");
  it->second.queue = std::move(queue);
}

Owner CommandTable::owner(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? Owner::account : it->second.owner;
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

bool CommandTable::is_sync(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.sync;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [k, _] : entries_) out.push_back(k);
  // The map is unordered, so sorting is what gives callers a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

bool CommandTable::dispatch(const AppPtr& app, std::string_view name, json::object args, Responder respond,
                            std::shared_ptr<CancelSignal> cancel) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.sync) {
    // Runs on the caller's thread, and `cancel` plays no part on this path.
    Call call(app, std::string(name), std::move(args), entry.owner, account_for(*app, entry.owner));
    Outcome outcome;
    try {
      refuse_control_in_paths(call.name(), call.args());
      outcome = Outcome::success(entry.sync(call));
    } catch (...) {
      outcome = Outcome::failure(current_exception_text());
    }
    // Kept outside the try, so an exception thrown by the responder is not mistaken for the body's
    // and answered a second time.
    respond(owned_outcome(call, std::move(outcome)));
    return true;
  }
  // The account is taken here, at dispatch, and not when the task gets its turn. If the session
  // changes while the call waits in a queue, the handle is still the earlier account's and the
  // answer is replaced.
  auto call =
      std::make_shared<Call>(app, std::string(name), std::move(args), entry.owner, account_for(*app, entry.owner));
  auto task = cancel ? cancellable_answer_of(std::move(call), entry.async, entry.bytes, entry.text, std::move(cancel))
                     : answer_of(std::move(call), entry.async, entry.bytes, entry.text);
  auto where = entry.queue ? entry.queue(*app) : app->executor();
  asio::co_spawn(std::move(where), std::move(task), [respond = std::move(respond)](std::exception_ptr e, Outcome o) {
    // When the task ends by an exception, `o` is only a default Outcome, whose ok is true, so it
    // must be overwritten or the failure would read as a success with a null value.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (...) {
        o = Outcome::failure(current_exception_text());
      }
    }
    respond(std::move(o));
  });
  return true;
}

Outcome invoke_blocking(const CommandTable& table, const AppPtr& app, std::string_view name, json::object args) {
  // Shared because a Responder is a std::function, which needs a copyable callable, and a promise
  // can only be moved.
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  if (!table.dispatch(app, name, std::move(args), [p](Outcome o) { p->set_value(std::move(o)); }))
    return Outcome::failure(CommandTable::not_found_text(name));
  // A synchronous command has already set the value by now. For an asynchronous one this blocks
  // the thread, so it must not be called on a thread that the command's task needs in order to
  // run, or the wait would not end.
  return f.get();
}

awaitable<Outcome> invoke(const CommandTable& table, const AppPtr& app, std::string_view name, json::object args) {
  auto ex = co_await asio::this_coro::executor;
  // The one slot of buffer matters: a synchronous command answers inside dispatch, before anything
  // is receiving, and its outcome waits there until the receive below.
  Channel<Outcome> ch(ex, 1);
  if (!table.dispatch(app, name, std::move(args),
                      [&ch](Outcome o) { ch.try_send(boost::system::error_code{}, std::move(o)); }))
    co_return Outcome::failure(CommandTable::not_found_text(name));
  co_return co_await ch.async_receive(use_awaitable);
}

}  // namespace vq
