#pragma once
// The one request frame of the workshare commands. A command reads its
// arguments, builds its WorkshareCall (the path's ids are checked while the
// path is built), runs its own checks, and only then sends: the token is
// taken, the call goes out with the bearer and its time-out, and the answer
// comes back as JSON or as the failure text, unchanged. Commands that keep
// the recent-projects cache then run their cache step.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/db.hpp"
#include "app/dispatcher.hpp"
#include "auth/service.hpp"

namespace vq::workshare {

// Time-out classes: one fixed value per call, covering the answer's body.
inline constexpr std::chrono::seconds kCursorTimeout{5};
inline constexpr std::chrono::seconds kCollaborationTimeout{20};
inline constexpr std::chrono::seconds kProjectTimeout{30};

// The managed states every workshare command takes first, and its account.
struct Services {
  explicit Services(const Call& c);
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<api::ApiClient> api;
  AccountHandle account;
};

// The path of a call: each "{}" of `pattern` takes the next id. Every id
// passes validate_project_id first, in path order, so the first bad one
// fails with "invalid project id" and a good one needs no escaping.
std::string workshare_path(std::string_view pattern, std::initializer_list<std::string_view> ids);

// The signed-in account a call must still belong to (either may be absent).
struct ExpectedAccount {
  std::optional<std::string> user_id;
  std::optional<std::string> email;
};

// One REST call of a workshare command.
struct WorkshareCall {
  // No status detail, no body, JSON answer by default.
  WorkshareCall(std::string method, std::string path, std::string operation, std::chrono::seconds timeout);
  WorkshareCall& body(json::value v);
  // The status text gets api_error_detail of the error body.
  WorkshareCall& with_detail();
  // A 2xx with status 204 or a blank body answers null: a change that
  // returns no record (DELETE, PATCH, action POST) took effect all the same.
  WorkshareCall& null_when_empty();
  // The token comes from access_token_for_account.
  WorkshareCall& for_account(ExpectedAccount account);

  api::ApiCall call;
  bool empty_is_null = false;
  std::optional<ExpectedAccount> account;
};

// A call that changes something (DELETE, PATCH, an action POST): an empty
// or 204 answer still means the change took effect, so it answers null.
WorkshareCall workshare_change(std::string method, std::string path, std::string operation,
                               std::chrono::seconds timeout);

// A valid access token of the command's account, or throws the sign-in
// service's text unchanged (kAccountChanged once another session began).
awaitable<std::string> workshare_token(const Services& s, std::optional<ExpectedAccount> account = std::nullopt);

// Takes the token and sends the call; the answer as JSON, or throws the
// frame's failure text. Call it after every check of the command.
awaitable<json::value> send_workshare(Services s, WorkshareCall call);

// A cache step: runs `job` on the rows of `account`, the account the
// command took when it began (after the back end answered with success),
// and waits for it. It runs only while that account is known and still
// signed in when the job holds the database: an answer that outlived its
// session stores nothing. Its failure never changes the command's result;
// it is logged as "[workshare] <label>: <error>". `label` is a constant.
using CacheJob = std::function<void(AccountRows&)>;
awaitable<void> run_cache_step(StudioDb& db, std::string_view label, const AccountHandle& account, CacheJob job);

}  // namespace vq::workshare
