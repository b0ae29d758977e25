/*
 * Turns a command's request into one authorised call and handles the cache write that may follow.
 * A path is filled and its ids checked first, the WorkshareCall setters then adjust the call, and
 * send_workshare uses it up once workshare_token has supplied the bearer. run_cache_step stands
 * apart from the sending: what goes wrong in it ends in the log.
 */
#include "workshare/frame.hpp"

#include "api/send_mode.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vq::workshare {

Services::Services(const Call& c)
    : auth(c.state<auth::AuthService>("auth")), api(c.state<api::ApiClient>("api")), account(c.account()) {}

std::string workshare_path(std::string_view pattern, std::initializer_list<std::string_view> ids) {
  std::string out;
  auto id = ids.begin();
  std::size_t at = 0;
  for (auto hole = pattern.find("{}"); hole != std::string_view::npos; hole = pattern.find("{}", at)) {
    // The number of holes and ids must agree in both directions: a hole without an id throws here,
    // an id left over throws after the loop.
    if (id == ids.end()) throw Error("workshare path has more holes than ids");
    api::validate_project_id(*id);
    out.append(pattern.substr(at, hole - at)).append(*id);
    ++id;
    // The search goes on in the pattern behind the hole, so an inserted id is never scanned for
    // "{}". In "/p/{}/m" the hole is at 3 and copying resumes at 5.
    at = hole + 2;
  }
  if (id != ids.end()) throw Error("workshare path has fewer holes than ids");
  out.append(pattern.substr(at));
  return out;
}

WorkshareCall::WorkshareCall(std::string method, std::string path, std::string operation,
                             std::chrono::seconds timeout)
    : call(std::move(method), std::move(path), std::move(operation)) {
  call.time_out(timeout).without_detail();
}

WorkshareCall& WorkshareCall::body(json::value v) {
  call.body(std::move(v));
  return *this;
}

WorkshareCall& WorkshareCall::with_detail() {
  call.detail = api::api_error_detail;
  return *this;
}

WorkshareCall& WorkshareCall::null_when_empty() {
  empty_is_null = true;
  return *this;
}

WorkshareCall& WorkshareCall::for_account(ExpectedAccount a) {
  account = std::move(a);
  return *this;
}

WorkshareCall workshare_change(std::string method, std::string path, std::string operation,
                               std::chrono::seconds timeout) {
  WorkshareCall call(std::move(method), std::move(path), std::move(operation), timeout);
  call.null_when_empty();
  return call;
}

awaitable<std::string> workshare_token(const Services& s, std::optional<ExpectedAccount> account) {
  if (!account) co_return co_await s.account.access_token();
  // Checked on both sides of the wait, because the session can change while the token is being
  // fetched.
  s.account.require_current();
  auto token = co_await s.auth->access_token_for_account(account->user_id, account->email);
  if (!token.ok()) throw Error(token.error());
  // A token of the session after it would act for another account.
  s.account.require_current();
  co_return std::move(token.value());
}

awaitable<json::value> send_workshare(Services s, WorkshareCall call) {
  auto token = co_await workshare_token(s, std::move(call.account));
  call.call.auth(std::move(token));
  if (call.empty_is_null) co_return co_await api::api_json_or_null(*s.api, std::move(call.call));
  co_return co_await api::api_json(*s.api, std::move(call.call));
}

awaitable<void> run_cache_step(StudioDb& db, std::string_view label, const AccountHandle& account, CacheJob job) {
  if (!account.known()) co_return;
  std::function<void(Connection&)> owned = [account, job = std::move(job)](Connection& c) {
    if (!account.current()) return;
    AccountRows rows(c, account.key());
    job(rows);
  };
  std::optional<std::string> failure;
  try {
    co_await db.run(owned);
  } catch (...) {
    // The text must be taken inside the handler, while the exception is still the current one.
    failure = current_exception_text();
  }
  if (failure) log::f("[workshare] {}: {}", label, *failure);
}

}  // namespace vq::workshare
