#include "auth/state.hpp"

#include "app/adoption.hpp"
#include "util/log.hpp"

namespace vq::auth {

namespace {
Result<UserDto> user_or_failure(std::string_view body) {
  try {
    return read_user(body);
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}
}  // namespace

awaitable<Result<UserDto>> fetch_current_user(AuthService& auth, std::string access_token) {
  api::HttpRequest req;
  req.url = auth.api().url("/auth/me");
  req.bearer = std::move(access_token);
  req.timeout = kSignInTimeout;
  auto r = co_await auth.api().http->send(std::move(req));
  if (!r.ok()) co_return Failure{r.error};
  co_return user_or_failure(r.response.body);
}

awaitable<json::value> session_auth_state(AuthService& auth) {
  co_return auth_state_json(co_await auth.session_user());
}

awaitable<json::value> load_auth_state(AuthService& auth) {
  if (co_await auth.session_user()) co_return co_await session_auth_state(auth);
  if (!co_await auth.load_stored_refresh_token()) co_return co_await session_auth_state(auth);
  const auto generation = co_await auth.generation();
  auto token = co_await auth.access_token();
  if (token.ok()) {
    auto user = co_await fetch_current_user(auth, token.value());
    if (user.ok()) co_await auth.set_user_if_generation(std::move(user.value()), generation);
  }
  co_return co_await session_auth_state(auth);
}

void add_account_notice(App& app, const Account& account, json::value& state, bool take) {
  auto adoption = app.try_state<AccountAdoption>();
  auto* o = state.if_object();
  if (!adoption || !o) return;
  auto notice = take ? adoption->take_notice(account) : adoption->notice_for(account);
  if (notice) (*o)["notice"] = *notice;
}

awaitable<void> restore_auth_session(std::shared_ptr<AuthService> auth, AppPtr app) {
  if (!co_await auth->load_stored_refresh_token()) co_return;
  const auto generation = co_await auth->generation();
  auto token = co_await auth->refresh_access_token();
  if (!token.ok()) {
    log::f("[auth] session restore failed: {}", token.error());
    co_return;
  }
  auto user = co_await fetch_current_user(*auth, token.value());
  // A logout or another sign-in meanwhile wins over this late answer.
  if (user.ok()) co_await auth->set_user_if_generation(std::move(user.value()), generation);
  app->emit(kStateChangedEvent, co_await session_auth_state(*auth));
  log::line("[auth] session restored");
}

}  // namespace vq::auth
